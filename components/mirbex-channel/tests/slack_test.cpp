// The Slack app: records and envelopes read strictly, events cleaned (a
// repeat taken in once by the journal, and acknowledged only once its first
// copy is kept), and the plugin against a loopback Web API and Socket Mode
// over TLS (acknowledgements, rotations, back-off through an outage, calls
// left without an answer).

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "channel_fixture.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "platform_standins.hpp"
#include "plugins/slack/plugin.hpp"
#include "plugins/slack/socket.hpp"

namespace mirbex::channel::plugins::slack {
namespace {

namespace asio = boost::asio;
namespace record = common::record;
using namespace std::chrono_literals;
using channel::testing::GatewayStandIn;
using channel::testing::json_reply;
using channel::testing::Queues;
using channel::testing::RestStandIn;
using common::testing::wait_until;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;

TEST(SlackRecords, ReadStrictly) {
  // A missing required key, a value of the wrong type and a key given twice are each refused. An
  // unknown key is let through, so a new member in Slack's answers does not break reading.
  EXPECT_FALSE(record::read_text<AuthTestResponse>(R"({"user_id":"U1"})"));
  EXPECT_TRUE(record::read_text<AuthTestResponse>(R"({"ok":true,"other":1})"));
  EXPECT_FALSE(record::read_text<MessageResponse>(R"({"ok":true,"ts":1})"));
  EXPECT_FALSE(record::read_text<SocketEnvelope>(R"({"type":"hello","type":"x"})"));
  // An explicit null type is readable, and so is a payload that is no object. Rejecting such an
  // envelope is left to the code that handles it.
  EXPECT_TRUE(record::read_text<SocketEnvelope>(R"({"type":null,"payload":[1]})"));
  // The id is written back through the JSON writer, so a quote inside it is escaped and cannot end
  // the string early.
  EXPECT_EQ(record::write_text(Acknowledgement{.envelope_id = "e\"1"}), R"({"envelope_id":"e\"1"})");
}

TEST(SlackEvents, ExtractAndStrip) {
  // An event needs an object under "event" with a string as its type. Everything else in it is
  // optional, as the event with only a type shows.
  EXPECT_FALSE(extract_event(Json::parse(R"({"x":1})")));
  EXPECT_FALSE(extract_event(Json::parse(R"({"event":"text"})")));
  EXPECT_FALSE(extract_event(Json::parse(R"({"event":{"type":5}})")));
  auto only_type = extract_event(Json::parse(R"({"event":{"type":"message"}})"));
  ASSERT_TRUE(only_type);
  EXPECT_EQ(only_type->type, "message");
  EXPECT_FALSE(only_type->user);
  // Every mention of the bot is removed and the ends are trimmed. The mention of somebody else
  // stays, though the spaces around the text still go.
  EXPECT_EQ(strip_self_mention("<@U1> hello <@U1>", "U1"), "hello");
  EXPECT_EQ(strip_self_mention(" <@U1> hello ", "U2"), "<@U1> hello");
  EXPECT_EQ(strip_self_mention("<@U1>", "U1"), "");
  // The last character is the ideographic space U+3000, so trimming must know Unicode blanks and
  // not only the ASCII ones.
  EXPECT_EQ(strip_self_mention(" \n\t\u3000", ""), "");
  // Slack's ts is seconds, a dot and a counter. Only the part before the dot is read, the dot may
  // be missing, and a part that is no number gives nothing.
  EXPECT_EQ(ts_seconds("1700000000.000100"), 1700000000);
  EXPECT_EQ(ts_seconds("1700000000"), 1700000000);
  EXPECT_FALSE(ts_seconds("x.1"));
}

// Both arguments are pasted in as they are. The event can thus be any JSON, even of the wrong
// shape, but the id must not contain characters that need escaping.
std::string events_envelope(const std::string& id, const std::string& event) {
  return R"({"type":"events_api","envelope_id":")" + id + R"(","payload":{"event":)" + event + "}}";
}

// The step kind and the presence of a message are separate expectations, since an event without an
// envelope id yields a message and still nothing to acknowledge. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores and must be unique.
struct EnvelopeCase {
  const char* name;
  std::string text;
  EnvelopeStep::Kind kind;
  bool message;
};

class SlackEnvelopes : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(SlackEnvelopes, AcknowledgedQueuedOrDropped) {
  const auto& c = GetParam();
  auto step = handle_envelope(c.text, "UBOT");
  EXPECT_EQ(step.kind, c.kind);
  EXPECT_EQ(step.message.has_value(), c.message);
  // Each row that expects an acknowledgement uses the id "e1". For the other kinds the id is not
  // looked at, although hello and disconnect rows carry one too.
  if (c.kind == EnvelopeStep::Acknowledge) {
    EXPECT_EQ(step.envelope_id, "e1");
  }
}

// Tests that send this event again under another envelope id send the same message, because the
// chat and the ts identify it, not the envelope.
const std::string kPerson =
    R"({"type":"message","channel":"C1","user":"U7","text":"hi","ts":"1700000000.1"})";

// Events that give no message, such as the bot's own or one with a subtype, are still
// acknowledged, because Slack delivers again what it hears no acknowledgement for. Without an id
// the step is Continue. A disconnect leads to a reconnect even if it has an id, and text that is
// not JSON is passed over without ending the connection.
INSTANTIATE_TEST_SUITE_P(
    Table, SlackEnvelopes,
    ::testing::Values(
        EnvelopeCase{"hello", R"({"type":"hello","envelope_id":"e1"})", EnvelopeStep::Continue, false},
        EnvelopeCase{"no_type", R"({"envelope_id":"e1"})", EnvelopeStep::Continue, false},
        EnvelopeCase{"disconnect", R"({"type":"disconnect","reason":"refresh_requested","envelope_id":"e1"})",
                     EnvelopeStep::Reconnect, false},
        EnvelopeCase{"other_kind", R"({"type":"slash_commands","envelope_id":"e1"})",
                     EnvelopeStep::Acknowledge, false},
        EnvelopeCase{"other_kind_no_id", R"({"type":"interactive"})", EnvelopeStep::Continue, false},
        EnvelopeCase{"person", events_envelope("e1", kPerson), EnvelopeStep::Acknowledge, true},
        EnvelopeCase{
            "subtype",
            events_envelope(
                "e1", R"({"type":"message","subtype":"bot_message","channel":"C1","user":"U7","ts":"1"})"),
            EnvelopeStep::Acknowledge, false},
        EnvelopeCase{
            "bot",
            events_envelope("e1", R"({"type":"message","bot_id":"B1","channel":"C1","user":"U7","ts":"1"})"),
            EnvelopeStep::Acknowledge, false},
        EnvelopeCase{"self",
                     events_envelope("e1", R"({"type":"message","channel":"C1","user":"UBOT","ts":"1"})"),
                     EnvelopeStep::Acknowledge, false},
        EnvelopeCase{"no_channel", events_envelope("e1", R"({"type":"message","user":"U7","ts":"1"})"),
                     EnvelopeStep::Acknowledge, false},
        EnvelopeCase{"reaction", events_envelope("e1", R"({"type":"reaction_added","user":"U7"})"),
                     EnvelopeStep::Acknowledge, false},
        EnvelopeCase{"unreadable_event", events_envelope("e1", R"({"type":["message"]})"),
                     EnvelopeStep::Acknowledge, false},
        EnvelopeCase{"events_without_id", R"({"type":"events_api","payload":{"event":)" + kPerson + "}}",
                     EnvelopeStep::Continue, true},
        EnvelopeCase{"not_json", "{{{", EnvelopeStep::Continue, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlackEvents, MentionStrippedKindsAndRepeats) {
  SlackEvent e{.type = "app_mention",
               .channel = "C1",
               .user = "U7",
               .text = "<@UBOT> /deploy",
               .ts = "17.5",
               .bot_id = std::nullopt,
               .subtype = std::nullopt,
               .files = std::nullopt};
  auto in = accept_event(e, "UBOT");
  ASSERT_TRUE(in);
  // Stripping the mention comes before the kind is chosen: "<@UBOT> /deploy" becomes "/deploy",
  // and the leading slash makes it a command.
  EXPECT_EQ(in->content.text, "/deploy");
  EXPECT_EQ(in->content.content_type, MessageContentType::Command);
  // The timestamp keeps only whole seconds, 17 of "17.5". The intake id below keeps the full
  // "17.5", so two messages within one second stay distinct.
  EXPECT_EQ(in->timestamp, 17u);
  EXPECT_EQ(in->user, (UnifiedUser{.id = "U7", .display_name = "U7", .username = std::nullopt}));
  e.type = "message";
  // The same message as both kinds: the same chat and id, by which the
  // journal takes it in once.
  auto again = accept_event(e, "UBOT");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chat_id, in->chat_id);
  EXPECT_EQ(intake_dedup_id(*again), intake_dedup_id(*in));
  EXPECT_EQ(intake_dedup_id(*in), "17.5");
  e.ts = "18";
  // Without the bot's id the text still begins with the mention and not with the slash, so the
  // same words count as plain text.
  EXPECT_EQ(accept_event(e, "")->content.content_type, MessageContentType::Text);  // mention stays
  e.ts = "19";
  e.text = "";
  // With no text, the presence of the files member is enough to make the message a file, even when
  // the list is empty.
  e.files = Json::array();
  EXPECT_EQ(accept_event(e, "UBOT")->content.content_type, MessageContentType::File);
}

// 12001 characters are one too many: 11997 are kept and three dots bring the text to 12000. The
// button labels are added after the cut, so they are never cut off themselves; here they make the
// whole reply 12006 characters long.
TEST(SlackReplies, CutThenLabels) {
  UnifiedOutgoingMessage m;
  m.text = std::string(12001, 'a');
  EXPECT_EQ(reply_text(m), std::string(11997, 'a') + "...");
  m.buttons = ButtonRows{{{.label = "Go", .action = "x", .params = std::nullopt}}};
  EXPECT_EQ(reply_text(m), std::string(11997, 'a') + "...\n\n[Go]");
}

// One step of the gateway's side of a connection. Send writes the text, Recv waits for one text
// from the plugin, Close ends the connection normally, and Hold ends the script but keeps the
// connection open. Only Send uses the text.
struct Step {
  enum Kind { Send, Recv, Close, Hold } kind = Hold;
  std::string text;
};

// Holds the plugin's whole surroundings. Calls go to serve(), which takes a queued answer or a
// default that succeeds, and each WebSocket connection runs run_connection() with its script. A
// test only has to set what differs from a working Slack.
class SlackPluginTest : public ::testing::Test {
 protected:
  using Answer = std::function<void(ScriptedConnection&)>;
  // The status and text are captured by value, because the answer runs later, when the request
  // comes in.
  static Answer body(int status, std::string text) {
    return [status, text](ScriptedConnection& conn) { conn.send(json_reply(status, text)); };
  }
  // Answers are used once each, in the order queued for that method. When they run out, serve()
  // falls back to its default.
  void answer(const std::string& method, Answer a) {
    std::lock_guard hold(mutex_);
    rest_[method].push_back(std::move(a));
  }
  // Connection n plays script n, counted from 1. Connections beyond the last script play the last
  // one again.
  void connections(std::vector<std::vector<Step>> scripts) {
    std::lock_guard hold(mutex_);
    scripts_ = std::move(scripts);
  }
  // The target must match in full, so a call made with a query string would not be found.
  std::vector<RecordedRequest> requests_for(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : api_.requests()) {
      if (r.target == "/api/" + method) out.push_back(r);
    }
    return out;
  }
  // Connections are numbered from 1 over the whole test, even when a second plugin is started on
  // the same gateway.
  std::vector<std::string> texts_of(int connection) const {
    std::vector<std::string> out;
    for (auto& r : gw_->received()) {
      if (r.connection == connection) out.push_back(r.text);
    }
    return out;
  }
  // Jitter is fixed at zero so that the back-off waits are exact and can be compared as lists.
  PlatformDeps deps() {
    return {
        .http = http_, .hosts = {{"slack_api", api_.base()}}, .clock = clock_, .jitter = [] { return 0.0; }};
  }
  // The two tokens differ so that a test can tell from the authorization header which one a call
  // used. The app token has no field of its own and travels among the extra credentials.
  PluginConfig config() {
    PluginConfig c;
    c.credentials.bot_token = "xoxb-SECRET";
    c.credentials.extra["app_token"] = "xapp-SECRET";
    return c;
  }
  // initialize() already calls auth.test and apps.connections.open once to check the tokens, and
  // each connection then asks for a URL again. A test that queues answers for the latter must
  // therefore put one for the check first.
  void start(SlackPlugin& plugin) {
    auto init = rt_.block_on(plugin.initialize(config(), queues_.callbacks()));
    ASSERT_TRUE(init) << init.error().display();
    ASSERT_TRUE(rt_.block_on(plugin.start()));
  }
  bool lost() {
    return wait_until([&] { return !queues_.lost_reasons().empty(); });
  }
  // The person's message ("hi") queued once, and its envelope alone
  // acknowledged on `connection`.
  void expect_queued_once_and_acknowledged(int connection, const std::string& envelope_id) {
    // An ASSERT here returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their test as well.
    auto message = queues_.next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content.text, "hi");
    ASSERT_TRUE(wait_until([&] { return texts_of(connection).size() == 1; }));
    EXPECT_EQ(texts_of(connection), std::vector<std::string>{R"({"envelope_id":")" + envelope_id + R"("})"});
    // Looked at last, after the acknowledgement has come in, so that a second copy queued on the
    // way to it is caught.
    EXPECT_FALSE(queues_.message_rx.try_recv());
  }

  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    // Turns "/api/auth.test" into "auth.test", the name under which answers are queued.
    const std::string method = req.target.substr(std::string("/api/").size());
    Answer next;
    {
      // The answer is moved out under the lock but run after it is released, so a slow send does
      // not block a test that is queueing further answers.
      std::lock_guard hold(mutex_);
      auto& queue = rest_[method];
      if (!queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (next) {
      next(conn);
    } else if (method == "auth.test") {
      conn.send(json_reply(200, R"({"ok":true,"user_id":"UBOT","user":"helper"})"));
    } else if (method == "apps.connections.open") {
      conn.send(json_reply(200, R"({"ok":true,"url":")" + gw_->url() + "/\"}"));
    } else {
      // Posts and updates share this default. Its ts is the message id that a successful post
      // returns.
      conn.send(json_reply(200, R"({"ok":true,"ts":"1700000000.000200"})"));
    }
  }

