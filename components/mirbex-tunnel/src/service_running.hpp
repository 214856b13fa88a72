// What the remote-control service sets up when it starts; shared by the
// files that implement the service.
#pragma once

#include <memory>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/tunnel/channel/manager.hpp"
#include "mirbex/tunnel/pairing/pairing.hpp"
#include "mirbex/tunnel/push.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/service.hpp"

namespace mirbex::tunnel {

// What start sets up; kept to the end of the process.
struct TunnelService::Running {
  Supervisor supervisor;
  std::shared_ptr<rpc::Dispatcher> dispatcher;
  std::shared_ptr<ChannelManager> channels;
  std::shared_ptr<Pairing> pairing;
  std::shared_ptr<RelayPush> push;
  common::async::TaskHandle state_task;
  common::async::TaskHandle link_task;
  common::async::TaskHandle sweep_task;
};

}  // namespace mirbex::tunnel
