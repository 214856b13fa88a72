/*
 * Keeps the status, activity time and event stream of one conversation. begin_turn opens a turn,
 * send publishes its events, and emit_finish or emit_error_data closes it. Both closers go through
 * finish_turn, so only the first of them in a turn sends its event. All data sits in one State
 * behind a shared_ptr, so every holder of that pointer sees the same turn.
 */
#include "mirbex/ai_agent/agent_runtime.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mirbex/common/timestamp.hpp"

namespace mirbex::ai_agent {

namespace ev = protocol::events;
using common::ConversationStatus;

// The two strings are const and need no lock, status is guarded by status_mutex, and the activity
// time is atomic so that senders need not take the mutex.
struct AgentRuntime::State {
  State(std::string conversation, std::string folder, std::size_t capacity)
      : conversation_id(std::move(conversation)), workspace(std::move(folder)), sender(capacity) {}

  const std::string conversation_id;
  const std::string workspace;
  mutable std::shared_mutex status_mutex;
  std::optional<ConversationStatus> status;
  std::atomic<std::int64_t> last_activity_ms{common::now_ms()};
  EventBroadcast sender;
};

AgentRuntime::AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(conversation_id), std::move(workspace), capacity)) {}

const std::string& AgentRuntime::conversation_id() const { return state_->conversation_id; }
const std::string& AgentRuntime::workspace() const { return state_->workspace; }

std::optional<ConversationStatus> AgentRuntime::status() const {
  std::shared_lock lock(state_->status_mutex);
  return state_->status;
}

void AgentRuntime::transition_to(ConversationStatus status) {
  std::unique_lock lock(state_->status_mutex);
  // Finished is sticky: a late transition cannot reopen a closed turn. A status not yet set
  // differs from Finished, so the first transition passes.
  if (state_->status != ConversationStatus::Finished) state_->status = status;
}

void AgentRuntime::begin_turn() {
  touch();
  std::unique_lock lock(state_->status_mutex);
  // Set without a check, unlike transition_to, because this is the way out of Finished.
  state_->status = ConversationStatus::Running;
}

std::int64_t AgentRuntime::last_activity_ms() const {
  return state_->last_activity_ms.load(std::memory_order_acquire);
}

void AgentRuntime::touch() { state_->last_activity_ms.store(common::now_ms(), std::memory_order_release); }

// Test and change happen under one exclusive lock, so of several threads ending the same turn
// exactly one gets true.
bool AgentRuntime::finish_turn() {
  std::unique_lock lock(state_->status_mutex);
  if (state_->status == ConversationStatus::Finished) return false;
  state_->status = ConversationStatus::Finished;
  return true;
}

bool AgentRuntime::emit_finish(std::optional<std::string> session_id) {
  // The status is Finished before the event goes out, and the lock is already released when send
  // runs. If transition_to(Finished) came earlier, no event is sent.
  if (!finish_turn()) return false;
  send(AgentStreamEvent::make<ev::AgentStreamEventType::Finish>(ev::FinishEventData{std::move(session_id)}));
  return true;
}

bool AgentRuntime::emit_error_data(AgentStreamErrorData data) {
  if (!finish_turn()) return false;
  send(AgentStreamEvent::make<ev::AgentStreamEventType::Error>(std::move(data)));
  return true;
}

// A tip leaves the status alone, so it may be sent before, during or after a turn.
void AgentRuntime::emit_tip(std::string_view content, TipType type, std::optional<std::string> code) {
  send(AgentStreamEvent::make<ev::AgentStreamEventType::Tips>(
      ev::TipsEventData{std::string(content), type, std::move(code), std::nullopt}));
}

std::size_t AgentRuntime::send(AgentStreamEvent event) const {
  // Every event sent here counts as activity, even if nobody is subscribed.
  state_->last_activity_ms.store(common::now_ms(), std::memory_order_release);
  return state_->sender.send(std::move(event));
}

EventReceiver AgentRuntime::subscribe() const { return state_->sender.subscribe(); }

EventReceiver AgentRuntime::subscribe_lossless() const { return state_->sender.subscribe_lossless(); }

bool AgentRuntime::has_room() const { return state_->sender.has_room(); }

boost::asio::awaitable<void> AgentRuntime::wait_for_room() const { co_await state_->sender.wait_for_room(); }

// Events sent directly through the returned object bypass send and so do not refresh
// last_activity_ms.
EventBroadcast AgentRuntime::broadcast() const { return state_->sender; }

}  // namespace mirbex::ai_agent
