#pragma once
// AcpRuntime: the run state of one ACP agent: conversation and workspace,
// run status, last activity, and the broadcast of its stream events, which
// the agent's connection publishes on directly so that every event of a turn
// reaches subscribers in the order the agent sent it, before the turn's
// terminal event.
//
// A turn ends with exactly one terminal event: the first of emit_finish and
// emit_error_data in a turn marks it finished and sends; later ones send
// nothing. Copies share one state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mirbex/ai_agent/agent_runtime.hpp"

namespace mirbex::ai_agent::manager::acp {

class AcpRuntime {
 public:
  AcpRuntime(std::string conversation_id, std::string workspace);

  const std::string& conversation_id() const;
  const std::string& workspace() const;
  std::optional<common::ConversationStatus> status() const;
  // Running, whatever the status was.
  void set_running();
  std::int64_t last_activity_ms() const;
  void touch();

  bool emit_finish(std::optional<std::string> session_id);
  bool emit_error_data(AgentStreamErrorData data);
  // The number of subscribers that got the event.
  std::size_t send(AgentStreamEvent event) const;
  EventReceiver subscribe() const;
  // A further sender of the same broadcast.
  EventBroadcast broadcast() const;

 private:
  struct State;
  bool finish_turn();
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::ai_agent::manager::acp
