#include "mirbex/channel/intake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::common::record {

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
  static constexpr EnumName<channel::ActionCategory> names[] = {{"platform", channel::ActionCategory::Platform},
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

MIRBEX_RECORD(UnifiedUser, MIRBEX_FIELD(id), MIRBEX_FIELD(display_name), MIRBEX_FIELD(username));
MIRBEX_RECORD(UnifiedAttachment, MIRBEX_FIELD(size), MIRBEX_FIELD(file_id), MIRBEX_FIELD(file_name),
              MIRBEX_FIELD(mime_type), MIRBEX_FIELD(local_path));
MIRBEX_RECORD(UnifiedMessageContent, MIRBEX_FIELD(text), MIRBEX_FIELD(attachments), MIRBEX_FIELD(content_type));
MIRBEX_RECORD(ActionContext, MIRBEX_FIELD(user_id), MIRBEX_FIELD(chat_id), MIRBEX_FIELD(message_id),
              MIRBEX_FIELD(callback_id));
MIRBEX_RECORD(UnifiedAction, MIRBEX_FIELD(action), MIRBEX_FIELD(context), MIRBEX_FIELD(params),
              MIRBEX_FIELD(category));
MIRBEX_RECORD(UnifiedIncomingMessage, MIRBEX_FIELD(id), MIRBEX_FIELD(chat_id), MIRBEX_FIELD(user),
              MIRBEX_FIELD(content), MIRBEX_FIELD(reply_to_message_id), MIRBEX_FIELD(action), MIRBEX_FIELD(raw),
              MIRBEX_FIELD(timestamp), MIRBEX_FIELD(platform));

namespace detail {

// 0 while it waits; 1 kept and queued (or a redelivery); 2 its queue is gone.
struct IntakeSlot {
  std::atomic<int> state{0};
  common::async::WaitSet waits;

  void settle(int to) {
    state.store(to);
    waits.notify_all();
  }
};

}  // namespace detail

namespace {

using common::log_event;

// The most messages one group stores.
constexpr std::size_t kIntakeGroupLimit = 512;

std::int64_t intake_seen_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kIntakeSeenFor).count();
}

// A waiting message found stored and unanswered: the first of its stored
// message comes back carrying it (true), a later one merged into the same
// message goes with that one (false).
bool take_again(std::vector<UnifiedIncomingMessage>& out, std::map<std::string, std::size_t>& again,
                IntakeJournal::StoredTurn found, const std::string& session_id, std::int64_t seq,
                UnifiedIncomingMessage& message) {
  const auto placed = again.try_emplace(found.message_id, out.size());
  if (!placed.second) {
    out[placed.first->second].stored_turn->also.push_back(seq);
    return false;
  }
  message.content.text = std::move(found.text);
  message.content.attachments.reset();
  message.stored_turn = StoredTurnRef{session_id, std::move(found.message_id), {}};
  return true;
}

}  // namespace

std::optional<std::string> intake_dedup_id(const UnifiedIncomingMessage& message) {
  // Apart from the platform's message ids of the same chat.
  if (message.delivery_id && !message.delivery_id->empty()) return "delivery:" + *message.delivery_id;
  if (message.action || message.id.empty()) return std::nullopt;
  if (message.content.content_type == MessageContentType::Callback ||
      message.content.content_type == MessageContentType::Command)
    return std::nullopt;
  return message.id;
}

std::string intake_payload(const UnifiedIncomingMessage& message) {
  return common::record::write_text(message);
}

