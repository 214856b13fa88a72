#include "router/state.hpp"

#include <system_error>

#include "log.hpp"
#include "router/create_router.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

std::uint64_t elapsed_ms_since(BuildClock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(BuildClock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

namespace detail {

void log_module_state_phase(BuildClock::time_point start, std::string_view phase, bool completed) {
  state_logger()->info(
      "{} elapsed_ms={} phase={}",
      completed ? "startup: module state phase completed" : "startup: module state phase started",
      elapsed_ms_since(start), phase);
}

}  // namespace detail

std::filesystem::path backend_binary_path() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || path.empty()) return "mirbex-core";
  return path;
}

namespace {

// A phase whose module has no services yet: its state is empty.
template <class S>
S empty_state(const BuildClock::time_point& start, std::string_view phase) {
  return build_module_state_phase(start, phase, [] { return S{}; });
}

}  // namespace

asio::awaitable<std::expected<BuiltModuleStates, RouterBuildError>> build_module_states(const RouterDeps&) {
  const auto start = BuildClock::now();
  const auto step = [&start](std::string_view message) {
    state_logger()->info("{} elapsed_ms={}", message, elapsed_ms_since(start));
  };
  state_logger()->info("startup: module state build started");
  BuiltModuleStates built;
  auto& states = built.states;
  // Extensions, assistants, scheduled jobs and chat channels: each step does
  // its work once its module exists, in this order.
  step("startup: extension states built");
  step("startup: extension registry initialized");
  step("startup: cron state initialized");
  step("startup: channel state built");
  states.team.backend_binary = std::make_shared<const std::filesystem::path>(backend_binary_path());
  step("startup: backend binary path resolved");
  step("startup: agent service built");

  step("startup: module states bundle started");
  states.system = empty_state<SystemRouterState>(start, "system");
  states.conversation = empty_state<ConversationRouterState>(start, "conversation");
  states.remote_agent = empty_state<RemoteAgentRouterState>(start, "remote_agent");
  states.agent = empty_state<AgentRouterState>(start, "agent");
  states.token_usage = empty_state<TokenUsageRouterState>(start, "token_usage");
  states.connection_test = empty_state<ConnectionTestRouterState>(start, "connection_test");
  auto file = build_module_state_phase(
      start, "file", [] { return std::expected<FileRouterState, RouterBuildError>(FileRouterState{}); });
  if (!file) co_return std::unexpected(std::move(file.error()));
  states.file = *file;
  states.mcp = empty_state<McpRouterState>(start, "mcp");
  auto backend_binary = std::move(states.team.backend_binary);
  states.team =
      build_module_state_phase(start, "team", [&] { return TeamRouterState{std::move(backend_binary)}; });
  states.office = empty_state<OfficeRouterState>(start, "office");
  states.shell = empty_state<ShellRouterState>(start, "shell");
  step("startup: module state build completed");
  co_return built;
}

}  // namespace mirbex::app
