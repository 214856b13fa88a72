// The team routes and the guide server over loopback HTTP on a real database
// file: GET /api/teams with 50 teams of 5 agents, the latency of the message
// route (p50, p99) with 20 teams running, and guide calls per second (one
// connection per call, as the server closes each) with their p99. Info lines
// are off (and, for the routes, the warning that a wake waits for a slot
// loop, which these sessions do not run), so the figures are the work, not
// the log sinks.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "mirbex/ai_agent/guide_token.hpp"
#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/team/guide/server.hpp"
#include "mirbex/team/routes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirbex;
using Clock = std::chrono::steady_clock;

class NoEvents final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage) override {}
};

// Shown messages go nowhere.
class DroppedMessages final : public team::TeamProjectionMessageStore {
 public:
  std::string mint_message_id() override { return common::generate_id().substr(0, 8); }
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> find_projected_message(
      std::string, std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<team::TeamResult<void>> insert_projected_message(
      const db::MessageRow&, std::optional<std::string>) override {
    co_return team::TeamResult<void>{};
  }
  boost::asio::awaitable<team::TeamResult<std::optional<db::MessageRow>>> insert_projected_message_once(
      const db::MessageRow&, std::optional<std::string>) override {
    co_return std::nullopt;
  }
};

class Endpoint final : public team::TeamMcpEndpoint {
 public:
  std::uint16_t port() const override { return 1; }
  boost::asio::awaitable<void> stop() override { co_return; }
};

std::string agents_json(int count) {
  std::vector<team::TeamAgent> agents;
  for (int i = 0; i < count; ++i) {
    team::TeamAgent agent;
    agent.slot_id = common::generate_id();
    agent.name = "Agent " + std::to_string(i);
    agent.role = i == 0 ? team::TeammateRole::Lead : team::TeammateRole::Teammate;
    agent.conversation_id = "c-" + agent.slot_id;
    agent.backend = i % 2 ? "codex" : "claude";
    agent.model = "m";
    agents.push_back(std::move(agent));
  }
  return team::write_agents(agents);
}

// A catalogue of `count` built-in agents with icons, as the registry keeps
// one: the teams' two backends among them.
void fill_catalogue(common::async::Runtime& runtime, const db::SqliteAgentMetadataRepository& catalogue,
                    int count) {
  for (int i = 0; i < count; ++i) {
    db::UpsertAgentMetadataParams row;
    row.id = "builtin-" + std::to_string(i);
    row.name = "Agent kind " + std::to_string(i);
    row.backend = i == 0 ? "claude" : i == 1 ? "codex" : "kind-" + std::to_string(i);
    row.agent_type = "acp";
    row.agent_source = "builtin";
    row.icon = "icon-" + std::to_string(i);
    row.sort_order = i;
    if (!runtime.block_on(catalogue.upsert(row))) throw std::runtime_error("catalogue");
  }
}

// A served team router over a fresh database with `teams` teams of `agents`
// agents for "u1", with an agent catalogue of `catalogue` entries (none: no
// catalogue).
struct Served {
  Served(int teams, int agents, int catalogue = 0) {
    // The loops are not running: every wake warns that it stays queued.
    spdlog::set_level(spdlog::level::err);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = db::init_database(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    database.emplace(std::move(*opened));
    repository = std::make_shared<db::SqliteTeamRepository>(*database);
    std::shared_ptr<db::SqliteAgentMetadataRepository> metadata;
    if (catalogue > 0) {
      metadata = std::make_shared<db::SqliteAgentMetadataRepository>(*database, db::OptionalDataKey{});
      fill_catalogue(runtime, *metadata, catalogue);
    }
    service =
        team::TeamSessionService::create({.teams = repository, .agent_metadata = metadata, .events = events});
    for (int t = 0; t < teams; ++t) {
      db::TeamRow row;
      row.id = common::generate_id();
      row.user_id = "u1";
      row.name = "Team " + std::to_string(t);
      row.workspace_mode = "shared";
      row.agents = agents_json(agents);
      row.agents_version = "1.0.1";
      if (!runtime.block_on(repository->create_team(row))) throw std::runtime_error("insert");
      ids.push_back(row.id);
    }
    auto router = std::make_shared<http::Router>();
    auto as_user = [](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Response> {
      request.extensions.insert(auth::CurrentUser{"u1", "u1"});
      co_return co_await next(request);
    };
    team::team_routes(router->group(team::TeamRouterState{service}).layer(as_user));
    router->layer(http::error_envelope_layer());
    auto bound = http::Server::bind(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  ~Served() {
    runtime.block_on(server->shutdown());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The team running, without slot loops (wakes stay queued).
  void run(const std::string& id) {
    auto team = runtime.block_on(service->load_owned_team(id, "u1"));
    auto mailbox = std::make_shared<team::Mailbox>(repository);
    auto board = std::make_shared<team::TaskBoard>(repository);
    auto scheduler = std::make_shared<team::TeammateManager>(id, team->agents, mailbox, board, events, "u1");
    team::TeamSession::Parts parts{
        .team = *team,
        .user_id = "u1",
        .mcp = std::make_shared<Endpoint>(),
        .slot_tokens = std::make_shared<team::SlotTokens>(),
        .mailbox = mailbox,
        .task_board = board,
        .scheduler = scheduler,
        .run_manager = std::make_shared<team::TeamRunManager>(id, scheduler->emitter()),
        .events = events,
        .projection_store = std::make_shared<DroppedMessages>(),
        .service = service};
    service->register_session(std::make_shared<team::TeamSession>(std::move(parts)));
  }

  // The database's folder, removed at the end.
  const fs::path dir = fs::temp_directory_path() / ("mirbex-team-routes-bench-" + std::to_string(getpid()));
  common::async::Runtime runtime{2};
  std::optional<db::Database> database;
  std::shared_ptr<db::SqliteTeamRepository> repository;
  std::shared_ptr<NoEvents> events = std::make_shared<NoEvents>();
  std::shared_ptr<team::TeamSessionService> service;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
  std::vector<std::string> ids;
};

void set_percentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// GET /api/teams on one kept-alive connection: 50 teams of 5 agents, with no
// agent catalogue (arg 0) or one of 20 entries, as the server has one.
void list_teams(benchmark::State& state) {
  Served served(50, 5, static_cast<int>(state.range(0)));
  http::testing::Connection connection(served.port);
  for (auto _ : state) {
    auto reply = connection.request("GET", "/api/teams", {}, {{"Host", "127.0.0.1"}});
    if (reply.status != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(reply.body.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(list_teams)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The parts of a listing without HTTP: the rows read, then the catalogue
// read and every team's record built.
void list_teams_parts(benchmark::State& state) {
  Served served(50, 5, static_cast<int>(state.range(0)));
  double read_us = 0, build_us = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto rows = served.runtime.block_on(served.repository->list_teams_by_user("u1"));
    const auto read = Clock::now();
    const auto icons = served.runtime.block_on(served.service->load_icon_catalogue());
    for (const auto& row : *rows) {
      auto team = team::Team::from_row(row);
      auto built = served.service->build_team_response(std::move(*team), icons);
      benchmark::DoNotOptimize(built);
    }
    read_us += std::chrono::duration<double, std::micro>(read - start).count();
    build_us += std::chrono::duration<double, std::micro>(Clock::now() - read).count();
  }
  state.counters["read_us"] = benchmark::Counter(read_us, benchmark::Counter::kAvgIterations);
  state.counters["build_us"] = benchmark::Counter(build_us, benchmark::Counter::kAvgIterations);
}
BENCHMARK(list_teams_parts)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same, one connection per request.
void list_teams_fresh_connection(benchmark::State& state) {
  Served served(50, 5);
  for (auto _ : state) {
    auto reply = http::testing::send_request(served.port, "GET", "/api/teams");
    if (reply.status != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(reply.body.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(list_teams_fresh_connection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A message to the lead of one of 20 running teams, round robin: each opens
// or joins its team's run, writes the mailbox row and queues the wake.
void message_latency(benchmark::State& state) {
  Served served(20, 5);
  for (const auto& id : served.ids) served.run(id);
  http::testing::Connection connection(served.port);
  std::vector<double> micros;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& id = served.ids[next++ % served.ids.size()];
    const auto start = Clock::now();
    auto reply = connection.request("POST", "/api/teams/" + id + "/messages", R"({"content":"next step"})",
                                    {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}});
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply.status != 200) state.SkipWithError("message failed");
  }
  set_percentiles(state, std::move(micros));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(message_latency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One guide call per connection: the model list of the team service with
// no catalogue (its fixed list), as an agent's bridge sends it.
void guide_calls(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  common::async::Runtime runtime{1};
  auto events = std::make_shared<NoEvents>();
  auto service = team::TeamSessionService::create({.events = events});
  auto services = std::make_shared<common::Late<team::guide::GuideServices>>();
  auto server = team::guide::GuideMcpServer::start(services);
  if (!server) {
    state.SkipWithError("guide server did not start");
    return;
  }
  if (!services->fulfil(
          std::make_shared<team::guide::GuideServices>(team::guide::GuideServices{.team = service}))) {
    state.SkipWithError("guide services were handed over twice");
    return;
  }
  const auto port = (*server)->port();
  const std::string token = ai_agent::guide_caller_token((*server)->token(), "c1", "u1");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = http::testing::send_request(
        port, "POST", "/tool",
        R"({"tool":"mirbex_list_models","args":{},"conversation_id":"c1","backend":"claude","model":"","user_id":"u1"})",
        {{"Host", "127.0.0.1:" + std::to_string(port)},
         {"Content-Type", "application/json"},
         {"Authorization", "Bearer " + token}});
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply.status != 200) state.SkipWithError("guide call failed");
  }
  set_percentiles(state, std::move(micros));
  state.SetItemsProcessed(state.iterations());
  runtime.block_on((*server)->stop());
}
BENCHMARK(guide_calls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
