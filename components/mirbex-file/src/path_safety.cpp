#include "mirbex/file/path_safety.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "mirbex/common/text.hpp"

namespace mirbex::file {

namespace fs = std::filesystem;

namespace {

struct Split {
  bool absolute = false;
  std::vector<std::string_view> parts;  // without empty and "." parts (a leading "." kept)
};

Split split_path(std::string_view path) {
  Split out;
  out.absolute = path.starts_with('/');
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (first && !out.absolute))) out.parts.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::vector<fs::path> resolved_roots(const Roots& roots, const std::optional<std::string>& extra) {
  std::vector<fs::path> out;
  out.reserve(roots.size() + 1);
  for (const auto& root : roots) {
    if (auto r = try_canonical(root)) out.push_back(std::move(*r));
  }
  if (extra) {
    if (auto r = try_canonical(fs::path(*extra))) out.push_back(std::move(*r));
  }
  return out;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return lies_under(path, root); });
}

FileError outside(std::string_view path, std::string_view operation) {
  return FileError::outside_sandbox(fmt::format("path '{}' is outside the allowed sandbox", path), "path",
                                    std::string(operation));
}

std::string resolve_failure(std::string_view path, const std::error_code& ec) {
  if (path.find('\0') != std::string_view::npos) return "file name contained an unexpected NUL byte";
  return os_error_text(ec);
}

}  // namespace

FileResult<fs::path> canonical_path(std::string_view path, std::error_code& ec) {
  ec.clear();
  if (path.find('\0') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(FileError::bad_request("file name contained an unexpected NUL byte"));
  }
  auto resolved = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(FileError::bad_request(os_error_text(ec)));
  return resolved;
}

std::optional<fs::path> try_canonical(const fs::path& path) {
  std::error_code ec;
  auto resolved = canonical_path(path.native(), ec);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::optional<std::string> lexical_parent(std::string_view path) {
  const auto split = split_path(path);
  if (split.parts.empty()) return std::nullopt;  // "" or "/"
  std::string out = split.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < split.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += split.parts[i];
  }
  return out;
}

std::optional<std::string> lexical_file_name(std::string_view path) {
  const auto split = split_path(path);
  if (split.parts.empty()) return std::nullopt;
  const auto last = split.parts.back();
  if (last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

FileResult<fs::path> validate_path(std::string_view path, const Roots& roots) {
  std::error_code ec;
  auto resolved = canonical_path(path, ec);
  if (!resolved)
    return std::unexpected(
        FileError::bad_request(fmt::format("cannot resolve path '{}': {}", path, resolve_failure(path, ec))));
  if (under_any(*resolved, resolved_roots(roots, std::nullopt))) return std::move(*resolved);
  return std::unexpected(outside(path, "access"));
}

FileResult<fs::path> validate_path_for_write(std::string_view path, const Roots& roots) {
  const auto parent = lexical_parent(path);
  if (!parent)
    return std::unexpected(FileError::bad_request(fmt::format("path '{}' has no parent directory", path)));
  const auto name = lexical_file_name(path);
  if (!name)
    return std::unexpected(FileError::bad_request(fmt::format("path '{}' has no file name component", path)));
  std::error_code ec;
  auto resolved = canonical_path(*parent, ec);
  if (!resolved || parent->empty()) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(FileError::bad_request(
        fmt::format("cannot resolve parent of '{}': {}", path, resolve_failure(*parent, ec))));
  }
  if (under_any(*resolved, resolved_roots(roots, std::nullopt))) return *resolved / *name;
  return std::unexpected(outside(path, "write"));
}

FileResult<fs::path> validate_path_with_extra_root(std::string_view path, const Roots& roots,
                                                   const std::optional<std::string>& extra_root) {
  if (!extra_root) return validate_path(path, roots);
  Roots all = roots;
  all.emplace_back(*extra_root);
  return validate_path(path, all);
}

bool path_uses_allowed_root(const Roots& roots, std::string_view path,
                            const std::optional<std::string>& extra_root) {
  if (path.find('\0') != std::string_view::npos) return false;
  fs::path absolute(std::string{path});
  if (!absolute.is_absolute()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / absolute;
  }
  return under_any(absolute, resolved_roots(roots, extra_root));
}

bool has_traversal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(i, end - i) == "..") return true;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

std::optional<FileError> name_too_long(std::string_view name) {
  constexpr std::size_t kNameMax = 255;
  if (name.size() <= kNameMax) return std::nullopt;
  return FileError::bad_request(
      fmt::format("file name is too long ({} bytes; at most {})", name.size(), kNameMax));
}

std::string path_text(const fs::path& path) { return common::text::utf8_lossy(path.native()); }

}  // namespace mirbex::file

#include <cstdlib>

#include "mirbex/common/user_dirs.hpp"

namespace mirbex::file {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

Roots default_allowed_roots(const std::filesystem::path& work_dir) {
  Roots roots;
  roots.push_back(system_temp_dir());
  roots.push_back(common::user_dirs::home().value_or(roots.front()));
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!same(work_dir, roots[0]) && !same(work_dir, roots[1])) roots.push_back(work_dir);
  return roots;
}

}  // namespace mirbex::file
