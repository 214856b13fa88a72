// The real executable's stop is bounded from its first signal. A stop held by
// a step that cannot end (the start-up waiting for the database's start-up
// lock, which another process never lets go) ends the process within the
// bound with the stop's status and a line that names the step; a second
// signal ends it at once the same way; a stop held by a hung child (an MCP
// server that never answers the connection test a request waits on) ends
// within the bound by its own steps, the one that held it logged with its
// time. The former run's sweep, asked to stop, ends nothing more.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/data_dir_lock.hpp"
#include "bootstrap/former_run.hpp"
#include "bootstrap/stop_bound.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace stop_bound_tests {

using namespace mirbex::app::testing::e2e;
using namespace mirbex::app::testing;
namespace common = mirbex::common;
using mirbex::Json;
using Clock = std::chrono::steady_clock;

// How far past the bound a loaded machine may end the process (its watcher
// thread waits for a CPU like everything else).
constexpr auto kLate = std::chrono::seconds(15);

// A lock held by this process on `path` (created when missing), as another
// opener of the database holds it.
struct HeldLock {
  explicit HeldLock(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { ::close(fd); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  int fd;
};

bool has_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    if (fs::read_symlink(entry.path(), read_ec) == path) return true;
  }
  return false;
}

// Whether `signal` waits to be taken by `pid` (its set of signals pending
// for the process or one of its threads holds it).
bool pending(pid_t pid, int signal) {
  const auto holds = [signal](const std::string& mask) {
    return (std::stoull(mask, nullptr, 16) >> (signal - 1) & 1) != 0;
  };
  bool found = false;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) found |= holds(line.substr(8));
    }
  }
  return found;
}

// The stop's last line: what ended it and the step that held it.
struct Ended {
  std::string why;
  std::string step;
};

std::optional<Ended> last_line_of(const std::string& err) {
  const std::string marker = "; ending the process step=";
  const auto at = err.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto from = err.rfind("mirbex-core: ", at);
  if (from == std::string::npos) return std::nullopt;
  const auto step_at = at + marker.size();
  const auto step_end = err.find(" held_ms=", step_at);
  return Ended{err.substr(from + 13, at - from - 13), err.substr(step_at, step_end - step_at)};
}