  asio::awaitable<void> run_connection(http::WebSocketSession& ws) {
    std::vector<Step> steps;
    {
      // The script is copied and the lock released before the first co_await. The runtime has two
      // threads, so the coroutine may resume on another one, and a std::mutex must be unlocked by
      // the thread that locked it.
      std::lock_guard hold(mutex_);
      if (!scripts_.empty()) {
        const auto n = static_cast<std::size_t>(gw_->connections());
        // The count already includes this connection, so it is at least 1 and the index cannot
        // wrap. With one script, connection 3 gets min(3, 1) - 1 = 0, the only script again. This
        // relies on connections opening one after another.
        steps = scripts_[std::min(n, scripts_.size()) - 1];
      }
    }
    for (auto& step : steps) {
      if (step.kind == Step::Send) {
        std::string text = step.text;
        std::expected<void, http::WsError> sent;
        sent = co_await ws.send_text(std::move(text));
        if (!sent) co_return;
      } else if (step.kind == Step::Recv) {
        std::optional<std::string> text;
        text = co_await gw_->next_text(ws);
        // No text means that the plugin has closed the connection, so the rest of the script has
        // nobody to play to.
        if (!text) co_return;
      } else if (step.kind == Step::Close) {
        std::string reason;
        co_await ws.close(1000, std::move(reason));
        co_return;
      } else {
        break;
      }
    }
    // Reached through Hold and also at the end of a script without Close. It goes on reading until
    // the plugin leaves, so acknowledgements that no Recv step waits for are taken in as well and
    // can be checked by texts_of().
    for (;;) {
      std::optional<std::string> text;
      text = co_await gw_->next_text(ws);
      if (!text) break;
    }
    ++left_;
  }

