/*
 * Stores incoming chat messages before they are queued for an answer, and acknowledges them to the
 * platform only once they are kept. IncomingSender hands a message to IntakeJournal, which stores
 * it in groups, puts it on its queue with its row number and settles the slot that the
 * IntakeTicket waits on. AckLine awaits those tickets in order and then writes the
 * acknowledgement. After the turn the row is crossed off; rows still waiting at a start are read
 * back through waiting_page or waiting_rows. A mutex guards the journal's lists and flags, and a
 * single keeper at a time preserves the order of arrival.
 */
#include "mirbex/channel/intake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <utility>

#include "log.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::common::record {

// Payloads stored by an earlier run carry these names, so renaming an entry would leave those rows
// without a match when they are read back.
template <>
struct EnumInfo<channel::PluginType> {
  static constexpr std::string_view name = "PluginType";
  static constexpr EnumName<channel::PluginType> names[] = {
      {"telegram", channel::PluginType::Telegram}, {"lark", channel::PluginType::Lark},
      {"dingtalk", channel::PluginType::Dingtalk}, {"weixin", channel::PluginType::Weixin},
      {"slack", channel::PluginType::Slack},       {"discord", channel::PluginType::Discord},
      {"wecom", channel::PluginType::Wecom}};
};

template <>
struct EnumInfo<channel::MessageContentType> {
  static constexpr std::string_view name = "MessageContentType";
  static constexpr EnumName<channel::MessageContentType> names[] = {
      {"text", channel::MessageContentType::Text},       {"image", channel::MessageContentType::Image},
      {"file", channel::MessageContentType::File},       {"voice", channel::MessageContentType::Voice},
      {"audio", channel::MessageContentType::Audio},     {"video", channel::MessageContentType::Video},
      {"sticker", channel::MessageContentType::Sticker}, {"callback", channel::MessageContentType::Callback},
      {"command", channel::MessageContentType::Command}};
};

template <>
struct EnumInfo<channel::ActionCategory> {
  static constexpr std::string_view name = "ActionCategory";
  static constexpr EnumName<channel::ActionCategory> names[] = {
      {"platform", channel::ActionCategory::Platform},
      {"system", channel::ActionCategory::System},
      {"chat", channel::ActionCategory::Chat}};
};

}  // namespace mirbex::common::record

namespace mirbex::channel {

// The stored form of an incoming message (this file alone reads and writes it).
MIRBEX_RECORD_DECL(UnifiedUser);
MIRBEX_RECORD_DECL(UnifiedAttachment);
MIRBEX_RECORD_DECL(UnifiedMessageContent);
MIRBEX_RECORD_DECL(ActionContext);
MIRBEX_RECORD_DECL(UnifiedAction);
MIRBEX_RECORD_DECL(UnifiedIncomingMessage);

// The declarations above come first because the records nest: a message holds a user, a content
// and an action, and the action holds its context.
MIRBEX_RECORD(UnifiedUser, MIRBEX_FIELD(id), MIRBEX_FIELD(display_name), MIRBEX_FIELD(username));
MIRBEX_RECORD(UnifiedAttachment, MIRBEX_FIELD(size), MIRBEX_FIELD(file_id), MIRBEX_FIELD(file_name),
              MIRBEX_FIELD(mime_type), MIRBEX_FIELD(local_path));
MIRBEX_RECORD(UnifiedMessageContent, MIRBEX_FIELD(text), MIRBEX_FIELD(attachments),
              MIRBEX_FIELD(content_type));
MIRBEX_RECORD(ActionContext, MIRBEX_FIELD(user_id), MIRBEX_FIELD(chat_id), MIRBEX_FIELD(message_id),
              MIRBEX_FIELD(callback_id));
MIRBEX_RECORD(UnifiedAction, MIRBEX_FIELD(action), MIRBEX_FIELD(context), MIRBEX_FIELD(params),
              MIRBEX_FIELD(category));
// The delivery id, the row number and the stored turn are not part of the payload. read_rows sets
// the last two again from the row and the stored turn it finds.
MIRBEX_RECORD(UnifiedIncomingMessage, MIRBEX_FIELD(id), MIRBEX_FIELD(chat_id), MIRBEX_FIELD(user),
              MIRBEX_FIELD(content), MIRBEX_FIELD(reply_to_message_id), MIRBEX_FIELD(action),
              MIRBEX_FIELD(raw), MIRBEX_FIELD(timestamp), MIRBEX_FIELD(platform));

namespace detail {

// 0 while it waits; 1 kept and queued (or a redelivery); 2 its queue is
// gone; 3 not kept (the journal stopped first).
struct IntakeSlot {
  std::atomic<int> state{0};
  common::async::WaitSet waits;

