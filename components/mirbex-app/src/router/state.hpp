#pragma once
// The router state of every module, built once at start-up in logged phases.
//
// build_module_states runs its steps strictly one after the other; every
// line it logs (logger "mirbex_app::router::state") carries `elapsed_ms`, the
// whole milliseconds since the build began, so a slow start-up points at one
// step. A phase logs "startup: module state phase started" and "... completed"
// around its work.
//
// A module whose services do not exist yet has an empty state here: its
// group is mounted empty in the route tree, and the module's own change fills
// in the state, its phase and its routes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router/plugin_restore.hpp"

namespace mirbex::app {

struct RouterDeps;

// The failure of the module state build: a fixed stage and message, and the
// text of the underlying error. Shown as "stage: message", with or without
// a source.
struct RouterBuildError {
  std::string stage;
  std::string message;
  std::optional<std::string> source;

  RouterBuildError(std::string s, std::string m) : stage(std::move(s)), message(std::move(m)) {}
  // The error with `cause` as its source (a previous one is dropped).
  RouterBuildError&& with_source(std::string cause) && {
    source = std::move(cause);
    return std::move(*this);
  }
  std::string to_string() const { return stage + ": " + message; }
};

struct SystemRouterState {};
struct ConversationRouterState {};
struct RemoteAgentRouterState {};
struct AgentRouterState {};
struct TokenUsageRouterState {};
struct ConnectionTestRouterState {};
struct FileRouterState {};
struct McpRouterState {};
struct ExtensionRouterState {};
struct HubRouterState {};
struct SkillRouterState {};
struct ChannelRouterState {};
struct TeamRouterState {
  // The running backend executable, which team agents start their tool
  // servers from.
  std::shared_ptr<const std::filesystem::path> backend_binary;
};
struct CronRouterState {};
struct OfficeRouterState {};
struct ShellRouterState {};
struct AssistantRouterState {};
struct TunnelRouterState {};

// One member per module, in build order.
struct ModuleStates {
  SystemRouterState system;
  ConversationRouterState conversation;
  RemoteAgentRouterState remote_agent;
  AgentRouterState agent;
  TokenUsageRouterState token_usage;
  ConnectionTestRouterState connection_test;
  FileRouterState file;
  McpRouterState mcp;
  ExtensionRouterState extension;
  HubRouterState hub;
  SkillRouterState skill;
  ChannelRouterState channel;
  TeamRouterState team;
  CronRouterState cron;
  OfficeRouterState office;
  ShellRouterState shell;
  AssistantRouterState assistant;
  TunnelRouterState tunnel;
};

// The chat-channel machinery that the router assembly starts in the
// background: the restore of the stored chat plugins (absent until the chat
// channels exist).
struct ChannelOrchestratorComponents {
  std::shared_ptr<ChannelPluginRestorer> channel_manager;
};

struct BuiltModuleStates {
  ModuleStates states;
  ChannelOrchestratorComponents channels;
};

using BuildClock = std::chrono::steady_clock;

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(BuildClock::time_point start);

namespace detail {
void log_module_state_phase(BuildClock::time_point start, std::string_view phase, bool completed);
}

// Runs `work` as the phase `phase` of the build that began at `start`: logs
// "startup: module state phase started" and "... completed" (both with
// `elapsed_ms` since `start` and `phase`) around it and returns its result
// unchanged, an error result included.
template <class Work>
auto build_module_state_phase(const BuildClock::time_point& start, std::string_view phase, Work&& work) {
  detail::log_module_state_phase(start, phase, false);
  auto result = std::forward<Work>(work)();
  detail::log_module_state_phase(start, phase, true);
  return result;
}

// The path of the running executable, canonical; "mirbex-core" when either
// step fails.
std::filesystem::path backend_binary_path();

// Builds every module's state from the service container.
boost::asio::awaitable<std::expected<BuiltModuleStates, RouterBuildError>> build_module_states(
    const RouterDeps& deps);

}  // namespace mirbex::app
