// What intake does while the store cannot keep a message (a full disk, a
// write lock held past the busy timeout): nothing is answered as kept, so no
// platform is told it arrived; the messages wait in memory in their order and
// are kept once the store works again; a chat of a platform that does not
// deliver again is told once; a stop answers what is left not kept, and no
// acknowledgement is written for it.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/gate_clock.hpp"
#include "mirbex/common/testing/held_file_lock.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/error.hpp"

namespace mirbex::channel {
namespace {

using common::testing::GateClock;
using common::testing::wait_until;

constexpr auto incoming = testing::chat_message;

// The lines chats were told.
struct Told {
  std::mutex mutex;
  std::vector<std::string> lines;  // "chat: text"

  std::vector<std::string> all() {
    std::lock_guard hold(mutex);
    return lines;
  }
};

boost::asio::awaitable<void> tell_into(std::shared_ptr<Told> told, std::string chat_id, std::string text) {
  std::lock_guard hold(told->mutex);
  told->lines.push_back(chat_id + ": " + text);
  co_return;
}

// 0 while the ticket waits, 1 kept, 2 answered not kept.
boost::asio::awaitable<void> watch_ticket(IntakeTicket ticket, std::shared_ptr<std::atomic<int>> state) {
  bool kept = false;
  kept = co_await ticket.kept();
  state->store(kept ? 1 : 2);
}

// Why the store fails for a while; `block` makes it fail, `unblock` lets it
// work again.
class Cause {
 public:
  virtual ~Cause() = default;
  virtual std::filesystem::path folder() const = 0;
  virtual db::PoolOptions pool() const { return {}; }
  virtual void block(const std::filesystem::path& file) = 0;
  virtual void unblock() = 0;
  // What a message of this case carries (a full disk needs big ones, whose
  // log cannot fit in pages already there).
  virtual std::string text(int n) const { return "message " + std::to_string(n); }
  virtual std::string reason() const = 0;
  virtual bool usable() const { return true; }
};

// Another connection holds the write lock past the busy timeout.
class HeldLock : public Cause {
 public:
  std::filesystem::path folder() const override { return dir_.path; }
  db::PoolOptions pool() const override {
    db::PoolOptions options;
    options.busy_timeout = std::chrono::milliseconds(20);
    return options;
  }
  void block(const std::filesystem::path& file) override { lock_.emplace(file); }
  void unblock() override { lock_.reset(); }
  std::string reason() const override { return "the database is busy"; }

 private:
  common::testing::TempDir dir_{"intake-lock"};
  std::optional<testing::HeldWriteLock> lock_;
};

// Another process holds the database's WAL index locks (a second program
// on the same file): every read and write of the store waits out SQLite's
// own retries (about 10 s) and is refused with its locking protocol error.
class HeldWalIndex : public Cause {
 public:
  std::filesystem::path folder() const override { return dir_.path; }
  void block(const std::filesystem::path& file) override {
    lock_.emplace(file.string() + "-shm", kWalLocks, kWalLockCount);
    ASSERT_TRUE(lock_->held());
  }
  void unblock() override { lock_.reset(); }
  std::string reason() const override { return "the database is busy"; }

 private:
  // SQLite's WAL index locks: bytes 120 to 127 of the "-shm" file.
  static constexpr off_t kWalLocks = 120;
  static constexpr off_t kWalLockCount = 8;
  common::testing::TempDir dir_{"intake-wal-index"};
  std::optional<common::testing::HeldFileLock> lock_;
};

// The data folder's disk (a small tmpfs of its own) fills up.
class FullDisk : public Cause {
 public:
  std::filesystem::path folder() const override { return dir_.path / "data"; }
  bool usable() const override { return disk_.mounted(); }
  void block(const std::filesystem::path& /*file*/) override { ASSERT_TRUE(disk_.fill()); }
  void unblock() override { disk_.unfill(); }
  std::string text(int n) const override { return std::string(1024 * 1024, static_cast<char>('a' + n)); }
  std::string reason() const override { return "the disk is full"; }

