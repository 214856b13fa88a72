// What a start does with the replies a run before left (held finals and
// interrupted marks): each stays in the open replies' file until it is over,
// however many stops come meanwhile; each chat's go in the order their turns
// ran, chats and platforms side by side; a crossing off the disk refuses is
// tried again before the chat's next reply goes.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bridge/outbox_held.hpp"
#include "bridge/outbox_pace.hpp"
#include "bridge/outbox_parts.hpp"
#include "bridge_fixture.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "outbox_fixture.hpp"

namespace mirbex::channel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Platforms each of which can be down: a send or edit to one that is down
// is refused as a server fault; what each took is recorded in order.
class StartPlatforms final : public ChannelSender {
 public:
  struct Took {
    std::string plugin_id;
    std::string chat_id;
    std::string message_id;
    bool edit = false;
    std::string text;
  };

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string plugin_id, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    ++asked_[plugin_id];
    if (down_.contains(plugin_id)) co_return std::unexpected(outage());
    const std::string id = "new-" + std::to_string(took_.size() + 1);
    took_.push_back({std::move(plugin_id), std::move(chat_id), id, false, message.text.value_or("")});
    co_return id;
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string plugin_id, std::string chat_id,
                                                           std::string id,
                                                           UnifiedOutgoingMessage message) override {
    std::lock_guard hold(mutex_);
    ++asked_[plugin_id];
    if (down_.contains(plugin_id)) co_return std::unexpected(outage());
    took_.push_back(
        {std::move(plugin_id), std::move(chat_id), std::move(id), true, message.text.value_or("")});
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string, std::string, std::string) override {
    co_return ChannelResult<void>{};
  }

  void set_down(const std::string& plugin_id, bool down) {
    std::lock_guard hold(mutex_);
    if (down) {
      down_.insert(plugin_id);
    } else {
      down_.erase(plugin_id);
    }
  }
  std::vector<Took> took() const {
    std::lock_guard hold(mutex_);
    return took_;
  }
  // The texts chat `chat_id` of `plugin_id` got, in order.
  std::vector<std::string> texts(const std::string& plugin_id, const std::string& chat_id) const {
    std::vector<std::string> out;
    for (const auto& t : took())
      if (t.plugin_id == plugin_id && t.chat_id == chat_id) out.push_back(t.text);
    return out;
  }
  int asked(const std::string& plugin_id) const {
    std::lock_guard hold(mutex_);
    const auto it = asked_.find(plugin_id);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  static ChannelError outage() {
    return ChannelError::platform_api("HTTP 503 Service Unavailable").with_retry_after(kServerFaultWait);
  }
  mutable std::mutex mutex_;
  std::set<std::string> down_;
  std::map<std::string, int> asked_;
  std::vector<Took> took_;
};

// One run's outbox: its tasks on a thread of their own; ending the run
// cancels them (what a stop or a kill leaves is the file).
class StartRun {
 public:
  StartRun() : thread_([this] { io.run(); }) {}
  ~StartRun() { end(); }
  void end() {
    if (!thread_.joinable()) return;
    outbox->cancel_all();
    work_.reset();
    thread_.join();
  }
  // Hands `left` to this run's outbox as a start does; true once all are.
  bool start(std::shared_ptr<ChannelSender> sender, std::shared_ptr<OpenReplies> replies, LeftReplies left,
             StoredTurnReply stored, std::shared_ptr<common::async::Clock> clock) {
    std::atomic<bool> handed{false};
    RetryPlan plan{
        .clock = std::move(clock), .random = [] { return 0.0; }, .replies = replies, .outbox = outbox};
    boost::asio::co_spawn(io, tell_interrupted(std::move(sender), std::move(left), std::move(stored), plan),
                          [&handed](std::exception_ptr) { handed = true; });
    return wait_until([&] { return handed.load(); });
  }

  boost::asio::io_context io;
  std::shared_ptr<common::async::TaskGroup> outbox =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "outbox");

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io);
  std::thread thread_;
};

