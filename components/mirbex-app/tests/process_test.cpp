// The real mirbex-core executable: ready line, health, signals, exit codes.

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/small_disk.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/http/testing/client.hpp"

namespace {

using namespace mirbex::app::testing;

// A WebSocket session on a raw socket, enough to tell that the server still
// runs it: a ping is answered with a pong while the session reads.
class RawWebSocket {
 public:
  explicit RawWebSocket(unsigned short port, const std::string& token = {}) : conn_(port) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    const auto reply = conn_.request("GET", "/ws", {}, headers);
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
      if (::poll(&p, 1, 60000) <= 0) return false;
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
    const mirbex::common::testing::TempDir tmp("mirbex-core-test");
    const auto data = tmp.path / "data";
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
  }
}

TEST(Process, StartupFailuresGiveOneLineAndTheirExitCode) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto busy = holder.local_endpoint().port();
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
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
}

TEST(Process, FreshDataFolderGetsTheMigratedDatabaseBeforeServingAndKeepsItOnRestart) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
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
    EXPECT_EQ(*applied, static_cast<std::int64_t>(mirbex::db::embedded_migrations().size()));
    auto users = db->query_scalar<std::int64_t>("SELECT count(*) FROM users");
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(*users, 1);  // the system user, seeded once
    db->close();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
  }
}

// A fresh folder's session secret is written once the server serves (its
// data key before): a request past /health waits for it, and the next start
// reads the same secret and key (neither is made again).
TEST(Process, AFreshFoldersSecretIsWrittenBesideTheServingAndTheNextStartReadsTheSameKeys) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
  std::optional<std::string> first_key;
  std::optional<std::string> first_secret;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Child child({"--port", "0", "--data-dir", data.string()});
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line.has_value());
    const auto port = port_of(*line);
    ASSERT_TRUE(wait_healthy(port));
    EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/api/auth/status").status, 200);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait_exit(), 0);
    std::ifstream in(data / "data-key", std::ios::binary);
    const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(key.size(), 32U);
    auto db = mirbex::db::Database::open(data / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value());
    auto secret =
        db->query_scalar<std::string>("SELECT jwt_secret FROM users WHERE id = 'system_default_user'");
    db->close();
    ASSERT_TRUE(secret.has_value());
    ASSERT_TRUE(secret->has_value());
    EXPECT_EQ((*secret)->size(), 88U);
    if (start == 0) {
      first_key = key;
      first_secret = **secret;
    } else {
      EXPECT_EQ(key, *first_key);
      EXPECT_EQ(**secret, *first_secret);
    }
  }
}

// The ready line promises a server: a database that cannot be opened ends
// the start with its report and no line at all.
TEST(Process, DatabaseFailureEndsWithTheDatabaseStageAndNoReadyLine) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
  // A folder where the database file belongs cannot be opened, and is never
  // moved aside as a corrupt file.
  std::filesystem::create_directories(data / "mirbex-backend.db");
  Child child({"--port", "0", "--data-dir", data.string()});
  const std::string out = child.read_all_stdout();
  const std::string err = child.read_all_stderr();
  EXPECT_EQ(child.wait_exit(), 1) << err;
  EXPECT_EQ(out.find("MIRBEX_CORE_LISTENING"), std::string::npos) << out;
  EXPECT_EQ(err, "BOOTSTRAP_DATA_INIT_FAILED stage=database.open databasePath=" +
                     (data / "mirbex-backend.db").string() + ": failed to initialize application data\n");
  EXPECT_TRUE(std::filesystem::is_directory(data / "mirbex-backend.db"));
}

// A start on a data folder whose disk has no byte left: the database cannot
// be opened, so the start ends with the database's stage and prints no
// ready line (a client never reads a port nobody will serve). Once there is
// room again the next start serves the same database, with what it held.
// A server started on `data` that served, then stopped by SIGTERM.
void serve_and_stop(const std::filesystem::path& data) {
  auto s = start_server(data);
  ASSERT_NE(s.port, 0);
  s.child->signal(SIGTERM);
  ASSERT_EQ(s.child->wait_exit(), 0);
}

