// Replies through a platform outage longer than the relay's retries: the
// final is kept in the open replies' file (also for the next start) and the
// outbox sends it once when the platform takes it again, without holding the
// relay; the start's marks are tried again under the relays' policy.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "bridge/outbox_held.hpp"
#include "bridge/outbox_pace.hpp"
#include "bridge_fixture.hpp"
#include "channel_fixture.hpp"
#include "mirbex/channel/bridge/bridge.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "outbox_fixture.hpp"

namespace mirbex::channel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::finish_event;
using testing::relay_wait;
using testing::text_event;
using testing::wait_until;

// A platform that can be out: while `down`, every send and edit is refused
// as a server fault (a 503, or the error set_down names), and after
// `refusals` more tries have been refused it comes back by itself
// (negative: never). An edit of `gone` is refused for good. Only what it
// took is recorded.
class OutageSender final : public ChannelSender {
 public:
  struct Taken {
    bool edit = false;
    std::string chat_id;
    std::string message_id;
    std::string text;
    std::optional<std::string> reply_to;
    std::optional<std::string> reply_context;
    std::optional<std::string> image_path;
  };

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    ++tries_;
    if (refused()) co_return std::unexpected(outage());
    for (const auto& [prefix, error] : refused_sends_) {
      if (message.text && message.text->starts_with(prefix)) co_return std::unexpected(error);
    }
    const std::string id = "m" + std::to_string(++next_id_);
    taken_.push_back({false, std::move(chat_id), id, message.text.value_or(""), message.reply_to,
                      message.reply_context, message.image_path});
    co_return id;
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string chat_id, std::string id,
                                                           UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    ++tries_;
    if (refused()) co_return std::unexpected(outage());
    if (id == gone_) co_return std::unexpected(ChannelError::platform_api("message to edit not found"));
    for (const auto& [prefix, error] : refused_edits_) {
      if (message.text && message.text->starts_with(prefix)) co_return std::unexpected(error);
    }
    taken_.push_back({true, std::move(chat_id), std::move(id), message.text.value_or(""), message.reply_to,
                      message.reply_context});
    if (pending_) co_return std::unexpected(ChannelError::edit_pending("closing frame refused for now"));
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string, std::string, std::string) override {
    std::lock_guard hold(mutex_);
    ++settled_;
    co_return ChannelResult<void>{};
  }
  // Edits are taken as pending (the plugin writes them again itself), and
  // then settle as taken.
  void set_pending(bool pending) {
    std::lock_guard hold(mutex_);
    pending_ = pending;
  }
  int settled() const {
    std::lock_guard hold(mutex_);
    return settled_;
  }

  void set_down(bool down, int refusals = -1, std::optional<ChannelError> error = std::nullopt) {
    std::lock_guard hold(mutex_);
    down_ = down;
    refusals_ = refusals;
    error_ = std::move(error);
  }
  // Edits whose text starts with `prefix` are refused with `error` (none:
  // no longer).
  void refuse_edits(std::string prefix, std::optional<ChannelError> error) {
    std::lock_guard hold(mutex_);
    if (error) {
      refused_edits_.insert_or_assign(std::move(prefix), std::move(*error));
    } else {
      refused_edits_.erase(prefix);
    }
  }
  // New messages whose text starts with `prefix` are refused with `error`.
  void refuse_sends(std::string prefix, ChannelError error) {
    std::lock_guard hold(mutex_);
    refused_sends_.insert_or_assign(std::move(prefix), std::move(error));
  }
  void set_gone(std::string id) {
    std::lock_guard hold(mutex_);
    gone_ = std::move(id);
  }
  std::vector<Taken> taken() const {
    std::lock_guard hold(mutex_);
    return taken_;
  }
  int tries() const {
    std::lock_guard hold(mutex_);
    return tries_;
  }
  // The account the plugin speaks as now (none: not known).
  void set_account(std::optional<std::string> account) {
    std::lock_guard hold(mutex_);
    account_ = std::move(account);
  }
  std::optional<std::string> account_of(const std::string&) override {
    std::lock_guard hold(mutex_);
    return account_;
  }

 private:
  ChannelError outage() const {
    if (error_) return *error_;
    return ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(kServerFaultWait);
  }
  bool refused() {
    if (!down_) return false;
    if (refusals_ == 0) {
      down_ = false;
      return false;
    }
    if (refusals_ > 0) --refusals_;
    return true;
  }

  mutable std::mutex mutex_;
  std::optional<std::string> account_;
  bool down_ = false;
  bool pending_ = false;
  int settled_ = 0;
  int refusals_ = -1;
  std::optional<ChannelError> error_;
  int tries_ = 0;
  int next_id_ = 0;
  std::string gone_;
  std::map<std::string, ChannelError> refused_edits_;
  std::map<std::string, ChannelError> refused_sends_;
  std::vector<Taken> taken_;
};

