// The Discord plugin against a loopback REST API and gateway over TLS: the
// token check, sends and edits with the one retry after a 429, and the
// gateway loop: identify, resume, heartbeats and their acknowledgement,
// reconnect and invalid-session requests, fatal close codes, back-off on an
// injected clock through an outage (the status failing meanwhile), calls
// left without an answer, and a stop during a session. The clock passes the
// waits shorter than 40 s at once (back-off, retry times) and holds the
// heartbeats' (41.25 s, 45 s) until a test lets one go.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "platform_standins.hpp"
#include "plugins/discord/gateway.hpp"
#include "plugins/discord/plugin.hpp"

namespace mirbex::channel::plugins::discord {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using channel::testing::GatewayStandIn;
using channel::testing::json_reply;
using channel::testing::Queues;
using channel::testing::RestStandIn;
using common::testing::wait_until;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;

// Compared in the Authorization header as "Bot " plus this text, and searched for in error texts,
// which must not contain it.
const std::string kToken = "tok.SECRET";
// The waits the fixture's clock passes at once are shorter than this.
constexpr auto kHeld = 40s;
// Discord's usual heartbeat interval, held until the test lets a tick go.
constexpr auto kBeat = 41250ms;
// Served by default for users/@me. The id 42 becomes the plugin's own id, and a message whose
// author carries it is dropped even when it has no bot flag.
const std::string kMe = R"({"id":"42","username":"helper","bot":true})";

// One step of a scripted gateway connection.
struct Step {
  // run_connection reads text for a Send and code for a Close, and ignores both in the other
  // kinds. A Hold ends the script: steps placed after it are not run.
  enum Kind { Send, Recv, Close, Hold } kind = Hold;
  std::string text;
  std::uint16_t code = 0;
};
Step send(std::string text) { return {.kind = Step::Send, .text = std::move(text), .code = 0}; }
Step recv() { return {.kind = Step::Recv, .text = {}, .code = 0}; }
Step close_with(std::uint16_t code) { return {.kind = Step::Close, .text = {}, .code = code}; }
Step hold() { return {.kind = Step::Hold, .text = {}, .code = 0}; }
// Takes a bare number, so a test can also offer an interval of 0, which the plugin must refuse.
std::string hello(int interval) {
  return R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(interval) + "}}";
}
// hello(45000) still picks the int overload, as a duration is not made from a plain number
// implicitly. kBeat comes here and gives 41250.
std::string hello(std::chrono::milliseconds interval) { return hello(static_cast<int>(interval.count())); }
// The object d stays open until the last line, whose two braces close d and then the frame.
// Without a resume address the key is left out altogether, not sent empty.
std::string ready(int seq, const std::string& session, const std::string& resume_url) {
  std::string d = R"({"session_id":")" + session + "\"";
  if (!resume_url.empty()) d += R"(,"resume_gateway_url":")" + resume_url + "\"";
  return R"({"op":0,"s":)" + std::to_string(seq) + R"(,"t":"READY","d":)" + d + "}}";
}
// The author goes in as raw JSON, so it must be a complete object. The content follows from the
// id: "a" gives "text a", which is how tests tell the messages apart.
std::string message_create(int seq, const std::string& id, const std::string& author) {
  return R"({"op":0,"s":)" + std::to_string(seq) + R"(,"t":"MESSAGE_CREATE","d":{"id":")" + id +
         R"(","channel_id":"900","content":"text )" + id + R"(","author":)" + author + "}}";
}

class DiscordPluginTest : public ::testing::Test {
 protected:
  using Answer = std::function<void(ScriptedConnection&)>;

