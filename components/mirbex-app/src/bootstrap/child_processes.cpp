#include "bootstrap/child_processes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/ai_agent/manager/process_registry.hpp"
#include "mirbex/common/async/periodic.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/run_mark.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

namespace registry = ai_agent::process_registry;
namespace tree = common::process_tree;

// How long the processes being ended may take to be gone.
constexpr std::chrono::milliseconds kEndLimit{3000};
// How long the keeper waits, once its input has ended, for the server to be
// gone (its descriptors close just before it ends).
constexpr std::chrono::milliseconds kServerGoneLimit{5000};
// How many times the keeper looks again for marked processes: one started
// while the first were ended (a double fork under way) is found next time.
constexpr int kKeeperRounds = 8;
// How often the orphans the server adopted are looked at.
constexpr std::chrono::seconds kReapInterval{1};

// The processes marked by a former run over `data_dir` whose server no
// longer runs (`self` left out).
std::vector<tree::ProcessIdentity> marked_by_former_runs(const std::filesystem::path& data_dir,
                                                         pid_t self = 0,
                                                         const std::function<bool()>& stop = {}) {
  std::vector<tree::ProcessIdentity> out;
  const auto folder = common::data_folder_key(data_dir);
  for (const auto& [pid, value] : tree::processes_with_variable(common::kChildMarkVariable, stop)) {
    const auto mark = common::read_run_mark(value);
    if (pid == self || !mark || mark->folder != folder || tree::still_runs(mark->server)) continue;
    if (auto identity = tree::identity_of(pid)) out.push_back(std::move(*identity));
  }
  return out;
}

// The record of the children of the run over `data_dir`.
std::filesystem::path children_record(const std::filesystem::path& data_dir) {
  return data_dir / "runtime" / "child-processes";
}

// The children the record of the run over `data_dir` names that still run
// (`self` left out); a refused record is logged and read as empty. With
// `written_by`, only that server's record counts.
std::vector<tree::ProcessIdentity> recorded_by_former_run(
    const std::filesystem::path& data_dir, pid_t self = 0,
    const std::optional<tree::ProcessIdentity>& written_by = std::nullopt) {
  std::vector<tree::ProcessIdentity> out;
  const auto path = children_record(data_dir);
  auto recorded = common::read_children_record(path, written_by);
  if (!recorded) {
    logger()->warn("child process record refused (not a regular file) path={} error={}", path.string(),
                   recorded.error().message());
    return out;
  }
  const auto folder = common::data_folder_key(data_dir);
  for (auto& child : *recorded) {
    // The record names reapers and the keeper of a run over this folder
    // (marked so as they started, which nothing of a job can change): a line
    // that names any other process (a job may append to the record) is not
    // the server's.
    if (child.pid != self && common::started_over(child, folder)) out.push_back(std::move(child));
  }
  return out;
}

// What a run over `data_dir` that is gone left running, as the kernel
// reports it: the children its record names that still run (each one's
// tree below it, its groups and sessions), the processes that still carry
// its mark, and what is still in the groups of its jobs' programs (a job
// that killed its reaper and the server leaves there, at init, what
// cleared its environment) (`self` left out). The record read is that of
// `server`'s run alone: a later run over the folder may have written its
// own in its place, whose children are that live run's.
std::vector<tree::ProcessIdentity> left_by_former_runs(const std::filesystem::path& data_dir, pid_t self,
                                                       const tree::ProcessIdentity& server) {
  auto out = marked_by_former_runs(data_dir, self);
  auto recorded = recorded_by_former_run(data_dir, self, server);
  out.insert(out.end(), recorded.begin(), recorded.end());
  for (auto& grouped : common::left_in_recorded_groups(children_record(data_dir), server))
    if (grouped.pid != self) out.push_back(std::move(grouped));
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
    common::set_child_mark(common::run_mark_of(data_dir, *self));
}

FormerRun read_former_run(const std::filesystem::path& data_dir) {
  // (Two small files, the agents' registry and the former record, read
  // before this run's record takes its place; nothing is written or synced,
  // nothing of other processes read.)
  FormerRun former;
  if (auto registry = registry::read_registry_file(registry::registry_path(data_dir)); registry) {
    former.agents = std::move(registry->processes);
  } else {
    logger()->warn("agent process registry could not be swept path={} error={}",
                   registry::registry_path(data_dir).string(), registry.error().text);
  }
  former.recorded = recorded_by_former_run(data_dir);
  // This run's children are recorded from now on (in a file written anew).
  const auto record = children_record(data_dir);
  if (!common::create_private_directories(record.parent_path()) || !common::record_children_in(record))
    logger()->warn("child processes cannot be recorded path={}", record.string());
  return former;
}

