// SHA-256 fed piece by piece gives the digest of the whole.

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/digest.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common {
namespace {

std::string hex_of(const std::array<std::uint8_t, 32>& d) {
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256Stream, PiecesOfEverySizeGiveTheWholeDigest) {
  std::string whole;
  for (int i = 0; i < 5000; ++i) whole.push_back(static_cast<char>('a' + i % 26));
  // Pieces below, at and beyond the buffer's size, and single bytes.
  for (std::size_t piece : {1u, 7u, 511u, 512u, 513u, 1500u, 5000u}) {
    Sha256 h;
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      const std::string_view part = std::string_view(whole).substr(at, piece);
      if (part.size() == 1) {
        h.update(part[0]);
      } else {
        h.update(part);
      }
    }
    EXPECT_EQ(hex_of(h.finish()), sha256_hex(whole)) << "pieces of " << piece;
  }
}

TEST(Sha256Stream, FinishStartsOver) {
  Sha256 h;
  h.update(std::string_view("abc"));
  EXPECT_EQ(hex_of(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mirbex::common
