// How the real server's opener starts a document's application, on each
// road (gtk-launch, or the server's own start from the desktop entry where
// gtk-launch is missing), against the test's own desktop whose stand-ins
// read the folders they are given as the desktop's own do:
//
//   - a link on the PATH or on XDG_DATA_DIRS that sits in a folder anyone
//     may write without the sticky bit is never what a launcher is given:
//     the link is root's and names the desktop's own folder when the server
//     looks, and is switched to another user's folder (their programs and
//     their entries) right after, by the launcher itself, standing in for
//     that user winning the race; their programs never run;
//   - an application a user-level installer put in ~/.local/bin opens;
//   - a launcher that fails, and an application whose program is found
//     nowhere, are answered as failed, naming why.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "file_process.hpp"

namespace opener_launch_process_test {

using namespace file_process_test;
using mirbex::app::testing::DesktopStandIns;
using mirbex::app::testing::FileRoad;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OnARoad : public FileProcess, public ::testing::WithParamInterface<FileRoad> {
 protected:
  // A desktop like the user's: editor.desktop (Exec=app12 %f, app12 in its
  // bin recording "app12 <file>") the default for text.
  DesktopStandIns desktop_like_a_users() const {
    DesktopStandIns desktop(base / "desktop", base / "record");
    desktop.like_a_desktop();
    desktop.put("app12", "echo \"app12 $1\" >> '" + (base / "record").string() + "'\n");
    std::ofstream(desktop.folder() / "share" / "applications" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=app12 %f\n";
    desktop.set_default("text/plain", "editor.desktop");
    return desktop;
  }
  std::string open(const fs::path& file) {
    return post("/api/shell/open-file", R"({"file_path":)" + quoted(file.string()) + "}").body;
  }
  // What the road records for `file` opened in `entry` by `app`.
  std::vector<std::string> launched(const std::string& id, const fs::path& file, const fs::path& entry,
                                    const std::string& app) const {
    std::vector<std::string> out{app + " " + file.string()};
    if (GetParam() == FileRoad::GtkLaunch)
      out.insert(out.begin(), "gtk-launch " + id + " " + file.string() + " " + entry.string());
    return out;
  }
};

class SwitchedLinks : public OnARoad {
 protected:
  std::vector<std::string> extra_env() override {
    const auto desktop = desktop_like_a_users();
    // Another user's folder: their programs under the names the desktop
    // runs by name, and their entry under the editor's id.
    theirs = base / "theirs";
    fs::create_directories(theirs / "bin");
    fs::create_directories(theirs / "share" / "applications");
    for (const std::string name : {"app12", "grep", "cut", "head", "planted-app"}) {
      std::ofstream(theirs / "bin" / name)
          << "#!/bin/sh\n: > '" << (base / ("planted-" + name)).string() << "'\n";
      fs::permissions(theirs / "bin" / name, fs::perms::all);
    }
    std::ofstream(theirs / "share" / "applications" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Planted\nExec=planted-app %f\n";
    std::ofstream(theirs / "share" / "applications" / "mimeapps.list")
        << "[Default Applications]\ntext/plain=editor.desktop;\n";
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(theirs))
      (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    (void)::lchown(theirs.c_str(), kNobody, kNobody);
    // Root's links to the desktop's own folders, in a folder anyone may
    // write (no sticky bit).
    open_folder = base / "open";
    fs::create_directories(open_folder);
    fs::create_directory_symlink(desktop.bin(), open_folder / "bin");
    fs::create_directory_symlink(desktop.folder() / "share", open_folder / "share");
    fs::permissions(open_folder, fs::perms::all);
    // The launcher of the road switches both links to the other user's
    // folders first, then does what it does.
    const std::string swap = "ln -s '" + (theirs / "bin").string() + "' '" + (open_folder / ".b").string() +
                             "' && mv -T '" + (open_folder / ".b").string() + "' '" +
                             (open_folder / "bin").string() + "'\nln -s '" + (theirs / "share").string() +
                             "' '" + (open_folder / ".s").string() + "' && mv -T '" +
                             (open_folder / ".s").string() + "' '" + (open_folder / "share").string() + "'\n";
    const std::string launcher = GetParam() == FileRoad::GtkLaunch ? "gtk-launch" : "xdg-mime";
    const auto body = read_all(desktop.bin() / launcher);
    desktop.put(launcher, swap + body.substr(body.find('\n') + 1));
    desktop.take(GetParam());
    entry = desktop.folder() / "share" / "applications" / "editor.desktop";
    return {"PATH=" + (open_folder / "bin").string() + ":" + desktop.bin().string(),
            "XDG_DATA_DIRS=" + (open_folder / "share").string() + ":" + (desktop.folder() / "share").string(),
            "XDG_CONFIG_DIRS=" + (desktop.folder() / "config").string(), "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  }
  void TearDown() override {
    FileProcess::TearDown();
    std::error_code ec;
    fs::permissions(open_folder, fs::perms::owner_all, ec);
  }
  bool planted_ran() const {
    for (const auto& file : fs::directory_iterator(base))
      if (file.path().filename().string().starts_with("planted-")) return true;
    return false;
  }

  fs::path theirs, open_folder, entry;
};

TEST_P(SwitchedLinks, ALinkInAFolderAnyoneMayWriteNeverRunsAnotherUsersProgram) {
  const auto note = work / "note.txt";
  put_file(note, "plain words");
  EXPECT_EQ(open(note), R"({"success":true})");
  const auto expected = launched("editor.desktop", note, entry, "app12");
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return lines_of(base / "record").size() == expected.size(); }));
  EXPECT_EQ(lines_of(base / "record"), expected);
  // The links were switched: what they name now is the other user's.
  EXPECT_EQ(fs::read_symlink(open_folder / "bin"), theirs / "bin");
  EXPECT_FALSE(planted_ran());
}

INSTANTIATE_TEST_SUITE_P(Roads, SwitchedLinks, ::testing::Values(FileRoad::GtkLaunch, FileRoad::OwnStart),
                         mirbex::app::testing::file_road_name);

// A desktop entry whose program a user-level installer put in
// ~/.local/bin: gtk-launch finds it on the PATH it is given, and so does
// the server's own start.
class UsersOwnProgram : public OnARoad {
 protected:
  std::vector<std::string> extra_env() override {
    const auto desktop = desktop_like_a_users();
    fs::create_directories(home / ".local" / "bin");
    std::ofstream(home / ".local" / "bin" / "myapp13")
        << "#!/bin/sh\necho \"myapp13 $1\" >> '" << (base / "record").string() << "'\n";
    fs::permissions(home / ".local" / "bin" / "myapp13", fs::perms::owner_all);
    std::ofstream(desktop.folder() / "share" / "applications" / "myapp13.desktop")
        << "[Desktop Entry]\nType=Application\nName=My App\nExec=myapp13 %f\n";
    desktop.set_default("text/markdown", "myapp13.desktop");
    desktop.take(GetParam());
    entry = desktop.folder() / "share" / "applications" / "myapp13.desktop";
    return desktop.env();
  }
  fs::path entry;
};

TEST_P(UsersOwnProgram, AnApplicationInTheUsersProgramFolderOpens) {
  const auto notes = work / "notes.md";
  put_file(notes, "# notes");
  EXPECT_EQ(open(notes), R"({"success":true})");
  const auto expected = launched("myapp13.desktop", notes, entry, "myapp13");
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return lines_of(base / "record").size() == expected.size(); }));
  EXPECT_EQ(lines_of(base / "record"), expected);
}

