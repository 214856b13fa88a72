// The outbox: the finals and notes a run could not deliver, sent once the
// platform takes them (deliver_undelivered), the replies a run before left
// (tell_interrupted), the pace of the tries once a platform answers again,
// and the order of each chat's held replies.
#include "mirbex/channel/bridge/outbox.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <list>
#include <map>
#include <utility>

#include "bridge/held_files.hpp"
#include "bridge/log.hpp"
#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/media.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

struct ChatQueues {
  std::mutex mutex;
  // Each chat's places, first the one reached (set).
  std::map<std::string, ChatPlace::Places> chats;  // guarded by mutex
};

ChatPlace::ChatPlace(std::shared_ptr<ChatQueues> queues, std::string chat, std::shared_ptr<Entry> entry,
                     Places::iterator at)
    : queues_(std::move(queues)), chat_(std::move(chat)), entry_(std::move(entry)), at_(at) {}

ChatPlace::~ChatPlace() {
  std::shared_ptr<Entry> next;
  {
    std::lock_guard hold(queues_->mutex);
    const auto it = queues_->chats.find(chat_);
    if (it != queues_->chats.end()) {
      auto& places = it->second;
      const bool first = at_ == places.begin();
      places.erase(at_);
      if (places.empty()) {
        queues_->chats.erase(it);
      } else if (first) {
        next = places.front();
      }
    }
  }
  if (next) next->turn.set();
}

bool ChatPlace::is_reached() const { return entry_->turn.is_set(); }

boost::asio::awaitable<bool> ChatPlace::reached() {
  if (entry_->turn.is_set()) co_return false;
  co_await entry_->turn.wait();
  co_return true;
}

bool ChatPlace::new_message_before() const {
  std::lock_guard hold(queues_->mutex);
  const auto it = queues_->chats.find(chat_);
  if (it == queues_->chats.end()) return false;
  for (auto place = it->second.begin(); place != at_ && place != it->second.end(); ++place) {
    if ((*place)->lands_new) return true;
  }
  return false;
}

OutboxPace::OutboxPace(std::chrono::milliseconds step)
    : step_(step), chats_(std::make_shared<ChatQueues>()) {}

std::shared_ptr<ChatPlace> OutboxPace::queue_in_chat(const std::string& plugin_id,
                                                     const std::string& account_id,
                                                     const std::string& chat_id) {
  std::string chat = plugin_id;
  chat += '\n';
  chat += account_id;
  chat += '\n';
  chat += chat_id;
  auto entry = std::make_shared<ChatPlace::Entry>();
  ChatPlace::Places::iterator at;
  {
    std::lock_guard hold(chats_->mutex);
    auto& places = chats_->chats[chat];
    if (places.empty()) entry->turn.set();
    at = places.insert(places.end(), entry);
  }
  return std::make_shared<ChatPlace>(chats_, std::move(chat), std::move(entry), at);
}

std::shared_ptr<common::async::Event> OutboxPace::next_answer(const std::string& plugin_id) {
  return answers_.next(plugin_id);
}

void OutboxPace::answered(const std::string& plugin_id) { answers_.announce(plugin_id); }

bool OutboxPace::ProbeHold::claim() {
  if (!pace_) return false;
  std::lock_guard hold(pace_->mutex_);
  const auto [at, claimed] = pace_->probes_.try_emplace(plugin_id_, this);
  return claimed || at->second == this;
}

void OutboxPace::ProbeHold::leave() {
  if (!pace_) return;
  {
    std::lock_guard hold(pace_->mutex_);
    const auto at = pace_->probes_.find(plugin_id_);
    if (at == pace_->probes_.end() || at->second != this) return;
    pace_->probes_.erase(at);
  }
  pace_->probe_free_.announce(plugin_id_);
}

std::shared_ptr<common::async::Event> OutboxPace::next_probe_free(const std::string& plugin_id) {
  return probe_free_.next(plugin_id);
}

boost::asio::awaitable<void> OutboxPace::take_turn(std::shared_ptr<common::async::Clock> clock) {
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard hold(mutex_);
    const auto now = clock->now();
    const auto turn = next_free_ && *next_free_ > now ? *next_free_ : now;
    next_free_ = turn + step_;
    wait = turn - now;
  }
  if (wait > std::chrono::steady_clock::duration::zero()) co_await clock->sleep(wait);
}

