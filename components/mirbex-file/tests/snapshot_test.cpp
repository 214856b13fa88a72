// Workspace snapshots on real folders and real repositories (made and
// inspected with Debian's git): the two modes, the snapshot folder, changes
// moving between unstaged and staged, baseline content, discard and reset,
// paths that leave the workspace, and overlapping init calls.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/file/snapshot_service.hpp"
#include "snapshot_helpers.hpp"

namespace snapshot_test {

namespace fs = std::filesystem;
using mirbex::common::testing::run_to_end;
using mirbex::file::CompareResult;
using mirbex::file::FileChangeOperation;
using mirbex::file::FileError;
using mirbex::file::SnapshotMode;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The outcome without its value.
template <class T>
mirbex::file::FileResult<void> outcome(const mirbex::file::FileResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

std::string quote(const std::string& text) { return "'" + text + "'"; }

// Standard output of a shell command (which must succeed).
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string git(const fs::path& dir, const std::string& args) {
  return shell("git -C " + quote(dir.string()) + " -c user.name=t -c user.email=t@example.invalid " + args);
}

// "S create a.txt, U modify b.txt": the staged list, then the unstaged one.
std::string changes(const CompareResult& result) {
  std::string out;
  const auto add = [&](const char* side, const auto& list) {
    for (const auto& change : list) {
      if (!out.empty()) out += ", ";
      const char* op = change.operation == FileChangeOperation::Create   ? "create"
                       : change.operation == FileChangeOperation::Modify ? "modify"
                                                                         : "delete";
      out += std::string(side) + " " + op + " " + change.relative_path;
    }
  };
  add("S", result.staged);
  add("U", result.unstaged);
  return out;
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    temp = base / "tmp";
    ws = base / "ws";
    outside = base / "outside";
    for (const auto& d : {temp, ws, outside}) fs::create_directories(d);
    env.set("TMPDIR", temp.string());
  }

  mirbex::file::SnapshotInfo init(const std::string& text) {
    auto info = run_to_end(service.init(text));
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().text());
    return info.value_or(mirbex::file::SnapshotInfo{});
  }
  std::string compare(const std::string& text) {
    auto result = run_to_end(service.compare(text));
    if (!result) return "error: " + result.error().text();
    return changes(*result);
  }
  void ok(mirbex::file::FileResult<void> result) {
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
  }
  // The snapshot repository's git folder for the workspace.
  fs::path git_dir() const { return mirbex::file::temp_repo_path(ws.string()) / ".git"; }
  std::string snapshot_git(const std::string& args) const {
    return shell("git --git-dir=" + quote(git_dir().string()) + " " + args);
  }

  mirbex::common::testing::TempDir tmp{"mirbex-snapshots"};
  mirbex::common::testing::ScopedEnv env;
  fs::path base, temp, ws, outside;
  mirbex::file::SnapshotService service;
};

// The folder name: SipHash-1-3 under a zero key of the text and one 0xFF byte
// (values from another implementation), 16 digits with leading zeros kept.
TEST_F(Snapshots, TheSnapshotFolderIsNamedByTheHashOfTheCanonicalPath) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"/home/user/project", "mirbex-snapshot-fef3650b8c4f41e5"},
      {"/srv/workspace-231", "mirbex-snapshot-00621481a95720fa"},
      {"/tmp/caf\xc3\xa9", "mirbex-snapshot-a36bc2a127f6a657"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirbex::file::temp_repo_path(c.text), temp / c.name) << c.text;

  put(ws / "a.txt", "a");
  // Reached through a link, the folder is named after the canonical path.
  fs::create_directory_symlink(ws, base / "via-link");
  const auto info = init((base / "via-link").string());
  EXPECT_EQ(info.mode, SnapshotMode::Snapshot);
  EXPECT_EQ(info.branch, std::nullopt);
  const auto folder = mirbex::file::temp_repo_path(ws.string());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(snapshot_git("log --format=%s%x09%an%x09%P"), "Initial snapshot\tmirbex\t");
  EXPECT_EQ(snapshot_git("config core.worktree"), ws.string());
  const auto exclude = read(git_dir() / "info" / "exclude");
  EXPECT_EQ(exclude.size(), 120u);
  EXPECT_TRUE(exclude.starts_with("node_modules/\ndist/\n")) << exclude;
  EXPECT_FALSE(fs::exists(ws / ".git"));
  EXPECT_EQ(compare((base / "via-link").string()), "");
}

