// The WeCom AI bot against a loopback stand-in of the WeCom frame service
// (over TLS with the test CA): frames byte for byte, lenient reading, the
// subscription, heartbeat, takeover, back-off on an injected clock, dedup,
// and the plugin's streamed and markdown replies.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <numeric>
#include <set>

#include "bridge_fixture.hpp"
#include "channel_fixture.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "outbox_fixture.hpp"
#include "plugins/wecom/connection.hpp"
#include "plugins/wecom/plugin.hpp"
#include "plugins/wecom/types.hpp"
#include "support/platform_stand_in.hpp"

namespace mirbex::channel::plugins::wecom {
namespace {

using namespace std::chrono_literals;
using channel::testing::GateClock;
using channel::testing::TestRuntime;
using channel::testing::WsServerConn;
using channel::testing::WsStandIn;
using common::testing::wait_until;

// ---- frames ----

TEST(WecomFrames, WrittenCompactInTheListedOrder) {
  SubscribeFrame sub;
  sub.headers.req_id = "sub_1_2";
  sub.body = {"bot\"1", "s3cr3t"};
  EXPECT_EQ(
      common::record::write_text(sub),
      R"({"cmd":"aibot_subscribe","headers":{"req_id":"sub_1_2"},"body":{"bot_id":"bot\"1","secret":"s3cr3t"}})");

  PingFrame ping;
  ping.headers.req_id = "ping_5_6";
  EXPECT_EQ(common::record::write_text(ping), R"({"cmd":"ping","headers":{"req_id":"ping_5_6"}})");

  SendMsgFrame send;
  send.headers.req_id = "req_1_1";
  send.body.chatid = "c1";
  send.body.chat_type = 2;
  send.body.markdown.content = "hi\n";
  EXPECT_EQ(common::record::write_text(send),
            R"({"cmd":"aibot_send_msg","headers":{"req_id":"req_1_1"},"body":{"chatid":"c1","chat_type":2,)"
            R"("msgtype":"markdown","markdown":{"content":"hi\n"}}})");

  RespondStreamFrame stream;
  stream.headers.req_id = "cb-9";
  stream.body.stream = {"stream_1_3", true, ""};
  EXPECT_EQ(common::record::write_text(stream),
            R"({"cmd":"aibot_respond_msg","headers":{"req_id":"cb-9"},"body":{"msgtype":"stream",)"
            R"("stream":{"id":"stream_1_3","finish":true,"content":""}}})");
}

TEST(WecomFrames, IdsArePrefixMillisecondsAndACounter) {
  const auto a = generate_id("ping");
  const auto b = generate_id("ping");
  EXPECT_TRUE(a.starts_with("ping_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(std::count(a.begin(), a.end(), '_'), 2);
}

struct ReadCase {
  const char* text;
  bool ok;
  std::optional<std::string> cmd;
  std::optional<std::int64_t> errcode;
  std::optional<std::string> req_id;
};

class WecomInFrameRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WecomInFrameRead, ReadsLeniently) {
  const auto& c = GetParam();
  auto frame = read_in_frame(c.text);
  ASSERT_EQ(frame.has_value(), c.ok) << c.text;
  if (!c.ok) {
    EXPECT_NE(frame.error().find("struct InFrame"), std::string::npos) << frame.error();
    return;
  }
  EXPECT_EQ(frame->cmd, c.cmd);
  EXPECT_EQ(frame->errcode, c.errcode);
  EXPECT_EQ(frame->headers ? frame->headers->req_id : std::nullopt, c.req_id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WecomInFrameRead,
    ::testing::Values(ReadCase{"{}", true, std::nullopt, std::nullopt, std::nullopt},
                      ReadCase{R"({"errcode":null,"cmd":null,"headers":null})", true, std::nullopt,
                               std::nullopt, std::nullopt},
                      ReadCase{R"({"headers":{"req_id":"r1","x":1},"errcode":-3,"extra":[1,{"a":2}]})", true,
                               std::nullopt, -3, "r1"},
                      ReadCase{R"({"cmd":"aibot_msg_callback","body":"anything"})", true,
                               "aibot_msg_callback", std::nullopt, std::nullopt},
                      ReadCase{"42", false}, ReadCase{R"("text")", false}, ReadCase{"{", false},
                      ReadCase{R"({"cmd":1})", false}, ReadCase{R"({"errcode":1.5})", false},
                      ReadCase{R"({"cmd":"a","cmd":"b"})", false}, ReadCase{"", false},
                      ReadCase{R"({"headers":{"req_id":7}})", false}));

TEST(WecomFrames, HostileNestingIsRefusedNotCrashed) {
  std::string deep(100000, '[');
  EXPECT_FALSE(read_in_frame(R"({"body":)" + deep + "}"));
  EXPECT_FALSE(read_in_frame(std::string("\xff\xfe{}", 4)));
}

TEST(WecomFrames, ClassifiesCommands) {
  auto kind = [](std::optional<std::string> cmd) {
    InFrame frame;
    frame.cmd = std::move(cmd);
    return classify(frame);
  };
  EXPECT_EQ(kind("aibot_msg_callback"), FrameKind::Callback);
  EXPECT_EQ(kind("aibot_msg_callbackx"), FrameKind::Unhandled);
  EXPECT_EQ(kind("disconnect"), FrameKind::Takeover);
  EXPECT_EQ(kind("aibot_event_disconnected"), FrameKind::Takeover);
  EXPECT_EQ(kind("x_disconnect"), FrameKind::Takeover);
  EXPECT_EQ(kind("aibot_event_callback"), FrameKind::Unhandled);
  EXPECT_EQ(kind(std::nullopt), FrameKind::Reply);
}

TEST(WecomFrames, ChatKeysBothWays) {
  MsgCallbackBody body;
  body.chatid = "c9";
  body.chattype = "group";
  EXPECT_EQ(chat_key(body), "group:c9");
  body.chattype = "Group";
  EXPECT_EQ(chat_key(body), "single:c9");
  EXPECT_EQ(chat_key(MsgCallbackBody{}), "single:");
  EXPECT_EQ(split_chat_key("group:g1"), (std::pair<std::string, std::uint8_t>{"g1", 2}));
  EXPECT_EQ(split_chat_key("single:u1"), (std::pair<std::string, std::uint8_t>{"u1", 1}));
  EXPECT_EQ(split_chat_key("other"), (std::pair<std::string, std::uint8_t>{"other", 0}));
  EXPECT_EQ(split_chat_key("group:single:x"), (std::pair<std::string, std::uint8_t>{"single:x", 2}));
}

TEST(WecomFrames, MessageContentByType) {
  MsgCallbackBody body;
  body.text = InTextPayload{"/new"};
  EXPECT_EQ(extract_message_content("text", body),
            std::make_pair(MessageContentType::Command, std::string("/new")));
  body.text = InTextPayload{" /new"};
  EXPECT_EQ(extract_message_content("text", body),
            std::make_pair(MessageContentType::Text, std::string(" /new")));
  EXPECT_EQ(extract_message_content("text", MsgCallbackBody{}),
            std::make_pair(MessageContentType::Text, std::string()));
  EXPECT_EQ(extract_message_content("image", body).second, "[Image]");
  EXPECT_EQ(extract_message_content("voice", body).first, MessageContentType::Voice);
  EXPECT_EQ(extract_message_content("video", body).second, "[Video]");
  EXPECT_EQ(extract_message_content("file", body).first, MessageContentType::File);
  EXPECT_EQ(extract_message_content("Image", body),
            std::make_pair(MessageContentType::Text, std::string("[Unsupported message type: Image]")));
}

// ---- the frame service stand-in ----

std::string req_id_of(const std::string& text) {
  auto json = Json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("headers")) return {};
  return json["headers"].value("req_id", "");
}

// Answers subscriptions as `answer` says (per connection, from 0), records
// every text frame the client sends, and sends what the test queues on the
// live connection. Each reply command is answered as WeCom does, with its
// req_id and errcode 0: at once, by the test (Manual), or held until the
// test flushes them, the latest first (Held), errcode 45009 for the first
// copy of each closing frame.
class WecomService {
 public:
  // Refuse: the bot's credentials refused (40058); Busy: a refusal that
  // may pass later.
  enum class Answer { Accept, Refuse, Busy, Silent, AcceptAfterNoise };
  // Twice: every answer (the subscription's too) sent twice, each reply's
  // closing frame refused over the rate at its first write. FifthLost: every
  // fifth reply frame received (the 5th, the 10th, ...) never answered, the
  // others taken at once.
  enum class Answers { AtOnce, Manual, Held, Twice, FifthLost };

  explicit WecomService(std::function<Answer(std::size_t)> answer)
      : answer_(std::move(answer)),
        server_([this](WsServerConn& conn) { serve(conn); }),
        tls_(channel::testing::trusted_test_ca(), server_.port()) {}

  ~WecomService() {
    {
      std::lock_guard hold(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(tls_.port()); }
  // Sends on the live (or next) subscribed connection.
  void push(std::string frame) {
    {
      std::lock_guard hold(mutex_);
      outgoing_.push_back(std::move(frame));
    }
    cv_.notify_all();
  }
  std::vector<std::string> received() {
    std::lock_guard hold(mutex_);
    return received_;
  }
  // Each reply frame received (cmd "aibot_respond_msg" or "aibot_send_msg"),
  // in order, and whether an answer to it was sent.
  struct ReplyFrame {
    Json frame;
    bool answered = false;
    std::size_t connection = 0;  // the subscription it came on, from 0
  };
  std::vector<ReplyFrame> reply_frames() {
    std::lock_guard hold(mutex_);
    return reply_frames_;
  }
  std::vector<std::string> received_cmd(std::string_view cmd) {
    std::vector<std::string> out;
    for (auto& text : received()) {
      auto json = Json::parse(text, nullptr, false);
      if (json.is_object() && json.value("cmd", "") == cmd) out.push_back(text);
    }
    return out;
  }
  std::size_t subscriptions() {
    std::lock_guard hold(mutex_);
    return subscriptions_;
  }
  std::size_t close_frames() {
    std::lock_guard hold(mutex_);
    return close_frames_;
  }
  std::size_t connections() const { return server_.connections(); }
  // From now on the live connection sends nothing at all (no answer, no
  // pong) while it stays open: a connection gone dead without a close.
  void go_dead() {
    std::lock_guard hold(mutex_);
    dead_ = true;
    answers_ = Answers::Manual;
  }
  // WebSocket pings received.
  std::size_t pings() {
    std::lock_guard hold(mutex_);
    return pings_;
  }
  void answer_commands(Answers how) {
    std::lock_guard hold(mutex_);
    answers_ = how;
  }
  // Sends the held answers, the one of the latest frame first.
  void flush() {
    {
      std::lock_guard hold(mutex_);
      for (auto it = held_.rbegin(); it != held_.rend(); ++it) outgoing_.push_back(*it);
      held_.clear();
    }
    cv_.notify_all();
  }
  std::size_t held() {
    std::lock_guard hold(mutex_);
    return held_.size();
  }

 private:
  void serve(WsServerConn& conn) {
    auto first = conn.read_text();
    if (!first) return;
    std::size_t index = 0;
    {
      std::lock_guard hold(mutex_);
      received_.push_back(*first);
      index = subscriptions_++;
      dead_ = false;  // a new connection lives
    }
    const auto answer = answer_(index);
    const std::string id = req_id_of(*first);
    if (answer == Answer::Silent) {
      while (conn.read()) {
      }
      return;
    }
    if (answer == Answer::Refuse || answer == Answer::Busy) {
      conn.send_text(answer == Answer::Refuse
                         ? R"({"headers":{"req_id":")" + id + R"("},"errcode":40058})"
                         : R"({"headers":{"req_id":")" + id + R"("},"errcode":-1,"errmsg":"system busy"})");
      while (conn.read_text()) {
      }
      return;
    }
    if (answer == Answer::AcceptAfterNoise) {
      conn.send_text(R"({"cmd":"aibot_msg_callback","headers":{"req_id":"other"},"body":{"msgid":"m0"}})");
      conn.send(2, "\x01\x02");
      conn.send_text(R"({"headers":{"req_id":")" + id + R"("}})");
    }
    conn.send_text(R"({"headers":{"req_id":")" + id + R"("},"errcode":0,"errmsg":"ok"})");
    bool twice = false;
    {
      std::lock_guard hold(mutex_);
      twice = answers_ == Answers::Twice;
    }
    if (twice) conn.send_text(R"({"headers":{"req_id":")" + id + R"("},"errcode":0,"errmsg":"ok"})");
    std::atomic<bool> ended{false};
    std::thread sender([&] {
      std::unique_lock hold(mutex_);
      for (;;) {
        cv_.wait(hold, [&] { return closing_ || ended.load() || !outgoing_.empty(); });
        if (closing_ || ended.load()) return;
        std::string frame = std::move(outgoing_.front());
        outgoing_.pop_front();
        hold.unlock();
        if (frame == "<drop>") {
          conn.drop();
        } else if (frame.starts_with("<ping>")) {
          conn.send(9, frame.substr(6));
        } else if (frame.starts_with("<pong>")) {
          conn.send(10, frame.substr(6));
        } else {
          conn.send_text(frame);
        }
        hold.lock();
      }
    });
    for (;;) {
      auto frame = conn.read();
      if (!frame) break;
      std::lock_guard hold(mutex_);
      if (frame->opcode == 1) {
        received_.push_back(frame->payload);
        answer_command(frame->payload, index);
      }
      if (frame->opcode == 10) pongs_.push_back(frame->payload);
      // A ping is answered as any WebSocket peer does, unless the service
      // plays a connection that went dead without closing.
      if (frame->opcode == 9) {
        ++pings_;
        if (!dead_) {
          outgoing_.push_back("<pong>" + frame->payload);
          cv_.notify_all();
        }
      }
      if (frame->opcode == 8) {
        ++close_frames_;
        break;
      }
    }
    ended.store(true);
    cv_.notify_all();
    sender.join();
  }

 public:
  std::vector<std::string> pongs() {
    std::lock_guard hold(mutex_);
    return pongs_;
  }

 private:
  // (mutex_ held)
  void answer_command(const std::string& text, std::size_t connection) {
    auto json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return;
    const std::string cmd = json.value("cmd", "");
    if (cmd != "aibot_respond_msg" && cmd != "aibot_send_msg") return;
    reply_frames_.push_back(
        ReplyFrame{json, answers_ != Answers::Manual && answers_ != Answers::Held, connection});
    if (answers_ == Answers::FifthLost && reply_frames_.size() % 5 == 0)
      reply_frames_.back().answered = false;
    if (!reply_frames_.back().answered && answers_ != Answers::Held) return;
    int errcode = 0;
    const bool closing = json["body"].value("stream", Json::object()).value("finish", false);
    if ((answers_ == Answers::Held || answers_ == Answers::Twice) && closing &&
        refused_closings_.insert(text).second)
      errcode = 45009;
    std::string reply = R"({"headers":{"req_id":")" + req_id_of(text) + R"("},"errcode":)" +
                        std::to_string(errcode) + R"(,"errmsg":")" +
                        (errcode ? "api freq out of limit" : "ok") + R"("})";
    if (answers_ == Answers::Held) {
      held_.push_back(std::move(reply));
    } else if (answers_ == Answers::Twice) {
      outgoing_.push_back(reply);
      outgoing_.push_back(std::move(reply));
      cv_.notify_all();
    } else {
      outgoing_.push_back(std::move(reply));
      cv_.notify_all();
    }
  }

  std::function<Answer(std::size_t)> answer_;
  Answers answers_ = Answers::AtOnce;
  std::vector<std::string> held_;
  std::vector<ReplyFrame> reply_frames_;
  std::set<std::string> refused_closings_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool dead_ = false;
  std::size_t pings_ = 0;
  std::deque<std::string> outgoing_;
  std::vector<std::string> received_;
  std::vector<std::string> pongs_;
  std::size_t subscriptions_ = 0;
  std::size_t close_frames_ = 0;
  WsStandIn server_;
  http::testing::TlsFront tls_;
};

