// The real mirbex-core executable: failures by cause, the data-folder lock,
// the end of the parent process, local mode and the subcommand boundary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/testing/client.hpp"

namespace {

using namespace mirbex::app::testing;
namespace fs = std::filesystem;

// A file that does not exist gives an empty string, not a failure, so a poll may call this before
// another process has made the file.
std::string entry_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// True when nobody holds the lock of `data` (the caller takes and drops it).
bool entry_lock_free(const fs::path& data) {
  // Opened without O_CREAT, so a folder with no lock file yet gives false here, the same as a held
  // lock.
  const int fd = ::open((data / "mirbex-backend.lock").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // flock belongs to the open file description, so this fresh open conflicts with any other
  // holder, even one in this same process. LOCK_NB makes a held lock return at once instead of
  // blocking.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A status of 0 means that no complete response head came back. The head is kept in lower case,
// the body exactly as received.
struct EntryReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request with exactly the given header lines (the test client adds its
// own Host), read to the end of the connection.
EntryReply entry_request(unsigned short port, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  // The request is written by hand over a plain socket, so that a test can send a header twice or
  // leave it out.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string text = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Asking for the connection to be closed is what ends the read loop below; on a kept-alive
  // connection it would wait for more bytes.
  text += "Connection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(text));
  std::string all;
  boost::system::error_code ec;
  char buf[4096];
  // With the error code passed in, the end of the connection is a result and not an exception: the
  // last read gives 0 bytes and sets ec, which ends the loop. Bytes that arrived are appended
  // first.
  for (std::size_t n; (n = socket.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) all.append(buf, n);
  EntryReply reply;
  const auto end = all.find("\r\n\r\n");
  // The 12 characters are the shortest usable status line: "HTTP/1.1 " takes 9 and the code 3, so
  // "HTTP/1.1 403" gives substr(9, 3) = "403". Anything shorter, or without the blank line, keeps
  // status 0.
  if (all.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  // Header names are case-insensitive, so the tests search for lower-case text. The cast to
  // unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : reply.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  reply.body = all.substr(end + 4);
  return reply;
}

// 39 characters long; the start-up test above has a token of 31 characters refused.
const std::string kLocalToken = "local-token-0123456789-abcdefghijklmnop";

}  // namespace

// Each case must end by itself with its own exit code and exactly one line on stderr.
TEST(EntryProcess, StartupFailuresByCause) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  // A plain file where a folder is wanted: one case names it as the log folder, another names a
  // folder below it, which cannot be created because its parent is no directory.
  std::ofstream(tmp.path / "a-file") << "x";
  const auto keyed = tmp.path / "keyed";
  fs::create_directories(keyed);
  std::ofstream(keyed / "data-key") << "short";
  // In `env`, NAME=value sets a variable for the child, while a bare name stands for the case
  // where that variable is absent.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string line;
  };
  const auto data = (tmp.path / "data").string();
  // Invalid configuration ends with 2, a failed logging or service set-up with 1. The token of 31
  // characters gets the same line as no token at all, so the message does not tell the two apart.
  const std::vector<Case> cases = {
      {"no local token",
       {"--port", "0", "--data-dir", data, "--local"},
       {"MIRBEX_LOCAL_API_TOKEN"},
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.local_token: invalid startup configuration"},
      {"short local token",
       {"--port", "0", "--data-dir", data, "--local"},
       {"MIRBEX_LOCAL_API_TOKEN=" + std::string(31, 'a')},
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.local_token: invalid startup configuration"},
      {"log folder is a file",
       {"--port", "0", "--data-dir", data, "--log-dir", (tmp.path / "a-file").string()},
       {},
       1,
       "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.dir logDir=" + (tmp.path / "a-file").string() +
           ": failed to initialize logging"},
      {"log folder that cannot be created",
       {"--port", "0", "--data-dir", data, "--log-dir", (tmp.path / "a-file" / "logs").string()},
       {},
       1,
       "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.dir logDir=" + (tmp.path / "a-file" / "logs").string() +
           ": failed to initialize logging"},
      {"data key of the wrong length",
       {"--port", "0", "--data-dir", keyed.string()},
       {},
       1,
       "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize application services"},
  };
  for (const auto& c : cases) {
    Child child(c.args, c.env);
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), c.exit) << c.name << ": " << err;
    // The whole of stderr is compared, so one extra line of output fails the case too.
    EXPECT_EQ(err, c.line + "\n") << c.name;
  }
  // The data key is kept as it was.
  EXPECT_EQ(entry_read_file(keyed / "data-key"), "short");
}

// A second backend on a held folder waits its 15 s, then gives up with 3.
// An agent catalogue that cannot be loaded ends the start, and the log says
// so in its own words with the database's reason.
TEST(EntryProcess, AnAgentRegistryThatCannotBeHydratedIsLoggedAsSuch) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  {
    // The first start has made the database, tables and all, once it
    // answers.
    Child first({"--port", "0", "--data-dir", data.string()});
    // Port 0 lets the system choose a port, so the number is known only from this ready line.
    const auto line = first.read_line_starting("MIRBEX_CORE_LISTENING");
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(wait_healthy(port_of(*line)));
    // The first server must be gone before the test changes its database, so its clean exit is
    // awaited here.
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(60s), 0);
  }
  {
    auto db = mirbex::db::Database::open(data / "mirbex-backend.db");
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // The table is renamed and a view with only `id` and `name` takes its place. The name
    // `agent_metadata` still resolves, so the load fails at the columns it asks for, with "no such
    // column".
    ASSERT_TRUE(db->execute("ALTER TABLE agent_metadata RENAME TO agent_metadata_kept").has_value());
    ASSERT_TRUE(
        db->execute("CREATE VIEW agent_metadata AS SELECT id, name FROM agent_metadata_kept").has_value());
    // Closed before the next start, so that the child does not share the database with this
    // connection.
    db->close();
  }
  Child child({"--port", "0", "--data-dir", data.string()});
  // The cause is expected on stdout, where the log goes, while stderr carries only the general
  // start-up line.
  const std::string out = child.read_all_stdout();
  const std::string err = child.read_all_stderr();
  EXPECT_EQ(child.wait_exit(60s), 1) << err;
  EXPECT_EQ(err,
            "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize application services\n");
  EXPECT_NE(out.find("error=Failed to hydrate agent registry: "), std::string::npos) << out;
  EXPECT_NE(out.find("no such column"), std::string::npos) << out;
}

// The test itself plays the other backend: it holds the lock for the whole life of the child.
TEST(EntryProcess, ADataFolderInUseEndsWithThree) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  fs::create_directories(data);
  // No backend has run in this folder, so the lock file is created here. The descriptor stays open
  // to the end because closing it would drop the lock, and O_CLOEXEC keeps it out of the child.
  const int fd = ::open((data / "mirbex-backend.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Child child({"--port", "0", "--data-dir", data.string()});
  const std::string err = child.read_all_stderr();
  // The child gives up only after 150 retries, so the wait here has to be longer than all of them
  // together.
  EXPECT_EQ(child.wait_exit(60s), 3) << err;
  EXPECT_EQ(err,
            "BOOTSTRAP_DATA_DIR_IN_USE stage=data.lock: another backend is using this data directory; stop "
            "it first\n");
  // Logging is already running while the lock is awaited: both the waiting and the giving up are
  // found in the log files.
  const auto log = backend_log_text(data / "logs");
  EXPECT_NE(log.find(R"("message":"Data directory is locked by another backend; waiting","retried":150)"),
            std::string::npos);
  EXPECT_NE(log.find(R"("message":"Data directory is locked by another backend; not starting")"),
            std::string::npos);
  ::close(fd);
}

// After SIGINT the log files hold the last line and the lock is free; a
// subcommand takes no lock and writes no log.
TEST(EntryProcess, ShutdownReleasesTheLockAfterTheLastLogLine) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  Child child({"--port", "0", "--data-dir", data.string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(wait_healthy(port_of(*line)));
  // Checked while the server answers, so that the free lock after the exit is a real change.
  EXPECT_FALSE(entry_lock_free(data));
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_exit(), 0);
  // True also shows that the lock file is still in place after the shutdown, since the helper does
  // not create one.
  EXPECT_TRUE(entry_lock_free(data));
  const auto log = backend_log_text(data / "logs");
  // Offsets in the log text stand for order in time: signal received, then conversations prepared,
  // then the final line.
  const auto received = log.find(R"("message":"Received SIGINT, shutting down...")");
  const auto prepared = log.find(
      R"({"active_turn_count":0,"message":"conversation runtime shutdown prepared","reason":"graceful_shutdown"})");
  const auto last = log.find("Server shut down gracefully");
  EXPECT_NE(received, std::string::npos) << log;
  EXPECT_LT(received, prepared);
  // If `prepared` was not found it is npos, the largest offset, and this comparison fails.
  EXPECT_LT(prepared, last);
  EXPECT_NE(log.find(R"("level":"INFO","fields":{"message":"startup: PATH ready)"), std::string::npos);
}

// The desktop parent dies: the backend notices within a poll and shuts down.
TEST(EntryProcess, TheEndOfTheParentEndsTheServer) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  // Output goes to a file because the backend outlives the shell that started it, and its last
  // lines must still be readable then.
  const auto out = tmp.path / "out.txt";
  // The parent: a shell that starts the backend with its own pid, then waits.
  const std::string script = std::string("'") + MIRBEX_CORE_BINARY + "' --port 0 --data-dir '" +
                             data.string() + "' --parent-pid $$ > '" + out.string() + "' 2>&1 & wait";
  // In the script `$$` is the shell's own pid, `&` puts the backend in the background, and `wait`
  // keeps the shell alive until it is killed. The single quotes keep paths with spaces in one
  // piece.
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  // posix_spawn takes an array of mutable char pointers ended by a null. They point into the
  // strings of `args`, which therefore must stay alive and unchanged until the call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  // The parent may be killed only once the backend is up; before the shell has made the file, the
  // read gives an empty string and the poll goes on.
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return entry_read_file(out).find("Server listening on") != std::string::npos; }, 60s));
  // (Unreaped: its number is its own.)
  (void)mirbex::common::testing::FoundProcess::of(shell).signal(SIGKILL);
  // Reaps the killed shell, which until then stays a zombie that still occupies its pid.
  int status = 0;
  ::waitpid(shell, &status, 0);
  // The backend is the shell's child and not the test's, so its end cannot be awaited with
  // waitpid; the text it writes is polled instead.
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return entry_read_file(out).find("Server shut down gracefully") != std::string::npos; }, 60s))
      << entry_read_file(out);
  EXPECT_NE(entry_read_file(out).find("Detected desktop parent exit, shutting down..."), std::string::npos);
  // Polled, not checked once: the final log line comes before the lock is released, and there is
  // no exit status here to wait for.
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return entry_lock_free(data); }, 60s));
}