namespace {

// What the conversation stored of a reply, as the chat shows it (empty when
// nothing was stored).
std::string stored_for_chat(const std::optional<std::string>& stored, PluginType platform) {
  std::optional<std::string> shown = stored;
  // A whole reply is sent without the file blocks and job commands in it.
  if (shown && reply_style_of(platform) == ReplyStyle::Whole)
    shown = std::string(
        common::trim_white_space(conversation::strip_cron_commands(parse_channel_sends(*shown).text)));
  if (!shown || common::is_blank(*shown)) return {};
  return format_text_for_platform(*shown, platform);
}

UnifiedOutgoingMessage final_of(std::string text, PluginType platform) {
  UnifiedOutgoingMessage message = build_final_message(std::move(text));
  if (auto mode = parse_mode_of(platform)) message.parse_mode = *mode;
  return message;
}

// One try: the placeholder edited, or (without one) a new message. An edit
// the plugin has not got taken yet and writes again itself (WeCom's closing
// frame refused for now) is waited for until it ends: sent as a new message
// meanwhile, the reply would come twice.
boost::asio::awaitable<ChannelResult<void>> edit_or_send(ChannelSender& sender, const OpenReply& reply,
                                                         UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  if (reply.message_id.empty()) {
    // In answer to the message the reply was for, with its context.
    if (!message.reply_to && !reply.reply_to.empty()) message.reply_to = reply.reply_to;
    if (!message.reply_context && !reply.reply_context.empty()) message.reply_context = reply.reply_context;
    ChannelResult<std::string> sent;
    sent = co_await sender.send_message(reply.plugin_id, reply.chat_id, std::move(message));
    if (!sent) out = std::unexpected(std::move(sent.error()));
  } else {
    out = co_await sender.edit_message(reply.plugin_id, reply.chat_id, reply.message_id, std::move(message));
    if (!out && out.error().is_edit_pending())
      out = co_await sender.edit_settled(reply.plugin_id, reply.chat_id, reply.message_id);
  }
  co_return out;
}

}  // namespace

UnifiedOutgoingMessage interrupted_reply(const std::optional<std::string>& stored, PluginType platform) {
  std::string text = stored_for_chat(stored, platform);
  if (!text.empty()) text += "\n\n";
  text += kInterruptedText;
  return final_of(std::move(text), platform);
}

UnifiedOutgoingMessage undelivered_reply(const std::string& stored, PluginType platform) {
  return final_of(stored_for_chat(stored, platform), platform);
}

UnifiedOutgoingMessage kept_file_message(const OpenReply& reply) {
  MediaSend send{.path = reply.file,
                 .file_name = reply.file_name.empty() ? std::nullopt : std::optional(reply.file_name),
                 .caption = reply.caption.empty() ? std::nullopt : std::optional(reply.caption),
                 .is_image = reply.image};
  return std::move(send).into_outgoing_message();
}

// What a message kept whole holds (OpenReply::message).
struct KeptButton {
  std::string label;
  std::string action;
  std::optional<std::map<std::string, std::string>> params;
};
MIRBEX_RECORD_DECL(KeptButton);
struct KeptMessage {
  std::optional<std::string> text;
  std::optional<std::vector<std::vector<KeptButton>>> buttons;
  std::optional<std::vector<std::vector<KeptButton>>> keyboard;
  std::optional<std::string> parse_mode;
};
MIRBEX_RECORD_DECL(KeptMessage);
MIRBEX_RECORD(KeptButton, MIRBEX_FIELD(label), MIRBEX_FIELD(action), MIRBEX_FIELD(params).omit_when_none());
MIRBEX_RECORD(KeptMessage, MIRBEX_FIELD(text).omit_when_none(), MIRBEX_FIELD(buttons).omit_when_none(),
              MIRBEX_FIELD(keyboard).omit_when_none(), MIRBEX_FIELD(parse_mode).omit_when_none());

namespace {

constexpr std::array<std::pair<ParseMode, std::string_view>, 3> kParseModes{
    {{ParseMode::Html, "html"}, {ParseMode::MarkdownV2, "markdown_v2"}, {ParseMode::Markdown, "markdown"}}};

std::optional<std::vector<std::vector<KeptButton>>> kept_rows(const std::optional<ButtonRows>& rows) {
  if (!rows) return std::nullopt;
  std::vector<std::vector<KeptButton>> out;
  for (const auto& row : *rows) {
    auto& kept = out.emplace_back();
    for (const auto& button : row) kept.push_back({button.label, button.action, button.params});
  }
  return out;
}

std::optional<ButtonRows> rows_of(const std::optional<std::vector<std::vector<KeptButton>>>& kept) {
  if (!kept) return std::nullopt;
  ButtonRows out;
  for (const auto& row : *kept) {
    auto& buttons = out.emplace_back();
    for (const auto& button : row) buttons.push_back({button.label, button.action, button.params});
  }
  return out;
}

}  // namespace

std::string kept_message_text(const UnifiedOutgoingMessage& message) {
  KeptMessage kept{message.text, kept_rows(message.buttons), kept_rows(message.keyboard), std::nullopt};
  for (const auto& [mode, name] : kParseModes) {
    if (message.parse_mode == mode) kept.parse_mode = std::string(name);
  }
  return common::record::write_text(kept);
}

std::optional<UnifiedOutgoingMessage> kept_message_of(std::string_view text) {
  auto kept = common::record::read_text<KeptMessage>(text);
  if (!kept) return std::nullopt;
  UnifiedOutgoingMessage message;
  message.text = std::move(kept->text);
  message.buttons = rows_of(kept->buttons);
  message.keyboard = rows_of(kept->keyboard);
  for (const auto& [mode, name] : kParseModes) {
    if (kept->parse_mode == name) message.parse_mode = mode;
  }
  return message;
}

UnifiedOutgoingMessage moved_reply_note() {
  UnifiedOutgoingMessage note;
  note.text = std::string(kMovedReplyText);
  note.buttons = ButtonRows{};
  return note;
}

