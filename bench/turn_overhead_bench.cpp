// The server's own share of a warm ACP turn, side by side with a minimal
// ACP client driving the same stand-in agent (acp_stand_in_agent, which
// writes the CLOCK_MONOTONIC time of each update's write as its text); and
// the built-in engine's first frame beside the ACP road's (FirstFrame, at
// the end of this file).
//
//   TurnOverhead/N/M/L one conversation of the real mirbex-core executable
//                    whose custom ACP agent is the stand-in,
//                    writing N updates a turn, and beside it the stand-in
//                    driven directly over its pipes (initialize,
//                    session/new, session/prompt). Both are warmed with a
//                    first turn; then each iteration runs one direct turn
//                    and one turn through the server. M is how the
//                    server is reached: 0 normal mode, as a browser
//                    session (session token, CSRF cookie and header); 1
//                    local mode, as the desktop client that started it
//                    (the per-launch token). L is the machine: 0 as
//                    it is, 1 loaded by the bench itself with one busy
//                    thread per CPU the process may use, for the
//                    measured turns only (and never past kLoadLimit).
//                    Counters, p50 and p99 in milliseconds:
//                      accepted_*     POST of the send to its 202
//                      first_*        the agent's write of its first update
//                                     to the first "message.stream" content
//                                     frame at a "/ws" client
//                      completed_*    the agent's last update (its answer to
//                                     the prompt follows at once) to
//                                     "turn.completed" at that client
//                      direct_first_*, direct_end_*
//                                     the same two for the direct client:
//                                     the first update's line and the
//                                     prompt's answer read from the pipe
//                      extra_first_*, extra_end_*
//                                     the server's percentile less the
//                                     direct client's
//                      floor_*        one synchronous commit of the rows a
//                                     send stores (a message row and the
//                                     conversation's running turn), in a
//                                     database of its own in the server's
//                                     data folder, timed once an iteration
//                      extra_accepted_*
//                                     accepted_* less floor_*
//                      floor_schema_* the same commit in the server's own
//                                     tables of those rows, with all their
//                                     indexes (read from its database)
//                      extra_accepted_schema_*
//                                     accepted_* less floor_schema_*
//                      handoff_*      a job handed to a thread asleep since
//                                     the last one and its answer back to
//                                     the handing thread, asleep meanwhile:
//                                     what two wakes cost this machine (a
//                                     202 crosses four: the request, the
//                                     database job and its answer, the
//                                     reply), timed once an iteration
//                    and, per measured iteration, of the server process
//                    alone (its threads' run time and switches, as the
//                    kernel counts them; load does not change them much):
//                      server_cpu_ms  CPU time
//                      server_switches
//                                     times one of its threads left the
//                                     CPU (each hand-off to a sleeping
//                                     thread costs one)
//                      switches_<name> the same for the threads of one
//                                     name (their role: mirbex-http,
//                                     mirbex-db, mirbex-log, ...)
//
// The data folder is a temporary folder (TMPDIR): for figures of the disk,
// point TMPDIR at a folder on one, not at a tmpfs.
//
// The steady clock of this process and the agent's CLOCK_MONOTONIC are the
// same clock. Turns are paced 10 ms apart, as a warm but otherwise idle
// server sees them.
//
//   build-release/bench/turn_overhead_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_load.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/client.hpp"
#include "smoke.hpp"

extern char** environ;

namespace {

using namespace mirbex::app::testing::e2e;
using Clock = std::chrono::steady_clock;
using mirbex::Json;

constexpr auto kPause = std::chrono::milliseconds(10);
constexpr auto kTurnLimit = std::chrono::seconds(10);

double ms_between(std::uint64_t earlier_ns, Clock::time_point later) {
  const auto later_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
  return (static_cast<double>(later_ns) - static_cast<double>(earlier_ns)) / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[std::min(at, values.size() - 1)];
}

// Counters `name`_p50 and `name`_p99 of `values`.
void put_percentiles(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name + "_p50"] = percentile(values, 0.50);
  state.counters[name + "_p99"] = percentile(values, 0.99);
}

