// The DingTalk plugin against a loopback stand-in of the DingTalk open
// platform (REST API and stream-mode WebSocket, both over TLS).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "platform_standin.hpp"
#include "platform_standins.hpp"
#include "plugin_road_support.hpp"
#include "plugins/dingtalk/plugin.hpp"

namespace mirbex::channel::plugins::dingtalk {
namespace {

using common::testing::wait_until;
using road::GateClock;
using road::next_of;
using DtMsg = http::testing::ScriptedWsConnection::Message;
using namespace std::chrono_literals;

// The payload goes into "data" as a JSON string, not as a nested object, so the writer escapes it:
// `{"msgId":"msg-1"}` travels as `"{\"msgId\":\"msg-1\"}"`. The message_id here names the frame
// and is what an acknowledgement must repeat; the msgId inside the payload names the chat message.
// The tests keep the two apart, as with frame cb-1 carrying msg-1.
std::string dt_callback(const std::string& topic, const std::string& message_id, const std::string& data) {
  Json frame = Json::object();
  frame["type"] = "CALLBACK";
  Json headers = Json::object();
  headers["topic"] = topic;
  headers["messageId"] = message_id;
  headers["contentType"] = "application/json";
  frame["headers"] = headers;
  frame["data"] = data;
  std::string out;
  common::json::write(out, frame);
  return out;
}

// The answer expected for EVENT and CALLBACK frames. It is compared as a whole string, so the
// order of the keys and the escaped "data" count too. A ping is answered with its own data echoed
// back, which is why that answer is written out in its test instead of built here.
std::string dt_ack(const std::string& message_id) {
  return R"({"code":200,"headers":{"contentType":"application/json","messageId":")" + message_id +
         R"("},"message":"OK","data":"{\"response\":\"SUCCESS\"}"})";
}

struct DtLog {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> pongs;
  void add(std::string t) {
    std::lock_guard hold(mutex);
    texts.push_back(std::move(t));
  }
  // Returns a copy, so a test can compare the list while the handler goes on adding to it.
  std::vector<std::string> all() {
    std::lock_guard hold(mutex);
    return texts;
  }
};

// Reads until the connection closes or fails, which keeps a handler busy with its connection for
// as long as the plugin holds it. Text answers are appended in the order they arrive; other kinds
// only refresh the pongs.
void dt_drain(http::testing::ScriptedWsConnection& conn, DtLog& log) {
  for (;;) {
    auto m = conn.read();
    if (m.kind == DtMsg::Kind::Text) log.add(m.data);
    if (m.kind == DtMsg::Kind::Closed || m.kind == DtMsg::Kind::Error) break;
    // Taken only after add() has released the same mutex: std::mutex is not recursive, so holding
    // it across that call would deadlock. The pongs are replaced by the connection's whole list,
    // so a pong is not counted twice.
    std::lock_guard hold(log.mutex);
    log.pongs = conn.pongs();
  }
}

// Registers an answer for each DingTalk call before a plugin exists. A test changes one by calling
// reply() again with the same method and path, and the later answer takes the place of the earlier
// one, even while a plugin is running.
class DingtalkRoad : public ::testing::Test {
 protected:
  DingtalkRoad() {
    // The lifetime of 7200 s is what the token cache test counts down from.
    dt.reply("POST /v1.0/oauth2/accessToken", R"({"accessToken":"dt-1","expireIn":7200})");
    dt.reply("POST /v1.0/im/robot/info", R"({"nick":"Mirbex","robotUserId":"robot-1"})");
    // The ticket holds `&` and `=` on purpose: the stream test expects the connection's target to
    // be `/connect?ticket=tk&a=b`, so the ticket must be joined to the endpoint as it came,
    // without percent-encoding.
    dt.reply("POST /v1.0/gateway/connections/open",
             R"({"endpoint":")" + dt.ws_base() + R"(/connect","ticket":"tk&a=b"})");
    dt.reply("POST /v1.0/card/instances", R"({"success":true})");
    dt.reply("POST /v1.0/card/instances/deliver", R"({"success":true,"result":[]})");
    dt.reply("PUT /v1.0/card/instances", R"({"success":true})");
    dt.reply("PUT /v1.0/card/streaming", R"({"success":true})");
    // The two robot routes answer with different keys, and the key becomes the sent message's id.
    // So pq-1 shows that a message went to a group and pq-2 that it went to a single user.
    dt.reply("POST /v1.0/robot/groupMessages/send", R"({"processQueryKey":"pq-1"})");
    dt.reply("POST /v1.0/robot/oToMessages/batchSend", R"({"processQueryKey":"pq-2"})");
  }