// A held final of turn `turn` of chat `chat_id` (its placeholder
// "<chat>-p<turn>", answering "<chat>-asked-<turn>").
OpenReply held_final(const std::string& plugin_id, const std::string& chat_id, int turn) {
  OpenReply reply{plugin_id, chat_id, chat_id + "-p" + std::to_string(turn), "conv-" + chat_id, true};
  reply.turn_key = chat_id + "-asked-" + std::to_string(turn);
  return reply;
}

// Each turn's own stored reply: "own reply <turn key>".
StoredTurnReply own_replies() {
  return
      [](std::string, std::string key) -> boost::asio::awaitable<mirbex::channel::bridge::StoredReplyRead> {
        co_return std::optional<std::string>("own reply " + key);
      };
}

std::vector<std::string> own_texts(const std::string& chat_id, int turns) {
  std::vector<std::string> out;
  for (int i = 1; i <= turns; ++i) out.push_back("own reply " + chat_id + "-asked-" + std::to_string(i));
  return out;
}

// Writes `replies` as a run that ended would have left them.
void leave(const std::filesystem::path& file, const std::vector<OpenReply>& replies) {
  auto run_kept = channel::testing::outbox_at(file);
  auto& run = *run_kept;
  for (const auto& reply : replies) (void)common::testing::run_to_end(run.open(reply));
}

// Two and three held finals in each of two chats of a platform that still
// refuses at the start, and one of another platform that answers: the other
// platform's goes at once; the refused ones stay in the file through a
// second stop during the start; the start after it, with the platform back,
// gives each chat each of its finals once, with its own turn's text, in the
// order the turns ran.
TEST(OutboxStart, HeldFinalsOutliveAStopDuringTheStartAndArriveOnceInTurnOrder) {
  for (const int turns : {2, 3}) {
    SCOPED_TRACE(turns);
    common::testing::TempDir dir{"mirbex-outbox-start"};
    const auto file = dir.path / "open.db";
    std::vector<OpenReply> held;
    for (int i = 1; i <= turns; ++i) {
      held.push_back(held_final("telegram", "c1", i));
      held.push_back(held_final("telegram", "c3", i));
    }
    held.push_back(held_final("slack", "c2", 1));
    leave(file, held);
    auto platforms = std::make_shared<StartPlatforms>();
    platforms->set_down("telegram", true);
    // The outbox's back-off waits are held; its pace passes.
    auto clock =
        std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
    {
      StartRun first;
      auto replies = channel::testing::outbox_at(file);
      auto left = channel::testing::left_chats_now(*replies);
      ASSERT_EQ(left.chats.size(), 3U);
      ASSERT_TRUE(first.start(platforms, replies, std::move(left), own_replies(), clock));
      // The platform that answers is not held behind the one that is down.
      ASSERT_TRUE(wait_until([&] { return platforms->texts("slack", "c2") == own_texts("c2", 1); }));
      // Each chat's first tried once and waiting (one of them the
      // platform's probe); the ones behind it not tried.
      ASSERT_TRUE(
          wait_until([&] { return clock->waiting(5s) == 1 && clock->waiting(kOutboxProbeWait) == 1; }));
      EXPECT_EQ(platforms->asked("telegram"), 2);
      ASSERT_TRUE(wait_until([&] { return replies->now().size() == static_cast<std::size_t>(2 * turns); }));
      // What a stop or a kill here leaves: every telegram final, in turn order.
      const std::vector<OpenReply> refused(held.begin(), held.end() - 1);
      EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file) == refused; }));
    }  // the second stop
    platforms->set_down("telegram", false);
    StartRun second;
    auto replies = channel::testing::outbox_at(file);
    auto left = channel::testing::left_chats_now(*replies);
    ASSERT_EQ(left.chats.size(), 2U);
    ASSERT_TRUE(second.start(platforms, replies, std::move(left), own_replies(), clock));
    ASSERT_TRUE(wait_until([&] { return replies->drained(); }));
    for (const std::string chat : {"c1", "c3"})
      EXPECT_EQ(platforms->texts("telegram", chat), own_texts(chat, turns));
    for (const auto& t : platforms->took()) {
      // Each into its own turn's placeholder.
      EXPECT_TRUE(t.edit);
      EXPECT_EQ("own reply " + t.chat_id + "-asked-" + t.message_id.substr(t.message_id.size() - 1), t.text);
    }
    EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file).empty(); }));
  }
}

