// Start-up and idle figures of the real mirbex-core executable on an existing
// and on a fresh data folder: exec to the ready line, exec to the first
// answered request,
// and the idle footprint (resident memory, threads). Compare with the cost of
// exec itself (/bin/true) and with nginx's exec to its first answer, the two
// servers started in turn round by round on the same CPUs
// (BM_FirstAnswerBesideNginx): the machine's load moves all of them.
// bench/process_figures.sh runs it pinned to two CPUs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/loopback.hpp"
#include "mirbex/common/testing/process.hpp"
#include "process_probe.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

using namespace mirbex::app::testing;
using bench::blocking_threads_gone;
using bench::cpu_ms;
using bench::status_field;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A data folder of the bench's own with a migrated database, made by one
// start.
std::filesystem::path started_folder(const char* name) {
  auto path = mirbex::bench::temp_folder("mirbex-startup-bench") / name;
  Child child({"--port", "0", "--data-dir", path.string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  if (!line || !wait_healthy(port_of(*line))) throw std::runtime_error("mirbex-core did not start");
  child.signal(SIGTERM);
  child.wait_exit();
  return path;
}

// A data folder with a migrated database, made by one start before the runs.
const std::filesystem::path& existing_data_folder() {
  static const std::filesystem::path folder = started_folder("existing");
  return folder;
}

// A data folder like the one above whose database holds a long history:
// 1,000 conversations of 1,000 finished messages each, written straight by
// SQL once before the runs (a start reads none of them).
const std::filesystem::path& million_messages_folder() {
  static const std::filesystem::path folder = [] {
    auto path = started_folder("million");
    const long messages = mirbex::bench::measured_or_smoke(1'000'000L, 2'000L);
    const std::string fill = fmt::format(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO conversations (id, user_id, name, type, status, created_at, updated_at) "
        "SELECT 'conv-' || i, 'system_default_user', 'chat ' || i, 'acp', 'finished', i, i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, created_at) "
        "SELECT 'msg-' || i, 'conv-' || (i % 1000), 'm' || i, CASE WHEN i % 10 = 9 THEN 'tool_call' ELSE "
        "'text' END, '{{\"content\":\"a stored message of a long history, number ' || i || '\"}}', "
        "CASE i % 2 WHEN 0 THEN 'right' ELSE 'left' END, 'finish', 1700000000000 + i FROM n;"
        "COMMIT;",
        messages);
    sqlite3* db = nullptr;
    const auto file = (path / "mirbex-backend.db").string();
    char* error = nullptr;
    const bool filled =
        sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, fill.c_str(), nullptr, nullptr, &error) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
    const std::string reason =
        error != nullptr ? error : (db != nullptr ? sqlite3_errmsg(db) : "no database");
    sqlite3_free(error);
    sqlite3_close(db);
    if (!filled) throw std::runtime_error("the history could not be written: " + reason);
    return path;
  }();
  return folder;
}

void BM_ExecOfBinTrue(benchmark::State& state) {
  double cpu_total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    state.SetIterationTime(ms_between(start, Clock::now()) / 1000);
    cpu_total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  state.counters["cpu_ms"] = cpu_total / static_cast<double>(state.iterations());
}

void BM_VersionFlag(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child({"--version"});
    child.wait_exit();
    state.SetIterationTime(ms_between(start, Clock::now()) / 1000);
  }
}

// A data folder like the existing one, for the runs after a kill -9.
const std::filesystem::path& killed_run_folder() {
  static const std::filesystem::path folder = started_folder("killed");
  return folder;
}

// The number of clock ticks after boot at which `pid` started (field 22 of
// its stat line), 0 when unreadable.
std::uint64_t start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// What a server killed with SIGKILL during an agent's turn leaves in the
// database of `folder`: the conversation's turn recorded running and the
// agent's reply row still streaming, in log frames not yet checkpointed.
void leave_a_killed_turn(const std::filesystem::path& folder) {
  sqlite3* db = nullptr;
  const auto file = (folder / "mirbex-backend.db").string();
  char* error = nullptr;
  const bool left =
      sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK &&
      sqlite3_exec(
          db,
          "BEGIN;"
          "INSERT INTO conversations (id, user_id, name, type, status, created_at, updated_at, "
          "running_turn_id) VALUES ('killed-turn', 'system_default_user', 'killed', 'acp', 'running', "
          "1767225600000, 1767225600000, 'turn-1') ON CONFLICT(id) DO UPDATE SET status = 'running', "
          "running_turn_id = 'turn-1';"
          "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
          "created_at) VALUES ('killed-ask', 'killed-turn', 'ask', 'text', '{\"content\":\"go\"}', "
          "'right', 'finish', 1767225600000) ON CONFLICT(id) DO NOTHING;"
          "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
          "created_at) VALUES ('killed-reply', 'killed-turn', 'reply', 'text', "
          "'{\"content\":\"half a reply\"}', 'left', 'work', 1767225600001) ON CONFLICT(id) DO "
          "UPDATE SET status = 'work';"
          "COMMIT;",
          nullptr, nullptr, &error) == SQLITE_OK;
  const std::string reason = error != nullptr ? error : (db != nullptr ? sqlite3_errmsg(db) : "no database");
  sqlite3_free(error);
  sqlite3_close(db);
  if (!left) throw std::runtime_error("the killed turn could not be written: " + reason);
}

// What a server killed with SIGKILL during an agent's turn leaves in
// `folder` once its keeper has ended its children: the turn in its
// database (above), the agents' registry naming the agent (with its group,
// start time and boot) and the record of children naming the agent's
// reaper, both gone by now (a process started and reaped here stands in
// for each). The agent's pid.
pid_t leave_a_killed_run(const std::filesystem::path& folder) {
  leave_a_killed_turn(folder);
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("no stand-in process");
  // (Its zombie still shows its start time.)
  int status = 0;
  ::waitid(P_PID, static_cast<id_t>(pid), nullptr, WEXITED | WNOWAIT);
  const auto start = start_time_of(pid);
  ::waitpid(pid, &status, 0);
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(boot_file, boot);
  std::filesystem::create_directories(folder / "runtime");
  std::ofstream(folder / "runtime" / "agent-process-registry.json") << fmt::format(
      "{{\"version\":1,\"processes\":[{{\"pid\":{0},\"process_group_id\":{0},\"conversation_id\":"
      "\"c-1\",\"agent_type\":\"acp\",\"backend\":\"claude\",\"registered_at_ms\":1767225600000,"
      "\"process_start_time\":{1},\"boot_id\":\"{2}\"}}]}}",
      pid, start, boot);
  std::ofstream(folder / "runtime" / "child-processes")
      << fmt::format("boot {2}\n+ {0} {1}\ng {0} {1} {0} {1}\n", pid, start, boot);
  return pid;
}

// Whether the start over `folder` has ended the killed turn (it does before
// it serves; the turn it then continues from what was kept is another).
bool turn_recovered(const std::filesystem::path& folder) {
  sqlite3* db = nullptr;
  const auto file = (folder / "mirbex-backend.db").string();
  bool ended = false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT COALESCE(running_turn_id, '') <> 'turn-1' FROM conversations "
                         "WHERE id = 'killed-turn'",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    ended = sqlite3_column_int(st, 0) == 1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ended;
}

// Whether the agents' registry of `folder` has dropped the entry of `pid`
// within `bound`: what the start read of the killed run was ended once it
// served (a start that read nothing of it would leave the entry).
bool entry_swept(const std::filesystem::path& folder, pid_t pid, std::chrono::milliseconds bound) {
  const auto named = fmt::format("\"pid\":{},", pid);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    std::ifstream in(folder / "runtime" / "agent-process-registry.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    if (text.find(named) == std::string::npos) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Iteration time: exec to the ready line. Counter serving_ms: exec to the
// answer of the first GET /health, sent right after the ready line (the
// connection waits in the listen queue until serving starts). `fresh`: a new
// data folder each time (its database written from the fresh image); else the
// existing one. `login_shell`: the user's login shell is asked for PATH as at
// a real launch (the other runs leave SHELL unset, which skips it).
// `remote`: remote control configured (a relay address on the loopback where
// nothing listens, and a management key), as a paired desktop starts.
// `folder`: that data folder instead of the existing one.
void ready_line_and_serving(benchmark::State& state, bool fresh, bool login_shell, bool remote = false,
                            const std::filesystem::path* folder_given = nullptr, bool after_kill = false) {
  const auto existing = (folder_given != nullptr ? *folder_given : existing_data_folder()).string();
  double serving_total = 0;
  double cpu_ready_total = 0;
  double cpu_serving_total = 0;
  std::vector<std::string> env;
  if (const char* shell = std::getenv("SHELL"); login_shell && shell != nullptr)
    env.push_back(std::string("SHELL=") + shell);
  if (remote) {
    env.emplace_back("MIRBEX_RELAY_HOST=127.0.0.1:9");
    env.emplace_back("MIRBEX_TUNNEL_ADMIN_TOKEN=startup-bench-management-key-0123456789-abcdefgh");
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = fresh ? temp_path() : std::filesystem::path(existing);
    const pid_t killed_agent = after_kill ? leave_a_killed_run(folder) : 0;
    state.ResumeTiming();
    const auto start = Clock::now();
    Child child({"--port", "0", "--data-dir", folder.string()}, env);
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    const auto ready = Clock::now();
    cpu_ready_total += cpu_ms(child.pid());
    const auto port = line ? port_of(*line) : 0;
    if (port == 0 || mirbex::http::testing::send_request(port, "GET", "/health").status != 200) {
      state.SkipWithError("no ready line or no answer");
      return;
    }
    serving_total += ms_between(start, Clock::now());
    cpu_serving_total += cpu_ms(child.pid());
    state.SetIterationTime(ms_between(start, ready) / 1000);
    state.PauseTiming();
    if (after_kill &&
        (!turn_recovered(folder) || !entry_swept(folder, killed_agent, std::chrono::seconds(10)))) {
      child.signal(SIGTERM);
      child.wait_exit();
      state.SkipWithError("the start did not end the killed run's turn or sweep its registry entry");
      return;
    }
    child.signal(SIGTERM);
    child.wait_exit();
    if (fresh) std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["serving_ms"] = serving_total / n;
  state.counters["cpu_ready_ms"] = cpu_ready_total / n;
  state.counters["cpu_serving_ms"] = cpu_serving_total / n;
}

// Exec to the first answered GET /health of one start over `folder` (made
// anew when `fresh`), and the CPU time the server took to it; nothing when
// the server gave no ready line or no answer.
struct FirstAnswer {
  double serving_ms = 0;
  double cpu_ms = 0;
};
std::optional<FirstAnswer> first_answer(const std::filesystem::path& folder) {
  const auto start = Clock::now();
  Child child({"--port", "0", "--data-dir", folder.string()});
  const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
  const auto port = line ? port_of(*line) : 0;
  if (port == 0 || mirbex::http::testing::send_request(port, "GET", "/health").status != 200)
    return std::nullopt;
  FirstAnswer answer{ms_between(start, Clock::now()), cpu_ms(child.pid())};
  child.signal(SIGTERM);
  child.wait_exit();
  return answer;
}

// A new data folder's first answer beside a used one's, started in turn in
// each iteration so that the machine's load moves both alike: iteration
// time and fresh_serving_ms, the new folder's exec to its first /health (its
// database written from the fresh image and completed, its data key written
// with it, both made durable by one sync of the file system; its JWT secret
// written beside that answer, which does not wait for it);
// used_serving_ms, the same over the existing folder; fresh_over_used, their
// ratio (the goal: under 50 ms and within 1.5 times a used folder's, in a
// Release build); and the CPU time of each.
void BM_FirstAnswerFreshBesideUsedFolder(benchmark::State& state) {
  const auto existing = existing_data_folder();
  double fresh_total = 0;
  double used_total = 0;
  double fresh_cpu = 0;
  double used_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto used = first_answer(existing);
    const auto folder = temp_path();
    state.ResumeTiming();
    const auto fresh = first_answer(folder);
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    if (!used || !fresh) return state.SkipWithError("no ready line or no answer");
    state.SetIterationTime(fresh->serving_ms / 1000);
    fresh_total += fresh->serving_ms;
    used_total += used->serving_ms;
    fresh_cpu += fresh->cpu_ms;
    used_cpu += used->cpu_ms;
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["fresh_serving_ms"] = fresh_total / n;
  state.counters["used_serving_ms"] = used_total / n;
  state.counters["fresh_over_used"] = fresh_total / used_total;
  state.counters["fresh_cpu_ms"] = fresh_cpu / n;
  state.counters["used_cpu_ms"] = used_cpu / n;
}

// Idle processes of this one (sleeps), for as long as the value lives: a
// busy machine's count of processes.
class IdleProcesses {
 public:
  explicit IdleProcesses(int count) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    // (Unreaped: their numbers are their own.)
    for (const pid_t pid : pids_) (void)mirbex::common::testing::FoundProcess::of(pid).signal(SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

void BM_ReadyLineAndServing(benchmark::State& state) { ready_line_and_serving(state, false, false); }
// The same with 1,000 more idle processes on the machine: a start reads
// nothing of each process (a former run's children are found from its
// record and its jobs' groups), so the figures stay those of the row above.
void BM_ReadyLineAndServingWith1000IdleProcesses(benchmark::State& state) {
  const int wanted = mirbex::bench::measured_or_smoke(1000, 20);
  const IdleProcesses idle(wanted);
  if (idle.size() != static_cast<std::size_t>(wanted))
    return state.SkipWithError("the idle processes did not all start");
  ready_line_and_serving(state, false, false);
  state.counters["idle_processes"] = static_cast<double>(idle.size());
}
// A start after a kill -9 during an agent's turn: the database holds the
// turn still running, the agents' registry and the record of children still
// name what the killed run ran (gone by now). The start records the turn as
// failed and reads those two files, nothing of other processes, before it
// serves (their sweep runs once it serves, off its roads): its figures are
// BM_ReadyLineAndServing's and that one commit, with or without 1,000 more
// idle processes on the machine.
void BM_ReadyLineAndServingAfterAKill9(benchmark::State& state) {
  ready_line_and_serving(state, false, false, false, &killed_run_folder(), true);
}
void BM_ReadyLineAndServingAfterAKill9With1000IdleProcesses(benchmark::State& state) {
  const int wanted = mirbex::bench::measured_or_smoke(1000, 20);
  const IdleProcesses idle(wanted);
  if (idle.size() != static_cast<std::size_t>(wanted))
    return state.SkipWithError("the idle processes did not all start");
  ready_line_and_serving(state, false, false, false, &killed_run_folder(), true);
  state.counters["idle_processes"] = static_cast<double>(idle.size());
}
// A folder of 1,000,000 stored messages beside the (empty) existing one of
// BM_ReadyLineAndServing: the start reads the few rows it looks for through
// their own indexes, so the figures stay those of that row.
void BM_ReadyLineAndServingWithAMillionMessages(benchmark::State& state) {
  ready_line_and_serving(state, false, false, false, &million_messages_folder());
}
void BM_ReadyLineAndServingFreshFolder(benchmark::State& state) {
  ready_line_and_serving(state, true, false);
}
void BM_ReadyLineAndServingWithLoginShell(benchmark::State& state) {
  ready_line_and_serving(state, false, true);
}
void BM_ReadyLineAndServingWithRemoteControl(benchmark::State& state) {
  ready_line_and_serving(state, false, false, true);
}

// nginx, the floor of a server's start: one worker process, GET /health
// answered from a small file, its access log off. Its configuration and pid
// file live in a folder of their own (made once), listening on `port`.
constexpr const char* kNginx = "/usr/sbin/nginx";
std::vector<std::string> nginx_arguments(unsigned short port) {
  static const auto dir = [] {
    auto made = mirbex::bench::temp_folder("mirbex-startup-bench") / "nginx";
    std::filesystem::create_directories(made);
    std::ofstream(made / "health.json") << R"({"status":"ok"})";
    return made;
  }();
  std::ofstream(dir / "nginx.conf")
      << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
      << (dir / "error.log").string()
      << " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n"
      << "    location = /health { default_type application/json; alias " << (dir / "health.json").string()
      << "; }\n  }\n}\n";
  return {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"};
}

// CPU time of `pid` and of its children (nginx's worker) so far.
double cpu_ms_with_children(pid_t pid) {
  double total = cpu_ms(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; children >> child;) total += cpu_ms(child);
  return total;
}

// Pins the calling thread to one CPU of those it may use (the last) while
// the value lives, then gives it its former set back: the client of the
// rows that set a server beside nginx runs on the same CPU for both.
class ClientPin {
 public:
  ClientPin() {
    if (::sched_getaffinity(0, sizeof former_, &former_) != 0) return;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &former_)) last = cpu;
    if (last < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~ClientPin() {
    if (pinned_) ::sched_setaffinity(0, sizeof former_, &former_);
  }
  ClientPin(const ClientPin&) = delete;
  ClientPin& operator=(const ClientPin&) = delete;

 private:
  cpu_set_t former_{};
  bool pinned_ = false;
};

// One start of a server (`program`, mirbex-core when empty) told to listen
// on `port`, from its exec to the answer of GET /health, and the CPU time
// it took to it (its children's too). The one client loop of nginx and of
// mirbex-core alike: a connection is tried again at once until one is
// taken, then the request waits on it for the answer. Nothing when no
// answer came within 10 s. The server is stopped afterwards (outside the
// time).
struct ExecToAnswer {
  double ms = 0;
  double cpu_ms = 0;
};
std::optional<ExecToAnswer> exec_to_answer(const std::string& program, std::vector<std::string> args,
                                           unsigned short port) {
  const auto start = Clock::now();
  std::optional<Child> child;
  if (program.empty())
    child.emplace(std::move(args));
  else
    child.emplace(std::move(args), std::vector<std::string>{}, std::filesystem::path{}, program);
  int status = 0;
  {
    const ClientPin pin;
    const auto deadline = start + 10s;
    while (status != 200 && Clock::now() < deadline) {
      try {
        status = mirbex::http::testing::send_request(port, "GET", "/health").status;
      } catch (const std::exception&) {
        // not listening yet: try again at once
      }
    }
  }
  const ExecToAnswer answer{ms_between(start, Clock::now()), cpu_ms_with_children(child->pid())};
  child->signal(program.empty() ? SIGTERM : SIGQUIT);
  child->wait_exit();
  if (status != 200) return std::nullopt;
  return answer;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// nginx's exec to its first answer beside mirbex-core's on a used and on a
// fresh data folder, the three started in turn in every iteration (the
// order turned round each time), on the same CPUs, by the same client on
// the same CPU (exec_to_answer): the machine's load moves all three alike.
// Iteration time: the used folder's exec to its first answer. Counters:
// each one's mean (nginx_ms, used_ms, fresh_ms) and CPU time to the answer
// (nginx's worker included), and the medians of each round's ratios,
// used_over_nginx and fresh_over_used (the goals: within 1.2 and 1.5 in a
// Release build). A row only where nginx is installed.
void BM_FirstAnswerBesideNginx(benchmark::State& state) {
  const auto used_folder = existing_data_folder();
  double totals[3] = {};
  double cpu[3] = {};
  std::vector<double> used_over_nginx;
  std::vector<double> fresh_over_used;
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto fresh_folder = temp_path();
    std::optional<ExecToAnswer> answers[3];
    const auto start = [&](int which) {
      const auto port = mirbex::common::testing::free_loopback_port();
      const auto port_text = std::to_string(port);
      if (which == 0) return exec_to_answer(kNginx, nginx_arguments(port), port);
      const auto& folder = which == 1 ? used_folder : fresh_folder;
      return exec_to_answer({}, {"--port", port_text, "--data-dir", folder.string()}, port);
    };
    for (int i = 0; i < 3; ++i) {
      const int which = round % 2 == 0 ? i : 2 - i;
      answers[which] = start(which);
    }
    ++round;
    std::filesystem::remove_all(fresh_folder);
    if (!answers[0] || !answers[1] || !answers[2]) return state.SkipWithError("a server did not answer");
    for (int i = 0; i < 3; ++i) {
      totals[i] += answers[i]->ms;
      cpu[i] += answers[i]->cpu_ms;
    }
    used_over_nginx.push_back(answers[1]->ms / answers[0]->ms);
    fresh_over_used.push_back(answers[2]->ms / answers[1]->ms);
    state.SetIterationTime(answers[1]->ms / 1000);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["nginx_ms"] = totals[0] / n;
  state.counters["used_ms"] = totals[1] / n;
  state.counters["fresh_ms"] = totals[2] / n;
  state.counters["nginx_cpu_ms"] = cpu[0] / n;
  state.counters["used_cpu_ms"] = cpu[1] / n;
  state.counters["fresh_cpu_ms"] = cpu[2] / n;
  state.counters["used_over_nginx"] = median(used_over_nginx);
  state.counters["fresh_over_used"] = median(fresh_over_used);
}

// Resident memory and threads of a server that has started, answered one
// request and has nothing to do, on `folder`; the resident memory also
// split into the executable's own pages, the libraries' (and other files')
// and anonymous memory. Both starts try the managed Node.js download (the
// bench's publisher refuses it), which opens libcurl and the libraries it
// links.
void idle_footprint(benchmark::State& state, const std::function<std::filesystem::path()>& folder) {
  for (auto _ : state) {
    Child child({"--port", "0", "--data-dir", folder().string()});
    const auto line = child.read_line_starting("MIRBEX_CORE_LISTENING");
    if (!line || !wait_healthy(port_of(*line))) {
      state.SkipWithError("mirbex-core did not start");
      return;
    }
    // The idle figures wait for the start-up's blocking threads to end (they
    // do after five idle seconds); the smoke run reads them at once.
    const auto deadline = Clock::now() + mirbex::bench::measured_or_smoke(30s, 0s);
    while (!blocking_threads_gone(child.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    state.counters["rss_kb"] = static_cast<double>(status_field(child.pid(), "VmRSS"));
    const auto parts = bench::resident_parts(child.pid());
    state.counters["own_kb"] = static_cast<double>(parts.own_kb);
    state.counters["files_kb"] = static_cast<double>(parts.files_kb);
    state.counters["anon_kb"] = static_cast<double>(parts.anonymous_kb);
    state.counters["threads"] = static_cast<double>(status_field(child.pid(), "Threads"));
    state.counters["allowed_cpus"] = static_cast<double>(mirbex::common::async::allowed_cpu_count());
    child.signal(SIGTERM);
    child.wait_exit();
  }
}

void BM_IdleFootprint(benchmark::State& state) {
  idle_footprint(state, [] { return existing_data_folder(); });
}
// A new data folder's first start, idle.
void BM_IdleFootprintFreshFolder(benchmark::State& state) { idle_footprint(state, temp_path); }

}  // namespace

BENCHMARK(BM_ExecOfBinTrue)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
// The nginx floor is a row only where nginx is installed: a machine without
// it runs the rest (a missing floor is not a failing benchmark).
const bool nginx_row = [] {
  if (::access(kNginx, X_OK) != 0) return false;
  benchmark::RegisterBenchmark("BM_FirstAnswerBesideNginx", BM_FirstAnswerBesideNginx)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(mirbex::bench::iterations(30));
  return true;
}();
BENCHMARK(BM_VersionFlag)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServing)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServingWithAMillionMessages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServingWith1000IdleProcesses)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServingAfterAKill9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServingAfterAKill9With1000IdleProcesses)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServingWithRemoteControl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(30));
BENCHMARK(BM_ReadyLineAndServingFreshFolder)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(10));
BENCHMARK(BM_FirstAnswerFreshBesideUsedFolder)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(20));
BENCHMARK(BM_ReadyLineAndServingWithLoginShell)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(mirbex::bench::iterations(5));
BENCHMARK(BM_IdleFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleFootprintFreshFolder)->Iterations(1)->Unit(benchmark::kMillisecond);
