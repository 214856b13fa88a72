// The child's standard error (logged line by line, its tail kept) and the
// SIGKILL helpers.

#include <fmt/format.h>
#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "log.hpp"
#include "mirbex/ai_agent/capability/cli_process.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "process_state.hpp"

namespace mirbex::ai_agent {

namespace asio = boost::asio;

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() > kStderrTailLimit) {
    const auto kept = common::text::utf8_suffix(text_, kStderrTailLimit);
    text_.erase(0, text_.size() - kept.size());
  }
}

std::string StderrTail::peek(std::size_t max_lines) const {
  if (max_lines == 0) return {};
  std::lock_guard lock(mutex_);
  std::string_view view = text_;
  while (!view.empty() && view.back() == '\n') view.remove_suffix(1);
  if (view.empty()) return {};
  // The last `max_lines` lines begin after the max_lines-th break from the
  // end, or at the start when there are fewer breaks.
  std::size_t start = 0;
  std::size_t end = view.size();
  for (std::size_t found = 0; found < max_lines;) {
    const auto newline = end == 0 ? std::string_view::npos : view.rfind('\n', end - 1);
    if (newline == std::string_view::npos) break;
    if (++found == max_lines) start = newline + 1;
    end = newline;
  }
  return std::string(view.substr(start));
}

std::string StderrTail::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(text_, std::string());
}

void StderrTail::clear() {
  std::lock_guard lock(mutex_);
  text_.clear();
}

namespace {

// One line of standard error (without its "\n"): logged unless blank, kept.
void take_line(std::string& line, std::uint32_t pid, StderrTail& tail) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string text = common::text::utf8_lossy(line);
  const auto trimmed = common::trim_white_space(text);
  if (!trimmed.empty()) {
    common::log_event(*logger(), spdlog::level::warn, "CLI process stderr",
                      {{"pid", pid}, {"stderr", trimmed}});
  }
  tail.append_line(text);
  line.clear();
}

}  // namespace

asio::awaitable<void> read_stderr(CliAgentProcess::Pipe pipe, std::uint32_t pid,
                                  std::shared_ptr<ProcessState> state) {
  // A line longer than the tail cannot be kept whole: while it grows, only
  // its end is held, so a child that never ends its line costs at most this.
  constexpr std::size_t kLineHold = 2 * kStderrTailLimit;
  std::array<char, 4096> chunk;
  std::string line;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      const auto newline = data.find('\n');
      line.append(data.substr(0, newline));
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
      take_line(line, pid, state->tail);
    }
    if (line.size() > kLineHold) {
      const auto kept = common::text::utf8_suffix(line, kStderrTailLimit);
      line.erase(0, line.size() - kept.size());
    }
    if (ec) break;  // the end of the child's standard error, or a failed read
  }
  if (!line.empty()) take_line(line, pid, state->tail);
  common::log_event(*logger(), spdlog::level::debug, "Stderr reader finished", {{"pid", pid}});
  state->stderr_ended.set();
}

namespace {

constexpr std::uint32_t kLargestPid = std::numeric_limits<pid_t>::max();

int send_sigkill(pid_t target) { return ::kill(target, SIGKILL) == 0 ? 0 : errno; }

}  // namespace

std::expected<void, AgentError> kill_pid(std::uint32_t pid) {
  // 0 would be the server's own group, and ids past the largest pid turn
  // negative (-1: every process of the user).
  const int err = pid == 0 || pid > kLargestPid ? EINVAL : send_sigkill(static_cast<pid_t>(pid));
  if (err == 0) {
    common::log_event(*logger(), spdlog::level::debug, "Direct SIGKILL sent successfully", {{"pid", pid}});
    return {};
  }
  if (err == ESRCH) {
    common::log_event(*logger(), spdlog::level::debug, "Process already exited before SIGKILL",
                      {{"pid", pid}});
    return {};
  }
  const std::string text = std::strerror(err);
  common::log_event(*logger(), spdlog::level::err, "Direct SIGKILL failed", {{"pid", pid}, {"error", text}});
  return std::unexpected(AgentError::internal(fmt::format("Failed to kill process {}: {}", pid, text)));
}

std::expected<void, AgentError> force_kill(std::uint32_t pid, std::optional<std::uint32_t> process_group) {
  if (!process_group.has_value() || *process_group <= 1 || *process_group > kLargestPid) return kill_pid(pid);
  const std::uint32_t group = *process_group;
  const int err = send_sigkill(-static_cast<pid_t>(group));
  if (err == 0) {
    common::log_event(*logger(), spdlog::level::debug, "SIGKILL sent successfully",
                      {{"pid", pid}, {"process_group", group}});
    return {};
  }
  if (err == ESRCH) {
    common::log_event(*logger(), spdlog::level::debug, "Process group already exited before SIGKILL",
                      {{"pid", pid}, {"process_group", group}});
    return kill_pid(pid);
  }
  const std::string text = std::strerror(err);
  common::log_event(*logger(), spdlog::level::err, "Failed to send SIGKILL to process group",
                    {{"pid", pid}, {"process_group", group}, {"error", text}});
  return std::unexpected(
      AgentError::internal(fmt::format("Failed to kill process group {}: {}", group, text)));
}

}  // namespace mirbex::ai_agent