PluginConfig wecom_config(std::string bot_id = "bot-1", std::string secret = "sec-1") {
  PluginConfig config;
  config.credentials.bot_id = std::move(bot_id);
  config.credentials.secret = std::move(secret);
  return config;
}

struct Harness {
  explicit Harness(std::function<WecomService::Answer(std::size_t)> answer,
                   std::function<bool(std::chrono::milliseconds)> instant = {})
      : service(std::move(answer)),
        clock(std::make_shared<GateClock>(std::move(instant))),
        plugin(WecomEndpoint{.url = service.url(), .clock = clock, .retry_random = [jitter = jitter] {
                               return jitter->load();
                             }}) {
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
    incoming_tx = std::move(tx);
    incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  }
  ~Harness() { rt.run(plugin.stop()); }

  PluginCallbacks callbacks() {
    PluginCallbacks cb;
    cb.message_tx = incoming_tx;
    cb.connection_lost = [this](std::string reason) {
      std::lock_guard hold(mutex);
      lost.push_back(std::move(reason));
    };
    cb.working_again = [this] { ++taken_again; };
    return cb;
  }
  ChannelResult<void> init(PluginConfig config = wecom_config()) {
    return rt.run(plugin.initialize(std::move(config), callbacks()));
  }
  std::optional<UnifiedIncomingMessage> next_message() {
    auto rx = incoming_rx;
    auto recv = [rx]() -> boost::asio::awaitable<std::optional<UnifiedIncomingMessage>> {
      co_return co_await rx->recv();
    };
    return rt.run(recv());
  }
  std::vector<std::string> lost_reasons() {
    std::lock_guard hold(mutex);
    return lost;
  }

  WecomService service;
  // The retry waits' random part (none unless a test sets it).
  std::shared_ptr<std::atomic<double>> jitter = std::make_shared<std::atomic<double>>(0.0);
  std::shared_ptr<GateClock> clock;
  TestRuntime rt;
  WecomPlugin plugin;
  IncomingSender incoming_tx;
  std::shared_ptr<IncomingReceiver> incoming_rx;
  std::mutex mutex;
  std::vector<std::string> lost;
  std::atomic<int> taken_again{0};  // working_again calls
};

auto always(WecomService::Answer a) {
  return [a](std::size_t) { return a; };
}

TEST(WecomPlugin, InitializeSubscribesOnceAndSkipsFramesBeforeTheAnswer) {
  Harness h(always(WecomService::Answer::AcceptAfterNoise));
  auto init = h.init();
  ASSERT_TRUE(init) << init.error().display();
  EXPECT_EQ(h.plugin.status(), PluginStatus::Ready);
  ASSERT_TRUE(h.plugin.bot_info());
  EXPECT_EQ(h.plugin.bot_info()->bot_name, "WeCom Bot");
  auto subs = h.service.received_cmd("aibot_subscribe");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(req_id_of(subs[0]).starts_with("sub_"));
  EXPECT_NE(subs[0].find(R"("body":{"bot_id":"bot-1","secret":"sec-1"})"), std::string::npos);
  // The probe is closed again and nothing of it reached the queue.
  EXPECT_TRUE(wait_until([&] { return h.service.close_frames() == 1; }));
  EXPECT_EQ(h.incoming_rx->size(), 0u);
}

TEST(WecomPlugin, CredentialsFromFurtherKeysAndMissingOnes) {
  Harness h(always(WecomService::Answer::Accept));
  PluginConfig extra;
  extra.credentials.extra["bot_id"] = "bot-x";
  extra.credentials.secret = "s";
  EXPECT_TRUE(h.init(extra));
  PluginConfig none;
  none.credentials.secret = "s";
  auto missing = h.init(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid plugin configuration: Missing WeCom bot_id");
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  PluginConfig number;
  number.credentials.bot_id = "b";
  number.credentials.extra["secret"] = 5;
  EXPECT_EQ(h.init(number).error().display(), "Invalid plugin configuration: Missing WeCom secret");
}

TEST(WecomPlugin, RefusedSubscriptionIsAConfigurationError) {
  Harness h(always(WecomService::Answer::Refuse));
  auto init = h.init();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().display(),
            "Invalid plugin configuration: WeCom subscribe rejected (errcode 40058): ");
  EXPECT_EQ(h.plugin.last_error(),
            "Credential validation failed: Invalid plugin configuration: WeCom subscribe rejected (errcode "
            "40058): ");
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
}

TEST(WecomPlugin, UnansweredSubscriptionTimesOut) {
  Harness h(always(WecomService::Answer::Silent), [](auto d) { return d == kSubscribeTimeout; });
  auto init = h.init();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().display(), "Plugin connection failed: WeCom subscribe timed out");
}

TEST(WecomPlugin, UnreachableServiceIsAConnectionFailure) {
  GateClock clock;
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(4);
  WecomPlugin plugin(WecomEndpoint{.url = "wss://127.0.0.1:" + std::to_string(http::testing::closed_port()),
                                   .clock = std::make_shared<GateClock>()});
  TestRuntime rt;
  PluginCallbacks cb;
  cb.message_tx = tx;
  auto init = rt.run(plugin.initialize(wecom_config(), cb));
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().display().starts_with("Plugin connection failed: WeCom WS connect failed: "));
}

// WeCom busy for longer than any count of attempts: the loop subscribes on
// at the longest wait, the bot shown failing with WeCom's answer, and the
// first subscription accepted shows it running again.
TEST(WecomPlugin, RefusedSubscriptionsAreWaitedOutAndTheStatusShowsItMeanwhile) {
  // The probe is accepted, the next twelve subscriptions are refused, then
  // WeCom is back.
  std::atomic<bool> back{false};
  Harness h(
      [&back](std::size_t i) {
        return i == 0 || back.load() ? WecomService::Answer::Accept : WecomService::Answer::Busy;
      },
      [](auto d) { return d != kSubscribeTimeout; });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() >= 13u; }));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  const auto why = h.plugin.last_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("WeCom subscribe"), std::string::npos) << *why;
  back = true;
  ASSERT_TRUE(wait_until([&] { return h.plugin.status() == PluginStatus::Running; }));
  EXPECT_EQ(h.plugin.last_error(), std::nullopt);
  EXPECT_TRUE(h.lost_reasons().empty());
  using std::chrono::milliseconds;
  auto sleeps = h.clock->sleeps();
  std::erase(sleeps, std::chrono::milliseconds(kSubscribeTimeout));
  ASSERT_GE(sleeps.size(), 11u);
  EXPECT_EQ(std::vector<milliseconds>(sleeps.begin(), sleeps.begin() + 11),
            (std::vector<milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}));
}

// Credentials that WeCom refuses later (a secret changed at WeCom) end the
// loop at the first refusal, with WeCom's answer as the last error.
TEST(WecomPlugin, RefusedCredentialsEndTheLoopAtOnce) {
  Harness h(
      [](std::size_t i) { return i == 0 ? WecomService::Answer::Accept : WecomService::Answer::Refuse; },
      [](auto d) { return d != kSubscribeTimeout; });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return !h.lost_reasons().empty(); }));
  const std::string why = "WeCom bot credentials refused: WeCom subscribe rejected (errcode 40058): ";
  EXPECT_EQ(h.lost_reasons(), std::vector<std::string>{why});
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  EXPECT_EQ(h.plugin.last_error(), why);
  EXPECT_EQ(h.service.subscriptions(), 2u);
  auto sleeps = h.clock->sleeps();
  std::erase(sleeps, std::chrono::milliseconds(kSubscribeTimeout));
  EXPECT_TRUE(sleeps.empty());
}