// Counters `name`_p50 and `name`_p99: the percentiles of `values` less
// those of `floor`.
void put_extra(benchmark::State& state, const std::string& name, const std::vector<double>& values,
               const std::vector<double>& floor) {
  state.counters[name + "_p50"] = percentile(values, 0.50) - percentile(floor, 0.50);
  state.counters[name + "_p99"] = percentile(values, 0.99) - percentile(floor, 0.99);
}

// The update times in a text of space-ended times ("123 456 ").
std::vector<std::uint64_t> stamps_in(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) break;
    out.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  return out;
}

// The text of a "message.stream" content frame (nothing for other frames).
std::optional<std::string> content_text(const Json& message) {
  if (message.value("name", "") != "message.stream" || !message["data"].is_object()) return std::nullopt;
  const auto& data = message["data"];
  if (data.value("type", "") != "content" || data.value("replace", false) || !data.contains("data"))
    return std::nullopt;
  const auto& payload = data["data"];
  if (payload.is_string()) return payload.get<std::string>();
  if (payload.is_object() && payload.contains("content") && payload["content"].is_string())
    return payload["content"].get<std::string>();
  return std::nullopt;
}

// The run time (ns) and the switches off the CPU of every thread of
// process `pid` so far, summed from the kernel's per-thread counters.
// Also the switches by thread name (the threads' roles: "mirbex-http",
// "mirbex-db", "mirbex-log", ...).
struct ProcessUse {
  double cpu_ns = 0;
  double switches = 0;
  std::map<std::string, double> switches_by_name;
};
ProcessUse process_use(pid_t pid) {
  ProcessUse use;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    double ran = 0;
    if (sched >> ran) use.cpu_ns += ran;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      const bool voluntary = line.starts_with("voluntary_ctxt_switches:");
      if (!voluntary && !line.starts_with("nonvoluntary_ctxt_switches:")) continue;
      const double count = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      use.switches += count;
      use.switches_by_name[name] += count;
    }
  }
  return use;
}

// Counters "switches_<thread name>": each role's switches per turn between
// `before` and `after` (threads that ended meanwhile are not counted).
void put_switches_by_name(benchmark::State& state, const ProcessUse& before, const ProcessUse& after,
                          double turns) {
  for (const auto& [name, count] : after.switches_by_name) {
    const auto earlier = before.switches_by_name.find(name);
    const double since = count - (earlier == before.switches_by_name.end() ? 0 : earlier->second);
    state.counters["switches_" + name] = since / turns;
  }
}

// The stand-in agent on pipes, driven as a minimal ACP client drives it.
class DirectClient {
 public:
  explicit DirectClient(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{MIRBEX_ACP_STAND_IN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, MIRBEX_ACP_STAND_IN, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~DirectClient() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      // (Unreaped: its number is its own.)
      (void)mirbex::common::testing::FoundProcess::of(pid_).signal(SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  bool start() {
    return call(R"("method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}})") &&
           call(R"("method":"session/new","params":{"cwd":"/tmp","mcpServers":[]})");
  }

  struct Turn {
    std::uint64_t first_stamp = 0;
    Clock::time_point first_arrival;
    std::uint64_t last_stamp = 0;
    Clock::time_point end_arrival;
  };
  // One prompt, read to its answer; nothing when the agent failed.
  std::optional<Turn> prompt() {
    const auto id = next_id_++;
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/prompt","params":{"sessionId":"s1","prompt":[{"type":"text","text":"go"}]}})");
    Turn turn;
    bool first = true;
    for (;;) {
      const auto line = read_line();
      if (!line) return std::nullopt;
      auto parsed = json_of(line->text);
      if (parsed.value("method", "") == "session/update") {
        const auto text = parsed["params"]["update"]["content"].value("text", "");
        const auto stamps = stamps_in(text);
        if (stamps.empty()) continue;
        if (first) {
          turn.first_stamp = stamps.front();
          turn.first_arrival = line->read_at;
          first = false;
        }
        turn.last_stamp = stamps.back();
      } else if (parsed.contains("id") && parsed["id"] == id) {
        turn.end_arrival = line->read_at;
        if (first || !parsed.contains("result")) return std::nullopt;
        return turn;
      }
    }
  }