// Held finals of chats whose platform comes back after the start: the
// first of each chat goes when the platform answers, the ones behind it
// right after, each chat in its turns' order; the waiting marks of an
// interrupted reply go the same way.
TEST(OutboxStart, EachChatsHeldRepliesGoInTheirTurnsOrderOnceThePlatformIsBack) {
  constexpr int kChats = 4;
  constexpr int kTurns = 3;
  common::testing::TempDir dir{"mirbex-outbox-order"};
  const auto file = dir.path / "open.db";
  std::vector<OpenReply> held;
  for (int i = 1; i <= kTurns; ++i) {
    for (int c = 0; c < kChats; ++c) {
      OpenReply reply = held_final("lark", "c" + std::to_string(c), i);
      // The last turn of the last chat was still streaming: told interrupted.
      if (c == kChats - 1 && i == kTurns) reply.undelivered = false;
      held.push_back(reply);
    }
  }
  leave(file, held);
  auto platforms = std::make_shared<StartPlatforms>();
  platforms->set_down("lark", true);
  auto clock =
      std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
  StartRun run;
  auto replies = channel::testing::outbox_at(file);
  ASSERT_TRUE(
      run.start(platforms, replies, channel::testing::left_chats_now(*replies), own_replies(), clock));
  // Each chat's first waiting, one of them the platform's probe, whose try
  // finds the platform back.
  ASSERT_TRUE(wait_until([&] {
    return clock->waiting(5s) == static_cast<std::size_t>(kChats) - 1 &&
           clock->waiting(kOutboxProbeWait) == 1;
  }));
  platforms->set_down("lark", false);
  clock->release(kOutboxProbeWait);
  ASSERT_TRUE(wait_until([&] { return replies->now().empty(); }));
  for (int c = 0; c < kChats; ++c) {
    const std::string chat = "c" + std::to_string(c);
    auto want = own_texts(chat, kTurns);
    if (c == kChats - 1) want.back() += "\n\n" + std::string(kInterruptedText);
    EXPECT_EQ(platforms->texts("lark", chat), want) << chat;
  }
  // The others went on their own once one chat's first had gone.
  EXPECT_EQ(clock->waiting(5s), 0U);
}

// A start reads which chats hold replies, not the replies: each chat's are
// read from the store a few at a time as they are sent. While the platform
// is out, each chat holds no more than a window of its replies in memory;
// once it is back every reply arrives once, each chat's in turn order, and
// the outbox is over (nothing held, nothing left in the store).
TEST(OutboxStart, EachChatsHeldRepliesAreReadAWindowAtATimeAsTheyAreSent) {
  constexpr int kChats = 3;
  constexpr int kTurns = 10;
  common::testing::TempDir dir{"mirbex-outbox-windows"};
  const auto file = dir.path / "open.db";
  std::vector<OpenReply> held;
  for (int i = 1; i <= kTurns; ++i)
    for (int c = 0; c < kChats; ++c) held.push_back(held_final("telegram", "c" + std::to_string(c), i));
  leave(file, held);
  auto platforms = std::make_shared<StartPlatforms>();
  platforms->set_down("telegram", true);
  auto clock =
      std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
  StartRun run;
  std::shared_ptr<std::atomic<int>> writes;
  std::shared_ptr<std::atomic<int>> windows;
  auto replies = channel::testing::counted_outbox_at(file, writes, {}, &windows);
  auto left = channel::testing::left_chats_now(*replies);
  ASSERT_EQ(left.chats.size(), static_cast<std::size_t>(kChats));
  EXPECT_EQ(windows->load(), 0);  // no reply read yet
  EXPECT_TRUE(replies->now().empty());
  ASSERT_TRUE(run.start(platforms, replies, std::move(left), own_replies(), clock));
  // Each chat's first tried and waiting; a window of each in memory.
  ASSERT_TRUE(wait_until([&] { return clock->waiting(5s) + clock->waiting(kOutboxProbeWait) == kChats; }));
  EXPECT_EQ(replies->now().size(), static_cast<std::size_t>(kChats) * kLeftWindow);
  EXPECT_FALSE(replies->drained());
  platforms->set_down("telegram", false);
  clock->release(kOutboxProbeWait);
  ASSERT_TRUE(wait_until([&] { return replies->drained(); }));
  for (int c = 0; c < kChats; ++c) {
    const std::string chat = "c" + std::to_string(c);
    EXPECT_EQ(platforms->texts("telegram", chat), own_texts(chat, kTurns)) << chat;
  }
  // Windows of kLeftWindow: three and an empty one for each chat.
  EXPECT_EQ(windows->load(), kChats * (kTurns / static_cast<int>(kLeftWindow) + 2));
  EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file).empty(); }));
}

