#pragma once
// AgentRuntime: the state every agent of a conversation carries, whichever
// kind it is: its conversation and workspace, its run status, the time of its
// last activity and the broadcast on which it publishes its stream events.
//
// Its one rule: a turn ends with exactly one terminal event. The first of
// emit_finish and emit_error_data in a turn moves the status to finished and
// sends its event; later attempts in the same turn send nothing. The status
// check-and-set runs under the status lock; the event is sent after the lock
// is released.
//
// Copies share one state; the broadcast closes when the last copy is gone.
// Events sent while nobody is subscribed are dropped. Every event sent counts
// as activity of the agent, so a turn that streams or has just ended is not
// idle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/common/enums.hpp"

namespace mirbex::ai_agent {

using protocol::events::AgentStreamErrorData;
using protocol::events::AgentStreamEvent;
using protocol::events::TipType;
using EventBroadcast = common::async::Broadcast<AgentStreamEvent>;
using EventReceiver = EventBroadcast::Receiver;

// Broadcast capacities of the two kinds of agent.
inline constexpr std::size_t kAcpEventCapacity = 256;
inline constexpr std::size_t kEngineEventCapacity = 128;

class AgentRuntime {
 public:
  // Status absent, last activity now.
  AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity);

  const std::string& conversation_id() const;
  const std::string& workspace() const;

  // Absent until a turn (or the build) set one.
  std::optional<common::ConversationStatus> status() const;
  // Stores `status` unless the current one is finished.
  void transition_to(common::ConversationStatus status);
  // The start of a turn: running, whatever the status was; activity now.
  void begin_turn();

  std::int64_t last_activity_ms() const;
  void touch();

  // Ends the turn with "finish" unless it has ended; true when it sent.
  bool emit_finish(std::optional<std::string> session_id);
  // Ends the turn with "error" unless it has ended; true when it sent.
  bool emit_error_data(AgentStreamErrorData data);
  // A "tips" event; the status is neither read nor changed.
  void emit_tip(std::string_view content, TipType type, std::optional<std::string> code);
  // Any other event of the turn (activity now); the number of subscribers
  // that got it (0:
  // nobody listens and it is dropped).
  std::size_t send(AgentStreamEvent event) const;

  EventReceiver subscribe() const;
  // A receiver that never lags; whoever produces the agent's events waits
  // for room (below) while it is more than the capacity behind.
  EventReceiver subscribe_lossless() const;
  // False while a lossless receiver is more than the capacity behind.
  bool has_room() const;
  // Completes once every lossless receiver is within the capacity.
  boost::asio::awaitable<void> wait_for_room() const;
  // A further sender on the same broadcast, for a connection that publishes
  // the agent's events directly, so that they reach subscribers in the order
  // the agent sent them and before the turn's terminal event.
  EventBroadcast broadcast() const;

 private:
  struct State;
  bool finish_turn();
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::ai_agent