TEST(WecomPlugin, LostSessionsCountFromTheirSubscription) {
  // Connections 1 and 2 are accepted and then dropped; 3 is refused; 4 stays.
  Harness h([](std::size_t i) { return i == 3 ? WecomService::Answer::Busy : WecomService::Answer::Accept; },
            [](auto d) { return d != kHeartbeatPeriod && d != kSubscribeTimeout; });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() == n; }));
    h.service.push("<drop>");
  }
  ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() == 5; }));
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kHeartbeatPeriod) == 1; }));
  auto sleeps = h.clock->sleeps();
  std::erase(sleeps, std::chrono::milliseconds(kHeartbeatPeriod));
  std::erase(sleeps, std::chrono::milliseconds(kSubscribeTimeout));
  // Lost: 2 s; lost again: 2 s; refused after it: 4 s.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2s, 2s, 4s}));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
}

TEST(WecomPlugin, HeartbeatAfterAFullPeriodAndPongsCarryThePayload) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kHeartbeatPeriod) == 1; }));
  EXPECT_TRUE(h.service.received_cmd("ping").empty());
  h.service.push("<ping>abc");
  ASSERT_TRUE(wait_until([&] { return !h.service.pongs().empty(); }));
  EXPECT_EQ(h.service.pongs()[0], "abc");
  h.clock->release(kHeartbeatPeriod);
  ASSERT_TRUE(wait_until([&] { return h.service.received_cmd("ping").size() == 1; }));
  const auto ping = h.service.received_cmd("ping")[0];
  EXPECT_TRUE(req_id_of(ping).starts_with("ping_"));
  EXPECT_EQ(Json::parse(ping).size(), 2u);
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kHeartbeatPeriod) == 1; }));
}

std::string callback(std::string req_id, std::string msgid, std::string chat, std::string type,
                     std::string text) {
  return R"({"cmd":"aibot_msg_callback","headers":{"req_id":")" + req_id + R"("},"body":{"msgid":")" + msgid +
         R"(","chatid":")" + chat + R"(","chattype":")" + type +
         R"(","from":{"userid":"u7"},"msgtype":"text",)" + R"("text":{"content":")" + text + R"("}}})";
}

// The journal's commits: the first one is held until the test releases it;
// each records how many messages it stored.
class HeldIntakeRepository final : public testing::MemoryPluginRepository {
 public:
  R<std::vector<std::optional<std::int64_t>>> keep_intake(std::vector<db::IntakeKeep> items, std::int64_t,
                                                          std::int64_t) const override {
    auto* self = const_cast<HeldIntakeRepository*>(this);
    bool first = false;
    {
      std::lock_guard hold(self->mutex_);
      first = self->groups_.empty();
      self->groups_.push_back(items.size());
    }
    if (first) co_await self->release_.wait();
    std::vector<std::optional<std::int64_t>> seqs;
    for (std::size_t i = 0; i < items.size(); ++i) seqs.emplace_back(++self->seq_);
    co_return seqs;
  }
  void release() { release_.set(); }
  std::vector<std::size_t> groups() const {
    std::lock_guard hold(mutex_);
    return groups_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> groups_;  // guarded by mutex_
  std::int64_t seq_ = 0;             // on the journal's one task at a time
  common::async::Event release_;
};

// WeCom waits for no acknowledgement of a callback: while the journal
// stores the first message, the session reads the burst behind it (a ping
// after it is answered), and the messages read meanwhile go together in
// the next commit, in their order.
TEST(WecomPlugin, ABurstIsReadOnWhileTheJournalKeepsAndSharesItsCommits) {
  Harness h(always(WecomService::Answer::Accept));
  auto repo = std::make_shared<HeldIntakeRepository>();
  auto journal = std::make_shared<IntakeJournal>(repo, h.rt.io().get_executor());
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
  h.incoming_tx = IncomingSender(std::move(tx), journal);
  h.incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i) {
    const auto n = std::to_string(i);
    h.service.push(callback("cb-" + n, "m" + n, "g1", "group", "burst " + n));
  }
  h.service.push("<ping>behind the burst");
  ASSERT_TRUE(wait_until([&] { return !h.service.pongs().empty(); }))
      << ::testing::PrintToString(repo->groups());
  EXPECT_EQ(h.service.pongs()[0], "behind the burst");
  ASSERT_FALSE(repo->groups().empty());

  repo->release();
  for (int i = 0; i < kBurst; ++i) {
    auto message = h.next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content.text, "burst " + std::to_string(i));
    EXPECT_EQ(message->intake_seq, i + 1);
  }
  // The held one, the callbacks handed over while it was held, and the
  // last one (it may still wait in the reader's hand-off when the ping is
  // answered): a commit a message before.
  const auto groups = repo->groups();
  EXPECT_LE(groups.size(), 3U) << ::testing::PrintToString(groups);
  EXPECT_EQ(std::accumulate(groups.begin(), groups.end(), std::size_t{0}), std::size_t{kBurst});
}

TEST(WecomPlugin, UnreadableFramesAreSkippedAndTheCallbacksAfterThemHandled) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  h.service.push("not json");
  h.service.push(R"({"cmd":["aibot_msg_callback"]})");
  h.service.push(R"({"cmd":"aibot_msg_callback","body":[1]})");
  h.service.push(R"({"cmd":"aibot_msg_callback","body":{"msgid":7}})");
  h.service.push(callback("cb-9", "m9", "g1", "group", "after them"));
  auto message = h.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, "m9");
  EXPECT_EQ(message->content.text, "after them");
}

TEST(WecomPlugin, ACallbackWithoutASenderIsRefused) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  h.service.push(
      R"({"cmd":"aibot_msg_callback","headers":{"req_id":"cb-1"},"body":{"msgid":"m1","chatid":"g1",)"
      R"("chattype":"group","msgtype":"text","text":{"content":"nobody"}}})");
  h.service.push(
      R"({"cmd":"aibot_msg_callback","headers":{"req_id":"cb-2"},"body":{"msgid":"m2","chatid":"g1",)"
      R"("chattype":"group","from":{"userid":" "},"msgtype":"text","text":{"content":"blank"}}})");
  h.service.push(callback("cb-3", "m3", "g1", "group", "somebody"));
  auto message = h.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, "m3");
  EXPECT_EQ(message->user.id, "u7");
  // The refused callbacks are no reply target either.
  UnifiedOutgoingMessage reply;
  reply.text = "...";
  reply.opens_stream = true;
  auto sent = h.rt.run(h.plugin.send_message("group:g1", reply));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_TRUE(sent->starts_with("cb-3|stream_")) << *sent;
}

TEST(WecomPlugin, CallbacksBecomeMessagesOnceAndRepliesStreamToThem) {
  Harness h(always(WecomService::Answer::Accept));
  // The journal judges what was seen: a repeated callback is kept once.
  testing::ChannelDb db;
  auto journal = std::make_shared<IntakeJournal>(db.repo(), h.rt.io().get_executor());
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
  h.incoming_tx = IncomingSender(std::move(tx), journal);
  h.incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  h.service.push(callback("cb-1", "m1", "g1", "group", "hello"));
  h.service.push(callback("cb-1", "m1", "g1", "group", "hello"));  // a repeat
  h.service.push(
      R"({"cmd":"aibot_msg_callback","headers":{"req_id":"cb-2"},"body":{"msgid":"m2","chatid":"g1",)"
      R"("chattype":"group","from":{"userid":"u8"},"text":{"content":"/new"}}})");
  h.service.push(R"({"cmd":"aibot_msg_callback","body":{"msgtype":"image","from":{"userid":"u8"}}})");
  h.service.push(R"({"cmd":"aibot_msg_callback","body":{"msgtype":"image","from":{"userid":"u8"}}})");
  h.service.push("not json");
  h.service.push(R"({"cmd":"aibot_msg_callback","body":[1]})");
  h.service.push(R"({"errcode":40001,"errmsg":"bad","headers":{"req_id":"req_x"}})");
  h.service.push(R"({"cmd":"aibot_event_callback"})");

  auto first = h.next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "m1");
  EXPECT_EQ(first->chat_id, "group:g1");
  EXPECT_EQ(first->user.id, "u7");
  EXPECT_EQ(first->user.display_name, "u7");
  EXPECT_EQ(first->content.text, "hello");
  EXPECT_EQ(first->platform, PluginType::Wecom);
  auto second = h.next_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "m2");
  EXPECT_EQ(second->content.content_type, MessageContentType::Command);
  EXPECT_EQ(second->user.id, "u8");
  for (int i = 0; i < 2; ++i) {  // no msgid: never taken for a repeat
    auto image = h.next_message();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->chat_id, "single:");
    EXPECT_EQ(image->content.text, "[Image]");
  }

  // The reply answers the chat's latest callback as a stream.
  UnifiedOutgoingMessage placeholder;
  placeholder.text = "...";
  placeholder.opens_stream = true;
  auto sent = h.rt.run(h.plugin.send_message("group:g1", placeholder));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_TRUE(sent->starts_with("cb-2|stream_"));
  UnifiedOutgoingMessage grown;
  grown.text = "partial";
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("group:g1", *sent, grown)));
  UnifiedOutgoingMessage last;
  last.text = "done";
  last.buttons = ButtonRows{{{"Regenerate", "chat.regenerate", {}}, {"Continue", "chat.continue", {}}}};
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("group:g1", *sent, last)));
  const std::string stream_id = sent->substr(5);
  ASSERT_TRUE(wait_until([&] { return h.service.received_cmd("aibot_respond_msg").size() == 3; }));
  auto frames = h.service.received_cmd("aibot_respond_msg");
  EXPECT_EQ(frames[0], R"({"cmd":"aibot_respond_msg","headers":{"req_id":"cb-2"},"body":{"msgtype":"stream",)"
                       R"("stream":{"id":")" +
                           stream_id + R"(","finish":false,"content":"..."}}})");
  EXPECT_NE(frames[1].find(R"("finish":false,"content":"partial")"), std::string::npos);
  EXPECT_NE(frames[2].find(R"("finish":true,"content":"done\n\n[Regenerate / Continue]")"),
            std::string::npos);

  // Another chat, and a reply with an (empty) button list: markdown.
  UnifiedOutgoingMessage other;
  other.text = "note";
  auto md = h.rt.run(h.plugin.send_message("single:u9", other));
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->starts_with("wecom_msg_"));
  other.buttons = ButtonRows{};
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("group:g1", other)));
  // Not a stream: an edit on the way sends nothing, the final one (with its
  // buttons) goes as a message of its own, after the others.
  UnifiedOutgoingMessage on_the_way;
  on_the_way.text = "partial";
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("single:u9", *md, on_the_way)));
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("single:u9", *md, other)));
  ASSERT_TRUE(wait_until([&] { return h.service.received_cmd("aibot_send_msg").size() == 3; }));
  auto mds = h.service.received_cmd("aibot_send_msg");
  EXPECT_NE(mds[0].find(
                R"("body":{"chatid":"u9","chat_type":1,"msgtype":"markdown","markdown":{"content":"note"}})"),
            std::string::npos);
  EXPECT_NE(mds[1].find(R"("chatid":"g1","chat_type":2)"), std::string::npos);
  EXPECT_NE(mds[2].find(R"("chatid":"u9","chat_type":1,"msgtype":"markdown","markdown":{"content":"note"})"),
            std::string::npos)
      << mds[2];
  EXPECT_EQ(h.service.received_cmd("aibot_respond_msg").size(), 3u);
  EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  h.rt.run(journal->stop());
}