  // The first answer wins: the exchange succeeds only from 0. That lets UnkeptOnExit settle every
  // slot with 3 on the way out without changing those already answered.
  void settle(int to) {
    int open = 0;
    if (state.compare_exchange_strong(open, to)) waits.notify_all();
  }
};

}  // namespace detail

namespace {

using common::log_event;

// The rows one page of the waiting messages reads.
constexpr std::uint32_t kWaitingPageRows = 500;

// The most messages one group stores.
constexpr std::size_t kIntakeGroupLimit = 512;

// SQLite's primary result codes that the reason of a failed keep names.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteFull = 13;
constexpr int kSqliteProtocol = 15;

// Copies out of the group instead of moving, because the same group is built again for every
// further try. The order matters too: queue_kept matches the store's answers to the messages by
// index.
std::vector<db::IntakeKeep> keep_items(const auto& group) {
  std::vector<db::IntakeKeep> items;
  items.reserve(group.size());
  for (const auto& handed : group) {
    items.push_back(db::IntakeKeep{std::string(to_string(handed.message.platform)), handed.message.chat_id,
                                   intake_dedup_id(handed.message), intake_payload(handed.message)});
  }
  return items;
}

// Answers the slots of a group not kept when its keeping ends early (a
// stop cancels the wait between two tries).
struct UnkeptOnExit {
  // Points at the caller's vector and does not copy it, so slots added during a retry are covered
  // and clearing the vector disarms the guard. The vector must be declared before the guard, so
  // that it still exists when the guard is destroyed.
  explicit UnkeptOnExit(const std::vector<std::shared_ptr<detail::IntakeSlot>>* of) : slots(of) {}
  const std::vector<std::shared_ptr<detail::IntakeSlot>>* slots;
  UnkeptOnExit(const UnkeptOnExit&) = delete;
  UnkeptOnExit& operator=(const UnkeptOnExit&) = delete;
  ~UnkeptOnExit() {
    for (const auto& slot : *slots) slot->settle(3);
  }
};

std::int64_t intake_seen_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kIntakeSeenFor).count();
}

}  // namespace

// tell_unkept relies on this: where the platform delivers again, the chat gets no notice about a
// message not yet kept.
bool platform_redelivers(PluginType platform) {
  // Discord's resume only spans one run: what a stop leaves held is not
  // delivered again to the next, which identifies anew.
  return platform != PluginType::Wecom && platform != PluginType::Weixin && platform != PluginType::Discord;
}

// An error that is not an SQL error leaves code at 0 and gets the general wording at the end.
std::string unkept_reason(const db::DbError& error) {
  const db::SqlError* sql = error.sql_error();
  const int code = sql != nullptr ? sql->code : 0;
  if (code == kSqliteFull) return "the disk is full";
  if (code == kSqliteBusy || code == kSqliteLocked || code == kSqliteProtocol) return "the database is busy";
  if (code == kSqliteIoErr) return "the disk could not be written";
  return "the database could not be written";
}

bool is_store_failure(const ChannelError& error) { return error.store_may_pass(); }

std::string unkept_notice(std::string_view reason) {
  return fmt::format(
      "⚠️ The message could not be saved: {}. It is held here and answered once it can be saved; "
      "if the server stops before that, please send it again.",
      reason);
}

std::string new_stored_key() { return "chat-" + common::generate_short_id(); }

// Gives the id by which the store recognises a redelivery, or none when the message has nothing
// reliable to go by. A delivery id takes precedence over the message id: delivery id "42" gives
// "delivery:42", while a plain message with id "42" gives "42", so the two never collide. An empty
// delivery id gives none and does not fall back to the message id.
std::optional<std::string> intake_dedup_id(const UnifiedIncomingMessage& message) {
  // Apart from the platform's message ids of the same chat.
  if (message.delivery_id) {
    if (message.delivery_id->empty()) return std::nullopt;
    return "delivery:" + *message.delivery_id;
  }
  if (message.action || message.id.empty()) return std::nullopt;
  if (message.content.content_type == MessageContentType::Callback) return std::nullopt;
  // A typed command ("/new") is a message of the platform's, with its id.
  return message.id;
}

std::string intake_payload(const UnifiedIncomingMessage& message) {
  return common::record::write_text(message);
}

