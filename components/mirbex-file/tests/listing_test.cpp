// Workspace listings over ignore files: checked against git itself where git
// has the same rules, and against fixed expectations for what git does not
// read (.ignore files, ignore files outside a repository).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ignore.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/file/service.hpp"

namespace listing_test {

namespace fs = std::filesystem;
using mirbex::file::ignore::glob_match;

// The parent folders are made first because an ofstream creates none. Opening truncates, so a
// second put to the same path replaces its text, and the temporary stream is closed, with its
// bytes written, before the next statement lists anything.
void put(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Paths are gathered in a set, so the order in which the listing returns them plays no part in the
// comparisons.
std::set<std::string> listed(const fs::path& root, std::size_t cap = mirbex::file::kMaxListedFiles) {
  std::set<std::string> out;
  for (const auto& f : mirbex::file::list_workspace_files_sync(root, cap)) out.insert(f.relative_path);
  return out;
}

// What `git ls-files --others --exclude-standard` lists in `repo` (git reads
// no global excludes file here).
std::set<std::string> git_listed(const fs::path& repo) {
  const std::string command =
      "git -C '" + repo.string() +
      "' -c core.excludesFile=/dev/null ls-files --others --exclude-standard 2>/dev/null";
  std::set<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty set also results when git itself fails, as its error output is discarded; compared
  // with a listing that holds files, that fails the test rather than passing it.
  if (pipe == nullptr) return out;
  std::array<char, 4096> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text(line.data());
    // Only the newline fgets keeps is cut. Other trailing whitespace is part of the name, as in
    // "trail ".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.insert(text);
  }
  ::pclose(pipe);
  return out;
}

TEST(Glob, GitWildmatchRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},    {"*.log", "d/a.log", false}, {"a?c", "abc", true},
      {"a?c", "a/c", false},       {"**/b", "b", true},         {"**/b", "x/y/b", true},
      {"a/**", "a/x/y", true},     {"a/**", "a", false},        {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true}, {"a/**/b", "a/xb", false},   {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},    {"[]]", "]", true},          {"\\*", "*", true},
      {"\\*", "a", false},         {"a*b*c", "axxbyyc", true},  {"a*", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Listing, MatchesGitInARepositoryWithNestedIgnoreFiles) {
  const mirbex::common::testing::TempDir tmp("mirbex-file-listing");
  const auto repo = fs::canonical(tmp.path) / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  put(repo / ".gitignore",
      "*.log\n!keep.log\n/build\nnode_modules/\ndocs/*.tmp\n# comment\n\\#hash\ntrail\\ \n");
  put(repo / "a.log");
  put(repo / "keep.log");
  put(repo / "build" / "out.o");
  put(repo / "src" / "build" / "kept.o");  // "/build" is anchored to the top
  put(repo / "src" / "node_modules" / "m.js");
  put(repo / "node_modules");  // a file: the folder pattern leaves it
  put(repo / "docs" / "x.tmp");
  put(repo / "docs" / "deep" / "y.tmp");
  put(repo / "#hash");
  put(repo / "trail ");
  put(repo / "src" / "main.cpp");
  // These patterns count from src. "sub/" has no slash before its end, so it matches at any depth
  // and hides src/other/sub/w.txt as well as src/sub/z.txt.
  put(repo / "src" / ".gitignore", "*.gen\n!important.gen\nsub/\n");
  put(repo / "src" / "a.gen");
  put(repo / "src" / "important.gen");
  put(repo / "src" / "sub" / "z.txt");
  put(repo / "src" / "other" / "sub" / "w.txt");
  put(repo / ".git" / "info" / "exclude", "excluded.txt\n");
  put(repo / "excluded.txt");
  put(repo / "Upper.LOG");  // patterns are case-sensitive

  auto ours = listed(repo);
  // Git never lists its own folder, so entries below .git/ are taken out before the two sets are
  // compared.
  std::erase_if(ours, [](const std::string& p) { return p.starts_with(".git/"); });
  EXPECT_EQ(ours, git_listed(repo));
  // Fixed expectations beside the comparison, since two sets that were wrong in the same way would
  // still be equal.
  EXPECT_TRUE(ours.contains("keep.log"));
  EXPECT_TRUE(ours.contains("src/build/kept.o"));
  EXPECT_FALSE(ours.contains("src/other/sub/w.txt"));
}

TEST(Listing, IgnoreFilesOutsideARepositoryAndAbove) {
  const mirbex::common::testing::TempDir tmp("mirbex-file-listing");
  const auto base = fs::canonical(tmp.path);
  const auto ws = base / "parent" / "ws";
  put(base / "parent" / ".gitignore", "from-parent.txt\n");
  put(base / ".ignore", "from-ignore.txt\n");
  put(ws / ".gitignore", "node_modules/\n");
  put(ws / "node_modules" / "m.js");
  put(ws / "from-parent.txt");
  put(ws / "from-ignore.txt");
  put(ws / ".env");
  put(ws / "a.txt");
  put(ws / ".ignore", "!a.txt\n*.txt\n");  // the last matching line wins: a.txt ignored
  EXPECT_EQ(listed(ws), (std::set<std::string>{".gitignore", ".ignore", ".env"}));

  // A .git in the workspace stops the parent's .gitignore, not the .ignore above.
  fs::create_directories(ws / ".git");
  // Emptied so that its "*.txt" no longer hides both files, leaving the outcome to the ignore
  // files above the workspace.
  put(ws / ".ignore", "");
  auto with_git = listed(ws);
  EXPECT_TRUE(with_git.contains("from-parent.txt"));
  EXPECT_FALSE(with_git.contains("from-ignore.txt"));
  // An .ignore overrides a .gitignore of the same folder.
  put(ws / ".ignore", "!node_modules/\n");
  // The workspace's .gitignore still names node_modules/, so m.js shows up only if the folder is
  // entered again.
  EXPECT_TRUE(listed(ws).contains("node_modules/m.js"));
}

TEST(Listing, LinksAreNotFollowedAndTheCapHolds) {
  const mirbex::common::testing::TempDir tmp("mirbex-file-listing");
  const auto base = fs::canonical(tmp.path);
  const auto ws = base / "ws";
  put(base / "elsewhere" / "inside.txt");
  put(ws / "f.txt");
  fs::create_symlink(base / "elsewhere", ws / "dir-link");
  fs::create_symlink(ws / "f.txt", ws / "file-link");
  fs::create_symlink(ws / "missing", ws / "dangling");
  // The link to a file is listed under its own name. The link to a folder gives neither itself nor
  // inside.txt, and the dangling one is left out.
  EXPECT_EQ(listed(ws), (std::set<std::string>{"f.txt", "file-link"}));
  for (int i = 0; i < 30; ++i) put(ws / "many" / (std::to_string(i) + ".txt"));
  // There are 32 files to list by now (30 in many, f.txt and file-link), so the cap of 20 is what
  // ends the listing; which 20 come back is not checked.
  EXPECT_EQ(mirbex::file::list_workspace_files_sync(ws, 20).size(), 20u);
}

}  // namespace listing_test