// The exclude list and the workspace's own ignore files keep files out of
// the baseline and out of every comparison; a folder inside another
// repository's work tree still gets a snapshot of its own.
TEST_F(Snapshots, ExcludedAndIgnoredFilesAreNeverSeen) {
  const auto outer = base / "outer";
  git(base, "init -q " + quote(outer.string()));
  ws = outer / "inner";
  const char* left_out[] = {"node_modules/m/i.js", "dist/d.js", "build/b.o",     "target/t",  ".venv/bin/py",
                            "__pycache__/c",       ".DS_Store", "sub/Thumbs.db", "x.pyc",     ".env",
                            "sub/.env.local",      ".next/n",   ".nuxt/n",       ".output/o", "ignored.log"};
  for (const char* path : left_out) put(ws / path, "x");
  put(ws / ".gitignore", "*.log\n");
  put(ws / "kept.txt", "k");
  put(ws / "sub" / "kept.env", "k");
  EXPECT_EQ(init(ws.string()).mode, SnapshotMode::Snapshot);
  EXPECT_EQ(snapshot_git("ls-tree -r --name-only HEAD"), ".gitignore\nkept.txt\nsub/kept.env");
  for (const char* path : left_out) put(ws / path, "changed");
  put(ws / "node_modules" / "new.js", "n");
  EXPECT_EQ(compare(ws.string()), "");
  ok(run_to_end(service.stage_all(ws.string())));
  EXPECT_EQ(compare(ws.string()), "");
}

TEST_F(Snapshots, ChangesMoveBetweenUnstagedAndStaged) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "dir/d.txt"}) put(ws / name, name);
  // The text keeps its trailing "/": a key of its own; the paths come out
  // with exactly one "/".
  const std::string text = ws.string() + "/";
  init(text);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string expected;
  };
  const Step steps[] = {
      {"new file", [&] { put(ws / "new.txt", "n"); }, "U create new.txt"},
      {"staged", [&] { ok(run_to_end(service.stage_file(text, "new.txt"))); }, "S create new.txt"},
      {"unstaged", [&] { ok(run_to_end(service.unstage_file(text, "new.txt"))); }, "U create new.txt"},
      {"deleted and staged",
       [&] {
         fs::remove(ws / "new.txt");
         fs::remove(ws / "a.txt");
         ok(run_to_end(service.stage_file(text, "a.txt")));
       },
       "S delete a.txt"},
      {"staged, then edited again",
       [&] {
         put(ws / "b.txt", "b2");
         ok(run_to_end(service.stage_file(text, "b.txt")));
         put(ws / "b.txt", "b3");
       },
       "S delete a.txt, S modify b.txt, U modify b.txt"},
      {"moved", [&] { fs::rename(ws / "dir" / "d.txt", ws / "e.txt"); },
       "S delete a.txt, S modify b.txt, U modify b.txt, U delete dir/d.txt, U create e.txt"},
      {"all staged", [&] { ok(run_to_end(service.stage_all(text))); },
       "S delete a.txt, S modify b.txt, S delete dir/d.txt, S create e.txt"},
      {"all unstaged", [&] { ok(run_to_end(service.unstage_all(text))); },
       "U delete a.txt, U modify b.txt, U delete dir/d.txt, U create e.txt"},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(compare(text), step.expected) << step.what;
  }
  const auto result = run_to_end(service.compare(text)).value();
  ASSERT_FALSE(result.unstaged.empty());
  EXPECT_EQ(result.unstaged[0].file_path, ws.string() + "/a.txt");
  // The baseline never moved.
  EXPECT_EQ(snapshot_git("rev-list --count HEAD"), "1");
}

