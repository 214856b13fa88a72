// The team MCP endpoint over real loopback TCP: tool calls per second on one
// connection and on 16 at once, the latency of a 10 MiB frame, the memory
// 100 half-sent frames of 10 MiB cost the server, and the time a session
// start takes for 1, 5 and 10 slots against a stand-in agent (its warm-up
// answers at once, so the figure is the start's own work: the database,
// the server, the settings writes and the loops).
//
// A running team of a lead and 8 teammates: the time from a teammate's
// team_send_message to the lead's turn being handed to the agent port
// (p50_us, p99_us); and the endpoint driven at 1,000 calls a second as the
// relays call it (a new connection, "initialize" and one tools/call each, the
// 8 teammates in turn): the latency of a call (p50_us, p99_us) and the rate
// reached (calls_per_second).
//
// Counters: items_per_second (requests), rss_growth_mb (resident memory the
// half-sent frames added, MB of 1,000,000 bytes). The team's info lines are
// turned off (warnings stay), so the figures are the work itself.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/mcp/frame.hpp"
#include "mirbex/team/mcp/server.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/service.hpp"
#include "smoke.hpp"
#include "temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mirbex;

// Drops what it is given, so publishing events adds next to nothing to the figures.
class NoEvents final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage) override {}
};

// Puts the body's length in front of it as four bytes, highest first: a body of 1,024 bytes starts
// with 00 00 04 00. The length is cut to 32 bits, so a body must be shorter than 4 GiB.
std::string frame_of(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(body);
  return out;
}

// A blocking client that speaks the endpoint's frames.
class Client {
 public:
  // Connects while constructing and throws if nobody listens, so the server has to be started
  // first. The endpoint knows nothing of the caller until an initialize frame has been sent.
  explicit Client(std::uint16_t port) { socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port}); }
  // Writes the bytes as they are and returns once all have been handed to the socket. Framing is
  // left to the caller, which is what lets a benchmark send a frame that is cut short.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Blocks until a whole frame is in: exactly four header bytes, then exactly as many body bytes
  // as they announce. A connection closed midway throws.
  std::string read() {
    unsigned char head[4];
    asio::read(socket_, asio::buffer(head));
    // Each byte is widened before the shift, because a first byte of 128 or more shifted by 24 as
    // an int would reach the sign bit. 00 00 04 00 gives 1,024.
    std::string body((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                         (std::size_t{head[2]} << 8) | std::size_t{head[3]},
                     '\0');
    asio::read(socket_, asio::buffer(body));
    return body;
  }
  // Takes the next frame that arrives as the answer and does not compare ids. A connection must
  // therefore have no other request outstanding when this is used.
  std::string call(std::string_view body) {
    send(frame_of(body));
    return read();
  }

 private:
  // Declared before the socket, which is built from it and must be destroyed first. It is never
  // run, as the client uses blocking calls only.
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

// The token is pasted in without escaping, so it must hold no quote or backslash. The slot is
// fixed to the lead, so each client that logs in with this body counts against that one slot's
// connection limit.
std::string initialize_body(const std::string& token) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"slot_id":"lead","auth_token":")" +
         token + R"("}})";
}