// The start-up waits for the database's start-up lock, which another opener
// never lets go: a SIGTERM there ends the process within the bound from the
// signal, with exit 0 and the step named, the data folder let go; a second
// SIGTERM, once the first was taken, ends it at once.
TEST(StopBound, AStopHeldByAStepThatCannotEndEndsWithinTheBoundNamingTheStep) {
  struct Case {
    const char* name;
    bool second_signal;
    std::string why;
  };
  const Case cases[] = {
      {"the bound", false,
       "the stop did not end within " + std::to_string(mirbex::app::kStopBound.count()) + " s"},
      {"a second signal", true, "a second signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::testing::TempDir tmp("mirbex-stop-bound");
    const auto data = tmp.path / "data";
    fs::create_directories(data);
    HeldLock held(data / "mirbex-backend.db.migrate.lock");
    Child child({"--port", "0", "--data-dir", data.string()});
    ASSERT_TRUE(common::testing::wait_until(
        [&] { return has_open(child.pid(), data / "mirbex-backend.db.migrate.lock"); }, 60s));
    const auto signalled = Clock::now();
    child.signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(common::testing::wait_until([&] { return !pending(child.pid(), SIGTERM); }, 60s));
      child.signal(SIGTERM);
    }
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), 0) << err;
    const auto took = Clock::now() - signalled;
    if (c.second_signal) {
      EXPECT_LT(took, mirbex::app::kStopBound) << "the second signal ended it at once";
    } else {
      EXPECT_GE(took, mirbex::app::kStopBound - 1s);
      EXPECT_LT(took, mirbex::app::kStopBound + kLate);
    }
    const auto ended = last_line_of(err);
    ASSERT_TRUE(ended.has_value()) << err;
    EXPECT_EQ(ended->why, c.why) << err;
    EXPECT_EQ(ended->step, "start-up") << err;
    const auto log = backend_log_text(data / "logs");
    EXPECT_NE(log.find("shutdown: ending the process before the stop ended"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("step":"start-up")"), std::string::npos) << log;
    // The data folder is free for the next start, within the wait that
    // start gives a holder that is going. (A process the server was starting
    // as it ended holds the server's descriptors until its exec, a moment
    // more on a loaded machine; one that never lets go still fails here.)
    const int fd = ::open((data / "mirbex-backend.lock").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const mirbex::app::DataDirLockTiming next_start;
    EXPECT_TRUE(common::testing::wait_until([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; },
                                            next_start.pause * next_start.max_waits));
    ::close(fd);
  }
}

// A started server whose one request waits on a hung child
// (hold_a_request_on_a_hung_mcp_server), the child's pid known.
struct HeldByAHungChild {
  explicit HeldByAHungChild(const char* name) : tmp(name), server(tmp.path, {"HOME=" + home().string()}) {}
  fs::path home() const {
    fs::create_directories(tmp.path / "home");
    return tmp.path / "home";
  }
  void start() {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(server.start());
    const auto pid_file = tmp.path / "mcp.pid";
    busy = hold_a_request_on_a_hung_mcp_server(server, pid_file);
    ASSERT_TRUE(
        common::testing::wait_until([&] { return (std::ifstream(pid_file) >> mcp) && mcp > 0; }, 60s));
  }
  common::testing::TempDir tmp;
  CoreServer server;
  std::future<Reply> busy;
  pid_t mcp = 0;
};

// A request waiting on a connection test whose MCP server never answers (a
// hung child): the stop ends by itself within the bound (the drain gives
// the request its grace, the test's child is ended), exit 0, and the steps
// that held it past a second are logged with their time.
TEST(StopBound, AStopHeldByAHungChildEndsWithinTheBoundAndLogsTheStepsThatHeldIt) {
  HeldByAHungChild held_server("mirbex-stop-bound-child");
  ASSERT_NO_FATAL_FAILURE(held_server.start());
  auto& server = held_server.server;
  auto& busy = held_server.busy;
  const pid_t mcp = held_server.mcp;
  const auto signalled = Clock::now();
  server.stop();  // SIGTERM; exit 0 expected
  const auto took = Clock::now() - signalled;
  EXPECT_LT(took, mirbex::app::kStopBound + kLate);
  ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(common::testing::wait_process_gone(mcp, 60000));
  std::istringstream lines(backend_log_text(server.data() / "logs"));
  std::vector<std::string> held;
  for (std::string line; std::getline(lines, line);) {
    const Json entry = json_of(line);
    if (!entry.is_object() || !entry["fields"].is_object()) continue;
    const Json& fields = entry["fields"];
    EXPECT_NE(fields.value("message", ""), "shutdown: ending the process before the stop ended") << line;
    if (fields.value("message", "") != "shutdown: step ended") continue;
    const Json& elapsed = fields["elapsed_ms"];
    EXPECT_GT(elapsed.is_string() ? std::stoll(elapsed.get<std::string>()) : elapsed.get<std::int64_t>(),
              1000)
        << line;
    held.push_back(fields.value("step", ""));
  }
  // The request's grace held the drain of the connections, within the stop.
  EXPECT_NE(std::ranges::find(held, "http server"), held.end()) << ::testing::PrintToString(held);
  EXPECT_NE(std::ranges::find(held, "stop"), held.end()) << ::testing::PrintToString(held);
}

// The stop's lines are in the log's file while the stop still runs (held by
// a request that waits on a hung child), not only once it has ended: a file
// system that stops taking writes, or the bound, cannot take them away.
TEST(StopBound, TheStopsLinesReachTheLogFileWhileTheStopRuns) {
  HeldByAHungChild held_server("mirbex-stop-bound-lines");
  ASSERT_NO_FATAL_FAILURE(held_server.start());
  auto& server = held_server.server;
  auto& busy = held_server.busy;
  const auto core = common::process_tree::identity_of(server.pid());
  ASSERT_TRUE(core);
  ASSERT_TRUE(server.signal(SIGTERM));
  const std::vector<std::string> wanted = {"\"Received SIGTERM, shutting down...\"", "\"shutdown: stopping\"",
                                           "\"module\":\"conversation\""};
  std::string log;
  ASSERT_TRUE(common::testing::wait_until(
      [&] {
        log = backend_log_text(server.data() / "logs");
        return std::ranges::all_of(wanted, [&](const auto& text) { return log.contains(text); });
      },
      60s))
      << log;
  // The stop is still held: the request is unanswered and the process runs.
  EXPECT_NE(busy.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(common::process_tree::still_runs(*core));
  EXPECT_FALSE(log.contains("Server shut down gracefully")) << log;
  server.stop();  // a second SIGTERM: the process ends at once
  ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
}

// The same hung child, and a second SIGTERM once the first was taken: the
// process ends at once, and its children are gone by then (the keeper's
// sweep, which would end them only after the server's end, is not waited
// for).
TEST(StopBound, ASecondSignalEndsTheChildrenBeforeTheProcess) {
  HeldByAHungChild held_server("mirbex-stop-bound-again");
  ASSERT_NO_FATAL_FAILURE(held_server.start());
  auto& server = held_server.server;
  auto& busy = held_server.busy;
  const pid_t mcp = held_server.mcp;
  const auto child = common::process_tree::identity_of(mcp);
  const auto core = common::process_tree::identity_of(server.pid());
  ASSERT_TRUE(child && core);
  ASSERT_TRUE(server.signal(SIGTERM));
  ASSERT_TRUE(common::testing::wait_until([&] { return !pending(server.pid(), SIGTERM); }, 60s));
  ASSERT_TRUE(common::process_tree::still_runs(*child)) << "the first signal's stop ended the child already";
  ASSERT_TRUE(server.signal(SIGTERM));
  // (Ended, the server is a zombie of this process until the test lets go of it.)
  ASSERT_TRUE(common::testing::wait_until([&] { return !common::process_tree::still_runs(*core); }, 60s));
  EXPECT_FALSE(common::process_tree::still_runs(*child)) << "the hung child outlived the server";
  ASSERT_EQ(busy.wait_for(60s), std::future_status::ready);
}

// The former run's sweep asked to stop before it begins: it ends nothing (a
// process its record names runs on, for the next start to end) and says so.
TEST(StopBound, TheFormerRunsSweepAskedToStopEndsNothingMore) {
  common::testing::LogCapture log("mirbex_core::commands::cmd_server");
  const common::testing::TempDir tmp("mirbex-stop-bound-sweep");
  common::async::Runtime rt(2);
  common::ChildCommand command{"/bin/sleep", {"600"}};
  auto child = common::ChildProcess::spawn(rt.executor(), command);
  ASSERT_TRUE(child.has_value());
  const auto identity = common::process_tree::identity_of(child->pid());
  ASSERT_TRUE(identity.has_value());
  mirbex::app::FormerRun former;
  former.recorded.push_back(*identity);
  auto stop = std::make_shared<std::atomic<bool>>(true);
  rt.block_on(mirbex::app::end_former_run_leftovers(tmp.path, std::move(former), stop));
  EXPECT_TRUE(common::process_tree::still_runs(*identity)) << "the sweep ended a process after its stop";
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("the former run's sweep stopped with the server") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  child->kill_group();
  rt.block_on(child->end());
}

}  // namespace stop_bound_tests
