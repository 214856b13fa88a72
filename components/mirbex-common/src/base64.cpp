/*
 * Converts bytes to base64 text and back, in the standard alphabet with padding and in the
 * URL-safe one without. Both encoders share one routine that differs only in alphabet and padding.
 * Each decoder first settles what is particular to its form, the padding or an impossible length,
 * and then hands bare symbols to a common decoder that works from a lookup table. Bad input comes
 * back as an error text, and the checks are ordered so that a symbol outside the alphabet is
 * reported ahead of a wrong length.
 */
#include "mirbex/common/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace mirbex::common::base64 {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Maps each byte value to its symbol's index, 0 to 63, or to -1 when it is not in the alphabet.
// "=" is in neither alphabet, so it maps to -1 too.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four symbols for each group of three bytes, begun groups included: 4 bytes give (4 + 2) / 3 *
  // 4 = 8. Unpadded output may end up shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char keep a byte of 0x80 or above from being sign-extended over
    // its neighbours. "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second with four zero bits at its end: "M" gives 19 and 16,
    // so "TQ" and then "==" if padded.
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    // Two bytes fill three symbols, the last with two zero bits at its end: "Ma" gives "TWE" and
    // one "=" if padded.
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// The symbol is reported as its byte value, so "*" at the start reads "Invalid symbol 42, offset
// 0."
std::unexpected<std::string> invalid_symbol(std::string_view text, std::size_t at) {
  return std::unexpected(
      fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
}

// Decodes `text` that holds alphabet symbols only (no padding): four symbols
// (three bytes) at a time, then the last two or three.
std::expected<std::string, std::string> decode_symbols(std::string_view text, const Table& table) {
  const std::size_t n = text.size();
  // Rounded down, this is exactly what gets written: 2 symbols give 1 byte, 3 give 2 and 4 give 3.
  // Callers never pass a length that leaves a single symbol over.
  std::string out(n * 6 / 8, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  auto symbol = [&](std::size_t i) { return static_cast<int>(table[static_cast<unsigned char>(text[i])]); };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = symbol(i), b = symbol(i + 1), c = symbol(i + 2), d = symbol(i + 3);
    // The OR is negative exactly when one of the four is -1, so a single test covers the group;
    // the scan for the culprit then stops within it.
    if ((a | b | c | d) < 0) {
      while (symbol(i) >= 0) ++i;
      return invalid_symbol(text, i);
    }
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  std::uint32_t acc = 0;
  // Bits in `acc` not yet written out. At most three symbols come here, 18 bits, so `acc` cannot
  // overflow.
  int bits = 0;
  for (; i < n; ++i) {
    const int v = symbol(i);
    if (v < 0) return invalid_symbol(text, i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  // Canonical form: the bits left over after the last whole byte are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR" lands here: after the byte 0x4D its last four bits are 0001, so the error names symbol
    // 82 at offset 1. "TQ" leaves zeros and passes.
    const std::size_t last = n - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::string encode_url_unpadded(std::string_view bytes) { return encode_with(bytes, kUrlSafe, false); }

std::expected<std::string, std::string> decode(std::string_view text) {
  // Report a symbol outside the alphabet first, where it stands.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    // Tested before the padding, so a bad symbol behind a "=" is reported as a symbol, while a
    // valid one there is a padding error.
    if (kStandardTable[c] < 0) return invalid_symbol(text, i);
    if (padding > 0) return std::unexpected(std::string("Invalid padding"));
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  if (padding > 2) return std::unexpected(std::string("Invalid padding"));
  // The loop has shown that each "=" stands at the end, so cutting off `padding` characters leaves
  // symbols only.
  const std::string_view symbols = text.substr(0, text.size() - padding);
  // One byte needs two symbols and two "="; two bytes need three and one "=".
  if (padding > 0 && symbols.size() % 4 != 4 - padding)
    return std::unexpected(std::string("Invalid padding"));
  return decode_symbols(symbols, kStandardTable);
}

std::expected<std::string, std::string> decode_url_unpadded(std::string_view text) {
  // A symbol outside the alphabet is reported before the length (the decoder
  // reports the first one it meets).
  if (text.size() % 4 == 1) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (kUrlSafeTable[static_cast<unsigned char>(text[i])] < 0) return invalid_symbol(text, i);
    }
    return std::unexpected(std::string("Invalid input length."));
  }
  // Padding is not accepted here: "TQ==" fails in the table lookup as symbol 61 at offset 2.
  return decode_symbols(text, kUrlSafeTable);
}

}  // namespace mirbex::common::base64