  // The path is given without the /api/v10/ prefix. One answer serves one request, in the order
  // queued; once they are used up, serve falls back to its defaults, so a call made once too often
  // usually shows up as a success.
  void answer(const std::string& path, Answer a) {
    std::lock_guard hold(mutex_);
    rest_[path].push_back(std::move(a));
  }
  // Status and text are captured by value, because the answer runs long after the call that built
  // it has returned.
  static Answer body(int status, std::string text) {
    return [status, text](ScriptedConnection& conn) { conn.send(json_reply(status, text)); };
  }
  // Steps of each gateway connection in turn; the last connection's steps
  // serve every later one.
  void connections(std::vector<std::vector<Step>> scripts) {
    // Has to come before start: run_connection picks its script when a connection opens, and with
    // none set it sends nothing and only reads.
    std::lock_guard hold(mutex_);
    scripts_ = std::move(scripts);
  }
  std::vector<RecordedRequest> requests_for(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : api_.requests()) {
      if (r.target == "/api/v10/" + path) out.push_back(r);
    }
    return out;
  }
  // Connections count from 1, so texts_of(2) holds what the plugin sent on its second connection.
  std::vector<std::string> texts_of(int connection) const {
    std::vector<std::string> out;
    for (auto& r : gw_->received()) {
      if (r.connection == connection) out.push_back(r.text);
    }
    return out;
  }
  // The back-off waits without jitter.
  PlatformDeps deps(std::shared_ptr<common::async::Clock> clock = nullptr) {
    // With the random part at 0 the waits come out exact (2 s, 4 s, 8 s and so on), and tests can
    // compare the whole list of sleeps.
    common::async::Backoff::Random no_jitter = [] { return 0.0; };
    return {.http = http_,
            .hosts = {{"discord_api", api_.base()}},
            .clock = clock ? std::move(clock) : clock_,
            .jitter = std::move(no_jitter)};
  }
  PluginConfig config() {
    PluginConfig c;
    c.credentials.bot_token = kToken;
    return c;
  }
  // A failed ASSERT here leaves only this helper; the test is marked failed but goes on. Success
  // says nothing about the gateway: start also succeeds when the first lookup fails, so tests wait
  // for the state they need.
  void start(DiscordPlugin& plugin) {
    auto init = rt_.block_on(plugin.initialize(config(), queues_.callbacks()));
    ASSERT_TRUE(init) << init.error().display();
    ASSERT_TRUE(rt_.block_on(plugin.start()));
  }
  // A lost reason appears when the loop ends for good, as after close code 4004. Outages that are
  // still being retried leave the list empty.
  bool lost() {
    return wait_until([&] { return !queues_.lost_reasons().empty(); });
  }

  // The target must begin with /api/v10/, as the prefix is cut by length without a check. The
  // queued answer is taken out under the lock but runs after it is released, so a slow send does
  // not hold up answer() or a connection picking its script.
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    std::string path = req.target.substr(std::string("/api/v10/").size());
    Answer next;
    {
      std::lock_guard hold(mutex_);
      // A path nobody scripted gets an empty queue here and goes on to the defaults below.
      auto& queue = rest_[path];
      if (!queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (next) {
      next(conn);
    } else if (path == "users/@me") {
      conn.send(json_reply(200, kMe));
    } else if (path == "gateway/bot") {
      // The address is read when the request comes in, since gw_ is constructed after api_.
      conn.send(json_reply(200, R"({"url":")" + gw_->url() + "\"}"));
    } else {
      conn.send(json_reply(200, R"({"id":"1001"})"));
    }
  }

  // Plays one connection's script, then keeps reading until the plugin goes away. The steps are
  // copied under the lock, so it is not held across a co_await.
  asio::awaitable<void> run_connection(http::WebSocketSession& ws) {
    std::vector<Step> steps;
    {
      std::lock_guard hold(mutex_);
      if (!scripts_.empty()) {
        // The count already includes this connection, so it is at least 1 and the index cannot
        // wrap. With two scripts, connection 3 takes min(3, 2) - 1 = 1, the last script again.
        const auto n = static_cast<std::size_t>(gw_->connections());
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
        // No text means that the connection ended before the plugin sent what the script expected;
        // the script stops and left_ is not raised.
        if (!text) co_return;
      } else if (step.kind == Step::Close) {
        std::string reason;
        co_await ws.close(step.code, std::move(reason));
        co_return;
      } else {
        break;
      }
    }
    // Reached by a Hold or when the steps run out. Returning here instead would end the session
    // from the gateway's side, and the test would see a reconnect it did not ask for.
    for (;;) {
      std::optional<std::string> text;
      text = co_await gw_->next_text(ws);
      if (!text) break;
    }
    // Counts only connections that got through their script and were then ended; a Close step, a
    // failed send or a Recv without a text returns earlier.
    ++left_;
  }

  // Declared before gw_, which runs on it, so it is destroyed after gw_.
  common::async::Runtime rt_{2};
  Queues queues_;
  // The limit parts two groups of waits: the longest back-off (30 s) and the longest retry wait
  // (10 s) pass at once, the heartbeats stay held. A heartbeat interval under 40 s would tick
  // without pause and also turn up among the sleeps that tests compare.
  std::shared_ptr<common::testing::GateClock> clock_ =
      std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < kHeld; });
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> rest_;
  std::vector<std::vector<Step>> scripts_;
  std::atomic<int> left_{0};
  RestStandIn api_{[this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }};
  std::unique_ptr<GatewayStandIn> gw_ = std::make_unique<GatewayStandIn>(
      rt_, [this](http::WebSocketSession& ws) { return run_connection(ws); });
  std::shared_ptr<http::HttpClient> http_ = channel::testing::trusting_client();
};