// An unreadable payload gives an empty optional, and read_rows then crosses its row off so that it
// does not come back at every start.
std::optional<UnifiedIncomingMessage> intake_message(std::string_view payload) {
  auto read = common::record::read_text<UnifiedIncomingMessage>(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

IntakeJournal::IntakeJournal(std::shared_ptr<const db::IChannelRepository> repo,
                             boost::asio::any_io_executor executor, std::function<std::int64_t()> clock,
                             std::shared_ptr<common::async::Clock> retry_clock)
    : repo_(std::move(repo)),
      clock_(std::move(clock)),
      retry_clock_(retry_clock ? std::move(retry_clock) : common::async::steady_clock_source()),
      tasks_(std::make_unique<common::async::TaskGroup>(std::move(executor), "channel-intake")) {}

IntakeJournal::~IntakeJournal() = default;

// The clock passed in is optional; without one the system's time is used.
std::int64_t IntakeJournal::now_ms() const { return clock_ ? clock_() : common::now_ms(); }

// Waits until the message is settled and tells whether it was kept and queued. A ticket without a
// slot comes from a sender without a journal and still carries its message, which is sent to the
// queue here.
boost::asio::awaitable<bool> IntakeTicket::kept() {
  if (!slot_) {
    if (!message_) co_return false;
    UnifiedIncomingMessage message = std::move(*message_);
    // A moved-from optional still has a value, so it is reset; a second call then answers false
    // and does not queue an emptied message.
    message_.reset();
    bool queued = false;
    queued = co_await queue_.send(std::move(message));
    co_return queued;
  }
  auto slot = slot_;
  for (;;) {
    // The epoch is read before the state. A settle that falls between the load and the wait has
    // then already moved the epoch on, and the wait does not miss it.
    const auto seen = slot->waits.epoch();
    const int state = slot->state.load();
    if (state != 0) co_return state == 1;
    co_await slot->waits.wait(seen);
  }
}

// Queues the message for the keeper and returns at once; the ticket tells later how it went. It
// does not check the hold limit, so callers that must respect it await room first. The journal
// must be owned by a shared_ptr, as the keeper task holds one.
IntakeTicket IntakeJournal::hand_over(UnifiedIncomingMessage message, IncomingQueueSender queue,
                                      IntakeTell tell) {
  IntakeTicket ticket;
  ticket.slot_ = std::make_shared<detail::IntakeSlot>();
  bool start = false;
  {
    std::lock_guard hold(mutex_);
    if (stopped_) {
      // Settled at once, because after a stop no task would answer this ticket.
      ticket.slot_->settle(3);
      return ticket;
    }
    handed_.push_back(Handed{std::move(message), std::move(queue), ticket.slot_, std::move(tell)});
    ++held_;
    // Only the caller that finds the flag false starts the keeper. Two keepers at once could store
    // and queue messages out of order.
    start = !std::exchange(keeping_, true);
  }
  if (start) tasks_->spawn(keep_handed(shared_from_this()), "channel-intake-keep");
  return ticket;
}

std::size_t IntakeJournal::held() const {
  std::lock_guard hold(mutex_);
  return held_;
}

// Returns when fewer than kIntakeHoldLimit messages are held or the journal has stopped. It
// reserves nothing: several waiters can be let through by the same free place.
boost::asio::awaitable<void> IntakeJournal::room() {
  for (;;) {
    const auto seen = room_.epoch();
    {
      std::lock_guard hold(mutex_);
      if (held_ < kIntakeHoldLimit || stopped_) co_return;
    }
    co_await room_.wait(seen);
  }
}

void IntakeJournal::release(std::size_t kept) {
  {
    std::lock_guard hold(mutex_);
    // Clamped because stop sets the count to 0 while messages may still be released afterwards; 0
    // minus 3 would wrap round to a huge number and block room.
    held_ -= std::min(held_, kept);
  }
  room_.notify_all();
}

// Goes in a fixed order: refuse new messages, end the tasks within the limit, answer what is still
// queued as not kept, wake those waiting for room, and last try the rows left to cross off. The
// flag has to come first, or messages could be added after the queue was emptied.
boost::asio::awaitable<void> IntakeJournal::stop(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard hold(mutex_);
    stopped_ = true;
  }
  std::vector<std::string> left;
  left = co_await tasks_->shutdown(limit);
  std::deque<Handed> unkept;
  {
    std::lock_guard hold(mutex_);
    unkept.swap(handed_);
    held_ = 0;
  }
  if (!unkept.empty()) {
    log_event(*manager_logger(), spdlog::level::warn, "chat messages not kept before the stop",
              {{"count", unkept.size()}});
  }
  // Settled outside the lock, since waking the waiters does not need it; the swap above has
  // already made the list private to this call.
  for (auto& handed : unkept) handed.slot->settle(3);
  room_.notify_all();
  // One last try for what waits to be crossed off (else the next start
  // finds those turns answered).
  std::vector<std::int64_t> uncrossed;
  {
    std::lock_guard hold(mutex_);
    uncrossed.swap(uncrossed_);
  }
  if (uncrossed.empty()) co_return;
  std::expected<void, db::DbError> done;
  done = co_await repo_->cross_off_intake(std::move(uncrossed), now_ms());
  if (!done) {
    log_event(*manager_logger(), spdlog::level::warn, "chat messages left to cross off at the next start",
              {{"error", done.error().to_string()}});
  }
}

// Sends each affected chat one notice for as long as the store keeps failing. told_ remembers the
// chats already told, and keep_handed clears it once a group is stored again.
void IntakeJournal::tell_unkept(const std::vector<Handed>& group, const db::DbError& error) {
  std::vector<std::pair<IntakeTell, std::string>> tell;  // whom to tell, and in which chat
  {
    std::lock_guard hold(mutex_);
    auto note = [&](const Handed& handed) {
      if (!handed.tell || platform_redelivers(handed.message.platform)) return;
      std::string chat = std::string(to_string(handed.message.platform)) + ":" + handed.message.chat_id;
      if (told_.insert(std::move(chat)).second) tell.emplace_back(handed.tell, handed.message.chat_id);
    };
    // Those waiting behind the group too: they wait as long.
    for (const auto& handed : group) note(handed);
    for (const auto& handed : handed_) note(handed);
  }
  if (tell.empty()) return;
  const std::string notice = unkept_notice(unkept_reason(error));
  // Spawned outside the lock and not awaited, so a slow chat does not delay the next try at the
  // store.
  for (auto& [into, chat_id] : tell) tasks_->spawn(into(std::move(chat_id), notice), "channel-intake-tell");
}

// The keeper: takes groups from the front of handed_, stores each one until the store accepts it,
// then queues it. With 1200 messages waiting it takes 512, 512 and 176. It takes no new group
// before the current one is through, which keeps the order.
boost::asio::awaitable<void> IntakeJournal::keep_handed(std::shared_ptr<IntakeJournal> self) {
  StoreRetry retry(self->retry_clock_);
  for (;;) {
    std::vector<Handed> group;
    {
      std::lock_guard hold(self->mutex_);
      if (self->handed_.empty()) {
        // Cleared under the same lock that found the list empty. A message handed over just after
        // this sees the flag down and starts a new keeper, so none is left without one.
        self->keeping_ = false;
        co_return;
      }
      const std::size_t n = std::min(self->handed_.size(), kIntakeGroupLimit);
      group.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        group.push_back(std::move(self->handed_.front()));
        self->handed_.pop_front();
      }
    }
    std::vector<std::shared_ptr<detail::IntakeSlot>> slots;
    slots.reserve(group.size());
    for (const auto& handed : group) slots.push_back(handed.slot);
    const UnkeptOnExit unkept(&slots);
    std::expected<std::vector<std::optional<std::int64_t>>, db::DbError> kept;
    const StoreAttempt keep = [&]() -> boost::asio::awaitable<StoreTry> {
      if (retry.failures() > 0) {
        // What came meanwhile is tried with them, behind them.
        std::lock_guard hold(self->mutex_);
        // The slot is copied before its entry is moved, and both vectors grow together, so the
        // guard also answers these messages if the wait is cancelled.
        while (group.size() < kIntakeGroupLimit && !self->handed_.empty()) {
          slots.push_back(self->handed_.front().slot);
          group.push_back(std::move(self->handed_.front()));
          self->handed_.pop_front();
        }
      }
      const std::int64_t now = self->now_ms();
      // The third argument is the start of the window in which an id counts as seen before.
      kept = co_await self->repo_->keep_intake(keep_items(group), now, now - intake_seen_ms());
      co_return kept ? StoreTry::Done : StoreTry::Again;
    };
    // Not kept, so not answered as kept: the platform hears nothing until
    // the store takes them, and they are tried again in their place.
    const StoreWaits waits{.told = [&](std::chrono::milliseconds delay) {
      log_event(*manager_logger(), retry.failures() == 1 ? spdlog::level::err : spdlog::level::warn,
                "chat messages not kept, held and tried again",
                {{"count", group.size()},
                 {"error", kept.error().to_string()},
                 {"failures", retry.failures()},
                 {"retry_ms", delay.count()}});
      self->tell_unkept(group, kept.error());
    }};
    (void)co_await retry_store(retry, keep, waits);
    if (retry.failures() > 0) {
      log_event(*manager_logger(), spdlog::level::info, "chat messages kept again",
                {{"count", group.size()}, {"failures", retry.failures()}});
      retry.reset();
      // With the list cleared, a later failure of the store tells the chats again.
      std::lock_guard hold(self->mutex_);
      self->told_.clear();
    }
    co_await self->queue_kept(group, std::move(*kept));
  }
}