TEST_F(Snapshots, BaselineContent) {
  put(ws / "a.txt", "baseline text");
  put(ws / "bin.dat", std::string("\xff\xfe\x00", 3));
  put(ws / "dir" / "f.txt", "f");
  init(ws.string());
  put(ws / "a.txt", "edited");
  put(ws / "later.txt", "later");
  const struct {
    const char* path;
    std::optional<std::string> content;
  } cases[] = {
      {"a.txt", "baseline text"}, {"dir/f.txt", "f"},     {"later.txt", std::nullopt},
      {"bin.dat", std::nullopt},  {"none", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_to_end(service.get_baseline_content(ws.string(), c.path)).value(), c.content) << c.path;
  const auto folder = run_to_end(service.get_baseline_content(ws.string(), "dir"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, FileError::Kind::Internal);
  EXPECT_TRUE(folder.error().text().starts_with("Failed to read blob: ")) << folder.error().text();
}

TEST_F(Snapshots, DiscardAndResetRevertChanges) {
  put(ws / "m.txt", "original");
  put(ws / "d.txt", "deleted later");
  init(ws.string());
  const auto& text = ws.string();

  put(ws / "m.txt", "edited");
  fs::remove(ws / "d.txt");
  ok(run_to_end(service.discard_file(text, "m.txt", FileChangeOperation::Modify)));
  ok(run_to_end(service.discard_file(text, "d.txt", FileChangeOperation::Delete)));
  EXPECT_EQ(read(ws / "m.txt"), "original");
  EXPECT_EQ(read(ws / "d.txt"), "deleted later");
  EXPECT_EQ(compare(text), "");

  // "create" on a file that is gone: nothing to do.
  ok(run_to_end(service.discard_file(text, "gone.txt", FileChangeOperation::Create)));
  // A staged new file: discard deletes it and leaves the index alone ...
  put(ws / "n.txt", "n");
  ok(run_to_end(service.stage_file(text, "n.txt")));
  ok(run_to_end(service.discard_file(text, "n.txt", FileChangeOperation::Create)));
  EXPECT_FALSE(fs::exists(ws / "n.txt"));
  EXPECT_EQ(compare(text), "S create n.txt, U delete n.txt");
  // ... reset takes it out of the index as well.
  put(ws / "r.txt", "r");
  ok(run_to_end(service.stage_file(text, "r.txt")));
  ok(run_to_end(service.reset_file(text, "r.txt", FileChangeOperation::Create)));
  EXPECT_FALSE(fs::exists(ws / "r.txt"));
  EXPECT_EQ(compare(text), "S create n.txt, U delete n.txt");
  // A staged edit: reset unstages it and writes the baseline back.
  put(ws / "m.txt", "edited again");
  ok(run_to_end(service.stage_file(text, "m.txt")));
  ok(run_to_end(service.reset_file(text, "m.txt", FileChangeOperation::Modify)));
  EXPECT_EQ(read(ws / "m.txt"), "original");
  EXPECT_EQ(compare(text), "S create n.txt, U delete n.txt");
}

// A file path that is absolute, climbs out, or runs through a link to a
// folder outside is refused before anything is touched.
TEST_F(Snapshots, PathsThatLeaveTheWorkspaceAreRefused) {
  put(ws / "a.txt", "a");
  init(ws.string());
  put(outside / "victim.txt", "keep me");
  fs::create_directory_symlink(outside, ws / "link");
  const auto& text = ws.string();
  const std::string paths[] = {(outside / "victim.txt").string(), "../outside/victim.txt",
                               "sub/../../outside/victim.txt", "link/victim.txt", ""};
  for (const auto& path : paths) {
    for (const auto& result : {run_to_end(service.discard_file(text, path, FileChangeOperation::Create)),
                               run_to_end(service.reset_file(text, path, FileChangeOperation::Create)),
                               run_to_end(service.stage_file(text, path))}) {
      ASSERT_FALSE(result.has_value()) << path;
      EXPECT_EQ(result.error(),
                FileError::bad_request("file path '" + path +
                                       "' must be relative to the workspace and stay inside it"));
    }
  }
  EXPECT_EQ(read(outside / "victim.txt"), "keep me");
  // A link inside the workspace is deleted itself, never its target.
  ok(run_to_end(service.discard_file(text, "link", FileChangeOperation::Create)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "link")));
  EXPECT_EQ(read(outside / "victim.txt"), "keep me");
}

TEST_F(Snapshots, EveryCallButInitAndDisposeNeedsAnInitialisedText) {
  put(ws / "a.txt", "a");
  const std::string text = ws.string();
  const auto expect_refused = [&](const char* when) {
    const std::vector<std::pair<const char*, mirbex::file::FileResult<void>>> calls = {
        {"info", outcome(run_to_end(service.get_info(text)))},
        {"compare", outcome(run_to_end(service.compare(text)))},
        {"baseline", outcome(run_to_end(service.get_baseline_content(text, "a.txt")))},
        {"stage", run_to_end(service.stage_file(text, "a.txt"))},
        {"stage-all", run_to_end(service.stage_all(text))},
        {"unstage", run_to_end(service.unstage_file(text, "a.txt"))},
        {"unstage-all", run_to_end(service.unstage_all(text))},
        {"discard", run_to_end(service.discard_file(text, "a.txt", FileChangeOperation::Modify))},
        {"reset", run_to_end(service.reset_file(text, "a.txt", FileChangeOperation::Create))},
        {"branches", outcome(run_to_end(service.get_branches(text)))},
    };
    for (const auto& [name, result] : calls) {
      ASSERT_FALSE(result.has_value()) << when << " " << name;
      EXPECT_EQ(result.error(), FileError::bad_request("Workspace not initialized: " + text)) << when << name;
    }
  };
  ok(run_to_end(service.dispose(text)));  // never initialised: fine
  expect_refused("before init");
  init(text);
  EXPECT_EQ(run_to_end(service.get_branches(text)).value().size(), 1u);
  ok(run_to_end(service.dispose(text)));
  EXPECT_FALSE(fs::exists(git_dir().parent_path()));
  expect_refused("after dispose");
  EXPECT_EQ(read(ws / "a.txt"), "a");

  const auto missing = run_to_end(service.init((base / "missing").string()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), FileError::not_found("Workspace not found: " + (base / "missing").string()));
}

// A repeated init of one text only reports; another text for the same folder
// starts a new baseline that both texts see; dispose under one text deletes
// the folder the other still names.
TEST_F(Snapshots, InitUnderOneTextReportsUnderAnotherResets) {
  put(ws / "a.txt", "a");
  const std::string first = ws.string(), second = ws.string() + "/";
  init(first);
  const auto commit = snapshot_git("rev-parse HEAD");
  put(ws / "b.txt", "b");
  init(first);
  EXPECT_EQ(snapshot_git("rev-parse HEAD"), commit);
  EXPECT_EQ(compare(first), "U create b.txt");

  init(second);
  EXPECT_NE(snapshot_git("rev-parse HEAD"), commit);
  EXPECT_EQ(compare(first), "");
  EXPECT_EQ(compare(second), "");

  ok(run_to_end(service.dispose(second)));
  EXPECT_FALSE(fs::exists(git_dir()));
  EXPECT_TRUE(
      compare(first).starts_with("error: Failed to open git repo at " + git_dir().parent_path().string()))
      << compare(first);
  const auto stale = run_to_end(service.init(first));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, FileError::Kind::Internal);
  ok(run_to_end(service.dispose(first)));
  init(first);
  EXPECT_EQ(compare(first), "");
}