  // With the jitter fixed at 0 the reconnect waits are exact and can be compared as 2 s, 4 s, 8 s.
  // Tests that only initialize and send, without starting the stream, pass a null clock.
  std::unique_ptr<DingtalkPlugin> make_plugin(std::shared_ptr<common::async::Clock> clock) {
    DingtalkPluginDeps deps;
    deps.http_client = client;
    deps.host = dt.base();
    deps.clock = std::move(clock);
    deps.jitter = [] { return 0.0; };
    deps.handshake_timeout = 300ms;
    return std::make_unique<DingtalkPlugin>(std::move(deps));
  }
  // These values come back in the expected request bodies: the client id as clientId, appKey and
  // robotCode, the secret as clientSecret and appSecret. Changing them here means changing those
  // strings too.
  static PluginConfig creds() {
    PluginConfig config;
    config.credentials.client_id = "ding-app";
    config.credentials.client_secret = "s3cret";
    return config;
  }
  // Initializes the plugin with the fixture's queues and then starts it. A test that needs other
  // callbacks makes the two calls itself. The function returns void because the ASSERT macros need
  // that.
  void run(DingtalkPlugin& plugin) {
    auto init = rt.block_on(plugin.initialize(creds(), queues.callbacks()));
    ASSERT_TRUE(init.has_value()) << init.error().display();
    EXPECT_EQ(dt.requests_to("/v1.0/gateway/connections/open").size(), 0U);  // nothing connects before start
    ASSERT_TRUE(rt.block_on(plugin.start()).has_value());
  }
  // Also used after the stream loop has ended by itself and after a failed initialize, so stop()
  // has to succeed from those states too, leave no task behind and replace an Error status with
  // Stopped.
  void stop(DingtalkPlugin& plugin) {
    EXPECT_TRUE(rt.block_on(plugin.stop()).has_value());
    EXPECT_TRUE(plugin.running_tasks().empty());
    EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  }

  standin::TestTls tls;
  standin::PlatformStandIn dt{tls.ca()};
  std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>();
  common::async::Runtime rt{2};
  road::Queues queues;
};

TEST_F(DingtalkRoad, StreamRegistersConnectsAcknowledgesAndHandlesOnce) {
  // The journal judges what was seen: a callback delivered again is kept once.
  channel::testing::ChannelDb db;
  auto journal = std::make_shared<IntakeJournal>(db.repo(), rt.executor());
  // Done before run(), which hands the queues' callbacks to the plugin.
  queues.keep_in(journal);
  // Shared with the stand-in's handler, which may still be draining when
  // this test ends.
  auto log = std::make_shared<DtLog>();
  // conversationType "2" makes this a group chat, so the chat id is built from conversationId:
  // `group:cid-9`. createAt is in milliseconds and is cut to whole seconds, not rounded:
  // 1700000002999 becomes 1700000002.
  const std::string message =
      R"({"conversationId":"cid-9","msgId":"msg-1","msgtype":"text","text":{"content":"/help"},"senderStaffId":"staff-1",)"
      R"("senderNick":"Ann","conversationType":"2","createAt":1700000002999,"isInAtList":true})";
  // Neither senderStaffId nor senderId is present, so the message has no user to belong to. Its
  // frame is still acknowledged.
  const std::string anonymous = R"({"msgId":"msg-2","msgtype":"text","text":{"content":"hi"}})";
  const std::string ping =
      R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"p1"},"data":"{\"opaque\":\"x\"}"})";
  // No senderStaffId, so senderId serves as the user, and conversationType "1" gives the chat id
  // `user:u-7`. A picture has no text of its own and arrives as "[Picture]".
  const std::string second =
      R"({"msgId":"msg-3","msgtype":"picture","senderId":"u-7","conversationType":"1"})";
  // The captures are copies, because the handler may run on after this test's locals are gone.
  dt.on_ws([log, ping, message, anonymous, second](const http::testing::RecordedRequest&,
                                                   http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.ping("ws-ping");
    conn.send_text(ping);
    conn.send_text(R"({"type":"EVENT","headers":{"messageId":"e1"},"data":"{}"})");
    conn.send_text("not json");  // unanswered
    conn.send_text(dt_callback("/v1.0/im/bot/messages/get", "cb-1", message));
    conn.send_text(
        dt_callback("/v1.0/im/bot/messages/get", "cb-1", message));  // again: acknowledged, kept once
    conn.send_text(dt_callback("/v1.0/im/bot/messages/get", "cb-2", anonymous));  // no sender: dropped
    conn.send_text(dt_callback("/v1.0/im/bot/messages/get", "cb-3", second));
    conn.send_binary("ignored");
    dt_drain(conn, *log);
  });
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
  run(*plugin);
  auto first = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "msg-1");
  EXPECT_EQ(first->chat_id, "group:cid-9");
  EXPECT_EQ(first->user.id, "staff-1");
  EXPECT_EQ(first->user.display_name, "Ann");
  EXPECT_EQ(first->content.text, "/help");
  EXPECT_EQ(first->content.content_type, MessageContentType::Command);
  EXPECT_EQ(first->timestamp, 1700000002U);
  // The next message is msg-3, which shows that neither the second copy of msg-1 nor the
  // senderless msg-2 reached the queue.
  auto next = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, "msg-3");
  EXPECT_EQ(next->chat_id, "user:u-7");
  EXPECT_EQ(next->content.text, "[Picture]");
  // A message can be on the queue before the handler has read its acknowledgement, so the answers
  // are waited for separately. Eight frames are sent and six are answered: the text that is not
  // JSON and the binary frame get nothing.
  ASSERT_TRUE(wait_until([&] { return log->all().size() >= 6; }));
  const auto acks = log->all();
  EXPECT_EQ(
      acks[0],
      R"({"code":200,"headers":{"contentType":"application/json","messageId":"p1"},"message":"OK","data":"{\"opaque\":\"x\"}"})");
  // Answers are compared by position, so they must come in the order of their frames. The event
  // frame has no topic and is acknowledged by its messageId alone.
  EXPECT_EQ(acks[1], dt_ack("e1"));
  EXPECT_EQ(acks[2], dt_ack("cb-1"));
  EXPECT_EQ(acks[3], dt_ack("cb-1"));
  EXPECT_EQ(acks[4], dt_ack("cb-2"));
  EXPECT_EQ(acks[5], dt_ack("cb-3"));
  {
    std::lock_guard hold(log->mutex);
    EXPECT_EQ(log->pongs, (std::vector<std::string>{"ws-ping"}));
  }
  // Registration body and the address built from it.
  const auto reg = dt.requests_to("/v1.0/gateway/connections/open");
  // The connection stayed up through the bad and the dropped frames, so there was no second
  // registration.
  ASSERT_EQ(reg.size(), 1U);
  EXPECT_EQ(
      reg[0].body,
      R"({"clientId":"ding-app","clientSecret":"s3cret","subscriptions":[{"type":"EVENT","topic":"*"},)"
      R"({"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"},{"type":"CALLBACK","topic":"/v1.0/card/instances/callback"}],"ua":"mirbex-core"})");
  EXPECT_EQ(dt.ws_requests().at(0).target, "/connect?ticket=tk&a=b");
  stop(*plugin);
  // Asked after the plugin has stopped, so nothing more can be added. Taking messages off the
  // queue does not settle them in the journal: msg-1, kept once, and msg-3 are both still waiting.
  auto kept = rt.block_on(journal->waiting());
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->size(), 2U);
  rt.block_on(journal->stop());
}