TEST(Process, AStartOnAFullDiskPrintsNoReadyLineAndTheNextOneFindsEverything) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
  const mirbex::common::testing::SmallDisk disk(data, 32U * 1024U * 1024U);
  if (!disk.mounted()) GTEST_SKIP() << "no small disk can be mounted here (mounting a tmpfs needs root)";
  const auto db_file = data / "mirbex-backend.db";
  ASSERT_NO_FATAL_FAILURE(serve_and_stop(data));
  {
    auto db = mirbex::db::Database::open(db_file);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(
        db->execute("INSERT INTO client_preferences (key, value, updated_at) VALUES ('kept', 'before', 1)")
            .has_value());
    db->close();
  }
  ASSERT_TRUE(disk.fill());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Child child({"--port", "0", "--data-dir", data.string()});
    const std::string out = child.read_all_stdout();
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), 1) << err;
    EXPECT_EQ(out.find("MIRBEX_CORE_LISTENING"), std::string::npos) << out;
    // The failure's one line, after the warning that a log file on the full
    // disk could not be written, where it came first.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < err.size();) {
      const auto end = err.find('\n', at);
      lines.push_back(err.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? err.size() : end + 1;
    }
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_TRUE(lines.back().starts_with("BOOTSTRAP_DATA_INIT_FAILED stage=database.")) << err;
    EXPECT_TRUE(lines.back().ends_with(": failed to initialize application data")) << err;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("warning: the log file ")) << err;
  }
  disk.unfill();
  ASSERT_NO_FATAL_FAILURE(serve_and_stop(data));
  auto db = mirbex::db::Database::open(db_file);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto kept = db->query_scalar<std::string>("SELECT value FROM client_preferences WHERE key = 'kept'");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "before");
  auto applied = db->query_scalar<std::int64_t>("SELECT count(*) FROM _sqlx_migrations WHERE success = 1");
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, static_cast<std::int64_t>(mirbex::db::embedded_migrations().size()));
  db->close();
}

// Whatever the parent does with the other end of standard output, requests
// are answered and SIGTERM ends the process cleanly ("Received SIGTERM,
// shutting down..." and later lines go to that end):
// - the reader went away (`mirbex-core ... | grep -m1 MIRBEX_CORE_LISTENING`):
//   every write meets a closed pipe;
// - the parent never reads: the pipe is full and every write to it would
//   wait for good; the exit does not wait for it either.
// The names of the child's threads, each with how many threads bear it.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

// An idle server allowed two CPUs runs the threads of the table in
// runtime.hpp, each named by its role; blocking-pool threads come and go.
TEST(Process, IdleServerThreadsAreThoseOfTheThreadTableByName) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two CPUs";
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  // The child inherits the affinity of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  auto server = start_server(tmp.path / "data");
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  ASSERT_NE(server.port, 0);
  const std::map<std::string, int> table = {
      {"mirbex-core", 1},   {"mirbex-runtime", 1},  {"mirbex-http", 2},     {"mirbex-db", 1},
      {"mirbex-log", 1},    {"mirbex-logfiles", 1}, {"mirbex-guide", 1},    {"mirbex-spawn", 1},
      {"mirbex-access", 1}, {"mirbex-stop", 1},     {"mirbex-http-acc", 1}, {"mirbex-guard", 1},
  };
  std::map<std::string, int> seen;
  const auto settled = [&] {
    seen = thread_names(server.child->pid());
    auto fixed = seen;
    fixed.erase("mirbex-blocking");
    return fixed == table;
  };
  EXPECT_TRUE(mirbex::common::testing::wait_until(settled)) << [&] {
    std::string text;
    for (const auto& [name, count] : seen) text += name + "=" + std::to_string(count) + " ";
    return text;
  }();
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
}

// On all the CPUs it may use, the server's HTTP workers follow their count
// while the shared runtime keeps its two threads (the main thread and one).
TEST(Process, TheSharedRuntimeKeepsTwoThreadsWhateverTheCpusAndHttpWorkersFollowThem) {
  const unsigned cpus = mirbex::common::async::allowed_cpu_count();
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  auto server = start_server(tmp.path / "data");
  ASSERT_NE(server.port, 0);
  std::map<std::string, int> seen;
  const auto settled = [&] {
    seen = thread_names(server.child->pid());
    return seen["mirbex-http"] == static_cast<int>(std::max(2u, cpus));
  };
  EXPECT_TRUE(mirbex::common::testing::wait_until(settled)) << seen["mirbex-http"] << " HTTP workers";
  EXPECT_EQ(seen["mirbex-core"], 1);
  EXPECT_EQ(seen["mirbex-runtime"], 1);
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
}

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
    const mirbex::common::testing::TempDir tmp("mirbex-core-test");
    const auto data = tmp.path / "data";
    auto server = start_server(data);
    ASSERT_NE(server.port, 0) << c.name;
    c.parent(*server.child);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(mirbex::http::testing::send_request(server.port, "GET", "/health").status, 200) << c.name;
    }
    server.child->signal(SIGTERM);
    EXPECT_EQ(server.child->wait_exit(), 0) << c.name;
  }
}