TEST(WecomPlugin, RepliesStayWithinTheByteLimit) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  UnifiedOutgoingMessage exact;
  exact.text = std::string(4000, 'a');
  UnifiedOutgoingMessage over;
  over.text = std::string(4001, 'b');
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("x", exact)));
  ASSERT_TRUE(h.rt.run(h.plugin.send_message("x", over)));
  ASSERT_TRUE(wait_until([&] { return h.service.received_cmd("aibot_send_msg").size() == 2; }));
  auto mds = h.service.received_cmd("aibot_send_msg");
  EXPECT_EQ(Json::parse(mds[0])["body"]["markdown"]["content"], std::string(4000, 'a'));
  EXPECT_EQ(Json::parse(mds[1])["body"]["markdown"]["content"], std::string(3997, 'b') + "...");
}

TEST(WecomPlugin, TakeoverEndsTheTaskForGood) {
  Harness h(always(WecomService::Answer::Accept),
            [](auto d) { return d != kHeartbeatPeriod && d != kSubscribeTimeout; });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() == 2; }));
  h.service.push(R"({"cmd":"aibot_event_disconnected_by_other","headers":{"req_id":"x"}})");
  ASSERT_TRUE(wait_until([&] { return !h.lost_reasons().empty(); }));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  EXPECT_EQ(h.plugin.last_error(), std::string(kTakeoverText));
  UnifiedOutgoingMessage reply;
  reply.text = "x";
  // The loss is told just before the loop's task ends and closes its queue.
  ChannelResult<std::string> after;
  ASSERT_TRUE(wait_until([&] {
    after = h.rt.run(h.plugin.send_message("single:u", reply));
    return !after.has_value();
  }));
  EXPECT_EQ(after.error().display(), "Plugin connection failed: WeCom connection is not running");
  EXPECT_EQ(h.service.subscriptions(), 2u);
  std::vector<std::chrono::milliseconds> backoff;
  for (auto d : h.clock->sleeps()) {
    if (d != kHeartbeatPeriod && d != kSubscribeTimeout) backoff.push_back(d);
  }
  EXPECT_TRUE(backoff.empty());

  // Stop, initialise and start again: running, with the takeover text kept.
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
  EXPECT_EQ(h.plugin.last_error(), std::string(kTakeoverText));
}

TEST(WecomPlugin, StopClosesTheSessionAndEndsTheTask) {
  Harness h(always(WecomService::Answer::Accept));
  UnifiedOutgoingMessage reply;
  reply.text = "x";
  EXPECT_EQ(h.rt.run(h.plugin.send_message("single:u", reply)).error().display(),
            "Platform API error: Plugin not initialized");
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kHeartbeatPeriod) == 1; }));
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Stopped);
  ASSERT_TRUE(wait_until([&] { return h.service.close_frames() == 2; }));  // the probe's and the session's
  EXPECT_EQ(h.clock->waiting(kHeartbeatPeriod), 0u);
  EXPECT_EQ(h.rt.run(h.plugin.send_message("single:u", reply)).error().display(),
            "Platform API error: Plugin not initialized");
  auto again = h.rt.run(h.plugin.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Invalid plugin configuration: WeCom plugin not initialized");
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  EXPECT_TRUE(h.lost_reasons().empty());
}

TEST(WecomPlugin, StopDuringBackOffEndsAtOnce) {
  Harness h([](std::size_t i) { return i == 0 ? WecomService::Answer::Accept : WecomService::Answer::Busy; },
            [](auto) { return false; });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::seconds(2)) == 1; }));
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  EXPECT_EQ(h.clock->waiting(std::chrono::seconds(2)), 0u);
  EXPECT_EQ(h.service.subscriptions(), 2u);
  EXPECT_TRUE(h.lost_reasons().empty());
}

TEST(WecomPlugin, QueuedFramesWaitForTheNextSession) {
  // Connection 1 is dropped; while the loop backs off the plugin queues two
  // replies, whose sends wait for WeCom's answers; they go out in order on
  // connection 2.
  Harness h(always(WecomService::Answer::Accept), [](auto) { return false; });
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(kHeartbeatPeriod) == 1; }));
  h.service.push("<drop>");
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::seconds(2)) == 1; }));
  std::vector<std::future<ChannelResult<std::string>>> sends;
  for (const char* text : {"one", "two"}) {
    UnifiedOutgoingMessage m;
    m.text = text;
    sends.push_back(
        boost::asio::co_spawn(h.rt.io(), h.plugin.send_message("single:u", m), boost::asio::use_future));
    // (Started in this order on the runtime's one thread: queued so.)
  }
  EXPECT_TRUE(h.service.received_cmd("aibot_send_msg").empty());
  h.clock->release(std::chrono::seconds(2));
  for (auto& sent : sends) {
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(sent.get());
  }
  ASSERT_TRUE(wait_until([&] { return h.service.received_cmd("aibot_send_msg").size() == 2; }));
  auto mds = h.service.received_cmd("aibot_send_msg");
  EXPECT_NE(mds[0].find("\"one\""), std::string::npos);
  EXPECT_NE(mds[1].find("\"two\""), std::string::npos);
}

// The plugin running with its commands answered `how`, and callback "cb-1"
// of chat "group:g1" taken in.
void start_with_callback(Harness& h, WecomService::Answers how) {
  h.service.answer_commands(how);
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  h.service.push(callback("cb-1", "m1", "g1", "group", "hello"));
  ASSERT_TRUE(h.next_message());
}

// A reply to the latest callback of `chat`: the placeholder "...", the
// texts of `edits`, then the closing "done" with a button, whose edit ends
// once WeCom took the frame or it is pending (in `closing`, when given; the
// reply's message id in `id`).
void reply_ending_done(Harness& h, const std::string& chat, std::vector<std::string> edits = {},
                       std::future<ChannelResult<void>>* closing = nullptr, std::string* id = nullptr) {
  UnifiedOutgoingMessage placeholder;
  placeholder.text = "...";
  placeholder.opens_stream = true;
  auto sent = h.rt.run(h.plugin.send_message(chat, placeholder));
  ASSERT_TRUE(sent) << sent.error().display();
  if (id) *id = *sent;
  for (auto& text : edits) {
    UnifiedOutgoingMessage grown;
    grown.text = std::move(text);
    ASSERT_TRUE(h.rt.run(h.plugin.edit_message(chat, *sent, grown)));
  }
  UnifiedOutgoingMessage last;
  last.text = "done";
  last.buttons = ButtonRows{{{"Regenerate", "chat.regenerate", {}}}};
  auto ended =
      boost::asio::co_spawn(h.rt.io(), h.plugin.edit_message(chat, *sent, last), boost::asio::use_future);
  if (closing) *closing = std::move(ended);
}

// The closing edit ended as pending (refused for now, written again by the
// task); how it ends in the end, in a future.
std::future<ChannelResult<void>> pending_end(Harness& h, std::future<ChannelResult<void>>& closing,
                                             const std::string& chat, const std::string& id) {
  EXPECT_EQ(closing.wait_for(60s), std::future_status::ready);
  const auto pending = closing.get();
  EXPECT_FALSE(pending);
  if (!pending) {
    EXPECT_TRUE(pending.error().is_edit_pending()) << pending.error().display();
  }
  return boost::asio::co_spawn(h.rt.io(), h.plugin.edit_settled(chat, id), boost::asio::use_future);
}

// A reply's last frame on the wire whose answer is late: its answer wait
// ends, the connection is asked for a sign of life (a ping) and sends one
// (a callback of another chat, read before the wait for it ends), so it is
// kept. Nothing is written again meanwhile.
void late_answer_heard_alive(Harness& h) {
  static int said = 0;
  const auto frames = h.service.received_cmd("aibot_respond_msg").size();
  const auto pings = h.service.pings();
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::milliseconds(kAnswerWait)) >= 1; }));
  h.clock->release(std::chrono::milliseconds(kAnswerWait));
  ASSERT_TRUE(wait_until([&] { return h.service.pings() == pings + 1; }));
  const std::string n = std::to_string(++said);
  h.service.push(callback("cb-alive" + n, "m-alive" + n, "g-alive", "group", "still here"));
  ASSERT_TRUE(h.next_message());
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::milliseconds(kAnswerWait)) >= 1; }));
  const auto subscriptions = h.service.subscriptions();
  h.clock->release(std::chrono::milliseconds(kAnswerWait));
  // (Looked at behind a callback: the wait's end was handled.)
  h.service.push(callback("cb-alive" + n + "b", "m-alive" + n + "b", "g-alive", "group", "still"));
  ASSERT_TRUE(h.next_message());
  EXPECT_EQ(h.service.subscriptions(), subscriptions);
  EXPECT_EQ(h.service.received_cmd("aibot_respond_msg").size(), frames);
}

// A message of one piece (a notice, a command's answer) to a chat that sent
// a callback answers it with a stream closed in its one frame, never one
// left open (WeCom would show it as an answer still being written); it
// takes no edits. Over the rate it is written again, as a reply's closing
// frame is. A reply's placeholder after it still opens a stream of its own.
TEST(WecomPlugin, AMessageOfOnePieceIsAStreamClosedInItsOneFrame) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  const auto answer = [&](std::int64_t errcode) {
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) + "}");
  };
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  h.jitter->store(0.1);
  const std::chrono::milliseconds first_wait =
      *DeliveryRetry([] { return 0.1; }).next_transient(std::nullopt);

  UnifiedOutgoingMessage notice;
  notice.text = "the message could not be saved: the disk is full";
  // Sent once WeCom took it.
  auto sending =
      boost::asio::co_spawn(h.rt.io(), h.plugin.send_message("group:g1", notice), boost::asio::use_future);
  ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
  const Json closed = Json::parse(frames()[0]);
  EXPECT_EQ(closed["headers"]["req_id"], "cb-1");
  EXPECT_EQ(closed["body"]["msgtype"], "stream");
  EXPECT_EQ(closed["body"]["stream"]["finish"], true);
  EXPECT_EQ(closed["body"]["stream"]["content"], "the message could not be saved: the disk is full");

  answer(45009);
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(first_wait) == 1; }));
  EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout);
  h.clock->release(first_wait);
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  EXPECT_EQ(frames()[1], frames()[0]);
  answer(0);
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(sent->find('|'), std::string::npos) << *sent;
  // No edit reaches a closed stream.
  UnifiedOutgoingMessage grown;
  grown.text = "more";
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("group:g1", *sent, grown)));
  EXPECT_EQ(frames().size(), 2u);

  std::future<ChannelResult<void>> closing;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &closing));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 3; }));
  const Json opened = Json::parse(frames()[2]);
  EXPECT_EQ(opened["body"]["stream"]["finish"], false);
  EXPECT_EQ(opened["body"]["stream"]["content"], "...");
  EXPECT_NE(opened["body"]["stream"]["id"], closed["body"]["stream"]["id"]);
  answer(0);
  ASSERT_TRUE(wait_until([&] { return frames().size() == 4; }));
  EXPECT_NE(frames()[3].find(R"("finish":true,"content":"done)"), std::string::npos) << frames()[3];
  answer(0);
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(h.service.received_cmd("aibot_send_msg").empty());
}