TEST_F(DingtalkRoad, AFrameOverTheCapIsAcknowledgedAndDroppedAndTheConnectionStays) {
  auto log = std::make_shared<DtLog>();
  // 1 << 20 is 1,048,576 characters, so with the envelope around it each large frame is longer
  // than one MiB.
  const std::string filler(std::size_t{1} << 20, 'x');
  // As the platform writes them: the headers before the data.
  const std::string big =
      R"({"specVersion":"1.0","type":"CALLBACK","headers":{"topic":"/v1.0/im/bot/messages/get",)"
      R"("messageId":"big-1"},"data":")" +
      filler + R"("})";
  // Its id beyond what is kept of it: dropped unacknowledged.
  const std::string big_late =
      R"({"data":")" + filler + R"(","headers":{"messageId":"big-2"},"type":"CALLBACK"})";
  // An ordinary message sent behind the two large frames. It can only arrive if the plugin has got
  // past both of them on the same connection.
  const std::string message =
      R"({"conversationId":"cid-9","msgId":"msg-1","msgtype":"text","text":{"content":"after it"},)"
      R"("senderStaffId":"staff-1","senderNick":"Ann","conversationType":"2","createAt":1700000002999})";
  dt.on_ws([log, big, big_late, message](const http::testing::RecordedRequest&,
                                         http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.send_text(big);
    conn.send_text(big_late);
    conn.send_text(dt_callback("/v1.0/im/bot/messages/get", "cb-1", message));
    dt_drain(conn, *log);
  });
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
  run(*plugin);
  auto got = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content.text, "after it");
  ASSERT_TRUE(wait_until([&] { return log->all().size() >= 2; }));
  // The whole list is compared, so an answer to big-2 would fail here. Its id stands behind the
  // filler, while that of big-1 stands in front of it. The answer to cb-1, the last frame sent,
  // shows that the earlier ones have been dealt with.
  EXPECT_EQ(log->all(), (std::vector<std::string>{dt_ack("big-1"), dt_ack("cb-1")}));
  // Had the plugin dropped the connection and come back, this would be 2.
  EXPECT_EQ(dt.ws_connections(), 1U);
  EXPECT_EQ(plugin->status(), PluginStatus::Running);
  stop(*plugin);
}

