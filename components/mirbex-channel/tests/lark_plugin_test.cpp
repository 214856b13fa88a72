// The Lark plugin against a loopback stand-in of the Lark open platform
// (HTTP API and binary long connection, both over TLS with a test CA).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugins/lark/frame.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "platform_standin.hpp"
#include "plugin_road_support.hpp"
#include "plugins/lark/plugin.hpp"

namespace mirbex::channel::plugins::lark {
namespace {

using common::testing::wait_until;
using road::GateClock;
using road::next_of;
using Msg = http::testing::ScriptedWsConnection::Message;
using namespace std::chrono_literals;

// Builds a data frame (method 1) as the platform would send it. The defaults, one piece with index
// 0, describe a message that fits a single frame. A split message repeats the message_id and sum
// and counts seq up from 0. Service 42 is the id in the endpoint's URL below.
PbFrame lark_data_frame(std::string type, std::string message_id, std::string payload, int sum = 1,
                        int seq = 0) {
  PbFrame f;
  f.seq_id = 11;
  f.log_id = 22;
  f.service = 42;
  f.method = 1;
  f.log_id_new = "trace-new";
  f.headers = {{"type", std::move(type)},
               {"message_id", std::move(message_id)},
               {"sum", std::to_string(sum)},
               {"seq", std::to_string(seq)},
               {"trace_id", "tr"}};
  f.payload = std::move(payload);
  return f;
}

// The content is JSON inside a JSON string, and the text is spliced in without escaping, so
// callers must not pass quotes or backslashes. The default message_id makes two events share om_in
// unless a test gives another.
std::string lark_event(const std::string& event_id, const std::string& text,
                       const std::string& message_id = "om_in") {
  return R"({"schema":"2.0","header":{"event_id":")" + event_id +
         R"(","event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":"ou_user"},"sender_type":"user"},)"
         R"("message":{"message_id":")" +
         message_id +
         R"(","chat_id":"oc_chat","chat_type":"p2p","message_type":"text",)"
         R"("content":"{\"text\":\")" +
         text + R"(\"}","create_time":"1700000001500"}}})";
}

// What the stand-in's long connection received, connection by connection.
struct WsLog {
  std::mutex mutex;
  std::vector<std::string> binaries;
  std::atomic<int> closed{0};
  void add(std::string b) {
    std::lock_guard hold(mutex);
    binaries.push_back(std::move(b));
  }
  // Returns a copy, so a test can look through it while further frames arrive.
  std::vector<std::string> all() {
    std::lock_guard hold(mutex);
    return binaries;
  }
};

// Reads (and logs) until the client goes.
void lark_drain(http::testing::ScriptedWsConnection& conn, WsLog& log) {
  for (;;) {
    auto m = conn.read();
    if (m.kind == Msg::Kind::Binary) log.add(m.data);
    if (m.kind == Msg::Kind::Closed || m.kind == Msg::Kind::Error) break;
  }
  // Counted after the loop, so a test that sees the count rise knows that everything read on that
  // connection is already logged.
  ++log.closed;
}

class LarkRoad : public ::testing::Test {
 protected:
  LarkRoad() {
    lark.reply("POST /open-apis/auth/v3/tenant_access_token/internal",
               R"({"code":0,"msg":"ok","tenant_access_token":"t-1","expire":7200})");
    lark.reply("GET /open-apis/bot/v3/info",
               R"({"code":0,"msg":"ok","bot":{"app_name":"Mirbex","open_id":"ou_bot"}})");
    lark.reply("POST /callback/ws/endpoint",
               R"({"code":0,"msg":"ok","data":{"URL":")" + lark.ws_base() +
                   R"(/ws?device_id=1&service_id=42","ClientConfig":{"PingInterval":120}}})");
    lark.reply("POST /open-apis/im/v1/messages", R"({"code":0,"msg":"ok","data":{"message_id":"om_1"}})");
    lark.reply("PATCH /open-apis/im/v1/messages/om_1", R"({"code":0,"msg":"ok"})");
  }

  std::unique_ptr<LarkPlugin> make_plugin(std::shared_ptr<common::async::Clock> clock) {
    LarkPluginDeps deps;
    deps.http_client = client;
    deps.host = lark.base();
    deps.clock = std::move(clock);
    // Without jitter the retry delays are exact, so tests can compare them with lists such as 2 s,
    // 4 s, 8 s.
    deps.jitter = [] { return 0.0; };
    // Kept short because one test stalls a handshake on purpose and has to sit out this limit in
    // real time.
    deps.handshake_timeout = 300ms;
    return std::make_unique<LarkPlugin>(std::move(deps));
  }

  static PluginConfig creds(std::string id = "cli_app", std::string secret = "s3cret") {
    PluginConfig config;
    config.credentials.app_id = std::move(id);
    config.credentials.app_secret = std::move(secret);
    return config;
  }

  // The assertions in here end only this function, not the test that called it. Tests that need
  // other callbacks than the queues' initialize and start by hand.
  void run(LarkPlugin& plugin) {
    auto init = rt.block_on(plugin.initialize(creds(), queues.callbacks()));
    ASSERT_TRUE(init.has_value()) << init.error().display();
    auto started = rt.block_on(plugin.start());
    ASSERT_TRUE(started.has_value());
  }

  void stop(LarkPlugin& plugin) {
    auto stopped = rt.block_on(plugin.stop());
    EXPECT_TRUE(stopped.has_value());
    EXPECT_TRUE(plugin.running_tasks().empty());
    EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  }

  standin::TestTls tls;
  standin::PlatformStandIn lark{tls.ca()};
  std::shared_ptr<http::HttpClient> client = std::make_shared<http::HttpClient>();
  common::async::Runtime rt{2};
  road::Queues queues;
};