 private:
  struct Line {
    std::string text;
    Clock::time_point read_at;
  };

  bool call(const std::string& body) {
    const auto id = next_id_++;
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + body + "}");
    for (;;) {
      const auto line = read_line();
      if (!line) return false;
      auto parsed = json_of(line->text);
      if (parsed.contains("id") && parsed["id"] == id) return parsed.contains("result");
    }
  }
  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(to_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // The next line and the end of the read that completed it; nothing at the
  // end of the stream or after kTurnLimit.
  std::optional<Line> read_line() {
    const auto deadline = Clock::now() + kTurnLimit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        Line line{buffer_.substr(0, end), last_read_};
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const auto n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      last_read_ = Clock::now();
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  Clock::time_point last_read_{};
};

// The per-launch token of a local-mode server, as its desktop client sets it.
constexpr const char* kLocalToken = "turn-overhead-local-token-0123456789";

enum class Reach { Session, Desktop };

// The headers of a request to the server on `port` as the client of `reach`
// sends them.
std::vector<std::pair<std::string, std::string>> headers_of(Reach reach, unsigned short port) {
  if (reach == Reach::Desktop)
    return {{"Host", "127.0.0.1:" + std::to_string(port)},
            {"x-mirbex-local-token", kLocalToken},
            {"x-mirbex-client", "desktop"}};
  return {{"Authorization", "Bearer " + CoreServer::token_of()},
          {"Cookie", "mirbex-csrf-token=t"},
          {"x-csrf-token", "t"}};
}

CoreServer server_for(const std::filesystem::path& root, Reach reach) {
  if (reach == Reach::Desktop)
    return CoreServer(root, {std::string("MIRBEX_LOCAL_API_TOKEN=") + kLocalToken}, {"--local"});
  return CoreServer(root);
}

// The real server with one ACP conversation of the stand-in agent, and an
// event socket of its user.
struct ServerSide {
  mirbex::common::testing::TempDir tmp{"mirbex-turn-overhead"};
  Reach reach;
  CoreServer server;
  std::unique_ptr<EventSocket> events;
  std::unique_ptr<mirbex::http::testing::Connection> connection;
  std::string id;
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;  // of each send

  ServerSide(const std::vector<std::string>& args, Reach how)
      : reach(how), server(server_for(tmp.path, how)) {
    server.start();
    if (server.port() == 0) {
      error = "the server did not start";
      return;
    }
    const Json agent = {
        {"name", "Stand-in agent"}, {"command", MIRBEX_ACP_STAND_IN}, {"args", args}, {"env", Json::array()}};
    const Json made = post("/api/agents/custom", agent);
    const std::string agent_id =
        made.contains("data") && made["data"].is_object() ? made["data"].value("id", "") : "";
    if (agent_id.empty()) {
      error = "no custom agent: " + made.dump();
      return;
    }
    const Json conversation =
        post("/api/conversations",
             Json{{"type", "acp"}, {"name", "overhead"}, {"extra", {{"agent_id", agent_id}}}});
    id = conversation.contains("data") && conversation["data"].is_object()
             ? conversation["data"].value("id", "")
             : "";
    if (id.empty()) {
      error = "the conversation could not be created";
      return;
    }
    std::string extra;
    if (reach == Reach::Desktop)
      for (const auto& [name, value] : headers_of(reach, server.port()))
        if (name != "Host") extra += name + ": " + value + "\r\n";
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of(), extra);
    if (!events->upgraded()) {
      error = "the event socket was refused";
      return;
    }
    connection = std::make_unique<mirbex::http::testing::Connection>(server.port());
  }
  ~ServerSide() {
    connection.reset();
    events.reset();
    server.stop();
  }

  Json post(const std::string& path, const Json& body) {
    auto request = mirbex::http::testing::RequestBuilder::post(path).json(body.dump());
    // CoreServer::send adds the session's headers and, in local mode, the
    // host and the per-launch token itself: only the rest are added here.
    const auto added_by_send = [this](const std::string& name) {
      if (name == "Authorization" || name == "Cookie" || name == "x-csrf-token") return true;
      for (const auto& header : server.local_headers())
        if (header.first == name) return true;
      return false;
    };
    for (const auto& [name, value] : headers_of(reach, server.port()))
      if (!added_by_send(name)) request.header(name, value);
    return json_of(server.send(std::move(request)).body);
  }

  // A conversation of the built-in engine whose model service (an
  // "anthropic" provider) is at `base_url`; "" when it could not be made.
  std::string engine_conversation(const std::string& base_url) {
    const auto provider = server.add_provider("anthropic", base_url);
    if (provider.empty()) return {};
    const Json made =
        post("/api/conversations", Json{{"type", "mirbex"},
                                        {"name", "engine overhead"},
                                        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
                                        {"extra", Json::object()}});
    return made.contains("data") && made["data"].is_object() ? made["data"].value("id", "") : "";
  }

  struct Turn {
    double accepted_ms = 0;
    double first_ms = 0;
    double completed_ms = 0;
  };
  // One send to the conversation `to` (the ACP one by default), waited for
  // to its "turn.completed"; nothing when it failed.
  std::optional<Turn> turn(std::string to = {}) {
    if (to.empty()) to = id;
    if (headers.empty()) {
      headers = headers_of(reach, server.port());
      headers.emplace_back("Content-Type", "application/json");
    }
    const std::size_t seen = events->count();
    const auto sent_at = Clock::now();
    const auto reply =
        connection->request("POST", "/api/conversations/" + to + "/messages", R"({"content":"go"})", headers);
    const auto accepted_at = Clock::now();
    if (reply.status != 202) return std::nullopt;
    if (events->wait_for("turn.completed", to, kTurnLimit, 1, seen).is_null()) return std::nullopt;
    const auto messages = events->messages(seen);
    const auto arrivals = events->arrivals(seen);
    Turn turn;
    turn.accepted_ms = std::chrono::duration<double, std::milli>(accepted_at - sent_at).count();
    std::optional<std::uint64_t> last_stamp;
    bool first = true;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& data = messages[i]["data"];
      if (!data.is_object() || data.value("conversation_id", "") != to) continue;
      if (const auto text = content_text(messages[i])) {
        const auto stamps = stamps_in(*text);
        if (stamps.empty()) continue;
        if (first) turn.first_ms = ms_between(stamps.front(), arrivals[i]);
        first = false;
        last_stamp = stamps.back();
      } else if (messages[i].value("name", "") == "turn.completed") {
        if (!last_stamp) return std::nullopt;
        turn.completed_ms = ms_between(*last_stamp, arrivals[i]);
        return turn;
      }
    }
    return std::nullopt;
  }
};

