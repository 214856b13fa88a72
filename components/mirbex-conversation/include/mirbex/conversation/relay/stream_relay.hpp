#pragma once
// The relay of one agent turn: reads the agent's event stream until its
// terminal event (or the end of the channel) and turns it into what clients
// see and what is stored. Every event is forwarded to the WebSocket clients
// as "message.stream" before its row is written; text streams live for late
// joiners and is split into segments; tips, tool calls and tool groups are
// stored; permission requests become pending approvals. At the end the
// final text is settled (think blocks and scheduled-job commands removed,
// the commands carried out and answered).
//
// The relay does not record the end of the turn: the turn's owner does that
// once, with the turn's real outcome, after it released the claim
// (RuntimeCompletionPublisher).
//
// Nothing fails out of a run: failed writes and read-backs are logged where
// they happen and the stream goes on. While the conversation is being
// deleted only terminal events are forwarded and nothing is written.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/ai_agent/protocol/channel.hpp"
#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/cron_port.hpp"
#include "mirbex/conversation/persistence/stream_persistence.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"

namespace mirbex::ai_agent {
class AgentInstance;
}
namespace mirbex::realtime {
class EventBroadcaster;
}

namespace mirbex::conversation {

class ConversationRuntimeStateService;

// What the relay knows of the turn's agent; each answer is read from the
// agent when it is asked.
struct ToolContext {
  // The workspace of a built-in engine agent; absent for other agents.
  std::optional<std::string> workspace;
  std::function<std::optional<Json>(std::string_view call_id)> confirmation_args;
  // Whether one of the agent's open confirmations has exactly this call id.
  std::function<bool(std::string_view call_id)> is_waited_for;
  // The built-in engine's open confirmations; empty for other agents.
  std::function<std::vector<common::Confirmation>()> confirmations;
};

// The tool context of a turn's agent; each answer holds its own handle of it.
ToolContext tool_context_of(const ai_agent::AgentInstance& agent);

using SendErrorReceiver = ai_agent::protocol::Oneshot<api_types::agent_error::AgentStreamErrorData>::Receiver;
using SendErrorSender = ai_agent::protocol::Oneshot<api_types::agent_error::AgentStreamErrorData>::Sender;

class StreamRelay {
 public:
  StreamRelay(std::string conversation_id, std::string msg_id, std::string turn_id,
              std::shared_ptr<const db::IConversationRepository> conversation_repo,
              std::shared_ptr<realtime::EventBroadcaster> broadcaster,
              std::shared_ptr<ICronService> cron_service);

  StreamRelay with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) &&;
  // The persistence gate every write asks first.
  StreamRelay with_persistence(RuntimePersistenceCoordinator coordinator) &&;
  StreamRelay with_tool_context(std::optional<ToolContext> context) &&;
  // The user the conversation belongs to: the WebSocket events of the turn
  // reach only that user's clients in normal mode.
  StreamRelay with_owner(std::optional<std::string> user_id) &&;
  // For the last answer of a user turn: when the answer ends the turn as it
  // stands (a Finish whose text needs no rewrite and runs no command, in an
  // active conversation), the close of its text segment also records the
  // turn's end ("ok"), in the same transaction, and the outcome says so.
  StreamRelay recording_turn_end() &&;
  // How long the writes behind the stream (the open text segment's, the
  // tips') wait before they go (5 ms by default): a segment closed meanwhile
  // is written once, by its close, and a tip taken meanwhile goes with the
  // next write of the relay's own (the turn's end, say); either cuts the wait
  // short.
  StreamRelay with_write_window(std::chrono::milliseconds window) &&;

  bool is_deleting() const;
  // "Start", "Text", "Tips", ... (the kind's label in log lines).
  static std::string_view event_kind(const ai_agent::AgentStreamEvent& event);

  // Runs `relay` over `receiver` until a terminal event or the end of the
  // channel. `send_error` delivers the error of a failed agent send, which
  // the relay turns into an Error event of its own. Takes the relay whole: a
  // relay runs once.
  static boost::asio::awaitable<RelayOutcome> consume_with_send_error(
      StreamRelay relay, ai_agent::EventReceiver receiver, std::optional<SendErrorReceiver> send_error);

  struct Run;

 private:
  friend struct Run;

  std::string conversation_id_;
  std::string msg_id_;
  std::string turn_id_;
  std::shared_ptr<const db::IConversationRepository> conversation_repo_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<ICronService> cron_service_;
  StreamPersistenceAdapter persistence_;
  std::optional<ToolContext> tool_context_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::optional<std::string> owner_;
  bool records_turn_end_ = false;
  std::chrono::milliseconds write_window_;
};

}  // namespace mirbex::conversation