// A message callback whose message the store cannot keep (another
// connection holds the write lock past the busy timeout) is not
// acknowledged while its keep is tried again, so DingTalk would send it
// again; once the store takes it, it is acknowledged and queued once.
TEST_F(DingtalkRoad, ACallbackIsAcknowledgedOnlyOnceItsMessageIsKept) {
  road::UnkeptIntake intake(rt, queues);
  const std::string message =
      R"({"conversationId":"cid-9","msgId":"msg-1","msgtype":"text","text":{"content":"kept late"},)"
      R"("senderStaffId":"staff-1","senderNick":"Ann","conversationType":"1","createAt":1700000002999})";
  auto log = std::make_shared<DtLog>();
  dt.on_ws([log, message](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.send_text(dt_callback("/v1.0/im/bot/messages/get", "cb-1", message));
    dt_drain(conn, *log);
  });
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
  // run() is not used here because it would pass the fixture's own callbacks instead of those of
  // the intake that cannot keep the message at first.
  ASSERT_TRUE(rt.block_on(plugin->initialize(creds(), intake.callbacks)).has_value());
  ASSERT_TRUE(rt.block_on(plugin->start()).has_value());
  // The lambda lets the helper look at the acknowledgements while the message is still unkept. The
  // macro ends this test if an ASSERT inside the helper fails, since such an ASSERT returns only
  // from the helper.
  ASSERT_NO_FATAL_FAILURE(intake.expect_kept_late("kept late", [&] { return log->all(); }));
  // The frame was sent once and is answered once, however often the keep was tried.
  EXPECT_EQ(log->all(), std::vector<std::string>{dt_ack("cb-1")});
  stop(*plugin);
}

TEST_F(DingtalkRoad, CardPressesSendTheirConfirmationFirst) {
  // "content" is itself JSON text, and its action reads as category, name and parameters: `chat`,
  // `system.confirm`, then `callId=c1,value=allow`. The parameters give the pair {c1, allow}, and
  // openConversationId gives the chat `group:cid`.
  const std::string press =
      R"({"userId":"u-1","openConversationId":"cid","content":"{\"action\":\"chat:system.confirm:callId=c1,value=allow\"}"})";
  dt.on_ws([press](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.send_text(dt_callback("/v1.0/card/instances/callback", "k-1", press));
    conn.send_text(dt_callback("/v1.0/card/instances/callback", "k-2",
                               R"({"userId":"u-2","content":"{\"action\":\"custom:x\"}"})"));
    DtLog log;
    dt_drain(conn, log);
  });
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
  run(*plugin);
  auto pair = next_of<ConfirmPair>(rt, queues.confirms.second);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, (ConfirmPair{"c1", "allow"}));
  // One press yields two things: the pair on the confirm queue and a message of type Callback on
  // the message queue. The ASSERT covers the message and its action, as both are dereferenced
  // below.
  auto pressed = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(pressed && pressed->action);
  EXPECT_EQ(pressed->chat_id, "group:cid");
  EXPECT_EQ(pressed->action->action, "system.confirm");
  EXPECT_EQ(pressed->action->category, ActionCategory::Chat);
  EXPECT_EQ(pressed->content.content_type, MessageContentType::Callback);
  // `custom:x` does not parse into an action, yet the press is still delivered, with the action
  // left empty. Without an openConversationId the chat is the user's own, `user:u-2`.
  auto unknown = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->chat_id, "user:u-2");
  EXPECT_FALSE(unknown->action.has_value());
  stop(*plugin);
}

TEST_F(DingtalkRoad, DisconnectNoticeAndCloseReconnectWhileRefusalsBackOff) {
  // Counts connections, starting from 0. The first is told to disconnect, the second is closed
  // with the normal code 1000, and the third is left open.
  auto seen = std::make_shared<std::atomic<int>>(0);  // the handler's, too
  dt.on_ws([seen](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    const int n = seen->fetch_add(1);
    if (!conn.accept()) return;
    if (n == 0)
      conn.send_text(R"({"type":"SYSTEM","headers":{"topic":"disconnect","messageId":"d"},"data":"{}"})");
    if (n == 1) conn.close(1000);
    DtLog log;
    dt_drain(conn, log);
  });
  // The predicate and sleeps_below() use the same 60 s limit, so longer sleeps of the plugin stay
  // out of the comparison.
  auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  ASSERT_TRUE(wait_until([&] { return seen->load() >= 3; }));
  EXPECT_EQ(plugin->status(), PluginStatus::Running);
  // Two waits of 2 s, not 2 s and then 4 s: a connection that was made starts the back-off again
  // from its first step. Refused registrations, in the next test, keep doubling.
  EXPECT_EQ(clock->sleeps_below(60s), (std::vector<std::chrono::milliseconds>{2s, 2s}));
  stop(*plugin);
}