// The tables of a send's rows minimal, with one index.
constexpr const char* kFloorTables =
    "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, running_turn_id TEXT, "
    "updated_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, "
    "msg_id TEXT, type TEXT NOT NULL, content TEXT NOT NULL, position TEXT, status TEXT, "
    "hidden INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_by_conversation ON messages (conversation_id, created_at);"
    "INSERT OR IGNORE INTO conversations (id) VALUES ('c1');";

// The tables of a send's rows (and the users they refer to) as the
// server's database `server_db` has them, with all their indexes; empty
// when they could not be read.
std::string server_tables(const std::filesystem::path& server_db) {
  auto opened = mirbex::db::Database::open(server_db);
  if (!opened) return {};
  auto texts = opened->fetch_all(
      "SELECT sql FROM sqlite_master WHERE tbl_name IN ('users', 'conversations', 'messages') AND sql IS NOT "
      "NULL ORDER BY type = 'index', tbl_name = 'messages', tbl_name = 'conversations'",
      [](const mirbex::db::Row& row) { return row.get<std::string>("sql"); });
  opened->close();
  if (!texts || texts->empty()) return {};
  std::string script;
  for (const auto& text : *texts) script += text + ";";
  return script +
         "PRAGMA foreign_keys = OFF;"
         "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u1', 'u1', '', 0, "
         "0);"
         "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('c1', 'u1', "
         "'c1', "
         "'acp', 0, 0);"
         "PRAGMA foreign_keys = ON;";
}

