/*
 * Keeps the live state of one ACP conversation: its status, the time of its last activity and the
 * broadcast of its events. The data sits in a State behind a shared pointer, so copies of an
 * AcpRuntime see the same conversation. A turn opens with set_running and closes once: emit_finish
 * and emit_error_data both go through finish_turn, and the one that comes second sends nothing.
 */
#include "mirbex/ai_agent/manager/acp/acp_runtime.hpp"

#include <atomic>
#include <shared_mutex>

#include "mirbex/common/timestamp.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace ev = protocol::events;
using common::ConversationStatus;

struct AcpRuntime::State {
  State(std::string conversation, std::string folder)
      : conversation_id(std::move(conversation)), workspace(std::move(folder)), sender(kAcpEventCapacity) {}
  const std::string conversation_id;
  const std::string workspace;
  // Guards status alone. The activity time is atomic, and the id and the workspace never change
  // after construction.
  mutable std::shared_mutex status_mutex;
  std::optional<ConversationStatus> status;
  std::atomic<std::int64_t> last_activity_ms{common::now_ms()};
  EventBroadcast sender;
};

AcpRuntime::AcpRuntime(std::string conversation_id, std::string workspace)
    : state_(std::make_shared<State>(std::move(conversation_id), std::move(workspace))) {}

const std::string& AcpRuntime::conversation_id() const { return state_->conversation_id; }
const std::string& AcpRuntime::workspace() const { return state_->workspace; }

std::optional<ConversationStatus> AcpRuntime::status() const {
  std::shared_lock lock(state_->status_mutex);
  return state_->status;
}

void AcpRuntime::set_running() {
  std::unique_lock lock(state_->status_mutex);
  state_->status = ConversationStatus::Running;
}

std::int64_t AcpRuntime::last_activity_ms() const { return state_->last_activity_ms.load(); }
void AcpRuntime::touch() { state_->last_activity_ms.store(common::now_ms()); }

bool AcpRuntime::finish_turn() {
  // The test and the change share one exclusive lock, so of two callers that end a turn at the
  // same time only one gets true. A status that was never set also counts as open.
  std::unique_lock lock(state_->status_mutex);
  if (state_->status == ConversationStatus::Finished) return false;
  state_->status = ConversationStatus::Finished;
  return true;
}

bool AcpRuntime::emit_finish(std::optional<std::string> session_id) {
  if (!finish_turn()) return false;
  // The lock is already released here, and the status was changed before the event goes out, so a
  // receiver that asks for the status on this event no longer finds the turn it ends running.
  send(AgentStreamEvent::make<ev::AgentStreamEventType::Finish>(ev::FinishEventData{std::move(session_id)}));
  return true;
}

bool AcpRuntime::emit_error_data(AgentStreamErrorData data) {
  if (!finish_turn()) return false;
  send(AgentStreamEvent::make<ev::AgentStreamEventType::Error>(std::move(data)));
  return true;
}

std::size_t AcpRuntime::send(AgentStreamEvent event) const { return state_->sender.send(std::move(event)); }
EventReceiver AcpRuntime::subscribe() const { return state_->sender.subscribe(); }
EventBroadcast AcpRuntime::broadcast() const { return state_->sender; }

}  // namespace mirbex::ai_agent::manager::acp