// A command over the caller's rate is answered with errcode 45009. The
// frame that ends a reply is written again after the waits of the retry
// policy (on the injected clock, no jitter) until a minute of waiting has
// passed; a streaming frame so refused is not. The frames of one reply go
// one at a time, each after the answer to the one before.
TEST(WecomPlugin, AClosingFrameRefusedAsOverTheRateIsWrittenAgainAfterTheWait) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  const auto answer = [&](std::int64_t errcode) {
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) +
                   R"(,"errmsg":"api freq out of limit"})");
  };
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  // Handled up to here: a callback after the answers has come through.
  int said = 1;
  const auto settled = [&] {
    ++said;
    const std::string n = std::to_string(said);
    h.service.push(callback("cb-x" + n, "mx" + n, "g2", "group", "later"));
    return h.next_message().has_value();
  };
  // The waits the policy gives, in order, until it gives up (a fixed jitter
  // keeps them apart from the heartbeat's 30 s and the answer's 10 s).
  h.jitter->store(0.1);
  std::vector<std::chrono::milliseconds> waits;
  {
    DeliveryRetry expected([] { return 0.1; });
    while (auto wait = expected.next_transient(std::nullopt)) waits.push_back(*wait);
  }
  ASSERT_EQ(waits.front(), 1050ms);
  ASSERT_EQ(waits.back(), 31500ms);
  ASSERT_GE(std::accumulate(waits.begin(), waits.end(), 0ms), kRetrySpan);

  std::future<ChannelResult<void>> edited;
  std::string reply_id;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &edited, &reply_id));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames().size(), 1u);  // the closing frame waits for the placeholder's answer

  answer(45009);  // the placeholder: not written again; the closing frame goes
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  const std::string closing = frames()[1];
  ASSERT_NE(closing.find(R"("finish":true)"), std::string::npos) << closing;
  std::future<ChannelResult<void>> given_up;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    answer(45009);  // the closing frame (then each of its resends)
    ASSERT_TRUE(wait_until([&] { return h.clock->waiting(waits[i]) == 1; })) << i;
    // Its edit ends at the first refusal as pending (the relay goes on);
    // the frame's end is waited for beside it.
    if (i == 0) given_up = pending_end(h, edited, "group:g1", reply_id);
    EXPECT_EQ(given_up.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(frames().size(), 2 + i);
    h.clock->release(waits[i]);
    ASSERT_TRUE(wait_until([&] { return frames().size() == 3 + i; })) << i;
    EXPECT_EQ(frames().back(), closing);
  }
  answer(45009);  // past the span: given up
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames().size(), 2 + waits.size());
  // The edit ends as one that may pass later, but not to be waited for
  // again by the relay: the connection has had the policy's retries.
  ASSERT_EQ(given_up.wait_for(60s), std::future_status::ready);
  const auto later = given_up.get();
  ASSERT_FALSE(later);
  EXPECT_TRUE(is_transient(later.error())) << later.error().display();
  EXPECT_TRUE(outbox_keeps(later.error()));
  EXPECT_EQ(DeliveryRetry().next(later.error()), std::nullopt);
  // WeCom named no wait: whoever keeps the reply tries it by its own waits,
  // not after a retry time of the connection's own making.
  EXPECT_TRUE(later.error().retries_spent());
  EXPECT_EQ(later.error().retry_after(), std::nullopt);

  // An answer of success ends the frame's wait; another error is only logged
  // (the closing edit refused for good).
  std::future<ChannelResult<void>> refused;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &refused));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 3 + waits.size(); }));
  answer(0);
  ASSERT_TRUE(wait_until([&] { return frames().size() == 4 + waits.size(); }));
  answer(40001);
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames().size(), 4 + waits.size());
  ASSERT_EQ(refused.wait_for(60s), std::future_status::ready);
  const auto for_good = refused.get();
  ASSERT_FALSE(for_good);
  EXPECT_FALSE(is_transient(for_good.error())) << for_good.error().display();
}

// A closing frame refused for now when the connection is replaced: it is
// written again on the next connection, and the reply closes. Its answer
// there comes late: the connection, alive (it answers the ping its answer
// wait sends), is kept and the frame not written again; the late answer
// ends the reply.
TEST(WecomPlugin, ARefusedClosingFrameIsWrittenAgainOnTheNextConnection) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  h.jitter->store(0.1);
  const auto answer = [&](std::int64_t errcode) {
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) +
                   R"(,"errmsg":"api freq out of limit"})");
  };
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  std::future<ChannelResult<void>> edited;
  std::string reply_id;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &edited, &reply_id));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
  answer(0);  // the placeholder; the closing frame goes
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  const std::string closing = frames()[1];
  ASSERT_NE(closing.find(R"("finish":true)"), std::string::npos) << closing;
  answer(45009);
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(1050ms) == 1; }));
  // The reply is not over while its closing frame was not taken (a stop or
  // a crash now leaves it open for the next start); its edit is pending.
  auto ended = pending_end(h, edited, "group:g1", reply_id);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  // The connection is replaced before the resend is due.
  h.service.push("<drop>");
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(2100ms) == 1; }));  // the reconnect's wait
  h.clock->release(2100ms);
  ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() == 3u && frames().size() == 3; }));
  EXPECT_EQ(frames()[2], closing);
  // Its answer is late: a sign of life asked for, and heard.
  ASSERT_NO_FATAL_FAILURE(late_answer_heard_alive(h));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  answer(0);
  // Taken: the reply is over, its frame written once on this connection.
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const auto result = ended.get();
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_EQ(frames().size(), 3u);
  EXPECT_EQ(h.service.subscriptions(), 3u);
}

// A stop while a refused closing frame waits for its rewrite: the wait for
// the pending edit ends as one that may pass later, so the reply stays open
// (in the open replies' file) for the next start instead of called done.
TEST(WecomPlugin, AStopWhileTheClosingFrameWaitsLeavesTheReplyUnfinished) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  h.jitter->store(0.1);
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  std::future<ChannelResult<void>> edited;
  std::string reply_id;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &edited, &reply_id));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":45009,"errmsg":"api freq out of limit"})");
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(1050ms) == 1; }));
  auto ended = pending_end(h, edited, "group:g1", reply_id);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const auto result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_transient(result.error())) << result.error().display();
}

// The server's stop comes within 5 s (its notice). WeCom may answer however
// late, and a reply's closing frame answered after the stop would be
// written again by the next start: from the notice on nothing is written,
// also on a connection that answered at once so far. Another reply's
// closing edit ends at once as one the connection did not get to (kept for
// the next start). The write on the wire is still heard.
TEST(WecomPlugin, AfterTheStopNoticeNoFrameIsWritten) {
  struct Case {
    const char* name;
    std::chrono::seconds waited;  // by the first reply's closing frame when the notice comes
    bool written;
  };
  for (const Case& c : {Case{"answers late", 6s, false}, Case{"answers at once", 0s, false}}) {
    SCOPED_TRACE(c.name);
    Harness h(always(WecomService::Answer::Accept), [](auto) { return false; });
    ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
    h.service.push(callback("cb-2", "m2", "g2", "group", "hello"));
    ASSERT_TRUE(h.next_message());
    const auto answer = [&](const std::string& req_id, std::int64_t errcode) {
      h.service.push(R"({"headers":{"req_id":")" + req_id + R"("},"errcode":)" + std::to_string(errcode) +
                     "}");
    };
    const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg").size(); };
    std::future<ChannelResult<void>> first;
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &first));
    ASSERT_TRUE(wait_until([&] { return frames() == 1; }));
    answer("cb-1", 0);
    ASSERT_TRUE(wait_until([&] { return frames() == 2; }));
    h.clock->advance(c.waited);
    h.plugin.stopping(5s);
    std::future<ChannelResult<void>> second;
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g2", {}, &second));
    if (c.written) {
      ASSERT_TRUE(wait_until([&] { return frames() == 3; }));
      answer("cb-2", 0);
      ASSERT_TRUE(wait_until([&] { return frames() == 4; }));
      answer("cb-2", 0);
      ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
      const auto ended = second.get();
      EXPECT_TRUE(ended) << ended.error().display();
    } else {
      ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
      const auto ended = second.get();
      ASSERT_FALSE(ended);
      EXPECT_TRUE(is_transient(ended.error())) << ended.error().display();
      EXPECT_EQ(frames(), 2u);
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    answer("cb-1", 0);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    const auto taken = first.get();
    EXPECT_TRUE(taken) << taken.error().display();
  }
}

// A stop with a reply's closing frame on the wire: the session writes
// nothing more (the frame of another reply queued meanwhile ends at once,
// kept for the next start) and waits for the answer, at most
// kStopAnswerWait, before it closes: an answer in that time ends the reply
// as taken; none, as one whose task ended.
TEST(WecomPlugin, AStopWaitsForTheAnswerOfAClosingFrameOnTheWireThenCloses) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "not answered");
    Harness h(always(WecomService::Answer::Accept), [](auto) { return false; });
    ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
    h.service.push(callback("cb-2", "m2", "g2", "group", "hello"));
    ASSERT_TRUE(h.next_message());
    const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg").size(); };
    std::future<ChannelResult<void>> closing;
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &closing));
    ASSERT_TRUE(wait_until([&] { return frames() == 1; }));
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
    ASSERT_TRUE(wait_until([&] { return frames() == 2; }));
    const auto closes = h.service.close_frames();  // the credential check's
    auto stopped = boost::asio::co_spawn(h.rt.io(), h.plugin.stop(), boost::asio::use_future);
    ASSERT_TRUE(
        wait_until([&] { return h.clock->waiting(std::chrono::milliseconds(kStopAnswerWait)) == 1; }));
    UnifiedOutgoingMessage notice;
    notice.text = "a notice";
    const auto queued = h.rt.run(h.plugin.send_message("group:g2", notice));
    ASSERT_FALSE(queued);
    EXPECT_TRUE(is_transient(queued.error())) << queued.error().display();
    EXPECT_EQ(h.service.close_frames(), closes);
    EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
    if (answered) {
      h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
    } else {
      h.clock->release(std::chrono::milliseconds(kStopAnswerWait));
    }
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
    const auto ended = closing.get();
    if (answered) {
      EXPECT_TRUE(ended) << ended.error().display();
    } else {
      ASSERT_FALSE(ended);
      EXPECT_TRUE(is_transient(ended.error())) << ended.error().display();
    }
    EXPECT_EQ(frames(), 2u);
    EXPECT_TRUE(wait_until([&] { return h.service.close_frames() == closes + 1; }));
  }
}

// The plugin as the relays' sender (it outlives them).
class PluginAsSender final : public ChannelSender {
 public:
  explicit PluginAsSender(WecomPlugin& plugin) : plugin_(plugin) {}
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    return plugin_.send_message(std::move(chat_id), std::move(message));
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                           UnifiedOutgoingMessage message) override {
    return plugin_.edit_message(std::move(chat_id), std::move(id), std::move(message));
  }
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string, std::string chat_id,
                                                           std::string id) override {
    return plugin_.edit_settled(std::move(chat_id), std::move(id));
  }

 private:
  WecomPlugin& plugin_;
};

// Relays of one chat's turns through the plugin, as the chat's lane runs
// them, their finishing work in an outbox of their own.
struct WecomRelays {
  explicit WecomRelays(Harness& h) : h(h) {
    deps.sender = std::make_shared<PluginAsSender>(h.plugin);
    deps.pending_media = std::make_shared<bridge::PendingMediaStore>();
    deps.retry_clock = std::make_shared<common::testing::ManualClock>();
    deps.retry_random = [] { return 0.0; };
    deps.open_replies = replies;
    deps.outbox_tasks = outbox;
  }
  ~WecomRelays() { (void)h.rt.run(outbox->shutdown(std::chrono::seconds(5))); }
  // A relay of turn `turn_id` on `events`; `done` turns true when it ended.
  void start(ai_agent::EventBroadcast& events, const std::string& turn_id, std::atomic<bool>& done) {
    bridge::AgentTurn turn;
    turn.conversation_id = "conv-1";
    turn.turn_id = turn_id;
    turn.message_id = "asked-" + turn_id;
    turn.events = events.subscribe();
    bridge::testing::spawn_relay(h.rt.io(), bridge::RelayConfig{"wecom", "group:g1", 500, PluginType::Wecom},
                                 deps, std::move(turn), done);
  }

  Harness& h;
  common::testing::TempDir dir{"mirbex-wecom-open"};
  std::shared_ptr<bridge::OpenReplies> replies = channel::testing::outbox_at(dir.path / "open.db");
  std::shared_ptr<common::async::TaskGroup> outbox =
      std::make_shared<common::async::TaskGroup>(h.rt.io().get_executor(), "outbox");
  bridge::RelayDeps deps;
};

