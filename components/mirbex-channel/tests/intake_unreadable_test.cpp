// One update, event or frame that cannot be read, among good ones, on every
// platform's intake: it is skipped (and acknowledged or confirmed where its
// id can be read), and the good ones after it are handled all the same.
// Discord's and WeCom's readers are covered by their plugin tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/dingtalk/plugin.hpp"
#include "plugins/lark/plugin.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "plugin_road_support.hpp"
#include "plugins/slack/socket.hpp"
#include "plugins/telegram/api.hpp"
#include "plugins/telegram/plugin.hpp"
#include "plugins/weixin/poll.hpp"

namespace mirbex::channel {
namespace {

// What an intake made of its inputs: the texts of the messages it queued,
// in order, and the ids it acknowledged or confirmed.
struct Outcome {
  std::vector<std::string> texts;
  std::vector<std::string> acks;
};

using Intake = std::function<Outcome(const std::vector<std::string>& inputs)>;

// Each input has to be valid JSON by itself, since value() is taken without a check. The
// unreadable entries fed through here are therefore wrong in shape, such as the bare string
// "text", and not broken in syntax.
Json array_of(const std::vector<std::string>& inputs) {
  Json out = Json::array();
  for (const auto& text : inputs) out.push_back(common::json::parse(text).value());
  return out;
}

// try_recv does not wait, so this sees only what is already queued. Callers drain after their last
// block_on has returned.
std::vector<std::string> drain_texts(IncomingReceiver& rx) {
  std::vector<std::string> out;
  while (auto message = rx.try_recv()) out.push_back(message->content.text);
  return out;
}

// Telegram's two stages run without a queue: the batch reader, then the conversion of each
// message. The id is noted before the message is looked at, so an update whose message is
// unreadable still shows up in acks, as 10 and 11 do.
Outcome telegram_intake(const std::vector<std::string>& inputs) {
  Outcome out;
  auto updates = plugins::telegram::read_update_batch(array_of(inputs));
  EXPECT_TRUE(updates.has_value());
  if (!updates) return out;
  for (const auto& update : *updates) {
    out.acks.push_back(std::to_string(update.update_id));
    // An update may lack a message, or have one that does not convert. Both leave the texts alone
    // and keep the id already noted.
    if (!update.message) continue;
    if (auto message = plugins::telegram::message_to_incoming(*update.message))
      out.texts.push_back(message->content.text);
  }
  return out;
}

// Here acks holds the msg_id of each message the batch reader kept. That w1 is missing from the
// expected list shows the whole message was dropped, not just its item list.
Outcome weixin_intake(const std::vector<std::string>& inputs) {
  Outcome out;
  for (const auto& message : plugins::weixin::read_message_batch(array_of(inputs))) {
    out.acks.push_back(message.msg_id.value_or(""));
    if (message.item_list) out.texts.push_back(plugins::weixin::extract_content(*message.item_list).text);
  }
  return out;
}

Outcome slack_intake(const std::vector<std::string>& inputs) {
  Outcome out;
  for (const auto& text : inputs) {
    auto step = plugins::slack::handle_envelope(text, "UBOT");
    // The two checks are independent because one envelope can need both: e4 is acknowledged and
    // also yields a message, while e1 and e2 are only acknowledged.
    if (step.kind == plugins::slack::EnvelopeStep::Acknowledge) out.acks.push_back(step.envelope_id);
    if (step.message) out.texts.push_back(step.message->content.text);
  }
  return out;
}

Outcome dingtalk_intake(const std::vector<std::string>& inputs) {
  Outcome out;
  common::async::Runtime rt{1};
  road::Queues queues;
  for (const auto& text : inputs) {
    // block_on finishes one frame before the next is handed over, so the queue order follows the
    // input order.
    auto ack = rt.block_on(
        plugins::dingtalk::handle_stream_frame(text, queues.messages.first, queues.confirms.first));
    // A frame that is not JSON has no message id to answer, so no acknowledgement comes back for
    // it and the expected ids go from d2 to d4.
    if (ack) out.acks.push_back(ack->headers.message_id);
  }
  out.texts = drain_texts(queues.messages.second);
  return out;
}

// The handler's result is not recorded, so acks stays empty for Lark and the case expects an empty
// list. Only the queued texts are judged.
Outcome lark_intake(const std::vector<std::string>& inputs) {
  Outcome out;
  common::async::Runtime rt{1};
  road::Queues queues;
  for (const auto& text : inputs) {
    rt.block_on(
        plugins::lark::handle_ws_text(text, "event", "", queues.messages.first, queues.confirms.first));
  }
  out.texts = drain_texts(queues.messages.second);
  return out;
}

// The message is spliced in as raw JSON, so a case can pass an object of any shape and still get a
// well-formed update.
std::string tg_update(int id, const std::string& message) {
  return R"({"update_id":)" + std::to_string(id) + R"(,"message":)" + message + "}";
}
const std::string kTgGood =
    R"({"message_id":2,"from":{"id":5,"first_name":"Ann"},"chat":{"id":7,"type":"private"},"date":1,"text":"good"})";

// Items go in unquoted: passing "not a list" with its quotes makes item_list a JSON string where a
// list is expected.
std::string wx_message(const std::string& id, const std::string& items) {
  return R"({"from_user_id":"wx-u","context_token":"ct","msg_id":")" + id + R"(","item_list":)" + items + "}";
}

std::string slack_envelope(const std::string& id, const std::string& event) {
  return R"({"type":"events_api","envelope_id":")" + id + R"(","payload":{"event":)" + event + "}}";
}

// The data field is a string that itself holds JSON. dump() escapes it, so "{not json" still gives
// a readable frame with unreadable data, and d4 can be acknowledged.
std::string dt_frame(const std::string& id, const std::string& data) {
  Json frame{{"type", "CALLBACK"},
             {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", id}}},
             {"data", data}};
  return frame.dump();
}
// The msgId in here belongs to the chat message. The id that is acknowledged is the frame header's
// messageId, d5 in the case below.
const std::string kDtGood =
    R"({"conversationId":"cid","msgId":"m2","msgtype":"text","text":{"content":"good"},"senderStaffId":"s1",)"
    R"("senderNick":"Ann","conversationType":"1","createAt":1})";

// As Lark's text messages do, content carries JSON inside a string, so callers pass an encoded
// object such as {"text":"good"} and dump() adds the outer escaping.
std::string lark_event(const std::string& event_id, const std::string& content) {
  Json event{{"schema", "2.0"},
             {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
             {"event",
              {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}},
               {"message",
                {{"message_id", "om_" + event_id},
                 {"chat_id", "oc_chat"},
                 {"chat_type", "p2p"},
                 {"message_type", "text"},
                 {"content", content},
                 {"create_time", "1700000001500"}}}}}};
  return event.dump();
}

struct UnreadableCase {
  const char* name;
  Intake intake;
  std::vector<std::string> inputs;
  std::vector<std::string> texts;  // what reached the queue
  std::vector<std::string> acks;   // what was acknowledged or confirmed
};

class UnreadableIntake : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableIntake, IsSkippedAndTheGoodOnesAfterItAreHandled) {
  const auto& c = GetParam();
  // Whole lists are compared, so an extra, missing or reordered text or id fails the case just as
  // a lost good message does.
  const Outcome got = c.intake(c.inputs);
  EXPECT_EQ(got.texts, c.texts);
  EXPECT_EQ(got.acks, c.acks);
}

// In each case the good input stands last, so a reader that gave up at the first bad one would
// lose it. An id is expected only where it could be read: Slack's {"type":["x"]} has none and
// leaves no trace, while e2 is acknowledged although its type is a number. The closing lambda
// names the cases; GoogleTest takes only letters, digits and underscores there, and each name must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    EveryPlatform, UnreadableIntake,
    ::testing::Values(
        UnreadableCase{
            "telegram_no_date_and_a_string_chat_id",
            telegram_intake,
            {tg_update(10, R"({"message_id":1,"chat":{"id":7,"type":"private"},"text":"no date"})"),
             tg_update(11, R"({"message_id":1,"chat":{"id":"7","type":"private"},"date":1})"),
             tg_update(12, kTgGood)},
            {"good"},
            {"10", "11", "12"}},
        UnreadableCase{"telegram_without_an_update_id",
                       telegram_intake,
                       {R"({"message":{"message_id":1}})", R"("text")", tg_update(13, kTgGood)},
                       {"good"},
                       {"13"}},
        UnreadableCase{"weixin_unreadable_messages",
                       weixin_intake,
                       {wx_message("w1", R"("not a list")"), R"({"msg_id":7})",
                        wx_message("w3", R"([{"type":1,"text_item":{"text":"good"}}])")},
                       {"good"},
                       {"w3"}},
        UnreadableCase{"slack_unreadable_envelope",
                       slack_intake,
                       {R"({"type":"events_api","envelope_id":"e1","payload":[1,2]})",
                        R"({"type":7,"envelope_id":"e2"})", R"({"type":["x"]})",
                        slack_envelope("e4", R"({"type":"message","channel":"C1","user":"U7","text":"good",)"
                                             R"("ts":"1700000000.1"})")},
                       {"good"},
                       {"e1", "e2", "e4"}},
        UnreadableCase{"dingtalk_unreadable_frames",
                       dingtalk_intake,
                       {R"({"type":"CALLBACK","headers":{"messageId":"d1","topic":7},"data":"{}"})",
                        R"({"type":["CALLBACK"],"headers":{"messageId":"d2"}})", "not json",
                        dt_frame("d4", "{not json"), dt_frame("d5", kDtGood)},
                       {"good"},
                       {"d1", "d2", "d4", "d5"}},
        UnreadableCase{
            "lark_unreadable_events",
            lark_intake,
            {"not json", R"({"header":{"event_id":["x"],"event_type":"im.message.receive_v1"},"event":7})",
             R"({"header":{"event_id":"ev2","event_type":"im.message.receive_v1"},)"
             R"("event":{"sender":{"sender_id":{"open_id":"ou_user"}},"message":"text"}})",
             lark_event("ev4", R"({"text":"good"})")},
            {"good"},
            {}}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirbex::channel
