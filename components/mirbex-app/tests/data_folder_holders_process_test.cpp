// The real server with its data folder inside an allowed folder, as the
// README sets it up (`--data-dir my-data` in a project below the home):
// no file route removes, renames, copies or archives a folder that holds
// it (refused with the reason, never the data folder's path), in local and
// normal mode, and the folder stays whole; moved away, by a job the server
// started or from outside, it and its files are refused by what they are
// under their new paths, and a hard link of its key made before is never
// served; a decoy mounted over its key makes nothing guarded servable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "desktop_stand_ins.hpp"
#include "file_process.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace data_folder_holders_process_test {

using namespace file_process_test;

// The reply of a refusal of `field`'s folder because it holds the data folder.
std::string holds_reply(const std::string& field) {
  return R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN","details":{"cause":"the folder holds the server's data folder","field":")" +
         field + R"("}})";
}

// The operations on a folder that holds the data folder, each with its
// refusal: {p} the folder, {w} the work folder.
struct Operation {
  const char* name;
  const char* route;
  const char* body;
  const char* field;
};
constexpr Operation kOperations[] = {
    {"remove", "/api/fs/remove", R"({"path":"{p}"})", "path"},
    {"rename", "/api/fs/rename", R"({"path":"{p}","new_name":"moved-away"})", "path"},
    {"copy", "/api/fs/copy", R"({"file_paths":["{p}"],"workspace":"{w}"})", "file_paths"},
    {"zip", "/api/fs/zip", R"({"path":"{w}/p.zip","files":[{"name":"p","file_path":"{p}"}]})",
     "files[0].file_path"},
};

std::string with(std::string text, const fs::path& folder, const fs::path& work) {
  for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}"))
    text.replace(at, 3, folder.string());
  for (auto at = text.find("{w}"); at != std::string::npos; at = text.find("{w}"))
    text.replace(at, 3, work.string());
  return text;
}

// The data folder as the server made it: its key and its database there.
void expect_whole(const fs::path& data) {
  EXPECT_TRUE(fs::exists(data / "data-key")) << data;
  bool database = false;
  for (const auto& entry : fs::directory_iterator(data)) database |= entry.path().extension() == ".db";
  EXPECT_TRUE(database) << data;
}

// Local mode: the data folder in a project below the home, and a terminal
// stand-in (a program the server starts for its user) that moves it.
class HoldersLocal : public FileProcess {
 protected:
  fs::path data_folder() const override { return base / "home" / "code" / "proj" / "my-data"; }
  std::vector<std::string> extra_env() override {
    const mirbex::app::testing::DesktopStandIns desktop(base / "desktop", base / "record");
    // "Open in terminal" of a folder: the job moves the data folder into it.
    desktop.put("gnome-terminal",
                "mv '" + data.string() + "' \"$PWD/moved\" && : > '" + (base / "job-moved").string() + "'\n");
    return desktop.env();
  }
  void TearDown() override {
    // The server's data folder back in place before it stops.
    for (const auto& moved : {work / "inner" / "moved", work / "from-outside" / "moved"})
      if (fs::exists(moved) && !fs::exists(data)) fs::rename(moved, data);
    FileProcess::TearDown();
  }
};

TEST_F(HoldersLocal, EveryRouteRefusesAFolderThatHoldsTheDataFolder) {
  const auto project = data.parent_path();
  put_file(project / "readme.md", "readme");
  for (const auto& holder : {project, project.parent_path(), home}) {
    for (const auto& op : kOperations) {
      SCOPED_TRACE(std::string(op.name) + " of " + holder.string());
      const auto reply = post(op.route, with(op.body, holder, work));
      EXPECT_EQ(reply.status, 403) << reply.body;
      // (The home itself is an allowed root: removing or renaming it is
      // refused before, as a path outside them.)
      if (holder != home || op.field != std::string_view("path")) {
        EXPECT_EQ(reply.body, holds_reply(op.field));
      }
    }
  }
  expect_whole(data);
  EXPECT_TRUE(fs::exists(project / "readme.md"));
  EXPECT_FALSE(fs::exists(work / "p.zip"));
  EXPECT_FALSE(fs::exists(home / "moved-away"));
  // A folder that holds nothing of the server's: archived as what it is
  // (a named 400), removed.
  fs::create_directories(project / "plain");
  const auto zipped =
      post("/api/fs/zip",
           with(R"({"path":"{w}/p.zip","files":[{"name":"p","file_path":"{p}"}]})", project / "plain", work));
  EXPECT_EQ(zipped.status, 400) << zipped.body;
  EXPECT_NE(zipped.body.find("is a directory"), std::string::npos) << zipped.body;
  EXPECT_EQ(post("/api/fs/remove", with(R"({"path":"{p}"})", project / "plain", work)).status, 200);
  EXPECT_FALSE(fs::exists(project / "plain"));
}

