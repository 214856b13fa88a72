// SIGINT or SIGTERM while the server starts: the start-up ends at its next
// step, logs why, releases what it holds (the data-folder lock last) and the
// process exits 0. Driven from outside at the steps a test can hold still
// (the data-folder lock, the database's start-up lock, the latter while the
// login shell asked for PATH beside the start-up hangs), and in-process at
// every step of the server's own start-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "commands/cmd_server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace {

using namespace mirbex::app::testing;
namespace fs = std::filesystem;

// True when nobody holds the data-folder lock of `data` (or there is none).
bool signal_lock_free(const fs::path& data) {
  const int fd = ::open((data / "mirbex-backend.lock").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A lock held by this process on `path` (created when missing).
struct HeldLock {
  explicit HeldLock(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { ::close(fd); }
  int fd;
};

// True when process `pid` has `path` open.
bool signal_has_open(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code read_ec;
    if (fs::read_symlink(entry.path(), read_ec) == path) return true;
  }
  return false;
}

}  // namespace

TEST(StartupSignal, EndsTheStartUpAtTheNextStepAndExitsZero) {
  struct Case {
    const char* name;
    int signal;
    std::string next_step;
    bool ready_line;  // the port was announced before the signal
  };
  const Case cases[] = {
      // The login shell asked for PATH hangs beside the start-up, which
      // does not wait for it and waits for the database: the shell goes
      // with the start-up. The port is announced only once the database is
      // open, and a signal meanwhile ends the start without the line.
      {"login shell", SIGTERM, "services.init", false},
      // Waiting for another backend to let the data folder go.
      {"data-folder lock", SIGINT, "bind.listener", false},
      // The database's start-up lock held by another opener.
      {"database start-up", SIGTERM, "services.init", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mirbex::common::testing::TempDir tmp("mirbex-core-signal");
    const auto data = tmp.path / "data";
    fs::create_directories(data);
    const auto shell = tmp.path / "shell.sh";
    const auto asked = tmp.path / "asked";
    std::ofstream(shell) << "#!/bin/sh\necho $$ > '" << asked.string() << "'\nexec sleep 60\n";
    fs::permissions(shell, fs::perms::owner_all);
    std::unique_ptr<HeldLock> held;
    const std::string_view name = c.name;
    if (name == "data-folder lock") held = std::make_unique<HeldLock>(data / "mirbex-backend.lock");
    if (name == "database start-up" || name == "login shell")
      held = std::make_unique<HeldLock>(data / "mirbex-backend.db.migrate.lock");

    std::vector<std::string> env;
    if (name == "login shell") env.push_back("SHELL=" + shell.string());
    Child child({"--port", "0", "--data-dir", data.string()}, env);
    bool ready = false;
    // Wait until the start-up stands at the step: the shell has run, or the
    // server has the lock file open (it then waits for the lock).
    if (name == "data-folder lock") {
      ASSERT_TRUE(mirbex::common::testing::wait_until(
          [&] { return signal_has_open(child.pid(), data / "mirbex-backend.lock"); }, 60s));
    } else {
      ASSERT_TRUE(mirbex::common::testing::wait_until(
          [&] { return signal_has_open(child.pid(), data / "mirbex-backend.db.migrate.lock"); }, 60s));
    }
    pid_t shell_pid = 0;
    if (name == "login shell") {
      ASSERT_TRUE(mirbex::common::testing::wait_until(
          [&] { return (std::ifstream(asked) >> shell_pid) && shell_pid > 0; }, 60s));
    }
    child.signal(c.signal);
    held.reset();  // the step can finish now
    const std::string out = child.read_all_stdout();
    EXPECT_EQ(child.wait_exit(), 0) << child.read_all_stderr();
    ready = ready || out.find("MIRBEX_CORE_LISTENING") != std::string::npos;
    EXPECT_EQ(ready, c.ready_line) << out;
    EXPECT_EQ(out.find("Server listening on"), std::string::npos) << out;
    const auto log = backend_log_text(data / "logs");
    const std::string signal_name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(log.find(R"({"message":"Received )" + signal_name +
                       R"( during start-up, shutting down...","next_step":")" + c.next_step + "\"}"),
              std::string::npos)
        << log;
    EXPECT_TRUE(signal_lock_free(data));
    if (shell_pid > 0) {
      EXPECT_TRUE(mirbex::common::testing::wait_process_gone(shell_pid));
    }
  }
}

// The server's own start-up asked at each step: it ends there, never serves,
// and its shutdown releases the port, the database and the services.
TEST(StartupSignal, TheServerEndsBeforeEachOfItsSteps) {
  const std::vector<std::string> steps = {"data.init", "services.init", "router.build", "server.serve"};
  for (std::size_t stop_at = 0; stop_at < steps.size(); ++stop_at) {
    SCOPED_TRACE(steps[stop_at]);
    const mirbex::common::testing::TempDir tmp("mirbex-core-signal");
    mirbex::common::async::Runtime runtime(2);
    mirbex::app::AppConfig config;
    config.port = 0;
    config.data_dir = tmp.path / "data";
    config.work_dir = config.data_dir;
    std::size_t asked = 0;
    auto stop = [&]() { return asked++ == stop_at ? SIGTERM : 0; };
    auto created = runtime.block_on(mirbex::app::AppServer::create(config, nullptr, stop));
    ASSERT_TRUE(created) << created.error().stderr_line();
    auto& app = *created;
    EXPECT_EQ(app->stopped_by(), SIGTERM);
    EXPECT_EQ(app->stopped_before(), steps[stop_at]);
    EXPECT_EQ(asked, stop_at + 1);
    EXPECT_EQ(fs::exists(config.data_dir / "mirbex-backend.db"), stop_at >= 1);
    // A new installation's data key is on the disk before anything can be
    // sealed with it: written with its database, one sync making both
    // durable (its JWT secret is written once it serves).
    EXPECT_EQ(fs::exists(config.data_dir / "data-key"), stop_at >= 1);
    const auto port = app->local_endpoint().port();
    runtime.block_on(app->shutdown());
    app.reset();
    // The port is free again.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor again(io);
    boost::system::error_code ec;
    again.open(boost::asio::ip::tcp::v4(), ec);
    again.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}
