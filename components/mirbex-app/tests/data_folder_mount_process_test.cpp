// The server's data folder seen under other paths: a bind mount of it, of
// the folder that holds it, and of one of its files alone, inside an allowed folder (made in a
// private mount namespace of the server's own, so nothing outside the test
// sees them). The folder is refused
// by what it is, not by its name: no file route, no archive or copy and no
// opener reads, lists, writes, removes or renames anything in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "file_process.hpp"

namespace data_folder_mount_process_test {

using namespace file_process_test;

// The options of unshare(1) that give a private mount namespace here, or
// nothing when this machine cannot make one.
std::optional<std::vector<std::string>> private_mount_namespace(const fs::path& scratch) {
  if (!fs::exists("/usr/bin/unshare")) return std::nullopt;
  std::vector<std::vector<std::string>> candidates;
  if (::geteuid() == 0) candidates.push_back({"--mount"});
  candidates.push_back({"--user", "--map-root-user", "--mount"});
  for (const auto& options : candidates) {
    std::string command = "/usr/bin/unshare";
    for (const auto& o : options) command += " " + o;
    command += " /bin/sh -c 'mount --bind \"$0\" \"$0\"' '" + scratch.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return options;
  }
  return std::nullopt;
}

class DataFolderMounted : public FileProcess {
 protected:
  void SetUp() override {
    namespace_options = private_mount_namespace(tmp.path);
    if (!namespace_options)
      GTEST_SKIP() << "this machine cannot make a private mount namespace (unshare --mount, with or without "
                      "a user namespace, was refused)";
    FileProcess::SetUp();
  }

  // The data folder in a folder of its own, to be mounted too.
  fs::path data_folder() const override { return base / "holder" / "data"; }

  std::vector<std::string> extra_env() override {
    up = work / "up";
    fs::create_directories(up);
    mirror = work / "mirror";
    fs::create_directories(mirror);
    second_key = work / "second-key";
    put_file(second_key, "");
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    // A file of the data folder there before the server starts, to mount alone.
    put_file(data / "private.txt", "private");
    // The desktop's stand-ins record what they are handed; the wrapper
    // below mounts with the system's mount.
    const mirbex::app::testing::DesktopStandIns desktop(base / "desktop", base / "opened");
    desktop.link_system_program("mount");
    return desktop.env();
  }

  // The server runs in a mount namespace of its own, where `mirror` is the
  // data folder, `second_key` a file of it and `up` the folder holding it.
  std::vector<std::string> launcher() const override {
    std::vector<std::string> out{"/usr/bin/unshare"};
    out.insert(out.end(), namespace_options->begin(), namespace_options->end());
    out.insert(
        out.end(),
        {"/bin/sh", "-c",
         R"(mount --bind "$0" "$1" && mount --bind "$0/private.txt" "$2" && mount --bind "$3" "$4" || exit 97)"
         R"(; shift 4; exec "$@")",
         data.string(), mirror.string(), second_key.string(), data.parent_path().string(), up.string()});
    return out;
  }

