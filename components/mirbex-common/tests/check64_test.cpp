// The 64-bit check of bytes kept on disk: its values are stored in files, so
// they are pinned here, and it finds a changed, moved or cut byte anywhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirbex/common/digest.hpp"

namespace mirbex::common {
namespace {

std::string patterned(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(i * 7 + 3));
  return out;
}

// Values written by earlier runs: a journal saved then must still read.
TEST(Check64, ValuesAreThoseStoredBefore) {
  struct Case {
    std::string bytes;
    std::uint64_t check;
  };
  const std::vector<Case> cases = {
      {"", 0x673c0055ea59aee9ULL},
      {"a", 0x9d7b64f005969619ULL},
      {std::string(31, 'x'), 0x09901bd4a737821aULL},  // the tail loop alone
      {std::string(32, 'x'), 0xdfc9b982d4524437ULL},  // one block of lanes
      {std::string(33, 'x'), 0x3eff8369ef388b04ULL},  // a block and a tail byte
      {patterned(1000), 0x68f0ca8cdf5cd169ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(check64(c.bytes), c.check) << c.bytes.size();
  EXPECT_EQ(mix64(1, 2), 0xdaa66d2aa8ec1d5cULL);
}

TEST(Check64, EveryByteCounts) {
  const std::string whole = patterned(200);
  const std::uint64_t check = check64(whole);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string changed = whole;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_NE(check64(changed), check) << at;
  }
  EXPECT_NE(check64(whole.substr(0, 199)), check);
  EXPECT_NE(check64(whole + '\0'), check);
  // The same word in another lane or block.
  std::string swapped = whole;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(check64(swapped), check);
  EXPECT_NE(mix64(1, 2), mix64(1, 3));
}

}  // namespace
}  // namespace mirbex::common
