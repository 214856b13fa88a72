/*
 * Builds small folder trees and checks which AGENTS.md files are found, in what order they are
 * joined, and how lines starting with @ are replaced by the files they name. SetUp points HOME and
 * XDG_CONFIG_HOME into the tree, which keeps the machine's own files out. Tests enter through
 * collect_agents_md to search from a working directory, or through read_agents_md to read one file
 * under a given include scope.
 */
#include "mirbex/engine_agent/agents_md.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::engine_agent {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TempDir;

// A home folder, a configuration folder and a repository /repo with a .git
// folder, all below one temporary folder.
class AgentsMdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, because the temporary folder may itself lie behind a link and the expected
    // headings contain full paths.
    root = fs::canonical(dir.path);
    home = root / "home";
    repo = root / "repo";
    global_dir = root / "cfg" / "mirbex";
    fs::create_directories(home);
    fs::create_directories(repo / ".git");
    fs::create_directories(global_dir);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", (root / "cfg").string());
  }

  static void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string project_text(const fs::path& path, const fs::path& workspace) {
    auto file = read_agents_md(path, false, IncludeScope::project(workspace));
    return file ? file->content : "<none>";
  }

  TempDir dir;
  ScopedEnv env;
  fs::path root, home, repo, global_dir;
};

TEST_F(AgentsMdTest, GlobalFirstThenOutermostToWorkingDirectory) {
  put(global_dir / "AGENTS.md", "global rules\n");
  put(repo / "AGENTS.md", "  repo rules  \n");
  put(repo / "a" / "b" / "AGENTS.md", "deep rules");
  put(repo / "a" / "AGENTS.md", " \n\t\n");  // blank: nothing, not even its heading
  // Lies above the folder with .git, where the search stops, so it must not be collected.
  put(root / "AGENTS.md", "above the repository");
  const auto files = collect_agents_md(repo / "a" / "b");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].is_global);
  EXPECT_EQ(
      format_agents_md_section(files),
      "Codebase and user instructions are shown below. Be sure to adhere to these instructions. IMPORTANT: "
      "These instructions OVERRIDE any default behavior and you MUST follow them exactly as written.\n\n"
      "Contents of " +
          (global_dir / "AGENTS.md").string() +
          " (user's global instructions for all projects):\n\nglobal rules\n\n"
          "Contents of " +
          (repo / "AGENTS.md").string() + " (project instructions):\n\nrepo rules\n\nContents of " +
          (repo / "a" / "b" / "AGENTS.md").string() + " (project instructions):\n\ndeep rules");
  EXPECT_EQ(format_agents_md_section({}), "");
}

TEST_F(AgentsMdTest, IncludeLines) {
  put(repo / "docs" / "rules.md", "RULES\n");
  put(repo / "pic.png", "PNG");
  put(repo / "a.md", "A\n@b.md\n");
  put(repo / "b.md", "B\n@a.md\n");
  put(root / "outside.md", "OUTSIDE");
  struct Case {
    std::string text;
    std::string expanded;
  };
  // Three outcomes for an include line. A followed one is replaced by the trimmed text, without
  // its # comment. One that leads out of the workspace (.., an absolute path or ~) stays as
  // written. One that names a picture, a missing file or a file already included disappears. Lines
  // inside a code fence, or with @ not at the start, are plain text.
  const std::vector<Case> cases = {
      {"x\n@docs/rules.md # team rules\ny", "x\nRULES\ny"},
      {"@../outside.md", "@../outside.md"},
      {"@/etc/hostname", "@/etc/hostname"},
      {"@~/x.md", "@~/x.md"},
      {"@pic.png\nkept", "kept"},
      {"@docs/rules.md\n@./docs/rules.md", "RULES"},
      {"@a.md", "A\nB"},  // the cycle back to a.md is cut
      {"see `@docs/rules.md`\n  @docs/rules.md `x`", "see `@docs/rules.md`\n  @docs/rules.md `x`"},
      {"```\n@docs/rules.md\n```\n@docs/rules.md", "```\n@docs/rules.md\n```\nRULES"},
      {"@ # only a comment\n@missing.md\nend", "@ # only a comment\nend"},
      {"line\r\n@docs/rules.md\r\n", "line\nRULES"},
  };
  for (const auto& c : cases) {
    put(repo / "AGENTS.md", c.text);
    EXPECT_EQ(project_text(repo / "AGENTS.md", repo), c.expanded) << c.text;
  }
}

TEST_F(AgentsMdTest, GlobalIncludesAreNotConfined) {
  put(global_dir / "AGENTS.md", "@../outside.md\n@~/notes.md");
  put(global_dir.parent_path() / "outside.md", "OUTSIDE");
  put(home / "notes.md", "NOTES");
  // The global scope allows what a project may not do: a path above the file's own folder, and ~
  // for the home folder given here.
  const auto file = read_agents_md(global_dir / "AGENTS.md", true, IncludeScope::global(home));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "OUTSIDE\nNOTES");
}

TEST_F(AgentsMdTest, IncludeDepthStopsAtTheFifthFile) {
  put(repo / "AGENTS.md", "top\n@f1.md");
  // Each file includes the next one. f6 exists but lies one step too deep, so its text is left
  // out, and so is the line in f5 that names it.
  for (int i = 1; i <= 6; ++i) {
    put(repo / ("f" + std::to_string(i) + ".md"),
        "f" + std::to_string(i) + "\n@f" + std::to_string(i + 1) + ".md");
  }
  EXPECT_EQ(project_text(repo / "AGENTS.md", repo), "top\nf1\nf2\nf3\nf4\nf5");
}

TEST_F(AgentsMdTest, IncludeThroughALinkOutOfTheWorkspaceIsRefused) {
  put(root / "secret.md", "SECRET");
  // The link's own path is inside the repository, so only a check of its target can refuse it.
  fs::create_symlink(root / "secret.md", repo / "link.md");
  put(repo / "AGENTS.md", "@link.md");
  EXPECT_EQ(project_text(repo / "AGENTS.md", repo), "@link.md");
}

TEST_F(AgentsMdTest, ProjectFileLinkedToAnotherFolderIsIgnored) {
  put(root / "elsewhere" / "AGENTS.md", "foreign");
  fs::create_symlink(root / "elsewhere" / "AGENTS.md", repo / "AGENTS.md");
  // The name and the place are right, but the text would come from outside the repository.
  EXPECT_TRUE(collect_agents_md(repo).empty());
}

TEST_F(AgentsMdTest, RepositoryAtHomeConfinesIncludesToTheWorkingDirectory) {
  // With .git in the home folder, the repository would cover everything in it, private files too.
  // Includes are therefore held to the working directory, and the line stays as written.
  fs::create_directories(home / ".git");
  put(home / "private.md", "PRIVATE");
  put(home / "proj" / "AGENTS.md", "@../private.md");
  const auto files = collect_agents_md(home / "proj");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].content, "@../private.md");

  // The same include in a repository elsewhere is followed.
  put(repo / "private.md", "REPO");
  put(repo / "sub" / "AGENTS.md", "@../private.md");
  // Here the scope is the whole repository, so a path that leaves sub but stays inside repo is
  // allowed.
  const auto repo_files = collect_agents_md(repo / "sub");
  ASSERT_EQ(repo_files.size(), 1u);
  EXPECT_EQ(repo_files[0].content, "REPO");
}

}  // namespace
}  // namespace mirbex::engine_agent
