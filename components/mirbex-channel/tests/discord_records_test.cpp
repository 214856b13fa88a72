// The Discord wire layer: gateway frames built byte for byte, records read
// strictly, message events turned into incoming messages, error texts.

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"
#include "plugins/discord/api.hpp"
#include "plugins/discord/gateway.hpp"
#include "plugins/discord/plugin.hpp"
#include "plugins/discord/types.hpp"

namespace mirbex::channel::plugins::discord {
namespace {

namespace record = common::record;
using namespace std::chrono_literals;

// Whole strings are compared, so the order of the keys and the absence of spaces count too. Before
// any sequence number is known, a heartbeat sends d as null, and a quote inside the token must
// come out escaped.
TEST(DiscordFrames, BuiltWithKeysInAscendingOrder) {
  EXPECT_EQ(build_heartbeat(std::nullopt), R"({"d":null,"op":1})");
  EXPECT_EQ(build_heartbeat(42), R"({"d":42,"op":1})");
  EXPECT_EQ(
      build_identify("t\"k"),
      R"({"d":{"intents":37377,"properties":{"browser":"mirbex","device":"mirbex","os":"linux"},"token":"t\"k"},"op":2})");
  EXPECT_EQ(build_resume("tk", "sess", 7), R"({"d":{"seq":7,"session_id":"sess","token":"tk"},"op":6})");
}

// The name becomes part of the test's name, so it must be unique and free of spaces and dashes.
// The text is parsed as it stands, and readable says whether a GatewayPayload must come out.
struct PayloadCase {
  const char* name;
  std::string text;
  bool readable;
};

class DiscordPayloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(DiscordPayloads, ReadOrRefused) {
  const auto& c = GetParam();
  auto read = record::read_text<GatewayPayload>(c.text);
  EXPECT_EQ(read.has_value(), c.readable) << c.text;
}