  common::async::Runtime rt_{2};
  Queues queues_;
  std::shared_ptr<common::testing::ManualClock> clock_ = std::make_shared<common::testing::ManualClock>();
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> rest_;
  std::vector<std::vector<Step>> scripts_;
  std::atomic<int> left_{0};
  RestStandIn api_{[this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }};
  std::unique_ptr<GatewayStandIn> gw_ = std::make_unique<GatewayStandIn>(
      rt_, [this](http::WebSocketSession& ws) { return run_connection(ws); });
  std::shared_ptr<http::HttpClient> http_ = channel::testing::trusting_client();
};

Step send(std::string text) { return {.kind = Step::Send, .text = std::move(text)}; }
Step recv() { return {.kind = Step::Recv, .text = {}}; }
Step close_conn() { return {.kind = Step::Close, .text = {}}; }
Step hold() { return {.kind = Step::Hold, .text = {}}; }
const std::string kHello = R"({"type":"hello","num_connections":1})";
// The plugin leaves after this text, not the gateway, so scripts follow it with hold() and not
// with close_conn().
const std::string kDisconnect = R"({"type":"disconnect","reason":"refresh_requested"})";

TEST_F(SlackPluginTest, InitializeChecksBothTokensBotTokenFirst) {
  // The refusal gives no error name, so the message falls back to "unknown_error". A refused bot
  // token must end the check before the app token is used, hence no request to open a connection.
  answer("auth.test", body(200, R"({"ok":false})"));
  SlackPlugin refused(deps());
  ASSERT_FALSE(rt_.block_on(refused.initialize(config(), queues_.callbacks())));
  EXPECT_EQ(
      refused.last_error(),
      "Credential validation failed: Invalid plugin configuration: Slack bot token rejected: unknown_error");
  EXPECT_EQ(requests_for("apps.connections.open").size(), 0u);

  // The bot token passes by default this time. An empty URL counts as none, even though the answer
  // says ok.
  answer("apps.connections.open", body(200, R"({"ok":true,"url":""})"));
  SlackPlugin no_url(deps());
  ASSERT_FALSE(rt_.block_on(no_url.initialize(config(), queues_.callbacks())));
  EXPECT_EQ(no_url.last_error(),
            "Credential validation failed: Platform API error: Slack connections.open returned no URL");
  EXPECT_EQ(requests_for("auth.test").back().headers.get("authorization"), "Bearer xoxb-SECRET");
  EXPECT_EQ(requests_for("apps.connections.open").back().headers.get("authorization"), "Bearer xapp-SECRET");

  // An answer without a user is enough to pass. The bot then has an empty id and a stock name, and
  // its own messages cannot be told by their user.
  answer("auth.test", body(200, R"({"ok":true})"));
  SlackPlugin plugin(deps());
  ASSERT_TRUE(rt_.block_on(plugin.initialize(config(), queues_.callbacks())));
  EXPECT_EQ(plugin.bot_info(),
            (BotInfo{.bot_id = "", .bot_name = "Slack Bot", .bot_username = std::nullopt}));
  // Checking the app token asks Slack for a URL but must not use it; connecting is left to
  // start().
  EXPECT_EQ(gw_->connections(), 0);

  PluginConfig missing;
  missing.credentials.bot_token = "xoxb";
  SlackPlugin no_app(deps());
  EXPECT_EQ(rt_.block_on(no_app.initialize(missing, queues_.callbacks())).error().display(),
            "Invalid plugin configuration: Missing Slack app_token");
}