// Refused registrations (DingTalk out) for longer than any count of attempts:
// the loop asks on at the longest wait, the bot shown failing with the
// reason, and the first connection shows it running again.
TEST_F(DingtalkRoad, RefusedRegistrationsAreWaitedOutAndTheStatusShowsItMeanwhile) {
  // An HTML page carries no DingTalk error code, so the refusal counts as passing and is waited
  // out. A refusal whose JSON names InvalidAuthentication ends the loop instead, as a later test
  // shows.
  dt.reply("POST /v1.0/gateway/connections/open", "<html>forbidden</html>", 403);
  auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  // The thirteenth request can only follow twelve waits, so the eleven compared below are already
  // recorded.
  ASSERT_TRUE(wait_until([&] { return dt.requests_to("/v1.0/gateway/connections/open").size() >= 13; }));
  EXPECT_EQ(plugin->status(), PluginStatus::Error);
  // Gives the status and the length of the body, not the body itself: `<html>forbidden</html>` is
  // 22 bytes.
  EXPECT_EQ(plugin->last_error(),
            "Plugin connection failed: DingTalk stream registration failed: HTTP 403, 22 bytes");
  const auto waits = clock->sleeps_below(60s);
  ASSERT_GE(waits.size(), 11U);
  // The wait doubles from 2 s to 16 s, and the next step, 32 s, is held at 30 s from then on. Only
  // the first eleven are compared because the loop is still running and adding more.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin(), waits.begin() + 11),
            (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}));
  // Valid JSON with an endpoint but no ticket. It is also 22 bytes under a 403, but it is reported
  // as a failed parse, so the two messages tell the cases apart.
  auto parsed = parse_register_response(403, R"({"endpoint":"wss://x"})");
  EXPECT_EQ(
      parsed.error().display(),
      "Plugin connection failed: DingTalk stream registration parse failed: HTTP 403, 22 bytes, Data error");
  // DingTalk is back.
  dt.on_ws([](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    DtLog log;
    dt_drain(conn, log);
  });
  dt.reply("POST /v1.0/gateway/connections/open",
           R"({"endpoint":")" + dt.ws_base() + R"(/connect","ticket":"tk&a=b"})");
  ASSERT_TRUE(wait_until([&] { return plugin->status() == PluginStatus::Running; }));
  EXPECT_EQ(plugin->last_error(), std::nullopt);
  // Waiting out refusals is not a lost plugin: the counter moves only when the loop gives up for
  // good, as it does for refused credentials.
  EXPECT_EQ(queues.lost->load(), 0);
  stop(*plugin);
}

TEST_F(DingtalkRoad, RepliesAreAiCardsStreamedAndFinalised) {
  auto plugin = make_plugin(nullptr);
  // Sending and editing need initialize() but not start(); no stream is opened in this test.
  ASSERT_TRUE(rt.block_on(plugin->initialize(creds(), queues.callbacks())).has_value());
  EXPECT_EQ(plugin->bot_info(), (BotInfo{"robot-1", "Mirbex", std::nullopt}));
  UnifiedOutgoingMessage placeholder;
  // This flag chooses the card. The same message without it goes out as a robot message.
  placeholder.opens_stream = true;
  auto sent = rt.block_on(plugin->send_message("group:cid-9", placeholder));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  // The id is made by the plugin, not by DingTalk. It is sent as outTrackId in the card calls,
  // which is how later edits find the card.
  EXPECT_TRUE(sent->starts_with("mirbex_"));
  const auto create = dt.requests_to("/v1.0/card/instances");
  ASSERT_EQ(create.size(), 2U);  // POST create, PUT in progress
  EXPECT_EQ(create[0].headers.get("x-acs-dingtalk-access-token"), "dt-1");
  EXPECT_EQ(
      create[0].body,
      R"({"cardTemplateId":"382e4302-551d-4880-bf29-a30acfab2e71.schema","outTrackId":")" + *sent +
          R"(","callbackType":"STREAM","cardData":{"cardParamMap":{}},"imGroupOpenSpaceModel":{"supportForward":true},"imRobotOpenSpaceModel":{"supportForward":true}})");
  // flowStatus is "2" while the card is being written and "3" in the final update below. The value
  // of sys_full_json_obj is JSON text inside JSON, hence the escaped quotes.
  EXPECT_EQ(
      create[1].body,
      R"({"outTrackId":")" + *sent +
          R"(","cardData":{"cardParamMap":{"flowStatus":"2","msgContent":"","staticMsgContent":"","sys_full_json_obj":"{\"order\":[\"msgContent\"]}"}}})");
  EXPECT_EQ(
      dt.requests_to("/v1.0/card/instances/deliver").at(0).body,
      R"({"outTrackId":")" + *sent +
          R"(","openSpaceId":"dtv1.card//IM_GROUP.cid-9","userIdType":1,"imGroupOpenDeliverModel":{"robotCode":"ding-app"}})");
  UnifiedOutgoingMessage partial;
  partial.text = "hal";
  // The chat id is empty: the message id alone identifies the card.
  ASSERT_TRUE(rt.block_on(plugin->edit_message("", *sent, partial)).has_value());
  UnifiedOutgoingMessage final_edit;
  final_edit.text = "hallo";
  // The buttons mark this edit as the last one. The partial edit, which has none, is written with
  // isFinalize false.
  final_edit.buttons = ButtonRows{{ActionButton{"New", "session.new", std::nullopt}}};
  ASSERT_TRUE(rt.block_on(plugin->edit_message("", *sent, final_edit)).has_value());
  const auto writes = dt.requests_to("/v1.0/card/streaming");
  ASSERT_EQ(writes.size(), 2U);
  auto w0 = common::json::parse(writes[0].body).value();
  EXPECT_EQ(w0["content"], "hal");
  EXPECT_EQ(w0["isFinalize"], false);
  // Each write replaces the whole text: the stream sends "hal" and then "hallo", not just the
  // added "lo".
  EXPECT_EQ(w0["isFull"], true);
  EXPECT_EQ(common::json::parse(writes[1].body).value()["isFinalize"], true);
  const auto updates = dt.requests_to("/v1.0/card/instances");
  // The send made two calls to this path and the final edit adds one. The partial edit adds none,
  // since it goes to the streaming path only.
  ASSERT_EQ(updates.size(), 3U);
  // The button's action `session.new` is sent as `system:session.new`, with its category in front,
  // the same form in which a press comes back.
  EXPECT_EQ(
      updates[2].body,
      R"({"outTrackId":")" + *sent +
          R"(","cardData":{"cardParamMap":{"actions":[{"action":"system:session.new","label":"New"}],"flowStatus":"3","msgContent":"hallo","staticMsgContent":"","sys_full_json_obj":"{\"order\":[\"msgContent\"]}"}}})");
  // One user: the one-to-one space.
  auto to_user = rt.block_on(plugin->send_message("user:u-7", placeholder));
  ASSERT_TRUE(to_user.has_value());
  EXPECT_NE(*to_user, *sent);
  EXPECT_EQ(
      common::json::parse(dt.requests_to("/v1.0/card/instances/deliver").at(1).body).value()["openSpaceId"],
      "dtv1.card//IM_ROBOT.u-7");
  // Two sends and two edits share one token.
  EXPECT_EQ(dt.requests_to("/v1.0/oauth2/accessToken").size(), 1U);
}