// Puts stored messages on their queues with their row numbers. An empty entry in seqs marks a
// message that the store had seen before.
boost::asio::awaitable<void> IntakeJournal::queue_kept(std::vector<Handed>& group,
                                                       std::vector<std::optional<std::int64_t>> seqs) {
  // Comes before the sends: the messages are in the store now, so a slow queue need not keep
  // others out of the journal.
  release(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    Handed& handed = group[i];
    const std::optional<std::int64_t> seq = seqs[i];
    if (!seq) {
      log_event(*manager_logger(), spdlog::level::debug, "chat message seen before, dropped",
                {{"platform", to_string(handed.message.platform)}, {"message_id", handed.message.id}});
      // A redelivery counts as kept, so that the platform is given its acknowledgement and stops
      // sending it.
      handed.slot->settle(1);
      continue;
    }
    handed.message.intake_seq = *seq;
    bool queued = false;
    queued = co_await handed.queue.send(std::move(handed.message));
    // State 2 makes kept answer false although the row exists; the row stays waiting and can be
    // read back later.
    handed.slot->settle(queued ? 1 : 2);
  }
}

// Keeps a batch and waits for every message in it; true means that all were kept and queued. When
// the journal is idle the batch is stored here in the caller's coroutine, otherwise it joins
// handed_ behind what came before. An empty batch starts nothing and gives true.
boost::asio::awaitable<bool> IntakeJournal::keep_all(std::vector<UnifiedIncomingMessage> messages,
                                                     IncomingQueueSender queue, IntakeTell tell) {
  std::vector<IntakeTicket> tickets;
  tickets.reserve(messages.size());
  std::vector<Handed> own;
  bool here = false;
  bool start = false;
  {
    std::lock_guard hold(mutex_);
    // Kept here only when nothing else waits or is being kept: what was
    // handed over before goes first.
    here = !stopped_ && !keeping_ && handed_.empty() && !messages.empty();
    for (auto& message : messages) {
      IntakeTicket& ticket = tickets.emplace_back();
      ticket.slot_ = std::make_shared<detail::IntakeSlot>();
      if (stopped_) {
        ticket.slot_->settle(3);
        continue;
      }
      Handed handed{std::move(message), queue, ticket.slot_, tell};
      if (here) {
        own.push_back(std::move(handed));
      } else {
        handed_.push_back(std::move(handed));
      }
      ++held_;
    }
    if (here) {
      // Held by this call in place of a task, so messages handed over meanwhile line up behind the
      // batch and start no second keeper.
      keeping_ = true;
    } else if (!stopped_ && !messages.empty()) {
      start = !std::exchange(keeping_, true);
    }
  }
  if (start) tasks_->spawn(keep_handed(shared_from_this()), "channel-intake-keep");
  if (here) co_await keep_own(shared_from_this(), std::move(own));
  bool all = true;
  // Every ticket is awaited even after one failed, so no message of the batch is still open when
  // the caller gets its answer.
  for (auto& ticket : tickets) {
    bool kept = false;
    kept = co_await ticket.kept();
    if (!kept) all = false;
  }
  co_return all;
}

