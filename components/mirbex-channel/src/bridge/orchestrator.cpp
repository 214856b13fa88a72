#include "mirbex/channel/bridge/orchestrator.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <stdexcept>
#include <optional>
#include <utility>

#include "bridge/log.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// The lane of a chat: "<platform>:<chat>".
std::string lane_key_of(std::string_view platform, std::string_view chat_id) {
  std::string key(platform);
  key += ':';
  key += chat_id;
  return key;
}

bool orchestrator_iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (common::text::ascii_lower(a[i]) != common::text::ascii_lower(b[i])) return false;
  }
  return true;
}

UnifiedOutgoingMessage orchestrator_plain(std::string text) {
  UnifiedOutgoingMessage message;
  message.text = std::move(text);
  return message;
}

// "Image", "Audio", ... for a file of a message of `type`.
std::string_view orchestrator_media_word(MessageContentType type, const UnifiedAttachment& file) {
  const std::string_view mime = file.mime_type ? std::string_view(*file.mime_type) : std::string_view();
  if (type == MessageContentType::Image || mime.starts_with("image/")) return "Image";
  if (type == MessageContentType::Voice || type == MessageContentType::Audio || mime.starts_with("audio/"))
    return "Audio";
  if (type == MessageContentType::Video || mime.starts_with("video/")) return "Video";
  return "File";
}

}  // namespace

std::string agent_text_of(const UnifiedMessageContent& content) {
  if (!common::is_blank(content.text) || !content.attachments || content.attachments->empty())
    return content.text;
  std::string out;
  for (const auto& file : *content.attachments) {
    if (!out.empty()) out += "\n";
    out += "[";
    out += orchestrator_media_word(content.content_type, file);
    // Where the plugin put a file it fetched, else the name it came with.
    if (file.local_path && !file.local_path->empty()) {
      out += ": " + *file.local_path;
    } else if (file.file_name && !file.file_name->empty()) {
      out += ": " + *file.file_name;
    }
    out += "]";
  }
  return out;
}

