// The Telegram plugin against a loopback Bot API over TLS: the token check,
// long polling with its offset, button presses and confirmations, back-off
// on an injected clock through a long outage (the status failing meanwhile),
// the refused token, stops during a poll and a back-off wait,
// and the bodies of sends and edits.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "channel_fixture.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "platform_standins.hpp"
#include "plugins/telegram/plugin.hpp"

namespace mirbex::channel::plugins::telegram {
namespace {

using namespace std::chrono_literals;
using channel::testing::gateway_page;
using channel::testing::json_reply;
using channel::testing::Queues;
using channel::testing::RestStandIn;
using common::testing::wait_until;
using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;

const std::string kToken = "123:SECRET";
const std::string kMe =
    R"({"ok":true,"result":{"id":42,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})";

using Answer = std::function<void(ScriptedConnection&)>;

Answer body(int status, std::string text) {
  return [status, text](ScriptedConnection& conn) { conn.send(json_reply(status, text)); };
}

class TelegramPluginTest : public ::testing::Test {
 protected:
  // getUpdates answers in order; once they run out a poll is held open
  // until the client lets go of it.
  void poll(Answer answer) {
    std::lock_guard hold(mutex_);
    polls_.push_back(std::move(answer));
  }
  std::vector<RecordedRequest> requests_for(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : api_.requests()) {
      if (r.target.find("/" + method) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // The back-off waits without jitter unless a test gives its own.
  PlatformDeps deps(
      std::shared_ptr<common::async::Clock> clock = nullptr,
      common::async::Backoff::Random jitter = [] { return 0.0; }) {
    return {.http = http_,
            .hosts = {{"telegram_api", api_.base()}},
            .clock = clock ? clock : clock_,
            .jitter = std::move(jitter)};
  }
  PluginConfig config(std::optional<std::string> token = kToken) {
    PluginConfig c;
    c.credentials.token = std::move(token);
    return c;
  }
  ChannelResult<void> init(TelegramPlugin& plugin) {
    return rt_.block_on(plugin.initialize(config(), queues_.callbacks()));
  }
  // A send and an edit of "Hello", both answered by `answer`.
  std::pair<ChannelResult<std::string>, ChannelResult<void>> send_and_edit(TelegramPlugin& plugin,
                                                                           Answer answer) {
    {
      std::lock_guard hold(mutex_);
      send_answer_ = std::move(answer);
    }
    UnifiedOutgoingMessage message;
    message.text = "Hello";
    auto sent = rt_.block_on(plugin.send_message("5", message));
    auto edited = rt_.block_on(plugin.edit_message("5", "77", message));
    return {std::move(sent), std::move(edited)};
  }

  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    if (req.target.find("/getMe") != std::string::npos) {
      conn.send(json_reply(200, me_));
      return;
    }
    if (req.target.find("/getUpdates") != std::string::npos) {
      Answer next;
      {
        std::lock_guard hold(mutex_);
        if (!polls_.empty()) {
          next = std::move(polls_.front());
          polls_.pop_front();
        }
      }
      if (next) {
        next(conn);
        return;
      }
      ++held_;
      if (conn.wait_peer_closed(std::chrono::milliseconds(60000))) ++released_;
      return;
    }
    if (req.target.find("/answerCallbackQuery") != std::string::npos) {
      conn.send(json_reply(200, R"({"ok":true,"result":true})"));
      return;
    }
    std::string reply;
    Answer answer;
    {
      std::lock_guard hold(mutex_);
      reply = send_reply_;
      answer = send_answer_;
    }
    if (answer) {
      answer(conn);
      return;
    }
    conn.send(json_reply(200, reply));
  }

  common::async::Runtime rt_{2};
  Queues queues_;
  std::shared_ptr<common::testing::ManualClock> clock_ = std::make_shared<common::testing::ManualClock>();
  std::mutex mutex_;
  std::deque<Answer> polls_;
  std::string me_ = kMe;
  std::string send_reply_ =
      R"({"ok":true,"result":{"message_id":77,"chat":{"id":-42,"type":"group"},"date":1}})";
  Answer send_answer_;  // when set: the answer to sends and edits, status and all
  std::atomic<int> held_{0};
  std::atomic<int> released_{0};
  RestStandIn api_{[this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }};
  std::shared_ptr<http::HttpClient> http_ = channel::testing::trusting_client();
};

TEST_F(TelegramPluginTest, InitializeChecksTheTokenWithGetMe) {
  TelegramPlugin missing(deps());
  auto none = rt_.block_on(missing.initialize(config(""), queues_.callbacks()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Invalid plugin configuration: Missing Telegram bot token");
  EXPECT_EQ(missing.status(), PluginStatus::Error);
  EXPECT_EQ(api_.request_count(), 0u);

  me_ = R"({"ok":false,"description":"Unauthorized"})";
  TelegramPlugin refused(deps());
  auto bad = init(refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(refused.last_error(),
            "Token validation failed: Plugin connection failed: Telegram getMe failed: Unauthorized");
  EXPECT_EQ(refused.status(), PluginStatus::Error);

  me_ = kMe;
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  EXPECT_EQ(plugin.status(), PluginStatus::Ready);
  EXPECT_EQ(plugin.bot_info(), (BotInfo{.bot_id = "42", .bot_name = "Helper", .bot_username = "helper_bot"}));
  EXPECT_EQ(api_.requests().back().target, "/bot123:SECRET/getMe");
  EXPECT_EQ(requests_for("getUpdates").size(), 0u);  // nothing polls before start
}

TEST_F(TelegramPluginTest, AnUnreachableApiNeverShowsTheToken) {
  PlatformDeps d = deps();
  d.hosts.set("telegram_api", "https://127.0.0.1:" + std::to_string(http::testing::closed_port()));
  TelegramPlugin plugin(d);
  auto result = init(plugin);
  ASSERT_FALSE(result);
  const std::string text = *plugin.last_error();
  EXPECT_EQ(text.rfind("Token validation failed: Platform API error: getMe request failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(TelegramPluginTest, PollsWithOffsetsAndTurnsUpdatesIntoMessagesAndConfirmations) {
  poll(body(
      200,
      R"({"ok":true,"result":[)"
      R"({"update_id":998,"message":{"message_id":1,"chat":{"id":7,"type":"private"},"date":5,"text":"no sender"}},)"
      R"({"update_id":999,"message":{"message_id":2,"from":{"id":5,"is_bot":true,"first_name":"Ann"},)"
      R"("chat":{"id":7,"type":"private"},"date":1700000000,"text":"hi"}},)"
      R"({"update_id":1000,"callback_query":{"id":"q1","from":{"id":5,"first_name":"Ann"},)"
      R"("message":{"message_id":77,"chat":{"id":7,"type":"private"},"date":1},)"
      R"("data":"chat:system.confirm:callId=c1,value=allow"},)"
      R"("message":{"message_id":3,"from":{"id":5,"first_name":"Ann"},"chat":{"id":7,"type":"private"},"date":1,"text":"shadowed"}}]})"));
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  EXPECT_EQ(plugin.status(), PluginStatus::Running);

  auto first = queues_.next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content.text, "hi");
  EXPECT_EQ(first->user.id, "5");
  auto confirm = queues_.next_confirm();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(*confirm, (ConfirmPair{"c1", "allow"}));
  auto press = queues_.next_message();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->id, "q1");
  EXPECT_EQ(press->chat_id, "7");
  EXPECT_EQ(press->content.content_type, MessageContentType::Callback);
  ASSERT_TRUE(press->action);
  EXPECT_EQ(press->action->action, "system.confirm");
  EXPECT_EQ(press->action->category, ActionCategory::Chat);
  EXPECT_EQ(press->action->context.message_id, "77");
  EXPECT_EQ(press->action->params,
            (std::map<std::string, std::string>{{"callId", "c1"}, {"value", "allow"}}));

  ASSERT_TRUE(wait_until([&] { return held_.load() == 1; }));
  const auto polls = requests_for("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/bot123:SECRET/getUpdates?timeout=25");
  EXPECT_EQ(polls[1].target, "/bot123:SECRET/getUpdates?timeout=25&offset=1001");
  const auto answers = requests_for("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, R"({"callback_query_id":"q1"})");
  EXPECT_FALSE(queues_.message_rx.try_recv());  // the shadowed message and the senderless one

  // Stop during the long poll: the held poll is let go and the task ends.
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_TRUE(wait_until([&] { return released_.load() == 1; }));
  auto again = rt_.block_on(plugin.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Platform API error: Telegram plugin not initialized");
}

// A poll's messages that the store cannot keep (another connection holds
// the database's write lock past the busy timeout) are never confirmed: no
// poll moves the offset past them while their keep is tried again, and once
// the store takes them they are queued, in order, and confirmed.
TEST_F(TelegramPluginTest, MessagesTheStoreCannotKeepAreNotConfirmedUntilItDoes) {
  channel::testing::LockedStore store(rt_.executor());
  queues_.keep_in(store.journal);
  poll(body(200, R"({"ok":true,"result":[)"
                 R"({"update_id":10,"message":{"message_id":1,"from":{"id":5,"first_name":"Ann"},)"
                 R"("chat":{"id":7,"type":"private"},"date":1,"text":"one"}},)"
                 R"({"update_id":11,"message":{"message_id":2,"from":{"id":5,"first_name":"Ann"},)"
                 R"("chat":{"id":7,"type":"private"},"date":1,"text":"two"}}]})"));
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  // Refused, and refused again: the offset stays, nothing is queued.
  ASSERT_TRUE(store.failed_twice());
  EXPECT_EQ(requests_for("getUpdates").size(), 1U);
  EXPECT_FALSE(queues_.message_rx.try_recv());
  EXPECT_EQ(store.journal->held(), 2U);

  store.unlock();
  auto one = queues_.next_message();
  auto two = queues_.next_message();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->content.text, "one");
  EXPECT_EQ(two->content.text, "two");
  ASSERT_TRUE(wait_until([&] { return held_.load() == 1; }));
  const auto polls = requests_for("getUpdates");
  ASSERT_EQ(polls.size(), 2U);
  EXPECT_EQ(polls[1].target, "/bot123:SECRET/getUpdates?timeout=25&offset=12");
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  rt_.block_on(store.journal->stop());
}

TEST_F(TelegramPluginTest, AnUnreadableUpdateIsConfirmedAndTheRestOfTheBatchHandled) {
  poll(body(
      200, R"({"ok":true,"result":[)"
           R"({"update_id":50,"message":{"message_id":1,"chat":{"id":7,"type":"private"},"text":"no date"}},)"
           R"({"update_id":51,"message":{"message_id":2,"from":{"id":5,"first_name":"Ann"},)"
           R"("chat":{"id":"7","type":"private"},"date":1,"text":"a string chat id"}},)"
           R"({"update_id":52,"message":{"message_id":3,"from":{"id":5,"first_name":"Ann"},)"
           R"("chat":{"id":7,"type":"private"},"date":1,"text":"after them"}}]})"));
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  auto message = queues_.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "after them");
  // The next poll confirms the whole batch, the unreadable ones with it.
  ASSERT_TRUE(wait_until([&] { return held_.load() == 1; }));
  const auto polls = requests_for("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].target, "/bot123:SECRET/getUpdates?timeout=25&offset=53");
  EXPECT_EQ(plugin.status(), PluginStatus::Running);
  EXPECT_FALSE(queues_.message_rx.try_recv());
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(TelegramPluginTest, ButtonPressesWithoutConfirmationOrReadableData) {
  poll(body(
      200,
      R"({"ok":true,"result":[)"
      R"({"update_id":1,"callback_query":{"id":"a","from":{"id":5,"first_name":"Ann"},"data":"chat:system.confirm:value=allow"}},)"
      R"({"update_id":2,"callback_query":{"id":"b","from":{"id":5,"first_name":"Ann"},"data":"system:system.confirm:callId=c1"}},)"
      R"({"update_id":3,"callback_query":{"id":"c","from":{"id":6,"first_name":"Bo"},"data":"nonsense"}},)"
      R"({"update_id":4,"callback_query":{"id":"d","from":{"id":6,"first_name":"Bo"}}}]})"));
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  std::vector<UnifiedIncomingMessage> presses;
  for (int i = 0; i < 4; ++i) {
    auto m = queues_.next_message();
    ASSERT_TRUE(m);
    presses.push_back(*m);
  }
  EXPECT_EQ(presses[0].chat_id, "5");  // no message: the presser's own chat
  EXPECT_FALSE(presses[0].action->context.message_id);
  EXPECT_EQ(presses[2].content.text, "nonsense");
  EXPECT_FALSE(presses[2].action);
  EXPECT_EQ(presses[3].content.text, "");
  EXPECT_FALSE(presses[3].action);
  auto confirm = queues_.next_confirm();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(*confirm, (ConfirmPair{"c1", ""}));
  EXPECT_FALSE(queues_.confirm_rx.try_recv());
  ASSERT_TRUE(wait_until([&] { return requests_for("answerCallbackQuery").size() == 4; }));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// Failures of every kind a peer can give: refusals, errors, garbage, a body cut short.
std::vector<Answer> failures(int n) {
  std::vector<Answer> out;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        out.push_back(body(200, R"({"ok":false,"description":"Bad Gateway"})"));
        break;
      case 1:
        out.push_back(body(502, "<html>bad gateway</html>"));
        break;
      case 2:
        out.push_back([](ScriptedConnection& conn) {
          conn.send("HTTP/1.1 200 OK\r\ncontent-length: 100\r\nconnection: close\r\n\r\n{\"ok\":tr");
        });
        break;
      default:
        // (A key twice in one update is one unreadable update, skipped; twice
        // in the answer itself, an answer that cannot be read.)
        out.push_back(body(200, R"({"ok":true,"ok":true,"result":[]})"));
        break;
    }
  }
  return out;
}

TEST_F(TelegramPluginTest, BacksOffUnderTheReconnectPolicyAndASuccessStartsTheWaitsOver) {
  for (auto& f : failures(3)) poll(f);
  poll(body(200, R"({"ok":true})"));  // a success starts the count again
  for (auto& f : failures(10)) poll(f);
  poll(body(200, R"({"ok":true,"result":[]})"));
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  // The eleventh failure in a row is waited out like the others.
  ASSERT_TRUE(wait_until([&] { return held_.load() == 1; }));
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 2s, 4s, 8s, 16s, 30s, 30s,
                                                                      30s, 30s, 30s, 30s}));
  EXPECT_TRUE(queues_.lost_reasons().empty());
  EXPECT_EQ(plugin.status(), PluginStatus::Running);
  EXPECT_EQ(plugin.last_error(), std::nullopt);
  EXPECT_EQ(requests_for("getUpdates").size(), 16u);
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// Telegram out for more than five minutes (every kind of failed poll): the
// loop never ends, the plugin shows failing with Telegram's reason while it
// lasts, and the first poll answered brings the waiting message and shows
// the plugin running again. Each wait is held until the test has looked.
TEST_F(TelegramPluginTest, PollingResumesByItselfAfterALongOutageWhichTheStatusShowsMeanwhile) {
  const int outage = 16;
  for (auto& f : failures(outage)) poll(f);
  poll(body(200,
            R"({"ok":true,"result":[{"update_id":5,"message":{"message_id":9,"from":{"id":5,)"
            R"("first_name":"Ann"},"chat":{"id":7,"type":"private"},"date":1,"text":"still there?"}}]})"));
  auto clock = std::make_shared<common::testing::GateClock>();
  TelegramPlugin plugin(deps(clock, [] { return 0.5; }));
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  for (int i = 0; i < outage; ++i) {
    // The wait after failure i has begun (the one before it has ended).
    ASSERT_TRUE(wait_until([&] {
      return clock->sleeps().size() == static_cast<std::size_t>(i) + 1 && clock->waiting() == 1;
    })) << i;
    EXPECT_EQ(plugin.status(), PluginStatus::Error) << i;
    const auto why = plugin.last_error();
    ASSERT_TRUE(why) << i;
    // The reason of this failure, never the bot token in the URL.
    EXPECT_EQ(why->rfind("Platform API error: getUpdates ", 0), 0u) << *why;
    if (i % 4 == 0) {
      EXPECT_EQ(*why, "Platform API error: getUpdates failed: Bad Gateway");
    }
    EXPECT_EQ(why->find("SECRET"), std::string::npos) << *why;
    clock->open();
  }
  auto message = queues_.next_message();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->content.text, "still there?");
  EXPECT_EQ(plugin.status(), PluginStatus::Running);
  EXPECT_EQ(plugin.last_error(), std::nullopt);
  EXPECT_TRUE(queues_.lost_reasons().empty());
  // 2.5 s doubling to 30 s, each with half of the second of jitter: over five minutes in all.
  const auto waits = clock->sleeps();
  ASSERT_EQ(waits.size(), static_cast<std::size_t>(outage));
  EXPECT_EQ(waits.front(), 2500ms);
  EXPECT_EQ(waits.back(), 30500ms);
  std::chrono::milliseconds total{0};
  for (auto w : waits) total += w;
  EXPECT_GT(total, std::chrono::minutes(5));
  ASSERT_TRUE(wait_until([&] { return held_.load() == 1; }));
  EXPECT_EQ(requests_for("getUpdates").back().target, "/bot123:SECRET/getUpdates?timeout=25&offset=6");
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

// A send or an edit whose connection closes before the answer (or in the
// middle of it) got no answer: Telegram may be out, and the call is tried
// again under the delivery retry, never given up at once.
TEST_F(TelegramPluginTest, ACallLeftWithoutAnAnswerMayPassLater) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const std::vector<Case> cases{
      {"closed before the answer", [](ScriptedConnection&) {}},
      {"closed inside the answer",
       [](ScriptedConnection& conn) {
         conn.send(
             "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 200\r\n\r\n{\"ok\":true,");
       }},
  };
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  for (const auto& c : cases) {
    auto [sent, edited] = send_and_edit(plugin, c.answer);
    ASSERT_FALSE(sent) << c.name;
    ASSERT_FALSE(edited) << c.name;
    for (const auto* error : {&sent.error(), &edited.error()}) {
      EXPECT_TRUE(is_transient(*error)) << c.name << ": " << error->display();
      EXPECT_EQ(error->retry_after(), std::optional(kServerFaultWait)) << c.name;
      EXPECT_EQ(error->display().find("SECRET"), std::string::npos) << error->display();
    }
  }
}

// A revoked token: every call is answered 401. The loop ends at the first
// refused poll, with Telegram's reason, and the plugin no longer shows as
// running.
TEST_F(TelegramPluginTest, ARefusedTokenEndsThePollingAtOnceWithTelegramsReason) {
  poll(body(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  ASSERT_TRUE(wait_until([&] { return !queues_.lost_reasons().empty(); }));
  const std::string why = "Telegram bot token refused: getUpdates failed: Unauthorized";
  EXPECT_EQ(queues_.lost_reasons(), std::vector<std::string>{why});
  EXPECT_EQ(plugin.status(), PluginStatus::Error);
  EXPECT_EQ(plugin.last_error(), why);
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_EQ(requests_for("getUpdates").size(), 1u);
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
}

TEST_F(TelegramPluginTest, AStopDuringTheBackOffEndsTheLoopWithoutAnotherPoll) {
  poll(body(200, R"({"ok":false,"description":"Bad Gateway"})"));
  // Its waits last until they are cancelled.
  auto clock = std::make_shared<common::testing::GateClock>();
  TelegramPlugin plugin(deps(clock));
  ASSERT_TRUE(init(plugin));
  ASSERT_TRUE(rt_.block_on(plugin.start()));
  ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 1; }));
  ASSERT_TRUE(rt_.block_on(plugin.stop()));
  EXPECT_EQ(plugin.status(), PluginStatus::Stopped);
  EXPECT_EQ(requests_for("getUpdates").size(), 1u);
  EXPECT_TRUE(queues_.lost_reasons().empty());
}

TEST_F(TelegramPluginTest, SendsAndEditsWithTheirBodies) {
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  UnifiedOutgoingMessage message;
  message.text = "Hello";
  message.parse_mode = ParseMode::MarkdownV2;
  message.reply_to = "abc";
  message.silent = false;
  message.buttons = ButtonRows{{{.label = "New", .action = "session.new", .params = std::nullopt}}};
  message.keyboard = ButtonRows{{{.label = "ignored", .action = "x", .params = std::nullopt}}};
  auto sent = rt_.block_on(plugin.send_message("-42", message));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, "77");
  auto sends = requests_for("sendMessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].method, "POST");
  EXPECT_EQ(sends[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(sends[0].body,
            R"({"chat_id":-42,"text":"Hello","parse_mode":"MarkdownV2",)"
            R"("reply_markup":{"inline_keyboard":[[{"text":"New","callback_data":"system:session.new"}]]},)"
            R"("disable_notification":false})");

  message.reply_to = "5";
  ASSERT_TRUE(rt_.block_on(plugin.edit_message("-42", "77", message)));
  auto edits = requests_for("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].body,
            R"({"chat_id":-42,"message_id":77,"text":"Hello","parse_mode":"MarkdownV2",)"
            R"("reply_markup":{"inline_keyboard":[[{"text":"New","callback_data":"system:session.new"}]]}})");

  {
    std::lock_guard hold(mutex_);
    send_reply_ = R"({"ok":true})";
  }
  auto no_result = rt_.block_on(plugin.send_message("1", message));
  ASSERT_FALSE(no_result);
  EXPECT_EQ(no_result.error().display(), "Message send failed: sendMessage returned no result");
  EXPECT_TRUE(rt_.block_on(plugin.edit_message("1", "2", message)));
  {
    std::lock_guard hold(mutex_);
    send_reply_ = R"({"ok":false})";
  }
  EXPECT_EQ(rt_.block_on(plugin.send_message("1", message)).error().display(),
            "Message send failed: sendMessage failed: ");
  {
    std::lock_guard hold(mutex_);
    send_reply_ = R"({"ok":true,"result":true})";
  }
  EXPECT_EQ(rt_.block_on(plugin.edit_message("1", "2", message))
                .error()
                .display()
                .rfind("Message send failed: editMessageText parse failed: ", 0),
            0u);
  const auto before = api_.request_count();
  EXPECT_EQ(rt_.block_on(plugin.edit_message("1", "", message)).error().display(),
            "Invalid plugin configuration: Invalid message_id: ");
  EXPECT_EQ(rt_.block_on(plugin.send_message("42a", message)).error().display(),
            "Invalid plugin configuration: Invalid chat_id: 42a");
  EXPECT_EQ(api_.request_count(), before);
}

// Every answer to a send or an edit that is no success is a failure, with
// what it says beyond its text: a retry time (a rate limit, a server error
// in JSON or a gateway's HTML page), refused markup, a refused token.
TEST_F(TelegramPluginTest, SendsAndEditsAnsweredWithoutSuccessFailWithWhatTheAnswerSays) {
  struct Case {
    const char* name;
    Answer answer;
    std::string why;  // after "<method> failed: "
    std::optional<std::chrono::milliseconds> retry_after;
    bool credential_refused = false;
    bool markup_refused = false;
  };
  const std::string html = "text/html";
  const std::vector<Case> cases = {
      {"html_502", [&](ScriptedConnection& c) { c.send(json_reply(502, gateway_page(502), html)); },
       "HTTP 502", kServerFaultWait},
      {"html_504", [&](ScriptedConnection& c) { c.send(json_reply(504, gateway_page(504), html)); },
       "HTTP 504", kServerFaultWait},
      {"empty_503", body(503, ""), "HTTP 503", kServerFaultWait},
      {"json_500", body(500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})"),
       "Internal Server Error", kServerFaultWait},
      {"ok_body_500",
       body(500, R"({"ok":true,"result":{"message_id":1,"chat":{"id":1,"type":"private"},"date":1}})"),
       "HTTP 500", kServerFaultWait},
      {"json_429",
       body(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7",)"
                 R"("parameters":{"retry_after":7}})"),
       "Too Many Requests: retry after 7", 7s},
      {"json_401", body(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"), "Unauthorized",
       std::nullopt, true},
      {"json_400_markup",
       body(400, R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities: x"})"),
       "Bad Request: can't parse entities: x", std::nullopt, false, true},
      {"html_403", [&](ScriptedConnection& c) { c.send(json_reply(403, gateway_page(403), html)); },
       "HTTP 403", std::nullopt},
  };
  TelegramPlugin plugin(deps());
  ASSERT_TRUE(init(plugin));
  for (const auto& c : cases) {
    auto [sent, edited] = send_and_edit(plugin, c.answer);
    ASSERT_FALSE(sent) << c.name;
    ASSERT_FALSE(edited) << c.name;
    EXPECT_EQ(sent.error().display(), "Message send failed: sendMessage failed: " + c.why) << c.name;
    EXPECT_EQ(edited.error().display(), "Message send failed: editMessageText failed: " + c.why) << c.name;
    for (const auto* error : {&sent.error(), &edited.error()}) {
      EXPECT_EQ(error->retry_after(), c.retry_after) << c.name;
      EXPECT_EQ(error->credential_refused(), c.credential_refused) << c.name;
      EXPECT_EQ(error->markup_refused(), c.markup_refused) << c.name;
    }
  }
  // An edit refused as changing nothing (400) is done.
  auto unchanged = send_and_edit(
      plugin,
      body(400, R"({"ok":false,"error_code":400,"description":"Bad Request: message is not )"
                R"(modified: specified new message content and reply markup are exactly the same"})"));
  EXPECT_TRUE(unchanged.second);
}

}  // namespace
}  // namespace mirbex::channel::plugins::telegram
