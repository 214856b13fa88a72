// Workspace snapshots of the real server against repositories that reach
// elsewhere: a `.git` naming another repository's folder as its common
// folder, borrowing its objects, holding a link into it, or a `.git` file
// naming it, and the git variables of the server's environment. Every
// snapshot route answers without reading or writing anything of the other
// repository.

#include <map>
#include <string>
#include <vector>

#include "file_process.hpp"

namespace file_process_test {

namespace {

using namespace snapshots;

constexpr std::string_view kSecret = "OUTSIDE-SECRET";

// Everything below `root`, links not followed: each entry's kind and its
// bytes (a file's content, a link's target).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      out[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      out[name] = "file " + file_text(entry.path());
    } else {
      out[name] = "other";
    }
  }
  return out;
}

// A repository with one commit of `file` holding `text`, on `branch`; the
// commit's id.
std::string committed_repository(const fs::path& dir, const std::string& branch, const std::string& file,
                                 std::string_view text) {
  fs::create_directories(dir);
  git(dir, "init -q -b " + branch);
  put_file(dir / file, std::string(text));
  git(dir, "add " + file);
  git(dir, "commit -q -m one");
  return git(dir, "rev-parse HEAD");
}

// One way a workspace's `.git` reaches the repository `other` (whose commit
// is `commit`), made in the workspace `ws`.
struct Reach {
  const char* name;
  void (*plant)(const fs::path& ws, const fs::path& other, const std::string& commit);
};

const Reach kReaches[] = {
    {"commondir",
     [](const fs::path& ws, const fs::path& other, const std::string&) {
       put_file(ws / ".git" / "commondir", (other / ".git").string() + "\n");
       put_file(ws / ".git" / "HEAD", "ref: refs/heads/theirs\n");
     }},
    {"alternates",
     [](const fs::path& ws, const fs::path& other, const std::string& commit) {
       put_file(ws / ".git" / "objects" / "info" / "alternates",
                (other / ".git" / "objects").string() + "\n");
       put_file(ws / ".git" / "HEAD", commit + "\n");
     }},
    {"a link inside .git",
     [](const fs::path& ws, const fs::path& other, const std::string& commit) {
       fs::rename(ws / ".git" / "objects", ws / ".git" / "objects-own");
       fs::create_symlink(other / ".git" / "objects", ws / ".git" / "objects");
       put_file(ws / ".git" / "HEAD", commit + "\n");
     }},
    {".git as a file",
     [](const fs::path& ws, const fs::path& other, const std::string&) {
       fs::remove_all(ws / ".git");
       put_file(ws / ".git", "gitdir: " + (other / ".git").string() + "\n");
     }},
};

struct Call {
  const char* route;
  std::string body;
};

// Every snapshot route, on the workspace `ws`, asking for what the other
// repository holds where it can.
std::vector<Call> every_route(const fs::path& ws) {
  return {
      {"/api/fs/snapshot/init", workspace_body(ws)},
      {"/api/fs/snapshot/info", workspace_body(ws)},
      {"/api/fs/snapshot/compare", workspace_body(ws)},
      {"/api/fs/snapshot/baseline", file_body(ws, "secret.txt")},
      {"/api/fs/snapshot/stage", file_body(ws, "new.txt")},
      {"/api/fs/snapshot/stage-all", workspace_body(ws)},
      {"/api/fs/snapshot/unstage", file_body(ws, "mine.txt")},
      {"/api/fs/snapshot/unstage-all", workspace_body(ws)},
      {"/api/fs/snapshot/discard", file_body(ws, "secret.txt", "delete")},
      {"/api/fs/snapshot/reset", file_body(ws, "secret.txt", "modify")},
      {"/api/fs/snapshot/branches", workspace_body(ws)},
      {"/api/fs/snapshot/dispose", workspace_body(ws)},
  };
}

// Stands for a refusal that names its reason (expect_refused_with_reason).
constexpr std::string_view kRefusedWithReason = "refused with its reason";

// A repository that reaches elsewhere is refused as the caller's fault
// (400), naming the step and why: a common folder, borrowed objects or a
// link inside `.git`.
void expect_refused_with_reason(const mirbex::http::testing::Reply& reply, const std::string& step) {
  EXPECT_EQ(reply.status, 400) << reply.body;
  const auto body = mirbex::Json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.body;
  EXPECT_EQ(body.value("code", ""), "BAD_REQUEST");
  const std::string error = body.value("error", "");
  EXPECT_TRUE(error.starts_with(step)) << error;
  EXPECT_TRUE(error.find("would reach another repository") != std::string::npos ||
              error.find("is a symbolic link") != std::string::npos ||
              error.find("common folder") != std::string::npos ||
              error.find("borrows objects") != std::string::npos ||
              error.find("is not a folder") != std::string::npos)
      << error;
}

}  // namespace

class SnapshotReach : public FileProcess {
 protected:
  void SetUp() override {
    FileProcess::SetUp();
    other = outside / "other";
    commit = committed_repository(other, "theirs", "secret.txt", kSecret);
    other_before = tree_of(other);
  }

  // A repository of the workspace's own, with a change of each kind.
  fs::path own_workspace(const std::string& name) {
    const auto ws = work / name;
    committed_repository(ws, "main", "mine.txt", "mine");
    put_file(ws / "mine.txt", "mine, edited");
    put_file(ws / "new.txt", "new");
    return ws;
  }