bool is_continue_keyword(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kKeywords = {
      "继续", "繼續", "继续发", "繼續發", "接着发", "接著發", "下一批", "next", "more", "continue"};
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return false;
  for (const auto keyword : kKeywords) {
    if (orchestrator_iequals_ascii(trimmed, keyword)) return true;
  }
  if (common::text::utf8_length(trimmed) <= 6) {
    for (const std::string_view part : {"继续", "繼續", "接着", "接著"}) {
      if (trimmed.find(part) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::size_t merged_size(const DispatchJob& job) { return job.text.size() + 2; }

DispatchJob merge_jobs(std::vector<DispatchJob> jobs) {
  if (jobs.empty()) throw std::logic_error("merge_jobs called with empty batch");
  DispatchJob merged = std::move(jobs.front());
  std::string text;
  bool first = true;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string& piece = i == 0 ? merged.text : jobs[i].text;
    if (common::is_blank(piece)) continue;
    if (!first) text += "\n\n";
    text += piece;
    first = false;
  }
  merged.text = std::move(text);
  for (std::size_t i = 1; i < jobs.size(); ++i)
    merged.intake.insert(merged.intake.end(), jobs[i].intake.begin(), jobs[i].intake.end());
  if (jobs.size() > 1) {
    merged.message_id = std::move(jobs.back().message_id);
    merged.reply_context = std::move(jobs.back().reply_context);
  }
  return merged;
}

boost::asio::awaitable<void> send_action_response(std::shared_ptr<ChannelSender> sender, std::string platform,
                                                  std::string chat_id, ActionResponse response) {
  if (!response.sends_message()) co_return;
  UnifiedOutgoingMessage message;
  message.message_type = OutgoingMessageType::Text;
  message.text = std::move(response.text);
  message.buttons = std::move(response.buttons);
  message.keyboard = std::move(response.keyboard);
  message.parse_mode = response.parse_mode;
  if (response.behavior == ActionBehavior::Edit) {
    if (!response.edit_message_id) co_return;
    ChannelResult<void> edited;
    edited = co_await sender->edit_message(std::move(platform), std::move(chat_id),
                                           std::move(*response.edit_message_id), std::move(message));
    co_return;
  }
  ChannelResult<std::string> sent;
  sent = co_await sender->send_message(std::move(platform), std::move(chat_id), std::move(message));
}

// ---- lanes ----

ChatLaneManager::LaneTurn ChatLaneManager::store_failed_under(DispatchJob job, std::string_view what,
                                                              const std::optional<ChannelError>& error) {
  if (error) {
    log_event(*orchestrator_logger(), spdlog::level::warn, what, {{"error", error->display()}});
  }
  LaneTurn out;
  out.store_failed = true;
  out.held = std::move(job);
  return out;
}

void ChatLaneManager::submit(DispatchJob job) {
  std::string key = lane_key_of(job.platform, job.chat_id);
  {
    std::lock_guard hold(mutex_);
    Lane& lane = lanes_[key];
    lane.queue.push_back(std::move(job));
    if (lane.running) return;
    lane.running = true;
  }
  deps_.tasks->spawn(run_lane(shared_from_this(), key), "channel-lane");
}

std::size_t ChatLaneManager::lane_count() const {
  std::lock_guard hold(mutex_);
  return lanes_.size();
}

std::size_t ChatLaneManager::backlog() const {
  std::lock_guard hold(mutex_);
  std::size_t n = in_tasks_;
  for (const auto& [key, lane] : lanes_) n += lane.queue.size();
  return n;
}

boost::asio::awaitable<void> ChatLaneManager::backlog_below(std::size_t n) {
  for (;;) {
    const auto seen = moved_.epoch();
    if (backlog() < n) co_return;
    co_await moved_.wait(seen);
  }
}

ChatLaneManager::MessageInFlight ChatLaneManager::message_task_started(std::string key,
                                                                       std::uint64_t arrival) {
  {
    std::lock_guard hold(mutex_);
    ++in_tasks_;
    in_flight_[key].insert(arrival);
  }
  return MessageInFlight(shared_from_this(), std::move(key), arrival);
}

ChatLaneManager::MessageInFlight::MessageInFlight(MessageInFlight&& other) noexcept
    : lanes_(std::move(other.lanes_)),
      key_(std::move(other.key_)),
      arrival_(other.arrival_),
      decided_(other.decided_) {}

void ChatLaneManager::MessageInFlight::decide() {
  if (!lanes_ || decided_) return;
  decided_ = true;
  lanes_->message_decided(key_, arrival_);
}

ChatLaneManager::MessageInFlight::~MessageInFlight() {
  if (!lanes_) return;
  decide();
  lanes_->message_task_ended();
}

void ChatLaneManager::message_decided(const std::string& key, std::uint64_t arrival) {
  {
    std::lock_guard hold(mutex_);
    // The earliest message of the chat still in flight, once this one is
    // counted off (none: the chat has nothing in flight).
    std::optional<std::uint64_t> earliest;
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      it->second.erase(arrival);
      if (it->second.empty()) {
        in_flight_.erase(it);
      } else {
        earliest = *it->second.begin();
      }
    }
    const auto group = together_.find(key);
    if (group != together_.end() && (!earliest || *earliest > group->second)) together_.erase(group);
  }
  moved_.notify_all();
}

void ChatLaneManager::hold_together(const std::string& key, std::uint64_t last_arrival) {
  std::lock_guard hold(mutex_);
  auto& until = together_[key];
  until = std::max(until, last_arrival);
}

bool ChatLaneManager::waits_for_its_group(const std::string& key, const std::deque<DispatchJob>& queue,
                                          std::uint64_t before) const {
  const auto group = together_.find(key);
  if (group == together_.end() || before > group->second) return false;
  // Unless what came before already fills a turn.
  std::size_t bytes = 0;
  for (const auto& job : queue) {
    if (job.arrival < before) bytes += merged_size(job);
  }
  return bytes <= kMergeMaxBytes;
}

void ChatLaneManager::message_task_ended() {
  {
    std::lock_guard hold(mutex_);
    --in_tasks_;
  }
  moved_.notify_all();
}

std::size_t ChatLaneManager::queued_jobs() const {
  std::lock_guard hold(mutex_);
  std::size_t n = 0;
  for (const auto& [key, lane] : lanes_) n += lane.queue.size();
  return n;
}

boost::asio::awaitable<void> ChatLaneManager::run_lane(std::shared_ptr<ChatLaneManager> self,
                                                       std::string key) {
  StoreRetry store_retry(self->deps_.relay.retry_clock);
  for (;;) {
    std::vector<DispatchJob> jobs;
    const auto seen = self->moved_.epoch();
    {
      std::lock_guard hold(self->mutex_);
      auto it = self->lanes_.find(key);
      if (it == self->lanes_.end()) co_return;
      auto& queue = it->second.queue;
      if (queue.empty()) {
        self->lanes_.erase(it);
        co_return;
      }
      // A job waits for every message of its chat that came before it and
      // is still in its task: the turn takes what came before the first of
      // them, so a turn never answers a message ahead of an earlier one, and
      // what comes meanwhile joins the same turn.
      const auto flying = self->in_flight_.find(key);
      const std::uint64_t before = flying == self->in_flight_.end()
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : *flying->second.begin();
      if (!self->waits_for_its_group(key, queue, before)) {
        std::deque<DispatchJob> later;
        for (auto& job : queue) {
          if (job.arrival < before) {
            jobs.push_back(std::move(job));
          } else {
            later.push_back(std::move(job));
          }
        }
        queue = std::move(later);
      }
    }
    if (jobs.empty()) {
      // Until the earlier message reached the lane or was answered.
      co_await self->moved_.wait(seen);
      continue;
    }
    self->moved_.notify_all();
    // The tasks of one chat's messages may have queued out of order.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const DispatchJob& a, const DispatchJob& b) { return a.arrival < b.arrival; });
    // A turn run again for its stored message goes alone: what came before
    // it goes first, what came after it waits for it.
    auto cut =
        std::ranges::find_if(jobs, [](const DispatchJob& job) { return job.stored_message.has_value(); });
    if (cut == jobs.begin()) ++cut;
    // One turn merges at most kMergeMaxBytes of text (with the blank lines
    // between), however many messages that is.
    std::size_t bytes = 0;
    for (auto it = jobs.begin(); it != cut; ++it) {
      bytes += merged_size(*it);
      if (it != jobs.begin() && bytes > kMergeMaxBytes) {
        cut = it;
        break;
      }
    }
    if (cut != jobs.end()) {
      std::lock_guard hold(self->mutex_);
      auto& queue = self->lanes_[key].queue;
      queue.insert(queue.begin(), std::make_move_iterator(cut), std::make_move_iterator(jobs.end()));
      jobs.erase(cut, jobs.end());
    }
    std::vector<std::int64_t> intake;
    try {
      DispatchJob merged = merge_jobs(std::move(jobs));
      intake = merged.intake;
      LaneTurn turn;
      turn = co_await self->handle_dispatched(std::move(merged));
      // A job handed back takes its rows along: they are crossed off with
      // the turn that ends it.
      if (turn.held) intake.clear();
      if (turn.store_failed) {
        // Nothing was sent: the job waits in front of what comes meanwhile
        // and goes again once the store may work.
        const auto delay = store_retry.next();
        log_event(*orchestrator_logger(), spdlog::level::warn, "chat turn waits for the store",
                  {{"failures", store_retry.failures()}, {"retry_ms", delay.count()}});
        {
          std::lock_guard hold(self->mutex_);
          self->lanes_[key].queue.push_front(std::move(*turn.held));
        }
        co_await store_retry.wait(delay);
        continue;
      }
      store_retry.reset();
      if (turn.held) {
        // Kept in front of what came meanwhile: it goes with them once the
        // conversation is free again.
        std::lock_guard hold(self->mutex_);
        self->lanes_[key].queue.push_front(std::move(*turn.held));
      }
      // The next turn is sent only once this one has let go of the
      // conversation, or it would be refused as busy.
      if (turn.conversation_id) {
        co_await self->deps_.message_service->wait_turn_released(std::move(*turn.conversation_id),
                                                                 std::move(turn.turn_id));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      log_event(*orchestrator_logger(), spdlog::level::err, "chat turn failed", {{"error", e.what()}});
    } catch (const std::exception& e) {
      // One turn's failure never stops the lane.
      log_event(*orchestrator_logger(), spdlog::level::err, "chat turn failed", {{"error", e.what()}});
    }
    // Only an ended turn's rows are crossed off (also one answered without a
    // turn: nothing to read, a refusal, a failure, which is not tried again
    // at the next start). A stop or a crash before leaves them marked
    // sending, and the next start runs the turn again unless it finds it
    // answered.
    co_await self->cross_off(std::move(intake));
  }
}

boost::asio::awaitable<void> ChatLaneManager::cross_off(std::vector<std::int64_t> seqs) {
  std::erase(seqs, 0);
  if (!deps_.intake || seqs.empty()) co_return;
  co_await deps_.intake->cross_off(std::move(seqs));
}

boost::asio::awaitable<ChannelResult<std::optional<db::AssistantSessionRow>>>
ChatLaneManager::current_session_of(std::string user_id, std::string chat_id) {
  if (user_id.empty()) co_return std::optional<db::AssistantSessionRow>{};
  ChannelResult<std::vector<db::AssistantSessionRow>> sessions;
  sessions = co_await deps_.session_manager->get_active_sessions();
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  for (auto& row : *sessions) {
    if (row.user_id == user_id && row.chat_id == chat_id) co_return std::optional{std::move(row)};
  }
  co_return std::optional<db::AssistantSessionRow>{};
}

boost::asio::awaitable<ChatLaneManager::LaneTurn> ChatLaneManager::handle_dispatched(DispatchJob job) {
  LaneTurn out;
  if (common::is_blank(job.text)) {
    // Nothing the agent could read (a message of a kind that carries neither
    // text nor a file): the chat is told so, not sent a failed send.
    UnifiedOutgoingMessage line = orchestrator_plain(std::string(kNothingToReadText));
    ChannelResult<std::string> sent;
    sent = co_await deps_.relay.sender->send_message(job.platform, job.chat_id, std::move(line));
    co_return out;
  }
  ChannelResult<std::optional<db::AssistantSessionRow>> session;
  session = co_await deps_.session_manager->get_session_by_id(job.session_id);
  if (!session && is_store_failure(session.error()))
    co_return store_failed_under(std::move(job), "failed to get session, tried again", session.error());
  if (!session) {
    log_event(*orchestrator_logger(), spdlog::level::err, "failed to get session",
              {{"error", session.error().display()}});
    co_return out;
  }
  if (!*session) {
    // The chat's session was replaced while the message waited on the lane:
    // it goes to the chat's session now. Without one (the user was revoked,
    // the sessions cleared) it has no one to go to.
    session = co_await current_session_of(job.user_id, job.chat_id);
    if (!session || !*session) {
      log_event(*orchestrator_logger(), spdlog::level::warn, "session not found after dispatch",
                {{"session_id", job.session_id}});
      co_return out;
    }
    job.session_id = (*session)->id;
    job.conversation_id = (*session)->conversation_id;
  }
  const std::optional<std::string> bound_conversation = (*session)->conversation_id;
  // A start after a stop or a crash before the turn ended finds the turn
  // stored: answered, it crosses these off, else it runs the turn again.
  // (A turn run again keeps the mark of its first send, which its stored
  // message is found by.)
  std::string stored_key;
  if (deps_.intake && !job.stored_message) {
    // The stored user message takes this id: the next start finds it by it.
    stored_key = new_stored_key();
    bool marked = false;
    marked = co_await deps_.intake->mark_sending(job.intake, job.session_id, stored_key);
    // Sent unmarked, a crash would send it a second time at the next start.
    if (!marked) co_return store_failed_under(std::move(job), "", std::nullopt);
  }
  ChannelResult<AgentTurn> turn;
  if (job.stored_message) {
    turn = co_await deps_.message_service->resend_to_agent(std::move(**session), *job.stored_message,
                                                           job.text, job.plugin_type);
  } else {
    turn = co_await deps_.message_service->send_to_agent(std::move(**session), job.text, job.plugin_type,
                                                         std::move(stored_key));
  }
  if (!turn && turn.error().is_conversation_held() && bound_conversation) {
    // A turn the lane does not own (the desktop's, a scheduled job's) holds
    // the conversation: the message waits in the lane until it ends.
    log_event(*orchestrator_logger(), spdlog::level::info, "chat message waits for the conversation",
              {{"conversation_id", *bound_conversation}, {"session_id", job.session_id}});
    out.conversation_id = bound_conversation;
    out.held = std::move(job);
    co_return out;
  }
  // The store did not take the message (a full disk, a held lock): it is
  // sent again once the store works, not dropped.
  if (!turn && is_store_failure(turn.error()))
    co_return store_failed_under(std::move(job), "failed to send to agent, tried again", turn.error());
  if (!turn) {
    const std::string error = turn.error().display();
    log_event(*orchestrator_logger(), spdlog::level::err, "failed to send to agent", {{"error", error}});
    // The chat hears why its message did not reach the agent.
    UnifiedOutgoingMessage line = orchestrator_plain(relay_error_line(error));
    ChannelResult<std::string> sent;
    sent = co_await deps_.relay.sender->send_message(job.platform, job.chat_id, std::move(line));
    co_return out;
  }
  // A conversation the store could not bind to the session (a full disk, a
  // held lock): bound once the store works, before the chat's next message
  // looks it up, or that one would start a conversation of its own.
  std::optional<std::string> unbound;
  if (!job.conversation_id) {
    ChannelResult<void> bound;
    bound = co_await deps_.session_manager->bind_conversation(job.session_id, turn->conversation_id);
    if (!bound) {
      log_event(*orchestrator_logger(), spdlog::level::warn, "failed to bind conversation to session",
                {{"error", bound.error().display()}});
      if (is_store_failure(bound.error())) unbound = turn->conversation_id;
    }
  }
  // The rows are crossed off once the turn has ended (run_lane).
  out.conversation_id = turn->conversation_id;
  out.turn_id = turn->turn_id;
  RelayConfig config{job.platform, job.chat_id, chat_edit_throttle_ms(job.plugin_type), job.plugin_type};
  if (!job.message_id.empty()) config.reply_to = job.message_id;
  config.reply_context = job.reply_context;
  config.user_id = job.user_id;
  ChannelStreamRelay relay(std::move(config), deps_.relay);
  co_await std::move(relay).run(std::move(*turn));
  if (unbound) co_await bind_when_the_store_works(job.session_id, std::move(*unbound));
  co_return out;
}

boost::asio::awaitable<void> ChatLaneManager::bind_when_the_store_works(std::string session_id,
                                                                        std::string conversation_id) {
  StoreRetry retry(deps_.relay.retry_clock);
  for (;;) {
    co_await retry.wait(retry.next());
    ChannelResult<void> bound;
    bound = co_await deps_.session_manager->bind_conversation(session_id, conversation_id);
    if (bound) {
      log_event(*orchestrator_logger(), spdlog::level::info, "conversation bound to session",
                {{"session_id", session_id}, {"failures", retry.failures()}});
      co_return;
    }
    if (!is_store_failure(bound.error())) {
      log_event(*orchestrator_logger(), spdlog::level::warn, "failed to bind conversation to session",
                {{"error", bound.error().display()}});
      co_return;
    }
  }
}

// ---- the orchestrator ----

ChannelOrchestrator::ChannelOrchestrator(OrchestratorDeps deps)
    : deps_(std::move(deps)), lanes_(std::make_shared<ChatLaneManager>(deps_)) {}

void ChannelOrchestrator::handle_confirm(const std::string& call_id, const std::string& value) {
  log_event(*orchestrator_logger(), spdlog::level::info, "forwarding tool confirmation",
            {{"call_id", call_id}, {"value", value}});
}

boost::asio::awaitable<void> ChannelOrchestrator::run(std::shared_ptr<ChannelOrchestrator> self,
                                                      IncomingReceiver messages, ConfirmReceiver confirms) {
  log_event(*orchestrator_logger(), spdlog::level::info, "ChannelOrchestrator started", {});
  std::minstd_rand pick(std::random_device{}());
  bool messages_open = true;
  bool confirms_open = true;
  while (messages_open || confirms_open) {
    const auto seen_messages = messages.waits().epoch();
    const auto seen_confirms = confirms.waits().epoch();
    const bool messages_first = (pick() & 1U) != 0;
    bool served = false;
    for (int round = 0; round < 2 && !served; ++round) {
      const bool take_messages = (round == 0) == messages_first;
      if (take_messages && messages_open) {
        if (auto message = messages.try_recv()) {
          self->handle_message(std::move(*message));
          served = true;
        } else if (messages.ended()) {
          messages_open = false;
        }
      } else if (!take_messages && confirms_open) {
        if (auto confirm = confirms.try_recv()) {
          handle_confirm(confirm->first, confirm->second);
          served = true;
        } else if (confirms.ended()) {
          confirms_open = false;
        }
      }
    }
    if (served) continue;
    if (messages_open && confirms_open) {
      (void)co_await common::async::wait_either(messages.waits(), seen_messages, confirms.waits(),
                                                seen_confirms);
    } else if (messages_open) {
      co_await messages.waits().wait(seen_messages);
    } else if (confirms_open) {
      co_await confirms.waits().wait(seen_confirms);
    }
  }
  log_event(*orchestrator_logger(), spdlog::level::info, "ChannelOrchestrator stopped (channels closed)", {});
}

bool ChannelOrchestrator::sends_parked_media(const UnifiedIncomingMessage& message) {
  if (reply_style_of(message.platform) != ReplyStyle::Whole || message.stored_turn ||
      !is_continue_keyword(message.content.text))
    return false;
  std::string platform(to_string(message.platform));
  const std::string key = PendingMediaStore::key(platform, message.chat_id);
  if (!deps_.relay.pending_media->has(key)) return false;
  deps_.tasks->spawn(
      send_pending_batch(deps_.relay, std::move(platform), message.chat_id, lanes_, message.intake_seq),
      "channel-continuation");
  return true;
}

void ChannelOrchestrator::handle_message(UnifiedIncomingMessage message) {
  if (sends_parked_media(message)) return;
  const std::uint64_t arrival = ++arrivals_;
  auto in_flight =
      lanes_->message_task_started(lane_key_of(to_string(message.platform), message.chat_id), arrival);
  deps_.tasks->spawn(message_task(shared_from_this(), std::move(message), std::move(in_flight)),
                     "channel-message");
}

void ChannelOrchestrator::take_up_together(std::vector<UnifiedIncomingMessage> chat) {
  std::erase_if(chat, [this](const UnifiedIncomingMessage& message) { return sends_parked_media(message); });
  if (chat.empty()) return;
  const std::string key = lane_key_of(to_string(chat.front().platform), chat.front().chat_id);
  // Arrivals in a row, every one in its task before any task runs: the lane
  // waits for all of them before it takes them into a turn.
  const std::uint64_t first = arrivals_.fetch_add(chat.size()) + 1;
  lanes_->hold_together(key, first + chat.size() - 1);
  std::vector<ChatLaneManager::MessageInFlight> in_flight;
  in_flight.reserve(chat.size());
  for (std::size_t i = 0; i < chat.size(); ++i)
    in_flight.push_back(lanes_->message_task_started(key, first + i));
  for (std::size_t i = 0; i < chat.size(); ++i) {
    deps_.tasks->spawn(message_task(shared_from_this(), std::move(chat[i]), std::move(in_flight[i])),
                       "channel-message");
  }
}

void ChannelOrchestrator::take_up(std::vector<UnifiedIncomingMessage> waiting) {
  if (waiting.empty()) return;
  log_event(*orchestrator_logger(), spdlog::level::info, "taking up waiting chat messages",
            {{"count", waiting.size()}});
  // Each chat's messages together, in their order, the chats in the order
  // of their first.
  std::vector<std::vector<UnifiedIncomingMessage>> chats;
  std::map<std::string, std::size_t, std::less<>> index;
  for (auto& message : waiting) {
    auto [at, added] =
        index.try_emplace(lane_key_of(to_string(message.platform), message.chat_id), chats.size());
    if (added) chats.emplace_back();
    chats[at->second].push_back(std::move(message));
  }
  for (auto& chat : chats) take_up_together(std::move(chat));
}

boost::asio::awaitable<void> ChannelOrchestrator::take_up_rest(std::shared_ptr<ChannelOrchestrator> self,
                                                               std::shared_ptr<IntakeJournal> intake,
                                                               IntakeJournal::WaitingCursor cursor,
                                                               IntakeJournal::StoredCheck stored) {
  if (cursor.done) co_return;
  ChannelResult<std::vector<IntakeJournal::WaitingChat>> chats;
  chats = co_await intake->waiting_chats(cursor);
  if (!chats) {
    log_event(*orchestrator_logger(), spdlog::level::err, "waiting chat messages could not be read",
              {{"error", chats.error().display()}});
    co_return;
  }
  // Chat by chat, up to kTakeUpPageRows rows of a chat at a time, the chats
  // in turn: each chat's rows reach its lane together (a turn carries them
  // up to the size of a turn), however the chats' rows were interleaved.
  std::deque<IntakeJournal::WaitingChat> left(std::make_move_iterator(chats->begin()),
                                              std::make_move_iterator(chats->end()));
  chats->clear();
  log_event(*orchestrator_logger(), spdlog::level::info, "taking up the chats of waiting chat messages",
            {{"chats", left.size()}});
  while (!left.empty()) {
    co_await self->lanes_->backlog_below(kTakeUpBacklog);
    IntakeJournal::WaitingChat chat = std::move(left.front());
    left.pop_front();
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(chat.seqs.size(), kTakeUpPageRows));
    std::vector<std::int64_t> seqs(chat.seqs.begin(), chat.seqs.begin() + n);
    chat.seqs.erase(chat.seqs.begin(), chat.seqs.begin() + n);
    ChannelResult<IntakeJournal::WaitingPage> page;
    page = co_await intake->waiting_rows(std::move(seqs), std::move(cursor), stored);
    if (!page) {
      log_event(*orchestrator_logger(), spdlog::level::err, "waiting chat messages could not be read",
                {{"error", page.error().display()}});
      co_return;
    }
    cursor = std::move(page->next);
    self->take_up_together(std::move(page->messages));
    if (!chat.seqs.empty()) left.push_back(std::move(chat));
  }
}

boost::asio::awaitable<void> ChannelOrchestrator::message_task(std::shared_ptr<ChannelOrchestrator> self,
                                                               UnifiedIncomingMessage message,
                                                               ChatLaneManager::MessageInFlight in_flight) {
  // Counted in the backlog until it reached its lane or was answered (its
  // frame's end); the later messages of its chat wait for its verdict only.
  const std::uint64_t arrival = in_flight.arrival();
  std::string platform(to_string(message.platform));
  std::string chat_id = message.chat_id;
  std::string text = agent_text_of(message.content);
  std::string message_id = message.id;
  std::optional<std::string> reply_context = reply_context_of(message);
  const PluginType plugin_type = message.platform;
  std::vector<std::int64_t> intake;
  if (message.intake_seq != 0) intake.push_back(message.intake_seq);
  if (message.stored_turn) {
    // Its turn is run again in the session it was stored for; it passed
    // the checks of a message when it first came.
    StoredTurnRef stored = std::move(*message.stored_turn);
    intake.insert(intake.end(), stored.also.begin(), stored.also.end());
    DispatchJob job{std::move(stored.session_id),
                    std::move(text),
                    std::move(platform),
                    std::move(chat_id),
                    std::nullopt,
                    plugin_type,
                    arrival,
                    std::string(),
                    std::move(message_id),
                    std::move(intake)};
    job.stored_message = std::move(stored.message_id);
    job.reply_context = std::move(reply_context);
    self->lanes_->submit(std::move(job));
    co_return;
  }
  ChannelResult<MessageOutcome> outcome;
  // Made at the first failure only: its random source costs more than the
  // verdict of a message that does not fail.
  std::optional<StoreRetry> store_retry;
  for (;;) {
    outcome = co_await self->deps_.action_executor->handle_incoming_message(message);
    if (outcome || !is_store_failure(outcome.error())) break;
    // A kept message is never dropped for a store that fails for a while.
    if (!store_retry) store_retry.emplace(self->deps_.relay.retry_clock);
    const auto delay = store_retry->next();
    log_event(*orchestrator_logger(), spdlog::level::warn, "failed to handle incoming message, tried again",
              {{"error", outcome.error().display()}, {"retry_ms", delay.count()}});
    co_await store_retry->wait(delay);
  }
  if (outcome && std::holds_alternative<DispatchVerdict>(*outcome)) {
    // Its rows go with its job, crossed off once the turn carrying it ended.
    auto& dispatch = std::get<DispatchVerdict>(*outcome);
    DispatchJob job{std::move(dispatch.session_id),
                    std::move(text),
                    std::move(platform),
                    std::move(chat_id),
                    std::move(dispatch.conversation_id),
                    plugin_type,
                    arrival,
                    std::move(dispatch.user_id),
                    std::move(message_id),
                    std::move(intake)};
    job.reply_context = std::move(reply_context);
    self->lanes_->submit(std::move(job));
    co_return;
  }
  if (!outcome) {
    log_event(*orchestrator_logger(), spdlog::level::err, "failed to handle incoming message",
              {{"error", outcome.error().display()}});
  }
  // Its answer does not hold up the turns of the later messages of its chat.
  in_flight.decide();
  // Done without a turn: a failure is not tried again at the next start, and
  // a press is done once its action is (a new session is stored by now), so
  // a stop while its answer is on its way leaves an unanswered press, never
  // one run again.
  co_await self->lanes_->cross_off(std::move(intake));
  if (outcome) {
    co_await send_action_response(self->deps_.relay.sender, std::move(platform), std::move(chat_id),
                                  std::move(std::get<ActionResponse>(*outcome)));
  }
}

boost::asio::awaitable<void> ChannelOrchestrator::send_pending_batch(RelayDeps relay, std::string platform,
                                                                     std::string chat_id,
                                                                     std::shared_ptr<ChatLaneManager> lanes,
                                                                     std::int64_t intake_seq) {
  const std::string key = PendingMediaStore::key(platform, chat_id);
  auto batch = relay.pending_media->drain(key, kContinuationBatch);
  co_await lanes->cross_off(std::vector<std::int64_t>(1, intake_seq));
  if (batch.empty()) co_return;
  for (auto& item : batch) {
    const bool is_image = item.is_image;
    MediaSend copy = item;
    UnifiedOutgoingMessage message = std::move(copy).into_outgoing_message();
    ChannelResult<std::string> sent;
    sent = co_await relay.sender->send_message(platform, chat_id, std::move(message));
    if (sent) {
      log_event(*orchestrator_logger(), spdlog::level::info, "weixin continuation media sent",
                {{"is_image", is_image}});
    } else {
      log_event(*orchestrator_logger(), spdlog::level::warn, "weixin continuation media FAILED; re-queued",
                {{"is_image", is_image}, {"error", sent.error().display()}});
      std::vector<MediaSend> back;
      back.push_back(std::move(item));
      relay.pending_media->requeue_front(key, std::move(back));
    }
  }
  const std::size_t left = relay.pending_media->len(key);
  std::string notice =
      left > 0 ? fmt::format("📦 还有 {} 张,回复「继续」我接着发。", left) : std::string("✅ 全部发完啦。");
  UnifiedOutgoingMessage message = orchestrator_plain(std::move(notice));
  ChannelResult<std::string> noticed;
  noticed = co_await relay.sender->send_message(platform, chat_id, std::move(message));
}

}  // namespace mirbex::channel::bridge
