// The three path checks against a small tree of folders and links.

#include "mirbex/file/path_safety.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/common/testing/temp_dir.hpp"

namespace path_safety_test {

namespace fs = std::filesystem;
using mirbex::file::FileError;
using Kind = FileError::Kind;

// <tmp>/a/b (the root) with f.txt and in/, <tmp>/a/bc beside it, links inside
// the root to a place inside and to a place outside.
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path);
    root = base / "a" / "b";
    fs::create_directories(root / "in");
    fs::create_directories(base / "a" / "bc");
    std::ofstream(root / "f.txt") << "x";
    std::ofstream(base / "a" / "bc" / "g.txt") << "y";
    fs::create_symlink(root / "in", root / "link-in");
    fs::create_symlink(base / "a" / "bc", root / "link-out");
    roots = {base / "missing-root", root};
  }
  std::string at(const fs::path& p) const { return p.string(); }

  mirbex::common::testing::TempDir tmp{"mirbex-file-paths"};
  fs::path base, root;
  mirbex::file::Roots roots;
};

struct Case {
  const char* name;
  std::string path;  // relative to the temporary folder, or absolute when starting with '/'
  std::optional<Kind> error;
  std::string text;      // expected message prefix ({p}: the path as sent)
  std::string resolved;  // expected result below the temporary folder
};

std::string fill(std::string text, const std::string& path) {
  const auto at = text.find("{p}");
  if (at != std::string::npos) text.replace(at, 3, path);
  return text;
}

TEST_F(PathChecks, ValidatePathTable) {
  const Case cases[] = {
      {"root itself", "a/b", std::nullopt, "", "a/b"},
      {"file inside", "a/b/f.txt", std::nullopt, "", "a/b/f.txt"},
      {"sibling with a longer name", "a/bc/g.txt", Kind::PathOutsideSandbox,
       "path '{p}' is outside the allowed sandbox", ""},
      {"dotdot back inside", "a/b/in/../f.txt", std::nullopt, "", "a/b/f.txt"},
      {"dotdot leaving", "a/b/../bc", Kind::PathOutsideSandbox, "path '{p}' is outside the allowed sandbox",
       ""},
      {"link inside", "a/b/link-in", std::nullopt, "", "a/b/in"},
      {"link outside", "a/b/link-out/g.txt", Kind::PathOutsideSandbox,
       "path '{p}' is outside the allowed sandbox", ""},
      {"missing", "a/b/nope.txt", Kind::BadRequest,
       "cannot resolve path '{p}': No such file or directory (os error 2)", ""},
      {"missing parent", "a/b/no/f.txt", Kind::BadRequest, "cannot resolve path '{p}': ", ""},
      {"NUL byte", std::string("a/b/f.txt\0x", 11), Kind::BadRequest, "cannot resolve path '", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = at(base / c.path);
    auto result = mirbex::file::validate_path(sent, roots);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, base / c.resolved);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.error);
    EXPECT_TRUE(result.error().text().starts_with(fill(c.text, sent))) << result.error().text();
    if (*c.error == Kind::PathOutsideSandbox) {
      EXPECT_EQ(result.error().field, "path");
      EXPECT_EQ(result.error().operation, "access");
      const auto api = result.error().to_api_error();
      EXPECT_EQ(api.status(), 403);
      EXPECT_EQ(api.public_message(), "Path is outside the allowed sandbox.");
      EXPECT_EQ(api.error_details()->dump(), R"({"field":"path","operation":"access"})");
    }
  }
}