TEST_F(SlackPluginTest, AcknowledgesEnvelopesQueuesPeopleAndFollowsARotationAtOnce) {
  channel::testing::ChannelDb db;
  auto journal = std::make_shared<IntakeJournal>(db.repo(), rt_.executor());
  queues_.keep_in(journal);
  // The first script sends one message twice, as a plain message and as a mention with the same
  // channel and ts, then a slash command, text that is no JSON and a rotation. The next two
  // connections rotate again, one after a hello and one without. The fourth delivers the same
  // message once more and closes, and the fifth stays. A recv() after each envelope waits for its
  // acknowledgement, which fixes their order.
  connections(
      {{send(kHello), send(events_envelope("e1", kPerson)), recv(),
        send(events_envelope(
            "e2",
            R"({"type":"app_mention","channel":"C1","user":"U7","text":"<@UBOT> hi","ts":"1700000000.1"})")),
        recv(), send(R"({"type":"slash_commands","envelope_id":"e3"})"), recv(), send("not json"),
        send(kDisconnect), hold()},
       {send(kHello), send(kDisconnect), hold()},
       {send(kDisconnect), hold()},
       {send(kHello), send(events_envelope("e4", kPerson)), recv(), close_conn()},
       {send(kHello), hold()}});
  SlackPlugin plugin(deps());
  start(plugin);
  auto message = queues_.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "hi");
  EXPECT_EQ(message->chat_id, "C1");
  EXPECT_EQ(message->platform, PluginType::Slack);
  // The fifth script holds its connection, so the count settles at 5 and all earlier scripts have
  // been played by then.
  ASSERT_TRUE(wait_until([&] { return gw_->connections() == 5; }));
  EXPECT_EQ(texts_of(1), (std::vector<std::string>{R"({"envelope_id":"e1"})", R"({"envelope_id":"e2"})",
                                                   R"({"envelope_id":"e3"})"}));
  EXPECT_EQ(texts_of(4),
            std::vector<std::string>{R"({"envelope_id":"e4"})"});  // redelivered: acknowledged, not queued
  EXPECT_FALSE(queues_.message_rx.try_recv());
  auto kept = rt_.block_on(journal->waiting());
  ASSERT_TRUE(kept) << kept.error().display();
  // Three envelopes, e1, e2 and e4, carried the same message, and the journal kept one row for it.
  EXPECT_EQ(kept->size(), 1U);
  // The first rotation reconnects at once, the two after it in a row wait
  // the back-off (2 s, 4 s); the close after a hello waits the first delay.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 2s}));
  EXPECT_EQ(requests_for("apps.connections.open").size(),
            6u);  // the check of initialize and five connections
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  // The connection of the stop is closed properly (the dropped ones before
  // it left no code).
  EXPECT_TRUE(wait_until([&] { return gw_->last_close_code() == 1000; }));
  // The journal stops after the plugin, so nothing is handed to it any more while it ends.
  rt_.block_on(journal->stop());
}

