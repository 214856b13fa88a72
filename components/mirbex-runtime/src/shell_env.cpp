#include "mirbex/runtime/shell_env.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "log.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/python_runtime.hpp"
#include "mirbex/runtime/resolver.hpp"
#include "shell_output.hpp"

extern char** environ;

namespace mirbex::runtime::shell_env {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Room after the shell's own limit for killing it and merging.
constexpr std::chrono::milliseconds kPublishMargin{500};
constexpr std::chrono::milliseconds kStopPoll{10};

// The parts of a path that count when two paths are compared: a leading
// "/" and the names between separators, "." dropped except in first place.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const auto part = path.substr(i, slash - i);
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    i = slash + 1;
  }
  return parts;
}

std::vector<std::string_view> split_path_text(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    out.push_back(
        text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

void note(std::vector<LoggedLine>& events, spdlog::level::level_enum level, std::string text) {
  events.push_back({static_cast<int>(level), std::move(text)});
}

// Returns once `stop` holds (never when there is none).
asio::awaitable<void> login_shell_stop_requested(std::function<bool()> stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (stop && stop()) co_return;
    tick.expires_after(kStopPoll);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

using ProbeRun = std::variant<std::expected<common::ChildOutput, common::ChildError>, std::monostate>;

asio::awaitable<ProbeRun> run_login_shell(common::ChildCommand command, std::chrono::milliseconds limit,
                                          std::function<bool()> stop) {
  std::optional<std::expected<common::ChildOutput, common::ChildError>> output;
  auto running = common::async::keeping(common::run_captured(std::move(command), limit), output);
  auto stopping = login_shell_stop_requested(std::move(stop));
  bool ran = false;
  ran = co_await common::async::unless_stopped(std::move(running), std::move(stopping));
  ProbeRun run = std::monostate{};
  if (ran) run = std::move(*output);
  co_return run;
}

// The state of the start-up widening, shared with the probe's job.
struct EnhancementState {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool started = false;
  bool done = false;
  // The callbacks waiting for the outcome have run: nothing of the probe
  // touches the process's state (its loggers among it) any more.
  bool settled = false;
  std::optional<Enhancement> outcome;
  std::vector<std::function<void(const Enhancement&)>> callbacks;
  std::atomic<bool> abandon{false};
};

EnhancementState& enhancement_state() {
  static EnhancementState state;
  return state;
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> snapshot_value(const std::map<std::string, std::string>& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end() || !common::text::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

Enhancement finish_enhancement(PathInputs inputs, std::vector<LoggedLine> events) {
  Enhancement out;
  out.login = inputs.login.has_value();
  out.extra_bin_count = inputs.extra_bins.size();
  out.bun_injected = inputs.bun_dir.has_value();
  out.bundled_python = inputs.bundled_python_bin.has_value();
  out.original_len = inputs.inherited.size();
  out.path = merge_paths(inputs);
  if (out.path != inputs.inherited) {
    note(events, spdlog::level::info,
         fmt::format("PATH enhanced at startup login={} extra_bin_count={} bun_injected={} bundled_python={} "
                     "original_len={} merged_len={}",
                     out.login, out.extra_bin_count, out.bun_injected, out.bundled_python, out.original_len,
                     out.path.size()));
  } else {
    note(events, spdlog::level::warn, "PATH enhancement produced no changes; continuing with inherited PATH");
  }
  out.events = std::move(events);
  return out;
}

void settle_enhancement(Enhancement outcome) {
  auto& s = enhancement_state();
  common::publish_search_path(outcome.path);
  std::vector<std::function<void(const Enhancement&)>> callbacks;
  {
    std::lock_guard lock(s.mutex);
    s.outcome = std::move(outcome);
    s.done = true;
    callbacks = std::move(s.callbacks);
  }
  s.done_changed.notify_all();
  for (auto& fn : callbacks) fn(*s.outcome);
  {
    std::lock_guard lock(s.mutex);
    s.settled = true;
  }
  s.done_changed.notify_all();
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string merge_paths(const PathInputs& inputs) {
  std::vector<std::string> candidates;
  if (inputs.bun_dir) candidates.push_back(inputs.bun_dir->string());
  for (const auto& dir : inputs.extra_bins) candidates.push_back(dir.string());
  for (const auto entry : split_path_text(inputs.inherited)) candidates.emplace_back(entry);
  if (inputs.login) {
    for (const auto entry : split_path_text(*inputs.login)) candidates.emplace_back(entry);
  }
  if (inputs.bundled_python_bin) candidates.push_back(inputs.bundled_python_bin->string());

  std::vector<std::string> merged;
  for (auto& candidate : candidates) {
    if (candidate.empty()) continue;
    const bool taken = std::any_of(merged.begin(), merged.end(),
                                   [&](const std::string& kept) { return same_path(kept, candidate); });
    if (!taken) merged.push_back(std::move(candidate));
  }
  std::string joined;
  for (const auto& dir : merged) {
    // A folder whose name holds ":" cannot be written into a PATH.
    if (dir.find(':') != std::string::npos) return inputs.inherited;
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  return common::text::utf8_lossy(joined);
}

std::vector<fs::path> extra_bin_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  if (!home) return out;
  std::error_code ec;
  for (const char* sub : {".bun", ".cargo", "go", ".deno", ".local", ".volta"}) {
    auto dir = *home / sub / "bin";
    if (fs::is_directory(dir, ec)) out.push_back(std::move(dir));
  }
  std::vector<fs::path> versions;
  for (fs::directory_iterator it(*home / ".nvm" / "versions" / "node", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto bin = it->path() / "bin";
    std::error_code dir_ec;
    if (fs::is_directory(bin, dir_ec)) versions.push_back(std::move(bin));
  }
  std::sort(versions.begin(), versions.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  out.insert(out.end(), versions.begin(), versions.end());
  return out;
}

std::optional<std::string> login_shell_path(const LoginShellRequest& request,
                                            std::vector<LoggedLine>& events) {
  if (!request.shell) return std::nullopt;
  const std::string& shell = *request.shell;
  if (!shell.starts_with('/')) {
    note(events, spdlog::level::debug,
         fmt::format("SHELL is not absolute, skipping login shell probe shell={}", shell));
    return std::nullopt;
  }
  common::ChildCommand command{shell, {"-l", "-c", shell_output::marked_command("printf %s \"$PATH\"")}};
  command.env_cleared = true;
  command.env = request.env;
  command.output_cap = shell_output::kOutputCap;
  asio::io_context io;
  auto future =
      asio::co_spawn(io, run_login_shell(std::move(command), request.limit, request.stop), asio::use_future);
  io.run();
  const ProbeRun run = future.get();
  if (run.index() == 1) return std::nullopt;  // abandoned: the shell's group was killed
  const auto& result = std::get<0>(run);
  if (!result) {
    switch (result.error().kind) {
      case common::ChildError::Kind::TimedOut:
        note(events, spdlog::level::warn, "login shell PATH probe timed out after 3s");
        break;
      case common::ChildError::Kind::Spawn:
        note(events, spdlog::level::debug,
             fmt::format("login shell spawn failed shell={} error={}", shell, result.error().message));
        break;
      case common::ChildError::Kind::OutputTooLarge:
        note(events, spdlog::level::warn,
             fmt::format("login shell PATH probe output too large error={}", result.error().message));
        break;
      default:
        note(events, spdlog::level::debug,
             fmt::format("login shell wait_timeout errored error={}", result.error().message));
        break;
    }
    return std::nullopt;
  }
  if (!result->success()) {
    note(events, spdlog::level::debug,
         fmt::format("login shell exited non-zero status={}",
                     result->exit_status ? std::to_string(*result->exit_status)
                                         : "signal " + std::to_string(result->signal.value_or(0))));
    return std::nullopt;
  }
  const auto marked = shell_output::marked_part(result->stdout_bytes);
  if (!marked) return std::nullopt;
  const auto trimmed = common::trim_white_space(*marked);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void start_process_path_enhancement(std::function<bool()> stop) {
  auto& s = enhancement_state();
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return;
    s.started = true;
  }
  common::defer_search_path(std::chrono::steady_clock::now() + kLoginShellLimit + kPublishMargin);

  // Everything read from the environment is read here, on the one thread.
  LoginShellRequest request;
  request.env = environment_snapshot();
  request.shell = snapshot_value(request.env, "SHELL");
  request.stop = [&s, stop = std::move(stop)] { return s.abandon.load() || (stop && stop()); };
  PathInputs inputs;
  inputs.inherited = snapshot_value(request.env, "PATH").value_or("");
  inputs.bun_dir = resolver::bun_dir();
  inputs.bundled_python_bin = python_runtime::bundled_bin_dir();
  std::optional<fs::path> home = common::user_dirs::home();

  auto probe = [request = std::move(request), inputs = std::move(inputs), home = std::move(home)]() mutable {
    std::vector<LoggedLine> events;
    inputs.extra_bins = extra_bin_dirs(home);
    inputs.login = login_shell_path(request, events);
    settle_enhancement(finish_enhancement(std::move(inputs), std::move(events)));
  };
  common::async::post_blocking(std::move(probe));
}

void when_enhanced(std::function<void(const Enhancement&)> fn) {
  auto& s = enhancement_state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.done) {
      s.callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn(*s.outcome);
}

void log_enhancement(const Enhancement& outcome) {
  for (const auto& line : outcome.events)
    shell_env_logger()->log(static_cast<spdlog::level::level_enum>(line.level), "{}", line.text);
}

std::string enhance_process_path() {
  start_process_path_enhancement();
  auto& s = enhancement_state();
  std::unique_lock lock(s.mutex);
  s.done_changed.wait(lock, [&s] { return s.done; });
  return s.outcome->path;
}

void stop_process_path_enhancement() {
  auto& s = enhancement_state();
  s.abandon = true;
  std::unique_lock lock(s.mutex);
  if (!s.started) return;
  // Until the callbacks have run as well: the process may end right after.
  s.done_changed.wait_for(lock, kLoginShellLimit + kPublishMargin, [&s] { return s.settled; });
}

namespace testing_seam {
void reset() {
  stop_process_path_enhancement();
  auto& s = enhancement_state();
  {
    std::lock_guard lock(s.mutex);
    s.started = false;
    s.done = false;
    s.settled = false;
    s.outcome.reset();
    s.callbacks.clear();
    s.abandon = false;
  }
  common::testing_seam::reset_search_path();
}
}  // namespace testing_seam

}  // namespace mirbex::runtime::shell_env
