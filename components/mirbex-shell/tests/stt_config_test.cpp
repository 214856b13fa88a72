// The speech-to-text settings as stored among the client preferences, the
// checks before a transcription, and the errors with their statuses, codes
// and replies.
#include "mirbex/common/testing/log_capture.hpp"
#include "shell_fixture.hpp"

namespace shell_test {
namespace {

using shell::SttError;

TEST(SttErrors, EachKindHasItsTextStatusAndCode) {
  struct Case {
    SttError error;
    std::string text;
    int status;
    std::string code;
  };
  // Kinds built with an empty detail have a fixed text, while RequestFailed, Unknown and
  // StreamProtocol append theirs after a colon, so "x" gives "STT request failed: x". Only
  // RequestFailed maps to 502 and only Unknown to 500; the other kinds answer 400.
  const std::vector<Case> cases = {
      {{SttError::Kind::Disabled, {}}, "STT is not enabled", 400, "STT_DISABLED"},
      {{SttError::Kind::OpenAiNotConfigured, {}},
       "OpenAI STT is not configured: missing API key",
       400,
       "STT_OPENAI_NOT_CONFIGURED"},
      {{SttError::Kind::DeepgramNotConfigured, {}},
       "Deepgram STT is not configured: missing API key",
       400,
       "STT_DEEPGRAM_NOT_CONFIGURED"},
      {{SttError::Kind::RequestFailed, "x"}, "STT request failed: x", 502, "STT_REQUEST_FAILED"},
      {{SttError::Kind::Unknown, "y"}, "STT unknown error: y", 500, "STT_UNKNOWN"},
      {{SttError::Kind::StreamUnsupported, {}},
       "STT streaming is not supported for this model or endpoint",
       400,
       "STT_STREAM_UNSUPPORTED"},
      {{SttError::Kind::StreamProtocol, "z"}, "STT stream protocol error: z", 400, "STT_STREAM_PROTOCOL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.status(), c.status) << c.text;
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    const auto reply = shell::stt_error_response(c.error);
    EXPECT_EQ(reply.status, c.status);
    // The body is compared as raw text, so field order and the absence of spaces are part of the
    // expectation. Plain concatenation works because no text or code in the table holds a
    // character that JSON must escape.
    EXPECT_EQ(reply.body, R"({"success":false,"error":")" + c.text + R"(","code":")" + c.code + R"("})");
  }
}

class SttConfig : public ShellTest {
 protected:
  // The outcome of the checks on the loaded settings: "ok" or the error code.
  std::string outcome() {
    // A failed load gets its own result, which no case expects, so it cannot pass for settings
    // that loaded as disabled.
    auto config = rt.block_on(shell::load_stt_config(preferences));
    if (!config) return "load failed";
    auto checked = shell::check_config(*config);
    return checked ? std::string("ok") : std::string(checked.error().code());
  }
};

TEST_F(SttConfig, StoredSettingsDecideWhetherATranscriptionMayStart) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string outcome;
    // True when loading must log that the stored value was malformed. It separates the two ways to
    // STT_DISABLED: a value that was ignored, and one that is absent or switched off.
    bool warned;
  };
  const std::string openai = R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m"}})";
  // A malformed value counts as disabled and does not fall back to the legacy key. A missing
  // provider section is not malformed: it loads without a warning and fails in check_config. A bad
  // section spoils the whole value even when the other provider is selected. Only an empty API key
  // counts as missing; a single space passes, since the key is not trimmed.
  const std::vector<Case> cases = {
      {"nothing stored", {}, "STT_DISABLED", false},
      {"current key", {{"tools.speechToText", openai}}, "ok", false},
      {"legacy key only", {{"speechToText", openai}}, "ok", false},
      {"current key wins, even malformed",
       {{"tools.speechToText", R"({"enabled":true})"}, {"speechToText", openai}},
       "STT_DISABLED",
       true},
      {"no provider", {{"tools.speechToText", R"({"enabled":true})"}}, "STT_DISABLED", true},
      {"no openai section",
       {{"tools.speechToText", R"({"enabled":true,"provider":"openai"})"}},
       "STT_OPENAI_NOT_CONFIGURED",
       false},
      {"no deepgram section",
       {{"tools.speechToText", R"({"enabled":true,"provider":"deepgram"})"}},
       "STT_DEEPGRAM_NOT_CONFIGURED",
       false},
      {"unselected section malformed",
       {{"tools.speechToText",
         R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m"},"deepgram":{"api_key":"d"}})"}},
       "STT_DISABLED",
       true},
      {"empty key",
       {{"tools.speechToText",
         R"({"enabled":true,"provider":"openai","openai":{"api_key":"","model":"m"}})"}},
       "STT_OPENAI_NOT_CONFIGURED",
       false},
      {"blank key passes",
       {{"tools.speechToText",
         R"({"enabled":true,"provider":"openai","openai":{"api_key":" ","model":"m"}})"}},
       "ok",
       false},
      {"provider in capitals",
       {{"tools.speechToText",
         R"({"enabled":true,"provider":"OpenAI","openai":{"api_key":"k","model":"m"}})"}},
       "STT_DISABLED",
       true},
      {"switched off",
       {{"tools.speechToText",
         R"({"enabled":false,"provider":"openai","openai":{"api_key":"k","model":"m"}})"}},
       "STT_DISABLED",
       false},
      {"not JSON", {{"tools.speechToText", "hello"}}, "STT_DISABLED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys{"tools.speechToText", "speechToText"};
    // The cases share one store, so both keys are cleared first. Otherwise a current key left by
    // an earlier case would hide the legacy row of a later one.
    ASSERT_TRUE(rt.block_on(preferences->delete_keys(std::move(keys))));
    for (const auto& [key, value] : c.rows) store(key, value);
    // The capture starts after the rows are stored and before outcome() loads them, so it covers
    // the load and the checks.
    mirbex::common::testing::LogCapture log("mirbex_shell::stt", spdlog::level::warn);
    EXPECT_EQ(outcome(), c.outcome);
    EXPECT_EQ(log.count("ignoring malformed speechToText config: "), c.warned ? 1 : 0) << log.text();
  }
}

TEST_F(SttConfig, KeysComeBackOpenedFromTheirSealedForm) {
  store("tools.speechToText", openai_settings("https://x.test", R"(,"language":"fr")"));
  auto config = rt.block_on(shell::load_stt_config(preferences));
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->openai);
  EXPECT_EQ(config->openai->api_key.reveal(), "sk-test-1234");
  EXPECT_EQ(config->openai->language, "fr");
  // What the table holds is sealed.
  auto read = [](mirbex::db::Connection& c) {
    // Reading the table directly shows the stored form, whereas loading through the preferences
    // returns the key already opened.
    return c.query_scalar<std::string>(
        "SELECT value FROM client_preferences WHERE key = 'tools.speechToText'");
  };
  auto row = rt.block_on(db->run(read));
  // Both layers must hold a value before the double dereference below.
  ASSERT_TRUE(row && *row);
  auto stored = std::optional<std::string>(**row);
  ASSERT_TRUE(stored);
  // The whole stored text is searched, so the plain key may not appear anywhere in it.
  EXPECT_EQ(stored->find("sk-test-1234"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("enc:v1:"), std::string::npos) << *stored;
}

TEST(SttBaseUrl, TrailingSlashesAndVersionAreRemoved) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "https://api.default.test"},      {"  ", "https://api.default.test"},
      {" https://h.test/v1/ ", "https://h.test"},      {"https://h.test", "https://h.test"},
      {"https://h.test/v1/v1", "https://h.test"},      {"https://h.test//v1", "https://h.test/"},
      {"https://h.test/api/v1", "https://h.test/api"},
  };
  for (const auto& [configured, expected] : cases)
    EXPECT_EQ(shell::resolve_base_url(configured, "https://api.default.test/"), expected)
        << configured.value_or("<none>");
}

