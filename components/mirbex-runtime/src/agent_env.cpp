#include "mirbex/runtime/agent_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "log.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/runtime/shell_env.hpp"
#include "mirbex/runtime/spawn.hpp"
#include "shell_output.hpp"

extern char** environ;

namespace mirbex::runtime::agent_env {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kFullShellEnvLimit{5000};

bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_server_secret_name(std::string_view name) {
  const auto secrets = common::server_secret_variables();
  return std::find(secrets.begin(), secrets.end(), name) != secrets.end();
}

// The once-cell of the captured shell environment.
struct FullShellEnvCell {
  std::mutex mutex;
  bool started = false;
  std::optional<EnvList> value;
  common::async::WaitSet filled;
};

FullShellEnvCell& full_shell_env_cell() {
  static FullShellEnvCell cell;
  return cell;
}

const std::string* first_value(const EnvList& list, std::string_view name) {
  for (const auto& [n, v] : list) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<EnvList> server_environment() {
  const std::string path = co_await common::async_search_path();
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = entry.substr(0, eq);
    if (name == "PATH" || is_server_secret_name(name)) continue;
    out.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  out.emplace_back("PATH", path);
  co_return out;
}

asio::awaitable<EnvList> load_full_shell_env() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr) co_return EnvList{};
  if (shell[0] != '/') {
    agent_env_logger()->debug("SHELL is not absolute, skipping full shell env probe shell={}", shell);
    co_return EnvList{};
  }
  auto probe = spawn::Builder::clean_cli(shell);
  probe.args({"-i", "-l", "-c"})
      .arg(shell_output::marked_command("env"))
      .output_cap(shell_output::kOutputCap);
  auto run = co_await probe.output_within(kFullShellEnvLimit);
  if (!run) {
    if (run.error().kind == spawn::Error::Kind::TimedOut) {
      agent_env_logger()->warn("full shell env probe timed out after 5s");
    } else if (run.error().kind == spawn::Error::Kind::Cancelled) {
      common::throw_cancelled();
    } else if (run.error().kind == spawn::Error::Kind::OutputTooLarge) {
      agent_env_logger()->warn("full shell env probe output too large error={}", run.error().message);
    } else {
      agent_env_logger()->debug("full shell env probe failed to spawn error={}", run.error().message);
    }
    co_return EnvList{};
  }
  if (!run->success()) {
    agent_env_logger()->debug("full shell env probe exited non-zero status={}",
                              run->exit_status ? std::to_string(*run->exit_status)
                                               : "signal " + std::to_string(run->signal.value_or(0)));
    co_return EnvList{};
  }
  const auto marked = shell_output::marked_part(run->stdout_bytes);
  auto parsed = parse_env_output(common::text::utf8_lossy(marked.value_or(std::string_view())));
  agent_env_logger()->info("full shell env loaded for agent subprocesses var_count={}", parsed.size());
  co_return parsed;
}

asio::awaitable<EnvList> full_shell_env() {
  auto& cell = full_shell_env_cell();
  for (;;) {
    const auto seen = cell.filled.epoch();
    bool run_it = false;
    {
      std::lock_guard lock(cell.mutex);
      if (cell.value) co_return *cell.value;
      if (!cell.started) cell.started = run_it = true;
    }
    if (!run_it) {
      co_await cell.filled.wait(seen);
      continue;
    }
    std::optional<EnvList> loaded;
    try {
      loaded = co_await load_full_shell_env();
    } catch (...) {
      // A cancelled capture leaves the cell for the next caller.
      {
        std::lock_guard lock(cell.mutex);
        cell.started = false;
      }
      cell.filled.notify_all();
      throw;
    }
    {
      std::lock_guard lock(cell.mutex);
      cell.value = std::move(loaded);
    }
    cell.filled.notify_all();
  }
}

EnvList parse_env_output(std::string_view text) {
  EnvList out;
  std::optional<std::pair<std::string, std::string>> pending;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    start = end + 1;
    const auto eq = line.find('=');
    if (eq != std::string_view::npos && eq > 0 && is_env_name(line.substr(0, eq))) {
      if (pending) out.push_back(std::move(*pending));
      pending.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    } else if (pending) {
      pending->second += '\n';
      pending->second += line;
    }
  }
  if (pending) out.push_back(std::move(*pending));
  return out;
}

EnvList build_agent_process_env(const EnvList& server, const EnvList& shell) {
  const std::string* server_path = first_value(server, "PATH");
  const std::string* shell_path = first_value(shell, "PATH");
  std::map<std::string, std::string> merged;
  for (const auto& [name, value] : server) merged[name] = value;
  for (const auto& [name, value] : shell) merged[name] = value;
  merged.erase("PATH");

  shell_env::PathInputs folders;
  if (server_path) folders.inherited = *server_path;
  if (shell_path) folders.login = *shell_path;
  std::string path = shell_env::merge_paths(folders);
  if (!path.empty()) merged["PATH"] = std::move(path);

  for (const auto name : spawn::kPollutionVariables) merged.erase(std::string(name));
  std::erase_if(merged, [](const auto& entry) {
    return common::text::utf8_lossy(entry.first).starts_with("npm_") || is_server_secret_name(entry.first);
  });
  return EnvList(merged.begin(), merged.end());
}

}  // namespace mirbex::runtime::agent_env