 private:
  common::testing::TempDir dir_{"intake-disk"};
  common::testing::SmallDisk disk_{dir_.path / "data", 24U * 1024U * 1024U};
};

class IntakeUnkept : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "held write lock") {
      cause = std::make_unique<HeldLock>();
    } else if (GetParam() == "held WAL index") {
      cause = std::make_unique<HeldWalIndex>();
    } else {
      cause = std::make_unique<FullDisk>();
    }
    if (!cause->usable()) GTEST_SKIP() << "no small disk can be mounted here";
    db.emplace(cause->folder(), cause->pool());
    open();
  }
  void TearDown() override {
    if (cause) cause->unblock();
    if (clock) clock->set_instant([](auto) { return true; });
    if (journal) rt.block_on(journal->stop());
  }

  void open() {
    journal =
        std::make_shared<IntakeJournal>(db->repo(), rt.executor(), std::function<std::int64_t()>{}, clock);
    auto [tx, rx] = common::async::Channel<UnifiedIncomingMessage>::make(4096);
    rx_ = std::move(rx);
    auto into = told;
    sender = IncomingSender(std::move(tx), journal).telling([into](std::string chat_id, std::string text) {
      return tell_into(into, std::move(chat_id), std::move(text));
    });
  }
  std::shared_ptr<std::atomic<int>> hand(UnifiedIncomingMessage message) {
    auto state = std::make_shared<std::atomic<int>>(0);
    boost::asio::co_spawn(rt.executor(), watch_ticket(sender.hand_over(std::move(message)), state),
                          boost::asio::detached);
    return state;
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    while (auto m = rx_.try_recv()) out.push_back(m->id);
    return out;
  }

  common::async::Runtime rt{2};
  std::unique_ptr<Cause> cause;
  std::optional<testing::ChannelDb> db;
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  std::shared_ptr<Told> told = std::make_shared<Told>();
  std::shared_ptr<IntakeJournal> journal;
  IncomingSender sender;

 private:
  IncomingReceiver rx_;
};

TEST_P(IntakeUnkept, NothingIsAnsweredKeptUntilTheStoreTakesItThenAllIsKeptInOrderAndTheChatToldOnce) {
  cause->block(db->file());
  struct Sent {
    PluginType platform;
    const char* chat;
    const char* id;
  };
  const std::vector<Sent> sent = {{PluginType::Weixin, "w1", "m1"},   {PluginType::Slack, "s1", "m2"},
                                  {PluginType::Weixin, "w1", "m3"},   {PluginType::Wecom, "k1", "m4"},
                                  {PluginType::Telegram, "t1", "m5"}, {PluginType::Discord, "d1", "m6"}};
  std::vector<std::shared_ptr<std::atomic<int>>> states;
  for (std::size_t i = 0; i < sent.size(); ++i)
    states.push_back(
        hand(incoming(sent[i].platform, sent[i].chat, sent[i].id, cause->text(static_cast<int>(i)))));

  // The keep failed and waits for its next try: nothing answered, nothing queued.
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  // A second failure of the same messages tells nobody again.
  clock->open();
  ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 2 && clock->waiting() == 1; }));
  for (const auto& state : states) EXPECT_EQ(state->load(), 0);
  EXPECT_EQ(journal->held(), sent.size());
  EXPECT_TRUE(queued_ids().empty());
  const std::string notice = unkept_notice(cause->reason());
  ASSERT_TRUE(wait_until([&] { return told->all().size() == 3; }));
  auto lines = told->all();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"d1: " + notice, "k1: " + notice, "w1: " + notice}));
  EXPECT_NE(notice.find("could not be saved: " + cause->reason()), std::string::npos);

  // The store works again: everything is kept, answered and queued in order.
  cause->unblock();
  clock->open();
  ASSERT_TRUE(wait_until(
      [&] { return std::ranges::all_of(states, [](const auto& state) { return state->load() == 1; }); }));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6"}));
  EXPECT_EQ(journal->held(), 0U);
  EXPECT_EQ(told->all().size(), 3U);

  // And stored: a crash now gives them all back.
  rt.block_on(journal->stop());
  open();
  auto waiting = rt.block_on(journal->waiting());
  ASSERT_TRUE(waiting) << waiting.error().display();
  std::vector<std::string> ids;
  for (const auto& m : *waiting) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6"}));
}

boost::asio::awaitable<void> keep_batch_into(IncomingSender sender, std::vector<UnifiedIncomingMessage> batch,
                                             std::shared_ptr<std::atomic<int>> state) {
  bool kept = false;
  kept = co_await sender.keep_all(std::move(batch));
  state->store(kept ? 1 : 2);
}