// Answers each frame of the reply to `req_id` with success, up to its
// closing one (then written and not answered): its text, or empty when the
// frames ran out.
std::string answer_up_to_the_closing_frame(Harness& h, const std::string& req_id) {
  const auto frames = [&] {
    std::vector<std::string> out;
    for (auto& f : h.service.received_cmd("aibot_respond_msg"))
      if (f.find(R"("req_id":")" + req_id + "\"") != std::string::npos) out.push_back(std::move(f));
    return out;
  };
  for (std::size_t answered = 0;;) {
    if (!wait_until([&] { return frames().size() > answered; })) return {};
    const std::string last = frames()[answered];
    if (last.find(R"("finish":true)") != std::string::npos) return last;
    h.service.push(R"({"headers":{"req_id":")" + req_id + R"("},"errcode":0})");
    ++answered;
  }
}

// While WeCom keeps refusing a reply's closing frame, the chat's next turn
// is not held: the relay ends once the frame is refused for now (the reply
// left open, marked undelivered), and the next message is answered
// meanwhile. Its reply shows below the first's: its stream is not opened
// while the first's end is held (a stream WeCom has not taken shows where
// it is taken), and its final goes as a message of its own once WeCom took
// the first's closing frame, written again; the outbox is empty then.
TEST(WecomPlugin, ARefusedClosingFrameDoesNotHoldTheChatsNextTurn) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  h.jitter->store(0.1);
  WecomRelays relays(h);
  ai_agent::EventBroadcast first_events(64);
  std::atomic<bool> first_done{false};
  relays.start(first_events, "turn-1", first_done);
  ASSERT_TRUE(wait_until([&] { return !h.service.received_cmd("aibot_respond_msg").empty(); }));
  first_events.send(bridge::testing::text_event("the first reply"));
  first_events.send(bridge::testing::finish_event());
  const std::string closing = answer_up_to_the_closing_frame(h, "cb-1");
  ASSERT_FALSE(closing.empty());
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":45009,"errmsg":"api freq out of limit"})");
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(1050ms) == 1; }));
  // The relay ended; the reply waits, open and undelivered (a restart now
  // would close the stream with the stored reply, whole).
  ASSERT_TRUE(wait_until([&] { return first_done.load(); }));
  ASSERT_EQ(relays.replies->now().size(), 1U);
  EXPECT_TRUE(relays.replies->now()[0].undelivered);
  EXPECT_TRUE(relays.replies->now()[0].message_id.starts_with("cb-1|"));

  // The chat's next message is answered meanwhile.
  h.service.push(callback("cb-2", "m2", "g1", "group", "and now?"));
  ASSERT_TRUE(h.next_message());
  ai_agent::EventBroadcast second_events(64);
  std::atomic<bool> second_done{false};
  relays.start(second_events, "turn-2", second_done);
  ASSERT_TRUE(wait_until([&] { return relays.replies->now().size() == 2; }));
  second_events.send(bridge::testing::text_event("the second reply"));
  second_events.send(bridge::testing::finish_event());
  ASSERT_TRUE(wait_until([&] { return second_done.load(); }));

  // The first reply's frame, written again, is taken, its stream closing
  // with its own text; then the second goes, below it.
  h.clock->release(1050ms);
  ASSERT_TRUE(wait_until([&] {
    const auto frames = h.service.received_cmd("aibot_respond_msg");
    return std::ranges::count(frames, closing) == 2;
  }));
  EXPECT_NE(closing.find("the first reply"), std::string::npos) << closing;
  EXPECT_TRUE(h.service.received_cmd("aibot_send_msg").empty());
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
  ASSERT_TRUE(wait_until([&] { return !h.service.received_cmd("aibot_send_msg").empty(); }));
  const std::string second = h.service.received_cmd("aibot_send_msg")[0];
  EXPECT_NE(second.find("the second reply"), std::string::npos) << second;
  const std::string second_req = common::json::parse(second).value()["headers"].value("req_id", "");
  h.service.push(R"({"headers":{"req_id":")" + second_req + R"("},"errcode":0})");
  ASSERT_TRUE(wait_until([&] { return relays.replies->now().empty(); }));
  // Once each; no stream of the second message was opened.
  const auto frames = h.service.received_cmd("aibot_respond_msg");
  EXPECT_EQ(std::ranges::count(frames, closing), 2);
  for (const auto& frame : frames) EXPECT_EQ(frame.find(R"("req_id":"cb-2")"), std::string::npos) << frame;
  EXPECT_EQ(h.service.received_cmd("aibot_send_msg").size(), 1U);
}

// A crash while a reply's refused closing frame waits for its rewrite: the
// reply is still open in the open replies' file, marked undelivered, and the
// next start closes its stream, on a connection of its own, with the stored
// reply whole.
TEST(WecomPlugin, AClosingFrameWaitingAtACrashIsWrittenByTheNextStart) {
  common::testing::TempDir dir{"mirbex-wecom-crash"};
  std::vector<bridge::OpenReply> left;
  std::string closing;
  {
    Harness h(always(WecomService::Answer::Accept));
    ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
    h.jitter->store(0.1);
    WecomRelays relays(h);
    auto& replies = relays.replies;
    ai_agent::EventBroadcast events(64);
    std::atomic<bool> done{false};
    relays.start(events, "turn-1", done);
    ASSERT_TRUE(wait_until([&] { return !h.service.received_cmd("aibot_respond_msg").empty(); }));
    events.send(bridge::testing::text_event("the whole reply"));
    events.send(bridge::testing::finish_event());
    closing = answer_up_to_the_closing_frame(h, "cb-1");
    ASSERT_FALSE(closing.empty());
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":45009})");
    ASSERT_TRUE(wait_until([&] { return h.clock->waiting(1050ms) == 1; }));
    // The frame waits for its rewrite: the reply is open in the file.
    ASSERT_TRUE(wait_until(
        [&] { return done.load() && replies->now().size() == 1 && replies->now()[0].undelivered; }));
    EXPECT_TRUE(replies->now()[0].message_id.starts_with("cb-1|")) << replies->now()[0].message_id;
    // What a crash now would leave for the next start.
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      std::filesystem::remove(dir.path / "at-a-crash.db", ec);
      if (!channel::testing::snapshot_outbox(relays.dir.path / "open.db", dir.path / "at-a-crash.db"))
        return false;
      left = channel::testing::left_at(dir.path / "at-a-crash.db");
      return left.size() == 1 && left[0].undelivered;
    }));
    // (This run ends its reply before the harness goes.)
    h.clock->release(1050ms);
    ASSERT_TRUE(wait_until(
        [&] { return std::ranges::count(h.service.received_cmd("aibot_respond_msg"), closing) == 2; }));
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
    ASSERT_TRUE(wait_until([&] { return replies->now().empty(); }));
  }
  ASSERT_EQ(left.size(), 1U);
  const auto closing_json = common::json::parse(closing);
  ASSERT_TRUE(closing_json);
  const std::string stream_id = (*closing_json)["body"]["stream"]["id"].get<std::string>();
  EXPECT_EQ(left[0].message_id, "cb-1|" + stream_id);

  // The next start, on a connection of its own.
  Harness next(always(WecomService::Answer::Accept));
  ASSERT_TRUE(next.init());
  ASSERT_TRUE(next.rt.run(next.plugin.start()));
  auto sender = std::make_shared<PluginAsSender>(next.plugin);
  next.rt.run(channel::testing::tell_all(
      sender, left,
      [](std::string, std::string) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
        co_return std::optional<std::string>("the stored reply");
      },
      bridge::RetryPlan{.clock = std::make_shared<common::testing::ManualClock>(),
                        .random = [] { return 0.0; }}));
  const auto written = next.service.received_cmd("aibot_respond_msg");
  ASSERT_EQ(written.size(), 1U);
  const auto frame = common::json::parse(written[0]);
  ASSERT_TRUE(frame) << written[0];
  EXPECT_EQ((*frame)["headers"]["req_id"], "cb-1");
  EXPECT_EQ((*frame)["body"]["stream"]["id"], stream_id);
  EXPECT_EQ((*frame)["body"]["stream"]["finish"], true);
  const std::string content = (*frame)["body"]["stream"]["content"].get<std::string>();
  EXPECT_NE(content.find("the stored reply"), std::string::npos) << content;
  EXPECT_EQ(content.find(bridge::kInterruptedText), std::string::npos) << content;
}

// The service's own fault (errcode -1, busy) may pass later as well: the
// frame that ends a reply so refused is written again after the policy's
// wait, and the next answer of success ends it.
TEST(WecomPlugin, AClosingFrameRefusedWhileTheServiceIsBusyIsWrittenAgain) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  const auto answer = [&](std::int64_t errcode) {
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) + R"(,"errmsg":")" +
                   (errcode == 0 ? "ok" : "system busy") + R"("})");
  };
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  // Handled up to here: a callback after the answers has come through.
  const auto settled = [&] {
    h.service.push(callback("cb-x2", "mx2", "g2", "group", "later"));
    return h.next_message().has_value();
  };
  h.jitter->store(0.1);
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1"));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
  answer(-1);  // the placeholder: not written again; the closing frame goes
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  const std::string closing = frames()[1];
  ASSERT_NE(closing.find(R"("finish":true)"), std::string::npos) << closing;
  answer(-1);
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(1050ms) == 1; }));
  EXPECT_EQ(frames().size(), 2u);
  h.clock->release(1050ms);
  ASSERT_TRUE(wait_until([&] { return frames().size() == 3; }));
  EXPECT_EQ(frames().back(), closing);
  answer(0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(frames().size(), 3u);
}

// Every frame of a reply carries its callback's req_id, and an answer names
// nothing else: answers that come out of order (the closing frame's
// refusal before the placeholder's success) still reach the frame they
// answer, and the refused closing frame is written again.
TEST(WecomPlugin, AnswersOutOfOrderReachTheFrameTheyAnswer) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Held));
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  const auto closings = [&] {
    std::size_t n = 0;
    for (const auto& f : frames()) n += f.find(R"("finish":true)") != std::string::npos ? 1 : 0;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {"partial"}));
  // Whatever is on the wire is answered, the latest frame first, until the
  // closing frame has been refused once and written again.
  for (int round = 0; closings() < 2; ++round) {
    ASSERT_LT(round, 10) << "the refused closing frame was never written again";
    ASSERT_TRUE(wait_until([&] { return h.service.held() > 0 || h.clock->waiting(1000ms) == 1; }));
    if (h.clock->waiting(1000ms) == 1) {
      h.clock->release(1000ms);  // the wait before the closing frame's resend
      ASSERT_TRUE(wait_until([&] { return closings() == 2; }));
      break;
    }
    const auto before = frames().size();
    h.service.flush();
    // The next frame, or the resend's wait, or (the old order-bound
    // matching) nothing at all.
    (void)wait_until([&] { return frames().size() > before || h.clock->waiting(1000ms) == 1; });
  }
  const auto all = frames();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_NE(all[1].find(R"("content":"partial")"), std::string::npos);
  EXPECT_EQ(all[3], all[2]);
}

// A frame whose answer never comes holds the next one of its reply only
// for kAnswerWait (on the injected clock); another reply's frames never wait
// for it.
// The closing frames of a stream so far.
std::size_t closings_of(WecomService& service) {
  std::size_t n = 0;
  for (const auto& f : service.received_cmd("aibot_respond_msg"))
    n += f.find(R"("finish":true)") != std::string::npos ? 1 : 0;
  return n;
}