// An envelope whose message the store cannot keep (another connection holds
// the database's write lock past the busy timeout) is not acknowledged
// while its keep is tried again: Slack would deliver it again. Once the
// store takes it, it is acknowledged and queued once.
TEST_F(SlackPluginTest, AnEnvelopeIsAcknowledgedOnlyOnceItsMessageIsKept) {
  channel::testing::LockedStore store(rt_.executor());
  queues_.keep_in(store.journal);
  connections({{send(kHello), send(events_envelope("e1", kPerson)), recv(), hold()}});
  SlackPlugin plugin(deps());
  start(plugin);
  // Two failed keeps prove that the message reached the journal. Checked any earlier, the missing
  // acknowledgement could just mean that the envelope had not arrived yet.
  ASSERT_TRUE(store.failed_twice());
  EXPECT_TRUE(texts_of(1).empty());
  EXPECT_FALSE(queues_.message_rx.try_recv());

  store.unlock();
  ASSERT_NO_FATAL_FAILURE(expect_queued_once_and_acknowledged(1, "e1"));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  rt_.block_on(store.journal->stop());
}

// Slack delivers again, on a new connection, an envelope it heard no
// acknowledgement of. While the store fails the first copy waits unkept and
// unacknowledged; its redelivery waits behind it (nothing but the journal
// judges it seen). Once the store works the message is queued once and the
// redelivery acknowledged.
TEST_F(SlackPluginTest, ARedeliveryOnANewConnectionIsAcknowledgedOnlyOnceItsFirstCopyIsKept) {
  channel::testing::LockedStore store(rt_.executor());
  queues_.keep_in(store.journal);
  // The first connection closes without waiting for an acknowledgement, as Slack would lose one.
  // The second envelope has another id but the same channel and ts, so it is the same message.
  connections({{send(kHello), send(events_envelope("e1", kPerson)), close_conn()},
               {send(kHello), send(events_envelope("e1-again", kPerson)), recv(), hold()}});
  SlackPlugin plugin(deps());
  start(plugin);
  // Both copies wait in the journal: neither was acknowledged on its word.
  ASSERT_TRUE(wait_until([&] { return store.journal->held() == 2; }));
  EXPECT_EQ(gw_->connections(), 2);
  EXPECT_TRUE(texts_of(1).empty());
  EXPECT_TRUE(texts_of(2).empty());
  EXPECT_FALSE(queues_.message_rx.try_recv());

  store.unlock();
  // The redelivery was seen: the message is queued once.
  ASSERT_NO_FATAL_FAILURE(expect_queued_once_and_acknowledged(2, "e1-again"));
  EXPECT_TRUE(texts_of(1).empty());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  rt_.block_on(store.journal->stop());
}