TEST_F(PathChecks, ValidatePathForWriteTable) {
  struct WriteCase {
    const char* name;
    std::string path;
    std::optional<Kind> error;
    std::string text;
    std::string target;
  };
  const std::string b = at(root);
  const WriteCase cases[] = {
      {"new file", b + "/new.txt", std::nullopt, "", at(root / "new.txt")},
      {"link as last component is not followed", b + "/link-out", std::nullopt, "", at(root / "link-out")},
      {"through a link folder", b + "/link-in/n.txt", std::nullopt, "", at(root / "in" / "n.txt")},
      {"missing folder", b + "/no/f.txt", Kind::BadRequest, "cannot resolve parent of '{p}': ", ""},
      {"root folder", "/", Kind::BadRequest, "path '{p}' has no parent directory", ""},
      {"empty", "", Kind::BadRequest, "path '{p}' has no parent directory", ""},
      {"ends in dotdot", b + "/in/..", Kind::BadRequest, "path '{p}' has no file name component", ""},
      {"bare name", "plain.txt", Kind::BadRequest, "cannot resolve parent of '{p}': ", ""},
      {"outside", at(base / "a" / "bc" / "n.txt"), Kind::PathOutsideSandbox,
       "path '{p}' is outside the allowed sandbox", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = mirbex::file::validate_path_for_write(c.path, roots);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(result->string(), c.target);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.error);
    EXPECT_TRUE(result.error().text().starts_with(fill(c.text, c.path))) << result.error().text();
    if (*c.error == Kind::PathOutsideSandbox) {
      EXPECT_EQ(result.error().operation, "write");
    }
  }
  EXPECT_FALSE(fs::exists(root / "new.txt"));  // the checks create nothing
}

TEST_F(PathChecks, ExtraRootWidensOnlyWhenGiven) {
  const auto outside = at(base / "a" / "bc" / "g.txt");
  EXPECT_FALSE(mirbex::file::validate_path_with_extra_root(outside, roots, std::nullopt).has_value());
  auto widened = mirbex::file::validate_path_with_extra_root(outside, roots, at(base / "a" / "bc"));
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(*widened, base / "a" / "bc" / "g.txt");
}

TEST_F(PathChecks, ARootCreatedLaterCountsFromTheNextCheck) {
  const auto later = base / "later";
  mirbex::file::Roots with_later = {later};
  fs::create_directories(base / "x");
  EXPECT_FALSE(mirbex::file::validate_path(at(base / "x"), with_later).has_value());
  fs::create_directories(later);
  EXPECT_TRUE(mirbex::file::validate_path(at(later), with_later).has_value());
}

TEST(PathHelpers, TraversalAndLexicalParts) {
  using mirbex::file::has_traversal;
  EXPECT_TRUE(has_traversal("a/../b"));
  EXPECT_TRUE(has_traversal(".."));
  EXPECT_TRUE(has_traversal(std::string("a\0b", 3)));
  EXPECT_FALSE(has_traversal("a/..b/c"));
  EXPECT_FALSE(has_traversal("a/./b"));
  EXPECT_EQ(mirbex::file::lexical_parent("/w/sub/f.txt"), "/w/sub");
  EXPECT_EQ(mirbex::file::lexical_parent("f.txt"), "");
  EXPECT_EQ(mirbex::file::lexical_parent("/"), std::nullopt);
  EXPECT_EQ(mirbex::file::lexical_file_name("x/.."), std::nullopt);
  EXPECT_EQ(mirbex::file::lexical_file_name("/w/d/"), "d");
}

TEST(PathHelpers, DefaultRootsLeaveOutAWorkFolderEqualToAnother) {
  const auto roots = mirbex::file::default_allowed_roots(mirbex::file::system_temp_dir());
  EXPECT_EQ(roots.size(), 2u);
  const auto three = mirbex::file::default_allowed_roots("/srv/work");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2], fs::path("/srv/work"));
}

}  // namespace path_safety_test