// Three plugins, one for each outcome: a token the API refuses, one found in the extra
// credentials, and one that is missing.
TEST_F(DiscordPluginTest, InitializeChecksTheTokenAndReadsTheBot) {
  answer("users/@me", body(401, R"({"message":"401: Unauthorized"})"));
  DiscordPlugin refused(deps());
  auto bad = rt_.block_on(refused.initialize(config(), queues_.callbacks()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(refused.last_error(),
            "Credential validation failed: Invalid plugin configuration: Discord bot token rejected (401)");
  EXPECT_EQ(refused.status(), PluginStatus::Error);

  // An answer without a username is enough: the name falls back to "Discord Bot" and the username
  // stays unset.
  answer("users/@me", body(200, R"({"id":"42"})"));
  DiscordPlugin plugin(deps());
  PluginConfig from_extra;
  from_extra.credentials.bot_token = "";
  // Here the token sits in the extra map; the Authorization header checked below proves that this
  // one was used.
  from_extra.credentials.extra["bot_token"] = kToken;
  ASSERT_TRUE(rt_.block_on(plugin.initialize(from_extra, queues_.callbacks())));
  EXPECT_EQ(plugin.bot_info(),
            (BotInfo{.bot_id = "42", .bot_name = "Discord Bot", .bot_username = std::nullopt}));
  EXPECT_EQ(requests_for("users/@me").back().headers.get("authorization"), "Bot " + kToken);
  EXPECT_EQ(gw_->connections(), 0);  // nothing connects before start

  DiscordPlugin missing(deps());
  PluginConfig number;
  // A number is not turned into a token; it counts as missing.
  number.credentials.extra["bot_token"] = 5;
  auto none = rt_.block_on(missing.initialize(number, queues_.callbacks()));
  EXPECT_EQ(none.error().display(), "Invalid plugin configuration: Missing Discord bot_token");
}

// A send or an edit whose connection closes before the answer (or in the
// middle of it) got no answer: Discord may be out, and the call is tried
// again under the delivery retry, never given up at once.
TEST_F(DiscordPluginTest, ACallLeftWithoutAnAnswerMayPassLater) {
  DiscordPlugin plugin(deps());
  ASSERT_TRUE(rt_.block_on(plugin.initialize(config(), queues_.callbacks())));
  UnifiedOutgoingMessage message;
  message.text = "hi";
  const std::vector<Answer> cases{
      [](ScriptedConnection&) {},
      [](ScriptedConnection& conn) {
        // The header promises 200 bytes but the body stops after six, so the status 200 has
        // arrived and the answer still counts as none.
        conn.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 200\r\n\r\n{\"id\":");
      }};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each call gets exactly one broken answer. If send_message tried again by itself, it would
    // meet serve's default 200 and return an id, and the check below would fail: the retry belongs
    // to the caller, told by is_transient and retry_after.
    answer("channels/900/messages", cases[i]);
    answer("channels/900/messages/7007", cases[i]);
    auto sent = rt_.block_on(plugin.send_message("900", message));
    auto edited = rt_.block_on(plugin.edit_message("900", "7007", message));
    ASSERT_FALSE(sent) << i;
    ASSERT_FALSE(edited) << i;
    for (const auto* error : {&sent.error(), &edited.error()}) {
      EXPECT_TRUE(is_transient(*error)) << i << ": " << error->display();
      EXPECT_EQ(error->retry_after(), std::optional(kServerFaultWait)) << i;
      // Marked so, it keeps its text.
      EXPECT_TRUE(error->display().starts_with("Plugin connection failed: Discord channels/900/messages"))
          << error->display();
      EXPECT_EQ(error->display().find(kToken), std::string::npos) << error->display();
    }
  }
}

// Each queued pair covers one call and its single retry: the send passes on the second try, while
// the edit meets a second 429 and returns it as its error.
TEST_F(DiscordPluginTest, MessageCallsRetryOnceAfterA429) {
  DiscordPlugin plugin(deps());
  ASSERT_TRUE(rt_.block_on(plugin.initialize(config(), queues_.callbacks())));
  UnifiedOutgoingMessage message;
  message.text = "hi";
  answer("channels/900/messages", body(429, R"({"retry_after":0.35})"));
  answer("channels/900/messages", body(200, R"({"id":"7007"})"));
  auto sent = rt_.block_on(plugin.send_message("900", message));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, "7007");
  auto posts = requests_for("channels/900/messages");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_EQ(posts[1].body, R"({"content":"hi"})");
  EXPECT_EQ(posts[1].headers.get("authorization"), "Bot " + kToken);

  // A 429 body that is not JSON names no wait, and the plugin takes 1 s.
  answer("channels/900/messages/7007", body(429, "<html>slow down</html>"));
  answer("channels/900/messages/7007", body(429, R"({"retry_after":60,"message":"second"})"));
  auto edited = rt_.block_on(plugin.edit_message("900", "7007", message));
  ASSERT_FALSE(edited);
  EXPECT_EQ(
      edited.error().display(),
      R"(Platform API error: Discord channels/900/messages/7007 error (429 Too Many Requests): {"retry_after":60,"message":"second"})");
  EXPECT_EQ(requests_for("channels/900/messages/7007")[0].method, "PATCH");
  // 350 ms comes from the 0.35 in the first body, 1 s from the unreadable one. The 60 in the
  // second 429 is not waited for: it would have been cut to 10 s and listed here.
  EXPECT_EQ(clock_->sleeps_below(kHeld), (std::vector<std::chrono::milliseconds>{350ms, 1s}));

  // Only one answer is queued, so a retry after the 403 would get the default 200 and the call
  // would succeed.
  answer("channels/900/messages", body(403, R"({"message":"Missing Access"})"));
  EXPECT_EQ(
      rt_.block_on(plugin.send_message("900", message)).error().display(),
      R"(Platform API error: Discord channels/900/messages error (403 Forbidden): {"message":"Missing Access"})");
  answer("channels/900/messages", body(200, R"({"id":5})"));
  // rfind from position 0 tests for a prefix; the rest of the text comes from the decoder and is
  // not pinned down. The cause is an id sent as a number instead of a string.
  EXPECT_EQ(rt_.block_on(plugin.send_message("900", message))
                .error()
                .display()
                .rfind("Platform API error: Discord channels/900/messages decode failed: ", 0),
            0u);
  // A channel id with path parts could lead the call to another endpoint, so it must fail before
  // any request is made. The unchanged count shows that, where an error alone could also have come
  // from the API.
  const auto before = api_.request_count();
  EXPECT_FALSE(rt_.block_on(plugin.send_message("../../users/@me", message)));
  EXPECT_EQ(api_.request_count(), before);
}

