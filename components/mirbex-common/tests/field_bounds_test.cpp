// The length of a bounded text: characters are code points, an ill-formed
// part counts as one, so no text of many bytes passes as a short one.

#include "mirbex/common/field_bounds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mirbex::common::bounds {
namespace {

TEST(FieldBounds, CharactersAreCodePointsAndStrayBytesCountOne) {
  struct Case {
    std::string text;
    std::size_t characters;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},       // "été"
      {"\xF0\x9F\x98\x80", 1},        // one emoji, four bytes
      {std::string(10, '\x80'), 10},  // continuation bytes alone
      {"\xE2\x82", 1},                // a cut sequence: one ill-formed part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(length_in(c.text, Unit::Characters), c.characters) << c.text;
    EXPECT_EQ(length_in(c.text, Unit::Bytes), c.text.size());
  }
  EXPECT_EQ(text_fault("f", std::string(10, '\x80'), 9, Unit::Characters),
            "f is 10 characters; the limit is 9 characters");
  EXPECT_EQ(text_fault("f", std::string(9, '\x80'), 9, Unit::Characters), std::nullopt);
}

// Each check names the field at fault (an entry by its place or, in an
// object, by its name once the name itself is taken) and its limit; at the
// limit a value is taken.
TEST(FieldBounds, LaunchSettingsNameTheEntryAtFault) {
  const std::string at_limit(kMaxArgumentBytes, 'a');
  EXPECT_EQ(bounded_arguments("args", {"x", at_limit}), std::nullopt);
  EXPECT_EQ(bounded_arguments("args", {"x", at_limit + "a"}),
            (Fault{"args[1]", "args[1] is 16385 bytes; the limit is 16384 bytes"}));
  EXPECT_EQ(bounded_arguments("transport.args", {std::string("a\0b", 3)}),
            (Fault{"transport.args[0]", "transport.args[0] must not contain a NUL character"}));
  EXPECT_EQ(bounded_arguments("args", std::vector<std::string>(kMaxArguments, "a")), std::nullopt);
  EXPECT_EQ(bounded_arguments("args", std::vector<std::string>(kMaxArguments + 1, "a")),
            (Fault{"args", "args holds 257 arguments; the limit is 256 arguments"}));

  EXPECT_EQ(bounded_variable("env[2]", "TOKEN", std::string(kMaxVariableValueBytes, 'v')), std::nullopt);
  EXPECT_EQ(bounded_variable("env[2]", "TOKEN", std::string(kMaxVariableValueBytes + 1, 'v')),
            (Fault{"env[2].value", "env[2].value is 32769 bytes; the limit is 32768 bytes"}));
  EXPECT_EQ(bounded_variable("env[0]", "A=B", "v"),
            (Fault{"env[0].name", "env[0].name must not contain \"=\" or a NUL character"}));
  EXPECT_EQ(bounded_variable("env[0]", "v", std::string("a\0", 2)),
            (Fault{"env[0].value", "env[0].value must not contain a NUL character"}));

  std::map<std::string, std::string> env{{"TOKEN", std::string("t\0", 2)}};
  EXPECT_EQ(bounded_variables("transport.env", env),
            (Fault{"transport.env.TOKEN", "transport.env.TOKEN must not contain a NUL character"}));
  env = {{std::string(300, 'N'), "v"}};
  EXPECT_EQ(bounded_variables("transport.env", env),
            (Fault{"transport.env", "transport.env holds a name of 300 bytes; the limit is 256 bytes"}));
  env = {{"A=B", "v"}};
  EXPECT_EQ(bounded_variables("transport.env", env)->text,
            "transport.env holds a name with \"=\" or a NUL character");
  EXPECT_EQ(bounded_headers("transport.headers", {{"Authorization", "Bearer x\r\nX-Other: y"}}),
            (Fault{"transport.headers.Authorization",
                   "transport.headers.Authorization must not contain a line break"}));
  EXPECT_EQ(bounded_headers("transport.headers", {{"Authorization", "Bearer x"}}), std::nullopt);
}