// Local mode: the ready line carries the guard, and every request must be
// addressed to this server, from no foreign origin, with the token.
TEST(EntryProcess, LocalModeGuardsEveryRequest) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  Child child({"--port", "0", "--data-dir", data.string(), "--local"},
              {"MIRBEX_LOCAL_API_TOKEN=" + kLocalToken, "MIRBEX_LOCAL_UI_ORIGINS= app://ui ,"});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  // The whole line is matched, so an added, missing or reordered field fails the test; the only
  // free part is the port.
  const std::regex shape(
      R"(^MIRBEX_CORE_LISTENING \{"guard":"local-token","host":"127\.0\.0\.1","port":([0-9]+)\}$)");
  ASSERT_TRUE(std::regex_match(*line, m, shape)) << *line;
  const auto port = static_cast<unsigned short>(std::stoi(m[1]));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] {
        return entry_request(port, "/health", {{"Host", host}}).status == 200;
      },
      60s));

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // An empty `body` marks the one case whose answer contains a changing port; it is compared by
  // its start and end instead.
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    std::string body;
  };
  // Refusals differ only in their code: refused("LOCAL_AUTH_REQUIRED") gives the JSON body with
  // success false, "Forbidden." and that code.
  const auto refused = [](const char* code) {
    return std::string(R"({"success":false,"error":"Forbidden.","code":")") + code + "\"}";
  };
  // The cases also fix how the checks combine. A valid token does not excuse a doubled Host.
  // /health needs no token from a caller without an Origin, but does need one from the interface's
  // origin. The wrong token keeps the right length, so it is refused for its content.
  const std::vector<Case> cases = {
      {"foreign host",
       "/health",
       {{"Host", "evil.example:" + std::to_string(port)}},
       403,
       refused("LOCAL_HOST_REJECTED")},
      {"two hosts", "/health", {{"Host", host}, {"Host", host}}, 403, refused("LOCAL_HOST_REJECTED")},
      {"two hosts with the token",
       "/api/system/guide-mcp",
       {{"Host", host}, {"Host", host}, {"x-mirbex-local-token", kLocalToken}},
       403,
       refused("LOCAL_HOST_REJECTED")},
      {"foreign origin",
       "/health",
       {{"Host", host}, {"Origin", "http://evil.example"}},
       403,
       refused("LOCAL_ORIGIN_REJECTED")},
      {"no token", "/api/system/guide-mcp", {{"Host", host}}, 403, refused("LOCAL_AUTH_REQUIRED")},
      {"interface origin without token",
       "/health",
       {{"Host", host}, {"Origin", "app://ui"}},
       403,
       refused("LOCAL_AUTH_REQUIRED")},
      {"wrong token",
       "/api/system/guide-mcp",
       {{"Host", host}, {"x-mirbex-local-token", kLocalToken.substr(1) + "x"}},
       403,
       refused("LOCAL_AUTH_REQUIRED")},
      {"token",
       "/api/system/guide-mcp",
       {{"Host", host}, {"x-mirbex-local-token", kLocalToken}},
       200,
       ""},  // the guide server's settings, below
      {"health without token", "/health?x=1", {{"Host", host}}, 200, R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    const auto reply = entry_request(port, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.body.empty()) {
      EXPECT_TRUE(reply.body.starts_with(R"({"running":true,"port":)")) << reply.body;
      EXPECT_TRUE(reply.body.ends_with(std::string(R"(,"binary_path":")") + MIRBEX_CORE_BINARY + "\"}"))
          << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
    if (c.status == 403) {
      EXPECT_NE(reply.head.find("content-type: application/json"), std::string::npos) << c.name;
    }
  }
  // An answer given without a token carries the same-origin resource policy; the same request with
  // the token, next, must not.
  const auto exempt = entry_request(port, "/health", {{"Host", host}});
  EXPECT_NE(exempt.head.find("cross-origin-resource-policy: same-origin"), std::string::npos) << exempt.head;
  const auto with_token =
      entry_request(port, "/health", {{"Host", host}, {"x-mirbex-local-token", kLocalToken}});
  EXPECT_EQ(with_token.head.find("cross-origin-resource-policy"), std::string::npos);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  // Read only after the exit, when the log has been written out.
  const auto log = backend_log_text(data / "logs");
  EXPECT_NE(log.find("Running in local mode"), std::string::npos);
  EXPECT_NE(log.find(R"({"message":"local mode: interface origins","ui_origins":"[\"app://ui\"]"})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("message":"response","method":"GET","path":"/health","status":403)"),
            std::string::npos);
  // The token was sent in accepted requests and given in the environment, yet must not appear
  // anywhere in the log.
  EXPECT_EQ(log.find(kLocalToken), std::string::npos);
}

// The access events that requests hand to the log's writer thread are all
// in the log file after a clean stop: each once, in the order answered, or
// counted in the folding of refusals (these 404s come as a burst), the last
// count written at the stop.
TEST(EntryProcess, EveryRequestIsInTheAccessLogAfterACleanStop) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  Child child({"--port", "0", "--data-dir", data.string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line.has_value());
  const auto port = port_of(*line);
  ASSERT_TRUE(wait_healthy(port));
  // Each request gets its own number in the path, from /probe-0 to /probe-299, which later
  // identifies its log line.
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    // Each reply is awaited before the next request goes out, so the order of the numbers is also
    // the order of the answers.
    const auto reply = mirbex::http::testing::send_request(port, "GET", "/probe-" + std::to_string(i));
    ASSERT_EQ(reply.status, 404);
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  const auto log = backend_log_text(data / "logs");
  int written = 0;
  std::int64_t counted = 0;
  // Starts below 0 so that /probe-0 passes the strictly-greater check.
  int last_probe = -1;
  std::istringstream lines(log);
  for (std::string text; std::getline(lines, text);) {
    // Every line of the log must be a JSON value of its own, whether or not it belongs to these
    // requests.
    const auto entry = mirbex::common::json::parse(text);
    ASSERT_TRUE(entry.has_value()) << text;
    const auto& fields = (*entry)["fields"];
    const auto message = fields["message"].get<std::string>();
    // The prefix leaves out other responses, such as those to the health polls. The path is read
    // only after the message has matched.
    if (message == "response" && fields["path"].get<std::string>().starts_with("/probe-")) {
      EXPECT_EQ(fields["status"], 404);
      // "/probe-" is 7 characters, so "/probe-42" gives 42.
      const int probe = std::stoi(fields["path"].get<std::string>().substr(7));
      // Strictly greater refuses a repeated line as well as one out of order. Gaps are allowed,
      // since folded responses have no line of their own.
      EXPECT_GT(probe, last_probe) << text;
      last_probe = probe;
      ++written;
    } else if (message.ends_with("more responses with status 404, counted, not written)") ||
               message.ends_with("more response with status 404, counted, not written)")) {
      // The count is taken from the entry's own field, not parsed from its text; the singular
      // wording is accepted for a count of 1.
      counted += fields["count"].get<std::int64_t>();
    }
  }
  // Without this, a log that only counted and wrote no request out would still satisfy the sum.
  EXPECT_GE(written, 1);
  // Nothing is lost or counted twice: 20 written lines, for example, must come with counts adding
  // up to 280.
  EXPECT_EQ(written + counted, kRequests) << written << " written";
}

// The subcommands run without lock, log or listener; their failures are one
// line with the subcommand's name.
TEST(EntryProcess, SubcommandFailuresAreOneLine) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  boost::asio::io_context io;
  // Binding to port 0 yields a port that was free. It is read before the acceptor closes, and once
  // closed nobody listens there, so a connection to it is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto free_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string line;
  };
  // A missing or invalid variable ends with 2, a refused connection with 3. 70000 is a number but
  // lies above 65535, the highest port.
  const std::vector<Case> cases = {
      {"bridge without port",
       {"mcp-bridge"},
       {"TEAM_MCP_PORT"},
       2,
       "MCP_ENV_MISSING subcommand=mcp-bridge env=TEAM_MCP_PORT: missing required environment variable"},
      {"bridge with a bad port",
       {"mcp-bridge"},
       {"TEAM_MCP_PORT=70000", "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       2,
       "MCP_ENV_INVALID_PORT subcommand=mcp-bridge env=TEAM_MCP_PORT: invalid MCP helper port"},
      {"bridge without listener",
       {"mcp-bridge"},
       {"TEAM_MCP_PORT=" + free_port, "TEAM_MCP_TOKEN=t", "TEAM_AGENT_SLOT_ID=s"},
       3,
       "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=" + free_port +
           ": failed to connect to local MCP TCP listener"},
      {"guide without token",
       {"mcp-guide-stdio"},
       {"MIRBEX_MCP_PORT=5", "MIRBEX_MCP_TOKEN"},
       2,
       "MCP_ENV_MISSING subcommand=mcp-guide-stdio env=MIRBEX_MCP_TOKEN: missing required environment "
       "variable"},
  };
  for (const auto& c : cases) {
    // The data folder is named before the subcommand in every case, so that the check after the
    // loop can show that none of them created it.
    auto args = std::vector<std::string>{"--data-dir", (tmp.path / "data").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args, c.env);
    const std::string err = child.read_all_stderr();
    EXPECT_EQ(child.wait_exit(), c.exit) << c.name << ": " << err;
    EXPECT_EQ(err, c.line + "\n") << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp.path / "data"));
}