// A batch its reader keeps itself (a poll's updates) that the store refuses
// is tried again as any group: answered only once kept, and what another
// plugin hands over meanwhile comes after it.
TEST_P(IntakeUnkept, ABatchItsReaderCouldNotKeepIsAnsweredOnlyOnceKeptWithWhatCameAfterBehindIt) {
  cause->block(db->file());
  auto batch_kept = std::make_shared<std::atomic<int>>(0);
  boost::asio::co_spawn(rt.executor(),
                        keep_batch_into(sender,
                                        {incoming(PluginType::Telegram, "t1", "m1", cause->text(0)),
                                         incoming(PluginType::Telegram, "t1", "m2", cause->text(1))},
                                        batch_kept),
                        boost::asio::detached);
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  auto other = hand(incoming(PluginType::Slack, "s1", "m3", cause->text(2)));
  clock->open();
  ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 2 && clock->waiting() == 1; }));
  EXPECT_EQ(batch_kept->load(), 0);
  EXPECT_EQ(other->load(), 0);
  EXPECT_EQ(journal->held(), 3U);
  EXPECT_TRUE(queued_ids().empty());

  cause->unblock();
  clock->open();
  ASSERT_TRUE(wait_until([&] { return batch_kept->load() != 0 && other->load() != 0; }));
  EXPECT_EQ(batch_kept->load(), 1);
  EXPECT_EQ(other->load(), 1);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(journal->held(), 0U);
}

TEST_P(IntakeUnkept, AStopWhileTheStoreFailsAnswersNotKeptAndNoAcknowledgementIsWritten) {
  cause->block(db->file());
  auto state = hand(incoming(PluginType::Slack, "s1", "m1", cause->text(0)));
  std::vector<IntakeTicket> tickets;
  tickets.push_back(sender.hand_over(incoming(PluginType::Slack, "s1", "m2", cause->text(1))));
  AckLine line;
  line.push(std::move(tickets), "ack-m2");
  auto written = std::make_shared<std::vector<std::string>>();
  AckLine::Write write = [written](std::string ack) -> boost::asio::awaitable<bool> {
    written->push_back(std::move(ack));
    co_return true;
  };
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  rt.block_on(journal->stop());
  // Its ticket is settled by the stop; the watcher hears it on the runtime's
  // threads a moment later.
  ASSERT_TRUE(wait_until([&] { return state->load() == 2; }));
  rt.block_on(line.run(write));
  EXPECT_TRUE(written->empty());
  EXPECT_TRUE(queued_ids().empty());
  // A message handed over after the stop is answered not kept at once.
  auto late = hand(incoming(PluginType::Slack, "s1", "m3", "late"));
  ASSERT_TRUE(wait_until([&] { return late->load() == 2; }));
}

TEST_P(IntakeUnkept, ReadersWaitForRoomOnceTheJournalHoldsItsLimit) {
  cause->block(db->file());
  for (std::size_t i = 0; i < kIntakeHoldLimit; ++i)
    (void)sender.hand_over(incoming(PluginType::Slack, "s1", "r" + std::to_string(i), "x"));
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  auto room = std::make_shared<std::atomic<bool>>(false);
  auto wait_room = [](IncomingSender s,
                      std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
    co_await s.room();
    done->store(true);
  };
  boost::asio::co_spawn(rt.executor(), wait_room(sender, room), boost::asio::detached);
  // Nothing moves while the store fails; the reader is held back.
  clock->open();
  ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 2 && clock->waiting() == 1; }));
  EXPECT_FALSE(room->load());
  cause->unblock();
  clock->open();
  ASSERT_TRUE(wait_until([&] { return room->load(); }));
  ASSERT_TRUE(wait_until([&] { return journal->held() == 0; }));
}

TEST_P(IntakeUnkept, ACrossingOffTheStoreFailedUnderIsWrittenOnceItWorks) {
  auto first = hand(incoming(PluginType::Weixin, "w1", "m1", "one"));
  auto second = hand(incoming(PluginType::Weixin, "w1", "m2", "two"));
  ASSERT_TRUE(wait_until([&] { return first->load() == 1 && second->load() == 1; }));
  const auto queued = queued_ids();
  ASSERT_EQ(queued.size(), 2U);
  auto kept = rt.block_on(journal->waiting());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2U);
  cause->block(db->file());
  rt.block_on(journal->cross_off({(*kept)[0].intake_seq}));
  EXPECT_EQ(journal->uncrossed(), 1U);
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }));
  // Still failing: it waits on, and so does what failed after it.
  rt.block_on(journal->cross_off({(*kept)[1].intake_seq}));
  clock->open();
  ASSERT_TRUE(wait_until([&] { return clock->sleeps().size() == 2 && clock->waiting() == 1; }));
  EXPECT_EQ(journal->uncrossed(), 2U);
  cause->unblock();
  clock->open();
  ASSERT_TRUE(wait_until([&] { return journal->uncrossed() == 0; }));
  auto left = rt.block_on(journal->waiting());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// The store held by another process's lock on its WAL index, as it