TEST_F(LarkRoad, InitializeReadsTheBotAndStartsNothing) {
  auto plugin = make_plugin(nullptr);
  auto init = rt.block_on(plugin->initialize(creds(), queues.callbacks()));
  ASSERT_TRUE(init.has_value()) << init.error().display();
  EXPECT_EQ(plugin->status(), PluginStatus::Ready);
  EXPECT_EQ(plugin->bot_info(), (BotInfo{"ou_bot", "Mirbex", std::nullopt}));
  // Initialising checks the credentials but must not open a connection. The endpoint is asked only
  // after start().
  EXPECT_EQ(lark.requests_to("/callback/ws/endpoint").size(), 0U);
  EXPECT_EQ(lark.ws_connections(), 0U);
  const auto token = lark.requests_to("/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(token.size(), 1U);
  EXPECT_EQ(token[0].body, R"({"app_id":"cli_app","app_secret":"s3cret"})");
  EXPECT_EQ(lark.requests_to("/open-apis/bot/v3/info").at(0).headers.get("authorization"), "Bearer t-1");
  // Stopping a plugin that was initialised but never started has to work as well and end in
  // Stopped.
  stop(*plugin);
}

TEST_F(LarkRoad, InitializeFailures) {
  auto plugin = make_plugin(nullptr);
  auto missing = rt.block_on(plugin->initialize(creds(""), queues.callbacks()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Invalid plugin configuration: Missing Lark app_id");
  EXPECT_EQ(plugin->last_error(), "Missing Lark app_id");
  // The missing app_id is found before any request is made.
  EXPECT_TRUE(lark.requests().empty());
  lark.reply("POST /open-apis/auth/v3/tenant_access_token/internal", R"({"code":10003,"msg":"invalid app"})",
             400);
  auto wrong = rt.block_on(plugin->initialize(creds(), queues.callbacks()));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "Plugin connection failed: Lark token error (code=10003): invalid app");
  // The returned error and last_error differ on purpose: the stored text adds which step failed in
  // front of the same reason.
  EXPECT_EQ(
      plugin->last_error(),
      "Credential validation failed: Plugin connection failed: Lark token error (code=10003): invalid app");
  EXPECT_EQ(plugin->status(), PluginStatus::Error);
  // After a failed initialisation, start and send both answer "not initialized", each under its
  // own kind of error.
  auto start = rt.block_on(plugin->start());
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().display(), "Plugin connection failed: Plugin not initialized");
  auto send = rt.block_on(plugin->send_message("oc_x", UnifiedOutgoingMessage{}));
  EXPECT_EQ(send.error().display(), "Platform API error: Plugin not initialized");
}

// A token Lark cannot hand out for now (a server fault, a gateway's page, a
// caller over its limit) may come later: whatever waits for it (a held
// reply among them) is tried again; a refused secret is the credentials'.
TEST_F(LarkRoad, ATokenRefusedForNowMayComeLaterARefusedSecretDoesNot) {
  struct Case {
    int status;
    std::string body;
    bool later;
  };
  // The 502 row has no JSON body, so its status alone must mark it as passing. The other rows
  // carry a code, and only the refused secret counts as a credential error.
  const std::vector<Case> cases = {
      {500, R"({"code":1500,"msg":"internal error"})", true},
      {502, "<html><body>502 Bad Gateway</body></html>", true},
      {429, R"({"code":99991400,"msg":"request trigger frequency limit"})", true},
      {400, R"({"code":10014,"msg":"app secret invalid"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto plugin = make_plugin(nullptr);
    lark.reply("POST /open-apis/auth/v3/tenant_access_token/internal", c.body, c.status);
    auto failed = rt.block_on(plugin->initialize(creds(), queues.callbacks()));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(is_transient(failed.error()), c.later) << failed.error().display();
    EXPECT_EQ(failed.error().credential_refused(), !c.later) << failed.error().display();
    // This holds in each row, the refused secret included: the outbox keeps a reply in both
    // situations, though only one of them is transient.
    EXPECT_TRUE(outbox_keeps(failed.error())) << failed.error().display();
  }
}

TEST_F(LarkRoad, EventPiecesAreAcknowledgedJoinedAndDeduplicated) {
  // The journal judges what was seen: a repeated event is kept once.
  testing::ChannelDb db;
  auto journal = std::make_shared<IntakeJournal>(db.repo(), rt.executor());
  queues.keep_in(journal);
  // Shared with the stand-in's handler, which may still be draining when
  // this test ends.
  auto log = std::make_shared<WsLog>();
  const std::string event = lark_event("ev-1", "hello");
  // The event is cut at characters 40 and 100. Despite its name, third is the opening part; it is
  // sent last, as index 0, so the pieces arrive in the order 1, 2, 0 and must be joined by index.
  const std::string third = event.substr(0, 40), rest = event.substr(40, 60), tail = event.substr(100);
  const auto f1 = lark_data_frame("event", "m-1", rest, 3, 1);
  const auto f2 = lark_data_frame("event", "m-1", tail, 3, 2);
  const auto f0 = lark_data_frame("event", "m-1", third, 3, 0);
  // The same event comes in a frame with another message id, so it cannot be recognised by the
  // frame. The ids inside the event have to do it.
  const auto again = lark_data_frame("event", "m-2", event);
  const auto next = lark_data_frame("event", "m-3", lark_event("ev-2", "second", "om_next"));
  // Everything is captured by value, since the handler may run on after the test's locals are
  // gone.
  lark.on_ws([log, f0, f1, f2, again, next](const http::testing::RecordedRequest&,
                                            http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.send_binary("\x08\x80");  // truncated: warned, skipped
    conn.send_binary(encode_frame(lark_data_frame("event", "absurd", "x", 2000000000, 0)));  // refused
    conn.send_text("not a frame");                                                           // text: ignored
    conn.send_binary(encode_frame(f1));
    conn.send_binary(encode_frame(f1));  // a repeated piece replaces its slot
    conn.send_binary(encode_frame(f2));
    conn.send_binary(encode_frame(f0));
    conn.send_binary(encode_frame(again));  // the same event: acknowledged, kept once
    conn.send_binary(encode_frame(next));
    lark_drain(conn, *log);
  });
  // This gate lets no wait pass. No ping goes out, so the log below holds acknowledgements only
  // and its positions can be relied on.
  auto clock = std::make_shared<GateClock>([](auto) { return false; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  auto first = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "om_in");
  EXPECT_EQ(first->chat_id, "oc_chat");
  EXPECT_EQ(first->user.id, "ou_user");
  EXPECT_EQ(first->content.text, "hello");
  // Lark's create_time is in milliseconds: 1700000001500 becomes 1700000001 seconds, the half
  // second dropped.
  EXPECT_EQ(first->timestamp, 1700000001U);
  EXPECT_EQ(first->platform, PluginType::Lark);
  auto second = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->content.text, "second");
  // Every data frame was acknowledged, byte for byte.
  ASSERT_TRUE(wait_until([&] { return log->all().size() >= 7; }));
  // The positions follow the order of sending: 0 is the frame with the absurd count, 1 and 2 the
  // repeated piece, 3 the tail, 4 the opening part, 5 the repeated event and 6 the next one. The
  // truncated bytes and the text message get no answer, having no frame to build one from.
  const auto acks = log->all();
  EXPECT_EQ(acks[1], encode_frame(build_ack_frame(f1)));
  EXPECT_EQ(acks[3], encode_frame(build_ack_frame(f2)));
  EXPECT_EQ(acks[4], encode_frame(build_ack_frame(f0)));
  EXPECT_EQ(acks[5], encode_frame(build_ack_frame(again)));
  auto kept = rt.block_on(journal->waiting());
  ASSERT_TRUE(kept) << kept.error().display();
  // Three complete events arrived, but only "hello" and "second" are kept.
  EXPECT_EQ(kept->size(), 2U);
  // The first ping waits one interval (120 s from the endpoint's config).
  const auto sleeps = clock->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 120s), sleeps.end());
  stop(*plugin);
  EXPECT_TRUE(wait_until([&] { return log->closed.load() == 1; }));
  rt.block_on(journal->stop());
}