TEST_F(DiscordPluginTest, IdentifiesQueuesPeopleAndResumesAfterAReconnectRequest) {
  const std::string bot_author = R"({"id":"8","username":"otherbot","bot":true})";
  // Without a bot flag, so only the id, equal to the one in kMe, can get this message dropped.
  const std::string own_author = R"({"id":"42","username":"helper"})";
  const std::string person = R"({"id":"7","username":"ann"})";
  // The first session reads sequences 1 to 4 and is then asked to reconnect (op 7), so the resume
  // must carry 4, counting the dropped messages too. On the second, RESUMED moves the sequence to
  // 5 and op 1 asks for a heartbeat at once; the 45 s tick is never released, so the heartbeat
  // with 5 can only be the reply to that request.
  connections({{send(hello(45000)), recv(), send(ready(1, "sess", gw_->url())),
                send(message_create(2, "a", bot_author)), send(message_create(3, "b", own_author)),
                send(message_create(4, "c", person)), send(R"({"op":7,"d":null})"), hold()},
               {send(hello(45000)), recv(), send(R"({"op":0,"s":5,"t":"RESUMED","d":null})"),
                send(R"({"op":1,"d":null})"), recv(), close_with(4004)}});
  DiscordPlugin plugin(deps());
  start(plugin);
  // The first message in the queue is already "c", so "a" and "b" were dropped and not merely
  // late.
  auto message = queues_.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "text c");
  EXPECT_EQ(message->chat_id, "900");
  ASSERT_TRUE(lost());
  EXPECT_EQ(texts_of(1), std::vector<std::string>{build_identify(kToken)});
  EXPECT_EQ(texts_of(2), (std::vector<std::string>{build_resume(kToken, "sess", 4), build_heartbeat(5)}));
  EXPECT_EQ(requests_for("gateway/bot").size(), 1u);  // the resume went to the session's own address
  // Even a reconnect the gateway asked for goes through the first back-off step.
  EXPECT_EQ(clock_->sleeps_below(kHeld), std::vector<std::chrono::milliseconds>{2s});
  EXPECT_EQ(queues_.lost_reasons(), std::vector<std::string>{std::string(kTokenRejected)});
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_EQ(plugin.last_error(), std::string(kTokenRejected));
  EXPECT_FALSE(queues_.message_rx.try_recv());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(DiscordPluginTest, UnreadablePayloadsAreSkippedAndTheirSequenceStillCounts) {
  const std::string person = R"({"id":"7","username":"ann"})";
  // The last readable sequence before op 7 is 5, in a payload whose op is an array and cannot be
  // read. If that number were lost the resume would ask from 4; frames without a number leave it
  // as it was.
  connections({{send(hello(45000)), recv(), send(ready(1, "sess", gw_->url())), send("not json"),
                send(R"({"op":"zero","s":2})"), send(R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":"text"})"),
                send(message_create(4, "after", person)), send(R"({"op":[0],"s":5})"),
                send(R"({"op":7,"d":null})"), hold()},
               {send(hello(45000)), recv(), hold()}});
  DiscordPlugin plugin(deps());
  start(plugin);
  auto message = queues_.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "text after");
  // The resume asks for what came after the last payload, unreadable or not.
  ASSERT_TRUE(wait_until([&] { return texts_of(2).size() == 1; }));
  EXPECT_EQ(texts_of(2), std::vector<std::string>{build_resume(kToken, "sess", 5)});
  EXPECT_FALSE(queues_.message_rx.try_recv());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// The heartbeats go at HELLO's interval, each tick let go by the test once