// The floor of a send's answer: a database of its own in `folder`, opened
// as the server opens its own, where one transaction stores what a send
// stores, a message row and the conversation's running turn, in tables made
// by `tables`.
class CommitFloor {
 public:
  CommitFloor(const std::filesystem::path& folder, const std::string& name, const std::string& tables) {
    if (tables.empty()) return;
    auto opened = mirbex::db::Database::open(folder / name);
    if (!opened) return;
    db_.emplace(std::move(*opened));
    const auto made =
        db_->with_connection([&](mirbex::db::Connection& c) { return c.execute_script(tables); });
    if (!made) db_.reset();
  }
  bool ready() const { return db_.has_value(); }

  // One commit, timed; nothing when it failed.
  std::optional<double> commit() {
    const auto n = next_++;
    const auto started = Clock::now();
    auto work = [n](mirbex::db::Connection& c) -> std::expected<void, mirbex::db::DbError> {
      const std::string id = "m" + std::to_string(n);
      auto inserted = c.execute(
          "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, hidden, "
          "created_at) VALUES (?, 'c1', ?, 'text', ?, 'right', 'finish', 0, ?)",
          id, id, std::string_view(R"({"content":"go"})"), static_cast<std::int64_t>(n));
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      auto running = c.execute("UPDATE conversations SET running_turn_id = ?, updated_at = ? WHERE id = 'c1'",
                               id, static_cast<std::int64_t>(n));
      if (!running) return std::unexpected(std::move(running.error()));
      return {};
    };
    if (!db_->with_transaction(work)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }

 private:
  std::optional<mirbex::db::Database> db_;
  std::int64_t next_ = 0;
};

// What a hand-off between threads costs this machine: a job handed to a
// thread asleep since the last one, and its answer waited for by the thread
// that handed it over, which sleeps meanwhile. Two wakes of sleeping
// threads, as in each of the server's hand-offs to its database thread and
// back, and as in a client's request to a server and its answer.
class HandoffFloor {
 public:
  HandoffFloor()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
            changed_.wait(lock, [this] { return asked_ != answered_ || stop_; });
            if (stop_) return;
            answered_ = asked_;
            changed_.notify_all();
          }
        }) {}
  HandoffFloor(const HandoffFloor&) = delete;
  HandoffFloor& operator=(const HandoffFloor&) = delete;
  ~HandoffFloor() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // One round trip, timed.
  double round_trip() {
    const auto started = Clock::now();
    std::unique_lock lock(mutex_);
    const auto mine = ++asked_;
    lock.unlock();
    changed_.notify_all();
    lock.lock();
    changed_.wait(lock, [&] { return answered_ == mine; });
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

void BM_TurnOverhead(benchmark::State& state) {
  const std::vector<std::string> args{std::to_string(state.range(0)), "0", "spaced"};
  DirectClient direct(args);
  if (!direct.start()) return state.SkipWithError("the direct client could not start its agent");
  ServerSide server(args, state.range(1) == 1 ? Reach::Desktop : Reach::Session);
  if (!server.error.empty()) return state.SkipWithError(server.error.c_str());
  // The first turn starts the server's agent and warms both sides.
  if (!direct.prompt() || !server.turn()) return state.SkipWithError("the first turn failed");
  CommitFloor floor(server.tmp.path, "commit-floor.db", kFloorTables);
  if (!floor.ready() || !floor.commit()) return state.SkipWithError("the floor's database could not be made");
  CommitFloor schema_floor(server.tmp.path, "commit-floor-schema.db",
                           server_tables(server.server.data() / "mirbex-backend.db"));
  if (!schema_floor.ready() || !schema_floor.commit())
    return state.SkipWithError("the floor's database of the server's tables could not be made");
  HandoffFloor handoff;
  mirbex::bench::BusyLoad load;
  if (state.range(2) == 1) load.start();
  const ProcessUse use_before = process_use(server.server.pid());
  std::vector<double> floors;
  std::vector<double> schema_floors;
  std::vector<double> handoffs;
  std::vector<double> accepted;
  std::vector<double> first;
  std::vector<double> completed;
  std::vector<double> direct_first;
  std::vector<double> direct_end;
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    const auto d = direct.prompt();
    if (!d) return state.SkipWithError("a direct turn failed");
    direct_first.push_back(ms_between(d->first_stamp, d->first_arrival));
    direct_end.push_back(ms_between(d->last_stamp, d->end_arrival));
    std::this_thread::sleep_for(kPause);
    const auto s = server.turn();
    if (!s) return state.SkipWithError("a turn through the server failed");
    accepted.push_back(s->accepted_ms);
    first.push_back(s->first_ms);
    completed.push_back(s->completed_ms);
    std::this_thread::sleep_for(kPause);
    const auto f = floor.commit();
    if (!f) return state.SkipWithError("a commit of the floor failed");
    floors.push_back(*f);
    std::this_thread::sleep_for(kPause);
    const auto g = schema_floor.commit();
    if (!g) return state.SkipWithError("a commit of the floor of the server's tables failed");
    schema_floors.push_back(*g);
    std::this_thread::sleep_for(kPause);
    handoffs.push_back(handoff.round_trip());
  }
  const ProcessUse use_after = process_use(server.server.pid());
  load.stop();
  put_percentiles(state, "accepted", accepted);
  put_percentiles(state, "first", first);
  put_percentiles(state, "completed", completed);
  put_percentiles(state, "direct_first", direct_first);
  put_percentiles(state, "direct_end", direct_end);
  put_percentiles(state, "floor", floors);
  put_percentiles(state, "floor_schema", schema_floors);
  put_percentiles(state, "handoff", handoffs);
  put_extra(state, "extra_accepted", accepted, floors);
  put_extra(state, "extra_accepted_schema", accepted, schema_floors);
  put_extra(state, "extra_first", first, direct_first);
  put_extra(state, "extra_end", completed, direct_end);
  const auto turns = static_cast<double>(std::max<std::size_t>(accepted.size(), 1));
  state.counters["server_cpu_ms"] = (use_after.cpu_ns - use_before.cpu_ns) / 1e6 / turns;
  state.counters["server_switches"] = (use_after.switches - use_before.switches) / turns;
  put_switches_by_name(state, use_before, use_after, turns);
}
BENCHMARK(BM_TurnOverhead)
    ->ArgNames({"updates", "local", "loaded"})
    ->ArgsProduct({{1, 20}, {0, 1}, {0, 1}})
    ->Iterations(mirbex::bench::iterations(300))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// FirstFrame/N/E: the first "message.stream" content frame at a "/ws" client