// A message frame whose message the store cannot keep (another connection
// holds the write lock past the busy timeout) is not acknowledged while its
// keep is tried again, so Lark would send it again; once the store takes
// it, it is acknowledged and queued once.
TEST_F(LarkRoad, AFrameIsAcknowledgedOnlyOnceItsMessageIsKept) {
  road::UnkeptIntake intake(rt, queues);
  const auto frame = lark_data_frame("event", "m-1", lark_event("ev-1", "kept late"));
  auto log = std::make_shared<WsLog>();
  lark.on_ws([frame, log](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.send_binary(encode_frame(frame));
    lark_drain(conn, *log);
  });
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
  // Done by hand instead of through run(), because the plugin must get the callbacks of the
  // failing intake.
  ASSERT_TRUE(rt.block_on(plugin->initialize(creds(), intake.callbacks)).has_value());
  ASSERT_TRUE(rt.block_on(plugin->start()).has_value());
  // The log is passed as a function so that the helper can read it again as time goes on. The
  // macro ends this test if an assertion inside the helper fails fatally.
  ASSERT_NO_FATAL_FAILURE(intake.expect_kept_late("kept late", [&] { return log->all(); }));
  // The whole list is compared: exactly one acknowledgement, with no second one from the repeated
  // attempts to keep the message.
  EXPECT_EQ(log->all(), std::vector<std::string>{encode_frame(build_ack_frame(frame))});
  stop(*plugin);
}