// A connection that answers every write twice (its subscription too), each
// closing frame refused over the rate at its first write: an earlier
// frame's second answer is never taken for the closing frame's, so each
// reply's closing frame is written again once and the reply ends, turn
// after turn on the same callback.
TEST(WecomPlugin, AnswersThatComeTwiceStillEndEveryReply) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Twice));
  const std::chrono::milliseconds first_wait =
      *DeliveryRetry([] { return 0.0; }).next_transient(std::nullopt);
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    const std::size_t before = closings_of(h.service);
    std::future<ChannelResult<void>> closing;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {"a", "a b", "a b c"}, &closing, &id));
    auto settled = pending_end(h, closing, "group:g1", id);
    ASSERT_TRUE(wait_until([&] { return h.clock->waiting(first_wait) == 1; }));
    h.clock->release(first_wait);
    ASSERT_EQ(settled.wait_for(60s), std::future_status::ready);
    const auto end = settled.get();
    EXPECT_TRUE(end) << end.error().display();
    EXPECT_EQ(closings_of(h.service), before + 2);
  }
}

// WeCom answers a write only on the connection it came on. A closing frame
// written, its connection lost before the answer came: written again on
// the next one, whose refusal is that write's own (written again after the
// retry's wait). That connection lost too before the rewrite: written again
// on the third, and the reply is over only once an answer took it, never
// because it was written twice.
TEST(WecomPlugin, ARefusalOnTheNextConnectionIsItsOwnWritesAndTheReplyEndsOnlyWhenTaken) {
  Harness h(always(WecomService::Answer::Accept), [](auto) { return false; });
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  const auto answer = [&](std::int64_t errcode) {
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) + "}");
  };
  const auto replace_connection = [&] {
    const auto before = h.service.subscriptions();
    h.service.push("<drop>");
    ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::seconds(2)) == 1; }));
    h.clock->release(std::chrono::seconds(2));
    ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() == before + 1; }));
  };
  const std::chrono::milliseconds first_wait =
      *DeliveryRetry([] { return 0.0; }).next_transient(std::nullopt);
  std::future<ChannelResult<void>> closing;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &closing, &id));
  ASSERT_TRUE(wait_until([&] { return h.service.received_cmd("aibot_respond_msg").size() == 1; }));
  answer(0);  // the placeholder's
  ASSERT_TRUE(wait_until([&] { return closings_of(h.service) == 1; }));
  ASSERT_NO_FATAL_FAILURE(replace_connection());
  ASSERT_TRUE(wait_until([&] { return closings_of(h.service) == 2; }));
  answer(45009);  // the second write's
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(first_wait) == 1; }));
  auto ended = pending_end(h, closing, "group:g1", id);
  ASSERT_NO_FATAL_FAILURE(replace_connection());
  ASSERT_TRUE(wait_until([&] { return closings_of(h.service) == 3; }));
  const auto frames = h.service.reply_frames();
  EXPECT_EQ(frames[3].frame, frames[1].frame);
  EXPECT_EQ(frames[3].connection, frames[1].connection + 2);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  answer(0);  // the third write's
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const auto result = ended.get();
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_EQ(closings_of(h.service), 3u);
  EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
}

// The status says what WeCom answers to the replies' frames: failing, with
// its reason, from a refusal for now until a frame is taken; a frame only
// written changes nothing and wakes nobody; the first frame taken after the
// refusal tells working_again once.
TEST(WecomPlugin, TheStatusFollowsWeComsAnswersNotTheWritesOfFrames) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  EXPECT_FALSE(h.plugin.answers_in_results());
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg").size(); };
  const auto answer = [&](std::int64_t errcode) {
    h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) +
                   R"(,"errmsg":"api freq out of limit"})");
  };
  UnifiedOutgoingMessage placeholder;
  placeholder.text = "...";
  placeholder.opens_stream = true;
  auto id = h.rt.run(h.plugin.send_message("group:g1", placeholder));
  ASSERT_TRUE(id);
  EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
  answer(45009);
  ASSERT_TRUE(wait_until([&] { return h.plugin.status() == PluginStatus::Error; }));
  const auto why = h.plugin.last_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("errcode 45009"), std::string::npos) << *why;
  UnifiedOutgoingMessage grown;
  grown.text = "... more";
  ASSERT_TRUE(h.rt.run(h.plugin.edit_message("group:g1", *id, grown)));
  ASSERT_TRUE(wait_until([&] { return frames() == 2; }));
  EXPECT_EQ(h.plugin.status(), PluginStatus::Error);
  EXPECT_EQ(h.taken_again.load(), 0);
  answer(0);
  // (The status turns before working_again is told: wait for both.)
  ASSERT_TRUE(wait_until([&] { return h.taken_again.load() >= 1; }));
  ASSERT_TRUE(wait_until([&] { return h.plugin.status() == PluginStatus::Running; }));
  EXPECT_EQ(h.plugin.last_error(), std::nullopt);
  EXPECT_EQ(h.taken_again.load(), 1);
}

// A placeholder whose answer is late: the other reply's placeholder goes
// meanwhile; this reply's closing frame waits past the placeholder's answer
// wait for that answer, however late (the first answer after the close is
// its own), and goes once it came.
TEST(WecomPlugin, AClosingFrameWaitsForTheLateAnswerOfItsStreamsEarlierFrame) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  h.service.push(callback("cb-2", "m2", "g2", "group", "hello too"));
  ASSERT_TRUE(h.next_message());
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1"));
  UnifiedOutgoingMessage placeholder;
  placeholder.text = "...";
  placeholder.opens_stream = true;
  auto second = h.rt.run(h.plugin.send_message("group:g2", placeholder));
  ASSERT_TRUE(second) << second.error().display();
  // The other reply's placeholder goes; this reply's closing frame waits.
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  EXPECT_NE(frames()[1].find(R"("req_id":"cb-2")"), std::string::npos) << frames()[1];
  ASSERT_NO_FATAL_FAILURE(late_answer_heard_alive(h));
  EXPECT_EQ(frames().size(), 2u);
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");  // the placeholder's, late
  ASSERT_TRUE(wait_until([&] { return frames().size() == 3; }));
  EXPECT_NE(frames()[2].find(R"("finish":true,"content":"done)"), std::string::npos) << frames()[2];
}

// A reply's closing frame whose answer comes after its answer wait, on a
// connection that lives: its edit goes on as pending, the frame is never
// written again on that connection (both writes could be taken: the reply
// shown twice), the connection is kept, and the late answer ends it: taken,
// or refused for now and then written again (at once: the retry's wait,
// counted from the write, has passed).
TEST(WecomPlugin, AClosingFrameAnsweredLateIsNotWrittenAgainOnItsConnection) {
  for (const std::int64_t late : {0, 45009}) {
    SCOPED_TRACE(late);
    Harness h(always(WecomService::Answer::Accept));
    ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
    const auto answer = [&](std::int64_t errcode) {
      h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) + "}");
    };
    const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
    std::future<ChannelResult<void>> closing;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &closing, &id));
    ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
    answer(0);
    ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(late_answer_heard_alive(h));
    auto ended = pending_end(h, closing, "group:g1", id);
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(frames().size(), 2u);
    if (late == 0) {
      answer(0);
      ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
      const auto result = ended.get();
      EXPECT_TRUE(result) << result.error().display();
      EXPECT_EQ(frames().size(), 2u);
    } else {
      // The refusal came after the retry's first wait had passed since the
      // write: written again at once.
      answer(late);
      ASSERT_TRUE(wait_until([&] { return frames().size() == 3; }));
      EXPECT_EQ(frames()[2], frames()[1]);
      answer(0);
      ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
      const auto result = ended.get();
      EXPECT_TRUE(result) << result.error().display();
    }
    EXPECT_EQ(h.service.subscriptions(), 2u);
    EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
  }
}

// The frames of one request id, in the order WeCom received them.
std::vector<WecomService::ReplyFrame> frames_of(const std::vector<WecomService::ReplyFrame>& all,
                                                const std::string& req_id) {
  std::vector<WecomService::ReplyFrame> out;
  for (const auto& f : all)
    if (f.frame["headers"].value("req_id", "") == req_id) out.push_back(f);
  return out;
}

bool closes(const WecomService::ReplyFrame& f) {
  return f.frame["body"].value("stream", Json::object()).value("finish", false);
}

// A drain of 40 replies, one a chat, on connections that never answer one
// frame in five (by a rule: every fifth frame received), each replaced by
// the service once the drain stalls on the answers lost (every reply left
// waits for one). Every reply ends, each once an answer took its closing
// frame; a closing frame is written again only on the next connection
// after one that did not answer it (a placeholder not at all: its stream's
// later frames carry the whole text), and nothing of a stream is written
// once its closing frame was answered. The injected clock never reaches
// the answer wait: only the replaced connections tell the plugin that
// answers are not coming.
TEST(WecomPlugin, ADrainLosingOneAnswerInFiveWritesAClosingFrameAgainOnlyOnTheNextConnection) {
  constexpr int kReplies = 40;
  Harness h(always(WecomService::Answer::Accept), [](auto) { return false; });
  h.service.answer_commands(WecomService::Answers::FifthLost);
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  const auto req_of = [](int k) { return "cb-" + std::to_string(k); };
  const auto chat_of = [](int k) { return "group:g" + std::to_string(k); };
  for (int k = 0; k < kReplies; ++k) {
    h.service.push(callback(req_of(k), "m" + std::to_string(k), "g" + std::to_string(k), "group", "hi"));
    ASSERT_TRUE(h.next_message()) << k;
  }
  struct Reply {
    std::string id;
    std::future<ChannelResult<void>> end;
    bool done = false;
  };
  std::vector<Reply> replies(kReplies);
  for (int k = 0; k < kReplies; ++k)
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, chat_of(k), {}, &replies[k].end, &replies[k].id));
  // A closing edit left pending goes on as edit_settled.
  const auto look = [&](Reply& r, int k) {
    if (r.done || r.end.wait_for(0s) != std::future_status::ready) return;
    const auto result = r.end.get();
    if (!result && result.error().is_edit_pending()) {
      r.end =
          boost::asio::co_spawn(h.rt.io(), h.plugin.edit_settled(chat_of(k), r.id), boost::asio::use_future);
      return;
    }
    EXPECT_TRUE(result) << k << ": " << result.error().display();
    r.done = true;
  };
  // Every reply over, or waiting for an answer that does not come (its
  // last frame received, on connection `on` or later, unanswered).
  const auto stalled = [&](std::size_t on) {
    const auto all = h.service.reply_frames();
    for (int k = 0; k < kReplies; ++k) {
      look(replies[k], k);
      if (replies[k].done) continue;
      const auto mine = frames_of(all, req_of(k));
      if (mine.empty() || mine.back().answered || mine.back().connection < on) return false;
    }
    return true;
  };
  const auto over = [&] { return std::ranges::all_of(replies, [](const Reply& r) { return r.done; }); };
  std::size_t on = 0;
  int replaced = 0;
  for (;;) {
    ASSERT_TRUE(wait_until([&] { return stalled(on); })) << "replaced " << replaced << [&] {
      std::string out;
      const auto all = h.service.reply_frames();
      for (int k = 0; k < kReplies; ++k) {
        if (replies[k].done) continue;
        out += "\n" + req_of(k) + ":";
        for (const auto& f : frames_of(all, req_of(k)))
          out += std::string(" [") + (closes(f) ? "close" : "open") + " on " + std::to_string(f.connection) +
                 (f.answered ? " answered]" : "]");
      }
      return out;
    }();
    if (over()) break;
    ASSERT_LT(replaced, 10) << "the drain did not end";
    ++replaced;
    const auto before = h.service.subscriptions();
    h.service.push("<drop>");
    ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::seconds(2)) == 1; }));
    h.clock->release(std::chrono::seconds(2));
    ASSERT_TRUE(wait_until([&] { return h.service.subscriptions() == before + 1; }));
    on = before;  // the new connection's index
  }
  EXPECT_GE(replaced, 1);
  const auto all = h.service.reply_frames();
  int written_again = 0;
  for (int k = 0; k < kReplies; ++k) {
    SCOPED_TRACE(k);
    const auto mine = frames_of(all, req_of(k));
    ASSERT_FALSE(mine.empty());
    EXPECT_FALSE(closes(mine.front()));  // the placeholder, written once
    std::vector<WecomService::ReplyFrame> closing;
    for (std::size_t i = 1; i < mine.size(); ++i) {
      EXPECT_TRUE(closes(mine[i])) << mine[i].frame.dump();
      closing.push_back(mine[i]);
    }
    ASSERT_GE(closing.size(), 1u);
    // Each write again on the connection after the one that left the write
    // before without an answer, and nothing after an answer of the closing
    // frame: the last write was answered.
    EXPECT_TRUE(closing.back().answered);
    for (std::size_t i = 1; i < closing.size(); ++i) {
      EXPECT_FALSE(closing[i - 1].answered) << i;
      EXPECT_GT(closing[i].connection, closing[i - 1].connection) << i;
      EXPECT_EQ(closing[i].frame, closing[0].frame) << i;
    }
    written_again += closing.size() > 1 ? 1 : 0;
  }
  // Some answers were lost, so some closing frames went twice.
  EXPECT_GT(written_again, 0);
}