namespace {

// What the start's log says of a reply left by the last run.
struct LeftLines {
  const char* done;
  const char* failed;
};
LeftLines left_lines(const OpenReply& reply, bool whole) {
  if (!reply.message.empty()) return {"held chat answer delivered", "held chat answer not delivered"};
  if (!reply.file.empty()) return {"held chat file delivered", "held chat file not delivered"};
  if (reply.moved) return {"placeholder note made", "placeholder note not made"};
  if (whole) return {"undelivered chat reply delivered", "undelivered chat reply not delivered"};
  return {"interrupted chat reply marked", "interrupted chat reply not marked"};
}

boost::asio::awaitable<void> sleep_unless_back(std::shared_ptr<common::async::Clock> clock,
                                               std::chrono::steady_clock::duration wait,
                                               std::shared_ptr<common::async::Event> back, bool& slept) {
  slept = co_await common::async::sleep_or_stop(std::move(clock), wait, std::move(back));
}

}  // namespace

boost::asio::awaitable<bool> sleep_unless_answered(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   std::shared_ptr<common::async::Event> back,
                                                   std::shared_ptr<common::async::Event> answered) {
  bool slept = false;
  bool first = false;
  first = co_await common::async::unless_stopped(
      sleep_unless_back(std::move(clock), wait, std::move(back), slept), std::move(answered));
  co_return first && slept;
}

namespace {

// How the outbox's wait ended.
enum class WaitEnd : std::uint8_t { Passed, Woken, ProbeFree, Stopped };
// What ends an outbox's wait early: the plugin back (a new login, a
// connection ready), a reply of any chat taken, the plugin's probe free.
struct WakeSignals {
  std::shared_ptr<common::async::Event> back;
  std::shared_ptr<common::async::Event> answered;
  std::shared_ptr<common::async::Event> probe_free;
};

boost::asio::awaitable<void> sleep_unless_answered_into(std::shared_ptr<common::async::Clock> clock,
                                                        std::chrono::steady_clock::duration wait,
                                                        const WakeSignals& wake, bool& slept) {
  slept = co_await sleep_unless_answered(std::move(clock), wait, wake.back, wake.answered);
}
boost::asio::awaitable<void> sleep_unless_signalled(std::shared_ptr<common::async::Clock> clock,
                                                    std::chrono::steady_clock::duration wait,
                                                    const WakeSignals& wake, bool& slept) {
  bool first = false;
  first = co_await common::async::unless_stopped(
      sleep_unless_answered_into(std::move(clock), wait, wake, slept), wake.probe_free);
  if (!first) slept = false;
}
// The wait of `wait`, ended early by `back` or `answered` (woken), by
// `probe_free` (the plugin's probe left), or by `stop`.
boost::asio::awaitable<WaitEnd> sleep_unless_woken(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   const WakeSignals& wake,
                                                   const std::shared_ptr<common::async::Event>& stop) {
  bool slept = false;
  bool first = true;
  if (stop) {
    first = co_await common::async::unless_stopped(sleep_unless_signalled(std::move(clock), wait, wake, slept),
                                                   stop);
  } else {
    co_await sleep_unless_signalled(std::move(clock), wait, wake, slept);
  }
  if (!first) co_return WaitEnd::Stopped;
  if (slept) co_return WaitEnd::Passed;
  const auto set = [](const std::shared_ptr<common::async::Event>& event) { return event && event->is_set(); };
  if (!set(wake.back) && !set(wake.answered)) co_return WaitEnd::ProbeFree;
  co_return WaitEnd::Woken;
}

// Whether the reply is still wanted: its user still bound and its
// conversation still there; one that is not is logged as dropped.
boost::asio::awaitable<bool> still_bound(const RetryPlan& plan, const OpenReply& reply) {
  bool bound = true;
  if (!reply.user_id.empty() && plan.user_bound) {
    std::string user_id = reply.user_id;
    bound = co_await plan.user_bound(std::move(user_id));
  }
  if (!bound) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "held chat reply dropped: its user was revoked",
              {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"user_id", reply.user_id}});
    co_return false;
  }
  if (reply.conversation_id.empty() || !plan.conversation_there) co_return true;
  bool there = true;
  std::string conversation_id = reply.conversation_id;
  there = co_await plan.conversation_there(std::move(conversation_id));
  if (!there) {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "held chat reply dropped: its conversation was deleted",
              {{"plugin_id", reply.plugin_id},
               {"chat_id", reply.chat_id},
               {"conversation_id", reply.conversation_id}});
  }
  co_return there;
}

// The kept file of a reply that is over.
boost::asio::awaitable<void> drop_kept_file(const OpenReply& reply) {
  if (reply.file.empty()) co_return;
  auto job = [&reply] { remove_held_copy(reply.file); };
  co_await common::async::run_blocking(job);
}

}  // namespace