// Lark sends a frame again on a new connection when the one that carried it
// went without its acknowledgement (the store failed, then the connection
// was lost). The redelivery waits behind its first copy's keep: neither is
// acknowledged while the store fails; once it works the message is queued
// once and the redelivery acknowledged.
TEST_F(LarkRoad, ARedeliveryOnANewConnectionIsAcknowledgedOnlyOnceItsFirstCopyIsKept) {
  road::UnkeptIntake intake(rt, queues);
  // Both frames carry event ev-1 but have different frame ids, so their acknowledgements differ in
  // bytes and the test can tell which copy was answered.
  const auto frame = lark_data_frame("event", "m-1", lark_event("ev-1", "kept late"));
  const auto again = lark_data_frame("event", "m-2", lark_event("ev-1", "kept late"));
  auto log = std::make_shared<WsLog>();
  auto connections = std::make_shared<std::atomic<int>>(0);
  lark.on_ws([frame, again, log, connections](const http::testing::RecordedRequest&,
                                              http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    // The counter is raised as it is read, so only the first connection takes this branch. It
    // sends the frame and closes without reading anything.
    if ((*connections)++ == 0) {
      conn.send_binary(encode_frame(frame));  // and lost before its acknowledgement
      conn.close(1000);
      return;
    }
    conn.send_binary(encode_frame(again));
    lark_drain(conn, *log);
  });
  // The reconnect's waits pass; the pings' are held.
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto wait) { return wait < 60s; }));
  ASSERT_TRUE(rt.block_on(plugin->initialize(creds(), intake.callbacks)).has_value());
  ASSERT_TRUE(rt.block_on(plugin->start()).has_value());
  // Waits until both copies are held by the intake. Letting the store work any earlier could keep
  // the first copy before the redelivery arrives, and the case would not be tested.
  ASSERT_TRUE(wait_until([&] { return intake.held() == 2; }));
  EXPECT_EQ(connections->load(), 2);
  ASSERT_NO_FATAL_FAILURE(intake.expect_kept_late("kept late", [&] { return log->all(); }));
  // The first copy's connection is gone, so the only acknowledgement to be seen is the
  // redelivery's, on the second connection.
  EXPECT_EQ(log->all(), std::vector<std::string>{encode_frame(build_ack_frame(again))});
  stop(*plugin);
}

TEST_F(LarkRoad, CardPressesAndMenuClicksBecomeActionsAndCommands) {
  // A card press has no header or event type of its own. What it is comes from the frame's type
  // header, "card", while the menu click below names its kind in event_type.
  const std::string card =
      R"({"operator":{"open_id":"ou_p"},"action":{"tag":"button","value":{"action":"chat:system.confirm:callId=c1,value=approve"}},)"
      R"("open_message_id":"om_card","open_chat_id":"oc_g"})";
  const std::string menu =
      R"({"header":{"event_id":"ev-m","event_type":"application.bot.menu_v6"},"event":{"operator":{"operator_id":{"open_id":"ou_m"}},"event_key":"new"}})";
  lark.on_ws([card, menu](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    conn.send_binary(encode_frame(lark_data_frame("card", "c-1", card)));
    conn.send_binary(encode_frame(lark_data_frame("event", "c-2", menu)));
    // A local log is enough here, as nothing sent back is checked; draining keeps the connection
    // open until the client goes.
    WsLog log;
    lark_drain(conn, log);
  });
  auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
  run(*plugin);
  // A confirming press arrives twice: as a pair of call id and value on the confirm queue, and as
  // an action message on the message queue. Both values come from the button's text, callId=c1 and
  // value=approve.
  auto confirm = next_of<ConfirmPair>(rt, queues.confirms.second);
  ASSERT_TRUE(confirm.has_value());
  EXPECT_EQ(*confirm, (ConfirmPair{"c1", "approve"}));
  auto pressed = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(pressed && pressed->action);
  EXPECT_EQ(pressed->content.content_type, MessageContentType::Callback);
  EXPECT_EQ(pressed->action->action, "system.confirm");
  EXPECT_EQ(pressed->action->category, ActionCategory::Chat);
  EXPECT_EQ(pressed->action->context.message_id, "om_card");
  EXPECT_EQ(pressed->chat_id, "oc_g");
  auto clicked = next_of<UnifiedIncomingMessage>(rt, queues.messages.second);
  ASSERT_TRUE(clicked.has_value());
  // The menu's event_key "new" is turned into the command "/new", as if the user had typed it.
  EXPECT_EQ(clicked->content.text, "/new");
  EXPECT_EQ(clicked->content.content_type, MessageContentType::Command);
  // The menu event names no chat, so the operator's own open_id serves as the chat id.
  EXPECT_EQ(clicked->chat_id, "ou_m");
  EXPECT_TRUE(clicked->id.starts_with("menu_"));
  stop(*plugin);
}

