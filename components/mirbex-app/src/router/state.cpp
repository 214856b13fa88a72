#include "router/state.hpp"

#include <system_error>

#include "log.hpp"
#include "mirbex/conversation/service.hpp"
#include "services/app_services.hpp"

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

asio::awaitable<std::expected<BuiltModuleStates, RouterBuildError>> build_module_states(
    const AppServices& services, std::span<const ModuleLine> table) {
  const auto start = BuildClock::now();
  const auto step = [&start](std::string_view message) {
    state_logger()->info("{} elapsed_ms={}", message, elapsed_ms_since(start));
  };
  state_logger()->info("startup: module state build started");
  const ModuleContext context(services, std::make_shared<const std::filesystem::path>(backend_binary_path()),
                              start);
  step("startup: backend binary path resolved");

  BuiltModuleStates built;
  bool bundle_started = false;
  for (const auto& line : table) {
    const bool phased = !line.phase.empty();
    if (phased && !bundle_started) {
      step("startup: module states bundle started");
      bundle_started = true;
    }
    auto module = line.make ? line.make() : nullptr;
    if (phased) detail::log_module_state_phase(start, line.phase, false);
    std::expected<void, RouterBuildError> done;
    if (module) done = co_await module->build(context);
    if (phased) detail::log_module_state_phase(start, line.phase, true);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (module) built.states.modules.push_back(std::move(module));
  }
  step("startup: module state build completed");
  // What the last run left unfinished is settled before any request is
  // served; the recovery never fails and logs its own lines.
  if (const auto& conversations = services.conversation_service()) {
    co_await conversations->recover_stale_runtime_state_on_startup();
  }
  co_return built;
}

}  // namespace mirbex::app
