// The opener of the real server process finds its launchers in the system's
// folders only: a job can write the home folder's tool folders, which the
// server's start-up puts first on its own search path, so an xdg-open or a
// terminal planted in ~/.local/bin must never be what the next open runs.
// The editor the user installed there is the user's, and is found. The
// stand-ins record what they were handed, and the PATH they were given. What an open hands to the user's
// programs stays theirs, also once the host it was handed to dies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_process.hpp"
#include "mirbex/common/process_tree.hpp"

namespace opener_path_process_test {

using namespace file_process_test;

class PlantedLaunchers : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const auto planted = home / ".local" / "bin";
    const auto system = base / "bin";
    fs::create_directories(planted);
    fs::create_directories(system);
    for (const std::string name : {"xdg-open", "gnome-terminal", "dbus-send", "xdg-mime", "gtk-launch"}) {
      std::ofstream(planted / name) << "#!/bin/sh\necho " << name << " >> '" << (base / "planted").string()
                                    << "'\n";
      fs::permissions(planted / name, fs::perms::owner_all);
    }
    for (const auto& [folder, name] :
         {std::pair{system, "xdg-open"}, std::pair{system, "gnome-terminal"}, std::pair{planted, "code"}}) {
      std::ofstream(folder / name) << "#!/bin/sh\necho \"" << name << " $* PATH=$PATH\" >> '"
                                   << (base / "record").string() << "'\n";
      fs::permissions(folder / name, fs::perms::owner_all);
    }
    // The inherited PATH names the planted folder first, as a user's shell
    // often does.
    return {"PATH=" + planted.string() + ":" + system.string() + ":/bin"};
  }
  std::vector<std::string> lines_of(const fs::path& file) const {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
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
  const std::string path = " PATH=" + (base / "bin").string() + ":/bin";
  const std::string inherited =
      " PATH=" + (home / ".local" / "bin").string() + ":" + (base / "bin").string() + ":/bin";
  // Without the desktop's xdg-mime and gtk-launch in the system's folders
  // (the planted ones are never taken), xdg-open is handed the user's own
  // file; the terminal starts in the folder with no name of it.
  std::vector<std::string> expected{"code " + work.string() + inherited, "gnome-terminal " + path,
                                    "xdg-open " + (work / "readme.md").string() + path,
                                    "xdg-open https://example.com/" + path};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(record, expected);
  EXPECT_FALSE(fs::exists(base / "planted"));
}

// The system's xdg-open stand-in starts a program of the user's (a
// browser that stays, as a browser's launcher leaves it) and exits.
class HandedOffProgram : public FileProcess {
 protected:
  std::vector<std::string> extra_env() override {
    const auto system = base / "bin";
    fs::create_directories(system);
    const auto file = (base / "browser.pid").string();
    std::ofstream(system / "xdg-open") << "#!/bin/sh\nsleep 600 >/dev/null 2>&1 &\necho $! > '" << file
                                       << ".tmp' && mv '" << file << ".tmp' '" << file << "'\n";
    fs::permissions(system / "xdg-open", fs::perms::owner_all);
    return {"PATH=" + system.string() + ":/bin"};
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
  pid_t host = 0;
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    host = parent_of(browser);
    return host > 1 && parent_of(host) == child->pid();
  }));
  ::kill(host, SIGKILL);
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