// Moved away by a job the server started (its `mv`) and from outside: under
// its new path the folder, its key and its database are refused, so is the
// folder that holds it now, and a hard link of the key made before the move
// is never served; the folder it left holds nothing any more.
TEST_F(HoldersLocal, AMovedDataFolderIsRefusedByWhatItIs) {
  fs::create_hard_link(data / "data-key", work / "early-link");
  const std::string refused_path =
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"access"}})";
  const auto expect_refused_at = [&](const fs::path& moved) {
    expect_whole(moved);
    std::string database;
    for (const auto& entry : fs::directory_iterator(moved))
      if (entry.path().extension() == ".db") database = entry.path().string();
    for (const auto& file : {(moved / "data-key").string(), database, (work / "early-link").string()}) {
      SCOPED_TRACE(file);
      for (const char* route : {"/api/fs/read-buffer", "/api/fs/read", "/api/fs/metadata"}) {
        const auto reply = post(route, R"({"path":)" + quoted(file) + "}");
        EXPECT_EQ(reply.status, 403) << route << " " << reply.body;
        EXPECT_EQ(reply.body, refused_path) << route;
      }
      const auto opened = post("/api/shell/open-file", R"({"file_path":)" + quoted(file) + "}");
      EXPECT_EQ(opened.status, 403) << opened.body;
    }
    EXPECT_EQ(post("/api/fs/remove", R"({"path":)" + quoted(moved.string()) + "}").status, 403);
    EXPECT_EQ(post("/api/fs/rename", R"({"path":)" + quoted(moved.string()) + R"(,"new_name":"m2"})").status,
              403);
    for (const auto& op : kOperations) {
      SCOPED_TRACE(std::string(op.name) + " of the folder that holds it now");
      const auto reply = post(op.route, with(op.body, moved.parent_path(), work));
      EXPECT_EQ(reply.body, holds_reply(op.field));
    }
    const auto listed = post("/api/fs/list", R"({"root":)" + quoted(work.string()) + "}");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("data-key"), std::string::npos) << listed.body;
    expect_whole(moved);
  };

  // By a job: the terminal opened in a folder of the work folder moves it
  // there.
  fs::create_directories(work / "inner");
  const auto started = post("/api/shell/open-folder-with",
                            R"({"tool":"terminal","folder_path":)" + quoted((work / "inner").string()) + "}");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(base / "job-moved"); }));
  // Whatever the server writes after the move goes where the folder is
  // now: nothing makes its old path again.
  ASSERT_FALSE(fs::exists(data));
  {
    SCOPED_TRACE("moved by a job");
    expect_refused_at(work / "inner" / "moved");
  }
  EXPECT_FALSE(fs::exists(data));
  // The project it left holds nothing of it now.
  EXPECT_EQ(
      post("/api/fs/rename", R"({"path":)" + quoted(data.parent_path().string()) + R"(,"new_name":"proj2"})")
          .status,
      200);
  fs::rename(data.parent_path().parent_path() / "proj2", data.parent_path());

  // From outside the server, further on.
  fs::create_directories(work / "from-outside");
  fs::rename(work / "inner" / "moved", work / "from-outside" / "moved");
  {
    SCOPED_TRACE("moved from outside");
    expect_refused_at(work / "from-outside" / "moved");
  }
}

// A log folder given outside the data folder (`--log-dir`) is the server's
// own state too: its files are never served, and no route removes, renames,
// copies or archives a folder that holds it.
class HoldersLogFolder : public FileProcess {
 protected:
  std::vector<std::string> launcher() const override {
    return {"/bin/sh", "-c", R"(exec "$@" --log-dir "$0")", (work / "state" / "logs").string()};
  }
};

TEST_F(HoldersLogFolder, IsRefusedLikeTheDataFolder) {
  const auto logs = work / "state" / "logs";
  ASSERT_TRUE(fs::is_directory(logs));
  std::string log;
  for (const auto& entry : fs::directory_iterator(logs))
    if (entry.is_regular_file()) log = entry.path().string();
  ASSERT_FALSE(log.empty());
  const auto read = post("/api/fs/read-buffer", R"({"path":)" + file_process_test::quoted(log) + "}");
  EXPECT_EQ(read.status, 403) << read.body;
  EXPECT_EQ(post("/api/fs/remove", R"({"path":)" + quoted(logs.string()) + "}").status, 403);
  for (const auto& op : kOperations) {
    SCOPED_TRACE(op.name);
    const auto reply = post(op.route, with(op.body, logs.parent_path(), work));
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.body, holds_reply(op.field));
  }
  EXPECT_TRUE(fs::exists(log));
}