TEST_F(Snapshots, AWorkspaceWithItsOwnRepositoryIsUsedInPlace) {
  git(ws, "init -q -b main");
  const std::string text = ws.string();
  // No commit yet: no branch, no baseline.
  EXPECT_EQ(init(text), (mirbex::file::SnapshotInfo{SnapshotMode::GitRepo, std::nullopt}));
  put(ws / "f.txt", "one");
  EXPECT_EQ(run_to_end(service.get_baseline_content(text, "f.txt")).value(), std::nullopt);
  git(ws, "add f.txt");
  git(ws, "commit -q -m one");
  git(ws, "branch feature");
  // The stored mode, HEAD's name of now.
  EXPECT_EQ(init(text), (mirbex::file::SnapshotInfo{SnapshotMode::GitRepo, "main"}));
  git(ws, "checkout -q feature");
  EXPECT_EQ(run_to_end(service.get_info(text)).value().branch, "feature");
  EXPECT_EQ(run_to_end(service.get_branches(text)).value(), (std::vector<std::string>{"feature", "main"}));

  put(ws / "f.txt", "two");
  put(ws / "g.txt", "new");
  EXPECT_EQ(compare(text), "U modify f.txt, U create g.txt");
  ok(run_to_end(service.stage_file(text, "f.txt")));
  EXPECT_EQ(git(ws, "diff --cached --name-only"), "f.txt");
  EXPECT_EQ(run_to_end(service.get_baseline_content(text, "f.txt")).value(), "one");
  ok(run_to_end(service.reset_file(text, "f.txt", FileChangeOperation::Modify)));
  EXPECT_EQ(git(ws, "status --porcelain"), "?? g.txt");

  ok(run_to_end(service.dispose(text)));
  EXPECT_TRUE(fs::is_directory(ws / ".git"));
  EXPECT_TRUE(fs::is_empty(temp));
}