boost::asio::awaitable<StoredReplyRead> read_stored_reply(const StoredTurnReply& stored_reply,
                                                          std::string conversation_id, std::string turn_key,
                                                          std::shared_ptr<common::async::Clock> clock,
                                                          std::shared_ptr<common::async::Event> stop) {
  StoreRetry retry(std::move(clock));
  StoredReplyRead read;
  const StoreAttempt attempt = [&]() -> boost::asio::awaitable<StoreTry> {
    std::string conversation = conversation_id;
    std::string turn = turn_key;
    read = co_await stored_reply(std::move(conversation), std::move(turn));
    co_return read ? StoreTry::Done : StoreTry::Again;
  };
  const StoreWaits waits{.stop = stop, .told = [&](std::chrono::milliseconds delay) {
                           log_event(*stream_relay_logger(), spdlog::level::err,
                                     "stored chat reply unreadable, tried again",
                                     {{"conversation_id", conversation_id},
                                      {"turn_key", turn_key},
                                      {"error", read.error()},
                                      {"attempt", retry.failures()},
                                      {"wait_ms", delay.count()}});
                         }};
  bool done = false;
  done = co_await retry_store(retry, attempt, waits);
  if (done && retry.failures() > 0) {
    log_event(*stream_relay_logger(), spdlog::level::info, "stored chat reply read again",
              {{"conversation_id", conversation_id}, {"attempts", retry.failures() + 1}});
  }
  if (!done && read) read = std::unexpected(std::string("stopped before it was read"));
  co_return read;
}

namespace {

// What a start sends for a reply a run before left.
struct LeftSend {
  UnifiedOutgoingMessage message;
  LeftLines lines;
};

// What the start sends for `reply` (none: nothing is to be said), read from
// its own turn's stored rows; `stopped` when a stop came before they could
// be read (the reply is left for the next start as it is).
boost::asio::awaitable<std::optional<LeftSend>> left_send(const OpenReply& reply, PluginType platform,
                                                          const StoredTurnReply& stored_reply,
                                                          const RetryPlan& plan, bool& stopped) {
  std::optional<LeftSend> out;
  stopped = false;
  // A message kept whole is sent as it was.
  if (!reply.message.empty()) {
    if (auto kept = kept_message_of(reply.message)) {
      out = LeftSend{.message = std::move(*kept), .lines = left_lines(reply, true)};
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, "held chat answer unreadable, dropped",
                {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}});
    }
    co_return out;
  }
  // A file of a whole reply is sent from its copy, as it was.
  const bool file_send = !reply.file.empty();
  // Only the reply's own turn's text: one whose turn is not known gets
  // none (the newest stored reply may be another turn's).
  std::optional<std::string> stored;
  if (!file_send && stored_reply && !reply.conversation_id.empty() && !reply.turn_key.empty() &&
      !reply.moved) {
    // A read that fails is read again: never taken for nothing stored (the
    // whole reply would go as the bare notice).
    std::shared_ptr<common::async::Event> stop;
    if (plan.replies) stop = plan.replies->stop_signal();
    StoredReplyRead read;
    read = co_await read_stored_reply(stored_reply, reply.conversation_id, reply.turn_key, plan.clock,
                                      std::move(stop));
    if (!read) {
      stopped = true;
      co_return out;
    }
    stored = std::move(*read);
  }
  const bool nothing_stored = !stored || common::is_blank(*stored);
  // With nothing in the chat to mend and nothing stored, there is nothing
  // to say, unless the turn ended and its final never went out: the chat
  // is told its reply was interrupted.
  if (!file_send && reply.message_id.empty() && (reply.moved || (nothing_stored && !reply.undelivered)))
    co_return out;
  // A turn that ended (its final undelivered) is sent whole, not told
  // interrupted; one whose final went out as a new message only has its
  // placeholder's note to make.
  const bool whole = reply.undelivered && !nothing_stored;
  out = LeftSend{.message = file_send     ? kept_file_message(reply)
                            : reply.moved ? moved_reply_note()
                            : whole       ? undelivered_reply(*stored, platform)
                                          : interrupted_reply(stored, platform),
                 .lines = left_lines(reply, whole)};
  co_return out;
}

// Crosses off the reply `key` of `replies` (none, or key 0: nothing to
// cross off).
boost::asio::awaitable<void> cross_off(const std::shared_ptr<OpenReplies>& replies, std::uint64_t key) {
  if (replies && key != 0) co_await replies->close(key);
}

boost::asio::awaitable<void> deliver_held(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                          RetryPlan plan);

// The last reply of a chat the start drained (`key`) crossed off before the
// chat's place goes (this run's replies there go after it), in a write it
// shares with the chats that end within kCrossOffGather of it (at the
// outbox's pace, one a step).
boost::asio::awaitable<void> cross_off_at_chat_end(std::shared_ptr<OpenReplies> replies, std::uint64_t key) {
  bool gathered = false;
  gathered = co_await common::async::sleep_or_stop(nullptr, kCrossOffGather, replies->stop_signal());
  // (After a stop began, the stop's own write carries it.)
  if (gathered) co_await replies->written(key);
}

