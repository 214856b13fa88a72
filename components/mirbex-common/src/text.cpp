/*
 * Decodes, checks, repairs and cuts UTF-8 text, and converts hexadecimal and percent-encoded text.
 * decode_utf8 is the base of the UTF-8 part: it reads one step at a position and reports a length
 * of at least one even for bad bytes, so loops that advance by it come to an end. The lossy,
 * counting and cutting functions share that step, so they agree on where a malformed sequence
 * stops and take it as one character.
 */
#include "mirbex/common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace mirbex::common::text {

// Needs pos < s.size(), since the first byte is read unchecked. On a fault, the length covers the
// bytes that formed a good start: E2 82 41 gives 2, so the 41 is read again as its own character.
// `truncated` means the text ended before the character did, with no bad byte found. C3 A9 decodes
// as 03 shifted left by six bits, joined with 29, giving E9.
Utf8Step decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t len = 0;
  char32_t cp = 0;
  // The allowed range of the second byte; it is narrower than 80..BF where
  // the first byte alone would allow an overlong form, a surrogate or a value
  // above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= avail) return {kReplacementCharacter, k, false, true};
    const unsigned char b = p[k];
    if (b < lo || b > hi) return {kReplacementCharacter, k, false, false};
    cp = (cp << 6) | (b & 0x3F);
    // Only the second byte can have a narrowed range, so the full one returns for those after it.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true, false};
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most text is all ASCII.
    if (std::uint64_t word = 0; s.size() - i >= sizeof word) {
      // memcpy reads a word at any alignment, and the mask tests the top bit of each byte whatever
      // the byte order.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(s, i);
    if (!step.ok) {
      Utf8Fault fault{i, step.length};
      // An unset length tells the caller that more input could still complete the character.
      if (step.truncated) fault.length.reset();
      return fault;
    }
    i += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept { return !find_utf8_fault(s); }

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above 10FFFF have no UTF-8 form. The rest is cut into six-bit groups:
  // 20AC becomes E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool is_continuation_byte(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  // Well-formed runs are copied whole, so valid text costs one scan and one copy.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes, i);
    if (!step.ok) {
      out.append(bytes.substr(run, i - run));
      append_utf8(out, kReplacementCharacter);
      // The next run starts behind the bad bytes; `i` steps over them just below.
      run = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.substr(run));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::size_t utf8_unfinished_tail(std::string_view bytes) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // An unfinished character has at most three bytes, so the search back ends there. In "a" E2 82
  // the lead byte is found two back, and 2 is returned.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    if (is_continuation_byte(u[n - back])) continue;
    return decode_utf8(bytes, n - back).truncated ? back : 0;
  }
  return 0;
}

// Converts a stream given in pieces, so that a character split between two pieces is not replaced.
// `pending` holds up to three bytes between calls and must be handed back unchanged; whatever it
// holds after the last piece has not been written to `out`.
void append_utf8_lossy_piece(std::string& out, std::string& pending, std::string_view bytes) {
  if (!pending.empty()) {
    // Finish the character kept back from the previous piece; the bytes kept
    // are the well-formed start of one, so it takes at least all of them.
    const std::size_t kept = pending.size();
    pending.append(bytes.substr(0, std::min<std::size_t>(bytes.size(), 4 - kept)));
    const Utf8Step step = decode_utf8(pending, 0);
    if (step.truncated) {
      // The piece was too short to finish it (all of it is in `pending`).
      return;
    }
    append_utf8_lossy(out, std::string_view(pending).substr(0, step.length));
    // Only the bytes this character took from the new piece are dropped: with E2 kept and 82 AC 41
    // arriving, two go and 41 remains.
    bytes.remove_prefix(step.length - kept);
    pending.clear();
  }
  const std::size_t keep = utf8_unfinished_tail(bytes);
  append_utf8_lossy(out, bytes.substr(0, bytes.size() - keep));
  pending.assign(bytes.substr(bytes.size() - keep));
}