// A reply of this run noted while the start has not read what the store
// holds waits for it: its key comes after the held rows' (never one of
// theirs), and its place in its chat after theirs.
TEST(OutboxStart, AReplyNotedBeforeTheStartHasReadTheStoreWaitsForIt) {
  common::testing::TempDir dir{"mirbex-outbox-expect"};
  const auto file = dir.path / "open.db";
  leave(file, {held_final("telegram", "c1", 1), held_final("telegram", "c1", 2)});
  auto replies = channel::testing::outbox_at(file);
  replies->expect_start();
  common::async::Runtime rt(1);
  std::atomic<std::uint64_t> key{0};
  OpenReply now = held_final("telegram", "c1", 3);
  now.undelivered = false;
  auto noting = [&replies, &key, now]() -> boost::asio::awaitable<void> {
    key = co_await replies->open(now);
  };
  auto noted = boost::asio::co_spawn(rt.executor(), noting, boost::asio::use_future);
  EXPECT_EQ(noted.wait_for(50ms), std::future_status::timeout);
  auto left = rt.block_on(replies->take_left());
  ASSERT_EQ(left.chats.size(), 1U);
  noted.get();
  EXPECT_EQ(key.load(), static_cast<std::uint64_t>(left.until_seq) + 1);
  auto place = replies->pace().queue_in_chat("telegram", "", "c1");
  EXPECT_FALSE(place->is_reached());
  left.chats.clear();
  EXPECT_TRUE(place->is_reached());
}

// A full disk while held finals go out: each chat's delivered final waits
// for its crossing off, tried again under the store's retry policy, before
// the chat's next one is tried, so a kill meanwhile repeats at most that one
// in each chat; once there is room the record lands and the rest go, each
// once.
TEST(OutboxStart, AFullDiskHoldsEachChatsNextFinalUntilTheLastOneIsCrossedOff) {
  common::testing::TempDir dir{"mirbex-outbox-disk"};
  const common::testing::SmallDisk disk(dir.path / "data", 32U << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here (mounting a tmpfs needs root)";
  const auto file = dir.path / "data" / "open.db";
  std::vector<OpenReply> held;
  for (int i = 1; i <= 3; ++i)
    for (const std::string chat : {"c1", "c2"}) held.push_back(held_final("dingtalk", chat, i));
  leave(file, held);
  auto platforms = std::make_shared<StartPlatforms>();
  auto clock =
      std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
  // The record's retries are held until the test lets them go.
  auto store_clock = std::make_shared<common::testing::GateClock>();
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  StartRun run;
  auto replies = channel::testing::outbox_at(
      file, {.files_limit = kOutboxFilesLimit, .retry_clock = store_clock, .tell = nullptr});
  auto left = channel::testing::left_chats_now(*replies);
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(run.start(platforms, replies, std::move(left), own_replies(), clock));
  // One final of each chat out, its crossing off waiting for room.
  ASSERT_TRUE(wait_until([&] { return store_clock->waiting() == 2; }));
  EXPECT_EQ(platforms->took().size(), 2U);
  EXPECT_TRUE(log.contains("held chat replies not written, trying again")) << log.text();
  // A kill now: the next start finds every final, so it repeats only the
  // one in flight in each chat.
  {
    const auto at_a_kill = channel::testing::left_at(file);
    EXPECT_EQ(at_a_kill, held);
    std::set<std::string> repeated;
    for (const auto& t : platforms->took()) {
      EXPECT_TRUE(repeated.insert(t.chat_id).second) << t.chat_id;
      EXPECT_EQ(t.message_id, t.chat_id + "-p1");
    }
  }
  disk.unfill();
  store_clock->open();
  store_clock->open();
  ASSERT_TRUE(wait_until([&] { return replies->now().empty() && store_clock->waiting() == 0; }))
      << log.text() << replies->now().size() << " waiting " << store_clock->waiting();
  for (const std::string chat : {"c1", "c2"})
    EXPECT_EQ(platforms->texts("dingtalk", chat), own_texts(chat, 3));
  EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file).empty(); }));
  EXPECT_TRUE(log.contains("held chat replies written again")) << log.text();
}