// Only op is required; d, s and t may be missing or null, and unknown keys are passed over. A key
// given twice or a value of the wrong type refuses the whole payload, with no conversion from "1"
// or 1.5.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscordPayloads,
    ::testing::Values(PayloadCase{"hello", R"({"op":10,"d":{"heartbeat_interval":41250}})", true},
                      PayloadCase{"dispatch", R"({"op":0,"s":3,"t":"READY","d":{}})", true},
                      PayloadCase{"nulls", R"({"op":11,"d":null,"s":null,"t":null})", true},
                      PayloadCase{"extra_keys", R"({"op":11,"x":[1,2]})", true},
                      PayloadCase{"no_op", R"({"d":1})", false},
                      PayloadCase{"op_twice", R"({"op":1,"op":2})", false},
                      PayloadCase{"op_string", R"({"op":"1"})", false},
                      PayloadCase{"seq_fraction", R"({"op":0,"s":1.5})", false},
                      PayloadCase{"t_number", R"({"op":0,"t":5})", false},
                      PayloadCase{"not_json", "hello", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscordRecords, DataRecordsReadStrictly) {
  EXPECT_FALSE(record::read_text<HelloData>(R"({})"));
  EXPECT_FALSE(record::read_text<HelloData>(R"({"heartbeat_interval":-1})"));
  EXPECT_EQ(record::read_text<ReadyData>(R"({"session_id":"s"})")->resume_gateway_url, std::nullopt);
  // An author with nothing but an id is enough; content and attachments fall back to empty.
  auto message = record::read_text<MessageCreateData>(R"({"id":"1","channel_id":"2","author":{"id":"3"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content, "");
  EXPECT_TRUE(message->attachments.empty());
  EXPECT_FALSE(record::read_text<MessageCreateData>(R"({"id":"1","channel_id":"2"})"));
  // An optional field may be missing, but present with the wrong type it refuses the whole record.
  EXPECT_FALSE(
      record::read_text<MessageCreateData>(R"({"id":"1","channel_id":"2","author":{"id":"3","bot":"yes"}})"));
  EXPECT_FALSE(record::read_text<CreatedMessage>(R"({"id":1})"));
  EXPECT_FALSE(record::read_text<GatewayBotResponse>(R"({"url":"a","url":"b"})"));
}

// The ids m1 and c1 are fixed, and the checks on id and chat_id below rely on them.
MessageCreateData message_of(std::string content, DiscordUser author, std::vector<Json> attachments = {}) {
  return {.id = "m1",
          .channel_id = "c1",
          .content = std::move(content),
          .author = std::move(author),
          .attachments = std::move(attachments)};
}

TEST(DiscordIncoming, PeopleOnlyWithTheirTextAsSent) {
  const DiscordUser ann{.id = "7", .username = "ann", .bot = false};
  // The second argument is the plugin's own id. A mention of it stays in the text unchanged.
  auto in = to_unified_message(message_of("hi <@42>", ann), "42");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->id, "m1");
  EXPECT_EQ(in->chat_id, "c1");
  EXPECT_EQ(in->user, (UnifiedUser{.id = "7", .display_name = "ann", .username = "ann"}));
  EXPECT_EQ(in->content.text, "hi <@42>");
  EXPECT_EQ(in->content.content_type, MessageContentType::Text);
  EXPECT_EQ(in->platform, PluginType::Discord);
  EXPECT_EQ(to_unified_message(message_of("/help", ann), "42")->content.content_type,
            MessageContentType::Command);
  // Only a slash as the very first character makes a command; leading space is not trimmed.
  EXPECT_EQ(to_unified_message(message_of(" /help", ann), "42")->content.content_type,
            MessageContentType::Text);
  // A placeholder stands in for the text when there is only an attachment. With neither, the
  // message still comes through with an empty text.
  auto file = to_unified_message(message_of("", ann, {Json::object()}), "42");
  EXPECT_EQ(file->content.text, "[Attachment]");
  EXPECT_EQ(file->content.content_type, MessageContentType::File);
  EXPECT_EQ(to_unified_message(message_of("", ann), "42")->content.text, "");
  const DiscordUser nameless{.id = "8", .username = std::nullopt, .bot = std::nullopt};
  EXPECT_EQ(to_unified_message(message_of("x", nameless), "42")->user.display_name, "8");
  EXPECT_FALSE(to_unified_message(message_of("x", {.id = "9", .username = "b", .bot = true}), "42"));
  // No bot flag here, so the author's id alone, equal to the plugin's own, has to stop the
  // message.
  EXPECT_FALSE(
      to_unified_message(message_of("x", {.id = "42", .username = "me", .bot = std::nullopt}), "42"));
}

TEST(DiscordTexts, ErrorTextsAndReplyTexts) {
  EXPECT_EQ(api_error_text("gateway/bot", 403, "no"), "Discord gateway/bot error (403 Forbidden): no");
  EXPECT_EQ(api_error_text("x", 477, ""), "Discord x error (477 <unknown status code>): ");
  EXPECT_EQ(api_error_text("x", 500, std::string(300, 'a')),
            "Discord x error (500 Internal Server Error): " + std::string(200, 'a'));
  std::string wide;
  // Each round adds one character of two bytes. The cut keeps 200 characters, that is 400 bytes;
  // counting bytes would leave only 100 of them, or split one at an odd limit.
  for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(api_error_text("x", 500, wide), "Discord x error (500 Internal Server Error): " + cut);

  UnifiedOutgoingMessage m;
  // The limit of 2000 includes the dots: exactly 2000 characters stay whole, while 2001 become
  // 1997 plus three.
  m.text = std::string(2000, 'a');
  EXPECT_EQ(reply_text(m), std::string(2000, 'a'));
  m.text = std::string(2001, 'a');
  EXPECT_EQ(reply_text(m), std::string(1997, 'a') + "...");
  // The button adds nine characters, two line breaks and "[Again]", so 1995 would grow to 2004.
  // The text is cut to 1988: 1988 + 3 + 9 = 2000.
  m.text = std::string(1995, 'a');
  m.buttons = ButtonRows{{{.label = "Again", .action = "chat.regenerate", .params = std::nullopt}}};
  // The labels stay whole: the text gives way to them.
  EXPECT_EQ(reply_text(m), std::string(1988, 'a') + "...\n\n[Again]");
  EXPECT_EQ(reply_text(UnifiedOutgoingMessage{}), "");
}

// Seconds become milliseconds, held between 0 and 10 s: 60 gives 10 s and -3 gives 0. A value that
// is not a number, or a body that is not JSON, gives 1 s.
TEST(DiscordTexts, RetryAfterWaits) {
  EXPECT_EQ(retry_after_delay(R"({"retry_after":0.35})"), 350ms);
  EXPECT_EQ(retry_after_delay(R"({"retry_after":60})"), 10s);
  EXPECT_EQ(retry_after_delay(R"({"retry_after":-3})"), 0ms);
  EXPECT_EQ(retry_after_delay(R"({"retry_after":"2"})"), 1s);
  EXPECT_EQ(retry_after_delay("<html>"), 1s);
}

// Code 1005 means that the close frame carried no code, so the text names none. Code 4000 still
// lets the session resume, while a fatal end carries the fixed text that the plugin reports as its
// last error.
TEST(DiscordCloseCodes, FatalOnlyForTokenAndIntents) {
  EXPECT_EQ(close_end(1005).text, "gateway closed");
  EXPECT_EQ(close_end(4000).text, "gateway closed (code 4000)");
  EXPECT_EQ(close_end(4000).kind, SessionEndKind::Resume);
  EXPECT_EQ(close_end(4004).kind, SessionEndKind::Fatal);
  EXPECT_EQ(close_end(4004).text, kTokenRejected);
  EXPECT_EQ(close_end(4013).text, kIntentsRejected);
  EXPECT_EQ(close_end(4014).text, kIntentsRejected);
}

}  // namespace
}  // namespace mirbex::channel::plugins::discord
