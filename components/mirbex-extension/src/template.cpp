#include "mirbex/extension/template.hpp"

#include <cstdlib>

#include "file_read.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::extension {

std::expected<std::string, ExtensionError> resolve_env_templates(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    i += 2;
    const std::size_t close = text.find('}', i);
    const std::string name(
        text.substr(i, close == std::string_view::npos ? std::string_view::npos : close - i));
    i = close == std::string_view::npos ? text.size() : close + 1;
    if (name.empty()) {
      out.append("${}");
      continue;
    }
    const char* value = name.find('\0') == std::string::npos && name.find('=') == std::string::npos
                            ? std::getenv(name.c_str())
                            : nullptr;
    if (value != nullptr && common::text::is_valid_utf8(value)) {
      out.append(value);
    } else if (strict) {
      return std::unexpected(ExtensionError::undefined_env_var(name));
    }
  }
  return out;
}

std::expected<std::string, ExtensionError> resolve_file_reference(std::string_view value,
                                                                  const std::filesystem::path& folder) {
  constexpr std::string_view kPrefix = "@file:";
  if (!value.starts_with(kPrefix)) return std::string(value);
  const std::string_view rel = value.substr(kPrefix.size());
  if (rel.empty()) return std::unexpected(ExtensionError::file_ref_not_found("@file: with empty path"));
  const std::filesystem::path path = folder / std::filesystem::path(std::string(rel));
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(ExtensionError::file_ref_not_found(path.string()));
  }
  const auto canonical_folder = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const auto canonical_path = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  if (!common::lies_under(canonical_path, canonical_folder)) {
    return std::unexpected(ExtensionError::path_traversal(std::string(rel)));
  }
  auto text = detail::read_file_capped(canonical_path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!common::text::is_valid_utf8(*text)) {
    return std::unexpected(ExtensionError::io("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

}  // namespace mirbex::extension