// A delivered final's crossing off reaches the disk within the shared
// gather, however far its chat's next try is: with the later turns of the
// pace held (each chat's next try far away), what a crash would leave holds
// none of the finals the platform took, and starts killed again and again
// get further each time. Once the turns go, every final arrives once.
TEST(OutboxStart, ADeliveredFinalIsCrossedOffOnTheDiskWhileItsChatsNextTryIsFarAway) {
  constexpr int kChats = 30;
  constexpr int kTurns = 2;
  common::testing::TempDir dir{"mirbex-outbox-gather"};
  const auto file = dir.path / "open.db";
  std::vector<OpenReply> held;
  for (int i = 1; i <= kTurns; ++i)
    for (int c = 1; c <= kChats; ++c) held.push_back(held_final("telegram", "c" + std::to_string(c), i));
  leave(file, held);
  auto platforms = std::make_shared<StartPlatforms>();
  // Every turn of the pace that waits is held until the test lets it go:
  // the first chat's first final goes at once, every other try is far away.
  auto clock = std::make_shared<common::testing::GateClock>();
  StartRun run;
  auto replies = channel::testing::outbox_at(file);
  ASSERT_TRUE(
      run.start(platforms, replies, channel::testing::left_chats_now(*replies), own_replies(), clock));
  // Every chat holds one try at its turn: a first not gone yet, or the
  // second behind a first delivered.
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == static_cast<std::size_t>(kChats); }))
      << clock->waiting() << " waiting, " << platforms->took().size() << " taken";
  std::set<std::string> delivered;
  for (const auto& t : platforms->took()) {
    EXPECT_TRUE(delivered.insert(t.message_id).second) << t.message_id;
    EXPECT_EQ(t.message_id, t.chat_id + "-p1");
  }
  ASSERT_EQ(delivered.size(), 1U);
  // As a crash now leaves the store: none of the delivered is held.
  std::vector<OpenReply> rest;
  for (const auto& reply : held)
    if (!delivered.contains(reply.message_id)) rest.push_back(reply);
  EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file) == rest; }));
  EXPECT_EQ(platforms->took().size(), delivered.size());

  // The turns go (held ones too): the rest arrives, each once.
  clock->set_instant([](std::chrono::milliseconds) { return true; });
  for (int i = 0; i < kChats; ++i) clock->open();
  ASSERT_TRUE(wait_until([&] { return replies->drained(); }));
  for (int c = 1; c <= kChats; ++c) {
    const std::string chat = "c" + std::to_string(c);
    EXPECT_EQ(platforms->texts("telegram", chat), own_texts(chat, kTurns)) << chat;
  }
  EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file).empty(); }));
}

