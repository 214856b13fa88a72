/*
 * Names the platform, reads digests out of checksum lists and screens base addresses taken from
 * the environment. listed_digest brings a digest to lower case before is_pinned_digest judges it,
 * and unusable_base reports what https_base refuses. Input that does not fit gives false or an
 * empty optional, not an exception of its own.
 */
#include "mirbex/runtime/platform.hpp"

#include <algorithm>
#include <cstdlib>

#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::runtime {

std::optional<std::string> target_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
  return std::nullopt;
#endif
}

std::string build_platform_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

bool is_pinned_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Lines that do not fit are skipped. Repeating the same digest for a file is harmless, but two
// different ones give nullopt, as neither can be preferred.
std::optional<std::string> listed_digest(std::string_view list, std::string_view file) {
  std::optional<std::string> found;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    // "<64 hex>", white space, an optional "*" (binary mode), the name.
    if (line.size() < 66) continue;
    std::string digest(line.substr(0, 64));
    for (auto& c : digest) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if (!is_pinned_digest(digest) || (line[64] != ' ' && line[64] != '\t')) continue;
    std::string_view name = line.substr(65);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (name.starts_with('*')) name.remove_prefix(1);
    // The whole name must match: "./a.tar.gz" is not found as "a.tar.gz".
    if (name != file) continue;
    if (found && *found != digest) return std::nullopt;
    found = std::move(digest);
  }
  return found;
}

std::optional<std::string> https_base(const char* raw) {
  if (raw == nullptr || !common::text::is_valid_utf8(raw)) return std::nullopt;
  std::string_view base = common::trim_white_space(raw);
  if (!base.starts_with("https://")) return std::nullopt;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.size() <= std::string_view("https://").size()) return std::nullopt;
  return std::string(base);
}

std::optional<std::string> unusable_base(const char* variable) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || https_base(raw)) return std::nullopt;
  const std::string value = common::text::utf8_lossy(raw);
  if (common::trim_white_space(value).empty()) return std::nullopt;
  return std::string(variable) + " is not an https address: " + value;
}

}  // namespace mirbex::runtime
