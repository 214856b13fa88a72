#include "mirbex/runtime/spawn.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "mirbex/common/text.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace mirbex::runtime::spawn {

namespace {

bool is_bare_program_name(std::string_view program) {
  return !program.empty() && program.find('/') == std::string_view::npos &&
         program.find('\\') == std::string_view::npos && common::text::is_valid_utf8(program);
}

int send_sigkill(pid_t target) { return ::kill(target, SIGKILL) == 0 ? 0 : errno; }

}  // namespace

std::string command_from_program(std::string_view program) {
  if (is_bare_program_name(program)) {
    if (auto found = resolver::resolve_command_path(program)) return std::move(*found);
  }
  return std::string(program);
}

Builder::Builder(std::string_view program) : Builder(FromResolved{}, command_from_program(program)) {}

Builder::Builder(FromResolved, std::string program) {
  command_.program = std::move(program);
  command_.stdin_mode = Stdio::Null;
  command_.stdout_mode = Stdio::Inherit;
  command_.stderr_mode = Stdio::Inherit;
  strip_pollution();
}

Builder Builder::clean_cli(std::string_view program) {
  Builder b(program);
  b.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  b.env("NO_COLOR", "1").env("TERM", "dumb");
  return b;
}

Builder Builder::from_resolved(const ResolvedCommand& command) {
  Builder b(FromResolved{}, command.program);
  b.args(command.args);
  b.envs(command.env);
  return b;
}

void Builder::strip_pollution() {
  for (const auto name : kPollutionVariables) env_remove(std::string(name));
}

Builder& Builder::arg(std::string value) {
  command_.args.push_back(std::move(value));
  return *this;
}

Builder& Builder::args(const std::vector<std::string>& values) {
  command_.args.insert(command_.args.end(), values.begin(), values.end());
  return *this;
}

Builder& Builder::args(std::initializer_list<std::string_view> values) {
  for (const auto v : values) command_.args.emplace_back(v);
  return *this;
}

// The changes are kept as "set these" and "remove those" with no name in
// both: applying them in order to that pair gives what the ordered record
// of changes would give the child.
Builder& Builder::env(const std::string& name, std::string value) {
  std::erase(command_.env_remove, name);
  command_.env[name] = std::move(value);
  return *this;
}

Builder& Builder::envs(const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [name, value] : entries) env(name, value);
  return *this;
}

Builder& Builder::env_remove(const std::string& name) {
  command_.env.erase(name);
  if (std::find(command_.env_remove.begin(), command_.env_remove.end(), name) == command_.env_remove.end())
    command_.env_remove.push_back(name);
  return *this;
}

Builder& Builder::env_clear() {
  command_.env.clear();
  command_.env_remove.clear();
  command_.env_cleared = true;
  return *this;
}

Builder& Builder::current_dir(std::string folder) {
  command_.cwd = std::move(folder);
  return *this;
}

Builder& Builder::current_dir_fd(int folder) {
  // The child's copy of the descriptor, through its own descriptor link,
  // which names the open folder itself, not a path.
  command_.cwd = "/proc/self/fd/" + std::to_string(folder);
  // The server's own PWD names another folder: a shell that believed it
  // would show, and resolve names from, the wrong one.
  env_remove("PWD");
  return *this;
}

Builder& Builder::stdin_mode(Stdio mode) {
  command_.stdin_mode = mode == Stdio::Inherit ? Stdio::Null : mode;
  return *this;
}

Builder& Builder::stdout_mode(Stdio mode) {
  command_.stdout_mode = mode;
  return *this;
}

Builder& Builder::stderr_mode(Stdio mode) {
  command_.stderr_mode = mode;
  return *this;
}

Builder& Builder::memory_limit(std::uint64_t bytes) {
  command_.memory_limit = bytes;
  return *this;
}

Builder& Builder::hand_off() {
  command_.hand_off = true;
  return *this;
}

Builder& Builder::output_cap(std::size_t bytes) {
  command_.output_cap = bytes;
  return *this;
}

std::expected<Child, std::error_code> Builder::spawn(const boost::asio::any_io_executor& executor) const {
  return Child::spawn(executor, command_);
}

std::expected<void, std::error_code> Builder::spawn_detached() const {
  return common::spawn_detached(command_);
}

boost::asio::awaitable<std::expected<Output, Error>> Builder::output() const {
  return common::run_captured(command_, std::nullopt);
}

boost::asio::awaitable<std::expected<Output, Error>> Builder::output_within(
    std::chrono::milliseconds limit) const {
  return common::run_captured(command_, limit);
}

boost::asio::awaitable<std::expected<Output, Error>> query_version(Builder builder,
                                                                   std::chrono::milliseconds limit) {
  builder.arg("--version").output_cap(kVersionQueryOutputCap);
  return builder.output_within(limit);
}

std::expected<void, std::error_code> force_kill_process_tree(std::uint32_t pid,
                                                             std::optional<std::uint32_t> pgid) {
  auto failure = [](int err) -> std::expected<void, std::error_code> {
    if (err == 0 || err == ESRCH) return {};
    return std::unexpected(std::error_code(err, std::system_category()));
  };
  // 0, and ids past the largest pid (negative as pid_t), would name the
  // server's own group or every process of the user.
  constexpr std::uint32_t kLargestPid = std::numeric_limits<pid_t>::max();
  if (pid == 0 || pid > kLargestPid)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (pgid && *pgid >= 2 && *pgid <= kLargestPid) {
    const int err = send_sigkill(-static_cast<pid_t>(*pgid));
    if (err != ESRCH) return failure(err);
  }
  return failure(send_sigkill(static_cast<pid_t>(pid)));
}

}  // namespace mirbex::runtime::spawn