// A stop whose record write fails tries it again within its bound, and says
// in the log what it could not write.
TEST(OutboxStart, AStopWritesWhatIsNotWrittenYetAndLogsWhatItCannot) {
  common::testing::TempDir dir{"mirbex-outbox-stop"};
  const common::testing::SmallDisk disk(dir.path / "data", 32U << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here (mounting a tmpfs needs root)";
  const auto file = dir.path / "data" / "open.db";
  auto store_clock = std::make_shared<common::testing::GateClock>();
  auto replies_kept = channel::testing::outbox_at(
      file, {.files_limit = kOutboxFilesLimit, .retry_clock = store_clock, .tell = nullptr});
  auto& replies = *replies_kept;
  const OpenReply streaming = held_final("telegram", "c1", 1);
  OpenReply noted = streaming;
  noted.undelivered = false;
  const auto key = common::testing::run_to_end(replies.open(noted));
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  ASSERT_TRUE(disk.fill());
  // Its turn ended while the disk is full: its one try fails, and it is
  // kept in memory until a write.
  common::testing::run_to_end(replies.note_ended(key));
  EXPECT_EQ(channel::testing::left_at(file), std::vector<OpenReply>{noted});
  // No time left for a second try: the one try fails, and is told.
  EXPECT_TRUE(common::testing::run_to_end(replies.let_ends_finish(0s)));
  EXPECT_TRUE(log.contains("held chat replies not written at the stop")) << log.text();
  EXPECT_TRUE(log.contains("telegram:c1")) << log.text();
  disk.unfill();
  // With room, the stop writes it: the next start sends the reply whole.
  EXPECT_TRUE(common::testing::run_to_end(replies.let_ends_finish(0s)));
  EXPECT_EQ(channel::testing::left_at(file), std::vector<OpenReply>{streaming});
}

// A stop marks ended, in one grouped write, every reply noted in this run
// whose turn let go of its conversation, however many there are and however
// far behind their relays are (in a platform's retries, in their streaming
// edits): the next start sends each stored reply whole. A reply whose turn
// still runs stays as it was (interrupted), and so does one a run before
// left.
TEST(OutboxStart, AStopMarksEndedInOneWriteEveryReplyWhoseTurnLetGo) {
  common::testing::TempDir dir{"mirbex-outbox-let-go"};
  const auto file = dir.path / "open.db";
  OpenReply older = held_final("telegram", "old", 1);
  older.undelivered = false;
  leave(file, {older});
  std::shared_ptr<std::atomic<int>> writes;
  auto replies = channel::testing::counted_outbox_at(
      file, writes,
      {.files_limit = kOutboxFilesLimit,
       .retry_clock = nullptr,
       .tell = nullptr,
       .turn_claimed = [](const std::string& conversation_id) { return conversation_id == "conv-running"; }});
  ASSERT_EQ(channel::testing::take_left_now(*replies), std::vector<OpenReply>{older});
  constexpr int kEnded = 1000;
  std::vector<OpenReply> noted;
  for (int i = 0; i < kEnded; ++i) {
    OpenReply reply = held_final("telegram", "c" + std::to_string(i), 1);
    reply.undelivered = false;
    noted.push_back(reply);
  }
  OpenReply running = held_final("telegram", "running", 1);
  running.undelivered = false;
  running.conversation_id = "conv-running";
  noted.push_back(running);
  for (const auto& reply : noted) (void)common::testing::run_to_end(replies->open(reply));
  common::testing::LogCapture log("mirbex_channel::stream_relay", spdlog::level::debug);
  const int before = writes->load();
  EXPECT_TRUE(common::testing::run_to_end(replies->let_ends_finish(5s)));
  EXPECT_EQ(writes->load() - before, 1);
  EXPECT_TRUE(log.contains("chat replies whose turns ended marked ended at the stop")) << log.text();
  EXPECT_TRUE(log.contains("1000")) << log.text();
  std::vector<OpenReply> expected{older};
  for (auto reply : noted) {
    reply.undelivered = reply.conversation_id != "conv-running";
    expected.push_back(reply);
  }
  EXPECT_EQ(channel::testing::left_at(file), expected);
}

// Turns' stored replies that cannot be read while `failing` is set (each
// failed read counted), as a store whose read locks another process holds
// answers after its own waits; else "own reply <turn key>".
struct FailingStoredReplies {
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  StoredTurnReply reader() const {
    return [failing = failing, failures = failures](
               std::string, std::string key) -> boost::asio::awaitable<StoredReplyRead> {
      if (failing->load()) {
        failures->fetch_add(1);
        co_return std::unexpected(std::string("database is locked"));
      }
      co_return std::optional<std::string>("own reply " + key);
    };
  }
};

// An outbox over `file` whose store's reads can be made to fail
// (CountedOutboxStore::fail_reads), its retries on `clock`.
std::pair<std::shared_ptr<OpenReplies>, std::shared_ptr<channel::testing::CountedOutboxStore>>
failing_outbox_at(const std::filesystem::path& file, std::shared_ptr<common::async::Clock> clock) {
  auto db = db::init_database_staged(file, db::StartupOptions{});
  if (!db) throw std::runtime_error("database: " + db.error().to_string());
  auto store = std::make_shared<channel::testing::CountedOutboxStore>(*db);
  OutboxOptions options;
  options.retry_clock = std::move(clock);
  auto replies = std::make_shared<OpenReplies>(store, file.parent_path() / "open-files", std::move(options));
  return {std::move(replies), std::move(store)};
}

// A drain whose reads fail for a while (each chat's rows, then its turns'
// stored replies): nothing is sent while they fail, and once the store
// answers every held final goes whole, with its own turn's text (none as
// the bare interrupted notice), once, in its chat's turn order, and is
// crossed off.
TEST(OutboxStart, HeldFinalsWhoseReadsFailForAWhileArriveWholeOnceTheStoreAnswers) {
  constexpr int kChats = 3;
  constexpr int kTurns = 3;
  common::testing::TempDir dir{"mirbex-outbox-unreadable"};
  const auto file = dir.path / "open.db";
  std::vector<OpenReply> held;
  for (int i = 1; i <= kTurns; ++i)
    for (int c = 1; c <= kChats; ++c) held.push_back(held_final("telegram", "c" + std::to_string(c), i));
  leave(file, held);
  // The retries' first two waits pass; the third (1 s and its jitter) is
  // held.
  auto clock =
      std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
  auto [replies, store] = failing_outbox_at(file, clock);
  auto left = channel::testing::left_chats_now(*replies);
  ASSERT_EQ(left.chats.size(), static_cast<std::size_t>(kChats));
  store->fail_reads->store(channel::testing::CountedOutboxStore::kWindowReads);
  FailingStoredReplies stored;
  auto platforms = std::make_shared<StartPlatforms>();
  StartRun run;
  ASSERT_TRUE(run.start(platforms, replies, std::move(left), stored.reader(), clock));
  // Each chat's rows failed three times, its next try held.
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == static_cast<std::size_t>(kChats); }));
  EXPECT_GE(store->failed_reads->load(), 3 * kChats);
  // The rows read, each chat's first turn's stored reply fails as often.
  store->fail_reads->store(0);
  for (int c = 0; c < kChats; ++c) clock->open();
  ASSERT_TRUE(wait_until([&] {
    return clock->waiting() == static_cast<std::size_t>(kChats) && stored.failures->load() >= 3 * kChats;
  }));
  EXPECT_TRUE(platforms->took().empty());
  EXPECT_FALSE(replies->drained());
  // The store answers again.
  stored.failing->store(false);
  for (int c = 0; c < kChats; ++c) clock->open();
  ASSERT_TRUE(wait_until([&] { return replies->drained(); }));
  for (int c = 1; c <= kChats; ++c) {
    const std::string chat = "c" + std::to_string(c);
    EXPECT_EQ(platforms->texts("telegram", chat), own_texts(chat, kTurns));
  }
  for (const auto& t : platforms->took())
    EXPECT_EQ(t.text.find(kInterruptedText), std::string::npos) << t.chat_id << ": " << t.text;
  EXPECT_TRUE(wait_until([&] { return channel::testing::left_at(file).empty(); }));
}