// A reply's closing frame on a connection gone dead (open, but sending
// nothing: no answer, no pong): its answer wait ends, the ping asking for a
// sign of life gets nothing, and the connection is replaced; the frame goes
// again on the next one, and the reply is over once that write is taken
// (never counted taken without an answer). Nothing more of its stream is
// written after that.
TEST(WecomPlugin, AClosingFrameOnAConnectionGoneDeadGoesAgainOnTheNextAndEndsOnlyWhenTaken) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
  h.jitter->store(0.1);
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  std::future<ChannelResult<void>> closing;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {}, &closing, &id));
  ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");  // the placeholder's
  ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
  h.service.go_dead();
  const auto pings = h.service.pings();
  const auto subscribed = h.service.subscriptions();
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::milliseconds(kAnswerWait)) >= 1; }));
  h.clock->release(std::chrono::milliseconds(kAnswerWait));
  auto ended = pending_end(h, closing, "group:g1", id);
  ASSERT_TRUE(wait_until([&] { return h.service.pings() == pings + 1; }));
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::milliseconds(kAnswerWait)) >= 1; }));
  EXPECT_EQ(frames().size(), 2u);  // not written again on it
  h.clock->release(std::chrono::milliseconds(kAnswerWait));
  // Replaced: the reconnect's wait, then the frame on the next connection.
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(2100ms) == 1; }));
  h.clock->release(2100ms);
  ASSERT_TRUE(
      wait_until([&] { return h.service.subscriptions() == subscribed + 1 && frames().size() == 3; }));
  EXPECT_EQ(frames()[2], frames()[1]);
  EXPECT_EQ(h.service.reply_frames()[2].connection, h.service.reply_frames()[1].connection + 1);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const auto result = ended.get();
  EXPECT_TRUE(result) << result.error().display();
  // Nothing more of it, even with its stream's next edit handed over.
  UnifiedOutgoingMessage last;
  last.text = "done";
  last.buttons = ButtonRows{{{"Regenerate", "chat.regenerate", {}}}};
  EXPECT_TRUE(h.rt.run(h.plugin.edit_message("group:g1", id, last)));
  h.service.push(callback("cb-2", "m2", "g2", "group", "later"));
  ASSERT_TRUE(h.next_message());
  EXPECT_EQ(frames().size(), 3u);
}

// How a closing frame refused for now ends once WeCom takes its write
// again: the retry's first wait released, the frame written again (as
// frame `written_again`, the same as the one before), then taken.
void refused_close_taken_on_its_rewrite(Harness& h, std::future<ChannelResult<void>>& closing,
                                        const std::string& id, std::size_t written_again) {
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  const std::chrono::milliseconds first_wait =
      *DeliveryRetry([] { return 0.0; }).next_transient(std::nullopt);
  auto settled = pending_end(h, closing, "group:g1", id);
  ASSERT_TRUE(wait_until([&] { return h.clock->waiting(first_wait) == 1; }));
  EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(frames().size(), written_again - 1);
  h.clock->release(first_wait);
  ASSERT_TRUE(wait_until([&] { return frames().size() == written_again; }));
  EXPECT_EQ(frames()[written_again - 1], frames()[written_again - 2]);
  h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":0})");
  ASSERT_EQ(settled.wait_for(60s), std::future_status::ready);
  const auto ended = settled.get();
  EXPECT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(frames().size(), written_again);
}

// An edit whose answer is late when the closing frame is handed over, or
// whose connection is replaced first: the close goes only once the edit's
// answer came (however late: nothing in an answer tells the edit's from the
// close's), or at once on the next connection (the edit's answer went with
// its own). The close's own answer then ends the reply: a refusal has it
// written again, the reply over only once that write is taken (never a
// refused reply counted delivered); a success ends it with no second write.
TEST(WecomPlugin, AClosingFrameAfterAnEditAnsweredLateEndsByItsOwnAnswer) {
  struct Case {
    const char* name;
    bool replaced;                     // the edit's connection replaced before its answer
    std::optional<std::int64_t> edit;  // the edit's late answer (none: replaced)
    std::int64_t close;                // the close's answer
    bool written_again;
  };
  const std::vector<Case> cases = {
      {"the edit's late success, then the close refused", false, 0, 45009, true},
      {"the edit refused late, then the close taken", false, 45009, 0, false},
      {"the edit's late success, then the close taken", false, 0, 0, false},
      {"connection replaced, close refused", true, std::nullopt, 45009, true},
      {"connection replaced, close taken", true, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(always(WecomService::Answer::Accept));
    ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::Manual));
    const auto answer = [&](std::int64_t errcode) {
      h.service.push(R"({"headers":{"req_id":"cb-1"},"errcode":)" + std::to_string(errcode) + "}");
    };
    const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
    std::future<ChannelResult<void>> closing;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {"partial"}, &closing, &id));
    ASSERT_TRUE(wait_until([&] { return frames().size() == 1; }));
    answer(0);  // the placeholder's
    ASSERT_TRUE(wait_until([&] { return frames().size() == 2; }));
    if (c.replaced) {
      h.service.push("<drop>");
      ASSERT_TRUE(wait_until([&] { return h.clock->waiting(std::chrono::seconds(2)) == 1; }));
      h.clock->release(std::chrono::seconds(2));
    } else {
      // The edit's answer wait ends; the close still waits for its answer.
      ASSERT_NO_FATAL_FAILURE(late_answer_heard_alive(h));
      EXPECT_EQ(frames().size(), 2u);
      answer(*c.edit);
    }
    ASSERT_TRUE(wait_until([&] { return frames().size() == 3; }));
    EXPECT_NE(frames()[2].find(R"("finish":true)"), std::string::npos) << frames()[2];
    const auto on = h.service.reply_frames();
    EXPECT_EQ(on[2].connection, on[1].connection + (c.replaced ? 1 : 0));
    answer(c.close);
    if (c.written_again) {
      ASSERT_NO_FATAL_FAILURE(refused_close_taken_on_its_rewrite(h, closing, id, 4));
    } else {
      ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
      const auto ended = closing.get();
      EXPECT_TRUE(ended) << ended.error().display();
      EXPECT_EQ(frames().size(), 3u);
    }
    EXPECT_EQ(h.plugin.status(), PluginStatus::Running);
  }
}

// The closing frame of a stream taken: an edit of it handed over again (a
// road that did not hear it taken) writes nothing and is taken.
TEST(WecomPlugin, NothingOfAStreamIsWrittenOnceItsClosingFrameWasTaken) {
  Harness h(always(WecomService::Answer::Accept));
  ASSERT_NO_FATAL_FAILURE(start_with_callback(h, WecomService::Answers::AtOnce));
  std::future<ChannelResult<void>> closing;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(reply_ending_done(h, "group:g1", {"partial"}, &closing, &id));
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(closing.get());
  const auto frames = [&] { return h.service.received_cmd("aibot_respond_msg"); };
  ASSERT_EQ(frames().size(), 3u);
  UnifiedOutgoingMessage again;
  again.text = "done";
  again.buttons = ButtonRows{{{"Regenerate", "chat.regenerate", {}}}};
  auto ended = h.rt.run(h.plugin.edit_message("group:g1", id, again));
  EXPECT_TRUE(ended) << ended.error().display();
  UnifiedOutgoingMessage grown;
  grown.text = "more";
  EXPECT_TRUE(h.rt.run(h.plugin.edit_message("group:g1", id, grown)));
  // Looked at behind a callback: the frames before it were handled.
  h.service.push(callback("cb-2", "m2", "g2", "group", "later"));
  ASSERT_TRUE(h.next_message());
  EXPECT_EQ(frames().size(), 3u);
}

// A store that fails until the test lets it work: every keep is refused as
// a full disk's meanwhile.
class FailingIntakeRepository final : public testing::MemoryPluginRepository {
 public:
  R<std::vector<std::optional<std::int64_t>>> keep_intake(std::vector<db::IntakeKeep> items, std::int64_t,
                                                          std::int64_t) const override {
    auto* self = const_cast<FailingIntakeRepository*>(this);
    if (self->failing_.load()) {
      co_return std::unexpected(
          db::DbError(db::SqlError{.code = 13, .extended_code = 13, .message = "database or disk is full"}));
    }
    std::vector<std::optional<std::int64_t>> seqs;
    for (std::size_t i = 0; i < items.size(); ++i) seqs.emplace_back(++self->seq_);
    co_return seqs;
  }
  void work() { failing_.store(false); }

 private:
  std::atomic<bool> failing_{true};
  std::int64_t seq_ = 0;  // on the journal's one task at a time
};

// WeCom cannot deliver a callback again: while the store fails, the reader
// goes on reading far past the journal's count of messages (what it holds
// is bounded by bytes), so nothing waits unread on a connection that may
// drop; once the store works, every message is kept and queued in order.
TEST(WecomPlugin, TheReaderReadsOnWhileTheStoreFails) {
  Harness h(always(WecomService::Answer::Accept));
  auto repo = std::make_shared<FailingIntakeRepository>();
  auto keep_clock = std::make_shared<GateClock>();  // the keep's retries, held
  auto journal = std::make_shared<IntakeJournal>(repo, h.rt.io().get_executor(), nullptr, keep_clock);
  auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
  h.incoming_tx = IncomingSender(std::move(tx), journal);
  h.incoming_rx = std::make_shared<IncomingReceiver>(std::move(rx));
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.rt.run(h.plugin.start()));
  const int burst = static_cast<int>(kIntakeHoldLimit) + 500;
  for (int i = 0; i < burst; ++i) {
    const auto n = std::to_string(i);
    h.service.push(callback("cb-" + n, "m" + n, "g1", "group", "burst " + n));
  }
  h.service.push("<ping>behind the burst");
  ASSERT_TRUE(wait_until([&] { return !h.service.pongs().empty(); }, 60s));
  // (The last one may still wait in the reader's hand-off when the ping is
  // answered.)
  ASSERT_TRUE(wait_until([&] { return journal->held() == static_cast<std::size_t>(burst); }));
  EXPECT_FALSE(h.incoming_rx->try_recv());

  repo->work();
  ASSERT_TRUE(wait_until([&] { return keep_clock->waiting() == 1; }));
  keep_clock->open();
  for (int i = 0; i < burst; ++i) {
    auto message = h.next_message();
    ASSERT_TRUE(message) << i;
    ASSERT_EQ(message->content.text, "burst " + std::to_string(i));
  }
  EXPECT_EQ(journal->held(), 0u);
  ASSERT_TRUE(h.rt.run(h.plugin.stop()));
  h.rt.run(journal->stop());
}

TEST(WecomPlugin, FactoryGivesTheWecomPlugin) {
  auto plugin = create_plugin(PluginType::Wecom);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->plugin_type(), PluginType::Wecom);
  EXPECT_EQ(plugin->status(), PluginStatus::Created);
  EXPECT_FALSE(plugin->last_error());
}

}  // namespace
}  // namespace mirbex::channel::plugins::wecom
