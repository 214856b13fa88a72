// The channel vocabulary: plugin configuration texts in, configuration or
// reader error out and written back; type texts, button categories,
// credential look-up and error texts; the built-in rows of the table of
// platforms.

#include <gtest/gtest.h>

#include <string>

#include "mirbex/channel/error.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::channel {
namespace {

using common::record::read_text;
using common::record::write_text;

struct ConfigCase {
  const char* text;
  // Written back; empty when the text is refused.
  const char* written;
  // A part of the reader's error when refused.
  const char* error = "";
};

class PluginConfigText : public ::testing::TestWithParam<ConfigCase> {};

// Writing need not reproduce the input, since keys may be reordered or dropped, so the stable
// point is the second read: it must equal the first.
TEST_P(PluginConfigText, ReadsAndWritesBack) {
  const auto& c = GetParam();
  auto read = read_text<PluginConfig>(c.text);
  // An empty expected text is the marker for a refused row, so an accepted row must always state
  // its output.
  if (std::string(c.written).empty()) {
    ASSERT_FALSE(read) << c.text;
    // Searching for an empty string succeeds at position 0, so a row with no error part, such as
    // the one that isn't JSON, only requires that the read fails.
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    return;
  }
  ASSERT_TRUE(read) << c.text << ": " << read.error().message;
  const std::string out = write_text(*read);
  EXPECT_EQ(out, c.written);
  // What was written reads as the same configuration.
  auto again = read_text<PluginConfig>(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

// Unknown keys are dropped at the top level but kept inside credentials and config, with their
// JSON type. An absent config is written as null, whereas a null token disappears. Two other input
// shapes are accepted and normalised: a mode given as {"websocket":null} is written as
// "websocket", and an array is read by position, credentials first, then config, which may be
// missing. The rate limit is an unsigned 32-bit number: 4294967295 is its maximum and 4294967296
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PluginConfigText,
    ::testing::Values(
        ConfigCase{R"({"credentials":{}})", R"({"credentials":{},"config":null})"},
        ConfigCase{R"({"config":null,"credentials":{"token":"t"},"other":[1]})",
                   R"({"credentials":{"token":"t"},"config":null})"},
        // Named keys in their own order, unknown keys after them.
        ConfigCase{R"({"credentials":{"zz":5,"secret":"s","app_id":"a","token":null},"config":{"flag":true,"rate_limit":7,"mode":"webhook"}})",
                   R"({"credentials":{"app_id":"a","secret":"s","zz":5},"config":{"mode":"webhook","rate_limit":7,"flag":true}})"},
        ConfigCase{R"({"credentials":{"token":"x","baseUrl":"https://h"},"config":{"mode":{"websocket":null},"webhook_url":"u","require_mention":false}})",
                   R"({"credentials":{"token":"x","baseUrl":"https://h"},"config":{"mode":"websocket","webhook_url":"u","require_mention":false}})"},
        ConfigCase{R"({"credentials":{},"config":{"rate_limit":4294967295}})",
                   R"({"credentials":{},"config":{"rate_limit":4294967295}})"},
        ConfigCase{R"([{}])", R"({"credentials":{},"config":null})"},
        ConfigCase{R"([{"bot_token":"b"},{"mode":"polling"}])",
                   R"({"credentials":{"bot_token":"b"},"config":{"mode":"polling"}})"},
        // Refused.
        ConfigCase{R"({"config":{}})", "", "missing field `credentials`"},
        ConfigCase{R"({"credentials":null})", "", "invalid type: null"},
        ConfigCase{R"({"credentials":{},"credentials":{}})", "", "duplicate field `credentials`"},
        ConfigCase{R"({"credentials":{"token":"a","token":"b"}})", "", "duplicate field `token`"},
        ConfigCase{R"({"credentials":{"token":5}})", "", "invalid type: integer `5`"},
        ConfigCase{R"({"credentials":{},"config":{"mode":"Polling"}})", "", "unknown variant `Polling`"},
        ConfigCase{R"({"credentials":{},"config":{"rate_limit":-1}})", "", "-1"},
        ConfigCase{R"({"credentials":{},"config":{"rate_limit":4294967296}})", "", "4294967296"},
        ConfigCase{R"({"credentials":{},"config":{"require_mention":"yes"}})", "", "invalid type"},
        ConfigCase{R"([])", "", "invalid length 0"},
        ConfigCase{R"("text")", "", "struct PluginConfig"},
        ConfigCase{R"(not json)", "", ""}));

// Takes the path that starts from a JSON value already in memory. Known keys go to their named
// field and others to extra, where "n" stays a JSON number instead of becoming a string.
TEST(PluginConfigJson, InMemoryValuesReadAsTextDoes) {
  Json value = Json::object();
  value["credentials"] = Json::object();
  value["credentials"]["bot_token"] = "b";
  value["credentials"]["n"] = 1;
  auto read = common::record::read_json<PluginConfig>(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->credentials.bot_token, "b");
  EXPECT_EQ(read->credentials.extra.at("n"), Json(1));
  EXPECT_FALSE(read->config);
}

TEST(PluginTypes, TextsMatchExactly) {
  EXPECT_EQ(plugin_type_from_str("telegram"), PluginType::Telegram);
  EXPECT_EQ(plugin_type_from_str("wecom"), PluginType::Wecom);
  // Look-up neither folds case nor trims spaces, and a name that isn't in the table gives no type
  // at all.
  for (const char* text : {"Telegram", " telegram", "", "feishu"}) EXPECT_FALSE(plugin_type_from_str(text)) << text;
  EXPECT_EQ(to_string(PluginType::Dingtalk), "dingtalk");
  EXPECT_EQ(to_string(PluginStatus::Initializing), "initializing");
  EXPECT_EQ(to_string(PairingStatus::Expired), "expired");
  // A status byte with no matching status reads as Error, so an unexpected stored value still
  // yields a usable status.
  EXPECT_EQ(plugin_status_from_byte(9), PluginStatus::Error);
  EXPECT_EQ(plugin_status_from_byte(4), PluginStatus::Running);
}

// What the rows of the built-in platforms hold, as stored and shown: the
// wire name, the stored plugin's name, the conversations' label and source
// (whose text is the wire name), the placeholder's name.
TEST(PluginTypes, BuiltInRowsKeepTheirStoredAndShownTexts) {
  struct Case {
    PluginType type;
    std::string_view name, bot, label, display;
  };
  // A new platform needs a row here too: the size check below fails as soon as the two tables
  // differ in length.
  const Case cases[] = {
      {PluginType::Telegram, "telegram", "Telegram Bot", "tg", "Telegram"},
      {PluginType::Lark, "lark", "Lark Bot", "lark", "Lark"},
      {PluginType::Dingtalk, "dingtalk", "DingTalk Bot", "ding", "DingTalk"},
      {PluginType::Weixin, "weixin", "WeChat Bot", "wx", "WeChat"},
      {PluginType::Slack, "slack", "Slack Bot", "slack", "Slack"},
      {PluginType::Discord, "discord", "Discord Bot", "discord", "Discord"},
      {PluginType::Wecom, "wecom", "WeCom Bot", "wecom", "WeCom"},
  };
  ASSERT_EQ(all_platforms().size(), std::size(cases));
  for (const auto& c : cases) {
    const Platform* row = find_platform(c.type);
    ASSERT_NE(row, nullptr) << c.name;
    // Compares pointers, so looking up by name and by type must lead to the very same row, not to
    // two rows with equal contents.
    EXPECT_EQ(find_platform(c.name), row);
    EXPECT_EQ(to_string(c.type), c.name);
    EXPECT_EQ(default_plugin_name(c.type), c.bot);
    EXPECT_EQ(row->log_label, c.label);
    EXPECT_EQ(row->display_name, c.display);
    EXPECT_EQ(common::record::to_string(row->source), c.name);
    // Each built-in row must carry both its factory and its formatter, as well as its texts.
    EXPECT_TRUE(row->make && row->format != nullptr) << c.name;
  }
  // A value outside the table is answered with a null row and an empty text, so callers have to
  // check the pointer before using it.
  EXPECT_EQ(find_platform(static_cast<PluginType>(7)), nullptr);
  EXPECT_EQ(to_string(static_cast<PluginType>(7)), "");
}

// The category follows from the action's name alone. "system.confirm" is the exception to watch,
// as it belongs to chat, while "session.new" falls to the system category. "action" counts as chat
// even without a dot after it.
TEST(PluginTypes, ButtonCategoryComesFromTheActionName) {
  EXPECT_EQ(action_category("system.confirm"), ActionCategory::Chat);
  EXPECT_EQ(action_category("pairing.refresh"), ActionCategory::Platform);
  EXPECT_EQ(action_category("chat.regenerate"), ActionCategory::Chat);
  EXPECT_EQ(action_category("action"), ActionCategory::Chat);
  EXPECT_EQ(action_category("session.new"), ActionCategory::System);
}

TEST(PluginTypes, CredentialFieldFallsBackToNonEmptyExtraStrings) {
  PluginCredentials c;
  // An empty named field counts as unset, which is what lets the value from extra through. Once
  // the named field holds text, it wins, although extra still has its own entry.
  c.bot_token = "";
  c.extra["bot_token"] = "from-extra";
  EXPECT_EQ(credential_field(c, "bot_token"), "from-extra");
  c.bot_token = "named";
  EXPECT_EQ(credential_field(c, "bot_token"), "named");
  // A value in extra that isn't a string is ignored, not converted: the number 5 gives nothing. An
  // empty string in extra gives nothing either, so a returned credential never has to be checked
  // for emptiness.
  c.extra["app_token"] = 5;
  EXPECT_EQ(credential_field(c, "app_token"), std::nullopt);
  c.extra["secret"] = "";
  EXPECT_EQ(credential_field(c, "secret"), std::nullopt);
}

// Having text is enough to make a response send a message. A default-constructed response sends
// nothing, just like an explicit acknowledgement.
TEST(PluginTypes, AnAcknowledgementSendsNothing) {
  EXPECT_FALSE(ActionResponse::acknowledgement().sends_message());
  ActionResponse with_text;
  with_text.text = "ok";
  EXPECT_TRUE(with_text.sends_message());
  EXPECT_FALSE(ActionResponse{}.sends_message());
}

TEST(ChannelErrors, DisplayTheirPrefixAndText) {
  EXPECT_EQ(ChannelError::plugin_not_found("tg").display(), "Plugin not found: tg");
  // The pairing code is carried as text, so its leading zeros survive into the message.
  EXPECT_EQ(ChannelError::pairing_code_processed("000042").display(), "Pairing code already processed: 000042");
  EXPECT_EQ(ChannelError::decryption_failed("Ciphertext too short").display(),
            "Credential decryption failed: Ciphertext too short");
  // A database error wrapped in a channel error shows a single prefix, with no channel wording put
  // in front of it.
  EXPECT_EQ(ChannelError(db::DbError::not_found("Plugin 'x' not found")).display(),
            "Record not found: Plugin 'x' not found");
}

}  // namespace
}  // namespace mirbex::channel
