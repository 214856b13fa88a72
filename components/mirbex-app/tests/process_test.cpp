// The real mirbex-core executable: ready line, health, signals, exit codes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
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
    if (out_ >= 0) ::close(out_);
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
  pid_t pid() const { return pid_; }

  // The parent goes away from the other end of standard output.
  void close_stdout() {
    ::close(out_);
    out_ = -1;
  }

  // Fills the pipe of the child's standard output to the brim through a
  // descriptor of our own (the child's stays blocking): from now on nobody
  // reads it, and the child's next write to it would wait for good.
  bool fill_stdout() {
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd/1";
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string chunk(4096, '.');
    std::size_t total = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total > 0;
  }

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

// A WebSocket session on a raw socket, enough to tell that the server still
// runs it: a ping is answered with a pong while the session reads.
class RawWebSocket {
 public:
  explicit RawWebSocket(unsigned short port) : conn_(port) {
    const auto reply = conn_.request("GET", "/ws", {},
                                     {{"Upgrade", "websocket"},
                                      {"Connection", "Upgrade"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"Sec-WebSocket-Version", "13"}});
    upgraded_ = reply.status == 101;
  }
  bool upgraded() const { return upgraded_; }

  // Sends a ping carrying `payload` (masked with a zero key, as a client
  // must mask); true when the pong with the same payload comes back.
  bool ping(const std::string& payload) {
    std::string frame = {'\x89', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    frame += payload;
    conn_.write_raw(frame);
    const std::string expected = std::string{'\x8a', static_cast<char>(payload.size())} + payload;
    std::string got;
    const int fd = conn_.socket().native_handle();
    while (got.size() < expected.size()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[64];
      const auto n = ::recv(fd, buf, std::min(sizeof buf, expected.size() - got.size()), 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got == expected;
  }

  // Ends the session from this side without a closing handshake.
  void drop() {
    boost::system::error_code ec;
    conn_.socket().close(ec);
  }

 private:
  mirbex::http::testing::Connection conn_;
  bool upgraded_ = false;
};

struct Started {
  std::unique_ptr<Child> child;
  unsigned short port = 0;
};

// A server on a free port in `data`, serving once this returns.
Started start_server(const std::filesystem::path& data) {
  Started s{std::make_unique<Child>(std::vector<std::string>{"--port", "0", "--data-dir", data.string()})};
  const auto line = s.child->read_line_starting("MIRBEX_CORE_LISTENING");
  EXPECT_TRUE(line.has_value());
  if (line) s.port = port_of(*line);
  EXPECT_NE(s.port, 0);
  EXPECT_TRUE(s.port != 0 && wait_healthy(s.port));
  return s;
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
    EXPECT_EQ(health.body, std::string(R"({"status":"ok","version":")") + mirbex::app::kVersion +
                               R"(","build_time":")" + mirbex::app::kBuildTime + R"("})");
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

// Whatever the parent does with the other end of standard output, requests
// are answered and SIGTERM ends the process cleanly ("Received SIGTERM,
// shutting down..." and later lines go to that end):
// - the reader went away (`mirbex-core ... | grep -m1 MIRBEX_CORE_LISTENING`):
//   every write meets a closed pipe;
// - the parent never reads: the pipe is full and every write to it would
//   wait for good; the exit does not wait for it either.
TEST(Process, StandardOutputGoneOrNeverReadHoldsUpNeitherServingNorTheExit) {
  struct Case {
    const char* name;
    void (*parent)(Child&);
  };
  const Case cases[] = {
      {"reader gone", [](Child& c) { c.close_stdout(); }},
      {"never read", [](Child& c) { ASSERT_TRUE(c.fill_stdout()); }},
  };
  for (const auto& c : cases) {
    const auto data = temp_path();
    auto server = start_server(data);
    ASSERT_NE(server.port, 0) << c.name;
    c.parent(*server.child);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(mirbex::http::testing::send_request(server.port, "GET", "/health").status, 200) << c.name;
    }
    server.child->signal(SIGTERM);
    EXPECT_EQ(server.child->wait_exit(), 0) << c.name;
    std::filesystem::remove_all(data);
  }
}

// Two event sockets wait on the bus; the older one goes away (its wait is
// cancelled while the younger one still waits). The server stays up, the
// younger session still runs, and SIGTERM with several sessions open ends the
// process cleanly.
TEST(Process, ClosingTheOlderOfTwoEventSocketsLeavesTheServerAndTheOtherSessionUp) {
  const auto data = temp_path();
  auto server = start_server(data);
  ASSERT_NE(server.port, 0);
  RawWebSocket older(server.port);
  RawWebSocket younger(server.port);
  ASSERT_TRUE(older.upgraded() && younger.upgraded());
  // A pong means the session reads, so its bus wait has begun.
  ASSERT_TRUE(older.ping("one"));
  ASSERT_TRUE(younger.ping("two"));
  older.drop();
  EXPECT_TRUE(wait_healthy(server.port));
  EXPECT_TRUE(younger.ping("three"));
  RawWebSocket third(server.port);
  ASSERT_TRUE(third.upgraded());
  EXPECT_TRUE(third.ping("four"));
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
  std::filesystem::remove_all(data);
}

// Started with a low soft limit of open files (as many desktop sessions set
// it), the server raises it towards the hard limit, at most to 4096.
TEST(Process, RaisesALowOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto data = temp_path();
  auto server = start_server(data);  // inherits the low limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(server.port, 0);
  rlimit seen{};
  ASSERT_EQ(::prlimit(server.child->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, std::min<rlim_t>(saved.rlim_max, 4096));
  EXPECT_EQ(seen.rlim_max, saved.rlim_max);
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
  std::filesystem::remove_all(data);
}