TEST_F(DingtalkRoad, RobotMessagesCarryButtonsReplacesFailedCardsAndReportErrors) {
  auto plugin = make_plugin(nullptr);
  ASSERT_TRUE(rt.block_on(plugin->initialize(creds(), queues.callbacks())).has_value());
  UnifiedOutgoingMessage with_buttons;
  with_buttons.text = "pick";
  // Set but without rows, which leaves no trace in the body: it has the same shape as that of the
  // notice below, which has no buttons at all.
  with_buttons.buttons = ButtonRows{};
  auto sent = rt.block_on(plugin->send_message("group:cid", with_buttons));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, "pq-1");
  EXPECT_EQ(
      dt.requests_to("/v1.0/robot/groupMessages/send").at(0).body,
      R"({"msgKey":"sampleMarkdown","msgParam":"{\"text\":\"pick\",\"title\":\"Message\"}","robotCode":"ding-app","openConversationId":"cid"})");
  // A message of one piece (a notice, a command's answer) is a robot
  // message with its text, never a card left waiting for edits.
  UnifiedOutgoingMessage notice;
  notice.text = "the message could not be saved";
  auto told = rt.block_on(plugin->send_message("group:cid", notice));
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(*told, "pq-1");
  EXPECT_EQ(
      dt.requests_to("/v1.0/robot/groupMessages/send").at(1).body,
      R"({"msgKey":"sampleMarkdown","msgParam":"{\"text\":\"the message could not be saved\",\"title\":\"Message\"}","robotCode":"ding-app","openConversationId":"cid"})");
  EXPECT_TRUE(dt.requests_to("/v1.0/card/instances").empty());
  // A placeholder's card that DingTalk does not create falls back to a robot
  // message.
  dt.reply("POST /v1.0/card/instances", "{}");
  // This message asks for a card and also carries text, so the fallback has something to send. Its
  // chat id has no prefix and is taken as a single user, which leads to the one-to-one route and
  // to its key, pq-2, as the message id.
  UnifiedOutgoingMessage plain;
  plain.text = "hi";
  plain.opens_stream = true;
  auto fallback = rt.block_on(plugin->send_message("u-9", plain));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, "pq-2");
  EXPECT_EQ(
      dt.requests_to("/v1.0/robot/oToMessages/batchSend").at(0).body,
      R"({"msgKey":"sampleMarkdown","msgParam":"{\"text\":\"hi\",\"title\":\"Message\"}","robotCode":"ding-app","userIds":["u-9"]})");
  // A robot-message reply that reports an error is a send failure.
  dt.reply("POST /v1.0/robot/oToMessages/batchSend",
           R"({"code":"Forbidden.AccessDenied","message":"robot not in chat","requestid":"r"})", 403);
  // Without opens_stream this goes straight to the robot route, so the error is that of the send
  // itself and not of a failed card.
  auto failed = rt.block_on(plugin->send_message("user:u-9", with_buttons));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().display(),
      "Message send failed: DingTalk robot message error (code=Forbidden.AccessDenied): robot not in chat");
}