// An assistant's rules (and skill texts) and its lists of skills, as every
// road that writes them bounds them: at the limit taken.
TEST(FieldBounds, RulesAndSkillsHoldTheirLimits) {
  EXPECT_EQ(bounded_rules("rules", std::string(kMaxRulesBytes, 'r')), std::nullopt);
  EXPECT_EQ(bounded_rules("rules", std::string(kMaxRulesBytes + 1, 'r')),
            (Fault{"rules", "rules is 32769 bytes; the limit is 32768 bytes"}));
  EXPECT_EQ(bounded_rules("content", std::string("a\0", 2)),
            (Fault{"content", "content must not contain a NUL character"}));
  std::vector<std::string> skills(kMaxSkills, "pdf");
  skills.back() = std::string(kMaxNameChars, 's');
  EXPECT_EQ(bounded_skills("enabled_skills", skills), std::nullopt);
  skills.back().push_back('s');
  EXPECT_EQ(
      bounded_skills("enabled_skills", skills),
      (Fault{"enabled_skills[255]", "enabled_skills[255] is 257 characters; the limit is 256 characters"}));
  skills.back() = "pdf";
  skills.emplace_back("one-more");
  EXPECT_EQ(bounded_skills("enabled_skills", skills),
            (Fault{"enabled_skills", "enabled_skills holds 257 skills; the limit is 256 skills"}));
}

TEST(FieldBounds, KeyedTextsNameTheKeyOnceItIsTaken) {
  EXPECT_EQ(bounded_keyed_texts("name_i18n", {{"en-US", "Writer"}}, kMaxNameChars, Unit::Characters),
            std::nullopt);
  EXPECT_EQ(
      bounded_keyed_texts("name_i18n", {{"en-US", std::string(257, 'w')}}, kMaxNameChars, Unit::Characters),
      (Fault{"name_i18n.en-US", "name_i18n.en-US is 257 characters; the limit is 256 characters"}));
  EXPECT_EQ(bounded_keyed_texts("name_i18n", {{std::string(257, 'k'), "w"}}, kMaxNameChars, Unit::Characters),
            (Fault{"name_i18n", "name_i18n holds a key of 257 characters; the limit is 256 characters"}));
  EXPECT_EQ(bounded_keyed_texts("name_i18n", {{std::string("k\0", 2), "w"}}, kMaxNameChars, Unit::Characters),
            (Fault{"name_i18n", "name_i18n holds a key with a NUL character"}));
}

TEST(FieldBounds, AnAddressMustBeAnAbsoluteUrlOfItsSchemesWithAHost) {
  for (const char* taken : {"http://localhost:3000/mcp", "https://api.example.com/v1", "HTTPS://EXAMPLE.COM",
                            "http://[::1]:8080/", "https://user:***@example.com/path?key=***"}) {
    EXPECT_EQ(bounded_http_url("base_url", taken), std::nullopt) << taken;
  }
  for (const char* refused : {"http://", "https://exa mple.com", "example.com", "ftp://example.com",
                              "https:", "https:///path", "", "http://exa\nmple.com"}) {
    EXPECT_EQ(bounded_http_url("base_url", refused),
              (Fault{"base_url", "base_url must be an absolute http:// or https:// URL with a host"}))
        << refused;
  }
  EXPECT_EQ(bounded_url("url", "wss://agent.example.com/ws", {"ws", "wss"}), std::nullopt);
  EXPECT_EQ(bounded_url("url", "http://plain", {}), std::nullopt);
  EXPECT_EQ(bounded_url("url", "ws://", {})->text, "url must be an absolute URL with a host");
  EXPECT_EQ(bounded_url("url", "https://agent.example.com", {"ws", "wss"})->text,
            "url must be an absolute ws:// or wss:// URL with a host");
  const std::string long_url = "https://example.com/" + std::string(kMaxUrlBytes, 'p');
  EXPECT_EQ(bounded_http_url("url", long_url)->text,
            fmt::format("url is {} bytes; the limit is 8192 bytes", long_url.size()));
  EXPECT_EQ(bounded_http_url("url", std::string("https://a.example\0", 18))->text,
            "url must not contain a NUL character");
}

TEST(FieldBounds, AFaultIsARefusalNamingItsField) {
  const auto error = Fault{"name", "name is 300 characters; the limit is 256 characters"}.to_api_error();
  EXPECT_EQ(error.status(), 400);
  EXPECT_EQ(error.body_text(),
            R"({"success":false,"error":"name is 300 characters; the limit is 256 characters",)"
            R"("code":"BAD_REQUEST","details":{"field":"name"}})");
}

TEST(FieldBounds, AFittedNameStopsAtItsFirstNulAndAtTheLimit) {
  EXPECT_EQ(fitted_name(std::string("daily\0report", 12)), "daily");
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "\xC3\xA9";
  EXPECT_EQ(length_in(fitted_name(long_name), Unit::Characters), kMaxNameChars);
  EXPECT_EQ(bounded_name("name", fitted_name(long_name)), std::nullopt);
  EXPECT_EQ(fitted_name("plain"), "plain");
}

}  // namespace
}  // namespace mirbex::common::bounds