namespace path_safety_test {

// The identity rule of an open entry: a file of the data folder under
// another name is one of its files, also once the name it was opened by has
// gone (a rename over it left the data folder's name its only one), and
// the handed-over folder's links leave the user's files theirs.
TEST_F(PathChecks, AnOpenEntryIsADataFolderFileByIdentityWhateverItsCountBecomes) {
  const auto data = base / "data";
  fs::create_directories(data / "handed-over" / "x");
  std::ofstream(data / "data-key") << "secret";
  std::ofstream(root / "mine.txt") << "mine";
  fs::create_hard_link(data / "data-key", root / "key");
  fs::create_hard_link(root / "mine.txt", data / "handed-over" / "x" / "mine.txt");
  mirbex::file::Roots guarded = roots;
  guarded.excluded.push_back(data);
  const auto open = [](const fs::path& path) {
    return mirbex::common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  };
  const auto key = open(root / "key");
  const auto mine = open(root / "mine.txt");
  ASSERT_TRUE(key && mine);
  EXPECT_TRUE(mirbex::file::is_excluded_entry(key.get(), root / "key", guarded));
  EXPECT_FALSE(mirbex::file::is_excluded_entry(mine.get(), root / "mine.txt", guarded));
  // The name it was opened by replaced: one link left, in the data folder.
  std::ofstream(root / "next") << "plain";
  fs::rename(root / "next", root / "key");
  ASSERT_EQ(fs::hard_link_count(data / "data-key"), 1u);
  EXPECT_TRUE(mirbex::file::is_excluded_entry(key.get(), root / "key", guarded));
  const auto plain = open(root / "key");
  EXPECT_FALSE(mirbex::file::is_excluded_entry(plain.get(), root / "key", guarded));
  // Through the one road, the same.
  fs::create_hard_link(data / "data-key", root / "key-again");
  const auto refused =
      mirbex::file::open_confined((root / "key-again").string(), guarded, std::nullopt, O_RDONLY, "access");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.kind, Kind::PathOutsideSandbox);
  EXPECT_TRUE(
      mirbex::file::open_confined((root / "mine.txt").string(), guarded, std::nullopt, O_RDONLY, "access"));
}

}  // namespace path_safety_test

namespace path_safety_test {

// A data folder beside the root, with its guarded files and ordinary ones
// of its own, and folders below it.
class GuardedFiles : public PathChecks {
 protected:
  void SetUp() override {
    PathChecks::SetUp();
    data = base / "data";
    fs::create_directories(data / "logs");
    fs::create_directories(data / "runtime" / "node_modules" / "pkg");
    guarded = roots;
    guarded.excluded.push_back(data);
  }
  // Whether the road refuses `name` (a name in the root) as a data-folder file.
  bool refused(const std::string& name) const {
    const auto opened =
        mirbex::file::open_confined((root / name).string(), guarded, std::nullopt, O_RDONLY, "access");
    if (opened) return false;
    EXPECT_EQ(opened.error().error.kind, Kind::PathOutsideSandbox) << opened.error().error.text();
    return true;
  }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path data;
  mirbex::file::Roots guarded;
};

// Each file of the data folder that must never be served is refused under a
// second name in the root, and only those: any other file with a second
// name there is read by that name.
TEST_F(GuardedFiles, SecondNamesOfTheGuardedFilesAloneAreRefused) {
  struct Name {
    const char* in_data;  // below the data folder
    bool guarded;
  };
  const Name names[] = {
      {"data-key", true},
      {"data-key.0123abcd.tmp", true},
      {"mirbex-backend.db", true},
      {"mirbex-backend.db-wal", true},
      {"mirbex-backend.db-shm", true},
      {"mirbex-backend.db-journal", true},
      {"mirbex-backend.db.backup.1767225600000", true},
      {"mirbex-backend.db.backup.1767225600000-wal", true},
      {"zaredo.db", true},
      {"zaredo.db-wal", true},
      {"revoked-sessions", true},
      {"channel-open-replies.json", true},
      {"channel-open-replies.json.5f2a.tmp", true},
      {"data-keys.txt", false},
      {"extension-states.json", false},
      {"logs/2027-01-02.mirbex-core.log", false},
      {"logs/data-key", false},
      {"runtime/node_modules/pkg/index.js", false},
      {"handed-over/x/mine.txt", false},
  };
  int i = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name.in_data);
    put(data / name.in_data, "bytes");
    const std::string link = "second-" + std::to_string(i++);
    fs::create_hard_link(data / name.in_data, root / link);
    EXPECT_EQ(refused(link), name.guarded);
    EXPECT_EQ(mirbex::file::is_guarded_name(fs::path(name.in_data).filename().string()),
              name.guarded || std::string_view(name.in_data) == "logs/data-key");
  }
  // A file with two names, both outside the data folder (cp -al, a pnpm
  // store): the user's.
  put(base / "store" / "lib.js", "lib");
  fs::create_hard_link(base / "store" / "lib.js", root / "lib.js");
  EXPECT_FALSE(refused("lib.js"));
}