TEST(SttModelName, TheFirstModelInfoEntryByKeyNamesTheModel) {
  using mirbex::Json;
  // "b" is written first in the input, yet "a" wins: key order decides, not position in the text.
  EXPECT_EQ(shell::extract_model_name(
                Json::parse(R"({"metadata":{"model_info":{"b":{"name":"B"},"a":{"name":"A"}}}})")),
            "A");
  // Only the first entry is consulted. As "a" has no name, the result is empty even though "b" has
  // one.
  EXPECT_EQ(
      shell::extract_model_name(Json::parse(R"({"metadata":{"model_info":{"a":{},"b":{"name":"B"}}}})")),
      std::nullopt);
  EXPECT_EQ(shell::extract_model_name(Json::parse(R"({"results":{}})")), std::nullopt);
  EXPECT_EQ(shell::extract_model_name(Json::parse(R"({"metadata":{"model_info":{}}})")), std::nullopt);
}

TEST(SttTemperature, WrittenAsPlainDecimals) {
  EXPECT_EQ(shell::plain_decimal(0), "0");
  EXPECT_EQ(shell::plain_decimal(0.2), "0.2");
  EXPECT_EQ(shell::plain_decimal(1.5), "1.5");
  // Values this large or as small as 0.00001 are where common number formatting switches to an
  // exponent, which must not appear here.
  EXPECT_EQ(shell::plain_decimal(1e16), "10000000000000000");
  EXPECT_EQ(shell::plain_decimal(0.00001), "0.00001");
}

}  // namespace
}  // namespace shell_test