// Lark sends a card frame again when it did not hear its acknowledgement
// (a connection lost, a stop, a crash): the redelivery repeats the frame's
// message id, by which the intake drops it, also after a restart (a new
// journal on the same database). The press keeps the id made for it.
TEST_F(LarkRoad, ARedeliveredCardPressIsHandledOnceAlsoAfterARestart) {
  // The body has no event id, so two presses of the same button look alike. Only the frame's
  // message id can tell a redelivery from a new press.
  auto press = [](const std::string& action) {
    return R"({"operator":{"open_id":"ou_p"},"action":{"tag":"button","value":{"action":")" + action +
           R"("}},"open_message_id":"om_card","open_chat_id":"oc_g"})";
  };
  const auto first = lark_data_frame("card", "frame-1", press("system:session.new"));
  const auto other = lark_data_frame("card", "frame-2", press("chat:chat.regenerate"));
  const auto later = lark_data_frame("card", "frame-3", press("chat:chat.continue"));
  testing::ChannelDb db;
  // One life of the program: a journal, a channel and the callbacks that tie them together. The
  // database is outside it and is all that the two runs share.
  struct Run {
    std::shared_ptr<IntakeJournal> journal;
    IncomingReceiver rx;
    PluginCallbacks callbacks;
  };
  auto open_run = [&] {
    Run r;
    r.journal = std::make_shared<IntakeJournal>(db.repo(), rt.executor());
    // A channel of its own per run, so nothing left over from the first run can pass for a message
    // of the second.
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(64);
    r.rx = std::move(rx);
    r.callbacks = PluginCallbacks{IncomingSender(std::move(tx), r.journal), queues.confirms.first, nullptr};
    return r;
  };
  // Frames sent on each connection, then what the client wrote logged.
  auto serve = [this](std::vector<PbFrame> frames, std::shared_ptr<WsLog> log) {
    lark.on_ws([frames = std::move(frames), log](const http::testing::RecordedRequest&,
                                                 http::testing::ScriptedWsConnection& conn) {
      if (!conn.accept()) return;
      for (const auto& frame : frames) conn.send_binary(encode_frame(frame));
      lark_drain(conn, *log);
    });
  };
  auto start = [&](Run& r) {
    auto plugin = make_plugin(std::make_shared<GateClock>([](auto) { return false; }));
    auto init = rt.block_on(plugin->initialize(creds(), r.callbacks));
    EXPECT_TRUE(init.has_value()) << init.error().display();
    auto started = rt.block_on(plugin->start());
    EXPECT_TRUE(started.has_value());
    return plugin;
  };
  // Each of `n` frames acknowledged: every one of them is through the intake.
  auto acked = [](const std::shared_ptr<WsLog>& log, std::size_t n) {
    // Logged frames are decoded and only those with method 1 are counted. Pings are written
    // without a method, which reads back as 0, so they would not be mistaken for acknowledgements.
    return wait_until([&] {
      const auto all = log->all();
      return std::count_if(all.begin(), all.end(), [](const std::string& b) {
               auto frame = decode_frame(b);
               return frame && frame->method == 1;
             }) >= static_cast<std::ptrdiff_t>(n);
    });
  };

  auto log = std::make_shared<WsLog>();
  // The first press is sent twice with the same frame id, so three acknowledgements but only two
  // messages are expected.
  serve({first, first, other}, log);
  Run before = open_run();
  auto plugin = start(before);
  auto pressed = next_of<UnifiedIncomingMessage>(rt, before.rx);
  ASSERT_TRUE(pressed && pressed->action);
  EXPECT_EQ(pressed->action->action, "session.new");
  EXPECT_TRUE(pressed->id.starts_with("card_")) << pressed->id;
  auto next = next_of<UnifiedIncomingMessage>(rt, before.rx);
  ASSERT_TRUE(next && next->action);
  EXPECT_EQ(next->action->action, "chat.regenerate");
  // This wait has to come before the check for an empty queue. Without it a duplicate still on its
  // way could be missed.
  ASSERT_TRUE(acked(log, 3));
  EXPECT_TRUE(road::nothing_pending<UnifiedIncomingMessage>(rt, before.rx));
  // Handled: the bridge crosses them off.
  rt.block_on(before.journal->cross_off({pressed->intake_seq, next->intake_seq}));
  stop(*plugin);
  plugin.reset();

  log = std::make_shared<WsLog>();
  serve({first, later}, log);
  Run after = open_run();
  auto waiting = rt.block_on(after.journal->waiting());
  ASSERT_TRUE(waiting.has_value());
  // Both presses were crossed off, so nothing is waiting for the new run. That frame-1 is still
  // dropped below shows that its id stays known after the message was handled.
  EXPECT_TRUE(waiting->empty());
  plugin = start(after);
  auto fresh = next_of<UnifiedIncomingMessage>(rt, after.rx);
  ASSERT_TRUE(fresh && fresh->action);
  // The redelivered frame was sent first, so had it been let through, "session.new" would have
  // come out here.
  EXPECT_EQ(fresh->action->action, "chat.continue");
  ASSERT_TRUE(acked(log, 2));
  EXPECT_TRUE(road::nothing_pending<UnifiedIncomingMessage>(rt, after.rx));
  stop(*plugin);
}