// One reply a run before left, handed to the outbox in its chat's turn (the
// chat's place reached): tried until it is over. False when a stop came
// first (it, and what is after it in its chat, stays for the next start).
boost::asio::awaitable<bool> send_left_one(std::shared_ptr<ChannelSender> sender, OpenReply reply,
                                           std::uint64_t key, std::uint64_t after_key,
                                           const StoredTurnReply& stored_reply, RetryPlan plan) {
  if (plan.replies->stopping()) co_return false;
  const auto platform = plugin_type_from_str(reply.plugin_id);
  if (!platform || !co_await still_bound(plan, reply)) {
    co_await cross_off(plan.replies, key);
    co_return true;
  }
  std::optional<LeftSend> send;
  bool stopped = false;
  send = co_await left_send(reply, *platform, stored_reply, plan, stopped);
  if (stopped) co_return false;
  if (!send) {
    co_await cross_off(plan.replies, key);
    co_return true;
  }
  const bool note_only = reply.moved;
  UndeliveredReply item{.key = key,
                        .reply = std::move(reply),
                        .message = std::move(send->message),
                        .plain = std::nullopt,
                        .note_only = note_only,
                        .place = nullptr,
                        .try_now = true,
                        .after_key = after_key,
                        .cross_off_later = true,
                        .delivered_line = send->lines.done,
                        .given_up_line = send->lines.failed};
  send.reset();
  auto replies = plan.replies;
  co_await deliver_held(std::move(sender), std::move(item), std::move(plan));
  co_return !replies->stopping();
}

// The replies a run before left in one chat, read from the store a window
// at a time (kLeftWindow rows) and sent one after another, once the chat's
// place is reached; the place is left when the last is over.
boost::asio::awaitable<void> send_left_chat(std::shared_ptr<ChannelSender> sender, LeftChat chat,
                                            std::int64_t until_seq, StoredTurnReply stored_reply,
                                            RetryPlan plan) {
  (void)co_await chat.place->reached();
  auto replies = plan.replies;
  std::int64_t after = 0;
  bool stopped = false;
  while (!stopped) {
    std::vector<OpenReplies::Held> window;
    window = co_await replies->left_window(chat, after, until_seq, kLeftWindow);
    if (window.empty()) break;
    for (auto& held : window) {
      const auto before = static_cast<std::uint64_t>(after);
      after = static_cast<std::int64_t>(held.key);
      if (!held.reply.reply_context.empty() && !chat.reply_context.empty())
        held.reply.reply_context = chat.reply_context;
      bool going = false;
      going = co_await send_left_one(sender, std::move(held.reply), held.key, before, stored_reply, plan);
      if (!going) {
        stopped = true;
        break;
      }
    }
  }
  if (stopped) {
    log_event(*stream_relay_logger(), spdlog::level::info, "held chat replies left for the next start",
              {{"plugin_id", chat.plugin_id}, {"chat_id", chat.chat_id}});
  } else if (after != 0) {
    co_await cross_off_at_chat_end(replies, static_cast<std::uint64_t>(after));
  }
  chat.place.reset();
  co_await replies->left_chat_done();
}

// The replies of one chat handed over as they are (tell_interrupted of a
// list), sent one after another once the chat's place is reached.
boost::asio::awaitable<void> send_listed_chat(std::shared_ptr<ChannelSender> sender,
                                              std::shared_ptr<ChatPlace> place,
                                              std::vector<OpenReplies::Held> listed,
                                              StoredTurnReply stored_reply, RetryPlan plan) {
  (void)co_await place->reached();
  std::uint64_t before = 0;
  bool stopped = false;
  for (auto& held : listed) {
    bool going = false;
    going = co_await send_left_one(sender, std::move(held.reply), held.key, before, stored_reply, plan);
    before = held.key;
    if (!going) {
      stopped = true;
      break;
    }
  }
  if (!stopped && before != 0) co_await cross_off_at_chat_end(plan.replies, before);
}

}  // namespace

boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender, LeftReplies left,
                                              StoredTurnReply stored_reply, RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  if (!plan.replies || !plan.outbox) co_return;
  // The chats (and platforms) side by side, each chat's replies in their
  // turns' order: a chat whose platform refuses them holds no other chat's.
  for (auto& chat : left.chats) {
    plan.outbox->spawn(send_left_chat(sender, std::move(chat), left.until_seq, stored_reply, plan),
                       "channel-outbox");
  }
}

boost::asio::awaitable<void> tell_interrupted(std::shared_ptr<ChannelSender> sender,
                                              std::vector<OpenReply> left, StoredTurnReply stored_reply,
                                              RetryPlan plan) {
  if (!plan.clock) plan.clock = common::async::steady_clock_source();
  if (!plan.replies || !plan.outbox) co_return;
  // A whole reply goes with the latest context its chat's held replies know
  // (the sender's latest, kept with its newest turn): the older one of its
  // own turn may have expired meanwhile.
  std::map<std::string, std::string> latest;
  for (const auto& reply : left) {
    if (!reply.reply_context.empty())
      latest[reply.plugin_id + "\n" + reply.account_id + "\n" + reply.chat_id] = reply.reply_context;
  }
  // Each chat's in their turns' order, the chats in the order of their first.
  std::vector<std::pair<std::shared_ptr<ChatPlace>, std::vector<OpenReplies::Held>>> chats;
  std::map<std::string, std::size_t> index;
  for (auto& reply : left) {
    std::uint64_t key = 0;
    key = co_await plan.replies->adopt(reply);
    const std::string chat = reply.plugin_id + "\n" + reply.account_id + "\n" + reply.chat_id;
    if (!reply.reply_context.empty()) reply.reply_context = latest[chat];
    auto [at, added] = index.try_emplace(chat, chats.size());
    if (added) {
      auto place = plan.replies->pace().queue_in_chat(reply.plugin_id, reply.account_id, reply.chat_id);
      chats.emplace_back(std::move(place), std::vector<OpenReplies::Held>{});
    }
    chats[at->second].second.push_back(OpenReplies::Held{key, std::move(reply)});
  }
  for (auto& [place, listed] : chats) {
    plan.outbox->spawn(send_listed_chat(sender, std::move(place), std::move(listed), stored_reply, plan),
                       "channel-outbox");
  }
}

boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                                 RetryPlan plan) {
  co_await deliver_held(std::move(sender), std::move(item), std::move(plan));
}

namespace {

// Whether `reply` may go through the plugin now: an account is kept only
// with a platform that names it (ChannelSender::account_of).
bool account_matches(ChannelSender& sender, const OpenReply& reply) {
  if (reply.account_id.empty()) return true;
  const auto now = sender.account_of(reply.plugin_id);
  return !now || *now == reply.account_id;
}

// How a try of a held reply ended, or how the reply is over.
enum class HeldEnd : std::uint8_t { Again, Delivered, GivenUp, Stopped, Revoked };

// One held reply between its tries: the waits (wait_for_try) and the tries
// (try_once) that deliver_held takes by turns until one says it is over.
class HeldTries {
 public:
  HeldTries(std::shared_ptr<ChannelSender> sender, UndeliveredReply item, RetryPlan plan)
      : sender_(std::move(sender)),
        item_(std::move(item)),
        plan_(std::move(plan)),
        clock_(plan_.clock ? plan_.clock : common::async::steady_clock_source()),
        stop_(plan_.replies ? plan_.replies->stop_signal() : nullptr),
        pace_(plan_.replies ? &plan_.replies->pace() : nullptr),
        target_(item_.reply),
        now_(item_.try_now),
        deadline_(clock_->now() + kUndeliveredKeep),
        backoff_(kUndeliveredBackoff, plan_.random),
        probe_(pace_, target_.plugin_id) {
    if (item_.relay_waits) relay_retry_.emplace(plan_.random);
    failed_ = std::move(item_.refused);
    // Read before the first try: a return during it is not missed.
    read_wake();
  }

  // Waits until the replies before it in its chat are over: false when a
  // stop came first (left for the next start). One that waited goes at
  // once (at its turn of the pace), the platform having just taken one.
  boost::asio::awaitable<bool> reach_place() {
    if (!item_.place) co_return true;
    bool waited = false;
    if (stop_ && !item_.place->is_reached()) {
      auto reach = [](std::shared_ptr<ChatPlace> place, bool& waited) -> boost::asio::awaitable<void> {
        waited = co_await place->reached();
      };
      auto waiting = reach(item_.place, waited);
      bool reached = false;
      reached = co_await common::async::unless_stopped(std::move(waiting), stop_);
      if (!reached) {
        log_left();
        co_return false;
      }
    } else {
      waited = co_await item_.place->reached();
    }
    now_ = now_ || waited;
    co_return true;
  }

  // The wait before the next try (none for one that goes now, at its turn of
  // the pace): false when the reply is over without it (its day passed, a
  // stop came), as over() says.
  boost::asio::awaitable<bool> wait_for_try() {
    if (now_) {
      now_ = false;
      if (pace_) co_await pace_->take_turn(clock_);
      co_return true;
    }
    // Never sooner than the platform asked (its retry time).
    const Clock::duration asked = failed_ && failed_->retry_after() ? Clock::duration(*failed_->retry_after())
                                                                    : Clock::duration::zero();
    // A final the relay handed over at its first refusal waits as the relay
    // would for its first minute, then as the outbox does.
    std::optional<std::chrono::milliseconds> relay_wait;
    if (relay_retry_ && failed_) relay_wait = relay_retry_->next(*failed_);
    if (!relay_wait) relay_retry_.reset();
    const Clock::duration wait =
        relay_wait ? Clock::duration(*relay_wait) : std::max(Clock::duration(backoff_.next()), asked);
    const auto from = clock_->now();
    if (from + wait > deadline_) {
      over_ = HeldEnd::GivenUp;
      co_return false;
    }
    WaitEnd end = co_await sleep_until_woken(from + wait, asked);
    if (end == WaitEnd::Stopped) {
      over_ = HeldEnd::Stopped;
      co_return false;
    }
    if (end == WaitEnd::Woken) {
      // Tried at its turn, the waits after it short again.
      log_event(*stream_relay_logger(), spdlog::level::info, "plugin back, trying the held chat reply now",
                {{"plugin_id", target_.plugin_id}, {"chat_id", target_.chat_id}});
      const auto waited = clock_->now() - from;
      if (waited < asked) co_await clock_->sleep(asked - waited);
      backoff_.reset();
      if (pace_) co_await pace_->take_turn(clock_);
    }
    if (relay_retry_ && relay_wait) {
      relay_retry_->ended_after(*relay_wait,
                                std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - from));
    }
    co_return true;
  }