TEST_F(DingtalkRoad, TokenCacheAndRefusedTokens) {
  // Time moves only through advance(), so the edge of the token's lifetime can be hit to the
  // second: 7200 - 6899 = 301 s left, then 300 s.
  auto clock = std::make_shared<common::testing::ManualClock>();
  DingtalkApi api(client, dt.base(), "ding-app", "s3cret", clock);
  auto calls = [&] { return dt.requests_to("/v1.0/oauth2/accessToken").size(); };
  ASSERT_EQ(rt.block_on(api.get_token()).value(), "dt-1");
  EXPECT_EQ(dt.requests_to("/v1.0/oauth2/accessToken").at(0).body,
            R"({"appKey":"ding-app","appSecret":"s3cret"})");
  clock->advance(6899s);  // 301 s left: served
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(calls(), 1U);
  clock->advance(1s);  // exactly 300 s left: refreshed
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(calls(), 2U);
  dt.reply("PUT /v1.0/card/streaming", R"({"code":"InvalidAuthentication","message":"token expired"})", 401);
  StreamingWriteRequest write;
  write.out_track_id = "t";
  // A refused access token fails the call; the next one asks for a new token.
  auto refused_write = rt.block_on(api.streaming_write(write));
  ASSERT_FALSE(refused_write.has_value());
  EXPECT_EQ(
      refused_write.error().display(),
      "Message send failed: DingTalk streaming write error (code=InvalidAuthentication): token expired");
  // The retry time tells the caller that another try is worthwhile, since it will be made with a
  // fresh token.
  EXPECT_EQ(refused_write.error().retry_after(), std::optional(kServerFaultWait));
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(calls(), 3U);  // the refused token was dropped
  dt.reply("POST /v1.0/oauth2/accessToken", R"({"errcode":40089,"accessToken":"x"})");
  // The token in hand lives 7200 s, so 8000 s later it has run out and must be fetched again. The
  // answer to that fetch has both an errcode and an accessToken: the error code wins, and with no
  // message given the reason reads "unknown".
  clock->advance(8000s);
  auto refused = rt.block_on(api.get_token());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Plugin connection failed: DingTalk token error (code=40089): unknown");
  dt.reply("POST /v1.0/oauth2/accessToken", R"({"expireIn":10})");
  // The clock need not move here: the failed fetch left no token to serve, so this call asks
  // again.
  EXPECT_EQ(rt.block_on(api.get_token()).error().display(),
            "Plugin connection failed: DingTalk token response missing token");
}

// DingTalk's answers to a caller over its QPS limit fail the call with the
// plugin's own retry time (DingTalk names none); another error object
// fails it without one.
TEST_F(DingtalkRoad, CallsOverTheRateFailWithARetryTime) {
  struct Case {
    int status;
    std::string body;
    bool limited;
  };
  // A 429 is enough by itself, even with an empty body. Under another status the code decides: the
  // 403 counts as a rate limit because its code names QpsLimit. The 400 has an ordinary error code
  // and is final.
  const std::vector<Case> cases = {
      {429, R"({"code":"Forbidden.AccessDenied.QpsLimitForApi","message":"over the limit"})", true},
      {403, R"({"code":"Forbidden.AccessDenied.QpsLimitForAppkeyAndApi","requestid":"r1","message":"x"})",
       true},
      {429, "", true},
      {400, R"({"code":"InvalidParameter","requestid":"r2","message":"bad"})", false},
  };
  DingtalkApi api(client, dt.base(), "ding-app", "s3cret");
  for (const auto& c : cases) {
    dt.reply("PUT /v1.0/card/streaming", c.body, c.status);
    StreamingWriteRequest write;
    write.out_track_id = "t";
    auto written = rt.block_on(api.streaming_write(write));
    ASSERT_FALSE(written.has_value()) << c.body;
    if (!c.limited) {
      EXPECT_EQ(written.error().retry_after(), std::nullopt) << c.body;
      EXPECT_EQ(written.error().display(),
                "Message send failed: DingTalk streaming write error (code=InvalidParameter): bad");
      continue;
    }
    EXPECT_EQ(written.error().retry_after(), std::optional(kServerFaultWait)) << c.body;
    // A rate limit is worded by its HTTP status, while an ordinary error object is worded by its
    // code, so the prefix also shows which of the two paths was taken.
    EXPECT_TRUE(
        written.error().display().starts_with("Message send failed: DingTalk streaming write failed: HTTP "))
        << written.error().display();
  }
}

