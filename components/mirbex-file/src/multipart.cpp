/*
 * Splits a multipart/form-data body that is already in memory into its parts. The boundary comes
 * from the Content-Type value through boundary_of; parse then moves one offset through the body,
 * from delimiter to headers to data, until the closing delimiter. Both read header parameters with
 * the same helper. An error anywhere discards the parts gathered so far.
 */
#include "mirbex/file/multipart.hpp"

#include "mirbex/common/text.hpp"

namespace mirbex::file::multipart {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::text::ascii_lower(a) == common::text::ascii_lower(b);
}

// The parameters of a header value after its first ";": name=value pairs,
// values as tokens or quoted strings (backslash escapes).
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // Text before the first ";" is skipped: `form-data; name="a;b"; filename=x` gives name "a;b" and
  // filename "x", since after a quoted value the search for ";" resumes at its closing quote.
  auto semi = value.find(';');
  while (semi != std::string_view::npos) {
    std::size_t i = semi + 1;
    const auto eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = common::text::ascii_lower(trim_blanks(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value. A backslash that is the very last character is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i++]);
      }
      semi = value.find(';', i);
    } else {
      const auto end = value.find(';', i);
      v = std::string(
          trim_blanks(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      semi = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (!iequals(trim_blanks(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  for (auto& [name, value] : parameters(content_type)) {
    if (name == "boundary") {
      // RFC 2046 allows at most 70 characters. The first boundary parameter decides, so a bad one
      // is not made up for by a later one.
      if (value.empty() || value.size() > 70) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<Part>, std::string> parse(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next_delimiter = "\r\n" + delimiter;
  std::vector<Part> parts;
  // Only a delimiter at the very start may lack the line break before it; otherwise the text ahead
  // of the first one is skipped. With boundary "X", a body starting "--X" moves on to offset 3,
  // and "hi\r\n--X" is found at 2 and moves on to 7.
  std::size_t at = body.starts_with(delimiter) ? 0 : body.find(next_delimiter);
  if (at == std::string_view::npos) return std::unexpected("incomplete multipart stream");
  at += body.starts_with(delimiter) && at == 0 ? delimiter.size() : next_delimiter.size();
  for (;;) {
    // Whatever follows the closing delimiter is ignored. A body that opens with it gives an empty
    // list, not an error.
    if (body.substr(at).starts_with("--")) return parts;  // the closing delimiter
    // Transport padding, then the line end after the delimiter.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (!body.substr(at).starts_with("\r\n")) return std::unexpected("incomplete multipart stream");
    at += 2;
    const auto headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) {
      // With no end of headers in sight, the bytes left tell an oversized header block from a body
      // that was cut short.
      if (body.size() - at > kMaxHeaderBytes) return std::unexpected("part headers are too large");
      return std::unexpected("incomplete multipart stream");
    }
    if (headers_end - at > kMaxHeaderBytes) return std::unexpected("part headers are too large");
    // Checked before the part is built, so exactly kMaxParts parts pass and one more fails the
    // whole body.
    if (parts.size() >= kMaxParts) return std::unexpected("too many parts");
    Part part;
    // Kept apart from part.name so that an empty name="" is accepted while a missing name is
    // refused.
    bool named = false;
    std::string_view headers = body.substr(at, headers_end - at);
    while (!headers.empty()) {
      const auto eol = headers.find("\r\n");
      const auto line = headers.substr(0, eol);
      // The last header line has no line break here, because the block was cut before the blank
      // line; it empties the view and ends the loop.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("malformed part header");
      const auto header_name = trim_blanks(line.substr(0, colon));
      if (iequals(header_name, "content-type")) {
        part.content_type = std::string(trim_blanks(line.substr(colon + 1)));
        continue;
      }
      if (!iequals(header_name, "content-disposition")) continue;
      const auto value = line.substr(colon + 1);
      for (auto& [name, v] : parameters(value)) {
        if (name == "name") {
          part.name = std::move(v);
          named = true;
        } else if (name == "filename") {
          part.file_name = std::move(v);
        }
      }
    }
    if (!named) return std::unexpected("a part has no field name");
    at = headers_end + 4;
    // A delimiter line is the boundary followed by "--", blanks or the line end.
    auto end = body.find(next_delimiter, at);
    // Data may hold text that merely begins like a delimiter: with boundary "X", "\r\n--XY" stays
    // in the data and the search goes on behind it.
    while (end != std::string_view::npos) {
      const auto after = body.substr(end + next_delimiter.size());
      if (after.starts_with("--") || after.starts_with("\r\n") || after.starts_with(' ') ||
          after.starts_with('\t'))
        break;
      end = body.find(next_delimiter, end + 1);
    }
    if (end == std::string_view::npos) return std::unexpected("incomplete multipart stream");
    // The line break before the delimiter belongs to the delimiter, so "abc\r\n--X--" gives the
    // data "abc".
    part.data = body.substr(at, end - at);
    parts.push_back(std::move(part));
    // Leaves the offset right after the boundary, where the top of the loop expects "--", blanks
    // or a line end.
    at = end + next_delimiter.size();
  }
}

}  // namespace mirbex::file::multipart
