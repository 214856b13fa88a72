// The avatar header check: only the declared type and its pixel size.

#include "mirbex/package/assistant.hpp"

namespace mirbex::package {
namespace {

// Accepts an image when its header carries the expected signature and both sides lie between 1 and
// 1024 pixels; no pixel data is decoded. The caller's flag picks the PNG or the JPEG check, so
// bytes of the other format fail at the signature.
constexpr std::uint32_t kAvatarMaxSide = 1024;

// The caller has tested that offset + width stays inside `bytes`. The bytes 04 00 give 1024.
std::uint32_t big_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

bool side_ok(std::uint32_t side) { return side >= 1 && side <= kAvatarMaxSide; }

// The JPEG start-of-frame markers: FFC0 to FFCF but FFC4, FFC8 and FFCC.
bool is_start_of_frame(unsigned char code) {
  constexpr unsigned char kFirst = 0xC0;
  constexpr unsigned char kLast = 0xCF;
  return code >= kFirst && code <= kLast && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool png_is_valid(std::string_view b) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // The explicit length keeps the leading zero bytes, at which a plain literal would end.
  static constexpr std::string_view kIhdrLength{"\0\0\0\x0d", 4};
  return b.size() >= 24 && b.substr(0, 8) == kSignature && b.substr(8, 4) == kIhdrLength &&
         b.substr(12, 4) == "IHDR" && side_ok(big_endian(b, 16, 4)) && side_ok(big_endian(b, 20, 4));
}

bool jpeg_is_valid(std::string_view b) {
  if (b.size() < 6 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) {
    return false;
  }
  std::size_t pos = 2;
  // `pos` never passes the end here, so the subtraction cannot wrap.
  while (b.size() - pos >= 4) {
    if (static_cast<unsigned char>(b[pos]) != 0xFF) return false;
    const auto code = static_cast<unsigned char>(b[pos + 1]);
    // Repeated FF bytes are fill; one step keeps the last FF paired with its code.
    if (code == 0xFF) {
      pos += 1;
      continue;
    }
    if (code == 0x00 || code == 0x01) return false;
    if (is_start_of_frame(code)) {
      if (b.size() - pos < 9) return false;
      return side_ok(big_endian(b, pos + 5, 2)) && side_ok(big_endian(b, pos + 7, 2));
    }
    // Restart, image start or end, and scan start: none may come before the frame that gives the
    // size.
    if (code >= 0xD0 && code <= 0xDA) return false;
    const std::uint32_t length = big_endian(b, pos + 2, 2);
    if (length < 2) return false;
    // The length counts its own two bytes but not the marker, so 16 moves on by 18.
    pos += length + 2;
    if (pos > b.size()) return false;
  }
  return false;
}

}  // namespace

bool avatar_is_valid(bool jpeg, std::string_view bytes) {
  return jpeg ? jpeg_is_valid(bytes) : png_is_valid(bytes);
}

}  // namespace mirbex::package
