#include "bootstrap/child_processes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/siphash.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

namespace registry = ai_agent::process_registry;
namespace tree = common::process_tree;

// How long the processes being ended may take to be gone.
constexpr std::chrono::milliseconds kEndLimit{3000};
// How often the orphans the server adopted are looked at.
constexpr std::chrono::seconds kReapInterval{1};

// A run as its mark names it.
struct RunMark {
  std::string folder;
  tree::ProcessIdentity server;
};

std::string folder_key(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) folder = data_dir;
  common::SipHasher13 hasher;
  hasher.write(folder.native());
  return fmt::format("{:016x}", hasher.finish());
}

std::string mark_of(const std::filesystem::path& data_dir, const tree::ProcessIdentity& server) {
  return fmt::format("{}.{}.{}.{}", folder_key(data_dir), server.pid, server.start_time, server.boot_id);
}

std::optional<RunMark> read_mark(std::string_view text) {
  RunMark mark;
  const auto take = [&text]() {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return part;
  };
  mark.folder = take();
  const auto pid = take();
  const auto start = take();
  mark.server.boot_id = std::string(text);
  const auto number = [](std::string_view digits, auto& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  if (mark.folder.empty() || mark.server.boot_id.empty() || !number(pid, mark.server.pid) ||
      !number(start, mark.server.start_time))
    return std::nullopt;
  return mark;
}

// The processes marked by a former run over `data_dir` whose server no
// longer runs.
std::vector<tree::ProcessIdentity> marked_by_former_runs(const std::filesystem::path& data_dir) {
  std::vector<tree::ProcessIdentity> out;
  const auto folder = folder_key(data_dir);
  for (const auto& [pid, value] : tree::processes_with_variable(common::kChildMarkVariable)) {
    const auto mark = read_mark(value);
    if (!mark || mark->folder != folder || tree::still_runs(mark->server)) continue;
    if (auto identity = tree::identity_of(pid)) out.push_back(std::move(*identity));
  }
  return out;
}

void report(const std::expected<registry::RecordedProcessesEnded, runtime::IoError>& ended,
            const std::filesystem::path& data_dir) {
  if (!ended) {
    logger()->warn("agent process registry could not be swept path={} error={}",
                   registry::registry_path(data_dir).string(), ended.error().text);
    return;
  }
  if (ended->ended > 0 || ended->entries_dropped > 0) {
    logger()->info("agent processes of a former run ended processes={} entries_dropped={}", ended->ended,
                   ended->entries_dropped);
  }
  if (!ended->left.empty())
    logger()->warn("agent processes could not be ended pids={}", fmt::join(ended->left, ","));
}

}  // namespace

void mark_children_of_this_run(const std::filesystem::path& data_dir) {
  if (const auto self = tree::identity_of(::getpid()); self && !self->boot_id.empty())
    common::set_child_mark(mark_of(data_dir, *self));
}

asio::awaitable<void> end_former_agent_processes(std::filesystem::path data_dir) {
  auto sweep = [&data_dir] { return registry::end_recorded_processes(data_dir, kEndLimit); };
  std::expected<registry::RecordedProcessesEnded, runtime::IoError> ended;
  ended = co_await common::async::run_blocking(sweep);
  report(ended, data_dir);
  // What left the agents' trees (and so their entries) still bears the mark.
  auto marked = [&data_dir] {
    const auto found = marked_by_former_runs(data_dir);
    const auto left = tree::end_trees(found, kEndLimit);
    return std::make_pair(found.size(), left);
  };
  std::pair<std::size_t, std::vector<pid_t>> swept;
  swept = co_await common::async::run_blocking(marked);
  if (swept.first > 0) logger()->info("processes marked by a former run ended processes={}", swept.first);
  if (!swept.second.empty())
    logger()->warn("processes marked by a former run could not be ended pids={}",
                   fmt::join(swept.second, ","));
}

asio::awaitable<void> reap_adopted_orphans() {
  std::function<void()> reap = [] { (void)common::reap_adopted_children(); };
  co_await common::async::run_periodic(kReapInterval, std::move(reap));
}

asio::awaitable<void> end_remaining_processes(std::filesystem::path data_dir) {
  auto end_all = [&data_dir] {
    std::vector<tree::ProcessIdentity> children;
    for (const pid_t child : tree::children_of(::getpid())) {
      if (auto identity = tree::identity_of(child)) children.push_back(std::move(*identity));
    }
    const auto left = tree::end_trees(children, kEndLimit);
    (void)common::reap_adopted_children();
    if (!left.empty())
      logger()->warn("processes below the server could not be ended pids={}", fmt::join(left, ","));
    return registry::end_recorded_processes(data_dir, kEndLimit);
  };
  std::expected<registry::RecordedProcessesEnded, runtime::IoError> ended;
  ended = co_await common::async::run_blocking(end_all);
  if (!ended) report(ended, data_dir);
}

}  // namespace mirbex::app