StoredTurnReply stored(std::string text) {
  return [text](std::string, std::string) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
    co_return std::optional<std::string>(text);
  };
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OutboxBench {
 public:
  OutboxBench() : thread_([this] { io_.run(); }) {}
  ~OutboxBench() {
    outbox->cancel_all();
    work_.reset();
    thread_.join();
  }
  // A Telegram relay of turn "turn-1" of "conv-1" (answering the stored
  // message `asked`) on `events`, sending
  // through `sender`, its retries on `clock` without jitter, the outbox's
  // tasks this bench's.
  void start_relay(std::shared_ptr<ChannelSender> sender, std::shared_ptr<common::async::Clock> clock,
                   std::shared_ptr<OpenReplies> replies, ai_agent::EventBroadcast& events,
                   RelayConfig config = RelayConfig{"telegram", "c1", 500, PluginType::Telegram},
                   std::string workspace = {}, std::string asked = "asked-1") {
    AgentTurn turn;
    turn.conversation_id = "conv-1";
    turn.turn_id = "turn-1";
    turn.message_id = std::move(asked);
    turn.workspace = std::move(workspace);
    turn.events = events.subscribe();
    RelayDeps deps;
    deps.sender = std::move(sender);
    deps.pending_media = std::make_shared<PendingMediaStore>();
    deps.retry_clock = std::move(clock);
    deps.retry_random = [] { return 0.0; };
    deps.open_replies = std::move(replies);
    deps.outbox_tasks = outbox;
    deps.user_bound = user_bound;
    // (Weixin's processing notice never comes.)
    deps.notice_delay = []() -> boost::asio::awaitable<void> {
      common::async::Notify never;
      co_await never.notified();
    };
    testing::spawn_relay(io_, std::move(config), std::move(deps), std::move(turn), done);
  }

  boost::asio::io_context io_;
  std::shared_ptr<common::async::TaskGroup> outbox =
      std::make_shared<common::async::TaskGroup>(io_.get_executor(), "outbox");
  std::atomic<bool> done{false};
  // What the relays ask of a reply's user (none: every user is bound).
  UserStillBound user_bound;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

// A relay or a start through an outage: the open replies' file, the
// platform, the relays' clock (their waits pass, the outbox's are held) and
// a bench whose tasks are the outbox's.
class OutboxRoad : public ::testing::Test {
 protected:
  // The platform is back before the outbox's wait of `wait` ends: what it
  // took once the reply was crossed off.
  std::vector<OutageSender::Taken> back_before(std::chrono::milliseconds wait) {
    sender->set_down(false);
    clock->release(wait);
    EXPECT_TRUE(wait_until([&] { return replies->now().empty(); }));
    return sender->taken();
  }

  common::testing::TempDir dir{"mirbex-outbox"};
  std::shared_ptr<OpenReplies> replies = channel::testing::outbox_at(dir.path / "open.db");
  std::shared_ptr<OutageSender> sender = std::make_shared<OutageSender>();
  std::shared_ptr<common::testing::GateClock> clock =
      std::make_shared<common::testing::GateClock>(relay_wait);
  OutboxBench bench;
  ai_agent::EventBroadcast events{64};
};

// A chat's places are reached in the order they were taken, whichever of
// them goes first: one that leaves from the middle of its queue (its reply
// dropped) lets none ahead of its turn, the first one's leaving passes the
// turn to the next still there, and other chats go on their own.
TEST(ChannelOutbox, PlacesOfAChatAreReachedInTheirOrderWhicheverLeavesFirst) {
  OutboxPace pace;
  auto first = pace.queue_in_chat("telegram", "", "c1");
  auto middle = pace.queue_in_chat("telegram", "", "c1");
  auto last = pace.queue_in_chat("telegram", "", "c1");
  auto other = pace.queue_in_chat("slack", "", "c1");
  EXPECT_TRUE(first->is_reached());
  EXPECT_FALSE(middle->is_reached());
  EXPECT_FALSE(last->is_reached());
  EXPECT_TRUE(other->is_reached());
  middle.reset();
  EXPECT_FALSE(last->is_reached());
  first.reset();
  EXPECT_TRUE(last->is_reached());
  // The chat's queue, emptied, starts again reached.
  last.reset();
  EXPECT_TRUE(pace.queue_in_chat("telegram", "", "c1")->is_reached());
  auto after_other = pace.queue_in_chat("slack", "", "c1");
  EXPECT_FALSE(after_other->is_reached());
  other.reset();
  EXPECT_TRUE(after_other->is_reached());
}

// Several turns of one chat whose finals the platform refused through an
// outage, the run then ended (the file is what is left of it): the next start
// sends each reply its own turn's stored text, once, on every shape a
// platform shows a reply in (an edited message, a card, a stream, a whole
// reply sent at the end); a turn that stored nothing is told interrupted,
// never given another turn's text. A reply noted by an older run (no key of
// its turn) gets only the notice.
TEST(ChannelOutbox, UndeliveredFinalsOfOneChatEachGetTheirOwnTurnsTextAtTheNextStart) {
  struct Shape {
    const char* plugin_id;
    PluginType type;
    bool placeholder;
  };
  const std::vector<Shape> shapes = {{"telegram", PluginType::Telegram, true},
                                     {"lark", PluginType::Lark, true},
                                     {"dingtalk", PluginType::Dingtalk, true},
                                     {"weixin", PluginType::Weixin, false}};
  for (const Shape& shape : shapes) {
    for (const int turns : {2, 3}) {
      SCOPED_TRACE(std::string(shape.plugin_id) + " x" + std::to_string(turns));
      common::testing::TempDir dir{"mirbex-outbox-turns"};
      auto replies = channel::testing::outbox_at(dir.path / "open.db");
      auto sender = std::make_shared<OutageSender>();
      // The platform takes the placeholders and refuses every final.
      const auto outage =
          ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(kServerFaultWait);
      sender->refuse_edits("seen reply", outage);
      sender->refuse_sends("seen reply", outage);
      // (The outbox's pace passes too: its back-off waits are held.)
      auto clock = std::make_shared<common::testing::GateClock>(
          [](std::chrono::milliseconds d) { return relay_wait(d) || d < 1s; });
      OutboxBench bench;
      for (int i = 1; i <= turns; ++i) {
        ai_agent::EventBroadcast events{64};
        bench.done = false;
        bench.start_relay(sender, clock, replies, events, RelayConfig{shape.plugin_id, "c1", 500, shape.type},
                          {}, "asked-" + std::to_string(i));
        ASSERT_TRUE(wait_until([&] { return replies->now().size() == static_cast<std::size_t>(i); }));
        if (shape.placeholder) {
          ASSERT_TRUE(wait_until([&] { return sender->taken().size() == static_cast<std::size_t>(i); }));
        }
        events.send(text_event("seen reply " + std::to_string(i)));
        events.send(finish_event());
        // The first waits out the outbox's back-off (or, tried again when
        // the next turn's placeholder was taken and refused, as the
        // platform's probe), the others their turn behind it in the chat.
        ASSERT_TRUE(wait_until(
            [&] { return bench.done.load() && clock->waiting(5s) + clock->waiting(kOutboxProbeWait) == 1; }));
      }
      ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "ended.db"));
      auto left = channel::testing::left_at(dir.path / "ended.db");
      ASSERT_EQ(left.size(), static_cast<std::size_t>(turns));
      // Each turn's own stored reply; the second of three stored none.
      std::map<std::string, std::string> rows;
      for (int i = 1; i <= turns; ++i)
        if (turns != 3 || i != 2) rows["asked-" + std::to_string(i)] = "stored reply " + std::to_string(i);
      StoredTurnReply reader = [rows](std::string conversation_id,
                                      std::string key) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
        std::optional<std::string> out;
        if (conversation_id == "conv-1" && rows.contains(key)) out = rows.at(key);
        co_return out;
      };
      // And one an older run noted, without its turn's key.
      OpenReply older{shape.plugin_id, "c1", shape.placeholder ? "older-placeholder" : "", "conv-1", true};
      left.push_back(older);
      auto start = std::make_shared<OutageSender>();
      common::testing::run_to_end(
          channel::testing::tell_all(start, std::move(left), reader, RetryPlan{clock, [] { return 0.0; }}));
      const auto taken = start->taken();
      ASSERT_EQ(taken.size(), static_cast<std::size_t>(turns) + 1);
      std::map<std::string, int> texts;
      for (const auto& t : taken) {
        EXPECT_EQ(t.edit, shape.placeholder) << t.text;
        EXPECT_EQ(t.chat_id, "c1");
        ++texts[t.text];
      }
      for (int i = 1; i <= turns; ++i) {
        if (turns == 3 && i == 2) continue;
        EXPECT_EQ(texts["stored reply " + std::to_string(i)], 1) << i;
      }
      // The turn that stored nothing and the older run's reply: the notice alone.
      EXPECT_EQ(texts[std::string(kInterruptedText)], turns == 3 ? 2 : 1);
      if (shape.placeholder) {
        // Each edit went to its own turn's placeholder.
        for (std::size_t i = 0; i + 1 < taken.size(); ++i)
          EXPECT_EQ(taken[i].message_id, sender->taken()[i].message_id) << i;
      }
      bench.outbox->cancel_all();
    }
  }
}

