#include "mirbex/api_types/secret_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/api_types/shell.hpp"
#include "record_check.hpp"

namespace mirbex::api_types {
namespace {

using namespace testing;

// A clear value cannot become a shown one by conversion or assignment; only
// the named factories make one.
static_assert(!std::is_constructible_v<ShownText, std::string>);
static_assert(!std::is_constructible_v<ShownText, const char*>);
static_assert(!std::is_assignable_v<ShownText&, std::string>);
static_assert(!std::is_assignable_v<Shown<mcp::McpTransport>&, mcp::McpTransport>);
static_assert(!std::is_constructible_v<Shown<mcp::McpTransport>, mcp::McpTransport>);

TEST(ShownText, MaskedOrInFull) {
  EXPECT_EQ(show_secret("sk-live-abcdef", SecretAudience::Masked).value(), "***cdef");
  EXPECT_EQ(show_secret("abcd", SecretAudience::Masked).value(), "***");
  EXPECT_EQ(show_secret("", SecretAudience::Masked).value(), "");
  EXPECT_EQ(show_secret("sk-live-abcdef", SecretAudience::InFull).value(), "sk-live-abcdef");
  EXPECT_EQ(as_text(ShownText()), R"("")");
}

TEST(SecretText, ReadInTheClearWrittenAsItsMask) {
  const auto config = common::record::read_text<shell::OpenAISpeechToTextConfig>(
      R"({"api_key":"sk-proj-0123456789","base_url":null,"model":"whisper-1","language":null,"prompt":null,)"
      R"("temperature":0})");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->api_key.reveal(), "sk-proj-0123456789");
  const std::string text = as_text(*config);
  const std::string value = as_value_text(*config);
  EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
  EXPECT_EQ(value.find("0123456789"), std::string::npos) << value;
  EXPECT_EQ(text, R"({"api_key":"***6789","base_url":null,"model":"whisper-1","language":null,"prompt":null,)"
                  R"("temperature":0.0})");
  // Read back, the mask stays a mask.
  const auto again = common::record::read_text<shell::OpenAISpeechToTextConfig>(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(as_text(*again), text);

  const ReadCase cases[] = {
      text_case<shell::OpenAISpeechToTextConfig>(
          R"({"api_key":7,"model":"m"})",
          "error: invalid type: integer `7`, expected a string at line 1 column 12"),
      query_case<shell::OpenAISpeechToTextConfig>(
          "api_key=abcdefgh&model=m&base_url=u&language=l&prompt=p&temperature=0.5",
          R"({"api_key":"***efgh","base_url":"u","model":"m","language":"l","prompt":"p","temperature":0.5})"),
  };
  check_reads(cases);
}

}  // namespace
}  // namespace mirbex::api_types
