/*
 * Runs RequestPath::parse over a table of request texts, and check_spelling over single names.
 * Each row holds a text, whether an empty path is allowed, and either the expected refusal or the
 * number of components; one parameterised test checks them all. The helpers repeated and
 * path_of_bytes build the texts that sit exactly on a length limit or just past it.
 */
#include "mirbex/confined_fs/request_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirbex::confined_fs {
namespace {

struct PathCase {
  std::string text;
  bool allow_empty;
  std::optional<PathRefusal> refusal;  // none: parsed
  // Compared for accepted texts only; rows with a refusal leave it at 0.
  std::size_t components = 0;
};

class RequestPathParse : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestPathParse, GivesComponentsOrRefusal) {
  const auto& c = GetParam();
  const auto parsed = RequestPath::parse(c.text, c.allow_empty);
  if (c.refusal) {
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), *c.refusal) << c.text;
  } else {
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->components.size(), c.components) << c.text;
    // Joining the components gives back the exact text, so parse changes nothing on the way.
    EXPECT_EQ(parsed->joined(), c.text);
  }
}

// Counts pieces, not bytes: 255 pieces of three bytes make 765 bytes.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Uses pieces of up to 200 bytes, so that the total length decides and no single name is too long.
// For 4096, twenty pieces and their slashes give 4019 bytes, one more slash 4020, and a last piece
// of 76 fills it up: 21 components. A size such as 201 would end in a slash.
std::string path_of_bytes(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out.push_back('/');
    out += std::string(std::min<std::size_t>(200, bytes - out.size()), 'p');
  }
  return out;
}

// The rows pin down pairs around each limit: 255 characters for a name, counted as characters and
// not bytes, and 4096 bytes for the whole path. ".git/a:b" breaks two rules, and Malformed wins
// over Hidden. The NUL row passes its length, as the literal would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestPathParse,
    ::testing::Values(
        PathCase{"", true, std::nullopt, 0}, PathCase{"", false, PathRefusal::Malformed},
        PathCase{"docs", false, std::nullopt, 1}, PathCase{"docs/a.txt", false, std::nullopt, 2},
        PathCase{"/docs", true, PathRefusal::Malformed}, PathCase{"docs/", true, PathRefusal::Malformed},
        PathCase{"a//b", true, PathRefusal::Malformed}, PathCase{"a:b", true, PathRefusal::Malformed},
        PathCase{".git/config", true, PathRefusal::Hidden}, PathCase{"docs/.env", true, PathRefusal::Hidden},
        PathCase{".git/a:b", true, PathRefusal::Malformed}, PathCase{"a/../b", true, PathRefusal::Malformed},
        PathCase{"a/./b", true, PathRefusal::Malformed}, PathCase{"..", true, PathRefusal::Malformed},
        PathCase{repeated("n", 255), false, std::nullopt, 1},
        PathCase{repeated("n", 256), false, PathRefusal::Malformed},
        PathCase{repeated("\xE6\x96\x87", 255), false, std::nullopt, 1},  // 765 bytes, 255 characters
        PathCase{repeated("\xE6\x96\x87", 256), false, PathRefusal::Malformed},
        PathCase{repeated("n", 1025), false, PathRefusal::Malformed},
        PathCase{path_of_bytes(4096), false, std::nullopt, 21},
        PathCase{path_of_bytes(4097), false, PathRefusal::Malformed},
        PathCase{"tab\there", false, PathRefusal::Malformed},
        PathCase{"del\x7F", false, PathRefusal::Malformed}, PathCase{"q?", false, PathRefusal::Malformed},
        PathCase{"back\\slash", false, PathRefusal::Malformed},
        PathCase{"pipe|", false, PathRefusal::Malformed}, PathCase{"star*", false, PathRefusal::Malformed},
        PathCase{"lt<", false, PathRefusal::Malformed}, PathCase{"gt>", false, PathRefusal::Malformed},
        PathCase{"quote\"", false, PathRefusal::Malformed},
        PathCase{std::string("nul\0x", 5), false, PathRefusal::Malformed},
        PathCase{"\xC2\x85next-line", false, std::nullopt, 1},  // U+0085 passes
        PathCase{"caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu", false, std::nullopt, 1},
        PathCase{"bad\xFFutf8", false, PathRefusal::Malformed},
        PathCase{"over\xC0\xAFlong", false, PathRefusal::Malformed}));

// Looks at one name without the rule on hidden names: ".hidden" passes here, while parse refuses
// such a component as Hidden.
TEST(CheckSpelling, AcceptsDotNamesAndRefusesOnlyMalformed) {
  EXPECT_TRUE(check_spelling(".hidden").has_value());
  EXPECT_EQ(check_spelling(".").error(), PathRefusal::Malformed);
  EXPECT_EQ(check_spelling("..").error(), PathRefusal::Malformed);
  EXPECT_EQ(check_spelling("").error(), PathRefusal::Malformed);
  EXPECT_TRUE(check_spelling("...").has_value());
}

}  // namespace
}  // namespace mirbex::confined_fs