std::u32string utf8_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, i);
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

std::size_t utf8_floor(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return s.size();
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  if (!is_continuation_byte(u[pos])) return pos;
  // Every byte that is no continuation byte starts a character, and a
  // character is at most four bytes long: the one holding `pos` starts at
  // the nearest such byte within three before it, or at `pos` itself.
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    if (is_continuation_byte(u[pos - back])) continue;
    // The step from the lead byte must reach past `pos`; otherwise the byte at `pos` is a stray
    // one and a boundary of its own. In "a" E2 82 AC, position 3 goes back to 1.
    return decode_utf8(s, pos - back).length > back ? pos - back : pos;
  }
  return pos;
}

std::size_t utf8_ceil(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return s.size();
  const std::size_t start = utf8_floor(s, pos);
  // A position inside a character moves to its end, so 2 in "a" E2 82 AC becomes 4.
  return start == pos ? pos : start + decode_utf8(s, start).length;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) noexcept {
  return s.substr(0, utf8_floor(s, max_bytes));
}

std::string_view utf8_suffix(std::string_view s, std::size_t max_bytes) noexcept {
  // This test also keeps the subtraction below from wrapping around.
  if (max_bytes >= s.size()) return s;
  return s.substr(utf8_ceil(s, s.size() - max_bytes));
}

// max_bytes limits the text kept, not the result: the marker comes on top.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes, std::string_view marker) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view head = utf8_prefix(text, max_bytes);
  std::string out;
  out.reserve(head.size() + marker.size());
  out.append(head);
  out.append(marker);
  return out;
}

std::string quoted_start(std::string_view value) {
  // The lossy text of a little more than the start: a cut sequence at its end
  // becomes one U+FFFD, which the cut below takes off again.
  const bool cut = value.size() > kQuotedStartBytes;
  const std::string shown = utf8_lossy(value.substr(0, cut ? kQuotedStartBytes + 4 : value.size()));
  // An uncut value can still grow too long, as one bad byte turns into the three bytes of U+FFFD.
  if (!cut && shown.size() <= kQuotedStartBytes) return shown;
  std::string out(utf8_prefix(shown, kQuotedStartBytes));
  out.append("...");
  return out;
}

std::size_t utf8_length(std::string_view s) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += u[i] < 0x80 ? 1 : decode_utf8(s, i).length;
  return count;
}

std::string_view utf8_first_chars(std::string_view s, std::size_t count) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t end = 0;
  for (std::size_t k = 0; k < count && end < s.size(); ++k)
    end += u[end] < 0x80 ? 1 : decode_utf8(s, end).length;
  return s.substr(0, end);
}

std::string_view utf8_last_chars(std::string_view s, std::size_t count) noexcept {
  std::size_t start = s.size();
  // Each turn goes to the start of the character before `start`: from the end of "a" E2 82 AC, 4
  // goes to 1 and then to 0.
  for (std::size_t k = 0; k < count && start > 0; ++k) start = utf8_floor(s, start - 1);
  return s.substr(start);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Growing `out` may move its buffer, so `digit` is set afterwards and `bytes` must not point
  // into `out`.
  out.resize(start + bytes.size() * 2);
  char* digit = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *digit++ = kLowerHexDigits[b >> 4];
    *digit++ = kLowerHexDigits[b & 0xF];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hex_decode(std::string_view digits) {
  // Digits must come in pairs; empty input gives an empty string, not a failure.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

namespace {

// Percent-decodes `text`; a "%" without two hexadecimal digits after it is
// kept, or makes the whole decoding fail when `strict`.
bool percent_decode_into(std::string_view text, bool strict, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie within the text: "%41" gives "A", while the percent sign in "%4" counts
    // as a lone one.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes all three characters; the decoded byte is not read
        // again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    if (c == '%' && strict) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  percent_decode_into(text, false, out);
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  if (!percent_decode_into(text, true, out)) return std::nullopt;
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace mirbex::common::text