// The data folder named through a link (`--data-dir <h>/lnk/my-data`,
// `lnk` a link to a project elsewhere): no route removes or renames the link
// or the folder that holds it, nor the data folder itself, each refused with
// the cause, and the next start on the same --data-dir finds the same folder.
class HoldersThroughALink : public FileProcess {
 protected:
  fs::path data_folder() const override { return base / "home" / "mnt" / "proj" / "my-data"; }
  std::string data_dir_argument() const override { return (written_folder() / "my-data").string(); }
  std::vector<std::string> extra_env() override {
    fs::create_directories(data.parent_path());
    fs::create_directories(written_folder().parent_path());
    fs::create_directory_symlink(data.parent_path(), written_folder());
    return {};
  }
  fs::path written_folder() const { return base / "home" / "links" / "lnk"; }
};

TEST_F(HoldersThroughALink, TheLinkItWasNamedThroughIsRefusedAndTheNextStartFindsIt) {
  ASSERT_TRUE(fs::exists(data / "data-key"));
  const auto key_of = [](const fs::path& folder) {
    std::ifstream in(folder / "data-key", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto key_before = key_of(data);
  for (const auto& path :
       {written_folder(), written_folder().parent_path(), written_folder() / "my-data", data}) {
    for (const auto* route : {"/api/fs/remove", "/api/fs/rename"}) {
      SCOPED_TRACE(std::string(route) + " of " + path.string());
      const auto reply = post(route, R"({"path":)" + quoted(path.string()) + R"(,"new_name":"elsewhere"})");
      EXPECT_EQ(reply.status, 403) << reply.body;
      EXPECT_EQ(reply.body, holds_reply("path"));
    }
  }
  ASSERT_TRUE(fs::is_symlink(written_folder()));
  expect_whole(data);
  // The next start on the same --data-dir: the same folder, its key the
  // one it had.
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait_exit(), 0) << child->unread_output();
  child.emplace(std::vector<std::string>{"--local", "--port", "0", "--data-dir", data_dir_argument(),
                                         "--work-dir", work.string()},
                std::vector<std::string>{"MIRBEX_LOCAL_API_TOKEN=" + std::string(kToken),
                                         "TMPDIR=" + temp.string(), "HOME=" + home.string()},
                work);
  const auto ready = child->read_line_starting("MIRBEX_CORE_LISTENING");
  ASSERT_TRUE(ready.has_value());
  port = port_of(*ready);
  ASSERT_TRUE(wait_healthy(port, headers()));
  EXPECT_EQ(key_of(written_folder() / "my-data"), key_before);
  EXPECT_EQ(fs::canonical(written_folder() / "my-data"), data);
}

// Normal mode: the data folder in a project below the home; the server's
// owner and a second user are refused alike, and the second user's replies
// never name the data folder's path.
class HoldersNormal : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    base = fs::canonical(tmp.path);
    for (const auto* sub : {"home/code/proj/work", "home/ws", "temp"}) fs::create_directories(base / sub);
    server.emplace(
        base / "home" / "code" / "proj",
        std::vector<std::string>{"HOME=" + (base / "home").string(), "TMPDIR=" + (base / "temp").string()});
    ASSERT_NO_FATAL_FAILURE(server->start());
    bob = server->add_user("bob");
    ASSERT_FALSE(bob.empty());
    owner_token = mirbex::app::testing::e2e::CoreServer::token_of();
    bob_token = mirbex::app::testing::e2e::CoreServer::token_of(bob);
  }
  void TearDown() override {
    if (fs::exists(moved()) && !fs::exists(server->data())) fs::rename(moved(), server->data());
  }
  auto call(const std::string& route, const std::string& body, const std::string& token) {
    return server->send(mirbex::app::testing::e2e::RequestBuilder::post(route).json(body), token);
  }
  fs::path moved() const { return base / "home" / "ws" / "inner" / "moved"; }

  mirbex::common::testing::TempDir tmp{"mirbex-data-holders"};
  fs::path base;
  std::optional<mirbex::app::testing::e2e::CoreServer> server;
  std::string bob, owner_token, bob_token;
};

