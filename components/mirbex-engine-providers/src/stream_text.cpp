#include "stream_text.hpp"

#include "mirbex/common/text.hpp"

namespace mirbex::engine_providers::detail {

namespace {

// The length of the sequence that `lead` starts, 0 for a byte that starts none.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where a possibly unfinished sequence at the end of `s` starts (s.size()
// when the text ends on a whole character).
std::size_t unfinished_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t len = utf8_sequence_length(c);
    return len > back ? n - back : n;
  }
  return n;
}

void append_lossy(std::string_view s, std::string& out) {
  if (common::text::is_valid_utf8(s))
    out.append(s);
  else
    out += common::text::utf8_lossy(s);
}

}  // namespace

void decode_utf8_piece(std::string& pending, std::string_view bytes, std::string& out) {
  if (!pending.empty()) {
    pending.append(bytes);
    const std::size_t cut = unfinished_tail(pending);
    append_lossy(std::string_view(pending).substr(0, cut), out);
    pending.erase(0, cut);
    return;
  }
  const std::size_t cut = unfinished_tail(bytes);
  append_lossy(bytes.substr(0, cut), out);
  pending.assign(bytes.substr(cut));
}

}  // namespace mirbex::engine_providers::detail