// The same redelivery, and then the server stops (or is killed) before the
// store works: nothing was kept and nothing acknowledged, so Slack delivers
// it to the next run, which keeps it, acknowledges it and queues it once.
TEST_F(SlackPluginTest, ARedeliveryHeldWhenTheServerEndsIsDeliveredToTheNextRunAndKept) {
  channel::testing::LockedStore store(rt_.executor());
  queues_.keep_in(store.journal);
  // The second script holds without a recv(), as no acknowledgement is expected. Holding still
  // reads, so one sent too early would be recorded and fail the check on connection 2.
  connections({{send(kHello), send(events_envelope("e1", kPerson)), close_conn()},
               {send(kHello), send(events_envelope("e1-again", kPerson)), hold()},
               {send(kHello), send(events_envelope("e1-next-run", kPerson)), recv(), hold()}});
  {
    SlackPlugin plugin(deps());
    start(plugin);
    ASSERT_TRUE(wait_until([&] { return store.journal->held() == 2; }));
    // The plugin stops first and then its journal, with both copies still unkept. Stopping must
    // not wait for a store that does not work, and must not acknowledge what it gives up.
    ASSERT_TRUE(rt_.block_on(plugin.stop()));
    rt_.block_on(store.journal->stop());
  }
  EXPECT_TRUE(texts_of(1).empty());
  EXPECT_TRUE(texts_of(2).empty());
  EXPECT_FALSE(queues_.message_rx.try_recv());

  // The next run, on the same database, the store working.
  store.lock.reset();
  auto journal = std::make_shared<IntakeJournal>(store.db.repo(), rt_.executor());
  // Read before the next plugin starts: an empty journal shows that the first run left nothing, so
  // the row found at the end comes from the third delivery alone.
  auto left = rt_.block_on(journal->waiting());
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_TRUE(left->empty());
  // Must come before start(), which hands the queue's callbacks to the plugin.
  queues_.keep_in(journal);
  SlackPlugin next_run(deps());
  start(next_run);
  ASSERT_NO_FATAL_FAILURE(expect_queued_once_and_acknowledged(3, "e1-next-run"));
  auto kept = rt_.block_on(journal->waiting());
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->size(), 1U);
  ASSERT_TRUE(rt_.block_on(next_run.stop()));
  rt_.block_on(journal->stop());
}