// The guarded files are compared as they are at each check: a file made or
// replaced after the roots were built, and a hard link made just before the
// check, are refused.
TEST_F(GuardedFiles, FilesMadeOrReplacedSinceCount) {
  put(data / "data-key", "first");
  put(data / "mirbex-backend.db", "db");
  EXPECT_FALSE(refused("f.txt"));
  // A write-ahead log that did not exist when the roots were built.
  put(data / "mirbex-backend.db-wal", "wal");
  fs::create_hard_link(data / "mirbex-backend.db-wal", root / "wal");
  EXPECT_TRUE(refused("wal"));
  // The key replaced by a rename (a new inode), then linked.
  put(data / "data-key.new", "second");
  fs::rename(data / "data-key.new", data / "data-key");
  fs::create_hard_link(data / "data-key", root / "key");
  EXPECT_TRUE(refused("key"));
  // The same through the stat form of the rule.
  struct stat st {};
  ASSERT_EQ(::stat((root / "key").c_str(), &st), 0);
  EXPECT_TRUE(mirbex::file::is_excluded_file(st, guarded));
  ASSERT_EQ(::stat((root / "f.txt").c_str(), &st), 0);
  EXPECT_FALSE(mirbex::file::is_excluded_file(st, guarded));
}

// The rule never opens a folder of the data folder, however much it holds:
// an inotify watch on each of them sees no open while second names of
// guarded and ordinary files are judged; the same watch on the data folder
// itself sees its top listed.
TEST_F(GuardedFiles, NoFolderOfTheDataFolderIsOpened) {
  put(data / "data-key", "key");
  for (int i = 0; i < 50; ++i)
    put(data / "runtime" / "node_modules" / "pkg" / (std::to_string(i) + ".js"), "x");
  put(data / "logs" / "today.log", "log");
  fs::create_hard_link(data / "data-key", root / "key");
  fs::create_hard_link(data / "logs" / "today.log", root / "log");
  fs::create_hard_link(root / "f.txt", root / "f-again.txt");
  const mirbex::common::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  std::vector<int> below;
  for (const auto& folder : {data / "logs", data / "runtime", data / "runtime" / "node_modules",
                             data / "runtime" / "node_modules" / "pkg"}) {
    below.push_back(::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN | IN_ACCESS));
    ASSERT_GE(below.back(), 0);
  }
  const int top = ::inotify_add_watch(watch.get(), data.c_str(), IN_OPEN | IN_ONLYDIR);
  ASSERT_GE(top, 0);
  EXPECT_TRUE(refused("key"));
  EXPECT_FALSE(refused("log"));
  EXPECT_FALSE(refused("f-again.txt"));
  alignas(inotify_event) char buffer[4096];
  bool top_listed = false;
  for (;;) {
    const auto n = ::read(watch.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->wd == top && event->len == 0) top_listed = true;
      EXPECT_EQ(std::ranges::find(below, event->wd), below.end())
          << "a folder of the data folder was opened (watch " << event->wd << ")";
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_TRUE(top_listed);
}

}  // namespace path_safety_test

namespace path_safety_test {

// A data folder that cannot be listed (no descriptor left) judges nothing
// as the user's: a file with two names is refused, a file with one is not.
// Judged in a child whose descriptor limit is the descriptors it holds.
TEST_F(GuardedFiles, ADataFolderThatCannotBeListedRefusesSecondNames) {
  put(data / "data-key", "key");
  fs::create_hard_link(data / "data-key", root / "key");
  fs::create_hard_link(root / "f.txt", root / "f-again.txt");
  struct stat key {}, again {}, single {};
  ASSERT_EQ(::stat((root / "key").c_str(), &key), 0);
  ASSERT_EQ(::stat((root / "f-again.txt").c_str(), &again), 0);
  ASSERT_EQ(::stat((base / "a" / "bc" / "g.txt").c_str(), &single), 0);
  // Listable: the key's second name alone is the data folder's.
  EXPECT_TRUE(mirbex::file::is_excluded_file(key, guarded));
  EXPECT_FALSE(mirbex::file::is_excluded_file(again, guarded));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int next = ::dup(0);
    if (next < 0) ::_exit(10);
    ::close(next);
    const rlimit none{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(11);
    int code = 0;
    if (!mirbex::file::is_excluded_file(key, guarded)) code |= 1;
    if (!mirbex::file::is_excluded_file(again, guarded)) code |= 2;
    if (mirbex::file::is_excluded_file(single, guarded)) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the key served, 2: a second name judged unlisted, 4: a one-name file refused";
}

}  // namespace path_safety_test