// Stores the caller's batch group by group, with one try for each group. At the first refusal the
// rest goes back to the journal, whose task does the repeating.
boost::asio::awaitable<void> IntakeJournal::keep_own(std::shared_ptr<IntakeJournal> self,
                                                     std::vector<Handed> own) {
  // However this ends (a cancelled caller too), the keeping goes on in the
  // journal's task for what others handed over meanwhile.
  struct HandOn {
    IntakeJournal& journal;
    std::size_t held;  // of `own`, counted as held and not yet let go
    ~HandOn() {
      if (held > 0) journal.release(held);
      bool start = false;
      {
        std::lock_guard hold(journal.mutex_);
        // Lowering the flag and checking the list share one lock, as in keep_handed. If something
        // waits, the flag stays up and passes to the task started below.
        if (journal.handed_.empty() || journal.stopped_) {
          journal.keeping_ = false;
        } else {
          start = true;
        }
      }
      if (start) journal.tasks_->spawn(keep_handed(journal.shared_from_this()), "channel-intake-keep");
    }
  } hand_on{*self, own.size()};
  std::vector<std::shared_ptr<detail::IntakeSlot>> slots;
  slots.reserve(own.size());
  for (const auto& handed : own) slots.push_back(handed.slot);
  const UnkeptOnExit unkept(&slots);
  while (!own.empty()) {
    const std::size_t n = std::min(own.size(), kIntakeGroupLimit);
    std::vector<Handed> group(std::make_move_iterator(own.begin()),
                              std::make_move_iterator(own.begin() + static_cast<std::ptrdiff_t>(n)));
    own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(n));
    const std::int64_t now = self->now_ms();
    std::expected<std::vector<std::optional<std::int64_t>>, db::DbError> kept;
    kept = co_await self->repo_->keep_intake(keep_items(group), now, now - intake_seen_ms());
    if (!kept) {
      // Tried again by the journal's task, first in line and in their
      // order, as every group that the store refused.
      {
        std::lock_guard hold(self->mutex_);
        if (!self->stopped_) {
          hand_on.held = 0;  // still held, behind the task's keeping
          // Disarms the guard: these tickets must stay open, because the journal's task will
          // settle them. After a stop this branch is skipped and the guard answers them as not
          // kept.
          slots.clear();
          // Pushing to the front reverses the order, hence the reverse walk, and the later
          // messages go first. With group a, b, rest c and d already waiting, the list becomes a,
          // b, c, d.
          for (auto it = own.rbegin(); it != own.rend(); ++it) self->handed_.push_front(std::move(*it));
          for (auto it = group.rbegin(); it != group.rend(); ++it) self->handed_.push_front(std::move(*it));
        }
      }
      co_return;
    }
    // Subtracted before the call, because queue_kept releases the group first thing; a
    // cancellation inside it would otherwise release the same messages twice.
    hand_on.held -= group.size();  // let go by queue_kept
    co_await self->queue_kept(group, std::move(*kept));
  }
}

// Marks rows as done so that they are not read back at the next start. On failure the numbers go
// to uncrossed_ for a background task, and the caller is not held up.
boost::asio::awaitable<void> IntakeJournal::cross_off(std::vector<std::int64_t> seqs) {
  // A zero stands for no stored row, so a list of zeros never reaches the store.
  std::erase(seqs, 0);
  if (seqs.empty()) co_return;
  std::expected<void, db::DbError> done;
  // Passed as a copy, since the numbers are needed again if this fails.
  done = co_await repo_->cross_off_intake(seqs, now_ms());
  if (done) co_return;
  log_event(*manager_logger(), spdlog::level::warn, "chat messages not crossed off, tried again",
            {{"count", seqs.size()}, {"error", done.error().to_string()}});
  bool start = false;
  {
    std::lock_guard hold(mutex_);
    uncrossed_.insert(uncrossed_.end(), seqs.begin(), seqs.end());
    start = !std::exchange(crossing_, true);
  }
  if (start) tasks_->spawn(cross_off_later(shared_from_this()), "channel-intake-cross-off");
}