// from the built-in engine and from an ACP agent, one turn of each per
// iteration in one server (normal mode), the engine's conversation holding E
// earlier turns first (each answered with some 2 KB of text: a long
// conversation, whose session file is some 450 KB). The engine's model service is the
// loopback stand-in, answering in the Anthropic format: the reply's head,
// then each event its own write, the text pieces (N of them) carrying the
// steady clock's time of their write; the ACP agent is the stand-in agent,
// writing N updates with theirs. Counters, p50 and p99 in milliseconds:
//   engine_first_*  the model's first text chunk to the first content frame
//   acp_first_*     the agent's first update to the first content frame
//   extra_first_*   engine_first_* less acp_first_*
//   engine_completed_*, acp_completed_*
//                   the last chunk or update to "turn.completed"
//   extra_completed_*
//                   engine_completed_* less acp_completed_*
// and, per iteration (one turn of each road), of the server process alone:
//   server_cpu_ms   CPU time
//   server_switches times one of its threads left the CPU
void BM_FirstFrame(benchmark::State& state) {
  const auto pieces = static_cast<std::size_t>(state.range(0));
  const auto earlier = static_cast<std::size_t>(state.range(1));
  const std::vector<std::string> args{std::to_string(pieces), "0", "spaced"};
  mirbex::engine_agent::testing::StandInLlm llm;
  ServerSide server(args, Reach::Session);
  if (!server.error.empty()) return state.SkipWithError(server.error.c_str());
  const std::string engine = server.engine_conversation(llm.base_url());
  if (engine.empty()) return state.SkipWithError("the engine conversation could not be made");
  // With earlier turns, each reply reports the input the conversation is by
  // then, as a model service does: a report far below the engine's own
  // estimate would make it tell the user at every turn's end. Without them
  // the replies report nothing, as in the rows' former figures (a report
  // also has the turn's usage recorded).
  std::uint64_t history_bytes = 0;
  const auto reported = [&](mirbex::engine_agent::testing::ScriptedReply& reply) {
    for (const auto& piece : reply.text) history_bytes += piece.size();
    history_bytes += 2;  // the question, "go"
    if (earlier == 0) return;
    reply.usage.input_tokens = history_bytes / 4;
    reply.usage.output_tokens = 1;
  };
  const auto engine_turn = [&] {
    mirbex::engine_agent::testing::ScriptedReply reply;
    reply.stamped = true;
    for (std::size_t i = 0; i < pieces; ++i)
      reply.text.push_back(std::string(mirbex::engine_agent::testing::ScriptedReply::kStamp) + " ");
    reported(reply);
    llm.push(std::move(reply));
    return server.turn(engine);
  };
  // The first turns start the agent and warm both roads.
  if (!server.turn() || !engine_turn()) return state.SkipWithError("the first turns failed");
  std::string answer;
  while (answer.size() < 2000) answer += "a longer answer of the model, word after word; ";
  for (std::size_t i = 0; i < earlier; ++i) {
    mirbex::engine_agent::testing::ScriptedReply reply;
    reply.stamped = true;
    reply.text = {std::string(mirbex::engine_agent::testing::ScriptedReply::kStamp) + " ", answer};
    reported(reply);
    llm.push(std::move(reply));
    if (!server.turn(engine)) return state.SkipWithError("an earlier engine turn failed");
  }
  std::vector<double> engine_first;
  std::vector<double> acp_first;
  std::vector<double> engine_completed;
  std::vector<double> acp_completed;
  const ProcessUse use_before = process_use(server.server.pid());
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    const auto e = engine_turn();
    if (!e) return state.SkipWithError("an engine turn failed");
    engine_first.push_back(e->first_ms);
    engine_completed.push_back(e->completed_ms);
    std::this_thread::sleep_for(kPause);
    const auto a = server.turn();
    if (!a) return state.SkipWithError("an ACP turn failed");
    acp_first.push_back(a->first_ms);
    acp_completed.push_back(a->completed_ms);
  }
  put_percentiles(state, "engine_first", engine_first);
  put_percentiles(state, "acp_first", acp_first);
  put_percentiles(state, "engine_completed", engine_completed);
  put_percentiles(state, "acp_completed", acp_completed);
  put_extra(state, "extra_first", engine_first, acp_first);
  put_extra(state, "extra_completed", engine_completed, acp_completed);
  const ProcessUse use_after = process_use(server.server.pid());
  const auto turns = static_cast<double>(std::max<std::size_t>(engine_completed.size(), 1));
  state.counters["server_cpu_ms"] = (use_after.cpu_ns - use_before.cpu_ns) / 1e6 / turns;
  state.counters["server_switches"] = (use_after.switches - use_before.switches) / turns;
}
BENCHMARK(BM_FirstFrame)
    ->ArgNames({"pieces", "earlier"})
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({1, 200})
    ->Iterations(mirbex::bench::iterations(300))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

}  // namespace