asio::awaitable<void> end_former_run_leftovers(std::filesystem::path data_dir, FormerRun former,
                                               std::shared_ptr<const std::atomic<bool>> stop) {
  const std::function<bool()> stopped = [stop] { return stop->load(); };
  const auto left_to_the_next_start = [] {
    logger()->info("the former run's sweep stopped with the server; what it left is ended at the next start");
  };
  if (stopped()) {
    left_to_the_next_start();
    co_return;
  }
  // First what the agents of a server killed outright still run, as their
  // entries say (one whose group still has a process takes a look at every
  // process: here, off the serving roads).
  auto agents = [&data_dir, &former] {
    return registry::end_registered_entries(data_dir, former.agents, kEndLimit);
  };
  std::expected<registry::RecordedProcessesEnded, runtime::IoError> ended;
  ended = co_await common::async::run_blocking(agents);
  report(ended, data_dir);
  if (stopped()) {
    left_to_the_next_start();
    co_return;
  }
  auto leftovers = [&data_dir, &former, &stopped] {
    const std::size_t groups = common::end_job_groups_left();
    // What left a recorded child's tree is in its group or session, or
    // still bears the mark, unless jobs are contained (then it is in the
    // job's group).
    // (The record on disk is this run's by now: the former one was read
    // before this run started any child.)
    const bool contained = common::jobs_contained();
    auto found = std::move(former.recorded);
    std::erase_if(found, [](const tree::ProcessIdentity& child) { return !tree::still_runs(child); });
    if (!contained) {
      // (The look at every process's environment, the long part, stops
      // when the server does; nothing found is ended then.)
      auto marked = marked_by_former_runs(data_dir, 0, stopped);
      if (stopped()) return std::make_tuple(groups, std::size_t{0}, std::vector<pid_t>{}, true);
      found.insert(found.end(), std::make_move_iterator(marked.begin()),
                   std::make_move_iterator(marked.end()));
    }
    const auto left = contained ? tree::end_trees(found, kEndLimit) : tree::end_jobs(found, kEndLimit);
    return std::make_tuple(groups, found.size(), left, false);
  };
  std::tuple<std::size_t, std::size_t, std::vector<pid_t>, bool> swept;
  swept = co_await common::async::run_blocking(leftovers);
  const auto& [groups, found, left, cut] = swept;
  if (groups > 0) logger()->info("job groups of a former run ended groups={}", groups);
  if (found > 0) logger()->info("processes of a former run ended processes={}", found);
  if (!left.empty())
    logger()->warn("processes of a former run could not be ended pids={}", fmt::join(left, ","));
  if (cut) left_to_the_next_start();
}

asio::awaitable<void> reap_adopted_orphans() {
  // A process that has just started has adopted nothing yet (only what its
  // own children leave reaches it): the first look comes a period later,
  // not on the way to the first answer (it reads a file of each thread).
  asio::steady_timer first(co_await asio::this_coro::executor, kReapInterval);
  co_await first.async_wait(asio::use_awaitable);
  std::function<void()> reap = [] { (void)common::end_adopted_orphans(); };
  co_await common::async::run_periodic(kReapInterval, std::move(reap));
}

namespace {

// What runs below the server and ends with it. What was handed off (a
// terminal, an application the opener started) is the user's and outlives
// the server.
std::vector<tree::ProcessIdentity> children_to_end() {
  std::vector<tree::ProcessIdentity> children;
  for (const pid_t child : tree::children_of(::getpid())) {
    if (common::is_handed_off(child)) continue;
    if (auto identity = tree::identity_of(child)) children.push_back(std::move(*identity));
  }
  return children;
}

}  // namespace

void end_children_at_once(std::chrono::milliseconds limit) {
  (void)tree::end_trees(children_to_end(), limit);
}