// The doctor names the node, npm, npx and ACP bridge tools agents would run,
// from the bundle when it holds them, else the managed ones, and installs
// nothing.
TEST(EntryProcess, DoctorShowsTheRuntimeRows) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto folder = tmp.path / "bundle" / "node" / "node-v24.11.0-linux-x64" / "bin";
  fs::create_directories(folder);
  // Plain files without execute permission are enough: the expected rows list them as bundled by
  // their paths.
  for (const char* name : {"node", "npm", "npx"}) std::ofstream(folder / name) << "#!/bin/sh\n";
  // The bundle holds Codex ACP only.
  const auto codex = tmp.path / "bundle" / "acp" / "codex-acp" / "2.1.1" / "linux-x64";
  // The folder stays empty; its presence alone gives the `local` row expected in bundled mode.
  fs::create_directories(codex);
  const auto tools = tmp.path / "data" / "runtime" / "managed-tools" / "acp";
  const std::string support = "managed node runtime supported (linux-x64)";
  const std::string no_codex = "    codex-acp        managed    not installed (expected under " +
                               (tools / "codex-acp/2.1.1/linux-x64").string() + ")\n";
  // Names are padded to 16 columns. "claude-agent-acp" is exactly 16 characters long, so a single
  // space follows it, while "codex-acp" is filled up.
  const std::string no_claude = "    claude-agent-acp managed    not installed (expected under " +
                                (tools / "claude-agent-acp/0.86.0/linux-x64").string() + ")\n";
  struct Case {
    const char* mode;
    std::string rows;
  };
  // Both modes are given the same bundle. In download mode it is ignored and every row is managed;
  // in bundled mode only the Claude tool, which the bundle lacks, falls back to the managed row.
  const Case cases[] = {
      {"download", "    node             managed    " + support + "\n    npm              managed    " +
                       support + "\n    npx              managed    " + support + "\n  managed acp    :\n" +
                       no_codex + no_claude},
      {"bundled", "    node             bundled    " + (folder / "node").string() +
                      "\n    npm              bundled    " + (folder / "npm").string() +
                      "\n    npx              bundled    " + (folder / "npx").string() +
                      "\n  managed acp    :\n    codex-acp        local      " + codex.string() + "\n" +
                      no_claude},
  };
  for (const auto& c : cases) {
    Child child({"--data-dir", (tmp.path / "data").string(), "--managed-resources-mode", c.mode, "doctor"},
                {"MIRBEX_BUNDLED_MANAGED_RESOURCES=" + (tmp.path / "bundle").string()});
    const std::string out = child.read_all_stdout();
    EXPECT_EQ(child.wait_exit(), 0) << c.mode;
    // The rows end with a newline and one more follows, so the match includes the blank line that
    // closes the section and leaves no room for an extra row.
    EXPECT_NE(out.find("\n  node runtime   :\n" + c.rows + "\n"), std::string::npos) << c.mode << ": " << out;
  }
  EXPECT_FALSE(fs::exists(tmp.path / "data" / "runtime"));
}