// the session got where it means: one acknowledged keeps the session, one
// still unacknowledged at the next tick ends it, and the next connection
// resumes from the last sequence number read.
TEST_F(DiscordPluginTest, AMissingHeartbeatAcknowledgementEndsTheSessionWhichThenResumes) {
  const std::string person = R"({"id":"7","username":"ann"})";
  // The script reads three frames: identify, the heartbeat with 2, answered by op 11, and the
  // heartbeat with 3, left unanswered. Message "b" is sent right after the acknowledgement, so
  // once the test has it, the acknowledgement has been read as well.
  connections({{send(hello(kBeat)), recv(), send(ready(1, "sess", "")), send(message_create(2, "a", person)),
                recv(), send(R"({"op":11})"), send(message_create(3, "b", person)), recv(), hold()},
               {send(hello(kBeat)), recv(), close_with(4013)}});
  DiscordPlugin plugin(deps());
  start(plugin);
  // The message after READY is read: the session is up at sequence 2.
  auto first = queues_.next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content.text, "text a");
  clock_->release(kBeat);
  // The message after the acknowledgement is read: the first heartbeat was answered.
  auto second = queues_.next_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content.text, "text b");
  clock_->release(kBeat);
  // Identify and two heartbeats make three. Without this wait the next release could come before
  // the second heartbeat is out, and the test would no longer know which tick ends the session.
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() == 3; }));
  EXPECT_EQ(gw_->connections(), 1);
  EXPECT_TRUE(queues_.lost_reasons().empty());
  // The second heartbeat is never answered: the next tick ends the session.
  clock_->release(kBeat);
  ASSERT_TRUE(lost());
  EXPECT_EQ(texts_of(1),
            (std::vector<std::string>{build_identify(kToken), build_heartbeat(2), build_heartbeat(3)}));
  EXPECT_EQ(texts_of(2), std::vector<std::string>{build_resume(kToken, "sess", 3)});
  EXPECT_EQ(requests_for("gateway/bot").size(), 2u);  // no resume address: looked up again
  EXPECT_EQ(clock_->sleeps_below(kHeld), std::vector<std::chrono::milliseconds>{2s});
  EXPECT_EQ(plugin.last_error(), std::string(kIntentsRejected));
  EXPECT_FALSE(queues_.message_rx.try_recv());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// Op 9 carries the decision in d. False drops s1, so connection 2 identifies; true keeps s2, so