TEST_F(OutboxRoad, AFinalRefusedThroughAnOutageIsKeptAndSentOnceWhenThePlatformIsBack) {
  bench.start_relay(sender, clock, replies, events);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 1 && replies->now().size() == 1; }));
  const std::string placeholder = sender->taken()[0].message_id;
  // The platform goes out for longer than the relay's retries last.
  sender->set_down(true);
  events.send(text_event("the whole reply"));
  events.send(finish_event());

  // The relay ended (the chat's next turn is not held); its final waits in
  // the outbox, kept in the file.
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(5s) == 1; }));
  ASSERT_EQ(replies->now().size(), 1U);
  OpenReply expected{"telegram", "c1", placeholder, "conv-1", true};
  expected.turn_key = "asked-1";
  EXPECT_EQ(replies->now()[0], expected);
  EXPECT_EQ(sender->taken().size(), 1U);

  // A start after a crash here sends the stored reply whole, not told
  // interrupted.
  ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "crashed.db"));
  auto left = channel::testing::left_at(dir.path / "crashed.db");
  ASSERT_EQ(left.size(), 1U);
  EXPECT_TRUE(left[0].undelivered);
  auto next_start = std::make_shared<OutageSender>();
  common::testing::run_to_end(
      channel::testing::tell_all(next_start, std::move(left), stored("the stored reply")));
  ASSERT_EQ(next_start->taken().size(), 1U);
  EXPECT_TRUE(next_start->taken()[0].edit);
  EXPECT_EQ(next_start->taken()[0].message_id, placeholder);
  EXPECT_EQ(next_start->taken()[0].text, "the stored reply");

  // Still out at the outbox's first try; back for its second (the
  // platform's probe, alone in the outbox).
  clock->release(5s);
  ASSERT_TRUE(wait_until([&] { return clock->waiting(kOutboxProbeWait) == 1; }));
  EXPECT_EQ(sender->taken().size(), 1U);
  const auto taken = back_before(kOutboxProbeWait);
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_TRUE(taken[1].edit);
  EXPECT_EQ(taken[1].message_id, placeholder);
  EXPECT_EQ(taken[1].text, "the whole reply");
  // (The file is written after the entry is crossed off.)
  EXPECT_TRUE(wait_until([&] { return channel::testing::outbox_text(dir.path / "open.db") == "[]"; }));
}

// A final whose plugin spent its own retries on it (WeCom's closing frame
// over the frequency limit, written again until the connection gave up):
// WeCom named no wait, so the outbox tries it after its own first wait, and
// it arrives as soon as the platform takes it then.
TEST_F(OutboxRoad, AFinalThePluginGaveUpForNowIsTriedAtTheOutboxsOwnWait) {
  bench.start_relay(sender, clock, replies, events);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 1 && replies->now().size() == 1; }));
  const std::string placeholder = sender->taken()[0].message_id;
  sender->set_down(
      true, -1,
      ChannelError::send_failed("WeCom has not taken the reply's closing frame yet").with_retries_spent());
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(5s) == 1; }));
  EXPECT_EQ(clock->waiting(), 1U);  // nothing waits longer
  const auto taken = back_before(5s);
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_TRUE(taken[1].edit);
  EXPECT_EQ(taken[1].message_id, placeholder);
  EXPECT_EQ(taken[1].text, "the whole reply");
}

// Weixin sends the whole reply at the end: one refused through the outage
// is kept for the outbox too, and sent once, in answer to the same message.
TEST_F(OutboxRoad, AWholeReplyRefusedThroughAnOutageIsSentOnceWhenThePlatformIsBack) {
  RelayConfig config{"weixin", "u1", 500, PluginType::Weixin};
  config.reply_to = "m-in";
  bench.start_relay(sender, clock, replies, events, config);
  ASSERT_TRUE(wait_until([&] { return replies->now().size() == 1; }));
  sender->set_down(true);
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(5s) == 1; }));
  ASSERT_EQ(replies->now().size(), 1U);
  OpenReply expected{"weixin", "u1", "", "conv-1", true, "m-in"};
  expected.turn_key = "asked-1";
  EXPECT_EQ(replies->now()[0], expected);
  EXPECT_TRUE(sender->taken().empty());
  const auto taken = back_before(5s);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_FALSE(taken[0].edit);
  EXPECT_EQ(taken[0].text, "the whole reply");
  EXPECT_EQ(taken[0].reply_to, "m-in");
}

// Weixin's expired login: the reply's text and its image, both refused for
// the token, are sent by the outbox once the platform takes them again (a
// new login), each in answer to the message with its context.
TEST_F(OutboxRoad, AWholeReplysTextAndMediaRefusedForTheTokenAreSentAfterTheNewLogin) {
  RelayConfig config{"weixin", "u1", 500, PluginType::Weixin};
  config.reply_to = "m-in";
  config.reply_context = "ctx-in";
  const auto image = dir.path / "x.png";
  std::ofstream(image) << "png";
  bench.start_relay(sender, clock, replies, events, config, dir.path.string());
  ASSERT_TRUE(wait_until([&] { return replies->now().size() == 1; }));
  sender->set_down(
      true, -1, ChannelError::send_failed("sendmessage error ret=-14 errcode=-14").with_credential_refused());
  events.send(text_event("the reply\n" + std::string(kSendStartMarker) + R"({"type":"image","path":")" +
                         image.string() + "\"}" + std::string(kSendEndMarker)));
  events.send(finish_event());
  // The text refused once, then held, and the image held behind it without
  // a try (sent first, it would come before the text): both in the file
  // (the image as a copy), both in the outbox, in the chat's order.
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(5s) == 1; }));
  EXPECT_EQ(sender->tries(), 1);
  ASSERT_EQ(replies->now().size(), 2U);
  EXPECT_TRUE(replies->now()[0].undelivered);
  const std::string copy = replies->now()[1].file;
  EXPECT_EQ(std::filesystem::path(copy).parent_path(), replies->files_dir());
  sender->set_down(false);
  clock->release(5s);
  // The image goes right after the text, in the order they were written.
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 2 && replies->now().empty(); }));
  auto taken = sender->taken();
  EXPECT_EQ(taken[0].text, "the reply");
  EXPECT_EQ(taken[1].image_path, copy);
  // Sent: its copy goes (once the file no longer names it).
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(copy); }));
  for (const auto& t : taken) {
    EXPECT_FALSE(t.edit);
    EXPECT_EQ(t.reply_to, "m-in");
    EXPECT_EQ(t.reply_context, "ctx-in");
  }
}

// A restart while a reply's image waits for the new login: the image is
// kept with the reply as a private copy in the data folder, so the next
// start sends it (from the copy: the workspace may have changed) once, in
// answer to the message with its context, and the copy goes then.
TEST_F(OutboxRoad, AWholeReplysImageHeldForTheLoginIsSentFromItsKeptCopyAfterARestart) {
  RelayConfig config{"weixin", "u1", 500, PluginType::Weixin};
  config.reply_to = "m-in";
  config.reply_context = "ctx-in";
  const auto workspace = dir.path / "workspace";
  std::filesystem::create_directories(workspace);
  const auto image = workspace / "chart.png";
  std::ofstream(image) << "png bytes";
  sender->set_down(
      true, -1, ChannelError::send_failed("sendmessage error ret=-14 errcode=-14").with_credential_refused());
  std::string copy;
  {
    OutboxBench first_run;
    first_run.start_relay(sender, clock, replies, events, config, workspace.string());
    ASSERT_TRUE(wait_until([&] { return replies->now().size() == 1; }));
    events.send(text_event("the reply\n" + std::string(kSendStartMarker) + R"({"type":"image","path":")" +
                           image.string() + "\"}" + std::string(kSendEndMarker)));
    events.send(finish_event());
    ASSERT_TRUE(wait_until([&] { return first_run.done.load() && clock->waiting(5s) == 1; }));
    const auto held = replies->now();
    ASSERT_EQ(held.size(), 2U);
    EXPECT_TRUE(held[0].undelivered);
    EXPECT_TRUE(held[0].file.empty());
    copy = held[1].file;
    ASSERT_FALSE(copy.empty());
    EXPECT_TRUE(held[1].undelivered);
    EXPECT_TRUE(held[1].image);
    EXPECT_EQ(held[1].file_name, "chart.png");
    EXPECT_EQ(std::filesystem::path(copy).parent_path(), replies->files_dir());
    EXPECT_EQ(file_text(copy), "png bytes");
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }  // the run ends before the login, as a crash would end it
  std::filesystem::remove(image);

  auto next_run_kept = channel::testing::outbox_at(dir.path / "open.db");
  auto& next_run = *next_run_kept;
  auto left = channel::testing::take_left_now(next_run);
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[1].file, copy);
  auto renewed = std::make_shared<OutageSender>();
  common::testing::run_to_end(channel::testing::tell_all(
      renewed, std::move(left), stored("the reply"),
      RetryPlan{std::make_shared<common::testing::ManualClock>(), [] { return 0.0; }}));
  const auto taken = renewed->taken();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_EQ(taken[0].text, "the reply");
  EXPECT_FALSE(taken[0].image_path);
  EXPECT_EQ(taken[1].image_path, copy);
  for (const auto& t : taken) {
    EXPECT_FALSE(t.edit);
    EXPECT_EQ(t.reply_to, "m-in");
    EXPECT_EQ(t.reply_context, "ctx-in");
  }
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::is_empty(next_run.files_dir()));
}