// A server error fails a call whatever its body (JSON, a gateway's HTML
// page, nothing, even a body that reads as a success), with a retry time:
// a card update answered 500 is never taken as done.
TEST_F(DingtalkRoad, ServerErrorsFailEveryCallWithARetryTimeWhateverTheirBody) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string why;
  };
  // `why` is the text expected after "failed: ". A JSON error adds its code and message, an HTML
  // page or an empty body leaves only the status, and `{"success":true}` under a 500 is not
  // believed.
  const std::vector<Case> cases = {
      {500, R"({"code":"ServiceUnavailable","message":"busy","requestid":"r1"})", "application/json",
       "HTTP 500 (code=ServiceUnavailable): busy"},
      {500, R"({"success":true})", "application/json", "HTTP 500"},
      {502, channel::testing::gateway_page(502), "text/html", "HTTP 502"},
      {504, channel::testing::gateway_page(504), "text/html", "HTTP 504"},
      {503, "", "text/plain", "HTTP 503"},
  };
  DingtalkApi api(client, dt.base(), "ding-app", "s3cret");
  for (const auto& c : cases) {
    // Set through route() because reply() as used elsewhere gives no content type. The handler
    // captures the answer by value, so it does not depend on this loop's variables.
    const standin::Reply answer{c.status, c.body, c.content_type};
    for (const char* key : {"PUT /v1.0/card/instances", "PUT /v1.0/card/streaming",
                            "POST /v1.0/card/instances", "POST /v1.0/robot/groupMessages/send"})
      dt.route(key, [answer](const http::testing::RecordedRequest&) { return answer; });
    auto updated = rt.block_on(api.update_card("t", Json::object()));
    StreamingWriteRequest write;
    write.out_track_id = "t";
    auto written = rt.block_on(api.streaming_write(write));
    auto created = rt.block_on(api.create_card(CreateCardInstanceRequest{}));
    // The conversation id makes this a group message, so it meets the group route changed above.
    SendRobotMessageRequest robot;
    robot.open_conversation_id = "cid";
    auto posted = rt.block_on(api.send_robot_message(robot));
    ASSERT_FALSE(updated.has_value()) << c.why;
    ASSERT_FALSE(written.has_value()) << c.why;
    ASSERT_FALSE(created.has_value()) << c.why;
    ASSERT_FALSE(posted.has_value()) << c.why;
    EXPECT_EQ(updated.error().display(), "Message send failed: DingTalk update card failed: " + c.why);
    EXPECT_EQ(posted.error().display(), "Message send failed: DingTalk robot message send failed: " + c.why);
    // All four calls are checked, also the two whose wording is not compared.
    for (const auto* error : {&updated.error(), &written.error(), &created.error(), &posted.error()})
      EXPECT_EQ(error->retry_after(), std::optional(kServerFaultWait)) << c.why << " " << error->display();
  }
}

// App credentials that DingTalk refuses later (the secret changed) end the
// stream loop at the first refused registration, with DingTalk's reason.
TEST_F(DingtalkRoad, RefusedCredentialsEndTheStreamLoopAtOnce) {
  dt.reply("POST /v1.0/gateway/connections/open",
           R"({"code":"InvalidAuthentication","message":"clientSecret is invalid","requestid":"r9"})", 401);
  // Initialize still gets its token and succeeds; only the registration is refused. The clock
  // would let short waits through, so a retry would show up in the checks below.
  auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  // The loop reports its own end through the lost callback, once.
  ASSERT_TRUE(wait_until([&] { return queues.lost->load() == 1; }));
  const std::string why =
      "DingTalk app credentials refused: DingTalk stream registration refused: HTTP 401 "
      "(code=InvalidAuthentication): clientSecret is invalid";
  EXPECT_EQ(plugin->status(), PluginStatus::Error);
  EXPECT_EQ(plugin->last_error(), why);
  // No wait and a single registration: refused credentials are not retried, unlike the 403 page,
  // which is asked about again and again.
  EXPECT_TRUE(clock->sleeps_below(60s).empty());
  EXPECT_EQ(dt.requests_to("/v1.0/gateway/connections/open").size(), 1U);
  EXPECT_EQ(dt.ws_connections(), 0U);
  stop(*plugin);
}

TEST_F(DingtalkRoad, InitializeFailuresConnectNothing) {
  auto plugin = make_plugin(nullptr);
  PluginConfig empty;
  auto missing = rt.block_on(plugin->initialize(empty, queues.callbacks()));
  EXPECT_EQ(missing.error().display(), "Invalid plugin configuration: Missing DingTalk client_id");
  // The missing client_id is found in the configuration, before any request is made.
  EXPECT_TRUE(dt.requests().empty());
  dt.reply("POST /v1.0/oauth2/accessToken", R"({"errcode":40001,"errmsg":"bad secret"})");
  // The same plugin may be initialized again after a failure. This time the credentials are
  // complete, and the token request that checks them is refused.
  auto wrong = rt.block_on(plugin->initialize(creds(), queues.callbacks()));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(plugin->last_error(),
            "Credential validation failed: Plugin connection failed: DingTalk token error (code=40001): bad "
            "secret");
  // A failed initialize leaves the plugin uninitialized, so an edit is turned down with an error.
  auto send = rt.block_on(plugin->edit_message("", "x", UnifiedOutgoingMessage{}));
  EXPECT_EQ(send.error().display(), "Platform API error: Plugin not initialized");
  stop(*plugin);
}

}  // namespace
}  // namespace mirbex::channel::plugins::dingtalk
