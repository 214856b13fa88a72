#include "mirbex/common/secret_mask.hpp"

#include <gtest/gtest.h>

using namespace mirbex::common;

namespace {

TEST(SecretMask, Masks) {
  struct Case {
    std::string secret;
    std::string mask;
  };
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

TEST(SecretMask, TargetEnvNames) {
  struct Case {
    const char* name;
    bool target;
  };
  const Case cases[] = {
      {"OPENAI_BASE_URL", true},
      {"https_proxy", true},
      {"no_proxy", true},
      {"Node_Options", true},
      {"DB_HOST", true},
      {"SERVICE_ENDPOINT", true},
      {"CURL_HOME", true},
      {"GHOSTSCRIPT", true},
      {"API_KEY", false},
      {"TOKEN", false},
      {"NODE_OPTIONS_EXTRA", false},
      {"NODE_PATH", false},
      {"", false},
      {"url", true},
      // Full Unicode upper-casing: long s, dotless i and the st ligature
      // turn into ASCII letters; other non-ASCII letters break a word.
      {"ho\xc5\xbft", true},          // hoſt
      {"api_endpo\xc4\xb1nt", true},  // endpoınt
      {"no\xef\xac\x86", false},      // noﬆ -> NOST
      {"ho\xef\xac\x86", true},       // hoﬆ -> HOST
      {"prox\xe1\xba\x99", true},     // proxẙ -> PROXY + ring
      {"h\xc3\xb6st", false},         // höst
      {"\xc3\xa9url", true},          // éurl
      {"\xff\xfeURL", true},          // stray bytes do not hide the word
      {"n\xc3\xb6"
       "de_options",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_target_env_name(c.name), c.target) << c.name;
}

TEST(SecretMask, EnvTargetMoved) {
  const std::optional<std::string> none;
  const std::optional<std::string> stored = std::string("https://api.example.com/v1");
  const std::optional<std::string> empty = std::string();
  struct Case {
    const char* name;
    const char* submitted;
    const std::optional<std::string>* stored;
    bool moved;
  };
  const Case cases[] = {
      {"OPENAI_BASE_URL", "https://x", &none, true},
      {"OPENAI_BASE_URL", "https://api.example.com/v1", &stored, false},
      {"OPENAI_BASE_URL", "***m/v1", &stored, false},
      {"OPENAI_BASE_URL", "https://evil.example.com/v1", &stored, true},
      {"OPENAI_BASE_URL", "https://x", &empty, true},
      {"OPENAI_BASE_URL", "", &empty, false},
      {"API_KEY", "new", &none, false},
      {"API_KEY", "new", &stored, false},
      {"API_KEY", "x", &empty, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_target_moved(c.name, c.submitted, *c.stored), c.moved) << c.name << " " << c.submitted;
  }
}

}  // namespace