// The copies take at most the room they are given, are never read through
// a link, and one no reply names (a run that ended between the copy and its
// note) is removed by the next start.
TEST(ChannelOutbox, KeptFilesAreBoundedNeverReadThroughALinkAndSweptWhenNoReplyNamesThem) {
  common::testing::TempDir dir{"mirbex-outbox-files"};
  const auto write = [&](const char* name, const char* text) {
    std::ofstream(dir.path / name) << text;
    return (dir.path / name).string();
  };
  const auto a = write("a.png", "123456");
  const auto b = write("b.png", "123456");
  std::filesystem::create_symlink(dir.path / "a.png", dir.path / "link.png");
  auto replies_kept = channel::testing::outbox_at(
      dir.path / "open.db", {.files_limit = 10, .retry_clock = nullptr, .tell = nullptr});
  auto& replies = *replies_kept;
  const auto first = common::testing::run_to_end(replies.keep_file(a));
  ASSERT_TRUE(first);
  EXPECT_EQ(file_text(*first), "123456");
  EXPECT_FALSE(common::testing::run_to_end(replies.keep_file(b)));  // no room left for it
  EXPECT_FALSE(common::testing::run_to_end(replies.keep_file((dir.path / "link.png").string())));
  EXPECT_FALSE(common::testing::run_to_end(replies.keep_file((dir.path / "none.png").string())));
  const auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(replies.files_dir()),
                         std::filesystem::directory_iterator());
  };
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(channel::testing::left_at(dir.path / "open.db").empty());
  EXPECT_EQ(count(), 0);
}

// A final that went out as a new message: its placeholder's note is a
// cosmetic edit, tried again under a rate limit without holding the relay
// (and so the chat's next turn).
TEST(ChannelOutbox, ThePlaceholdersNoteDoesNotHoldTheRelayUnderARateLimit) {
  auto sender = std::make_shared<OutageSender>();
  auto clock = std::make_shared<common::testing::GateClock>();
  OutboxBench bench;
  ai_agent::EventBroadcast events(64);
  bench.start_relay(sender, clock, nullptr, events);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 1; }));
  const std::string placeholder = sender->taken()[0].message_id;
  sender->refuse_edits("the whole reply", ChannelError::platform_api("message can't be edited"));
  sender->refuse_edits(std::string(kMovedReplyText),
                       ChannelError::platform_api("Too Many Requests: retry after 7").with_retry_after(7s));
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  // The relay ended with the final as a new message; the note waits its turn.
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(7s) == 1; }));
  auto taken = sender->taken();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_FALSE(taken[1].edit);
  EXPECT_EQ(taken[1].text, "the whole reply");
  sender->refuse_edits(std::string(kMovedReplyText), std::nullopt);
  clock->release(7s);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 3; }));
  taken = sender->taken();
  EXPECT_TRUE(taken[2].edit);
  EXPECT_EQ(taken[2].message_id, placeholder);
  EXPECT_EQ(taken[2].text, kMovedReplyText);
}

// A final that went out as a new message while its placeholder's note is
// refused past the relay's retries: the outbox makes the note once the
// platform is back, the reply kept open (marked moved) meanwhile, so that a
// restart would make it too; the placeholder never keeps the cut text.
TEST_F(OutboxRoad, APlaceholdersNoteRefusedPastTheRetriesIsMadeWhenThePlatformIsBack) {
  bench.start_relay(sender, clock, replies, events);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 1 && replies->now().size() == 1; }));
  const std::string placeholder = sender->taken()[0].message_id;
  sender->refuse_edits("the whole reply", ChannelError::platform_api("message can't be edited"));
  sender->refuse_edits(
      std::string(kMovedReplyText),
      ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(kServerFaultWait));
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(5s) == 1; }));
  auto taken = sender->taken();
  ASSERT_EQ(taken.size(), 2U);
  EXPECT_FALSE(taken[1].edit);
  EXPECT_EQ(taken[1].text, "the whole reply");
  OpenReply moved{"telegram", "c1", placeholder, "conv-1"};
  moved.moved = true;
  moved.turn_key = "asked-1";
  ASSERT_EQ(replies->now(), std::vector<OpenReply>{moved});
  ASSERT_TRUE(wait_until([&] {
    return channel::testing::outbox_text(dir.path / "open.db").find("moved") != std::string::npos;
  }));
  ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "at-a-restart.db"));
  EXPECT_EQ(channel::testing::left_at(dir.path / "at-a-restart.db"), std::vector<OpenReply>{moved});
  sender->refuse_edits(std::string(kMovedReplyText), std::nullopt);
  taken = back_before(5s);
  ASSERT_EQ(taken.size(), 3U);
  EXPECT_TRUE(taken[2].edit);
  EXPECT_EQ(taken[2].message_id, placeholder);
  EXPECT_EQ(taken[2].text, kMovedReplyText);
  EXPECT_TRUE(wait_until([&] { return channel::testing::outbox_text(dir.path / "open.db") == "[]"; }));
}

// A final the platform refuses for good, as an edit and as a new message:
// its placeholder says the reply could not be delivered instead of keeping
// what was streamed as if it were the whole reply.
TEST_F(OutboxRoad, ThePlaceholderOfAFinalRefusedForGoodSaysSo) {
  bench.start_relay(sender, clock, replies, events);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 1; }));
  const std::string placeholder = sender->taken()[0].message_id;
  const auto refusal = ChannelError::platform_api("Bad Request: message is too long");
  sender->refuse_edits("the whole", refusal);
  sender->refuse_sends("the whole", refusal);
  events.send(text_event("the whole"));
  events.send(text_event(" reply"));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && sender->taken().size() == 2; }));
  const auto taken = sender->taken();
  EXPECT_TRUE(taken[1].edit);
  EXPECT_EQ(taken[1].message_id, placeholder);
  EXPECT_EQ(taken[1].text, kUndeliverableText);
  // Nothing is left to the next start.
  EXPECT_TRUE(wait_until([&] { return replies->now().empty(); }));
}