TEST_F(LarkRoad, PingsFollowTheIntervalThePongAnnounces) {
  // Shared with the stand-in's handler, which may still be draining when
  // this test ends.
  auto log = std::make_shared<WsLog>();
  auto ponged = std::make_shared<std::atomic<bool>>(false);
  lark.on_ws([log, ponged](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    auto ping = conn.read();
    if (ping.kind != Msg::Kind::Binary) return;
    log->add(ping.data);
    PbFrame pong;
    // Method 0 marks a control frame, in contrast to the data frames' 1. The type header says that
    // it is a pong.
    pong.method = 0;
    pong.headers = {{"type", "pong"}};
    pong.payload = R"({"PingInterval":30,"ReconnectCount":-1,"ReconnectInterval":120,"ReconnectNonce":30})";
    conn.send_binary(encode_frame(pong));
    *ponged = true;
    lark_drain(conn, *log);
  });
  // The first 120 s wait passes (a ping goes out); later ones wait.
  auto passed = std::make_shared<std::atomic<int>>(0);
  // The counter is touched only for waits of 120 s, because the comparison stands first. Just the
  // first of those passes, so one ping goes out and the loop then stays held at its next wait.
  auto clock =
      std::make_shared<GateClock>([passed](auto d) { return d == 120s && passed->fetch_add(1) == 0; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  ASSERT_TRUE(wait_until([&] { return !log->all().empty(); }));
  // The ping carries service 42, which the plugin read from the endpoint's URL.
  EXPECT_EQ(log->all()[0], encode_frame(build_ping_frame(42)));
  // A wait of 30 s can only come from the pong, as the endpoint announced 120 s. The new interval
  // is in use without a reconnect.
  ASSERT_TRUE(wait_until([&] {
    auto s = clock->sleeps();
    return ponged->load() && std::find(s.begin(), s.end(), 30s) != s.end();
  }));
  stop(*plugin);
}

TEST_F(LarkRoad, AServerCloseIsALostConnectionAndReconnects) {
  auto seen = std::make_shared<std::atomic<int>>(0);  // the handler's, too
  // The connections play different parts: the first never finishes its handshake, the second is
  // accepted and closed, and the third stays open.
  lark.on_ws([seen](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    const int n = seen->fetch_add(1);
    if (n == 0) {
      conn.hold();  // a stalled handshake: the client's time limit ends it
      return;
    }
    if (!conn.accept()) return;
    if (n == 1) {
      conn.close(1000);
      WsLog log;
      lark_drain(conn, log);
      return;
    }
    WsLog log;
    lark_drain(conn, log);
  });
  // Retry delays stay below 60 s and pass at once, while the 120 s ping wait is held. The test
  // needs no real time except for the stalled handshake.
  auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  ASSERT_TRUE(
      wait_until([&] { return lark.ws_connections() >= 3 && lark.ws_live() >= 1 && seen->load() >= 3; }));
  EXPECT_EQ(plugin->status(), PluginStatus::Running);
  // The stalled handshake counted one failure (2 s); the closed connection
  // had connected, so its retry waits the first delay again.
  EXPECT_EQ(clock->sleeps_below(60s), (std::vector<std::chrono::milliseconds>{2s, 2s}));
  // The endpoint is asked again for each attempt; the URL of an earlier connection is not used a
  // second time.
  EXPECT_EQ(lark.requests_to("/callback/ws/endpoint").size(), 3U);
  stop(*plugin);
}

TEST_F(LarkRoad, AnOversizedMessageEndsTheConnectionAndItReconnects) {
  auto seen = std::make_shared<std::atomic<int>>(0);  // the handler's, too
  lark.on_ws([seen](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    const int n = seen->fetch_add(1);
    if (!conn.accept()) return;
    // Five MiB in one message is over what the client accepts. Only the first connection sends it,
    // so the second one can live on.
    if (n == 0) conn.send_binary(std::string(std::size_t{5} * 1024 * 1024, '\x42'));
    WsLog log;
    lark_drain(conn, log);
  });
  auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  ASSERT_TRUE(wait_until([&] { return seen->load() >= 2; }));
  // One wait of the first delay: the connection had been established, so its loss starts the
  // backoff afresh.
  EXPECT_EQ(clock->sleeps_below(60s), (std::vector<std::chrono::milliseconds>{2s}));
  EXPECT_EQ(plugin->status(), PluginStatus::Running);
  stop(*plugin);
}

// Lark out for longer than any count of attempts: the loop asks on at the
// longest wait, the bot shown failing with Lark's reason, and the first
// connection shows it running again.
TEST_F(LarkRoad, AnOutageIsWaitedOutAndTheStatusShowsItMeanwhile) {
  lark.reply("POST /callback/ws/endpoint", R"({"code":1000040345,"msg":"system busy"})");
  auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
  auto plugin = make_plugin(clock);
  run(*plugin);
  // Twelve requests mean that at least eleven waits have passed, which is as many as are compared
  // below.
  ASSERT_TRUE(wait_until([&] { return lark.requests_to("/callback/ws/endpoint").size() >= 12; }));
  EXPECT_EQ(plugin->status(), PluginStatus::Error);
  const auto why = plugin->last_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("system busy"), std::string::npos) << *why;
  const auto waits = clock->sleeps_below(60s);
  ASSERT_GE(waits.size(), 11U);
  // The delay doubles from 2 s to 16 s. The next step would be 32 s but is held at 30 s, and it
  // stays there however long the outage lasts.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin(), waits.begin() + 11),
            (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}));
  EXPECT_EQ(lark.ws_connections(), 0U);
  // Lark is back.
  lark.on_ws([](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    WsLog log;
    lark_drain(conn, log);
  });
  // The endpoint recovers only after the WebSocket handler is in place, so the first new
  // connection finds it. The loop is still retrying all the while.
  lark.reply("POST /callback/ws/endpoint",
             R"({"code":0,"msg":"ok","data":{"URL":")" + lark.ws_base() +
                 R"(/ws?device_id=1&service_id=42","ClientConfig":{"PingInterval":120}}})");
  ASSERT_TRUE(
      wait_until([&] { return lark.ws_connections() >= 1U && plugin->status() == PluginStatus::Running; }));
  EXPECT_EQ(plugin->last_error(), std::nullopt);
  // An outage, however long, does not count as a lost bot. That signal is raised for refused
  // credentials, as the next test shows.
  EXPECT_EQ(queues.lost->load(), 0);
  stop(*plugin);
}