// What stands where the snapshot folder goes and is not this user's own
// folder is refused and left as it is, at init and at dispose.
TEST_F(Snapshots, APlantedSnapshotFolderIsNeverUsedOrDeleted) {
  put(ws / "a.txt", "a");
  put(outside / "keep.txt", "keep");
  const auto folder = mirbex::file::temp_repo_path(ws.string());
  fs::create_directory_symlink(outside, folder);
  const auto refused = run_to_end(service.init(ws.string()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Failed to clean up existing snapshot dir " + folder.string() + ": it is a symbolic link");
  EXPECT_EQ(read(outside / "keep.txt"), "keep");
  fs::remove(folder);

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  init(ws.string());
  ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
  const auto disposed = run_to_end(service.dispose(ws.string()));
  ASSERT_FALSE(disposed.has_value());
  EXPECT_EQ(disposed.error().text(),
            "Failed to remove snapshot dir " + folder.string() + ": it is owned by another user");
  EXPECT_TRUE(fs::exists(folder / ".git"));
  EXPECT_EQ(run_to_end(service.init(ws.string())).error().text(),
            "Failed to clean up existing snapshot dir " + folder.string() + ": it is owned by another user");
}

// Overlapping inits of one text: one snapshot is made, every call answers.
TEST_F(Snapshots, OverlappingInitsRunOneAfterTheOther) {
  for (int i = 0; i < 200; ++i) put(ws / ("f" + std::to_string(i) + ".txt"), std::string(1000, 'x'));
  mirbex::common::async::Runtime rt(4);
  std::vector<std::future<mirbex::file::FileResult<mirbex::file::SnapshotInfo>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(boost::asio::co_spawn(rt.executor(), service.init(ws.string()), boost::asio::use_future));
  for (auto& call : calls) {
    const auto info = call.get();
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->mode, SnapshotMode::Snapshot);
  }
  EXPECT_EQ(snapshot_git("rev-list --count HEAD"), "1");
  EXPECT_EQ(compare(ws.string()), "");
}

// The baseline of a file over 256 MiB is refused before it is loaded.
TEST_F(Snapshots, BaselineContentHasALimit) {
  { std::ofstream(ws / "big.bin").put('a'); }
  fs::resize_file(ws / "big.bin", mirbex::file::kMaxBaselineBytes + 1);  // sparse zeros
  init(ws.string());
  const auto big = run_to_end(service.get_baseline_content(ws.string(), "big.bin"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(),
            FileError::bad_request("baseline of 'big.bin' exceeds 256 MB limit (268435457 bytes)"));
}

// A file of the data folder is the data folder under any name: a snapshot
// of a workspace holding hard links of the key and of the database stores
// neither (not in the tree, no object holds their bytes), staging leaves
// them out, and their baseline is refused; a hard link of any other file
// is an ordinary file of the workspace.
TEST_F(Snapshots, HardLinksOfTheDataFolderFilesAreNeverTaken) {
  const auto data = base / "data";
  put(data / "data-key", "secret-key-bytes");
  put(data / "mirbex-backend.db", "database-bytes");
  put(outside / "shared.txt", "shared");
  put(ws / "kept.txt", "k");
  fs::create_directories(ws / "sub");
  fs::create_hard_link(data / "data-key", ws / "key");
  fs::create_hard_link(data / "mirbex-backend.db", ws / "sub" / "db");
  fs::create_hard_link(outside / "shared.txt", ws / "shared.txt");
  mirbex::file::SnapshotService guarded({data});
  ASSERT_TRUE(run_to_end(guarded.init(ws.string())).has_value());
  EXPECT_EQ(snapshot_git("ls-tree -r --name-only HEAD"), "kept.txt\nshared.txt");
  const auto objects = snapshot_git("cat-file --batch-all-objects --batch");
  EXPECT_EQ(objects.find("secret-key-bytes"), std::string::npos);
  EXPECT_EQ(objects.find("database-bytes"), std::string::npos);
  for (const char* link : {"key", "sub/db"}) {
    SCOPED_TRACE(link);
    const auto refusal =
        FileError::bad_request(std::string("a file of the data folder is not snapshotted: ") + link);
    const auto baseline = run_to_end(guarded.get_baseline_content(ws.string(), link));
    ASSERT_FALSE(baseline.has_value());
    EXPECT_EQ(baseline.error(), refusal);
    const auto staged = run_to_end(guarded.stage_file(ws.string(), link));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), refusal);
  }
  // Neither is a change: it could never be staged. A tracked file replaced
  // by one is no change either.
  const auto listed = run_to_end(guarded.compare(ws.string()));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(changes(*listed), "");
  fs::remove(ws / "kept.txt");
  fs::create_hard_link(data / "data-key", ws / "kept.txt");
  const auto replaced = run_to_end(guarded.compare(ws.string()));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  EXPECT_EQ(changes(*replaced), "");
  fs::remove(ws / "kept.txt");
  put(ws / "kept.txt", "k");
  put(ws / "new.txt", "n");
  ok(run_to_end(guarded.stage_all(ws.string())));
  EXPECT_EQ(snapshot_git("ls-files"), "kept.txt\nnew.txt\nshared.txt");
  EXPECT_EQ(snapshot_git("cat-file --batch-all-objects --batch").find("secret-key-bytes"), std::string::npos);
  EXPECT_EQ(run_to_end(guarded.get_baseline_content(ws.string(), "shared.txt")).value(), "shared");
}