// The start after a run that left a placeholder's note unmade makes it (an
// edit only: a placeholder that is gone gets nothing), never marking the
// reply interrupted nor sending the stored reply again.
TEST(ChannelOutbox, AStartMakesThePlaceholdersNoteOfAReplyWhoseFinalWentAsANewMessage) {
  auto sender = std::make_shared<OutageSender>();
  sender->set_gone("m2");
  auto clock = std::make_shared<common::testing::ManualClock>();
  std::vector<OpenReply> left{OpenReply{"telegram", "c1", "m1", "conv-1"},
                              OpenReply{"telegram", "c2", "m2", "conv-2"}};
  for (auto& reply : left) reply.moved = true;
  common::testing::run_to_end(channel::testing::tell_all(sender, std::move(left), stored("the stored reply"),
                                                         RetryPlan{clock, [] { return 0.0; }}));
  const auto taken = sender->taken();
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_TRUE(taken[0].edit);
  EXPECT_EQ(taken[0].message_id, "m1");
  EXPECT_EQ(taken[0].text, kMovedReplyText);
  EXPECT_EQ(sender->tries(), 2);
}

// A restart during the outage: the reply the last run left undelivered is
// still refused after the start's retries, so it is kept again (for the
// start after) and the outbox sends it, once, when the platform is back.
TEST_F(OutboxRoad, AReplyLeftByTheLastRunIsKeptForTheOutboxWhileThePlatformIsStillOut) {
  sender->set_down(true);
  std::vector<OpenReply> left{OpenReply{"telegram", "c1", "m7", "conv-1", true}};
  left[0].turn_key = "asked-1";
  const OpenReply left_copy = left[0];
  RetryPlan plan{.clock = clock, .random = [] { return 0.0; }, .replies = replies, .outbox = bench.outbox};
  std::atomic<bool> told{false};
  boost::asio::co_spawn(bench.io_,
                        tell_interrupted(sender, std::move(left), stored("the stored reply"), plan),
                        [&told](std::exception_ptr) { told = true; });
  ASSERT_TRUE(wait_until([&] { return told.load() && clock->waiting(kOutboxProbeWait) == 1; }));
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_EQ(replies->now()[0], left_copy);
  EXPECT_TRUE(wait_until(
      [&] { return channel::testing::outbox_text(dir.path / "open.db").find("m7") != std::string::npos; }));
  const auto taken = back_before(kOutboxProbeWait);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_TRUE(taken[0].edit);
  EXPECT_EQ(taken[0].message_id, "m7");
  EXPECT_EQ(taken[0].text, "the stored reply");
}

// A held final whose conversation was deleted meanwhile is dropped with a
// log line; the others of the start go as they are.
TEST_F(OutboxRoad, AHeldFinalOfADeletedConversationIsDroppedWithALogLine) {
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  std::vector<OpenReply> left{OpenReply{"telegram", "c1", "m1", "conv-gone", true},
                              OpenReply{"telegram", "c2", "m2", "conv-1", true}};
  for (auto& reply : left) reply.turn_key = "asked-1";
  RetryPlan plan{.clock = clock, .random = [] { return 0.0; }, .replies = replies, .outbox = bench.outbox};
  plan.conversation_there = [](std::string conversation_id) -> boost::asio::awaitable<bool> {
    co_return conversation_id != "conv-gone";
  };
  common::testing::run_to_end(tell_interrupted(sender, std::move(left), stored("the stored reply"), plan));
  ASSERT_TRUE(wait_until([&] { return replies->now().empty(); }));
  const auto taken = sender->taken();
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0].chat_id, "c2");
  EXPECT_TRUE(log.contains("held chat reply dropped: its conversation was deleted")) << log.text();
  EXPECT_TRUE(log.contains("conv-gone")) << log.text();
  EXPECT_TRUE(wait_until([&] { return channel::testing::outbox_text(dir.path / "open.db") == "[]"; }));
}

// A held final goes only through the account that took its message: while
// the bot is logged in as another account it waits, and it goes once that
// account is back.
TEST_F(OutboxRoad, AHeldFinalGoesOnlyThroughTheAccountThatTookItsMessage) {
  sender->set_account("account-b");
  OpenReply held{"weixin", "user-1", "", "conv-1", true};
  held.turn_key = "asked-1";
  held.account_id = "account-a";
  RetryPlan plan{.clock = clock, .random = [] { return 0.0; }, .replies = replies, .outbox = bench.outbox};
  common::testing::run_to_end(tell_interrupted(sender, {held}, stored("the stored reply"), plan));
  ASSERT_TRUE(wait_until([&] { return clock->waiting(5s) == 1; }));
  EXPECT_TRUE(sender->taken().empty());
  EXPECT_EQ(sender->tries(), 0);
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_EQ(replies->now()[0].account_id, "account-a");
  // Account A logs in again.
  sender->set_account("account-a");
  const auto taken = back_before(5s);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0].chat_id, "user-1");
  EXPECT_EQ(taken[0].text, "the stored reply");
}

UndeliveredReply undelivered(std::string message_id) {
  UndeliveredReply item;
  item.reply = OpenReply{"telegram", "c1", std::move(message_id), "conv-1", true};
  item.message.text = "the final";
  return item;
}

// Tried on its back-off for a day (another final of its plugin is the probe,
// tried every kOutboxProbeWait meanwhile: about 290 tries, not one every
// 1.5 s), then crossed off.
TEST(ChannelOutbox, AFinalIsTriedForADayAndThenCrossedOff) {
  common::testing::TempDir dir{"mirbex-outbox"};
  auto replies = channel::testing::outbox_at(dir.path / "open.db");
  OutboxPace::ProbeHold probe(&replies->pace(), "telegram");
  ASSERT_TRUE(probe.claim());
  auto key = common::testing::run_to_end(replies->open(OpenReply{"telegram", "c1", "m1", "conv-1", false}));
  common::testing::run_to_end(replies->mark_undelivered(key));
  auto sender = std::make_shared<OutageSender>();
  sender->set_down(true);
  auto clock = std::make_shared<common::testing::ManualClock>();
  auto item = undelivered("m1");
  item.key = key;
  common::testing::run_to_end(deliver_undelivered(
      sender, item, RetryPlan{.clock = clock, .random = [] { return 0.0; }, .replies = replies}));
  EXPECT_TRUE(sender->taken().empty());
  EXPECT_TRUE(replies->now().empty());
  std::chrono::milliseconds total{0};
  for (auto wait : clock->sleeps()) {
    EXPECT_LE(wait, std::chrono::minutes(5));
    total += wait;
  }
  EXPECT_LE(total, kUndeliveredKeep);
  EXPECT_GT(total, kUndeliveredKeep - std::chrono::minutes(5));
  EXPECT_EQ(static_cast<std::size_t>(sender->tries()), clock->sleeps().size());
  // Its back-off's: from its first wait up to the cap.
  ASSERT_FALSE(clock->sleeps().empty());
  EXPECT_EQ(clock->sleeps().front(), kUndeliveredBackoff.first);
  EXPECT_EQ(clock->sleeps().back(), std::chrono::minutes(5));
}