// happens: the messages wait (nothing answered, crossed off or queued, the
// chat told in plain words, never the store's), and once the lock is let go
// each is kept and queued once, in order. (One case: each refusal takes
// SQLite's own 10 s.)
class IntakeHeldByAnotherProcess : public IntakeUnkept {};

TEST_P(IntakeHeldByAnotherProcess, MessagesWaitAndAreTakenOnceWhenTheLockIsLetGo) {
  cause->block(db->file());
  auto first = hand(incoming(PluginType::Weixin, "w1", "m1", "one"));
  auto second = hand(incoming(PluginType::Weixin, "w1", "m2", "two"));
  ASSERT_TRUE(wait_until([&] { return clock->waiting() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(first->load(), 0);
  EXPECT_EQ(second->load(), 0);
  EXPECT_TRUE(queued_ids().empty());
  ASSERT_TRUE(wait_until([&] { return told->all().size() == 1; }));
  EXPECT_EQ(told->all(), (std::vector<std::string>{"w1: " + unkept_notice("the database is busy")}));

  cause->unblock();
  clock->open();
  ASSERT_TRUE(
      wait_until([&] { return first->load() == 1 && second->load() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(journal->held(), 0U);
  EXPECT_EQ(told->all().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(WalIndex, IntakeHeldByAnotherProcess, ::testing::Values("held WAL index"),
                         [](const auto&) { return std::string("held_wal_index"); });

INSTANTIATE_TEST_SUITE_P(Causes, IntakeUnkept, ::testing::Values("held write lock", "full disk"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace mirbex::channel

namespace mirbex::channel {
namespace {

// Which failures of the store the channel tries again (is_store_failure):
// the store's one judgment (DbError::is_transient), kept by the errors of
// the conversation service that carry a store failure; a text alone, even
// one that quotes the store, is not judged.
TEST(IntakeStoreFailure, TellsAStoreThatFailsForAWhileFromAFailureForGood) {
  const db::DbError rolled_back = db::DbError::rolled_back_by_another();
  const auto through_conversation = [](db::DbError error) {
    return bridge::channel_send_failed(conversation::ConversationError(std::move(error)));
  };
  const std::vector<std::tuple<const char*, ChannelError, bool>> cases = {
      {"full disk", db::DbError(db::SqlError{13, 13, "database or disk is full"}), true},
      {"busy", db::DbError(db::SqlError{5, 5, "database is locked"}), true},
      {"table locked", db::DbError(db::SqlError{6, 6, "database table is locked"}), true},
      {"wal index held", db::DbError(db::SqlError{15, 15, "locking protocol"}), true},
      {"i/o error", db::DbError(db::SqlError{10, 778, "disk I/O error"}), true},
      {"file system corrupt", db::DbError(db::SqlError{10, 8458, "disk I/O error"}), false},
      {"shared commit rolled back", rolled_back, true},
      {"shared commit rolled back, through the conversation", through_conversation(rolled_back), true},
      {"wal index held, through the conversation",
       through_conversation(db::DbError(db::SqlError{15, 15, "locking protocol"})), true},
      {"full disk, through the conversation",
       through_conversation(db::DbError(db::SqlError{13, 13, "database or disk is full"})), true},
      {"unique, through the conversation",
       through_conversation(db::DbError(db::SqlError{19, 2067, "UNIQUE constraint failed: t.x"})), false},
      {"a text that quotes the store",
       ChannelError::send_failed("Database query failed: database or disk is full"), false},
      {"unique", db::DbError(db::SqlError{19, 2067, "UNIQUE constraint failed: t.x"}), false},
      {"not found", db::DbError::not_found("session"), false},
      {"busy conversation", ChannelError::send_failed("Conversation is busy: conv-x"), false},
  };
  for (const auto& [name, error, transient] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_store_failure(error), transient);
  }
  EXPECT_EQ(unkept_reason(rolled_back), "the database could not be written");
  EXPECT_EQ(unkept_reason(db::DbError(db::SqlError{15, 15, "locking protocol"})), "the database is busy");
}

}  // namespace
}  // namespace mirbex::channel
