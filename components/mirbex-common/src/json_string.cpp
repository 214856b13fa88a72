/*
 * Scans one quoted JSON string, giving the offset just past its closing quote, or a fault with a
 * message and a position. The token loop skips plain runs, hands escapes to a helper that moves
 * the same cursor, and checks bytes from 0x80 up as UTF-8. A null output turns the scan into pure
 * validation. Passing notes switches lone surrogates from a fault to a noted replacement. After a
 * fault the output may already hold the text decoded before it.
 */
#include "mirbex/common/json_string.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "mirbex/common/text.hpp"

namespace mirbex::common::json {

namespace {

constexpr const char* kStringEof = "EOF while parsing a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";

// Bytes a string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr auto kPlainStringByte = [] {
  // Bytes from 0x80 up stay false, so they leave the fast loop and reach the UTF-8 check. 0x7F
  // counts as plain.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class StringScanner {
 public:
  StringScanner(std::string_view s, std::string* out, StringNotes* notes)
      : s_(s), n_(s.size()), out_(out), notes_(notes) {}

  // `at` is the offset of the opening quote, which is stepped over without being looked at.
  std::expected<std::size_t, StringFault> token(std::size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    i_ = at + 1;
    // `run` is the start of the source bytes not yet copied. They are appended in one piece at the
    // next escape or the closing quote; multi-byte characters stay inside the run and are copied
    // unchanged.
    std::size_t run = i_;
    for (;;) {
      while (i_ < n_ && kPlainStringByte[u[i_]]) ++i_;
      if (i_ >= n_) return fail(kStringEof, n_);
      const unsigned char c = u[i_];
      if (c == '"') {
        if (out_ != nullptr) out_->append(s_.data() + run, i_ - run);
        return i_ + 1;
      }
      if (c == '\\') {
        if (out_ != nullptr) out_->append(s_.data() + run, i_ - run);
        ++i_;
        if (!escape()) return std::unexpected(fault_);
        // The escape has put its own output, so the next run starts after it; otherwise its raw
        // characters would be copied too.
        run = i_;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      const auto step = text::decode_utf8(s_, i_);
      if (!step.ok) return fail("invalid unicode code point", i_ + 1);
      i_ += step.length;
    }
  }

 private:
  std::unexpected<StringFault> fail(const char* message, std::size_t pos) {
    fault_ = StringFault{message, pos};
    return std::unexpected(fault_);
  }
  // Leaves the fault in `fault_`, from where token() returns it once escape() gives false.
  bool failed(const char* message, std::size_t pos) {
    fault_ = StringFault{message, pos};
    return false;
  }

  void put(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }

  bool hex4(std::uint32_t& value) {
    // `i_` is at most `n_` here, so the subtraction cannot wrap. With fewer than four bytes left
    // the fault is the end of the text, even if one of them is no hex digit.
    if (n_ - i_ < 4) return failed(kStringEof, n_);
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = text::hex_value(s_[i_]);
      ++i_;
      if (h < 0) return failed(kInvalidEscape, i_);
      value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // The escape after a backslash (i_ at the character after it).
  bool escape() {
    if (i_ >= n_) return failed(kStringEof, n_);
    const char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        put(c);
        return true;
      case 'b':
        put('\b');
        return true;
      case 'f':
        put('\f');
        return true;
      case 'n':
        put('\n');
        return true;
      case 'r':
        put('\r');
        return true;
      case 't':
        put('\t');
        return true;
      case 'u':
        break;
      default:
        return failed(kInvalidEscape, i_);
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // This must come before the surrogate checks below, which end the scan with a fault.
    if (notes_ != nullptr) return noted_escape(cp);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return failed(kLoneSurrogate, i_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ >= n_) return failed(kStringEof, n_);
      if (s_[i_] != '\\') return failed(kEndOfHexEscape, i_ + 1);
      ++i_;
      if (i_ >= n_) return failed(kStringEof, n_);
      if (s_[i_] != 'u') return failed(kEndOfHexEscape, i_ + 1);
      ++i_;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return failed(kLoneSurrogate, i_);
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out_ != nullptr) text::append_utf8(*out_, cp);
    return true;
  }

  // The low surrogate escape at s_[i_], if one stands there whole.
  std::optional<std::uint32_t> low_surrogate_at() const {
    if (n_ - i_ < 6 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
      const int h = text::hex_value(s_[k]);
      if (h < 0) return std::nullopt;
      value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    if (value < 0xDC00 || value > 0xDFFF) return std::nullopt;
    return value;
  }

  // The \uXXXX escape of code unit `cp` (i_ after it) where lone surrogates
  // are noted, not refused.
  bool noted_escape(std::uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (const auto low = low_surrogate_at()) {
        i_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        notes_->lone_surrogate = true;
        cp = text::kReplacementCharacter;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      notes_->lone_surrogate = true;
      cp = text::kReplacementCharacter;
    } else if (cp == 0) {
      // The zero is noted but still appended as a character.
      notes_->nul = true;
    }
    if (out_ != nullptr) text::append_utf8(*out_, cp);
    return true;
  }

  std::string_view s_;
  std::size_t n_;
  std::string* out_;
  StringNotes* notes_;
  std::size_t i_ = 0;
  StringFault fault_;
};

}  // namespace

std::expected<std::size_t, StringFault> scan_string(std::string_view text, std::size_t at, std::string* out,
                                                    StringNotes* notes) {
  return StringScanner(text, out, notes).token(at);
}

}  // namespace mirbex::common::json