// An edit the plugin writes again itself (WeCom's closing frame refused for
// now) is waited for by the outbox and by the start, never sent a second
// time as a new message.
TEST(ChannelOutbox, AnEditThePluginWritesAgainItselfIsWaitedForNotSentTwice) {
  auto outbox = std::make_shared<OutageSender>();
  outbox->set_pending(true);
  auto clock = std::make_shared<common::testing::ManualClock>();
  common::testing::run_to_end(
      deliver_undelivered(outbox, undelivered("m1"), RetryPlan{clock, [] { return 0.0; }}));
  auto start = std::make_shared<OutageSender>();
  start->set_pending(true);
  common::testing::run_to_end(
      channel::testing::tell_all(start, {OpenReply{"wecom", "c1", "m1", "conv-1", true}},
                                 stored("the stored reply"), RetryPlan{clock, [] { return 0.0; }}));
  for (const auto& sender : {outbox, start}) {
    const auto taken = sender->taken();
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_TRUE(taken[0].edit);
    EXPECT_EQ(taken[0].message_id, "m1");
    EXPECT_EQ(sender->settled(), 1);
  }
}

TEST(ChannelOutbox, APlaceholderThatCannotBeEditedGetsTheFinalAsANewMessage) {
  auto sender = std::make_shared<OutageSender>();
  sender->set_down(true, 2);
  sender->set_gone("m1");
  auto clock = std::make_shared<common::testing::ManualClock>();
  common::testing::run_to_end(
      deliver_undelivered(sender, undelivered("m1"), RetryPlan{clock, [] { return 0.0; }}));
  const auto taken = sender->taken();
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_FALSE(taken[0].edit);
  EXPECT_EQ(taken[0].text, "the final");
  // Two refused, the refused edit, then the new message (its waits start over).
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 5s}));
}

// The start's interrupted notices under a server fault and under a rate
// limit (429 with the platform's retry time): each, alone in its
// platform's outbox, is its probe, tried again every kOutboxProbeWait but
// never sooner than the retry time, and sent once.
TEST(ChannelOutbox, TheStartsInterruptedMarksAreTriedAgainWhileTheyAreRefusedForAWhile) {
  struct Case {
    const char* name;
    std::optional<ChannelError> refusal;
    // The waits each reply may take: which of the two takes which refusals
    // is not fixed.
    std::set<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"503", std::nullopt, {kOutboxProbeWait}},
      {"429 sooner than the outbox",
       ChannelError::send_failed("Too Many Requests: retry after 3").with_retry_after(3s),
       {3s}},
      {"429 later than the outbox",
       ChannelError::send_failed("Too Many Requests: retry after 30").with_retry_after(30s),
       {30s}},
  };
  for (const auto& c : cases) {
    auto sender = std::make_shared<OutageSender>();
    sender->set_down(true, 3, c.refusal);
    auto clock = std::make_shared<common::testing::ManualClock>();
    std::vector<OpenReply> left{OpenReply{"telegram", "c1", "m1", "conv-1", false},
                                OpenReply{"slack", "c2", "", "conv-2", false}};
    for (auto& reply : left) reply.turn_key = "asked-1";
    common::testing::run_to_end(channel::testing::tell_all(
        sender, std::move(left), stored("what was written"), RetryPlan{clock, [] { return 0.0; }}));
    auto taken = sender->taken();
    ASSERT_EQ(taken.size(), 2U) << c.name;
    // The two chats go side by side: either may be first.
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.chat_id < b.chat_id; });
    EXPECT_TRUE(taken[0].edit) << c.name;
    EXPECT_EQ(taken[0].message_id, "m1") << c.name;
    EXPECT_TRUE(taken[0].text.ends_with(kInterruptedText)) << taken[0].text;
    EXPECT_FALSE(taken[1].edit) << c.name;
    EXPECT_EQ(taken[1].chat_id, "c2") << c.name;
    const auto sleeps = clock->sleeps();
    EXPECT_EQ(sleeps.size(), 3U) << c.name;
    for (const auto wait : sleeps) EXPECT_TRUE(c.waits.contains(wait)) << c.name << " " << wait.count();
  }
}

// A Weixin reply the last run left undelivered while the bot's login had
// expired: refused for the token at the start, kept (with the message it
// answers and that message's context) and sent by the outbox, in answer to
// it, once a new login renewed the token.
TEST_F(OutboxRoad, AWholeReplyLeftWhileTheLoginExpiredIsSentWithItsContextAfterTheNewLogin) {
  OpenReply left_reply{"weixin", "u1", "", "conv-1", true, "m-in", "ctx-in"};
  left_reply.turn_key = "asked-1";
  sender->set_down(
      true, -1, ChannelError::send_failed("sendmessage error ret=-14 errcode=-14").with_credential_refused());
  RetryPlan plan{.clock = clock, .random = [] { return 0.0; }, .replies = replies, .outbox = bench.outbox};
  std::atomic<bool> told{false};
  boost::asio::co_spawn(
      bench.io_,
      tell_interrupted(sender, std::vector<OpenReply>{left_reply}, stored("the stored reply"), plan),
      [&told](std::exception_ptr) { told = true; });
  ASSERT_TRUE(wait_until([&] { return told.load() && clock->waiting(5s) == 1; }));
  // Refused once: the same token is not tried again before the outbox's wait.
  EXPECT_EQ(sender->tries(), 1);
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_EQ(replies->now()[0], left_reply);
  // Kept whole in the file, for a start that would come before the login.
  ASSERT_TRUE(wait_until([&] {
    return channel::testing::outbox_text(dir.path / "open.db").find("ctx-in") != std::string::npos;
  }));
  ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "at-a-restart.db"));
  EXPECT_EQ(channel::testing::left_at(dir.path / "at-a-restart.db"), std::vector<OpenReply>{left_reply});
  const auto taken = back_before(5s);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_FALSE(taken[0].edit);
  EXPECT_EQ(taken[0].text, "the stored reply");
  EXPECT_EQ(taken[0].reply_to, "m-in");
  EXPECT_EQ(taken[0].reply_context, "ctx-in");
}

// What stands in the place of the held files' folder (a link to a folder
// elsewhere, a file, a pipe) is never followed: a start moves it aside, told
// in the log, and deletes nothing it points to; the next file kept goes into
// a folder of its own in the data folder.
TEST(ChannelOutbox, ALinkOrAnythingButAFolderAtTheHeldFilesPlaceIsMovedAsideAndNeverFollowed) {
  enum class Kind : std::uint8_t { LinkToFolder, File, Pipe };
  for (const Kind kind : {Kind::LinkToFolder, Kind::File, Kind::Pipe}) {
    SCOPED_TRACE(static_cast<int>(kind));
    common::testing::TempDir data{"mirbex-outbox-place"};
    common::testing::TempDir outside{"mirbex-outbox-outside"};
    std::ofstream(outside.path / "precious.txt") << "keep me";
    std::filesystem::create_symlink(outside.path / "precious.txt", outside.path / "a-link");
    std::ofstream(data.path / "a.png") << "123456";
    auto replies_kept = channel::testing::outbox_at(data.path / "open.db");
    auto& replies = *replies_kept;
    const auto place = replies.files_dir();
    if (kind == Kind::LinkToFolder) std::filesystem::create_directory_symlink(outside.path, place);
    if (kind == Kind::File) std::ofstream(place) << "not a folder";
    if (kind == Kind::Pipe) {
      ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    }
    common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
    EXPECT_TRUE(channel::testing::take_left_now(replies).empty());
    EXPECT_TRUE(log.contains("held chat files' place moved aside")) << log.text();
    EXPECT_TRUE(std::filesystem::exists(outside.path / "precious.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(outside.path / "a-link"));
    const auto aside = std::filesystem::path(place).concat(".refused-1");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(place)));
    const auto kept = common::testing::run_to_end(replies.keep_file((data.path / "a.png").string()));
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::filesystem::path(*kept).parent_path(), place);
    EXPECT_FALSE(std::filesystem::is_symlink(place));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path),
                            std::filesystem::directory_iterator()),
              2);
  }
}

