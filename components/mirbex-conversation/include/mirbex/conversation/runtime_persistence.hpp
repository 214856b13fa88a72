#pragma once
// Which runtime writes of a conversation still reach the database, given its
// lifecycle (deleting, cancelling, shutting down), and whether a turn goes on
// with the results of the scheduled-job commands in the agent's reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/realtime/manager.hpp"

namespace mirbex::conversation {

enum class RuntimeWriteKind : std::uint8_t {
  UserMessage,
  AssistantTextCreate,
  AssistantTextFlush,
  AssistantTextFinalize,
  AssistantThinkingFinalize,
  ToolCallPersist,
  AcpToolCallPersist,
  ToolGroupPersist,
  TerminalFinalize,
  ConversationFinished,
  SendFailureTip,
  SessionKey,
  AcpRecoveryCleanup,
  ResolvedWorkspace,
  StartupRecovery,
};
std::string_view write_kind_name(RuntimeWriteKind kind);

// Allow, or Skip with the lifecycle that refused the write.
struct PersistenceDecision {
  bool allowed = true;
  ConversationLifecycle lifecycle = ConversationLifecycle::Active;  // Skip only

  static PersistenceDecision allow() { return {}; }
  static PersistenceDecision skip(ConversationLifecycle lifecycle) { return {false, lifecycle}; }
  // 0 to 3: Skip with that lifecycle; 4: Allow.
  std::uint8_t value() const { return allowed ? 4 : static_cast<std::uint8_t>(lifecycle); }
  bool operator==(const PersistenceDecision&) const = default;
};

class RuntimePersistenceCoordinator {
 public:
  explicit RuntimePersistenceCoordinator(std::shared_ptr<ConversationRuntimeStateService> state)
      : state_(std::move(state)) {}

  PersistenceDecision decide(std::string_view conversation_id, RuntimeWriteKind kind) const;
  bool allows(std::string_view conversation_id, RuntimeWriteKind kind) const {
    return decide(conversation_id, kind).allowed;
  }

 private:
  std::shared_ptr<ConversationRuntimeStateService> state_;
};

// How the agent stream of a relay run ended: an Error event (received, or
// made from a failed send), a Finish event, or the channel closing first.
struct RelayEndStatus {
  enum class Kind : std::uint8_t { Failed, Finished, Closed };
  Kind kind = Kind::Closed;
  std::optional<bool> retryable;                               // Failed only
  std::optional<api_types::agent_error::AgentErrorCode> code;  // Failed only
  bool operator==(const RelayEndStatus&) const = default;
};

// What the relay of one answer produced, as far as continuing goes.
struct RelayOutcome {
  std::vector<std::string> command_results;
  bool terminal_error = false;  // end_status is Failed
  RelayEndStatus end_status;
  // The turn's end ("ok") was written with the reply's last segment: the
  // answer ends the turn as it stands (StreamRelay::recording_turn_end).
  bool turn_end_recorded = false;
  // With turn_end_recorded: the clients' wakes for the reply's last frame,
  // kept so that they are woken once, when the turn's end is announced
  // right after it (RuntimeCompletionPublisher); posted when this goes.
  realtime::HeldWakes finish_wakes;
};

struct ContinuationDecision {
  enum class Stop : std::uint8_t { NoCommandResults, TerminalError, NotActive, LimitReached };
  bool go_on = false;
  std::string input;                // go_on: the next prompt of the same turn
  std::uint32_t continuations = 0;  // go_on: the new count
  Stop stop = Stop::NoCommandResults;

  bool operator==(const ContinuationDecision&) const = default;
};

struct TurnContinuationPolicy {
  static constexpr std::uint32_t kDefaultMax = 4;
  std::uint32_t max = kDefaultMax;

  ContinuationDecision decide(std::string_view conversation_id, std::uint32_t count,
                              const RelayOutcome& outcome, ConversationLifecycle lifecycle) const;
};

}  // namespace mirbex::conversation
