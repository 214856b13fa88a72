/*
 * Judges two request header values by their text alone: the final coding of a Transfer-Encoding
 * and the shape of a Sec-WebSocket-Key.
 */
#include "request_checks.hpp"

#include "mirbex/http/headers.hpp"

namespace mirbex::http::detail {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

bool last_coding_is_chunked(std::string_view transfer_encoding) {
  std::string_view last;
  std::string_view rest = transfer_encoding;
  for (;;) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    // Empty items are skipped, so "gzip, chunked ," still ends in chunked, while "chunked, gzip"
    // does not. An empty value leaves `last` empty and the answer false.
    if (!item.empty()) last = item;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return iequals(last, "chunked");
}

bool is_websocket_key(std::string_view key) {
  // 16 bytes are 22 base64 digits and "=="; the last digit carries only two
  // bits, so its other four are zero.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!is_base64_char(key[i])) return false;
  }
  const char last = key[21];
  // With the low four bits zero the digit is 0, 16, 32 or 48, which base64 writes as A, Q, g and
  // w.
  return last == 'A' || last == 'Q' || last == 'g' || last == 'w';
}

}  // namespace mirbex::http::detail
