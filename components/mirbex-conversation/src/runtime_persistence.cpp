/*
 * Decides whether a runtime write may still be stored and whether a turn goes on after its
 * commands have run. The write decision looks up the conversation's lifecycle in the shared
 * runtime state; the continuation decision gets the lifecycle and the count as arguments and keeps
 * no count of its own. Both only return a decision, so the caller has to act on it.
 */
#include "mirbex/conversation/runtime_persistence.hpp"

#include "log.hpp"

namespace mirbex::conversation {

std::string_view write_kind_name(RuntimeWriteKind kind) {
  switch (kind) {
    case RuntimeWriteKind::UserMessage:
      return "UserMessage";
    case RuntimeWriteKind::AssistantTextCreate:
      return "AssistantTextCreate";
    case RuntimeWriteKind::AssistantTextFlush:
      return "AssistantTextFlush";
    case RuntimeWriteKind::AssistantTextFinalize:
      return "AssistantTextFinalize";
    case RuntimeWriteKind::AssistantThinkingFinalize:
      return "AssistantThinkingFinalize";
    case RuntimeWriteKind::ToolCallPersist:
      return "ToolCallPersist";
    case RuntimeWriteKind::AcpToolCallPersist:
      return "AcpToolCallPersist";
    case RuntimeWriteKind::ToolGroupPersist:
      return "ToolGroupPersist";
    case RuntimeWriteKind::TerminalFinalize:
      return "TerminalFinalize";
    case RuntimeWriteKind::ConversationFinished:
      return "ConversationFinished";
    case RuntimeWriteKind::SendFailureTip:
      return "SendFailureTip";
    case RuntimeWriteKind::SessionKey:
      return "SessionKey";
    case RuntimeWriteKind::AcpRecoveryCleanup:
      return "AcpRecoveryCleanup";
    case RuntimeWriteKind::ResolvedWorkspace:
      return "ResolvedWorkspace";
    case RuntimeWriteKind::StartupRecovery:
      return "StartupRecovery";
  }
  // Reached only by a value that is no listed enumerator, such as one cast from a number.
  return "UserMessage";
}

PersistenceDecision RuntimePersistenceCoordinator::decide(std::string_view conversation_id,
                                                          RuntimeWriteKind kind) const {
  // This is a snapshot: the state's lock is free again before the answer is used, so the lifecycle
  // may change between the decision and the write.
  const ConversationLifecycle lifecycle = state_->lifecycle_for(conversation_id);
  const auto value = static_cast<std::uint8_t>(kind);
  bool allowed = false;
  switch (lifecycle) {
    case ConversationLifecycle::Active:
      allowed = true;
      break;
    case ConversationLifecycle::Cancelling:
      // The range test compares the enumerators' numeric values, so moving or inserting one in
      // RuntimeWriteKind can change what a cancelling conversation may store.
      allowed = value >= static_cast<std::uint8_t>(RuntimeWriteKind::AssistantTextCreate) &&
                value <= static_cast<std::uint8_t>(RuntimeWriteKind::ConversationFinished);
      break;
    case ConversationLifecycle::Deleting:
    case ConversationLifecycle::ShuttingDown:
      allowed = kind == RuntimeWriteKind::UserMessage;
      break;
  }
  if (allowed) return PersistenceDecision::allow();
  logger()->debug("runtime persistence write skipped conversation_id={} write_kind={} lifecycle_state={}",
                  conversation_id, write_kind_name(kind), lifecycle_name(lifecycle));
  return PersistenceDecision::skip(lifecycle);
}

// The first check that applies names the stop reason, so a cancelled turn that also ended in an
// error reports NotActive.
ContinuationDecision TurnContinuationPolicy::decide(std::string_view conversation_id, std::uint32_t count,
                                                    const RelayOutcome& outcome,
                                                    ConversationLifecycle lifecycle) const {
  using Stop = ContinuationDecision::Stop;
  if (lifecycle != ConversationLifecycle::Active) return {false, {}, 0, Stop::NotActive};
  if (outcome.terminal_error) return {false, {}, 0, Stop::TerminalError};
  if (outcome.command_results.empty()) return {false, {}, 0, Stop::NoCommandResults};
  // With a max of 3, counts 0, 1 and 2 continue and 3 stops.
  if (count < max) {
    std::string input;
    // The results become one input with a line feed between them and none at the end.
    for (std::size_t i = 0; i < outcome.command_results.size(); ++i) {
      if (i > 0) input.push_back('\n');
      input += outcome.command_results[i];
    }
    // The raised count goes back to the caller, which has to pass it in next time for the limit to
    // take effect.
    return {true, std::move(input), count + 1, Stop::NoCommandResults};
  }
  logger()->warn("Reached cron continuation limit; ending turn early conversation_id={} max={}",
                 conversation_id, max);
  return {false, {}, 0, Stop::LimitReached};
}

}  // namespace mirbex::conversation