// A start whose reads of what a run before left fail for a while (its last
// key, which chats hold replies, the files they name) reads them again
// until the store answers, then sends every held reply; nothing is taken
// for an empty outbox.
TEST(OutboxStart, AStartWhoseFirstReadsFailSendsItsHeldRepliesOnceTheStoreAnswers) {
  using Store = channel::testing::CountedOutboxStore;
  struct Case {
    const char* name;
    unsigned failing;
  };
  for (const Case& c : {Case{"last key", Store::kLastSeqReads}, Case{"chats", Store::kChatReads},
                        Case{"files", Store::kFileReads}, Case{"all", Store::kAllReads}}) {
    SCOPED_TRACE(c.name);
    common::testing::TempDir dir{"mirbex-outbox-start-unreadable"};
    const auto file = dir.path / "open.db";
    std::vector<OpenReply> held;
    for (int i = 1; i <= 2; ++i) held.push_back(held_final("telegram", "c1", i));
    held.push_back(held_final("slack", "c2", 1));
    leave(file, held);
    auto clock =
        std::make_shared<common::testing::GateClock>([](std::chrono::milliseconds d) { return d < 1s; });
    auto [replies, store] = failing_outbox_at(file, clock);
    store->fail_reads->store(c.failing);
    StartRun run;
    std::promise<LeftReplies> taken;
    auto read = taken.get_future();
    boost::asio::co_spawn(run.io, replies->take_left(), [&taken](std::exception_ptr, LeftReplies left) {
      taken.set_value(std::move(left));
    });
    // Failed three times, its next try held: nothing taken for none held.
    ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
    EXPECT_GE(store->failed_reads->load(), 3);
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    store->fail_reads->store(0);
    clock->open();
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    auto left = read.get();
    ASSERT_EQ(left.chats.size(), 2U);
    auto platforms = std::make_shared<StartPlatforms>();
    ASSERT_TRUE(run.start(platforms, replies, std::move(left), own_replies(), clock));
    ASSERT_TRUE(wait_until([&] { return replies->drained(); }));
    EXPECT_EQ(platforms->texts("telegram", "c1"), own_texts("c1", 2));
    EXPECT_EQ(platforms->texts("slack", "c2"), own_texts("c2", 1));
  }
}

