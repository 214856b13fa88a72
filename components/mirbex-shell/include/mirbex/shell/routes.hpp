#pragma once
// The shell route group (behind the authentication layer): the five shell
// routes, POST /api/stt and the WebSocket GET /api/stt/stream, over one
// router state built once at start-up.

#include <memory>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/db/repository/client_preference.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/shell/shell.hpp"
#include "mirbex/shell/stt.hpp"
#include "mirbex/shell/stt_stream.hpp"

namespace mirbex::shell {

struct ShellRouterState {
  std::shared_ptr<const ShellService> shell;
  std::shared_ptr<const SttService> stt;
  std::shared_ptr<const db::IClientPreferenceRepository> preferences;
  std::shared_ptr<UpstreamFactory> upstreams;
  // Where the streaming sessions' tasks run (never null: the module's task
  // group); stopping it ends every session.
  std::shared_ptr<common::async::TaskGroup> tasks;
  StreamLimits limits;
};

void shell_routes(http::StateGroup<ShellRouterState> group);

}  // namespace mirbex::shell