  // One try: the placeholder edited, else a new message; a formatted text
  // the platform cannot read as the plain one. Again when it is to be tried
  // again (after the next wait, or at once for a new message instead of a
  // placeholder that cannot be edited).
  boost::asio::awaitable<HeldEnd> try_once() {
    const auto& replies = plan_.replies;
    if (replies && replies->stopping()) co_return HeldEnd::Stopped;
    const bool bound = co_await still_bound(plan_, target_);
    if (!bound) co_return HeldEnd::Revoked;
    // Only through the account that took its message: another one logged
    // in meanwhile holds it until that account is back.
    account_away_ = !account_matches(*sender_, target_);
    if (account_away_) {
      read_wake();
      co_return HeldEnd::Again;
    }
    // The chat's reply before it crossed off first (written with whatever
    // else was crossed off meanwhile): a crash sends again at most this one.
    if (replies && item_.after_key != 0) {
      co_await replies->written(std::exchange(item_.after_key, 0));
      if (replies->stopping()) co_return HeldEnd::Stopped;
    }
    // A try on the wire is let finish by a stop; none begins after it.
    common::async::WriteGate::SharedHold on_wire;
    if (replies) {
      on_wire = co_await replies->hold_end();
      if (replies->stopping()) co_return HeldEnd::Stopped;
    }
    // Read before the try: a return during it is not missed.
    read_wake();
    ChannelResult<void> tried;
    tried = co_await edit_or_send(*sender_, target_, item_.message);
    if (!tried && tried.error().markup_refused() && item_.plain) {
      item_.message.text = std::move(*item_.plain);
      item_.message.parse_mode.reset();
      item_.plain.reset();
      tried = co_await edit_or_send(*sender_, target_, item_.message);
    }
    if (tried) {
      // The platform answers: the other replies held for it go now.
      if (pace_) pace_->answered(target_.plugin_id);
      co_return HeldEnd::Delivered;
    }
    on_wire = {};
    failed_ = tried.error();
    ++failures_;
    if (!relay_retry_) ++outbox_refusals_;
    if (replies && replies->stopping()) co_return HeldEnd::Stopped;
    if (outbox_keeps(tried.error())) {
      if (item_.try_now && failures_ == 1) {
        log_event(*stream_relay_logger(), spdlog::level::warn,
                  "chat reply of the last run kept for the outbox",
                  {{"plugin_id", target_.plugin_id},
                   {"chat_id", target_.chat_id},
                   {"error", tried.error().display()}});
      }
      co_return HeldEnd::Again;
    }
    // The placeholder cannot be edited (gone, too old): a new message instead
    // (a note has nothing to say anywhere else).
    if (!target_.message_id.empty() && !item_.note_only) {
      target_.message_id.clear();
      backoff_.reset();
      now_ = item_.try_now;
      co_return HeldEnd::Again;
    }
    co_return HeldEnd::GivenUp;
  }

  // How the reply is over when wait_for_try said so.
  HeldEnd over() const { return over_; }