// Repeats the crossing off until uncrossed_ is empty. Only one such task runs at a time, which
// crossing_ ensures.
boost::asio::awaitable<void> IntakeJournal::cross_off_later(std::shared_ptr<IntakeJournal> self) {
  StoreRetry retry(self->retry_clock_);
  const StoreAttempt cross_off = [&]() -> boost::asio::awaitable<StoreTry> {
    std::vector<std::int64_t> seqs;
    {
      std::lock_guard hold(self->mutex_);
      // A copy, so the numbers stay listed while the store works and are not lost if the task is
      // cancelled there.
      seqs = self->uncrossed_;
    }
    std::expected<void, db::DbError> done;
    done = co_await self->repo_->cross_off_intake(seqs, self->now_ms());
    if (!done) co_return StoreTry::Again;
    log_event(*manager_logger(), spdlog::level::info, "chat messages crossed off again",
              {{"count", seqs.size()}, {"failures", retry.failures()}});
    std::lock_guard hold(self->mutex_);
    // New numbers are appended at the end, so the first seqs.size() entries are those just crossed
    // off. With 3 copied and 2 added meanwhile, the first 3 go and 2 remain.
    self->uncrossed_.erase(self->uncrossed_.begin(),
                           self->uncrossed_.begin() + static_cast<std::ptrdiff_t>(seqs.size()));
    if (self->uncrossed_.empty()) {
      // Lowered under the lock that found the list empty, so a failure just after this starts a
      // new task.
      self->crossing_ = false;
      co_return StoreTry::Done;
    }
    // More came meanwhile: their first wait is short again.
    retry.reset();
    co_return StoreTry::Again;
  };
  // cross_off has only just been refused when this starts, so the first try waits as well.
  const StoreWaits waits{.first_waits = true};
  (void)co_await retry_store(retry, cross_off, waits);
}

std::size_t IntakeJournal::uncrossed() const {
  std::lock_guard hold(mutex_);
  return uncrossed_.size();
}

// Records which session and stored key the rows are about to be sent under. read_rows uses that
// pair after a restart to find out whether the turn was stored. With no real rows there is nothing
// to mark, and the answer is true.
boost::asio::awaitable<bool> IntakeJournal::mark_sending(std::vector<std::int64_t> seqs,
                                                         std::string session_id, std::string stored_key) {
  std::erase(seqs, 0);
  if (seqs.empty()) co_return true;
  std::expected<void, db::DbError> done;
  done = co_await repo_->mark_intake_sending(std::move(seqs), std::move(session_id), std::move(stored_key),
                                             now_ms());
  if (!done) {
    log_event(*manager_logger(), spdlog::level::warn, "chat messages not marked as sent",
              {{"error", done.error().to_string()}});
  }
  co_return done.has_value();
}

// Reads the next page of waiting rows after the cursor and returns the messages with the cursor
// moved on. The caller passes page.next back in until done is set.
boost::asio::awaitable<ChannelResult<IntakeJournal::WaitingPage>> IntakeJournal::waiting_page(
    WaitingCursor from, std::uint32_t limit, StoredCheck stored) {
  WaitingPage page;
  page.next = std::move(from);
  // Old rows are pruned on the first page alone, when the cursor is still at 0.
  if (page.next.after_seq == 0) {
    const std::int64_t before = now_ms() - intake_seen_ms();
    std::expected<std::uint64_t, db::DbError> pruned;
    pruned = co_await repo_->prune_intake(before);
    if (!pruned) co_return std::unexpected(ChannelError(std::move(pruned.error())));
  }
  std::expected<std::vector<db::IntakeEntry>, db::DbError> rows;
  rows = co_await repo_->waiting_intake(page.next.after_seq, limit);
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  // A short page is the last one. With a limit of 500, exactly 500 rows are not yet the end, and
  // the following page comes back empty and done. It is taken before the cut below, which would
  // otherwise make a full page look short.
  page.next.done = rows->size() < limit;
  if (page.next.until_seq != 0) {
    const std::int64_t until = page.next.until_seq;
    const auto past =
        std::ranges::find_if(*rows, [until](const db::IntakeEntry& row) { return row.seq > until; });
    if (past != rows->end()) {
      // Relies on the rows being in ascending order. With until_seq 40 and rows 38, 39 and 41, row
      // 41 is dropped and the reading ends there.
      rows->erase(past, rows->end());
      page.next.done = true;
    }
  }
  // Follows the last row read, not the last message returned, because read_rows may drop some rows
  // and those must not be read again.
  if (!rows->empty()) page.next.after_seq = rows->back().seq;
  page = co_await read_rows(std::move(*rows), std::move(page), std::move(stored));
  co_return page;
}