TEST_F(SlackPluginTest, ARotationAfterEveryHelloBacksOffAndNeverGivesUp) {
  // The single script is played on every connection, so each one says hello and then asks for a
  // rotation.
  connections({{send(kHello), send(kDisconnect), hold()}});
  SlackPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(wait_until([&] { return clock_->sleeps().size() >= 12; }));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  // Taken after the stop, when the plugin adds no more waits. More than twelve may have been
  // recorded by then, so only the first twelve are compared.
  const auto sleeps = clock_->sleeps();
  // The wait doubles from 2 s to 16 s, and the next step, 32 s, is capped at 30 s. A hello
  // directly followed by a rotation does not reset it, or the plugin would reconnect in a tight
  // loop.
  EXPECT_EQ(
      std::vector<std::chrono::milliseconds>(sleeps.begin(), sleeps.begin() + 12),
      (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}));
  // One connection at once after the first rotation, then one per wait.
  EXPECT_LE(static_cast<std::size_t>(gw_->connections()), sleeps.size() + 2);
  EXPECT_TRUE(queues_.lost_reasons().empty());
  EXPECT_NE(plugin.status(), PluginStatus::Error);
}

// Slack out for longer than any count of attempts: every close before a hello
// is waited out under the reconnect policy, the plugin shown failing
// meanwhile, and the first hello shows it running again.
TEST_F(SlackPluginTest, FailuresAreTriedForAsLongAsTheyLastAndAHelloShowsRunningAgain) {
  answer("auth.test", body(200, R"({"ok":true,"user_id":"UBOT"})"));
  answer("apps.connections.open", body(200, R"({"ok":true,"url":"wss://x"})"));  // the check of initialize
  // These three refusals are met by start(), since the answer queued before them is used up by
  // initialize(). After them the default answer leads to the gateway.
  for (int i = 0; i < 3; ++i)
    answer("apps.connections.open", body(200, R"({"ok":false,"error":"internal_error"})"));
  // One connection that comes up and closes, twelve closed before hello,
  // then one that comes up and stays.
  std::vector<std::vector<Step>> scripts{{send(kHello), close_conn()}};
  for (int i = 0; i < 12; ++i) scripts.push_back({close_conn()});
  scripts.push_back({send(kHello), hold()});
  connections(std::move(scripts));
  SlackPlugin plugin(deps());
  start(plugin);
  // 14 is one connection that came up, twelve that closed early and the last one. The status is
  // part of the condition because a connection is counted before its hello has been handled.
  ASSERT_TRUE(
      wait_until([&] { return gw_->connections() == 14 && plugin.status() == PluginStatus::Running; }));
  // 3 refusals (2, 4, 8), the connection that came up (its loss is no
  // failure: the first wait again), then twelve closes before hello.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 2s, 2s, 4s, 8s, 16s, 30s,
                                                                      30s, 30s, 30s, 30s, 30s, 30s, 30s}));
  EXPECT_TRUE(queues_.lost_reasons().empty());
  // The hello must clear the reason of the last failure along with the status, or a running plugin
  // would go on showing an old error.
  EXPECT_EQ(plugin.last_error(), std::nullopt);
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(SlackPluginTest, AFailingConnectionShowsThePluginFailingWithSlacksReason) {
  answer("auth.test", body(200, R"({"ok":true,"user_id":"UBOT"})"));
  answer("apps.connections.open", body(200, R"({"ok":true,"url":"wss://x"})"));  // the check of initialize
  answer("apps.connections.open", body(200, R"({"ok":false,"error":"internal_error"})"));
  // This clock keeps the back-off waiting, so the plugin stays in its failed state while the test
  // looks at it. The recording clock would let it pass at once, and the next attempt would succeed
  // with the default answer.
  auto clock = std::make_shared<common::testing::GateClock>();
  auto d = deps();
  d.clock = clock;
  SlackPlugin plugin(d);
  start(plugin);
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  const auto why = plugin.last_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("internal_error"), std::string::npos) << *why;
  EXPECT_TRUE(queues_.lost_reasons().empty());
  // The back-off is still being slept through here, so this also shows that a stop ends a wait
  // that would not pass by itself.
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// An app token that Slack refuses later (revoked at Slack) ends the loop
// at the first refusal, with Slack's error as the last error.
TEST_F(SlackPluginTest, ARefusedAppTokenEndsTheLoopAtOnce) {
  answer("auth.test", body(200, R"({"ok":true,"user_id":"UBOT"})"));
  answer("apps.connections.open", body(200, R"({"ok":true,"url":"wss://x"})"));  // the check of initialize
  // Unlike "internal_error" above, this refusal is final: trying again with the same token cannot
  // succeed.
  answer("apps.connections.open", body(200, R"({"ok":false,"error":"token_revoked"})"));
  connections({{send(kHello), hold()}});
  SlackPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(lost());
  const std::string why =
      "Slack app token refused: Slack app token rejected (is Socket Mode enabled?): token_revoked";
  EXPECT_EQ(queues_.lost_reasons(), std::vector<std::string>{why});
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_EQ(plugin.last_error(), why);
  // No wait and no connection, and just two requests for a URL: the one made by initialize() and
  // the refused one.
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_EQ(gw_->connections(), 0);
  EXPECT_EQ(requests_for("apps.connections.open").size(), 2u);
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// A post or an update whose connection closes before the answer (or in the
// middle of it) got no answer: Slack may be out, and the call is tried
// again under the delivery retry, never given up at once.
TEST_F(SlackPluginTest, ACallLeftWithoutAnAnswerMayPassLater) {
  // Only initialized, never started: posting and updating use the Web API and need no socket
  // connection.
  SlackPlugin plugin(deps());
  ASSERT_TRUE(rt_.block_on(plugin.initialize(config(), queues_.callbacks())));
  UnifiedOutgoingMessage message;
  message.text = "hello";
  // The first case returns without sending anything. The second announces 200 bytes and sends 11
  // of them, so the client sees a good status line and still has no complete answer.
  const std::vector<Answer> cases{
      [](ScriptedConnection&) {},
      [](ScriptedConnection& conn) {
        conn.send(
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 200\r\n\r\n{\"ok\":true,");
      }};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each method needs its own copy, because an answer is used up by the first call that gets it.
    answer("chat.postMessage", cases[i]);
    answer("chat.update", cases[i]);
    auto sent = rt_.block_on(plugin.send_message("C1", message));
    auto edited = rt_.block_on(plugin.edit_message("C1", "1", message));
    ASSERT_FALSE(sent) << i;
    ASSERT_FALSE(edited) << i;
    for (const auto* error : {&sent.error(), &edited.error()}) {
      // The delivery retry relies on both properties: the error counts as passing, and it names
      // how long to wait before the next attempt. A post and an update must agree on them.
      EXPECT_TRUE(is_transient(*error)) << i << ": " << error->display();
      EXPECT_EQ(error->retry_after(), std::optional(kServerFaultWait)) << i;
    }
  }
}

TEST_F(SlackPluginTest, PostsAndUpdatesThroughTheWebApi) {
  SlackPlugin plugin(deps());
  ASSERT_TRUE(rt_.block_on(plugin.initialize(config(), queues_.callbacks())));
  UnifiedOutgoingMessage message;
  message.text = "hello";
  auto ts = rt_.block_on(plugin.send_message("C1", message));
  ASSERT_TRUE(ts) << ts.error().display();
  // The id comes from the default answer of serve(), and the update below passes it back so that
  // Slack finds the message to change.
  EXPECT_EQ(*ts, "1700000000.000200");
  EXPECT_EQ(requests_for("chat.postMessage")[0].body, R"({"channel":"C1","text":"hello"})");
  EXPECT_EQ(requests_for("chat.postMessage")[0].headers.get("authorization"), "Bearer xoxb-SECRET");
  ASSERT_TRUE(rt_.block_on(plugin.edit_message("C1", *ts, message)));
  EXPECT_EQ(requests_for("chat.update")[0].body,
            R"({"channel":"C1","text":"hello","ts":"1700000000.000200"})");

  answer("chat.postMessage", body(200, R"({"ok":false})"));
  EXPECT_EQ(rt_.block_on(plugin.send_message("C1", message)).error().display(),
            "Platform API error: Slack chat.postMessage error: unknown_error");
  // A post that succeeds without a ts is treated as an error, since the message could not be
  // edited later without its id.
  answer("chat.postMessage", body(200, R"({"ok":true})"));
  EXPECT_EQ(rt_.block_on(plugin.send_message("C1", message)).error().display(),
            "Platform API error: Slack chat.postMessage returned no ts");
  // An answer that is no JSON is reported as a decoding failure. Only the start of the text is
  // compared, with rfind at position 0, because the rest is the JSON reader's own wording.
  answer("chat.update", body(500, "<html>oops</html>"));
  EXPECT_EQ(rt_.block_on(plugin.edit_message("C1", "1", message))
                .error()
                .display()
                .rfind("Platform API error: Slack chat.update decode failed: ", 0),
            0u);
}

}  // namespace
}  // namespace mirbex::channel::plugins::slack
