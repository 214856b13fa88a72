/*
 * Sorts one message's text into an answer, a server request, a notification or a refusal. A whole
 * text is parsed, and is read as a response unless it has a method. A text that is cut or does not
 * parse goes to a small scanner instead, which walks the top-level members so that the refusal can
 * still name its request. The scanner's helpers hand an index along the same text and share one
 * marker for a text that stops too early.
 */
#include "incoming.hpp"

#include <charconv>

#include "mirbex/engine_mcp/framing.hpp"

namespace mirbex::engine_mcp {

namespace {

constexpr std::size_t kNoEnd = std::string_view::npos;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_json_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_json_space(s[i])) ++i;
  return i;
}

// Just after the string that starts at s[i] (a quote); kNoEnd when the text
// ends inside it.
std::size_t after_json_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so in "a\"b" the quote at index 3 does not end the
      // string and the result is 6. A text cut right after the backslash runs off the end.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNoEnd;
}

// Just after the value that starts at s[i]; kNoEnd when the text ends inside
// it. Containers are skipped by counting brackets, so nesting costs nothing.
std::size_t after_json_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNoEnd;
  if (s[i] == '"') return after_json_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = after_json_string(s, i);
        if (i == kNoEnd) return kNoEnd;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNoEnd;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_json_space(s[i])) ++i;
  return i < s.size() ? i : kNoEnd;  // a number at the very end may have been cut
}

std::optional<std::uint64_t> unsigned_json_number(std::string_view text) {
  // 0 passes but 07 does not; a sign, fraction, exponent, quote or value past 64 bits fails the
  // check after from_chars.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> top_level_response_id(std::string_view s) {
  std::size_t i = skip_json_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::optional<std::uint64_t> id;
  i = skip_json_space(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = after_json_string(s, i);
    if (key_end == kNoEnd) break;
    const std::string_view key = s.substr(i + 1, key_end - i - 2);
    i = skip_json_space(s, key_end);
    if (i >= s.size() || s[i] != ':') break;
    i = skip_json_space(s, i + 1);
    const std::size_t value_end = after_json_value(s, i);
    if (value_end == kNoEnd) break;
    if (key == "method") return std::nullopt;
    // A repeated id replaces the earlier one, and one that is no unsigned integer clears it.
    if (key == "id") id = unsigned_json_number(s.substr(i, value_end - i));
    i = skip_json_space(s, value_end);
    if (i >= s.size() || s[i] != ',') break;
    i = skip_json_space(s, i + 1);
  }
  // Breaking off keeps what was found: {"id":7,"result":{"a gives 7, while {"id":12 gives none
  // because more digits could follow.
  return id;
}

IncomingMessage sort_incoming(std::string_view text, bool cut) {
  IncomingMessage out;
  const auto refused = [&out, text](const std::string& why, std::optional<std::uint64_t> id) {
    out.kind = IncomingMessage::Kind::Refused;
    out.refused_id = id;
    out.refusal = "Failed to parse JSON-RPC response: " + why + " \u2014 raw: " + quote_prefix(text);
    return std::move(out);
  };
  // Tested before parsing, since a cut text would otherwise be reported as bad JSON and hide the
  // real reason.
  if (cut) {
    return refused("message longer than " + std::to_string(kMcpMessageLimit) + " bytes",
                   top_level_response_id(text));
  }
  auto parsed = common::json::parse(text);
  if (!parsed.has_value()) return refused(parsed.error(), top_level_response_id(text));
  if (parsed->is_object() && parsed->contains("method")) {
    const auto id = parsed->find("id");
    // A null id counts as no id, so such a message is a notification.
    if (id != parsed->end() && !id->is_null()) {
      out.kind = IncomingMessage::Kind::ServerRequest;
      out.request = std::move(*parsed);
    } else {
      out.kind = IncomingMessage::Kind::Notification;
    }
    return out;
  }
  auto response = read_response_value(*parsed);
  if (!response.has_value()) {
    std::optional<std::uint64_t> id;
    if (parsed->is_object()) {
      const auto member = parsed->find("id");
      if (member != parsed->end() && member->is_number_unsigned()) id = member->get<std::uint64_t>();
    }
    return refused(response.error(), id);
  }
  out.kind = IncomingMessage::Kind::Answer;
  out.answer = std::move(*response);
  return out;
}

}  // namespace mirbex::engine_mcp