std::optional<UnifiedIncomingMessage> intake_message(std::string_view payload) {
  auto read = common::record::read_text<UnifiedIncomingMessage>(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

IntakeJournal::IntakeJournal(std::shared_ptr<const db::IChannelRepository> repo,
                             boost::asio::any_io_executor executor, std::function<std::int64_t()> clock)
    : repo_(std::move(repo)),
      clock_(std::move(clock)),
      tasks_(std::make_unique<common::async::TaskGroup>(std::move(executor), "channel-intake")) {}

IntakeJournal::~IntakeJournal() = default;

std::int64_t IntakeJournal::now_ms() const { return clock_ ? clock_() : common::now_ms(); }

boost::asio::awaitable<bool> IntakeTicket::kept() {
  if (!slot_) {
    if (!message_) co_return false;
    UnifiedIncomingMessage message = std::move(*message_);
    message_.reset();
    bool queued = false;
    queued = co_await queue_.send(std::move(message));
    co_return queued;
  }
  auto slot = slot_;
  for (;;) {
    const auto seen = slot->waits.epoch();
    const int state = slot->state.load();
    if (state != 0) co_return state == 1;
    co_await slot->waits.wait(seen);
  }
}

IntakeTicket IntakeJournal::hand_over(UnifiedIncomingMessage message, IncomingQueueSender queue) {
  IntakeTicket ticket;
  ticket.slot_ = std::make_shared<detail::IntakeSlot>();
  bool start = false;
  {
    std::lock_guard hold(mutex_);
    handed_.push_back(Handed{std::move(message), std::move(queue), ticket.slot_});
    start = !std::exchange(keeping_, true);
  }
  if (start) tasks_->spawn(keep_handed(shared_from_this()), "channel-intake-keep");
  return ticket;
}

boost::asio::awaitable<void> IntakeJournal::keep_handed(std::shared_ptr<IntakeJournal> self) {
  for (;;) {
    std::vector<Handed> group;
    {
      std::lock_guard hold(self->mutex_);
      if (self->handed_.empty()) {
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
    std::vector<db::IntakeKeep> items;
    items.reserve(group.size());
    for (const auto& handed : group) {
      items.push_back(db::IntakeKeep{std::string(to_string(handed.message.platform)), handed.message.chat_id,
                                     intake_dedup_id(handed.message), intake_payload(handed.message)});
    }
    const std::int64_t now = self->now_ms();
    std::expected<std::vector<std::optional<std::int64_t>>, db::DbError> kept;
    kept = co_await self->repo_->keep_intake(std::move(items), now, now - intake_seen_ms());
    if (!kept) {
      // Not kept, but taken in all the same: only a crash now would lose them.
      log_event(*manager_logger(), spdlog::level::err, "chat messages not kept",
                {{"count", group.size()}, {"error", kept.error().to_string()}});
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      Handed& handed = group[i];
      if (kept) {
        const std::optional<std::int64_t> seq = (*kept)[i];
        if (!seq) {
          log_event(*manager_logger(), spdlog::level::debug, "chat message seen before, dropped",
                    {{"platform", to_string(handed.message.platform)}, {"message_id", handed.message.id}});
          handed.slot->settle(1);
          continue;
        }
        handed.message.intake_seq = *seq;
      }
      bool queued = false;
      queued = co_await handed.queue.send(std::move(handed.message));
      handed.slot->settle(queued ? 1 : 2);
    }
  }
}

boost::asio::awaitable<void> IntakeJournal::cross_off(std::vector<std::int64_t> seqs) {
  std::erase(seqs, 0);
  if (seqs.empty()) co_return;
  std::expected<void, db::DbError> done;
  done = co_await repo_->cross_off_intake(std::move(seqs), now_ms());
  if (!done) {
    log_event(*manager_logger(), spdlog::level::warn, "chat messages not crossed off",
              {{"error", done.error().to_string()}});
  }
}

boost::asio::awaitable<void> IntakeJournal::mark_sending(std::vector<std::int64_t> seqs, std::string session_id) {
  std::erase(seqs, 0);
  if (seqs.empty()) co_return;
  std::expected<void, db::DbError> done;
  done = co_await repo_->mark_intake_sending(std::move(seqs), std::move(session_id), now_ms());
  if (!done) {
    log_event(*manager_logger(), spdlog::level::warn, "chat messages not marked as sent",
              {{"error", done.error().to_string()}});
  }
}

boost::asio::awaitable<ChannelResult<std::vector<UnifiedIncomingMessage>>> IntakeJournal::waiting(
    StoredCheck stored) {
  const std::int64_t before = now_ms() - intake_seen_ms();
  std::expected<std::uint64_t, db::DbError> pruned;
  pruned = co_await repo_->prune_intake(before);
  if (!pruned) co_return std::unexpected(ChannelError(std::move(pruned.error())));
  std::expected<std::vector<db::IntakeEntry>, db::DbError> rows;
  rows = co_await repo_->waiting_intake();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::vector<UnifiedIncomingMessage> out;
  std::vector<std::int64_t> unreadable;
  std::vector<std::int64_t> carried;
  // A stored, unanswered message: where in `out` its turn comes back.
  std::map<std::string, std::size_t> again;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // (Assigned, not initialised: GCC 12 loses a message initialised in a
    // coroutine frame from a call.)
    std::optional<UnifiedIncomingMessage> message;
    message = intake_message(row.payload);
    if (!message) {
      unreadable.push_back(row.seq);
      continue;
    }
    if (stored && row.sending_at && row.session_id) {
      // The run ended between storing the turn and crossing it off at its end.
      StoredTurn found;
      found = co_await stored(*row.session_id, *row.sending_at, message->content.text);
      if (found.state == StoredTurn::State::Answered) {
        carried.push_back(row.seq);
        continue;
      }
      if (found.state == StoredTurn::State::Unanswered &&
          !take_again(out, again, std::move(found), *row.session_id, row.seq, *message))
        continue;
    }
    message->intake_seq = row.seq;
    out.push_back(std::move(*message));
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
  if (!again.empty()) {
    log_event(*manager_logger(), spdlog::level::info, "waiting chat messages found stored unanswered, run again",
              {{"count", again.size()}});
  }
  co_return out;
}

IntakeTicket IncomingSender::hand_over(UnifiedIncomingMessage message) {
  if (journal_) return journal_->hand_over(std::move(message), queue_);
  IntakeTicket ticket;
  ticket.message_ = std::move(message);
  ticket.queue_ = queue_;
  return ticket;
}

boost::asio::awaitable<bool> IncomingSender::send(UnifiedIncomingMessage message) {
  if (into_) {
    into_->push_back(hand_over(std::move(message)));
    co_return true;
  }
  IntakeTicket ticket = hand_over(std::move(message));
  bool kept = false;
  kept = co_await ticket.kept();
  co_return kept;
}

void AckLine::push(std::vector<IntakeTicket> tickets, std::string ack) {
  {
    std::lock_guard hold(mutex_);
    due_.push_back(Due{std::move(tickets), std::move(ack)});
    ++pending_;
  }
  pushed_.notify_all();
}

boost::asio::awaitable<void> AckLine::run(Write write) {
  for (;;) {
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
    for (auto& ticket : next->tickets) {
      bool kept = false;
      kept = co_await ticket.kept();
      (void)kept;  // a queue gone: the platform may as well stop sending it
    }
    bool written = true;
    if (!next->ack.empty()) written = co_await write(std::move(next->ack));
    {
      std::lock_guard hold(mutex_);
      --pending_;
      if (!written) ended_ = true;
    }
    written_.notify_all();
    if (!written) co_return;
  }
}

std::size_t AckLine::pending() {
  std::lock_guard hold(mutex_);
  return pending_;
}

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