  // Every route once: none serves the other repository's file or brings it
  // into the workspace, and the other repository is as it was. Each route
  // but dispose answers `refused_reply` when one is given.
  void expect_nothing_reached(const fs::path& ws, std::string_view refused_reply) {
    for (const auto& call : every_route(ws)) {
      SCOPED_TRACE(call.route);
      const auto reply = post(call.route, call.body);
      EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << reply.body;
      const std::string_view route(call.route);
      if (refused_reply.empty() || route == "/api/fs/snapshot/dispose") continue;
      // The repository is opened again by init as well: refused there too,
      // with the reason.
      if (refused_reply == kRefusedWithReason) {
        // (init of a workspace it knows opens it again as every route does)
        expect_refused_with_reason(reply, "Failed to open git repo at ");
      } else if (route == "/api/fs/snapshot/init") {
        expect_refused_with_reason(reply, "Failed to open repo after init: ");
      } else {
        EXPECT_EQ(reply.body, refused_reply);
      }
    }
    EXPECT_FALSE(fs::exists(ws / "secret.txt"));
    EXPECT_EQ(tree_of(other), other_before);
  }

  fs::path other;
  std::string commit;
  std::map<std::string, std::string> other_before;
};

// Planted after the workspace was taken as a repository of its own: every
// route refuses to open it.
TEST_F(SnapshotReach, PlantedAfterInitEveryRouteRefuses) {
  for (const auto& reach : kReaches) {
    SCOPED_TRACE(reach.name);
    const auto ws = own_workspace(std::string("after-") + reach.name);
    ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(ws)).body,
              R"({"success":true,"data":{"mode":"git-repo","branch":"main"}})");
    reach.plant(ws, other, commit);
    expect_nothing_reached(ws, kRefusedWithReason);
  }
}

// Planted before: a `.git` folder that reaches elsewhere is refused at
// init; a `.git` file makes the folder a plain one, snapshotted on its own.
TEST_F(SnapshotReach, PlantedBeforeInit) {
  for (const auto& reach : kReaches) {
    SCOPED_TRACE(reach.name);
    const auto ws = own_workspace(std::string("before-") + reach.name);
    reach.plant(ws, other, commit);
    const bool plain = std::string_view(reach.name) == ".git as a file";
    const auto init = post("/api/fs/snapshot/init", workspace_body(ws));
    if (plain) {
      EXPECT_EQ(init.body, R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
    } else {
      expect_refused_with_reason(init, "Failed to open repo after init: ");
    }
    expect_nothing_reached(ws, plain ? ""
                                     : R"({"success":false,"error":"Workspace not initialized: )" +
                                           ws.string() + R"(","code":"BAD_REQUEST"})");
  }
}

// The git variables of the server's environment name the other repository:
// none of them is followed.
class SnapshotEnvironment : public SnapshotReach {
 protected:
  std::vector<std::string> extra_env() override {
    const auto them = base / "outside" / "other";
    return {"GIT_DIR=" + (them / ".git").string(),
            "GIT_COMMON_DIR=" + (them / ".git").string(),
            "GIT_WORK_TREE=" + them.string(),
            "GIT_INDEX_FILE=" + (them / ".git" / "index").string(),
            "GIT_OBJECT_DIRECTORY=" + (them / ".git" / "objects").string(),
            "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + (them / ".git" / "objects").string(),
            "GIT_NAMESPACE=theirs",
            "GIT_CEILING_DIRECTORIES=/"};
  }
};

TEST_F(SnapshotEnvironment, IsNeverFollowed) {
  // The workspace's own repository works as it is.
  const auto ws = own_workspace("own");
  ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(ws)).body,
            R"({"success":true,"data":{"mode":"git-repo","branch":"main"}})");
  EXPECT_EQ(post("/api/fs/snapshot/baseline", file_body(ws, "mine.txt")).body,
            R"({"success":true,"data":"mine"})");
  EXPECT_EQ(post("/api/fs/snapshot/stage", file_body(ws, "new.txt")).body, R"({"success":true})");
  EXPECT_EQ(post("/api/fs/snapshot/compare", workspace_body(ws)).body,
            R"({"success":true,"data":{"staged":[)" + change(ws, "new.txt", "create") + R"(],"unstaged":[)" +
                change(ws, "mine.txt", "modify") + "]}}");
  expect_nothing_reached(ws, "");
  EXPECT_EQ(git(ws, "diff --cached --name-only"), "");  // unstage-all ran last but one

  // HEAD naming a commit only the other repository has: not found, nothing
  // borrowed.
  const auto detached = own_workspace("detached");
  put_file(detached / ".git" / "HEAD", commit + "\n");
  ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(detached)).status, 200);
  expect_nothing_reached(detached, "");
  // A plain folder's snapshot is its own as well.
  const auto plain = work / "plain";
  put_file(plain / "p.txt", "p");
  ASSERT_EQ(post("/api/fs/snapshot/init", workspace_body(plain)).body,
            R"({"success":true,"data":{"mode":"snapshot","branch":null}})");
  expect_nothing_reached(plain, "");
}

}  // namespace file_process_test
