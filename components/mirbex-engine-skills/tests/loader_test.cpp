#include "mirbex/engine_skills/loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "mirbex/engine_skills/bundled.hpp"
#include "mirbex/engine_skills/frontmatter.hpp"
#include "mirbex/engine_skills/mcp.hpp"
#include "mirbex/engine_skills/paths.hpp"
#include "skills_test_support.hpp"

namespace mirbex::engine_skills {
namespace {

namespace fs = std::filesystem;
using testing::run_to_end;
using testing::ScopedEnv;
using testing::SkillsLog;
using testing::SkillTree;

std::string skill_md(std::string_view description) {
  return "---\ndescription: " + std::string(description) + "\n---\nBody of " + std::string(description) +
         "\n";
}

class FakeMcpResources : public McpResourcePort {
 public:
  struct Server {
    bool resources = true;
    std::optional<std::vector<std::string>> uris;  // none: listing fails
    std::map<std::string, std::string> texts;      // missing: reading fails
  };
  std::map<std::string, Server> servers;
  mutable std::vector<std::string> listed;

  std::vector<std::string> server_names() const override {
    std::vector<std::string> out;
    for (const auto& [name, s] : servers) out.push_back(name);
    return out;
  }
  bool server_supports_resources(std::string_view server) const override {
    auto it = servers.find(std::string(server));
    return it != servers.end() && it->second.resources;
  }
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_resources(
      std::string server) override {
    listed.push_back(server);
    const auto& s = servers.at(server);
    if (!s.uris) co_return std::unexpected(std::string("connection closed"));
    co_return *s.uris;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string server,
                                                                                std::string uri) override {
    const auto& s = servers.at(server);
    auto it = s.texts.find(uri);
    if (it == s.texts.end()) co_return std::unexpected(std::string("resource not found"));
    co_return it->second;
  }
};

struct SkillKey {
  std::string name;
  SkillSource source;
  LoadedFrom loaded_from;
  auto operator<=>(const SkillKey&) const = default;
};

// The result in blocks of one origin each: within a block the folder walk's
// order is the file system's, so each block is compared as a set.
void expect_blocks(const std::vector<SkillMetadata>& skills, const std::vector<std::set<SkillKey>>& blocks) {
  std::size_t at = 0;
  for (const auto& block : blocks) {
    std::set<SkillKey> got;
    for (std::size_t i = 0; i < block.size() && at < skills.size(); ++i, ++at) {
      got.insert({skills[at].name, skills[at].source, skills[at].loaded_from});
    }
    EXPECT_EQ(got, block);
  }
  EXPECT_EQ(at, skills.size());
}

// One fixture with skills in every place.
class SkillDiscovery : public ::testing::Test {
 protected:
  SkillDiscovery() {
    env.set("HOME", (tree / "home").string());
    env.set("XDG_CONFIG_HOME", (tree / "config").string());
    tree.mkdir("home");
    // The user's skills and commands.
    tree.write("config/mirbex/skills/pdf/SKILL.md", skill_md("user pdf"));
    tree.write("config/mirbex/skills/office/docx/SKILL.md", skill_md("user docx"));
    tree.write("config/mirbex/skills/outer/SKILL.md", skill_md("outer"));
    tree.write("config/mirbex/skills/outer/inner/SKILL.md", skill_md("inner"));
    tree.write("config/mirbex/skills/tools/git/commit/SKILL.md", skill_md("hidden by mcp"));
    tree.write("config/mirbex/skills/loose.md", skill_md("not a skill"));
    tree.write("config/mirbex/commands/git/commit.md", skill_md("commit command"));
    tree.write("config/mirbex/commands/review.md", skill_md("review file"));
    tree.write("config/mirbex/commands/review/SKILL.md", skill_md("review folder"));
    tree.write("config/mirbex/commands/SKILL.md", skill_md("named SKILL"));
    tree.write("config/mirbex/commands/upper.MD", skill_md("ignored"));
    // A repository with the working folder two levels below its root.
    tree.mkdir("repo/.git");
    cwd = tree.mkdir("repo/a/b");
    tree.write("repo/a/b/.mirbex-cli/skills/pdf/SKILL.md", skill_md("project pdf"));
    tree.write("repo/a/b/.mirbex-cli/skills/near/SKILL.md", skill_md("near"));
    tree.write("repo/.mirbex-cli/skills/near/SKILL.md", skill_md("far"));
    tree.write("repo/.mirbex-cli/skills/rootskill/SKILL.md", skill_md("root skill"));
    tree.write("repo/.mirbex-cli/skills/lower/skill.md", skill_md("wrong case"));
    tree.write("repo/.mirbex-cli/skills/lower/deep/SKILL.md", skill_md("deep"));
    tree.write("repo/a/.mirbex-cli/commands/deploy.md", skill_md("deploy"));
    tree.write(".mirbex-cli/skills/above/SKILL.md", skill_md("above the repository"));
    tree.write("extra/.mirbex-cli/skills/extra1/SKILL.md", skill_md("extra"));
    mcp->servers["tools"] = {true,
                             std::vector<std::string>{"skill://git/commit", "file:///x", "skill://broken"},
                             {{"skill://git/commit", skill_md("mcp commit")}, {"file:///x", "x"}}};
    mcp->servers["down"] = {true, std::nullopt, {}};
    mcp->servers["plain"] = {false, std::vector<std::string>{"skill://p"}, {{"skill://p", "p"}}};
  }

