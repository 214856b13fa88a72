// The skills service:
// - GET /api/skills over loopback HTTP with 1,000 user skills and the
//   built-in skills of this release;
// - the links before a turn with 50 skills in 2 native folders, all present
//   already (the common case), and the first turn that makes them;
// - the start-up check of the built-in skills when they are up to date, and
//   the full write on a fresh data folder.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/extension/skills/routes.hpp"
#include "mirbex/extension/skills/service.hpp"
#include "mirbex/extension/skills/startup_materialize.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirbex;
using namespace mirbex::extension::skills;

// Times the listing of skills over loopback HTTP, the linking of skills into a workspace, and the
// writing and checking of the built-in skills. Each benchmark fills its own fresh temporary folder
// and drives the asynchronous calls to their end with block_on. Where the ready state is measured,
// the work is done once before the loop; where the first run is measured, each iteration gets a
// new numbered folder. The constant below exists for its initializer, which limits logging to
// errors before main runs.
const bool kQuietSkillServiceBench = [] {
  spdlog::set_level(spdlog::level::err);
  return true;
}();

void write_skill_file(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: the skill " << name
                                     << "\n---\n\nBody of the skill.\n";
}

// Gives an empty folder named after the stem and the process id. The benchmark library may call
// one function several times in a process, so what an earlier call left is removed first;
// benchmarks that must not share data need different stems.
fs::path fresh_dir(const char* stem) {
  auto dir = fs::temp_directory_path() / fmt::format("{}-{}", stem, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_ListSkillsRoute(benchmark::State& state) {
  const fs::path dir = fresh_dir("mirbex-bench-skill-list");
  common::async::Runtime rt{2};
  const SkillPaths paths = resolve_skill_paths(dir / "bin", dir / "data");
  for (int i = 0; i < 1000; ++i)
    write_skill_file(paths.user_skills_dir / fmt::format("skill-{:04}", i), fmt::format("skill-{:04}", i));
  (void)rt.block_on(materialize_if_needed(paths.data_dir, builtin_skills_tree(), "bench"));
  auto external = rt.block_on(ExternalPathsManager::create(paths.data_dir));
  auto router = std::make_shared<http::Router>();
  skill_routes(router->group(SkillRouterState{paths, external, nullptr, nullptr})
                   .layer(auth::auth_layer(auth::AuthState{nullptr, nullptr, true})));
  // Port 0 lets the system pick a free port, which is read back below once the server is bound.
  auto server = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  (*server)->start(router);
  const auto port = (*server)->local_endpoint().port();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = http::testing::send_request(port, "GET", "/api/skills");
    if (reply.status != 200) state.SkipWithError("list failed");
    // Overwritten each time, so the counter shows the size of the last reply, not a sum.
    bytes = reply.body.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  // The server stops while the runtime can still run its shutdown, and before the data folder is
  // removed.
  rt.block_on((*server)->shutdown());
  fs::remove_all(dir);
}
BENCHMARK(BM_ListSkillsRoute)->Unit(benchmark::kMillisecond);

// Holds 50 skill folders and the list that names them. dir is declared first, so it is ready when
// the constructor writes below it; the benchmarks place their workspaces below it too, so the
// destructor clears them as well.
struct LinkSetup {
  fs::path dir = fresh_dir("mirbex-bench-skill-links");
  std::vector<ResolvedAgentSkill> skills;
  std::vector<std::string> folders = {".mirbex-cli/skills", ".claude/skills"};
  LinkSetup() {
    for (int i = 0; i < 50; ++i) {
      const auto name = fmt::format("skill-{:02}", i);
      write_skill_file(dir / "skills" / name, name);
      skills.push_back({name, dir / "skills" / name});
    }
  }
  ~LinkSetup() { fs::remove_all(dir); }
};

void BM_LinkSkillsAllPresent(benchmark::State& state) {
  LinkSetup setup;
  common::async::Runtime rt{2};
  const fs::path workspace = setup.dir / "workspace";
  (void)rt.block_on(link_workspace_skills(workspace, setup.folders, setup.skills));
  for (auto _ : state) {
    auto made = rt.block_on(link_workspace_skills(workspace, setup.folders, setup.skills));
    // The call before the loop made the links, so a count other than 0 means the loop is not
    // timing the ready state.
    if (!made || *made != 0) state.SkipWithError("links were made again");
  }
}
BENCHMARK(BM_LinkSkillsAllPresent)->Unit(benchmark::kMicrosecond);

void BM_LinkSkillsFirstTurn(benchmark::State& state) {
  LinkSetup setup;
  common::async::Runtime rt{2};
  int round = 0;
  for (auto _ : state) {
    const fs::path workspace = setup.dir / fmt::format("workspace-{}", round++);
    auto made = rt.block_on(link_workspace_skills(workspace, setup.folders, setup.skills));
    // 50 skills in 2 folders make 100 links; a workspace used before would give fewer, hence the
    // new one per round.
    if (!made || *made != 100) state.SkipWithError("links missing");
  }
}
BENCHMARK(BM_LinkSkillsFirstTurn)->Unit(benchmark::kMicrosecond);

void BM_BuiltinSkillsUpToDate(benchmark::State& state) {
  const fs::path dir = fresh_dir("mirbex-bench-builtin-check");
  common::async::Runtime rt{2};
  (void)rt.block_on(materialize_if_needed(dir, builtin_skills_tree(), "bench"));
  for (auto _ : state) {
    auto done = rt.block_on(materialize_if_needed(dir, builtin_skills_tree(), "bench"));
    if (!done) state.SkipWithError("check failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BuiltinSkillsUpToDate)->Unit(benchmark::kMicrosecond);

void BM_BuiltinSkillsFreshWrite(benchmark::State& state) {
  const fs::path dir = fresh_dir("mirbex-bench-builtin-write");
  common::async::Runtime rt{2};
  int round = 0;
  for (auto _ : state) {
    const fs::path data = dir / fmt::format("data-{}", round++);
    auto done = rt.block_on(materialize_if_needed(data, builtin_skills_tree(), "bench"));
    if (!done) state.SkipWithError("write failed");
  }
  // The number of entries in one write, not multiplied by the rounds.
  state.counters["files"] = static_cast<double>(builtin_skills_tree().size());
  fs::remove_all(dir);
}
BENCHMARK(BM_BuiltinSkillsFreshWrite)->Unit(benchmark::kMillisecond);

}  // namespace