// The login shell asked for PATH is the first child process: it sees none of
// the four secrets, but the marketplace variables.
TEST(EntryProcess, NoChildInheritsTheSecrets) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto shell = tmp.path / "shell.sh";
  const auto seen = tmp.path / "env.txt";
  // The script writes its environment to a .part file and then renames it, so `seen` appears only
  // when complete. It then prints a value as a login shell asked for PATH would.
  std::ofstream(shell) << "#!/bin/sh\nenv > '" << seen.string() << ".part'\nmv '" << seen.string()
                       << ".part' '" << seen.string() << "'\nprintf %s /from-login-shell\n";
  // The script is started as the user's shell and therefore needs execute permission.
  fs::permissions(shell, fs::perms::owner_all);
  Child child({"--port", "0", "--data-dir", (tmp.path / "data").string()},
              {"SHELL=" + shell.string(), "MIRBEX_RELAY_HOST=relay",
               "MIRBEX_TUNNEL_ADMIN_TOKEN=" + std::string(40, 'k'), "MIRBEX_LOCAL_API_TOKEN=" + kLocalToken,
               "MIRBEX_MARKET_CONFIG=/m.json", "JWT_SECRET=jwt"});
  ASSERT_TRUE(child.read_line_starting("MIRBEX_CORE_LISTENING").has_value());
  // The file's existence is enough to wait for, thanks to the rename in the script.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(seen); }, 60s));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0) << child.read_all_stderr();
  const auto env = entry_read_file(seen);
  // This shows that the environment really was captured; on an empty file the absence checks below
  // would all pass.
  EXPECT_NE(env.find("MIRBEX_MARKET_CONFIG=/m.json"), std::string::npos) << env;
  for (const auto* name :
       {"MIRBEX_RELAY_HOST", "MIRBEX_TUNNEL_ADMIN_TOKEN", "MIRBEX_LOCAL_API_TOKEN", "JWT_SECRET"}) {
    EXPECT_EQ(env.find(name), std::string::npos) << name;
  }
}