// App credentials that Lark refuses later (the secret changed) end the
// loop at the first refusal, with Lark's reason; a refusal for another
// reason backs off as before (above).
TEST_F(LarkRoad, RefusedCredentialsEndTheLoopAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string why;
  };
  // Both rows answer with HTTP status 200, so it is the code in the body that marks the
  // credentials as refused. The token route still works, which is why run() succeeds and the
  // refusal meets the connection loop.
  const std::vector<Case> cases = {
      {200, R"({"code":10014,"msg":"app secret invalid"})",
       "Lark app credentials refused: Lark WS endpoint error (code=10014): app secret invalid"},
      {200, R"({"code":1000040343,"msg":"app secret invalid"})",
       "Lark app credentials refused: Lark WS endpoint error (code=1000040343): app secret invalid"},
  };
  for (const auto& c : cases) {
    lark.reply("POST /callback/ws/endpoint", c.body, c.status);
    auto clock = std::make_shared<GateClock>([](auto d) { return d < 60s; });
    auto plugin = make_plugin(clock);
    const auto before = lark.requests_to("/callback/ws/endpoint").size();
    queues.lost->store(0);
    run(*plugin);
    ASSERT_TRUE(wait_until([&] { return queues.lost->load() == 1; }));
    EXPECT_EQ(plugin->status(), PluginStatus::Error);
    EXPECT_EQ(plugin->last_error(), c.why);
    // No retry delay was ever asked for: the loop ended at the first refusal and did not back off.
    EXPECT_TRUE(clock->sleeps_below(60s).empty());
    EXPECT_EQ(lark.requests_to("/callback/ws/endpoint").size(), before + 1);
    stop(*plugin);
  }
}