// What a listing named is taken as what the one open of the name finds,
// whatever the name held when the library listed it: a hard link of the
// data key renamed over a listed file leaves its entry as it was, a link
// is held as its target text, a FIFO is never waited on, a plain folder
// or a gone file leaves the index, a rewritten file gives its new bytes.
TEST_F(Snapshots, AListedNameIsTakenAsWhatItsOpenFinds) {
  const auto data = base / "data";
  put(data / "data-key", "secret-key-bytes");
  for (const char* name : {"changed", "fifo", "folder", "gone", "linked", "symlinked"}) put(ws / name, name);
  mirbex::file::SnapshotService guarded({data});
  ASSERT_TRUE(run_to_end(guarded.init(ws.string())).has_value());

  put(ws / "changed", "new bytes");
  fs::remove(ws / "fifo");
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  fs::remove(ws / "folder");
  put(ws / "folder" / "inside", "i");
  fs::remove(ws / "gone");
  fs::remove(ws / "linked");
  fs::create_hard_link(data / "data-key", ws / "linked");
  fs::remove(ws / "symlinked");
  fs::create_symlink(data / "data-key", ws / "symlinked");

  namespace snapshot = mirbex::file::snapshot;
  const mirbex::file::WorkspaceState state{
      mirbex::file::temp_repo_path(ws.string()), ws, SnapshotMode::Snapshot, {data}};
  auto repo = snapshot::open_repo(state);
  ASSERT_TRUE(repo.has_value()) << repo.error().text();
  git_index* index = nullptr;
  ASSERT_EQ(mirbex::file::detail::libgit2().repository_index(&index, repo->get()), 0);
  const std::unique_ptr<git_index, void (*)(git_index*)> owned(
      index, [](git_index* i) { mirbex::file::detail::libgit2().index_free(i); });
  const std::vector<std::string> listed = {"changed", "fifo", "folder", "gone", "linked", "symlinked"};
  ok(snapshot::add_listed_files(repo->get(), index, state, listed, "Failed to stage all files"));
  ASSERT_EQ(mirbex::file::detail::libgit2().index_write(index), 0);

  EXPECT_EQ(snapshot_git("ls-files"), "changed\nlinked\nsymlinked");
  EXPECT_EQ(snapshot_git("cat-file -p :changed"), "new bytes");
  EXPECT_EQ(snapshot_git("cat-file -p :linked"), "linked");
  EXPECT_EQ(snapshot_git("cat-file -p :symlinked"), (data / "data-key").string());
  EXPECT_TRUE(snapshot_git("ls-files -s symlinked").starts_with("120000 ")) << snapshot_git("ls-files -s");
  EXPECT_EQ(snapshot_git("cat-file --batch-all-objects --batch").find("secret-key-bytes"), std::string::npos);
}