asio::awaitable<void> end_remaining_processes(std::filesystem::path data_dir) {
  auto end_all = [&data_dir] {
    const auto left = tree::end_trees(children_to_end(), kEndLimit);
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

namespace mirbex::app {

std::optional<common::ChildProcess> start_child_keeper(const asio::any_io_executor& executor,
                                                       const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logger()->warn("child keeper not started error={}", ec.message());
    return std::nullopt;
  }
  common::ChildCommand command;
  command.program = self.string();
  command.args = {std::string(kKeeperCommand), std::filesystem::absolute(data_dir, ec).string()};
  command.env_cleared = true;  // the run's mark still reaches it
  command.reaper = false;      // the server is its parent, whose end it waits for
  command.stdin_mode = common::ChildStdio::Pipe;
  command.stdout_mode = common::ChildStdio::Null;
  command.stderr_mode = common::ChildStdio::Null;
  command.past_hold = true;  // the child that the start's hold waits for
  auto keeper = common::ChildProcess::spawn(executor, command);
  if (!keeper) {
    logger()->warn("child keeper not started error={}", keeper.error().message());
    return std::nullopt;
  }
  return std::move(*keeper);
}

KeeperStart::KeeperStart(asio::any_io_executor executor, std::filesystem::path data_dir,
                         std::shared_ptr<common::ChildStartHold> hold)
    : executor_(std::move(executor)), data_dir_(std::move(data_dir)), hold_(std::move(hold)) {}

void KeeperStart::begin_when_waited_for() {
  // (Dropped with this, the hold lets go: nothing waits for a start that
  // can no longer run.)
  hold_->when_waited_for([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    try {
      self->run();
    } catch (const std::exception& e) {
      // (The waiting start goes on: the hold was let go.)
      logger()->warn("child keeper not started error={}", e.what());
    }
  });
}

void KeeperStart::run() {
  std::call_once(once_, [this] {
    // Let go however this ends: a start that failed holds nothing back.
    struct LetGo {
      common::ChildStartHold& hold;
      ~LetGo() { hold.let_go(); }
    } let_go{*hold_};
    former_ = read_former_run(data_dir_);
    keeper_ = start_child_keeper(executor_, data_dir_);
  });
}

asio::awaitable<void> KeeperStart::run_on_pool() {
  // Once it runs, it waits for nothing a held start holds: the starts it
  // makes are past the hold, and a start that waits for the hold runs this
  // itself or waits for its end.
  auto start = [self = shared_from_this()] { self->run(); };
  co_await common::async::run_blocking(start);
}

FormerRun KeeperStart::take_former() { return std::exchange(former_, FormerRun{}); }

namespace {

// The server a keeper keeps, taken before its wait (its parent until it is
// gone), and a pidfd of it (or -1): plain values, constant-initialised, so
// that the wait below may run before the executable's static initialisers.
pid_t kept_server = 0;
int kept_server_fd = -1;

// The keeper's wait: until its standard input ends, the server's end of
// the pipe closed. System calls only.
void keep_until_input_ends() {
  if (kept_server != 0) return;
  // The server's end is what this process waits for: it must outlive it.
  (void)::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
  // (Started as a child subreaper, as every child is: it starts nothing.)
  kept_server = ::getppid();
  kept_server_fd = static_cast<int>(::syscall(SYS_pidfd_open, kept_server, 0));
  std::array<char, 256> ignored;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, ignored.data(), ignored.size());
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
}

// Run before main by the C library, ahead of the static initialisers: a
// start as the keeper waits there for its server's end, so that while the
// server runs it has cost only the executable's loading (the initialisers
// and main run once there is work to do; some 70 of the 330 pages a start
// touches before main are theirs).
__attribute__((constructor(101))) void keep_before_initialisers(int argc, char** argv, char** /*envp*/) {
  if (argc == 3 && argv[1] != nullptr && std::string_view(argv[1]) == kKeeperCommand) keep_until_input_ends();
}

}  // namespace

int run_child_keeper(const std::filesystem::path& data_dir) {
  keep_until_input_ends();  // (at once: done before main)
  const pid_t server = kept_server;
  common::UniqueFd server_fd(kept_server_fd);
  // The input ends as the server's descriptors close, a moment before it is
  // gone; until then its run's mark still counts as a live server's.
  if (server_fd) {
    pollfd gone{server_fd.get(), POLLIN, 0};
    while (::poll(&gone, 1, static_cast<int>(kServerGoneLimit.count())) < 0 && errno == EINTR) {
    }
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kServerGoneLimit;
    while (::getppid() == server && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Its jobs' groups, whole, where they were contained.
  (void)common::end_job_groups_left();
  // Its run, as the mark it was started with names it (none without a mark:
  // no record is then its server's).
  const char* mark_text = std::getenv(std::string(common::kChildMarkVariable).c_str());
  const auto mark = mark_text != nullptr ? common::read_run_mark(mark_text) : std::nullopt;
  const tree::ProcessIdentity own_server = mark ? mark->server : tree::ProcessIdentity{};
  // Each process is tried once (one that may not be signalled is left).
  std::set<std::pair<pid_t, std::uint64_t>> tried;
  bool waited = false;
  for (int round = 0; round < kKeeperRounds; ++round) {
    std::vector<tree::ProcessIdentity> found;
    for (auto& identity : left_by_former_runs(data_dir, ::getpid(), own_server))
      if (tried.emplace(identity.pid, identity.start_time).second) found.push_back(std::move(identity));
    if (!found.empty()) {
      (void)tree::end_jobs(found, kEndLimit);
      continue;
    }
    // A job that killed its reaper leaves its program a moment longer (its
    // parent-death signal on its way, its environment perhaps gone with its
    // memory): its group counts once it has ended. Waited for once, so that
    // lines a job appended naming live groups hold the keeper no longer.
    const auto in_doubt = common::recorded_leaders_in_doubt(children_record(data_dir), own_server);
    if (in_doubt.empty() || waited) break;
    waited = true;
    (void)tree::wait_ended(in_doubt, kEndLimit);
  }
  return 0;
}

}  // namespace mirbex::app
