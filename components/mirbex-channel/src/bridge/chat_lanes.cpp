// The chat lanes: each chat's turns one after another, the messages that
// wait merged into the next turn.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "bridge/log.hpp"
#include "bridge/orchestration.hpp"
#include "mirbex/channel/bridge/orchestrator.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/channel/store_retry.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;
using orchestration::lane_key_of;
using orchestration::orchestrator_plain;

}  // namespace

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
  std::shared_ptr<common::async::WaitSet> lane_moved;
  {
    std::lock_guard hold(mutex_);
    if (const auto lane = lanes_.find(key); lane != lanes_.end()) lane_moved = lane->second.moved;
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
  if (lane_moved) lane_moved->notify_all();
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
  // One turn of the lane: Over once the lane has nothing left, Again when the
  // store refused the turn's first steps (its job waits in front, tried
  // again after the store's wait), Done once the turn is over.
  const StoreAttempt one_turn = [&]() -> boost::asio::awaitable<StoreTry> {
    std::vector<DispatchJob> jobs;
    for (;;) {
      std::shared_ptr<common::async::WaitSet> lane_moved;
      std::uint64_t seen = 0;
      {
        std::lock_guard hold(self->mutex_);
        auto it = self->lanes_.find(key);
        if (it == self->lanes_.end()) co_return StoreTry::Over;
        // Read before the check, under the lock the verdicts change the
        // state under: a verdict after the check moves it on.
        lane_moved = it->second.moved;
        seen = lane_moved->epoch();
        auto& queue = it->second.queue;
        if (queue.empty()) {
          self->lanes_.erase(it);
          co_return StoreTry::Over;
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
      if (!jobs.empty()) break;
      // Until the earlier message reached the lane or was answered.
      co_await lane_moved->wait(seen);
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
        std::lock_guard hold(self->mutex_);
        self->lanes_[key].queue.push_front(std::move(*turn.held));
        co_return StoreTry::Again;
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
    co_return StoreTry::Done;
  };
  const StoreWaits waits{.told = [&store_retry](std::chrono::milliseconds delay) {
    log_event(*orchestrator_logger(), spdlog::level::warn, "chat turn waits for the store",
              {{"failures", store_retry.failures()}, {"retry_ms", delay.count()}});
  }};
  for (;;) {
    bool ran = false;
    ran = co_await retry_store(store_retry, one_turn, waits);
    if (!ran) co_return;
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
    co_await send_or_hold(deps_.relay.sender, job.platform, job.chat_id, std::move(line),
                          answer_plan(deps_.relay));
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
  // stored: answered, it crosses these off, else it continues the turn from
  // what it kept. (A turn continued keeps the mark of its first send, which
  // its stored message is found by.)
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
    co_await send_or_hold(deps_.relay.sender, job.platform, job.chat_id, std::move(line),
                          answer_plan(deps_.relay));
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
  const StoreAttempt bind = [&]() -> boost::asio::awaitable<StoreTry> {
    ChannelResult<void> bound;
    bound = co_await deps_.session_manager->bind_conversation(session_id, conversation_id);
    if (bound) {
      log_event(*orchestrator_logger(), spdlog::level::info, "conversation bound to session",
                {{"session_id", session_id}, {"failures", retry.failures()}});
      co_return StoreTry::Done;
    }
    if (is_store_failure(bound.error())) co_return StoreTry::Again;
    log_event(*orchestrator_logger(), spdlog::level::warn, "failed to bind conversation to session",
              {{"error", bound.error().display()}});
    co_return StoreTry::Over;
  };
  const StoreWaits waits{.first_waits = true};
  (void)co_await retry_store(retry, bind, waits);
}

}  // namespace mirbex::channel::bridge
