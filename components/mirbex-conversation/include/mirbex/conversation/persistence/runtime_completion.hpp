#pragma once
// The one record of a turn's end: the conversation row marked finished with
// the turn's outcome, ordered against other ends by (boot id, end sequence),
// then "turn.completed" to the WebSocket clients and TurnEnded and Changed on
// the conversation event bus.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/api_types/conversation_runtime.hpp"
#include "mirbex/conversation/events.hpp"

namespace mirbex::db {
class IConversationRepository;
}
namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::conversation {

class ConversationRuntimeStateService;

// "ok", "error", "cancelled".
std::string_view turn_outcome_text(TurnOutcome outcome);

class RuntimeCompletionPublisher {
 public:
  // How often a failed write is tried in all before the end is announced
  // unrecorded.
  static constexpr int kWriteAttempts = 3;

  RuntimeCompletionPublisher(std::shared_ptr<const db::IConversationRepository> repository,
                             std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                             std::shared_ptr<ConversationRuntimeStateService> state)
      : repository_(std::move(repository)), broadcaster_(std::move(broadcaster)), state_(std::move(state)) {}

  // Gate (ConversationFinished), row lookup, finish_turn with this process's
  // boot id and `end_seq`, then the announcements. A caller that knows the
  // conversation's owner hands it in as `owner_id` and the row is not read
  // (a missing row is still found by the write); with `recorded` as well,
  // the end was already written with the reply's last segment and only the
  // gate and the announcements remain. Never fails: every failure is logged.
  boost::asio::awaitable<void> publish(
      std::string conversation_id, std::string turn_id, std::int64_t end_seq, TurnOutcome outcome,
      std::optional<api_types::agent_error::AgentErrorOwnership> error_owner,
      std::optional<api_types::conversation::ConversationRuntimeSummary> summary,
      std::optional<std::string> owner_id = std::nullopt, bool recorded = false) const;

 private:
  std::shared_ptr<const db::IConversationRepository> repository_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<ConversationRuntimeStateService> state_;
};

}  // namespace mirbex::conversation