  SkillTree tree;
  ScopedEnv env;
  fs::path cwd;
  std::shared_ptr<FakeMcpResources> mcp = std::make_shared<FakeMcpResources>();
};

TEST_F(SkillDiscovery, PrecedenceNamespacesAndDuplicates) {
  register_bundled_skill({.name = "rootskill", .description = "built in"});
  SkillsLog log;
  const auto skills = run_to_end(load_all_skills(cwd, {tree / "extra", cwd}, mcp));
  unregister_bundled_skill("rootskill");
  using S = SkillSource;
  using L = LoadedFrom;
  expect_blocks(
      skills,
      {
          {{"rootskill", S::Bundled, L::Bundled}},
          {{"tools:git:commit", S::Mcp, L::Mcp}},
          {{"pdf", S::User, L::Skills}, {"office:docx", S::User, L::Skills}, {"outer", S::User, L::Skills}},
          {{"near", S::Project, L::Skills}},
          {{"lower:deep", S::Project, L::Skills}},
          {{"extra1", S::Project, L::Skills}},
          {{"git:commit", S::User, L::Commands}, {"review", S::User, L::Commands}},
          {{"SKILL", S::User, L::Commands}},
          {{"deploy", S::Project, L::Commands}},
      });
  std::map<std::string, const SkillMetadata*> by_name;
  for (const auto& s : skills) by_name[s.name] = &s;
  EXPECT_EQ(by_name["pdf"]->description, "user pdf");
  EXPECT_EQ(by_name["near"]->description, "near");
  EXPECT_EQ(by_name["rootskill"]->description, "built in");
  EXPECT_EQ(by_name["review"]->description, "review folder");
  EXPECT_EQ(by_name["tools:git:commit"]->description, "mcp commit");
  EXPECT_EQ(by_name["tools:git:commit"]->base_dir, std::nullopt);
  EXPECT_EQ(by_name["git:commit"]->base_dir, (tree / "config/mirbex/commands/git/commit").string());
  EXPECT_EQ(by_name["pdf"]->base_dir, (tree / "config/mirbex/skills/pdf").string());
  // MCP: the server without resources is never asked; failures are logged.
  EXPECT_EQ(mcp->listed, (std::vector<std::string>{"down", "tools"}));
  EXPECT_TRUE(log.contains("failed to list mcp resources module=mirbex_engine_skills::mcp server=down"));
  EXPECT_TRUE(log.contains(
      "failed to read mcp resource module=mirbex_engine_skills::mcp server=tools uri=skill://broken"));
}

TEST_F(SkillDiscovery, UnreadableFolderSkillLetsTheCommandFileThrough) {
  fs::remove(tree / "config/mirbex/commands/review/SKILL.md");
  tree.write("config/mirbex/commands/review/SKILL.md", "\xff\xfe not utf-8");
  const auto skills = run_to_end(load_all_skills(cwd, {}, nullptr));
  const auto it =
      std::find_if(skills.begin(), skills.end(), [](const auto& s) { return s.name == "review"; });
  ASSERT_NE(it, skills.end());
  EXPECT_EQ(it->description, "review file");
}

TEST_F(SkillDiscovery, NoConfigurationOrHomeFolderStillLoadsTheRest) {
  env.set("HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  // Without HOME the password database may still give a home; the project
  // folders load either way.
  const auto skills = run_to_end(load_all_skills(cwd, {}, nullptr));
  std::set<std::string> names;
  for (const auto& s : skills) names.insert(s.name);
  EXPECT_TRUE(names.contains("near"));
  EXPECT_TRUE(names.contains("deploy"));
  EXPECT_FALSE(names.contains("above"));
}

TEST(SkillPaths, WalkUpStopsAtTheRepositoryOrHome) {
  SkillTree tree;
  ScopedEnv env;
  env.set("HOME", (tree / "home").string());
  for (const auto* dir :
       {"home/.mirbex-cli/skills", "home/p/.mirbex-cli/skills", "home/p/q/.mirbex-cli/skills",
        ".mirbex-cli/skills", "home/r/.mirbex-cli/skills", "home/r/s/.mirbex-cli/skills"}) {
    tree.mkdir(dir);
  }
  tree.write("home/r/.git", "gitdir: elsewhere\n");  // a .git file marks a root too
  EXPECT_EQ(project_skills_dirs(tree / "home/p/q"),
            (std::vector<fs::path>{tree / "home/p/q/.mirbex-cli/skills", tree / "home/p/.mirbex-cli/skills",
                                   tree / "home/.mirbex-cli/skills"}));
  EXPECT_EQ(
      project_skills_dirs(tree / "home/r/s"),
      (std::vector<fs::path>{tree / "home/r/s/.mirbex-cli/skills", tree / "home/r/.mirbex-cli/skills"}));
  EXPECT_EQ(find_git_root(tree / "home/r/s"), tree / "home/r");
  EXPECT_EQ(project_skills_dirs(tree / "home/r"),
            (std::vector<fs::path>{tree / "home/r/.mirbex-cli/skills"}));
  // Not below the home folder: up to the file-system root.
  env.set("HOME", (tree / "elsewhere").string());
  const auto dirs = project_skills_dirs(tree / "home/p/q");
  ASSERT_GE(dirs.size(), 4u);
  EXPECT_EQ(dirs[3], tree / ".mirbex-cli/skills");
}

TEST(SkillPaths, NamespacesAndExactFile) {
  EXPECT_EQ(build_namespace("/s", "/s/pdf"), "pdf");
  EXPECT_EQ(build_namespace("/s", "/s/office/pdf"), "office:pdf");
  EXPECT_EQ(build_namespace("/s", "/t/x"), "x");
  EXPECT_EQ(build_namespace("/s", "/"), "");
  // A root written with a trailing separator is the same root.
  EXPECT_EQ(build_namespace("/s/", "/s/office/pdf"), "office:pdf");
  EXPECT_EQ(build_namespace("/s/", "/s"), "");
  EXPECT_EQ(uri_to_skill_name("tools", "skill://git/commit"), "tools:git:commit");
  EXPECT_EQ(uri_to_skill_name("tools", "skill://"), "tools:");
  SkillTree tree;
  tree.write("a/real.md", "x");
  fs::create_symlink(tree / "a/real.md", tree / "a/SKILL.md");
  EXPECT_EQ(find_exact_file(tree / "a", "SKILL.md"), std::nullopt);
  EXPECT_EQ(find_exact_file(tree / "a", "real.md"), tree / "a/real.md");
}

TEST(SkillWalkLimits, LinkCycleAndDeepNestingEndQuickly) {
  SkillTree tree;
  tree.write("skills/a/one/SKILL.md", skill_md("one"));
  fs::create_directory_symlink(tree / "skills", tree / "skills/a/loop");  // a cycle back to the top
  fs::create_directory_symlink(tree / "skills/a", tree / "skills/a/self");
  std::string deep = "skills/deep";
  for (int i = 0; i < kMaxSkillWalkDepth + 5; ++i) deep += "/d";
  tree.write(deep + "/SKILL.md", skill_md("too deep"));
  tree.write("commands/c/x.md", skill_md("x"));
  fs::create_directory_symlink(tree / "commands", tree / "commands/c/back");
  // Twenty levels of two links each to the next level: 2^20 paths, 20 folders.
  for (int i = 0; i < 20; ++i) {
    const auto level = tree.mkdir("skills/fan/" + std::to_string(i));
    const auto next = tree.mkdir("skills/fan/" + std::to_string(i + 1));
    fs::create_directory_symlink(next, level / "x");
    fs::create_directory_symlink(next, level / "y");
  }
  SkillsLog log;
  const auto skills =
      run_to_end(load_skills_from_dir(tree / "skills", SkillSource::User, LoadedFrom::Skills));
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].metadata.name, "a:one");
  EXPECT_TRUE(log.contains("skill folder walk stopped at depth limit"));
  const auto commands = run_to_end(load_skills_from_commands_dir(tree / "commands", SkillSource::User));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].metadata.name, "c:x");
}

TEST_F(SkillDiscovery, CycleAndHugeBracePatternEndWithTheCappedResult) {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "{a,b}";
  tree.write("repo/a/b/.mirbex-cli/skills/huge/SKILL.md", "---\npaths: \"" + pattern + "\"\n---\nbody\n");
  fs::create_directory_symlink(tree / "repo/a/b/.mirbex-cli/skills",
                               tree / "repo/a/b/.mirbex-cli/skills/near/up");
  fs::create_directory_symlink(tree / "repo", tree / "repo/.mirbex-cli/skills/lower/repo");
  const auto skills = run_to_end(load_all_skills(cwd, {}, nullptr));
  const auto huge =
      std::find_if(skills.begin(), skills.end(), [](const auto& s) { return s.name == "huge"; });
  ASSERT_NE(huge, skills.end());
  EXPECT_EQ(huge->paths.size(), kMaxBraceExpansions);
  EXPECT_EQ(std::count_if(skills.begin(), skills.end(), [](const auto& s) { return s.name == "near"; }), 1);
}

}  // namespace
}  // namespace mirbex::engine_skills
