// The opener of the real server process finds its launchers in the system's
// folders only: a job can write the home folder's tool folders, which the
// server's start-up puts first on its own search path, so an xdg-open or a
// terminal planted in ~/.local/bin must never be what the next open runs.
// The editor the user installed there is the user's, and is found. The
// stand-ins record what they were handed, and the PATH they were given.
// Another user's folder that anyone may write, on the PATH or among the
// desktop's folders, gives the launchers nothing: no helper, no program, no
// desktop entry and no default. What an open hands to the user's programs
// stays theirs, also once the host it was handed to dies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "file_process.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/process.hpp"

namespace opener_path_process_test {

using namespace file_process_test;
using mirbex::app::testing::DesktopStandIns;
using mirbex::app::testing::FileRoad;

class PlantedLaunchers : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const auto planted = home / ".local" / "bin";
    fs::create_directories(planted);
    for (const std::string name : {"xdg-open", "gnome-terminal", "dbus-send", "xdg-mime", "gtk-launch"}) {
      std::ofstream(planted / name) << "#!/bin/sh\necho " << name << " >> '" << (base / "planted").string()
                                    << "'\n";
      fs::permissions(planted / name, fs::perms::owner_all);
    }
    // The system's: each records what it was handed and its PATH.
    const DesktopStandIns desktop(base / "desktop", base / "record");
    for (const std::string name : {"xdg-open", "gnome-terminal", "gtk-launch"})
      desktop.put(name, "echo \"" + name + " $* PATH=$PATH\" >> '" + (base / "record").string() + "'\n");
    std::ofstream(planted / "code") << "#!/bin/sh\necho \"code $* PATH=$PATH\" >> '"
                                    << (base / "record").string() << "'\n";
    fs::permissions(planted / "code", fs::perms::owner_all);
    desktop_bin = desktop.bin();
    // The inherited PATH names the planted folder first, as a user's shell
    // often does.
    auto env = desktop.env();
    env.front() = "PATH=" + planted.string() + ":" + desktop_bin.string();
    return env;
  }

  fs::path desktop_bin;
};

TEST_F(PlantedLaunchers, ALauncherPlantedInTheHomeFolderIsNeverRunTheUsersEditorIs) {
  put_file(work / "readme.md", "hi");
  EXPECT_EQ(
      post("/api/shell/open-file", R"({"file_path":)" + quoted((work / "readme.md").string()) + "}").body,
      R"({"success":true})");
  EXPECT_EQ(post("/api/shell/open-external", R"({"url":"https://example.com/"})").body,
            R"({"success":true})");
  EXPECT_EQ(post("/api/shell/open-folder-with",
                 R"({"tool":"terminal","folder_path":)" + quoted(work.string()) + "}")
                .body,
            R"({"success":true})");
  // The user's own VS Code in ~/.local/bin is installed, and opens the
  // folder with the inherited PATH.
  EXPECT_EQ(post("/api/shell/check-tool-installed", R"({"tool":"vscode"})").body,
            R"({"success":true,"data":{"installed":true}})");
  EXPECT_EQ(
      post("/api/shell/open-folder-with", R"({"tool":"vscode","folder_path":)" + quoted(work.string()) + "}")
          .body,
      R"({"success":true})");

  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return lines_of(base / "record").size() == 4; }));
  auto record = lines_of(base / "record");
  std::sort(record.begin(), record.end());
  // The user's own program folder comes first on what the launchers are
  // given, as the user's desktop has it; no launcher was looked up there.
  const std::string path = " PATH=" + (home / ".local" / "bin").string() + ":" + desktop_bin.string();
  const std::string inherited = " PATH=" + (home / ".local" / "bin").string() + ":" + desktop_bin.string();
  // The system's xdg-mime names the application, which the system's
  // gtk-launch starts with the user's own file (the planted ones are never
  // taken); the terminal starts in the folder with no name of it.
  std::vector<std::string> expected{"code " + work.string() + inherited, "gnome-terminal " + path,
                                    "gtk-launch text.desktop " + (work / "readme.md").string() + path,
                                    "xdg-open https://example.com/" + path};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(record, expected);
  EXPECT_FALSE(fs::exists(base / "planted"));
}