// connection 3 resumes it at sequence 2, the number of its READY.
TEST_F(DiscordPluginTest, InvalidSessionsDecideBetweenIdentifyAndResume) {
  connections({{send(hello(45000)), recv(), send(ready(1, "s1", "")), send(R"({"op":9,"d":false})"), hold()},
               {send(hello(45000)), recv(), send(ready(2, "s2", "")), send(R"({"op":9,"d":true})"), hold()},
               {send(hello(45000)), recv(), close_with(4014)}});
  DiscordPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(lost());
  EXPECT_EQ(texts_of(2), std::vector<std::string>{build_identify(kToken)});
  EXPECT_EQ(texts_of(3), std::vector<std::string>{build_resume(kToken, "s2", 2)});
  EXPECT_EQ(plugin.last_error(), std::string(kIntentsRejected));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(DiscordPluginTest, OtherCloseCodesAndAZeroHeartbeatIntervalReconnect) {
  // None of the first two connections reaches READY, so there is no session to resume and the
  // back-off grows from 2 s to 4 s. On the third, a HELLO without data and a text that is not JSON
  // are passed over, and the loop goes on waiting for a usable HELLO.
  connections({{send(hello(45000)), recv(), close_with(4000)},
               {send(hello(0)), hold()},
               {send(R"({"op":10})"), send("not json"), send(hello(45000)), recv(), close_with(4004)}});
  DiscordPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(lost());
  EXPECT_EQ(gw_->connections(), 3);
  EXPECT_EQ(texts_of(3), std::vector<std::string>{build_identify(kToken)});
  EXPECT_EQ(clock_->sleeps_below(kHeld), (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_EQ(plugin.last_error(), std::string(kTokenRejected));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// An outage longer than any count of attempts: the loop keeps trying at the
// longest wait, the plugin shown failing with the last reason, and the first
// session that comes up shows it running again.
TEST_F(DiscordPluginTest, FailedLookupsAreTriedForAsLongAsTheyFailAndTheFirstSessionShowsRunning) {
  for (int i = 0; i < 12; ++i) answer("gateway/bot", body(500, "down"));
  connections({{send(hello(45000)), recv(), send(ready(1, "sess", "")), hold()}});
  DiscordPlugin plugin(deps());
  start(plugin);
  // Both conditions are needed: the connection is counted before READY is read, and only the
  // session shows the plugin as running.
  ASSERT_TRUE(
      wait_until([&] { return gw_->connections() == 1 && plugin.status() == PluginStatus::Running; }));
  // Each wait doubles up to 16 s; the next would be 32 s and is held at 30 s. Twelve failures give
  // twelve waits, and the thirteenth lookup gets the default answer. The earlier error is then
  // cleared.
  EXPECT_EQ(clock_->sleeps_below(kHeld), (std::vector<std::chrono::milliseconds>{
                                             2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}));
  EXPECT_EQ(requests_for("gateway/bot").size(), 13u);
  EXPECT_TRUE(queues_.lost_reasons().empty());
  EXPECT_EQ(plugin.last_error(), std::nullopt);
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(DiscordPluginTest, AFailingLookupShowsThePluginFailingWithItsReason) {
  answer("gateway/bot", body(500, "down"));
  auto clock = std::make_shared<common::testing::GateClock>();
  DiscordPlugin plugin(deps(clock));
  start(plugin);
  // This clock passes no wait by itself, so the loop stands still in its back-off while the status
  // is read. On the fixture's clock the 2 s would pass at once and the next lookup would bring the
  // plugin up.
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  const auto why = plugin.last_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("500"), std::string::npos) << *why;
  EXPECT_TRUE(queues_.lost_reasons().empty());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// An outage over several attempts that never reached the gateway's HELLO
// (a failed lookup, an upgrade answered 503, a refused connection) keeps
// the session: the first connection that works resumes it from the last
// event read, so Discord replays what came during the outage.
TEST_F(DiscordPluginTest, AnOutageBeforeHelloKeepsTheSessionToResume) {
  const std::string person = R"({"id":"7","username":"ann"})";
  // Declared before the plugin, so it is still there when the plugin is destroyed.
  RestStandIn refusing([](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send(json_reply(503, R"({"message":"upstream down"})"));
  });
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port; the acceptor closes at the end of the block, and
    // a connection to that port is then refused.
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }
  const std::string upgrade_refused = "wss://" + refusing.base().substr(std::string("https://").size());
  // Same as serve's default, but it has to be queued: otherwise the failures behind it would be
  // used up before the first session exists.
  answer("gateway/bot", [this](ScriptedConnection& conn) {
    conn.send(json_reply(200, R"({"url":")" + gw_->url() + "\"}"));
  });
  answer("gateway/bot", body(500, "down"));
  answer("gateway/bot", body(200, R"({"url":")" + upgrade_refused + "\"}"));
  answer("gateway/bot", body(200, R"({"url":"wss://127.0.0.1:)" + std::to_string(closed_port) + "\"}"));
  answer("gateway/bot", body(502, "bad gateway"));
  connections({{send(hello(45000)), recv(), send(ready(1, "sess", "")), send(message_create(2, "a", person)),
                send(message_create(3, "b", person)), close_with(4000)},
               {send(hello(45000)), recv(), send(R"({"op":0,"s":4,"t":"RESUMED","d":null})"),
                send(message_create(5, "c", person)), hold()}});
  DiscordPlugin plugin(deps());
  start(plugin);
  for (const char* text : {"text a", "text b", "text c"}) {
    auto message = queues_.next_message();
    ASSERT_TRUE(message) << text;
    EXPECT_EQ(message->content.text, text);
  }
  EXPECT_EQ(texts_of(1), std::vector<std::string>{build_identify(kToken)});
  EXPECT_EQ(texts_of(2), std::vector<std::string>{build_resume(kToken, "sess", 3)});
  EXPECT_EQ(refusing.request_count(), 1u);
  EXPECT_EQ(requests_for("gateway/bot").size(), 6u);
  // The first 2 s follow the session that was closed with 4000. The four failed attempts then
  // start again at 2 s and double: lookup 500, upgrade 503, refused port, lookup 502. The sixth
  // lookup gets the default address and the resume goes out from sequence 3.
  EXPECT_EQ(clock_->sleeps_below(kHeld), (std::vector<std::chrono::milliseconds>{2s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(plugin.status(), PluginStatus::Running);
  EXPECT_TRUE(queues_.lost_reasons().empty());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// The gateway refusing the session itself (an invalid session, a sequence
// number or a session it no longer knows) is the one end that drops it.
TEST_F(DiscordPluginTest, ARefusedResumeIdentifiesAgain) {
  // The table is checked for both codes; the run below takes only 4009 through the whole loop.
  for (std::uint16_t code : {4007, 4009}) {
    EXPECT_EQ(close_end(code).kind, SessionEndKind::Reidentify) << code;
  }
  // Code 4000 keeps s1, so connection 2 tries to resume it at sequence 1. Its 4009 drops the
  // session, and connection 3 has to identify.
  connections({{send(hello(45000)), recv(), send(ready(1, "s1", "")), close_with(4000)},
               {send(hello(45000)), recv(), close_with(4009)},
               {send(hello(45000)), recv(), hold()}});
  DiscordPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(wait_until([&] { return texts_of(3).size() == 1; }));
  EXPECT_EQ(texts_of(2), std::vector<std::string>{build_resume(kToken, "s1", 1)});
  EXPECT_EQ(texts_of(3), std::vector<std::string>{build_identify(kToken)});
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(DiscordPluginTest, AGatewayAddressInClearIsNeverConnected) {
  for (int i = 0; i < 10; ++i) answer("gateway/bot", body(200, R"({"url":"ws://127.0.0.1:9"})"));
  connections({{send(hello(45000)), recv(), send(ready(1, "sess", "")), hold()}});
  DiscordPlugin plugin(deps());
  start(plugin);
  // Only the secure address that came after them is connected.
  ASSERT_TRUE(
      wait_until([&] { return gw_->connections() == 1 && plugin.status() == PluginStatus::Running; }));
  EXPECT_EQ(clock_->sleeps_below(kHeld).size(), 10u);
  EXPECT_EQ(requests_for("gateway/bot").size(), 11u);
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(DiscordPluginTest, AStopDuringTheBackOffEndsTheLoopAtOnce) {
  answer("gateway/bot", body(500, "down"));
  // Its waits last until they are cancelled.
  auto clock = std::make_shared<common::testing::GateClock>();
  DiscordPlugin plugin(deps(clock));
  start(plugin);
  // One sleep means that the loop has entered its first back-off. Nothing releases this clock, so
  // stop has to cancel the wait itself.
  ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 1; }));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_EQ(requests_for("gateway/bot").size(), 1u);
  EXPECT_TRUE(queues_.lost_reasons().empty());
}

TEST_F(DiscordPluginTest, SessionsThatCameUpNeverAddUpToGivingUp) {
  std::vector<std::vector<Step>> scripts;
  // Twelve sessions reach READY and are closed with 4000. The recv() accepts whatever opens the
  // connection, identify or resume. The thirteenth ends with a fatal code, which is what lets
  // lost() return.
  for (int i = 0; i < 12; ++i)
    scripts.push_back({send(hello(45000)), recv(), send(ready(1, "s", "")), close_with(4000)});
  scripts.push_back({send(hello(45000)), recv(), close_with(4004)});
  connections(std::move(scripts));
  DiscordPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(lost());
  EXPECT_EQ(gw_->connections(), 13);
  // Twelve elements of 2 s each: READY sets the back-off back to its start every time, unlike
  // connections that fail before it.
  EXPECT_EQ(clock_->sleeps_below(kHeld), std::vector<std::chrono::milliseconds>(12, 2s));
  EXPECT_EQ(plugin.last_error(), std::string(kTokenRejected));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(DiscordPluginTest, AStopDuringASessionEndsTheLoopAndTheConnection) {
  connections({{send(hello(45000)), recv(), send(ready(1, "s", "")), hold()}});
  DiscordPlugin plugin(deps());
  start(plugin);
  ASSERT_TRUE(wait_until([&] { return texts_of(1).size() == 1; }));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  // Waited for, because the gateway's side may notice the close only after stop has returned.
  EXPECT_TRUE(wait_until([&] { return left_.load() == 1; }));
  EXPECT_EQ(gw_->last_close_code(), 1000);  // closed properly, not dropped
  EXPECT_TRUE(queues_.lost_reasons().empty());
  EXPECT_EQ(gw_->connections(), 1);
  // A stopped plugin cannot simply be started again; it reports that it is not initialized.
  auto again = rt_.block_on(plugin.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Invalid plugin configuration: Discord plugin not initialized");
}

}  // namespace
}  // namespace mirbex::channel::plugins::discord