// One team's endpoint on a runtime of its own, with a lead slot.
struct Endpoint {
  // `per_slot`: how many connections the lead slot may hold at once.
  explicit Endpoint(std::size_t per_slot = team::mcp::TeamMcpServerLimits{}.max_connections_per_slot) {
    // Set before the database is opened, so that the setup's own info lines are dropped as well.
    spdlog::set_level(spdlog::level::warn);
    auto opened = db::init_database(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    teams = std::make_shared<db::SqliteTeamRepository>(*database);
    auto mailbox = std::make_shared<team::Mailbox>(teams);
    auto board = std::make_shared<team::TaskBoard>(teams);
    team::TeamAgent lead;
    lead.slot_id = "lead";
    lead.name = "Lead";
    lead.role = team::TeammateRole::Lead;
    lead.backend = "claude";
    auto events = std::make_shared<NoEvents>();
    scheduler = std::make_shared<team::TeammateManager>("t1", std::vector<team::TeamAgent>{lead}, mailbox,
                                                        board, events, "u1");
    // The server is handed this same token store below, so the token that agent() presents is one
    // it can find there.
    token = tokens->issue("lead");
    team::mcp::TeamMcpServerLimits limits;
    limits.max_connections_per_slot = per_slot;
    auto started = team::mcp::TeamMcpServer::start({.slot_tokens = tokens,
                                                    .team_id = "t1",
                                                    .scheduler = scheduler,
                                                    .events = events,
                                                    .service = {},
                                                    .executor = runtime.executor(),
                                                    .limits = limits});
    if (!started) throw std::runtime_error(started.error());
    server = *started;
  }
  // The server is stopped while the runtime that executes it is still alive. Server and scheduler
  // are then released by hand, ahead of the mailbox's database, and the runtime goes after them
  // because it is declared earlier.
  ~Endpoint() {
    runtime.block_on(server->stop());
    server.reset();
    scheduler.reset();
  }
  // Returns only after the initialize reply has been read, so a benchmark's first read gets the
  // answer to its own call. The reply's content is not looked at.
  std::unique_ptr<Client> agent() {
    auto client = std::make_unique<Client>(server->port());
    client->call(initialize_body(token));
    return client;
  }

  // The library may call a benchmark function several times while it looks for an iteration count,
  // and each call builds a new Endpoint. The counter gives each a folder of its own (1, 2, 3 and
  // so on), so none opens the database of an earlier one.
  static inline std::atomic<int> made{0};
  fs::path dir = mirbex::bench::temp_folder("mirbex-team-mcp-bench") / std::to_string(++made);
  // Members are destroyed in reverse order, so standing above the database, scheduler and server
  // keeps the two runtime threads alive until those are gone.
  common::async::Runtime runtime{2};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteTeamRepository> teams;
  std::shared_ptr<team::SlotTokens> tokens = std::make_shared<team::SlotTokens>();
  std::shared_ptr<team::TeammateManager> scheduler;
  std::shared_ptr<team::mcp::TeamMcpServer> server;
  std::string token;
};

// Framed once at program start, so the timed loops send ready bytes and do not measure the
// building of the request.
const std::string kMembersCall = frame_of(
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"team_members","arguments":{}}})");

// One request is in flight at a time, so the rate is the inverse of the round trip: 10,000 calls a
// second would mean 100 microseconds each.
void BM_ToolCallsOnOneConnection(benchmark::State& state) {
  Endpoint endpoint;
  auto agent = endpoint.agent();
  for (auto _ : state) {
    agent->send(kMembersCall);
    benchmark::DoNotOptimize(agent->read());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolCallsOnOneConnection)->UseRealTime();

void BM_ToolCallsOn16Connections(benchmark::State& state) {
  // The library runs the function once in each of the 16 threads. The statics are how they all
  // reach the one endpoint that thread 0 builds.
  static std::mutex mutex;
  static std::unique_ptr<Endpoint> shared;
  if (state.thread_index() == 0) {
    std::lock_guard lock(mutex);
    // Sixteen agents of the lead's slot: twice what a slot may hold by
    // default, so the limit is raised for them.
    shared = std::make_unique<Endpoint>(16);
  }
  // Every thread waits for the endpoint (the first iteration is a barrier).
  std::unique_ptr<Client> agent;
  // No thread may touch the shared endpoint above this loop, since thread 0 may still be building
  // it. That is why each client is made inside its first iteration, where connecting and logging
  // in count towards the measured time.
  for (auto _ : state) {
    if (!agent) {
      std::lock_guard lock(mutex);
      agent = shared->agent();
    }
    agent->send(kMembersCall);
    benchmark::DoNotOptimize(agent->read());
  }
  // Each thread reports its own iterations and the library adds them up, so the rate is that of
  // all 16 connections together.
  state.SetItemsProcessed(state.iterations());
  agent.reset();
  // Leaving the loop is a barrier too, so no call is in flight when thread 0 takes the endpoint
  // down. Another thread may still hold its client at that moment; all it has left to do is close
  // the socket.
  if (state.thread_index() == 0) {
    std::lock_guard lock(mutex);
    shared.reset();
  }
}
// The thread count has to match the connection limit given to the Endpoint above, as each thread
// logs in to the same slot.
BENCHMARK(BM_ToolCallsOn16Connections)->Threads(16)->UseRealTime();

// A tools/call whose frame is 10 MiB: read, parsed, dispatched and answered.
void BM_TenMiBFrame(benchmark::State& state) {
  Endpoint endpoint;
  auto agent = endpoint.agent();
  const std::string head =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"team_describe_assistant","arguments":{"custom_agent_id":")";
  const std::string tail = R"("}}})";
  // The filler takes up what head and tail leave over, so the body comes to exactly kMaxFrameBody.
  // One more byte in either would be balanced by one 'a' less.
  const std::string body =
      head + std::string(team::mcp::kMaxFrameBody - head.size() - tail.size(), 'a') + tail;
  const std::string frame = frame_of(body);
  for (auto _ : state) {
    agent->send(frame);
    benchmark::DoNotOptimize(agent->read());
  }
  // Counts the bytes sent, the four header bytes included; the replies are not part of the figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_TenMiBFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the second number of statm, the resident pages, and multiplies by the page size: 25,000