// A link planted at the held files' place while the server runs is not
// followed by the next copy either.
TEST(ChannelOutbox, AFileIsNeverKeptThroughALinkPlantedAtTheHeldFilesPlace) {
  common::testing::TempDir data{"mirbex-outbox-planted"};
  common::testing::TempDir outside{"mirbex-outbox-outside"};
  std::ofstream(data.path / "a.png") << "123456";
  auto replies_kept = channel::testing::outbox_at(data.path / "open.db");
  auto& replies = *replies_kept;
  EXPECT_TRUE(channel::testing::take_left_now(replies).empty());
  std::filesystem::create_directory_symlink(outside.path, replies.files_dir());
  const auto kept = common::testing::run_to_end(replies.keep_file((data.path / "a.png").string()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::filesystem::path(*kept).parent_path(), replies.files_dir());
  EXPECT_FALSE(std::filesystem::is_symlink(replies.files_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path));
}

// The record of held replies an older version kept (a JSON list, which it
// capped at 4,096) is taken into the store whole at the first start, in its
// order, and removed: 5,000 of them come back, the next start finds them in
// the store, and nothing is dropped by a count.
TEST(ChannelOutbox, TheRecordOfAnOlderVersionIsTakenIntoTheStoreWholeAndRemoved) {
  common::testing::TempDir data{"mirbex-outbox-legacy"};
  const auto legacy = data.path / "channel-open-replies.json";
  Json all = Json::array();
  std::vector<OpenReply> expected;
  for (int i = 0; i < 5000; ++i) {
    OpenReply reply{"telegram", fmt::format("c{}", i % 1000), fmt::format("m{}", i), "conv-1", i % 2 == 0};
    reply.turn_key = fmt::format("asked-{}", i);
    Json item{{"plugin_id", reply.plugin_id},
              {"chat_id", reply.chat_id},
              {"message_id", reply.message_id},
              {"conversation_id", reply.conversation_id},
              {"turn_key", reply.turn_key}};
    if (reply.undelivered) item["undelivered"] = true;
    all.push_back(std::move(item));
    expected.push_back(std::move(reply));
  }
  // An entry without its chat is no reply.
  all.push_back(Json{{"plugin_id", "telegram"}});
  std::ofstream(legacy) << all.dump();
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  auto replies = channel::testing::outbox_at(data.path / "outbox.db");
  EXPECT_EQ(channel::testing::take_left_now(*replies, legacy), expected);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_TRUE(log.contains("open chat replies of the last version taken into the store")) << log.text();
  EXPECT_EQ(channel::testing::outbox_rows(data.path / "outbox.db"), 5000);
  EXPECT_EQ(channel::testing::left_at(data.path / "outbox.db"), expected);
  // Crossed off by the row: the others stay, in their order.
  std::vector<std::uint64_t> keys;
  common::async::Runtime rt(1);
  auto next = channel::testing::outbox_at(data.path / "outbox.db");
  auto left = channel::testing::take_left_now(*next, legacy);
  ASSERT_EQ(left.size(), 5000U);
  for (const auto& reply : left) keys.push_back(rt.block_on(next->adopt(reply)));
  keys.resize(4000);
  rt.block_on(next->close_all(keys));
  expected.erase(expected.begin(), expected.begin() + 4000);
  EXPECT_EQ(channel::testing::left_at(data.path / "outbox.db"), expected);
}

// A folder in the older record's place is no record: moved aside (what it
// holds kept), told in the log, and the store works on.
TEST(ChannelOutbox, AFolderAtTheOlderRecordsPlaceIsMovedAside) {
  common::testing::TempDir data{"mirbex-outbox-folder"};
  const auto legacy = data.path / "channel-open-replies.json";
  std::filesystem::create_directory(legacy);
  std::ofstream(legacy / "inside.txt") << "kept";
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  auto replies = channel::testing::outbox_at(data.path / "outbox.db");
  EXPECT_TRUE(channel::testing::take_left_now(*replies, legacy).empty());
  EXPECT_TRUE(log.contains("open chat replies' place moved aside")) << log.text();
  EXPECT_EQ(file_text(std::filesystem::path(legacy).concat(".refused-1") / "inside.txt"), "kept");
  OpenReply reply{"telegram", "c1", "m1", "conv-1", true};
  reply.turn_key = "asked-1";
  (void)common::testing::run_to_end(replies->open(reply));
  EXPECT_FALSE(log.contains("held chat replies not written")) << log.text();
  EXPECT_EQ(channel::testing::left_at(data.path / "outbox.db"), std::vector<OpenReply>{reply});
}

// A final held in the outbox for a chat user whose binding is revoked
// meanwhile is dropped, with a log line, not delivered once the platform is
// back; the same for one a start finds left by the last run. A user still
// bound gets theirs.
TEST_F(OutboxRoad, AFinalHeldForAUserWhoseBindingWasRevokedIsDroppedNotDelivered) {
  auto bound = std::make_shared<std::atomic<bool>>(true);
  bench.user_bound = [bound](std::string user_id) -> boost::asio::awaitable<bool> {
    co_return user_id != "u-1" || bound->load();
  };
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  RelayConfig config{"telegram", "c1", 500, PluginType::Telegram};
  config.user_id = "u-1";
  bench.start_relay(sender, clock, replies, events, config);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == 1 && replies->now().size() == 1; }));
  sender->set_down(true);
  events.send(text_event("the whole reply"));
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load() && clock->waiting(5s) == 1; }));
  ASSERT_EQ(replies->now().size(), 1U);
  EXPECT_EQ(replies->now()[0].user_id, "u-1");
  ASSERT_TRUE(channel::testing::snapshot_outbox(dir.path / "open.db", dir.path / "left.db"));
  bound->store(false);
  const auto taken = back_before(5s);
  EXPECT_EQ(taken.size(), 1U);  // the placeholder alone
  EXPECT_TRUE(log.contains("held chat reply dropped: its user was revoked")) << log.text();
  EXPECT_FALSE(log.contains("undelivered chat reply delivered")) << log.text();

  // What the last run left for them: dropped at the start too; another
  // user's (and one of no known user) still goes out.
  auto left = channel::testing::left_at(dir.path / "left.db");
  ASSERT_EQ(left.size(), 1U);
  OpenReply other = left[0];
  other.user_id = "u-2";
  other.message_id = "m-other";
  left.push_back(other);
  auto start = std::make_shared<OutageSender>();
  RetryPlan plan{.clock = clock, .random = [] { return 0.0; }, .user_bound = bench.user_bound};
  common::testing::run_to_end(
      channel::testing::tell_all(start, std::move(left), stored("the stored reply"), plan));
  ASSERT_EQ(start->taken().size(), 1U);
  EXPECT_EQ(start->taken()[0].message_id, "m-other");
}