TEST_F(LarkRoad, RepliesAreCardsSentAndUpdated) {
  auto plugin = make_plugin(nullptr);
  ASSERT_TRUE(rt.block_on(plugin->initialize(creds(), queues.callbacks())).has_value());
  UnifiedOutgoingMessage reply;
  // One character over the limit. The text is cut to 3997 characters plus "...", 4000 in all, as
  // the comparison below shows.
  reply.text = std::string(4001, 'a');
  auto sent = rt.block_on(plugin->send_message("oc_chat", reply));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(*sent, "om_1");
  UnifiedOutgoingMessage to_user;
  to_user.text = "hi";
  // The kind of receiver is told from the id's prefix: oc_ is sent as chat_id and ou_ as open_id.
  ASSERT_TRUE(rt.block_on(plugin->send_message("ou_user", to_user)).has_value());
  UnifiedOutgoingMessage edit;
  edit.text = "done";
  edit.buttons = ButtonRows{{ActionButton{"New", "session.new", std::nullopt}}};
  // The chat given here is not the one the message was sent to, and a later call passes an empty
  // one. Only the message id goes into the request's path.
  auto edited = rt.block_on(plugin->edit_message("other", "om_1", edit));
  ASSERT_TRUE(edited.has_value()) << edited.error().display();
  const auto sends = lark.requests_to("/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 2U);
  EXPECT_EQ(sends[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(sends[1].target, "/open-apis/im/v1/messages?receive_id_type=open_id");
  EXPECT_EQ(sends[0].headers.get("authorization"), "Bearer t-1");
  auto body = common::json::parse(sends[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["receive_id"], "oc_chat");
  EXPECT_EQ((*body)["msg_type"], "interactive");
  // The content field is the card as a string, not as a nested object, so it is compared with the
  // builder's text.
  EXPECT_EQ((*body)["content"], build_interactive_card(std::string(3997, 'a') + "...", std::nullopt));
  const auto patches = lark.requests_to("/open-apis/im/v1/messages/om_1");
  ASSERT_EQ(patches.size(), 1U);
  EXPECT_EQ(patches[0].method, "PATCH");
  // The expected body is put together with the project's own string writer, so the card's quotes
  // are escaped exactly as in the request.
  EXPECT_EQ(
      patches[0].body, R"({"content":)" + [&] {
        std::string s;
        common::json::write_string(s, build_interactive_card("done", edit.buttons));
        return s;
      }() + "}");
  lark.reply("PATCH /open-apis/im/v1/messages/om_1", R"({"code":230001,"msg":"bad card"})");
  auto refused = rt.block_on(plugin->edit_message("", "om_1", edit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Message send failed: Lark update card error (code=230001): bad card");
  // One token served every call.
  EXPECT_EQ(lark.requests_to("/open-apis/auth/v3/tenant_access_token/internal").size(), 1U);
}

TEST_F(LarkRoad, TokenCacheExpiresOnTheInjectedClockAndARefusedTokenIsDropped) {
  auto clock = std::make_shared<common::testing::ManualClock>();
  LarkApi api(client, lark.base(), "cli_app", "s3cret", clock);
  auto token_calls = [&] {
    return lark.requests_to("/open-apis/auth/v3/tenant_access_token/internal").size();
  };
  ASSERT_EQ(rt.block_on(api.get_token()).value(), "t-1");
  // A token lives 7200 s and is renewed once 300 s or less remain. After 6899 s there are 301 s
  // left, so the cached one is still served; one more second tips it over.
  clock->advance(6899s);
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(token_calls(), 1U);
  clock->advance(1s);  // 300 s or less of its 7200 s left
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(token_calls(), 2U);
  lark.reply("POST /open-apis/im/v1/messages",
             R"({"code":99991663,"msg":"Invalid access token for authorization"})");
  auto refused = rt.block_on(api.send_card("oc_chat", "{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(token_calls(), 2U);  // not retried
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(token_calls(), 3U);
  // A token whose lifetime is 300 s or less is never served from the cache.
  lark.reply("POST /open-apis/auth/v3/tenant_access_token/internal",
             R"({"code":0,"msg":"ok","tenant_access_token":"t-2","expire":300})");
  clock->advance(7200s);
  // The new token lives just 300 s, which is already within the renewal margin. Each of the two
  // calls therefore fetches its own, taking the count from 3 to 5.
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  ASSERT_TRUE(rt.block_on(api.get_token()).has_value());
  EXPECT_EQ(token_calls(), 5U);
  lark.reply("POST /open-apis/auth/v3/tenant_access_token/internal", "<html>bad gateway</html>", 502);
  auto html = rt.block_on(api.get_token());
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().display().starts_with("Plugin connection failed: Lark token parse failed: "));
}

// Lark's answers to a caller over its rate (HTTP 429, a frequency-limit
// code) and server faults name no retry time: the send or update carries
// the plugin's own; any other refusal none.
TEST_F(LarkRoad, SendsAndUpdatesPushedBackCarryARetryTime) {
  struct Case {
    int status;
    std::string body;
    bool later;
  };
  // Either sign is enough: the status 429 or a server fault, or a frequency code in the body even
  // under 400 or 200. The row with status 500 has a body that reads like success and must still
  // count as a failure.
  const std::vector<Case> cases = {
      {429, R"({"code":99991400,"msg":"request trigger frequency limit"})", true},
      {400, R"({"code":230020,"msg":"This operation triggers the frequency limit."})", true},
      {200, R"({"code":99991400,"msg":"request trigger frequency limit"})", true},
      {502, "<html>bad gateway</html>", true},
      {500, R"({"code":0,"msg":"ok","data":{"message_id":"om_1"}})", true},
      {400, R"({"code":230001,"msg":"bad card"})", false},
  };
  LarkApi api(client, lark.base(), "cli_app", "s3cret");
  for (const auto& c : cases) {
    lark.reply("POST /open-apis/im/v1/messages", c.body, c.status);
    lark.reply("PATCH /open-apis/im/v1/messages/om_1", c.body, c.status);
    auto sent = rt.block_on(api.send_card("oc_chat", "{}"));
    auto updated = rt.block_on(api.update_card("om_1", "{}"));
    ASSERT_FALSE(sent) << c.body;
    ASSERT_FALSE(updated) << c.body;
    // The wait is the plugin's own constant, because these answers name none. A refusal such as a
    // bad card carries no time at all, so it is not taken for something to try again.
    EXPECT_EQ(sent.error().retry_after(), c.later ? std::optional(kServerFaultWait) : std::nullopt) << c.body;
    EXPECT_EQ(updated.error().retry_after(), c.later ? std::optional(kServerFaultWait) : std::nullopt)
        << c.body;
  }
}

TEST_F(LarkRoad, EndpointReplies) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The parse errors give the kind of fault and the body's size, not the body itself: "oops" is 4
  // bytes, and the object cut off after the 0 is 9.
  const std::vector<Case> cases = {
      {R"({"code":0,"msg":"ok","data":null})", "Plugin connection failed: Lark WS endpoint returned no URL"},
      {"oops", "Plugin connection failed: Lark WS endpoint parse failed: Syntax error, 4 bytes"},
      {R"({"code":0)", "Plugin connection failed: Lark WS endpoint parse failed: Eof error, 9 bytes"},
      {R"({"code":"x","msg":"ok"})",
       "Plugin connection failed: Lark WS endpoint parse failed: Data error, 23 bytes"},
      {R"({"code":5,"msg":"no","data":{"URL":"wss://x"}})",
       "Plugin connection failed: Lark WS endpoint error (code=5): no"},
  };
  for (const auto& c : cases) {
    // The parser is called directly, without a connection. It fails only on a body it cannot read;
    // a refusal or missing data comes back as a value, and the branches below handle those rows.
    auto got = parse_ws_endpoint(c.body);
    if (got && got->code != 0) {
      EXPECT_EQ(c.error, fmt::format("Plugin connection failed: Lark WS endpoint error (code={}): {}",
                                     got->code, got->msg));
      continue;
    }
    if (got && !got->data) {
      EXPECT_EQ(c.error, "Plugin connection failed: Lark WS endpoint returned no URL");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().display(), c.error);
  }
  auto accepted = parse_ws_endpoint(
      R"({"code":0,"msg":"ok","data":{"URL":"wss://h/ws?service_id=1","ClientConfig":{}}})");
  ASSERT_TRUE(accepted.has_value());
  // An empty ClientConfig is accepted and leaves the interval unset, unlike a pong, where a
  // missing setting refuses the whole configuration.
  EXPECT_FALSE(accepted->data->client_config->ping_interval.has_value());
}

}  // namespace
}  // namespace mirbex::channel::plugins::lark