// pages of 4,096 bytes give 102.4. Clients and server share this process, so both are in the
// figure. If the file cannot be read the result is 0.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// 100 authenticated connections each announce a 10 MiB frame and send 1 KiB
// of it: what the server holds for them.
void BM_HundredHalfSentFrames(benchmark::State& state) {
  Endpoint endpoint;
  double growth = 0;
  // Starts as a proper frame of 1,024 bytes, then has its header overwritten with the larger
  // length. For 10 MiB (10,485,760) the header is 00 A0 00 00, and 10,484,736 of the announced
  // bytes never follow.
  std::string half = frame_of(std::string(1024, 'x'));
  const auto announced = static_cast<std::uint32_t>(team::mcp::kMaxFrameBody);
  half[0] = static_cast<char>(announced >> 24);
  half[1] = static_cast<char>(announced >> 16);
  half[2] = static_cast<char>(announced >> 8);
  half[3] = static_cast<char>(announced);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Client>> agents;
    agents.reserve(100);
    for (int i = 0; i < 100; ++i) agents.push_back(endpoint.agent());
    // Taken after the clients have been made, so what connecting and logging in cost is not
    // counted as growth.
    const double before = resident_mb();
    state.ResumeTiming();
    for (auto& a : agents) a->send(half);
    // The server's reads are not observable from here: wait until the
    // resident size has settled (unchanged over 5 looks, at most 2 s).
    double last = resident_mb();
    // A changed size sets steady back to 0, so the five equal looks must be consecutive. The wait
    // takes at least 5 x 20 ms = 100 ms and at most 100 x 20 ms, and it is inside the timed part:
    // the result to read here is the memory counter, not the time.
    for (int steady = 0, looks = 0; steady < 5 && looks < 100; ++looks) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double now = resident_mb();
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    state.PauseTiming();
    // The largest growth of the iterations is kept, because the allocator may hold on to freed
    // memory and a later iteration can then grow less. Starting from 0, a shrinking process
    // reports 0.
    growth = std::max(growth, resident_mb() - before);
    // Closing the clients is not enough: the server notices in its own time. Waiting for its count
    // to reach 0 keeps this iteration's connections out of the next one's baseline.
    agents.clear();
    while (endpoint.server->open_connections() != 0) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.counters["rss_growth_mb"] = growth;
}
BENCHMARK(BM_HundredHalfSentFrames)
    ->Iterations(mirbex::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- session start ----

class InstantProvisioning final : public team::TeamConversationProvisioningPort {
 public:
  asio::awaitable<team::TeamResult<team::SlotConversation>> create_team_conversation(
      team::TeamConversationCreateRequest) override {
    // The same id for each conversation created. The benchmarks' teams do not depend on it for
    // telling slots apart, as team_row writes c0, c1 and so on into the row itself.
    co_return team::SlotConversation{.conversation_id = "c"};
  }
  asio::awaitable<team::TeamResult<void>> adopt_team_conversation(
      team::TeamConversationAdoptRequest) override {
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<void>> patch_runtime_config(std::string, Json) override {
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<void>> clear_acp_runtime_mode(std::string) override {
    co_return team::TeamResult<void>{};
  }
  // Reports success without starting a process, which keeps an agent's start-up time out of the
  // session start.
  asio::awaitable<team::TeamResult<void>> warmup_agent_process(
      std::string, std::string, std::shared_ptr<ai_agent::IWorkerTaskManager>) override {
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<void>> delete_team_conversation(std::string, std::string) override {
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<void>> take_back_team_conversation(std::string, std::string,
                                                                      std::optional<std::string>) override {
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<std::vector<team::TeamBoundConversation>>> list_team_bound_conversations(
      std::optional<std::string>) override {
    co_return std::vector<team::TeamBoundConversation>{};
  }
  asio::awaitable<team::TeamResult<bool>> conversation_holds_messages(std::string) override { co_return false; }
};

// Team "t1" of u1 with `slots` agents, the first the lead.
db::TeamRow team_row(int slots, const std::function<std::string(int)>& slot_id) {
  // The agents travel as JSON text inside the team's row. With i = 2 the entry is named "Agent 2"
  // and bound to conversation c2, and its slot id is whatever the caller's function returns for 2.
  Json agents = Json::array();
  for (int i = 0; i < slots; ++i) {
    Json a = Json::object();
    a["slot_id"] = slot_id(i);
    a["name"] = "Agent " + std::to_string(i);
    // Index 0 becomes the lead, so `slots` must be at least 1 for the team to have one.
    a["role"] = i == 0 ? "lead" : "teammate";
    a["conversation_id"] = "c" + std::to_string(i);
    a["backend"] = "claude";
    a["model"] = "m";
    agents.push_back(std::move(a));
  }
  db::TeamRow row;
  row.id = "t1";
  row.user_id = "u1";
  row.name = "Bench";
  row.workspace_mode = "shared";
  row.agents = common::json::to_text(agents);
  row.agents_version = "1";
  return row;
}

void BM_SessionStart(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const int slots = static_cast<int>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("mirbex-team-start-bench-" + std::to_string(::getpid()));
  // The path depends only on the process id, so repeated calls within one run share it. A database
  // left by the previous call would already hold team t1.
  fs::remove_all(dir);
  auto opened = db::init_database(dir / "mirbex-backend.db");
  if (!opened) throw std::runtime_error(opened.error().to_string());
  db::Database database = std::move(*opened);
  auto teams = std::make_shared<db::SqliteTeamRepository>(database);
  const db::TeamRow row = team_row(slots, [](int i) { return "s" + std::to_string(i); });
  common::async::Runtime runtime{2};
  // The session start below is given nothing but the id "t1", so the row must be stored before it.
  if (!runtime.block_on(teams->create_team(row))) throw std::runtime_error("create_team");
  auto service = team::TeamSessionService::create({.teams = teams,
                                                   .provisioning = std::make_shared<InstantProvisioning>(),
                                                   .events = std::make_shared<NoEvents>(),
                                                   .backend_executable = "/opt/mirbex/mirbex-core",
                                                   .executor = runtime.executor()});
  for (auto _ : state) {
    // The only timed step. It includes handing the work to the runtime and waiting for it there.
    auto started = runtime.block_on(service->ensure_session_inner("t1", false));
    if (!started) throw std::runtime_error(started.error().to_string());
    state.PauseTiming();
    // Holding the session across the stop delays its release to the reset below, which still falls
    // in the paused part. Stopping it also makes the next iteration start a session anew instead
    // of finding one running.
    auto session = service->find_session("t1");
    runtime.block_on(service->stop_session_unchecked("t1"));
    session.reset();
    state.ResumeTiming();
  }
  // Background tasks are shut down before the folder with their database is deleted.
  runtime.block_on(service->tasks()->shutdown(std::chrono::seconds(5)));
  fs::remove_all(dir);
}
BENCHMARK(BM_SessionStart)->Arg(1)->Arg(5)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- a running team ----

// Turns that end at once; each call's arrival is told to the waiting thread.
class SignalledTurns final : public team::AgentTurnExecutionPort {
 public:
  asio::awaitable<std::expected<team::AgentTurnOutcome, team::AgentTurnExecutionError>> run_agent_turn(
      team::AgentTurnRequest request) override {
    // Turns can run on both runtime threads at once; the atomic counter gives each an id of its
    // own without taking the mutex.
    const auto turn = "turn-" + std::to_string(++calls_);
    // Reports the turn to its run before the waiting thread is signalled, so this step is part of
    // the measured latency. Without a run id there is no run to name in the record, and the step
    // is skipped.
    if (request.on_child_started && request.team_run_id) {
      team::ActiveChildTurn child{*request.team_run_id, request.slot_id, request.role,
                                  request.conversation_id, turn};
      co_await (*request.on_child_started)(std::move(child));
    }
    if (request.slot_id == "lead") {
      std::lock_guard hold(mutex_);
      // The time is taken here, in the port, so the delay until the waiting thread wakes is not
      // measured. It is set under the same lock as the count, so a waiter that sees the new count
      // sees the new time as well.
      arrived_ = std::chrono::steady_clock::now();
      ++lead_turns_;
      changed_.notify_all();
    }
    co_return team::AgentTurnOutcome{request.conversation_id, turn, std::nullopt,
                                     team::AgentTurnStatus::Completed};
  }
  // The time the lead's turn after `seen` arrived.
  std::chrono::steady_clock::time_point wait_lead_turn(std::size_t seen) {
    std::unique_lock hold(mutex_);
    // Compares a count instead of waiting for the signal alone, so a turn that arrives before the
    // wait begins is not missed: with seen = 4 and the count already at 5, it returns at once.
    // There is no time limit; without a lead turn it blocks for good.
    changed_.wait(hold, [&] { return lead_turns_ > seen; });
    return arrived_;
  }
  std::size_t lead_turns() {
    std::lock_guard hold(mutex_);
    return lead_turns_;
  }

 private:
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lead_turns_ = 0;
  std::chrono::steady_clock::time_point arrived_;
};

class NoProjections final : public team::TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return "p" + std::to_string(++minted_); }
  asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string, std::string, std::string) override {
    // Answers that nothing was projected yet, so no message is skipped as a duplicate.
    co_return std::optional<db::MessageRow>();
  }
  asio::awaitable<team::TeamResult<void>> insert_projected_message(const db::MessageRow&,
                                                                   std::optional<std::string>) override {
    co_return team::TeamResult<void>{};
  }
  asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow&, std::optional<std::string>) override {
    // An empty result stands for "newly stored", a row for "already there". Messages are therefore
    // handled as new although none is kept, and the database's cost of storing them stays out of
    // the latency.
    co_return std::optional<db::MessageRow>();
  }

 private:
  std::atomic<int> minted_{0};
};

// A started team "t1": the lead and `teammates` teammates, a run held open.
struct RunningTeam {
  // The order matters: the team's row comes first, then the service that reads it, then the
  // session, whose server supplies the port and whose token store supplies the teammates' tokens.
  // The run is opened last, on the live session.
  explicit RunningTeam(int teammates) {
    spdlog::set_level(spdlog::level::warn);
    fs::remove_all(dir);
    auto opened = db::init_database(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    teams = std::make_shared<db::SqliteTeamRepository>(*database);
    const db::TeamRow row = team_row(
        teammates + 1, [](int i) { return i == 0 ? std::string("lead") : "mate" + std::to_string(i); });
    if (!runtime.block_on(teams->create_team(row))) throw std::runtime_error("create_team");
    service = team::TeamSessionService::create({.teams = teams,
                                                .provisioning = std::make_shared<InstantProvisioning>(),
                                                .projection_store = std::make_shared<NoProjections>(),
                                                .events = std::make_shared<NoEvents>(),
                                                .turn_execution = turns,
                                                .backend_executable = "/opt/mirbex/mirbex-core",
                                                .executor = runtime.executor()});
    auto started = runtime.block_on(service->ensure_session_inner("t1", false));
    if (!started) throw std::runtime_error(started.error().to_string());
    session = service->find_session("t1");
    port = session->mcp()->port();
    // Starts at 1 because agent 0 is the lead, whose slot id is "lead" and who does not connect
    // here.
    for (int i = 1; i <= teammates; ++i) {
      const std::string slot = "mate" + std::to_string(i);
      mates.push_back({slot, session->slot_tokens()->issue(slot)});
    }
    const auto& runs = session->run_manager();
    auto run = runtime.block_on(runs->accept_user_delivery("lead", team::TeammateRole::Lead, true));
    if (!run) throw std::runtime_error(run.error().to_string());
    // No agent of the team has the slot "nobody", so no loop claims this wake and it keeps the run
    // open for the whole benchmark. It must be queued before the delivery ends, or the run could
    // settle with nothing left pending.
    auto held = runtime.block_on(
        runs->record_pending_wake("nobody", team::TeammateRole::Teammate, team::TeamWakeSource::UserMessage));
    runtime.block_on(runs->end_delivery(run->team_run_id));
    if (!held) throw std::runtime_error(held.error().to_string());
  }
  // The loops are stopped first, then the session's and the service's background tasks, while the
  // runtime still executes them. The session pointer held here is what keeps its task group
  // reachable after the stop. The folder goes last.
  ~RunningTeam() {
    runtime.block_on(service->stop_session_unchecked("t1"));
    runtime.block_on(session->tasks()->shutdown(std::chrono::seconds(5)));
    runtime.block_on(service->tasks()->shutdown(std::chrono::seconds(5)));
    session.reset();
    service.reset();
    fs::remove_all(dir);
  }
  // Logs in as the given teammate with that slot's own token and returns once the reply is in, so
  // the caller can send a tool call straight away.
  std::unique_ptr<Client> connect(const std::pair<std::string, std::string>& mate) const {
    auto client = std::make_unique<Client>(port);
    client->call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"slot_id":")" + mate.first +
                 R"(","auth_token":")" + mate.second + R"("}})");
    return client;
  }

  fs::path dir = fs::temp_directory_path() / ("mirbex-team-run-bench-" + std::to_string(::getpid()));
  common::async::Runtime runtime{2};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteTeamRepository> teams;
  std::shared_ptr<SignalledTurns> turns = std::make_shared<SignalledTurns>();
  std::shared_ptr<team::TeamSessionService> service;
  std::shared_ptr<team::TeamSession> session;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> mates;  // slot, token
};