// Turns rows into messages and sorts out those whose turn had already been sent when the last run
// ended. An unreadable row is crossed off, an answered turn is crossed off with the rows it
// carried, an unanswered one returns once with its stored text, and the rest return as they came.
boost::asio::awaitable<IntakeJournal::WaitingPage> IntakeJournal::read_rows(std::vector<db::IntakeEntry> rows,
                                                                            WaitingPage page,
                                                                            StoredCheck stored) {
  std::vector<std::int64_t> unreadable;
  std::vector<std::int64_t> carried;
  std::size_t again = 0;
  page.messages.reserve(page.messages.size() + rows.size());
  for (auto& row : rows) {
    // (Assigned, not initialised: GCC 12 loses a message initialised in a
    // coroutine frame from a call.)
    std::optional<UnifiedIncomingMessage> message;
    message = intake_message(row.payload);
    if (!message) {
      unreadable.push_back(row.seq);
      continue;
    }
    // Without the check, or without a full mark left by mark_sending, the message is treated as
    // never sent.
    if (stored && row.sending_at && row.session_id && row.stored_key) {
      // The run ended between sending the turn and crossing it off at its end.
      if (page.next.carried.contains(*row.stored_key)) continue;  // went with its stored message
      StoredTurn found;
      found = co_await stored(*row.session_id, *row.stored_key);
      if (found.state != StoredTurn::State::NotStored) {
        // One stored turn can carry several rows. Remembering the key in the cursor makes the
        // others skip above, on later pages too.
        page.next.carried.insert(*row.stored_key);
        std::expected<std::vector<std::int64_t>, db::DbError> with;
        with = co_await repo_->intake_carried_by(*row.stored_key);
        std::vector<std::int64_t> rows_of = with ? std::move(*with) : std::vector<std::int64_t>{};
        // If the lookup failed or left this row out, at least the row itself is dealt with.
        if (std::ranges::find(rows_of, row.seq) == rows_of.end()) rows_of.push_back(row.seq);
        if (found.state == StoredTurn::State::Answered) {
          carried.insert(carried.end(), rows_of.begin(), rows_of.end());
          continue;
        }
        ++again;
        // This row's number travels as intake_seq, so the list keeps just the other rows of the
        // turn and no number appears twice.
        std::erase(rows_of, row.seq);
        // The stored text stands for the whole turn, so it replaces the text of this single row,
        // and the row's attachments are dropped with it.
        message->content.text = std::move(found.text);
        message->content.attachments.reset();
        message->stored_turn =
            StoredTurnRef{*row.session_id, std::move(found.message_id), std::move(rows_of)};
      }
    }
    message->intake_seq = row.seq;
    page.messages.push_back(std::move(*message));
  }
  if (!unreadable.empty()) {
    log_event(*manager_logger(), spdlog::level::warn, "unreadable waiting chat messages dropped",
              {{"count", unreadable.size()}});
    co_await cross_off(std::move(unreadable));
  }
  if (!carried.empty()) {
    log_event(*manager_logger(), spdlog::level::info, "waiting chat messages found stored, crossed off",
              {{"count", carried.size()}});
    co_await cross_off(std::move(carried));
  }
  if (again > 0) {
    log_event(*manager_logger(), spdlog::level::info,
              "waiting chat messages found stored unanswered, continued", {{"count", again}});
  }
  co_return page;
}

// Groups the waiting row numbers by platform and chat, with chats in the order of their first row.
// Keys A:1, B:2, A:3 give A with 1 and 3, then B with 2.
boost::asio::awaitable<ChannelResult<std::vector<IntakeJournal::WaitingChat>>> IntakeJournal::waiting_chats(
    WaitingCursor from) {
  // An until_seq of 0 means no upper bound, as in waiting_page.
  const std::int64_t until = from.until_seq != 0 ? from.until_seq : std::numeric_limits<std::int64_t>::max();
  std::expected<std::vector<db::IntakeChatKey>, db::DbError> keys;
  keys = co_await repo_->waiting_intake_chats(from.after_seq, until);
  if (!keys) co_return std::unexpected(ChannelError(std::move(keys.error())));
  std::vector<WaitingChat> chats;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (auto& key : *keys) {
    // The pair copies the two strings, which leaves key intact for the move into chats on the next
    // line.
    auto [at, added] = index.try_emplace({key.platform, key.chat_id}, chats.size());
    if (added) chats.push_back(WaitingChat{std::move(key.platform), std::move(key.chat_id), {}});
    chats[at->second].seqs.push_back(key.seq);
  }
  co_return chats;
}

// Loads the given rows, such as those listed by waiting_chats. The cursor passed in brings its set
// of carried keys, so a turn already returned is not returned again if the caller hands the cursor
// on.
boost::asio::awaitable<ChannelResult<IntakeJournal::WaitingPage>> IntakeJournal::waiting_rows(
    std::vector<std::int64_t> seqs, WaitingCursor from, StoredCheck stored) {
  std::expected<std::vector<db::IntakeEntry>, db::DbError> rows;
  rows = co_await repo_->waiting_intake_rows(std::move(seqs));
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  WaitingPage page;
  page.next = std::move(from);
  page = co_await read_rows(std::move(*rows), std::move(page), std::move(stored));
  co_return page;
}

