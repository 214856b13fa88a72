// Creating conversations through the conversation service as the create
// route does, over a real SQLite file with 50 stored MCP servers (each one
// checked for every new conversation) and 100 auto-inject skills (each one
// linked into the new temporary workspace): the latency of one creation
// (p50 and p99 over the run, as counters) and of 20 creations started at
// once on the shared runtime.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "smoke.hpp"

namespace {
namespace fs = std::filesystem;
using mirbex::Json;
using mirbex::api_types::conversation::CreateConversationRequest;
using Clock = std::chrono::steady_clock;

constexpr int kMcpServers = 50;
constexpr int kSkills = 100;
constexpr int kParallel = 20;

const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

struct Fixture {
  fs::path dir;
  mirbex::common::async::Runtime rt{2};
  std::optional<mirbex::db::Database> db;
  std::shared_ptr<mirbex::realtime::BroadcastEventBus> bus =
      std::make_shared<mirbex::realtime::BroadcastEventBus>();
  // A client on the event socket (announcements without one are warned about).
  std::optional<mirbex::realtime::BroadcastEventBus::Receiver> socket;
  std::shared_ptr<mirbex::conversation::ConversationService> service;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "mirbex-create-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = mirbex::db::init_database_staged(dir / "mirbex-backend.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    db.emplace(std::move(*opened));
    socket.emplace(bus->subscribe());

    auto paths = std::make_shared<mirbex::extension::skills::SkillPaths>();
    paths->data_dir = dir;
    paths->builtin_skills_dir = dir / "builtin-skills";
    paths->user_skills_dir = dir / "skills";
    paths->cron_skills_dir = dir / "cron" / "skills";
    for (int i = 0; i < kSkills; ++i) {
      const fs::path folder = paths->auto_inject_dir() / ("skill-" + std::to_string(i));
      fs::create_directories(folder);
      std::ofstream(folder / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: d\n---\nbody\n";
    }

    auto agents = std::make_shared<mirbex::db::SqliteAgentMetadataRepository>(*db, std::nullopt);
    mirbex::db::UpsertAgentMetadataParams agent;
    agent.id = "claude";
    agent.name = "Claude";
    agent.agent_type = "acp";
    agent.agent_source = "builtin";
    agent.backend = "claude";
    agent.native_skills_dirs = R"([".claude/skills"])";
    agent.agent_capabilities = R"({"mcpCapabilities":{"http":true}})";
    if (auto done = rt.block_on(agents->upsert(agent)); !done)
      throw std::runtime_error(done.error().to_string());

    auto mcp = std::make_shared<mirbex::db::SqliteMcpServerRepository>(*db, std::nullopt);
    for (int i = 0; i < kMcpServers; ++i) {
      mirbex::db::CreateMcpServerParams server;
      server.name = "server-" + std::to_string(i);
      server.transport_type = i % 2 == 0 ? "stdio" : "http";
      server.transport_config =
          i % 2 == 0 ? R"({"command":"sh","args":[]})" : R"({"url":"https://example.test/mcp"})";
      if (auto done = rt.block_on(mcp->create(server)); !done)
        throw std::runtime_error(done.error().to_string());
    }

    service = std::make_shared<mirbex::conversation::ConversationService>(
        mirbex::conversation::ConversationServiceDeps{
            .work_dir = dir.string(),
            .broadcaster = bus,
            .skill_resolver = std::make_shared<mirbex::conversation::ExtensionSkillResolver>(paths),
            .conversation_repo = std::make_shared<mirbex::db::SqliteConversationRepository>(*db),
            .agent_metadata_repo = agents,
            .acp_session_repo = std::make_shared<mirbex::db::SqliteAcpSessionRepository>(*db),
            .mcp_server_repo = mcp});
  }
  ~Fixture() {
    db->close();
    fs::remove_all(dir);
  }

  static CreateConversationRequest request() {
    CreateConversationRequest r;
    r.type = mirbex::common::AgentType::Acp;
    r.name = "bench";
    r.extra = Json::parse(R"({"backend":"claude","current_model_id":"m"})");
    return r;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_CreateConversation(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto created = f.rt.block_on(f.service->create("system_default_user", Fixture::request()));
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (!created) {
      state.SkipWithError(created.error().to_string().c_str());
      break;
    }
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_CreateConversation)
    ->UseManualTime()
    ->Iterations(mirbex::bench::iterations(400))
    ->Unit(benchmark::kMillisecond);

void BM_Create20AtOnce(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::future<std::expected<mirbex::api_types::conversation::ConversationResponse,
                                          mirbex::conversation::ConversationError>>>
        running;
    for (int i = 0; i < kParallel; ++i) {
      running.push_back(boost::asio::co_spawn(f.rt.executor(),
                                              f.service->create("system_default_user", Fixture::request()),
                                              boost::asio::use_future));
    }
    bool failed = false;
    for (auto& one : running) {
      auto created = one.get();
      if (!created && !failed) {
        state.SkipWithError(created.error().to_string().c_str());
        failed = true;
      }
    }
    if (failed) break;
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_Create20AtOnce)
    ->UseManualTime()
    ->Iterations(mirbex::bench::iterations(40))
    ->Unit(benchmark::kMillisecond);

}  // namespace