// Files enter the repository with the bytes, modes and entries the library
// itself gives them: plain, executable, empty, a link, another repository,
// line endings normalised where the attributes ask, a large file whole; the
// work tree then compares clean, to the library and to git alike, and a
// repository that trusts no mode bits keeps the index's.
TEST_F(Snapshots, FilesKeepTheirBytesAndModes) {
  put(ws / "plain.txt", "plain");
  put(ws / "run.sh", "#!/bin/sh\n");
  fs::permissions(ws / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  put(ws / "empty", "");
  put(ws / "sub" / "deep" / "file.txt", "deep");
  fs::create_symlink("plain.txt", ws / "link");
  put(ws / ".gitattributes", "*.crlf text\n");
  put(ws / "lines.crlf", "a\r\nb\r\n");
  std::string big(9 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  put(ws / "big.bin", big);
  const auto nested = ws / "nested";
  git(ws, "init -q nested");
  put(nested / "n.txt", "n");
  git(nested, "add n.txt");
  git(nested, "commit -q -m n");

  init(ws.string());
  const std::string nested_head = git(nested, "rev-parse HEAD");
  const auto id = [&](const std::string& file) { return git(ws, "hash-object --no-filters " + file); };
  const std::vector<std::string> expected = {
      "100644 " + git(ws, "hash-object .gitattributes") + " 0\t.gitattributes",
      "100644 " + id("big.bin") + " 0\tbig.bin",
      "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tempty",
      "100644 " + shell("printf 'a\\nb\\n' | git hash-object --stdin") + " 0\tlines.crlf",
      "120000 " + shell("printf plain.txt | git hash-object --stdin") + " 0\tlink",
      "160000 " + nested_head + " 0\tnested",
      "100644 " + id("plain.txt") + " 0\tplain.txt",
      "100755 " + id("run.sh") + " 0\trun.sh",
      "100644 " + id("sub/deep/file.txt") + " 0\tsub/deep/file.txt",
  };
  std::string lines;
  for (const auto& line : expected) lines += (lines.empty() ? "" : "\n") + line;
  EXPECT_EQ(snapshot_git("ls-files -s"), lines);
  EXPECT_EQ(compare(ws.string()), "");
  EXPECT_EQ(shell("git --git-dir=" + quote(git_dir().string()) + " --work-tree=" + quote(ws.string()) +
                  " status --porcelain"),
            "");

  // Staged again after a change of mode and bytes.
  fs::permissions(ws / "plain.txt", fs::perms::owner_exec, fs::perm_options::add);
  put(ws / "empty", "now full");
  ok(run_to_end(service.stage_all(ws.string())));
  EXPECT_EQ(compare(ws.string()), "S modify empty, S modify plain.txt");
  EXPECT_TRUE(snapshot_git("ls-files -s plain.txt").starts_with("100755 "));
  EXPECT_EQ(snapshot_git("cat-file -p :empty"), "now full");

  // A repository of the user's that trusts no mode bits.
  const auto repo = base / "repo";
  git(base, "init -q " + quote(repo.string()));
  git(repo, "config core.filemode false");
  put(repo / "tool", "t");
  git(repo, "add tool");
  fs::permissions(repo / "tool", fs::perms::owner_exec, fs::perm_options::add);
  put(repo / "new.sh", "n");
  fs::permissions(repo / "new.sh", fs::perms::owner_exec, fs::perm_options::add);
  init(repo.string());
  ok(run_to_end(service.stage_all(repo.string())));
  EXPECT_EQ(git(repo, "ls-files -s"), "100644 " + git(repo, "hash-object new.sh") + " 0\tnew.sh\n100644 " +
                                          git(repo, "hash-object tool") + " 0\ttool");
  EXPECT_EQ(git(repo, "status --porcelain"), "A  new.sh\nA  tool");
}

// A name switched for as long as the snapshots run, between a plain file, a
// hard link of the data key and a link to it: whatever each init and stage
// met, no object of either repository ever holds the key's bytes, and no
// baseline gives them back.
TEST_F(Snapshots, ANameSwitchedUnderTheSnapshotsNeverCarriesTheKey) {
  const auto data = base / "data";
  const std::string key = "secret-key-bytes-0123456789abcdef";
  put(data / "data-key", key);
  put(ws / "kept.txt", "k");
  put(ws / "x", "plain");
  const auto repo = base / "repo";
  git(base, "init -q " + quote(repo.string()));
  put(repo / "x", "plain");
  mirbex::file::SnapshotService guarded({data});

  std::atomic<std::uint64_t> switches{0};
  const auto switcher = [&](const std::stop_token& stop, const fs::path& folder) {
    const auto name = folder / "x";
    const auto staged = folder / ".x.next";
    for (std::uint64_t round = 0; !stop.stop_requested(); ++round) {
      std::error_code ec;
      fs::remove(staged, ec);
      switch (round % 3) {
        case 0:
          fs::create_hard_link(data / "data-key", staged, ec);
          break;
        case 1:
          put(staged, "plain");
          break;
        default:
          fs::create_symlink(data / "data-key", staged, ec);
          break;
      }
      fs::rename(staged, name, ec);
      switches.fetch_add(1);
      switches.notify_all();
    }
  };
  // Stopped and joined however the test ends.
  const std::jthread in_ws(switcher, ws);
  const std::jthread in_repo(switcher, repo);
  // The switching runs through every round: each waits for a few switches
  // more before it starts.
  const auto switching = [&] {
    const auto seen = switches.load();
    for (auto now = seen; now < seen + 6; now = switches.load()) switches.wait(now);
  };
  const auto never_the_key = [&](const std::string& objects, const char* when) {
    EXPECT_EQ(objects.find(key), std::string::npos) << when;
  };
  const auto accepted = [&](const mirbex::file::FileResult<void>& result, const char* when) {
    // A name met as the key's link is refused. The library's comparison
    // of a listed file with the index may meet the name between two of
    // its kinds and fail the call: a refusal naming the file, never an
    // internal failure, and none shows the key.
    if (!result) {
      EXPECT_EQ(result.error().kind, FileError::Kind::BadRequest) << when << ": " << result.error().text();
      EXPECT_EQ(result.error().text().find(key), std::string::npos) << when;
    }
  };
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    switching();
    // The init's listing may meet the name between two kinds too, and fail
    // like a staging (never with the key); the round then starts again.
    const auto started = run_to_end(guarded.init(ws.string()));
    if (!started) {
      EXPECT_EQ(started.error().kind, FileError::Kind::BadRequest) << "init: " << started.error().text();
      EXPECT_EQ(started.error().text().find(key), std::string::npos) << "init";
    }
    if (fs::exists(git_dir())) never_the_key(snapshot_git("cat-file --batch-all-objects --batch"), "init");
    if (started) {
      switching();
      accepted(run_to_end(guarded.stage_all(ws.string())), "stage_all");
      accepted(run_to_end(guarded.stage_file(ws.string(), "x")), "stage_file");
      const auto listed = run_to_end(guarded.compare(ws.string()));
      accepted(listed ? mirbex::file::FileResult<void>{} : std::unexpected(listed.error()), "compare");
      never_the_key(snapshot_git("cat-file --batch-all-objects --batch"), "staging");
      const auto baseline = run_to_end(guarded.get_baseline_content(ws.string(), "x"));
      EXPECT_FALSE(baseline && *baseline && baseline->value().find(key) != std::string::npos);
    }
    (void)run_to_end(guarded.dispose(ws.string()));

    switching();
    if (round == 0) {
      ASSERT_TRUE(run_to_end(guarded.init(repo.string())).has_value());
    }
    accepted(run_to_end(guarded.stage_all(repo.string())), "stage_all in place");
    accepted(run_to_end(guarded.stage_file(repo.string(), "x")), "stage_file in place");
    never_the_key(git(repo, "cat-file --batch-all-objects --batch"), "staging in place");
  }
}

}  // namespace snapshot_test