// Takes the samples by value because it sorts them. The index is rounded down: of 400 samples, p50
// is number 199 and p99 number 395, counted from 0.
void set_percentiles(benchmark::State& state, std::vector<double> micros) {
  // With no samples, size() - 1 would wrap around to a huge index. No counters are set in that
  // case.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

double micros_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

const std::string kMessageToLead =
    frame_of(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"team_send_message",)"
             R"("arguments":{"to":"lead","message":"done: the report is in docs/report.md"}}})");

// A teammate's message to the lead, to the lead's turn reaching the agent
// port; the 8 teammates send in turn, each on a connection of its own.
void BM_TeammateCallToLeadWake(benchmark::State& state) {
  RunningTeam team(8);
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& mate : team.mates) clients.push_back(team.connect(mate));
  std::vector<double> micros;
  // Goes round the clients: 0 to 7, then 8 % 8 = 0 again.
  std::size_t next = 0;
  for (auto _ : state) {
    // Must be read before the send. Read afterwards, the count could already include the turn
    // being waited for, and the wait would then look for one more.
    const std::size_t seen = team.turns->lead_turns();
    auto& client = *clients[next++ % clients.size()];
    const auto sent = std::chrono::steady_clock::now();
    client.send(kMessageToLead);
    const auto arrived = team.turns->wait_lead_turn(seen);
    micros.push_back(micros_between(sent, arrived));
    // The reply is read after the sample is taken, so it does not count in the percentiles, though
    // it does in the iteration's time. Left unread, it would be taken for the answer when this
    // client's turn comes round again.
    benchmark::DoNotOptimize(client.read());
    state.PauseTiming();
    // The lead's turn has ended and its mail is read before the next send.
    while (team.runtime.block_on(team.session->mailbox()->peek_unread("t1", "lead"))->size() != 0)
      std::this_thread::yield();
    state.ResumeTiming();
  }
  set_percentiles(state, std::move(micros));
}
BENCHMARK(BM_TeammateCallToLeadWake)
    ->Iterations(mirbex::bench::iterations(400))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The bare body, because Client::call adds the length itself; kMembersCall already carries one.
