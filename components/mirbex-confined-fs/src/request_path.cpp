/*
 * Turns request text into a list of checked components before the file system is touched. parse
 * cuts at each slash and applies check_spelling to the pieces, and joined reverses the cut.
 */
#include "mirbex/confined_fs/request_path.hpp"

#include "mirbex/common/text.hpp"

namespace mirbex::confined_fs {

namespace {

bool is_forbidden_name_character(char32_t c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<void, PathRefusal> check_spelling(std::string_view name) {
  // Bounds the decoding below; 255 characters of four bytes are 1020 bytes and still fit.
  if (name.size() > kMaxNameBytes) return std::unexpected(PathRefusal::Malformed);
  if (name == "." || name == "..") return std::unexpected(PathRefusal::Malformed);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < name.size();) {
    const auto step = common::text::decode_utf8(name, at);
    if (!step.ok || is_forbidden_name_character(step.code_point))
      return std::unexpected(PathRefusal::Malformed);
    at += step.length;
    ++chars;
  }
  // The empty name skips the loop and is refused here with a count of 0.
  if (chars < 1 || chars > kMaxNameChars) return std::unexpected(PathRefusal::Malformed);
  return {};
}

std::expected<RequestPath, PathRefusal> RequestPath::parse(std::string_view text, bool allow_empty) {
  if (text.empty()) {
    if (allow_empty) return RequestPath{};
    return std::unexpected(PathRefusal::Malformed);
  }
  if (text.size() > kMaxRequestPathBytes) return std::unexpected(PathRefusal::Malformed);
  RequestPath path;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    // "a//b" gives an empty middle piece and "a/" an empty last one; both fail here.
    if (!check_spelling(piece)) return std::unexpected(PathRefusal::Malformed);
    path.components.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A separate pass makes a spelling error win: ".a/b:c" is Malformed, not Hidden.
  for (const auto& piece : path.components) {
    if (piece.starts_with('.')) return std::unexpected(PathRefusal::Hidden);
  }
  return path;
}

std::string RequestPath::joined() const {
  std::string out;
  for (const auto& c : components) {
    // Relies on components not being empty, as parse ensures; an empty first one would leave no
    // separator.
    if (!out.empty()) out.push_back('/');
    out += c;
  }
  return out;
}

}  // namespace mirbex::confined_fs
