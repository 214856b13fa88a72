#pragma once
// The stop of exactly one named turn, as a phone asks for it (SessionPort's
// stop) and as the desktop asks for it after a phone was removed (the
// leftover port's stop of a turn the phone started).
//
//   TurnStop stop{service, runtime, task_manager, user_id};
//   auto stopped = co_await stop_named_turn(stop, conversation_id, turn_id, still_allowed);

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "mirbex/tunnel/remote/ports.hpp"

namespace mirbex::conversation {
class IRemoteConversationActions;
class ConversationRuntimeStateService;
}  // namespace mirbex::conversation
namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::app::tunnel_adapters {

namespace remote = mirbex::tunnel::remote;

// What a stop runs on.
struct TurnStop {
  std::shared_ptr<const conversation::IRemoteConversationActions> service;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::string user_id;
  // Where the stop runs; none: on the turns' group's own executor (the
  // group is made over the caller's when its owner has set none).
  boost::asio::any_io_executor executor;
};

// False when another turn (or none) runs or the conversation service found
// nothing to stop; NotAllowed when `still_allowed` (when given) says no just
// before the stop. The stop runs as a task of the turns' group, so that it
// runs to its end when the caller stops waiting and shutdown waits for it as
// for a turn.
remote::PortTask<bool> stop_named_turn(TurnStop stop, std::string conversation_id, std::string turn_id,
                                       std::function<bool()> still_allowed = {});

}  // namespace mirbex::app::tunnel_adapters