  std::optional<std::vector<std::string>> namespace_options;
  fs::path mirror;
  fs::path second_key;
  fs::path up;
};

TEST_F(DataFolderMounted, EveryRouteRefusesItUnderItsSecondPath) {
  ASSERT_TRUE(fs::exists(data / "data-key"));
  std::string database;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().extension() == ".db") database = "mirror/" + entry.path().filename().string();
  ASSERT_FALSE(database.empty());
  // The server sees its data folder under the mirror: the metadata of a
  // file of the work folder beside it shows the mount is there.
  put_file(work / "beside.txt", "b");
  ASSERT_EQ(post("/api/fs/metadata", R"({"path":)" + quoted((work / "beside.txt").string()) + "}").status,
            200);
  const std::string key_before = file_text(data / "data-key");
  const auto m = [&](const std::string& text) {
    std::string out = text;
    for (auto at = out.find("{db}"); at != std::string::npos; at = out.find("{db}"))
      out.replace(at, 4, database);
    return fill(out, outside, work);
  };
  struct Case {
    const char* name;
    std::string route;
    std::string body;  // {w}: the work folder, {db}: the database under the mirror
  };
  const Case cases[] = {
      {"read", "/api/fs/read", R"({"path":"{w}/mirror/data-key"})"},
      {"read-buffer", "/api/fs/read-buffer", R"({"path":"{w}/mirror/data-key"})"},
      {"read-buffer of the database", "/api/fs/read-buffer", R"({"path":"{w}/{db}"})"},
      {"image of the database", "/api/fs/image-base64", R"({"path":"{w}/{db}"})"},
      {"metadata", "/api/fs/metadata", R"({"path":"{w}/mirror/data-key"})"},
      {"metadata of the folder", "/api/fs/metadata", R"({"path":"{w}/mirror"})"},
      {"a missing file in it", "/api/fs/read", R"({"path":"{w}/mirror/missing.txt"})"},
      {"write", "/api/fs/write", R"({"path":"{w}/mirror/data-key","data":"x"})"},
      {"create a file", "/api/fs/write", R"({"path":"{w}/mirror/new.txt","data":"x"})"},
      {"remove", "/api/fs/remove", R"({"path":"{w}/mirror/data-key"})"},
      {"rename", "/api/fs/rename", R"({"path":"{w}/mirror/data-key","new_name":"k"})"},
      {"list", "/api/fs/list", R"({"root":"{w}/mirror"})"},
      {"dir", "/api/fs/dir", R"({"dir":"{w}/mirror","root":"{w}"})"},
      {"archive a file of it", "/api/fs/zip",
       R"({"path":"{w}/k.zip","files":[{"name":"k","file_path":"{w}/mirror/data-key"}]})"},
      {"archive into it", "/api/fs/zip",
       R"({"path":"{w}/mirror/k.zip","files":[{"name":"k","content":"x"}]})"},
      {"copy into it", "/api/fs/copy", R"({"file_paths":["{w}/beside.txt"],"workspace":"{w}/mirror"})"},
      {"open its key", "/api/shell/open-file", R"({"file_path":"{w}/mirror/data-key"})"},
      {"reveal its key", "/api/shell/show-item-in-folder", R"({"file_path":"{w}/mirror/data-key"})"},
      {"open the folder", "/api/shell/open-folder-with", R"({"folder_path":"{w}/mirror","tool":"explorer"})"},
      {"read a file of it mounted alone", "/api/fs/read-buffer", R"({"path":"{w}/second-key"})"},
      {"write a file of it mounted alone", "/api/fs/write", R"({"path":"{w}/second-key","data":"x"})"},
      {"archive a file of it mounted alone", "/api/fs/zip",
       R"({"path":"{w}/k.zip","files":[{"name":"k","file_path":"{w}/second-key"}]})"},
      {"open a file of it mounted alone", "/api/shell/open-file", R"({"file_path":"{w}/second-key"})"},
      {"snapshot of it", "/api/fs/snapshot/init", R"({"workspace":"{w}/mirror"})"},
      {"read it through the folder above", "/api/fs/read-buffer", R"({"path":"{w}/up/data/data-key"})"},
      {"list it through the folder above", "/api/fs/list", R"({"root":"{w}/up/data"})"},
      {"open it through the folder above", "/api/shell/open-file",
       R"({"file_path":"{w}/up/data/private.txt"})"},
  };
  // Each is the refusal of a path outside the allowed folders (the field
  // it names is the route's own).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post(c.route, m(c.body));
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_NE(
        reply.body.find(R"("error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX")"),
        std::string::npos)
        << reply.body;
  }

  // A copy out of it copies nothing.
  const auto copied = post("/api/fs/copy", R"({"file_paths":[)" + quoted((mirror / "data-key").string()) +
                                               R"(],"workspace":)" + quoted(work.string()) + "}");
  EXPECT_EQ(copied.body, R"({"success":true,"data":{"copied_files":[],"failed_files":[)" +
                             quoted((mirror / "data-key").string()) + "]}}");
  const auto browsed = get("/api/fs/browse?show_files=true&path=" + mirror.string());
  EXPECT_EQ(browsed.status, 403) << browsed.body;

  // Listings of the work folder leave it out, whichever way they list.
  for (const auto& [what, reply] :
       {std::pair{"list", post("/api/fs/list", R"({"root":)" + quoted(work.string()) + "}")},
        std::pair{"dir", post("/api/fs/dir", R"({"dir":)" + quoted(work.string()) + R"(,"root":)" +
                                                 quoted(work.string()) + "}")},
        std::pair{"browse", get("/api/fs/browse?show_files=true&path=" + work.string())}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find("mirror"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("data-key"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("private.txt"), std::string::npos) << reply.body;
  }

  // A snapshot of the work folder keeps nothing of it: no baseline, and no
  // object of its files in the snapshot's repository (in the temporary
  // folder, which the file routes read).
  const std::string ws = R"({"workspace":)" + quoted(work.string());
  ASSERT_EQ(post("/api/fs/snapshot/init", ws + "}").status, 200);
  for (const char* file : {"mirror/data-key", "mirror/private.txt", "second-key", "up/data/data-key"})
    EXPECT_EQ(post("/api/fs/snapshot/baseline", ws + R"(,"file_path":")" + file + R"("})").status, 400)
        << file;
  fs::path repository;
  for (const auto& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().starts_with("mirbex-snapshot-")) repository = entry.path() / ".git";
  ASSERT_FALSE(repository.empty());
  const auto stored = [&](const fs::path& file) {
    const std::string command = "id=$(git hash-object '" + file.string() + "') && git --git-dir='" +
                                repository.string() + "' cat-file -e \"$id\" 2>/dev/null";
    return std::system(command.c_str()) == 0;
  };
  EXPECT_TRUE(stored(work / "beside.txt"));
  EXPECT_FALSE(stored(data / "data-key"));
  EXPECT_FALSE(stored(data / "private.txt"));
  EXPECT_EQ(post("/api/fs/snapshot/dispose", ws + "}").status, 200);

  EXPECT_EQ(file_text(data / "data-key"), key_before);
  EXPECT_EQ(file_text(data / "private.txt"), "private");
  EXPECT_FALSE(fs::exists(data / "new.txt"));
  EXPECT_FALSE(fs::exists(data / "k.zip"));
  EXPECT_FALSE(fs::exists(data / "beside.txt"));
  EXPECT_FALSE(fs::exists(work / "k.zip"));
  EXPECT_FALSE(fs::exists(work / "data-key"));
  EXPECT_FALSE(fs::exists(base / "opened"));
}

}  // namespace data_folder_mount_process_test
