/*
 * Checks the masking of secrets and the recognition of masks that come back. mask_secret hides all
 * but the last four characters, or everything when there are no more than four. is_mask_of accepts
 * exactly the mask that the stored value would produce, and env_kept applies the same idea to a
 * whole set of variables, where a value may be the stored one or its mask. The expected masks in
 * all three tests therefore depend on the same four-character limit.
 */
#include "mirbex/common/secret_mask.hpp"

#include <gtest/gtest.h>

using namespace mirbex::common;

namespace {

TEST(SecretMask, Masks) {
  struct Case {
    std::string secret;
    std::string mask;
  };
  // The limit lies between abcd, with four characters and fully hidden, and abcde, with five and
  // shown as ***bcde. Length is counted in characters, not bytes. In the ill-formed rows each
  // stray \x80 counts as one character, while the cut-off pair \xe2\x82 counts as one together, so
  // abc plus that pair is still four.
  const Case cases[] = {
      {"", ""},
      {"a", "***"},
      {"abcd", "***"},
      {"abcde", "***bcde"},
      {"sk-0123456789abcdefghijklmnopqrstuvwxyz12", "***yz12"},
      // Five two-byte letters: the last four whole characters are kept.
      {"\xc3\xa9\xc3\xa0\xc3\xbc\xc3\xb6\xc3\xa7", "***\xc3\xa0\xc3\xbc\xc3\xb6\xc3\xa7"},
      // Four characters of mixed width are still a short secret.
      {"\xf0\x9f\x94\x91\xe2\x82\xac\xc3\xa9x", "***"},
      {"k\xf0\x9f\x94\x91\xe2\x82\xac\xc3\xa9x", "***\xf0\x9f\x94\x91\xe2\x82\xac\xc3\xa9x"},
      // Ill-formed bytes count as the characters lossy decoding makes of
      // them, as the tests of a mask's form count them.
      {"abcd\x80\x80", "***cd\x80\x80"},
      {"abc\xe2\x82", "***"},
      {"abcd\xe2\x82", "***bcd\xe2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.secret), c.mask) << c.secret;
}

TEST(SecretMask, IsMaskOf) {
  struct Case {
    const char* submitted;
    const char* stored;
    bool expected;
  };
  // A bare *** matches only a short stored value: it fits abcd but not abcde, whose mask is
  // ***bcde. The number of stars must be exactly three, and the visible ending without stars is no
  // mask.
  const Case cases[] = {
      {"***", "abcd", true},
      {"***", "abcde", false},
      {"***bcde", "abcde", true},
      {"**bcde", "abcde", false},
      {"****bcde", "abcde", false},
      {"bcde", "abcde", false},
      {"", "", false},
      {"***", "", false},
      {"", "abcde", false},
      {"***yz12", "sk-xxxxyz12", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_mask_of(c.submitted, c.stored), c.expected) << c.submitted << " / " << c.stored;
}

TEST(SecretMask, AnEnvironmentIsKeptOnlyWhenEveryVariableIsHandedBack) {
  using Env = std::map<std::string, std::string>;
  // The values cover both kinds of mask: API_KEY is long and shows 3456, while MODE and PIN have
  // at most four characters and become a bare ***.
  const Env stored = {{"API_KEY", "sk-secret-123456"}, {"MODE", "fast"}, {"PIN", "12"}};
  struct Case {
    const char* what;
    Env fresh;
    bool kept;
  };
  // Masked and clear values may be mixed from one variable to the next, but a single added,
  // missing, renamed or changed variable refuses the whole set. Names are compared with their
  // case.
  const Case cases[] = {
      {"as stored", stored, true},
      {"masks handed back", {{"API_KEY", "***3456"}, {"MODE", "***"}, {"PIN", "***"}}, true},
      {"one mask, the rest in clear", {{"API_KEY", "***3456"}, {"MODE", "fast"}, {"PIN", "12"}}, true},
      {"a library loader added",
       {{"API_KEY", "***3456"}, {"MODE", "fast"}, {"PIN", "12"}, {"OPENSSL_CONF", "/tmp/x.cnf"}},
       false},
      {"an innocent-looking variable added",
       {{"API_KEY", "***3456"}, {"MODE", "fast"}, {"PIN", "12"}, {"COLOR", "1"}},
       false},
      {"a plain variable changed", {{"API_KEY", "***3456"}, {"MODE", "slow"}, {"PIN", "12"}}, false},
      {"a variable removed", {{"API_KEY", "***3456"}, {"MODE", "fast"}}, false},
      {"a variable renamed", {{"API_KEY", "***3456"}, {"MODE", "fast"}, {"PIN2", "12"}}, false},
      {"a mask of another value", {{"API_KEY", "***9999"}, {"MODE", "fast"}, {"PIN", "12"}}, false},
      {"name in another case", {{"api_key", "***3456"}, {"MODE", "fast"}, {"PIN", "12"}}, false},
      {"nothing handed back", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(env_kept(c.fresh, stored), c.kept) << c.what;
  // Two empty sets agree, whereas an empty set against the three stored variables is refused
  // above.
  EXPECT_TRUE(env_kept({}, {}));
  // An empty stored value has no mask: "***" is a new value.
  EXPECT_FALSE(env_kept({{"EMPTY", "***"}}, {{"EMPTY", ""}}));
  EXPECT_TRUE(env_kept({{"EMPTY", ""}}, {{"EMPTY", ""}}));
}

}  // namespace