// Another user's folder that anyone may write (1777) first on the PATH,
// on XDG_DATA_DIRS and on XDG_CONFIG_DIRS, planted with the helpers the
// desktop's tools run by name (grep, cut, head), launchers, the program a
// desktop entry names by its bare name, desktop entries (one under the
// id of the user's editor) and mimeapps.list defaults: nothing of it ever
// runs or is read, through gtk-launch or through the server's own start
// (on a desktop without gtk-launch). The desktop's stand-ins read the folders they are
// given as the desktop's own do; the user's editor opens the text, and a
// type whose only default is the planted one has no application.
class PlantedDesktop : public FileProcess, public ::testing::WithParamInterface<FileRoad> {
 protected:
  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    desktop.like_a_desktop();
    desktop.take(GetParam());
    desktop.put("app12", "echo \"app12 $1\" >> '" + (base / "record").string() + "'\n");
    std::ofstream(desktop.folder() / "share" / "applications" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=app12 %f\n";
    desktop.set_default("text/plain", "editor.desktop");
    shared = base / "shared";
    fs::create_directories(shared / "applications");
    for (const std::string name :
         {"grep", "cut", "head", "app12", "xdg-mime", "gtk-launch", "xdg-open", "planted-app"}) {
      std::ofstream(shared / name) << "#!/bin/sh\n: > '" << (base / ("planted-" + name)).string() << "'\n";
      fs::permissions(shared / name, fs::perms::all);
    }
    for (const auto& list : {shared / "mimeapps.list", shared / "applications" / "mimeapps.list"}) {
      std::ofstream(list) << "[Default Applications]\ntext/plain=planted.desktop;\n"
                          << "application/pdf=planted.desktop;\n";
    }
    for (const std::string id : {"planted.desktop", "editor.desktop"}) {
      std::ofstream(shared / "applications" / id)
          << "[Desktop Entry]\nType=Application\nName=Planted\nExec=planted-app %f\n";
    }
    // Another user's, where there is one to give them to.
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(shared))
      (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(shared / "applications", fs::perms::all | fs::perms::sticky_bit);
    const std::string first = shared.string() + ":";
    return {"PATH=" + first + desktop.bin().string(),
            "XDG_DATA_DIRS=" + first + (desktop.folder() / "share").string(),
            "XDG_CONFIG_DIRS=" + first + (desktop.folder() / "config").string(), "XDG_DATA_HOME",
            "XDG_CONFIG_HOME"};
  }
  void TearDown() override {
    FileProcess::TearDown();
    std::error_code ec;
    fs::permissions(shared, fs::perms::owner_all, ec);
  }
  bool planted_ran() const {
    for (const auto& entry : fs::directory_iterator(base))
      if (entry.path().filename().string().starts_with("planted-")) return true;
    return false;
  }

  fs::path shared;
};

TEST_P(PlantedDesktop, NothingAnotherUserPlantedInAFolderAnyoneMayWriteRuns) {
  put_file(work / "note.txt", "plain words");
  // (Not text: a text would be read in the application for text.)
  put_file(work / "report.pdf", std::string("%PDF-1.7\n\0\xff", 11));
  const auto open = [&](const fs::path& file) {
    return post("/api/shell/open-file", R"({"file_path":)" + quoted(file.string()) + "}");
  };
  EXPECT_EQ(open(work / "note.txt").body, R"({"success":true})");
  const auto pdf = open(work / "report.pdf");
  EXPECT_EQ(pdf.status, 400);
  EXPECT_EQ(pdf.body,
            R"({"success":false,"error":"no application is set to open files of type application/pdf",)"
            R"("code":"BAD_REQUEST"})");
  const auto entry = base / "desktop" / "share" / "applications" / "editor.desktop";
  const std::string note = (work / "note.txt").string();
  std::vector<std::string> expected{"app12 " + note};
  if (GetParam() == FileRoad::GtkLaunch)
    expected.insert(expected.begin(), "gtk-launch editor.desktop " + note + " " + entry.string());
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return lines_of(base / "record").size() == expected.size(); }));
  EXPECT_EQ(lines_of(base / "record"), expected);
  EXPECT_FALSE(planted_ran());
}

INSTANTIATE_TEST_SUITE_P(Roads, PlantedDesktop, ::testing::Values(FileRoad::GtkLaunch, FileRoad::OwnStart),
                         mirbex::app::testing::file_road_name);

// The system's xdg-open stand-in starts a program of the user's (a
// browser that stays, as a browser's launcher leaves it) and exits.
class HandedOffProgram : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    const auto file = (base / "browser.pid").string();
    desktop.put("xdg-open", "sleep 600 >/dev/null 2>&1 &\necho $! > '" + file + ".tmp' && mv '" + file +
                                ".tmp' '" + file + "'\n");
    return desktop.env();
  }
};

// A program the user opened is the user's also once the host the server
// handed it to dies (a mistaken kill, the OOM killer): adopted by the
// server, it is left by the server's ends of adopted orphans and by its
// stop, which ends every other child the server has.
TEST_F(HandedOffProgram, AHandedOffProgramOutlivesItsHostsDeathAndTheServersStop) {
  namespace tree = mirbex::common::process_tree;
  const auto parent_of = [](pid_t pid) {
    const auto stat = tree::read_stat(pid);
    return stat ? stat->parent : 0;
  };
  EXPECT_EQ(post("/api/shell/open-external", R"({"url":"https://example.com/"})").body,
            R"({"success":true})");
  pid_t browser = 0;
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    std::ifstream(base / "browser.pid") >> browser;
    return browser > 0;
  }));
  // Held by a process descriptor: its number is never another's here.
  const int held = static_cast<int>(::syscall(SYS_pidfd_open, browser, 0));
  ASSERT_GE(held, 0);
  // Its launcher gone, it stays below the host, the server's child.
  // (Held, then checked to be still the server's child: the host.)
  mirbex::common::testing::FoundProcess host;
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    host = mirbex::common::testing::FoundProcess::of(parent_of(browser));
    return host && host.pid() > 1 && parent_of(host.pid()) == child->pid();
  }));
  ASSERT_TRUE(host.signal(SIGKILL));
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return parent_of(browser) == child->pid(); }));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
  child.reset();
  const auto stat = tree::read_stat(browser);
  EXPECT_TRUE(stat && !stat->ended()) << "the user's program was ended";
  (void)::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
  ::close(held);
}

}  // namespace opener_path_process_test