// Takes every edit, and at each one, before it answers, copies the store as
// a crash at that moment leaves it.
class CrashPoints final : public ChannelSender {
 public:
  using Point = channel::testing::StoreAtEachSend::Point;
  CrashPoints(std::filesystem::path db_file, std::filesystem::path dir)
      : store_(std::move(db_file), std::move(dir)) {}
  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string, std::string,
                                                                  UnifiedOutgoingMessage) override {
    co_return std::string("new");
  }
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string, std::string, std::string,
                                                           UnifiedOutgoingMessage message) override {
    store_.take(message.text.value_or("").substr(std::string("own reply ").size()));
    co_return ChannelResult<void>{};
  }
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string, std::string, std::string) override {
    co_return ChannelResult<void>{};
  }
  std::vector<Point> points() const { return store_.points(); }

 private:
  channel::testing::StoreAtEachSend store_;
};

// The start's drain crosses off the finals delivered together in a shared
// write, yet a crash at any moment of it sends again at most the one final
// each chat had on the wire: of a chat whose final is being sent, none it
// delivered before is still held; of any other chat, at most one.
TEST(OutboxStart, ACrashInTheDrainSendsAgainAtMostTheOneFinalEachChatHadInFlight) {
  constexpr int kChats = 3;
  constexpr int kTurns = 4;
  common::testing::TempDir dir{"mirbex-outbox-crash-points"};
  const auto file = dir.path / "open.db";
  std::vector<OpenReply> held;
  for (int i = 1; i <= kTurns; ++i)
    for (int c = 1; c <= kChats; ++c) held.push_back(held_final("telegram", "c" + std::to_string(c), i));
  leave(file, held);
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto replies = channel::testing::counted_outbox_at(file, writes);
  auto left = channel::testing::left_chats_now(*replies);
  const int writes_before = writes->load();
  auto sender = std::make_shared<CrashPoints>(file, dir.path);
  auto clock = std::make_shared<common::testing::ManualClock>();
  {
    StartRun run;
    ASSERT_TRUE(run.start(sender, replies, std::move(left), own_replies(), clock));
    ASSERT_TRUE(wait_until([&] { return replies->drained(); }));
  }
  const auto points = sender->points();
  ASSERT_EQ(points.size(), static_cast<std::size_t>(kChats * kTurns));
  for (const auto& point : points) {
    SCOPED_TRACE(point.sending);
    ASSERT_FALSE(point.left.empty());
    std::map<std::string, int> again;  // chat: finals a next start would send twice
    for (const auto& reply : channel::testing::left_at(point.left)) {
      if (reply.turn_key == point.sending || point.delivered.contains(reply.turn_key)) ++again[reply.chat_id];
    }
    for (const auto& [chat, n] : again) EXPECT_LE(n, 1) << chat;
  }
  // Fewer writes than finals: cross-offs shared them.
  EXPECT_LT(writes->load() - writes_before, kChats * kTurns);
  EXPECT_TRUE(channel::testing::left_at(file).empty());
}

}  // namespace
}  // namespace mirbex::channel::bridge
