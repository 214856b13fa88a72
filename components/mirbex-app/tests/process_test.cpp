// The real mirbex-core executable: ready line, health, signals, exit codes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/testing/client.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A child process with its standard output and error on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    args.insert(args.begin(), MIRBEX_CORE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, MIRBEX_CORE_BINARY, &actions, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output that starts with `prefix`.
  std::optional<std::string> read_line_starting(const std::string& prefix,
                                                std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = out_buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything the child writes on standard error until it closes it.
  std::string read_all_stderr() {
    std::string all;
    char buf[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const auto n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the child did not exit normally in time.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string out_buffer_;
};

std::filesystem::path temp_path() {
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         ("mirbex-core-test-" + std::to_string(rd()) + std::to_string(rd()));
}

unsigned short port_of(const std::string& ready_line) {
  std::smatch m;
  static const std::regex shape(R"(^MIRBEX_CORE_LISTENING \{"host":"127\.0\.0\.1","port":([0-9]+)\}$)");
  if (!std::regex_match(ready_line, m, shape)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

bool wait_healthy(unsigned short port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (mirbex::http::testing::send_request(port, "GET", "/health").status == 200) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(Process, PrintsTheReadyLineServesAndEndsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    const auto data = temp_path();
    Child child({"--port", "0", "--data-dir", data.string()});
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line.has_value());
    const auto port = port_of(*line);
    ASSERT_NE(port, 0) << *line;
    ASSERT_TRUE(wait_healthy(port));
    auto health = mirbex::http::testing::send_request(port, "GET", "/health");
    EXPECT_EQ(health.body, std::string(R"({"status":"ok","version":")") + mirbex::app::version() +
                               R"(","build_time":")" + mirbex::app::build_time() + R"("})");
    EXPECT_TRUE(std::filesystem::is_directory(data));
    child.signal(sig);
    EXPECT_EQ(child.wait_exit(), 0) << "signal " << sig;
    std::filesystem::remove_all(data);
  }
}

TEST(Process, StartupFailuresGiveOneLineAndTheirExitCode) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto busy = holder.local_endpoint().port();
  const auto data = temp_path();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--port", std::to_string(busy), "--data-dir", data.string()},
       3,
       "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_" + std::to_string(busy) +
           ": failed to bind HTTP listener"},
      {{"--port", "6000", "--data-dir", data.string()},
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.port port=6000: invalid startup configuration"},
      {{"--port", "65536"}, 2, ""},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), c.exit) << err;
    if (!c.line.empty()) {
      EXPECT_EQ(err, c.line + "\n");
    }
  }
  std::filesystem::remove_all(data);
}

TEST(Process, FreshDataFolderGetsTheMigratedDatabaseBeforeServingAndKeepsItOnRestart) {
  const auto data = temp_path();
  const auto db_file = data / "mirbex-backend.db";
  for (int start = 0; start < 2; ++start) {
    Child child({"--port", "0", "--data-dir", data.string()});
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line.has_value());
    const auto port = port_of(*line);
    ASSERT_NE(port, 0) << *line;
    ASSERT_TRUE(wait_healthy(port));
    // Requests are served only once the data layer is up.
    auto db = mirbex::db::Database::open(db_file);
    ASSERT_TRUE(db.has_value());
    auto applied = db->query_scalar<std::int64_t>("SELECT count(*) FROM _sqlx_migrations WHERE success = 1");
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(*applied, 32);
    auto users = db->query_scalar<std::int64_t>("SELECT count(*) FROM users");
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(*users, 1);  // the system user, seeded once
    db->close();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
  }
  std::filesystem::remove_all(data);
}

TEST(Process, DatabaseFailureAfterTheReadyLineEndsWithTheDatabaseStage) {
  const auto data = temp_path();
  // A folder where the database file belongs cannot be opened, and is never
  // moved aside as a corrupt file.
  std::filesystem::create_directories(data / "mirbex-backend.db");
  Child child({"--port", "0", "--data-dir", data.string()});
  EXPECT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  const std::string err = child.read_all_stderr();
  EXPECT_EQ(child.wait_exit(), 1) << err;
  EXPECT_EQ(err, "BOOTSTRAP_DATA_INIT_FAILED stage=database.open databasePath=" +
                     (data / "mirbex-backend.db").string() + ": failed to initialize application data\n");
  EXPECT_TRUE(std::filesystem::is_directory(data / "mirbex-backend.db"));
  std::filesystem::remove_all(data);
}