const std::string kMembersBody =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"team_members","arguments":{}}})";

// 1,000 calls a second for two seconds, each as a relay makes it.
void BM_EndpointAt1000CallsPerSecond(benchmark::State& state) {
  RunningTeam team(8);
  constexpr int kCalls = 2000;
  const auto period = std::chrono::microseconds(1000);
  double rate = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    // Each iteration starts its samples afresh and overwrites the rate, so the counters describe
    // the last iteration.
    micros.clear();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      // Due times are counted from the start, not from the previous call, so one slow call does
      // not shift the rest: call 1,500 is due at 1.5 s. When behind schedule, sleep_until returns
      // at once and calls follow back to back until the schedule is met.
      const auto due = began + i * period;
      std::this_thread::sleep_until(due);
      // Latency counts from the actual start, with connecting and logging in included, not from
      // the due time. Falling behind shows in calls_per_second instead.
      const auto start = std::chrono::steady_clock::now();
      auto client = team.connect(team.mates[static_cast<std::size_t>(i) % team.mates.size()]);
      benchmark::DoNotOptimize(client->call(kMembersBody));
      micros.push_back(micros_between(start, std::chrono::steady_clock::now()));
    }
    // Calls that keep up give about 1,000, as the last is due at 1.999 s. If the 2,000 calls took
    // 2.5 s, the rate would be 800.
    rate = kCalls / std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  state.counters["calls_per_second"] = rate;
  set_percentiles(state, std::move(micros));
}
BENCHMARK(BM_EndpointAt1000CallsPerSecond)
    ->Iterations(mirbex::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