// Two event sockets wait on the bus; the older one goes away (its wait is
// cancelled while the younger one still waits). The server stays up, the
// younger session still runs, and SIGTERM with several sessions open ends the
// process cleanly.
TEST(Process, ClosingTheOlderOfTwoEventSocketsLeavesTheServerAndTheOtherSessionUp) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
  // The event sockets present a session token signed under the child's secret.
  mirbex::common::testing::ScopedEnv env;
  env.set("JWT_SECRET", "process-test-secret");
  const auto token = *mirbex::auth::JwtService("process-test-secret").sign("system_default_user", "admin");
  auto server = start_server(data);
  ASSERT_NE(server.port, 0);
  RawWebSocket older(server.port, token);
  RawWebSocket younger(server.port, token);
  ASSERT_TRUE(older.upgraded() && younger.upgraded());
  // A pong means the session reads, so its bus wait has begun.
  ASSERT_TRUE(older.ping("one"));
  ASSERT_TRUE(younger.ping("two"));
  older.drop();
  EXPECT_TRUE(wait_healthy(server.port));
  EXPECT_TRUE(younger.ping("three"));
  RawWebSocket third(server.port, token);
  ASSERT_TRUE(third.upgraded());
  EXPECT_TRUE(third.ping("four"));
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
}

// Started with a low soft limit of open files (as many desktop sessions set
// it), the server raises it towards the hard limit, at most to 4096.
TEST(Process, RaisesALowOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
  auto server = start_server(data);  // inherits the low limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(server.port, 0);
  rlimit seen{};
  ASSERT_EQ(::prlimit(server.child->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, std::min<rlim_t>(saved.rlim_max, 4096));
  EXPECT_EQ(seen.rlim_max, saved.rlim_max);
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
}

// One request leaves the same access entry on standard output (readable text)
// and in the day's backend file (JSON), with the same time stamp.
TEST(Process, AccessEntryReachesStandardOutputAndTheBackendFile) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-test");
  const auto data = tmp.path / "data";
  Child child({"--port", "0", "--data-dir", data.string()});
  const auto ready = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(ready.has_value());
  const auto port = port_of(*ready);
  ASSERT_TRUE(wait_healthy(port));
  // wait_healthy's own requests came first; this one asks for a path no
  // route serves, so that its entry is told apart.
  EXPECT_EQ(mirbex::http::testing::send_request(port, "GET", "/no-such-page?x=1").status, 404);
  std::optional<std::string> line;
  do {
    line = child.read_line_starting("");
  } while (line && line->find("path=/no-such-page") == std::string::npos);
  ASSERT_TRUE(line.has_value());
  const std::regex text(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) warning mirbex_app::router::trace: )"
                        R"(response method=GET path=/no-such-page status=404 latency_ms=\d+)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(*line, parts, text)) << *line;
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait_exit(), 0);

  const std::string file_text = backend_log_text(data / "logs");
  const std::string json_line =
      std::string(R"({"timestamp":")") + parts[1].str() + R"(","level":"WARN","fields":{"latency_ms":)";
  const auto at = file_text.find(json_line);
  ASSERT_NE(at, std::string::npos) << file_text;
  const auto end = file_text.find('\n', at);
  EXPECT_TRUE(std::regex_match(
      file_text.substr(at, end - at),
      std::regex(
          R"(\{"timestamp":"[^"]+","level":"WARN","fields":\{"latency_ms":\d+,"message":"response",)"
          R"("method":"GET","path":"/no-such-page","status":404\},"target":"mirbex_app::router::trace"\})")))
      << file_text.substr(at, end - at);
}
