// Skill discovery at scale: 1,000 skills with front matter, nested two and
// three folders deep below a project's skills folder, found and read by
// load_all_skills as an engine start does; then the system-prompt list of
// all of them within a budget that cuts it, and the capped expansion of a
// paths pattern of 2^20 brace combinations.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "mirbex/engine_skills/frontmatter.hpp"
#include "mirbex/engine_skills/loader.hpp"
#include "mirbex/engine_skills/prompt.hpp"

namespace {
namespace fs = std::filesystem;
using namespace mirbex::engine_skills;

constexpr int kSkills = 1000;

const bool kSkillsBenchQuiet = [] {
  spdlog::set_level(spdlog::level::warn);
  return true;
}();

struct SkillsFixture {
  fs::path dir;
  fs::path cwd;

  SkillsFixture() {
    std::string tmpl = (fs::temp_directory_path() / "mirbex-skills-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // The user's folders point into the fixture so that nothing else is read.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    cwd = dir / "repo";
    fs::create_directories(cwd / ".git");
    for (int i = 0; i < kSkills; ++i) {
      fs::path folder = cwd / ".mirbex-cli" / "skills" / ("group" + std::to_string(i % 10));
      if (i % 2 == 0) folder /= "sub" + std::to_string(i % 7);
      folder /= "skill" + std::to_string(i);
      fs::create_directories(folder);
      std::ofstream(folder / "SKILL.md")
          << "---\nname: Skill " << i << "\ndescription: Does task number " << i
          << " of the benchmark, described in a sentence of ordinary length.\nallowed-tools: Read, Grep, "
             "Glob\n"
          << "paths: src/{a,b}/**/*.{ts,js}\nwhen-to-use: when the user asks for task " << i
          << "\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n"
          << "          command: echo check\n---\n# Skill " << i
          << "\n\nStep one.\nStep two with $ARGUMENTS.\n";
    }
  }
  ~SkillsFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<SkillMetadata> discover() const {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, load_all_skills(cwd, {}, nullptr), boost::asio::use_future);
    io.run();
    return future.get();
  }
};

SkillsFixture& skills_fixture() {
  static SkillsFixture fixture;
  return fixture;
}

void BM_DiscoverNestedSkills(benchmark::State& state) {
  const auto& fixture = skills_fixture();
  for (auto _ : state) {
    auto skills = fixture.discover();
    if (skills.size() != static_cast<std::size_t>(kSkills)) state.SkipWithError("wrong skill count");
    benchmark::DoNotOptimize(skills);
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_DiscoverNestedSkills)->Unit(benchmark::kMillisecond);

void BM_PromptSkillList(benchmark::State& state) {
  const auto skills = skills_fixture().discover();
  for (auto _ : state) {
    auto text = format_skills_within_budget(skills, 200000);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_PromptSkillList)->Unit(benchmark::kMicrosecond);

void BM_BracePatternCapped(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "{a,b}";
  for (auto _ : state) {
    auto out = expand_braces(pattern);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BracePatternCapped)->Unit(benchmark::kMicrosecond);

}  // namespace
