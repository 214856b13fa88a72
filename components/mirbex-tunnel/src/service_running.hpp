// What the remote-control service sets up when it starts; shared by the
// files that implement the service.
#pragma once

#include <memory>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/tunnel/service.hpp"

namespace mirbex::tunnel {

// What start sets up; kept to the end of the process.
struct TunnelService::Running {
  Supervisor supervisor;
  std::shared_ptr<ChannelSink> channels;
  std::unique_ptr<common::async::TaskGroup> tasks;
  common::async::TaskHandle state_task;
};

}  // namespace mirbex::tunnel