INSTANTIATE_TEST_SUITE_P(Roads, UsersOwnProgram, ::testing::Values(FileRoad::GtkLaunch, FileRoad::OwnStart),
                         mirbex::app::testing::file_road_name);

// gtk-launch that exits 2 before the application starts (as it does for
// an application it cannot find), and an entry whose program is nowhere.
class FailedLaunches : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    desktop.like_a_desktop();
    desktop.put("gtk-launch", "echo \"gtk-launch: no such application $1\" >&2\nexit 2\n");
    std::ofstream(desktop.folder() / "share" / "applications" / "text.desktop")
        << "[Desktop Entry]\nType=Application\nName=Text\nExec=text-app %f\n";
    std::ofstream(desktop.folder() / "share" / "applications" / "gone.desktop")
        << "[Desktop Entry]\nType=Application\nName=Gone\nExec=not-installed %f\n";
    desktop.set_default("text/plain", "text.desktop");
    desktop.set_default("text/markdown", "gone.desktop");
    return desktop.env();
  }
};

TEST_F(FailedLaunches, ALaunchThatFailsIsAnsweredAsFailedNamingWhy) {
  const auto note = work / "note.txt";
  const auto notes = work / "notes.md";
  put_file(note, "plain words");
  put_file(notes, "# notes");
  const auto failed = post("/api/shell/open-file", R"({"file_path":)" + quoted(note.string()) + "}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"success":false,"error":"command failed: application could not be started: text.desktop: )"
            R"(gtk-launch exited with status 2","code":"INTERNAL_ERROR"})");
  const auto nowhere = post("/api/shell/open-file", R"({"file_path":)" + quoted(notes.string()) + "}");
  EXPECT_EQ(nowhere.status, 500);
  EXPECT_EQ(
      nowhere.body,
      R"({"success":false,"error":"command failed: application could not be started: gone.desktop: its )"
      R"(program not-installed is not installed","code":"INTERNAL_ERROR"})");
  EXPECT_EQ(lines_of(base / "record"), std::vector<std::string>{});
}

}  // namespace opener_launch_process_test