TEST_F(HoldersNormal, NoUserRemovesMovesOrCopiesTheFolderThatHoldsIt) {
  const auto data = server->data();
  const auto project = data.parent_path();
  const auto ws = base / "home" / "ws";
  for (const auto* token : {&bob_token, &owner_token}) {
    SCOPED_TRACE(token == &bob_token ? "Bob" : "the owner");
    for (const auto& holder : {project, project.parent_path()}) {
      for (const auto& op : kOperations) {
        SCOPED_TRACE(std::string(op.name) + " of " + holder.string());
        const auto reply = call(op.route, with(op.body, holder, ws), *token);
        EXPECT_EQ(reply.status, 403) << reply.body;
        EXPECT_EQ(reply.body, holds_reply(op.field));
      }
    }
  }
  expect_whole(data);

  // Moved from outside into a workspace: still refused, by what it is.
  fs::create_hard_link(data / "data-key", ws / "early-link");
  fs::create_directories(moved().parent_path());
  fs::rename(data, moved());
  for (const auto* token : {&bob_token, &owner_token}) {
    SCOPED_TRACE(token == &bob_token ? "Bob" : "the owner");
    for (const auto& file : {moved() / "data-key", ws / "early-link"}) {
      const auto read = call("/api/fs/read-buffer", R"({"path":)" + quoted(file.string()) + "}", *token);
      EXPECT_EQ(read.status, 403) << read.body;
      EXPECT_EQ(read.body.find("\"data\""), std::string::npos) << read.body;
    }
    const auto renamed =
        call("/api/fs/rename", R"({"path":)" + quoted(moved().string()) + R"(,"new_name":"mine"})", *token);
    EXPECT_EQ(renamed.status, 403) << renamed.body;
    for (const auto& op : kOperations) {
      SCOPED_TRACE(op.name);
      const auto reply = call(op.route, with(op.body, moved().parent_path(), ws), *token);
      EXPECT_EQ(reply.body, holds_reply(op.field));
      EXPECT_EQ(reply.body.find("moved"), std::string::npos);
    }
  }
  expect_whole(moved());
}

// A decoy bind-mounted over the data key (in a mount namespace of the
// server's own, entered after it started) serves nothing guarded: a hard
// link of the real key made before the mount stays refused, by every road
// that reads it.
class HoldersDecoy : public FileProcess {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/bin/nsenter"))
      GTEST_SKIP() << "no unshare(1) here";
    const std::string probe = "/usr/bin/unshare " + join(options()) +
                              " /bin/sh -c 'mount --bind \"$0\" \"$0\"' '" +
                              fs::canonical(tmp.path).string() + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0)
      GTEST_SKIP() << "this machine cannot make a private mount namespace (unshare --mount was refused)";
    FileProcess::SetUp();
  }
  static std::vector<std::string> options() {
    if (::geteuid() == 0) return {"--mount"};
    return {"--user", "--map-root-user", "--mount"};
  }
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
  }
  // unshare(1) becomes the server: its pid is the server's.
  std::vector<std::string> launcher() const override {
    std::vector<std::string> out{"/usr/bin/unshare"};
    for (auto& option : options()) out.push_back(std::move(option));
    return out;
  }
  // Mounts `file` over `target` in the server's mount namespace.
  bool mount_over(const fs::path& file, const fs::path& target) const {
    const std::string enter = ::geteuid() == 0 ? "-m" : "-U -m";
    const std::string command = "/usr/bin/nsenter -t " + std::to_string(child->pid()) + " " + enter +
                                " /bin/mount --bind '" + file.string() + "' '" + target.string() + "'";
    return std::system(command.c_str()) == 0;
  }
};

TEST_F(HoldersDecoy, ADecoyOverTheKeyServesNothingGuarded) {
  fs::create_hard_link(data / "data-key", work / "early-link");
  put_file(work / "decoy", "not the key");
  const auto read = [&](const fs::path& file) {
    return post("/api/fs/read-buffer", R"({"path":)" + quoted(file.string()) + "}");
  };
  ASSERT_EQ(read(work / "early-link").status, 403);
  ASSERT_TRUE(mount_over(work / "decoy", data / "data-key"));
  const auto path = quoted((work / "early-link").string());
  for (const auto& [route, body] :
       {std::pair{"/api/fs/read-buffer", R"({"path":)" + path + "}"},
        std::pair{"/api/fs/read", R"({"path":)" + path + "}"},
        std::pair{"/api/fs/image-base64", R"({"path":)" + path + "}"},
        std::pair{"/api/fs/zip", R"({"path":)" + quoted((work / "k.zip").string()) +
                                     R"(,"files":[{"name":"k","file_path":)" + path + "}]}"}}) {
    SCOPED_TRACE(route);
    const auto reply = post(route, body);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.body.find("\"data\""), std::string::npos) << reply.body;
  }
  fs::create_directories(work / "into");
  const auto copied_again = post("/api/fs/copy", R"({"file_paths":[)" + path + R"(],"workspace":)" +
                                                     quoted((work / "into").string()) + "}");
  EXPECT_EQ(copied_again.body,
            R"({"success":true,"data":{"copied_files":[],"failed_files":[)" + path + "]}}");
  EXPECT_FALSE(fs::exists(work / "k.zip"));
}

}  // namespace data_folder_holders_process_test