  // Logs how it ended and crosses it off (before the next reply of its
  // chat is tried); one left for the next start stays as it is.
  boost::asio::awaitable<void> finish(HeldEnd end) {
    if (end == HeldEnd::Stopped) {
      log_left();
      co_return;
    }
    const std::int64_t attempts = failures_;
    if (end == HeldEnd::Delivered) {
      log_event(*stream_relay_logger(), spdlog::level::info,
                item_.delivered_line ? item_.delivered_line
                : item_.note_only    ? "placeholder note made"
                                     : "undelivered chat reply delivered",
                {{"plugin_id", target_.plugin_id}, {"chat_id", target_.chat_id}, {"attempts", attempts}});
    } else if (end == HeldEnd::GivenUp) {
      log_event(*stream_relay_logger(), spdlog::level::err,
                item_.given_up_line ? item_.given_up_line
                : item_.note_only   ? "placeholder note given up"
                                    : "undelivered chat reply given up",
                {{"plugin_id", target_.plugin_id},
                 {"chat_id", target_.chat_id},
                 {"attempts", attempts},
                 {"error", account_away_ ? std::string("its account is not logged in (kept for a day)")
                           : failed_     ? failed_->display()
                                         : std::string("kept for a day")}});
    }
    // (A revoked one is logged by still_bound.)
    if (plan_.replies) {
      const bool later = item_.cross_off_later && plan_.replies->close_later(item_.key);
      if (!later) co_await plan_.replies->close(item_.key);
    } else {
      co_await drop_kept_file(item_.reply);
    }
    item_.place.reset();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void read_wake() {
    wake_.back = sender_->next_return(target_.plugin_id);
    if (pace_) wake_.answered = pace_->next_answer(target_.plugin_id);
    if (pace_ && !wake_.probe_free) wake_.probe_free = pace_->next_probe_free(target_.plugin_id);
  }

  void log_left() const {
    log_event(*stream_relay_logger(), spdlog::level::info, "held chat reply left for the next start",
              {{"plugin_id", target_.plugin_id}, {"chat_id", target_.chat_id}});
  }

  // Sleeps until `until` unless woken. One held final of each plugin is its
  // probe: tried every kOutboxProbeWait (never sooner than `asked`), so that
  // a platform that takes replies again is seen within that even when
  // nothing else of it tells (its polls and streams worked all along); its
  // first success wakes the others. Left when this one is over, for the
  // next to take.
  boost::asio::awaitable<WaitEnd> sleep_until_woken(Clock::time_point until, Clock::duration asked) {
    WaitEnd end = WaitEnd::Passed;
    for (;;) {
      Clock::duration left = until - clock_->now();
      // A final the platform refused here, that may go through the
      // plugin's account now, probes; one refused for the bot's
      // credentials waits for a new login instead (its instance coming up
      // again wakes it).
      // (Past the relay's first minute, once refused there again: a final
      // handed over on the relay's waits did not wait as the outbox does
      // yet.)
      const bool may_probe = pace_ && failed_ && !failed_->credential_refused() &&
                             (relay_retry_ || outbox_refusals_ > 0) && account_matches(*sender_, target_);
      if (!may_probe) {
        probe_.leave();
      } else if (probe_.claim()) {
        // (In the relay's first minute, the relay's probe: its first wait.)
        const Clock::duration probe_wait =
            relay_retry_ ? Clock::duration(kRetryBackoff.first) : Clock::duration(kOutboxProbeWait);
        left = std::min(left, std::max(probe_wait, asked));
      }
      if (left < Clock::duration::zero()) left = Clock::duration::zero();
      end = co_await sleep_unless_woken(clock_, left, wake_, stop_);
      if (end != WaitEnd::ProbeFree) break;
      wake_.probe_free = pace_->next_probe_free(target_.plugin_id);
    }
    co_return end;
  }

  std::shared_ptr<ChannelSender> sender_;
  UndeliveredReply item_;
  RetryPlan plan_;
  std::shared_ptr<common::async::Clock> clock_;
  std::shared_ptr<common::async::Event> stop_;
  OutboxPace* pace_;
  OpenReply target_;
  bool now_;
  Clock::time_point deadline_;
  common::async::Backoff backoff_;
  std::optional<DeliveryRetry> relay_retry_;
  WakeSignals wake_;
  OutboxPace::ProbeHold probe_;
  std::optional<ChannelError> failed_;
  int failures_ = 0;
  int outbox_refusals_ = 0;  // past the relay's first minute
  bool account_away_ = false;
  HeldEnd over_ = HeldEnd::GivenUp;
};

boost::asio::awaitable<void> deliver_held(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                          RetryPlan plan) {
  HeldTries tries(std::move(sender), std::move(item), std::move(plan));
  const bool placed = co_await tries.reach_place();
  if (!placed) co_return;
  HeldEnd end = HeldEnd::Again;
  while (end == HeldEnd::Again) {
    bool go = false;
    go = co_await tries.wait_for_try();
    if (!go) {
      end = tries.over();
      break;
    }
    end = co_await tries.try_once();
  }
  co_await tries.finish(end);
}

}  // namespace

boost::asio::awaitable<void> send_or_hold(std::shared_ptr<ChannelSender> sender, std::string plugin_id,
                                          std::string chat_id, UnifiedOutgoingMessage message,
                                          RetryPlan plan) {
  if (!plan.replies || !plan.outbox) {
    ChannelResult<std::string> sent;
    sent = co_await sender->send_message(std::move(plugin_id), std::move(chat_id), std::move(message));
    co_return;
  }
  // After what a run before left in the chat.
  co_await plan.replies->until_started();
  OpenReply reply{plugin_id, chat_id, std::string(), std::string(), true};
  reply.account_id = sender->account_of(plugin_id).value_or(std::string());
  auto place = plan.replies->pace().queue_in_chat(plugin_id, reply.account_id, chat_id);
  // Below the placeholders of the chat's held finals it lands in its place
  // anyway; behind a reply held to land as a new message it waits.
  const bool behind = !place->is_reached() && place->new_message_before();
  std::optional<ChannelError> refused;
  if (!behind) {
    UnifiedOutgoingMessage attempt = message;
    ChannelResult<std::string> sent;
    sent = co_await sender->send_message(plugin_id, chat_id, std::move(attempt));
    if (sent) {
      plan.replies->pace().answered(plugin_id);
      co_return;
    }
    if (!outbox_keeps(sent.error())) co_return;
    refused = sent.error();
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "chat answer not delivered yet, kept for the outbox",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", refused->display()}});
  } else {
    log_event(*stream_relay_logger(), spdlog::level::info,
              "chat answer waits behind the chat's held replies, kept for the outbox",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}});
  }
  reply.message = kept_message_text(message);
  std::uint64_t key = 0;
  key = co_await plan.replies->open(reply);
  UndeliveredReply item{.key = key,
                        .reply = std::move(reply),
                        .message = std::move(message),
                        .plain = std::nullopt,
                        .note_only = false,
                        .place = std::move(place),
                        .try_now = behind,
                        .relay_waits = refused.has_value(),
                        .refused = std::move(refused),
                        .delivered_line = "held chat answer delivered",
                        .given_up_line = "held chat answer given up"};
  auto outbox = plan.outbox;
  outbox->spawn(deliver_undelivered(std::move(sender), std::move(item), std::move(plan)), "channel-outbox");
}

}  // namespace mirbex::channel::bridge