boost::asio::awaitable<ChannelResult<std::int64_t>> IntakeJournal::last_seq() {
  std::expected<std::int64_t, db::DbError> last;
  last = co_await repo_->last_intake_seq();
  if (!last) co_return std::unexpected(ChannelError(std::move(last.error())));
  co_return *last;
}

// Collects every page into one list. An error on a later page discards what was read before it.
boost::asio::awaitable<ChannelResult<std::vector<UnifiedIncomingMessage>>> IntakeJournal::waiting(
    StoredCheck stored) {
  std::vector<UnifiedIncomingMessage> out;
  WaitingCursor cursor;
  while (!cursor.done) {
    ChannelResult<WaitingPage> page;
    page = co_await waiting_page(std::move(cursor), kWaitingPageRows, stored);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& message : page->messages) out.push_back(std::move(message));
    // Hands on the position and the carried keys alike; a fresh cursor would read the same rows
    // again.
    cursor = std::move(page->next);
  }
  co_return out;
}

// With a collecting list or without a journal the messages go one at a time through send;
// otherwise the journal takes the batch as a whole.
boost::asio::awaitable<bool> IncomingSender::keep_all(std::vector<UnifiedIncomingMessage> messages) {
  if (into_ || !journal_) {
    bool all = true;
    for (auto& message : messages) {
      bool kept = false;
      kept = co_await send(std::move(message));
      if (!kept) all = false;
    }
    co_return all;
  }
  // hand_over reports each message as heard by itself; this path goes round it and does so here,
  // before any waiting.
  if (heard_) {
    for (std::size_t i = 0; i < messages.size(); ++i) heard_();
  }
  bool all = false;
  all = co_await journal_->keep_all(std::move(messages), queue_, tell_);
  co_return all;
}

// Without a journal the ticket carries the message and its queue, and nothing is sent until kept
// is awaited on it.
IntakeTicket IncomingSender::hand_over(UnifiedIncomingMessage message) {
  if (heard_) heard_();
  if (journal_) return journal_->hand_over(std::move(message), queue_, tell_);
  IntakeTicket ticket;
  ticket.message_ = std::move(message);
  ticket.queue_ = queue_;
  return ticket;
}

boost::asio::awaitable<void> IncomingSender::room() {
  if (journal_) co_await journal_->room();
}

// With a collecting list set, true means handed over, not kept: the ticket goes into the list and
// its owner has to await it. Room is awaited first there, as nothing else slows the sender down.
// Otherwise this waits for the outcome.
boost::asio::awaitable<bool> IncomingSender::send(UnifiedIncomingMessage message) {
  if (into_) {
    co_await room();
    into_->push_back(hand_over(std::move(message)));
    co_return true;
  }
  IntakeTicket ticket = hand_over(std::move(message));
  bool kept = false;
  kept = co_await ticket.kept();
  co_return kept;
}

// Adds an acknowledgement that is due once all its tickets are kept. It is written in the order of
// the pushes, whichever message is stored first.
void AckLine::push(std::vector<IntakeTicket> tickets, std::string ack) {
  {
    std::lock_guard hold(mutex_);
    due_.push_back(Due{std::move(tickets), std::move(ack)});
    ++pending_;
  }
  pushed_.notify_all();
}

// Takes one entry at a time and ends at the first that is not kept or not written, so no later
// acknowledgement goes out past it.
boost::asio::awaitable<void> AckLine::run(Write write) {
  for (;;) {
    // Read before the list is checked, so a push between the check and the wait is not missed.
    const auto seen = pushed_.epoch();
    std::optional<Due> next;
    {
      std::lock_guard hold(mutex_);
      if (!due_.empty()) {
        next.emplace(std::move(due_.front()));
        due_.pop_front();
      }
    }
    if (!next) {
      co_await pushed_.wait(seen);
      continue;
    }
    bool all_kept = true;
    for (auto& ticket : next->tickets) {
      bool kept = false;
      kept = co_await ticket.kept();
      // Not kept (or no one left to take it): never acknowledged, so the
      // platform delivers it again to the next run.
      if (!kept) all_kept = false;
    }
    bool written = all_kept;
    // An empty ack has nothing to write and counts as written once its tickets are kept.
    if (all_kept && !next->ack.empty()) written = co_await write(std::move(next->ack));
    {
      std::lock_guard hold(mutex_);
      // Lowered only after the write, so drained does not return while an acknowledgement is still
      // on its way.
      --pending_;
      if (!written) ended_ = true;
    }
    written_.notify_all();
    if (!written) co_return;
  }
}

std::size_t AckLine::pending() {
  std::lock_guard hold(mutex_);
  // What is left once `run` ended is never written: as drained() says.
  return ended_ ? 0 : pending_;
}

// Waits until nothing is pending or run has ended. The second condition is needed because entries
// left behind by an ended run would keep the count above 0 for good.
boost::asio::awaitable<void> AckLine::drained() {
  for (;;) {
    const auto seen = written_.epoch();
    {
      std::lock_guard hold(mutex_);
      if (pending_ == 0 || ended_) co_return;
    }
    co_await written_.wait(seen);
  }
}

}  // namespace mirbex::channel