// A request that never finishes (its body stalls) holds up neither the end
// of the process nor the release of the data folder: the drain is bounded.
TEST(EntryProcess, AStuckRequestCannotHoldTheShutdown) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-entry");
  const auto data = tmp.path / "data";
  // The guide server's status is behind authentication: a session signed
  // under the child's secret reads it.
  Child child({"--port", "0", "--data-dir", data.string()}, {"JWT_SECRET=entry-test-secret"});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(line.has_value());
  const auto port = port_of(*line);
  ASSERT_TRUE(wait_healthy(port));
  // Signed with the same secret the child was started with, which is why the child accepts it.
  const auto token = *mirbex::auth::JwtService("entry-test-secret").sign("system_default_user", "admin");
  const auto status = mirbex::http::testing::send_request(port, "GET", "/api/system/guide-mcp", {},
                                                          {{"Authorization", "Bearer " + token}});
  std::smatch m;
  // The guide server listens on a port of its own, which is learned from this status answer.
  ASSERT_TRUE(std::regex_search(status.body, m, std::regex(R"("port":([0-9]+))"))) << status.body;
  const auto guide_port = static_cast<unsigned short>(std::stoi(m[1]));

  boost::asio::io_context io;
  // Declared at test scope so that the connection stays open until after the checks; closing it
  // earlier would end the stalled request.
  boost::asio::ip::tcp::socket stuck(io);
  stuck.connect({boost::asio::ip::make_address("127.0.0.1"), guide_port});
  // The head announces 100000 bytes but only the 5 of `{"a":` follow, so the server is left
  // waiting for the other 99995.
  const std::string head = "POST /tool HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(guide_port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"a\":";
  boost::asio::write(stuck, boost::asio::buffer(head));
  child.signal(SIGTERM);
  // A clean 0 is expected even though the request was never answered, so the drain has to end by
  // its own limit.
  EXPECT_EQ(child.wait_exit(60s), 0);
  EXPECT_TRUE(entry_lock_free(data));
}