// Once the platform answers again (a relay's reply goes out after an outage
// the outbox held 600 finals through), every held final is tried at once
// instead of after its own back-off, paced: one every kOutboxPaceStep, so
// that 600 never go out in under a second, and all of them are out within
// 3 s, long before the first back-off wait would have ended.
TEST(ChannelOutbox, HeldFinalsGoPacedAsSoonAsThePlatformAnswersAgain) {
  constexpr int kHeld = 600;
  common::testing::TempDir dir{"mirbex-outbox-pace"};
  auto replies = channel::testing::outbox_at(dir.path / "open.db");
  auto sender = std::make_shared<OutageSender>();
  auto clock = std::make_shared<common::testing::StepClock>();
  OutboxBench bench;
  sender->set_down(true);
  for (int i = 0; i < kHeld; ++i) {
    UndeliveredReply item;
    item.reply = OpenReply{"telegram", "c" + std::to_string(i), "", "conv-" + std::to_string(i), true};
    item.message = build_final_message("held reply " + std::to_string(i));
    bench.outbox->spawn(
        deliver_undelivered(sender, std::move(item),
                            RetryPlan{.clock = clock, .random = [] { return 0.0; }, .replies = replies}),
        "outbox");
  }
  // Each waits out its first back-off (5 s).
  const auto start = clock->now();
  ASSERT_TRUE(wait_until([&] { return clock->sleeping() == static_cast<std::size_t>(kHeld); }));
  EXPECT_TRUE(clock->sleeping_until(start + kUndeliveredBackoff.first));
  const auto finals = [&] {
    return std::ranges::count_if(
        sender->taken(), [](const OutageSender::Taken& t) { return t.text.starts_with("held reply"); });
  };
  // The platform is back: a new turn's placeholder goes out.
  sender->set_down(false);
  ai_agent::EventBroadcast events{64};
  RelayConfig config{"telegram", "c-new", 500, PluginType::Telegram};
  bench.start_relay(sender, clock, replies, events, config);
  // The first at once, the others each at its turn.
  ASSERT_TRUE(wait_until([&] { return finals() == 1 && clock->sleeping() == kHeld - 1; }));
  EXPECT_TRUE(clock->sleeping_until(start + kOutboxPaceStep * (kHeld - 1)));
  clock->advance(999ms);
  ASSERT_TRUE(wait_until([&] { return clock->sleeping() == kHeld - 200; }));
  EXPECT_EQ(finals(), 200);
  clock->advance(kOutboxPaceStep * kHeld - 999ms);
  ASSERT_TRUE(wait_until([&] { return finals() == kHeld; }));
  EXPECT_LT(clock->now() - start, kUndeliveredBackoff.first);
  std::set<std::string> chats;
  for (const auto& t : sender->taken())
    if (t.text.starts_with("held reply")) chats.insert(t.chat_id);
  EXPECT_EQ(chats.size(), static_cast<std::size_t>(kHeld));  // each once
  events.send(finish_event());
  ASSERT_TRUE(wait_until([&] { return bench.done.load(); }));
}

// An outage of the platform's sends alone (nothing else tells when it
// ends): once refused in the outbox, one held final of the plugin, its
// probe, is tried every kOutboxProbeWait while the others wait out their
// back-off; its first success wakes them, so every held final is out long
// before the first back-off ends. A probe whose reply is dropped (its
// conversation deleted) leaves the probe to another held final at once.
TEST(ChannelOutbox, OneHeldFinalProbesASendOnlyOutageAndItsSuccessWakesTheOthers) {
  constexpr int kHeld = 20;
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::info);
  common::testing::TempDir dir{"mirbex-outbox-probe"};
  auto replies = channel::testing::outbox_at(dir.path / "open.db");
  auto sender = std::make_shared<OutageSender>();
  auto clock = std::make_shared<common::testing::StepClock>();
  OutboxBench bench;
  sender->set_down(true);
  std::atomic<bool> drop_next{false};
  std::atomic<int> dropped{0};
  RetryPlan plan{.clock = clock, .random = [] { return 0.0; }, .replies = replies};
  plan.conversation_there = [&](std::string) -> boost::asio::awaitable<bool> {
    if (!drop_next.exchange(false)) co_return true;
    ++dropped;
    co_return false;
  };
  for (int i = 0; i < kHeld; ++i) {
    UndeliveredReply item;
    item.reply = OpenReply{"telegram", "c" + std::to_string(i), "", "conv-" + std::to_string(i), true};
    item.message = build_final_message("held reply " + std::to_string(i));
    item.try_now = true;
    bench.outbox->spawn(deliver_undelivered(sender, std::move(item), plan), "outbox");
  }
  const auto held = static_cast<std::size_t>(kHeld);
  // Each tried at its turn of the pace, refused, waiting: one of them
  // probes, the others wait out their first back-off.
  ASSERT_TRUE(wait_until([&] { return sender->tries() == 1 && clock->sleeping() == held; }));
  clock->advance(kOutboxPaceStep * kHeld);
  ASSERT_TRUE(wait_until([&] { return sender->tries() == kHeld && clock->sleeping() == held; }));
  const auto tried_at = clock->now();
  // The probe's reply is dropped: another held final probes from then on.
  drop_next = true;
  clock->advance(kOutboxProbeWait);
  ASSERT_TRUE(wait_until([&] {
    return dropped == 1 && clock->sleeping() == held - 1 &&
           clock->sleeping_until(tried_at + kOutboxProbeWait * 2);
  }));
  EXPECT_EQ(sender->tries(), kHeld);
  // Still out: the probe alone tries, at its wait.
  clock->advance(kOutboxProbeWait);
  ASSERT_TRUE(wait_until([&] {
    return sender->tries() == kHeld + 1 && clock->sleeping() == held - 1 &&
           clock->sleeping_until(tried_at + kOutboxProbeWait * 3);
  }));
  // The sends work again, and nothing but the probe's try tells.
  sender->set_down(false);
  clock->advance(kOutboxProbeWait);
  // The probe's first; the others, woken by it, each wait for its turn
  // of the outbox's pace.
  ASSERT_TRUE(wait_until([&] {
    return log.count("plugin back, trying the held chat reply now") == kHeld - 2 &&
           sender->taken().size() + clock->sleeping() == held - 1;
  })) << sender->taken().size()
      << " " << clock->sleeping();
  clock->advance(kOutboxPaceStep * kHeld);
  ASSERT_TRUE(wait_until([&] { return sender->taken().size() == held - 1; }));
  EXPECT_LT(clock->now() - tried_at, kUndeliveredBackoff.first);
  std::set<std::string> chats;
  for (const auto& t : sender->taken()) chats.insert(t.chat_id);
  EXPECT_EQ(chats.size(), held - 1);  // each once
  EXPECT_EQ(sender->tries(), kHeld + 1 + kHeld - 1);
}

// The bridge's word on a reply's user: bound while the authorised user is
// stored, not once revoked (deleted) or never authorised.
TEST(ChannelOutbox, AUserIsBoundWhileAuthorisedAndNotOnceRevoked) {
  channel::testing::ChannelDb db;
  db::AssistantUserRow user;
  user.id = "u-1";
  user.platform_user_id = "42";
  user.platform_type = "telegram";
  user.authorized_at = 1;
  ASSERT_TRUE(common::testing::run_to_end(db.repo()->create_user(user)));
  const UserStillBound bound = bound_users_of(db.repo());
  ASSERT_TRUE(bound);
  EXPECT_TRUE(common::testing::run_to_end(bound("u-1")));
  EXPECT_FALSE(common::testing::run_to_end(bound("u-2")));
  ASSERT_TRUE(common::testing::run_to_end(db.repo()->delete_user("u-1")));
  EXPECT_FALSE(common::testing::run_to_end(bound("u-1")));
  EXPECT_FALSE(bound_users_of(nullptr));
}

}  // namespace
}  // namespace mirbex::channel::bridge
