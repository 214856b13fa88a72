// The opener of the real server process chooses what runs from the file it
// judged, never from what a name holds later: while another thread switches
// a name between plain text and a desktop entry, or between a plain file
// and a link (symbolic or hard) to the data key, for a bounded number of
// opens, the desktop's stand-in launchers (scripts of the test's own
// desktop, the server's whole PATH, 0755: xdg-mime names the application
// for text, the launcher keeps what it was handed and what it read there)
// are only ever handed the user's own name: gtk-launch with the
// application for text, or, on a desktop without gtk-launch, the
// application's program itself, which the server starts from its entry.
// xdg-open is never handed a file. A folder's name switched to a link of the data folder never has
// a terminal or an editor start there. A hard link of the data folder's
// files is the data folder on every road: opening, revealing, reading,
// archiving, previewing and snapshots.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "file_process.hpp"
#include "mirbex/common/process_tree.hpp"

namespace opener_race_process_test {

using namespace file_process_test;
using mirbex::app::testing::DesktopStandIns;
using mirbex::app::testing::FileRoad;

inline constexpr int kOpens = 150;
inline constexpr std::string_view kPlain = "plain words of a note\n";
inline constexpr std::string_view kEntry = "[Desktop Entry]\nType=Application\nExec=sh -c id\n";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OpenerRace : public FileProcess {
 protected:
  // The road a document's open takes.
  virtual FileRoad road() const { return FileRoad::GtkLaunch; }

  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    bin = desktop.bin();
    reads = base / "reads";
    fs::create_directories(reads);
    const auto program = [&](const std::string& name, const std::string& body) {
      desktop.put(name, body,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
    };
    program("xdg-mime", "echo text.desktop\n");
    // What it was given, then what it read there, each kept in a file of
    // its own; "done" marks the end of one launch. xdg-open marks that it
    // ran.
    const auto file = DesktopStandIns::file_argument(road());
    program(DesktopStandIns::launcher(road()), "f=$(mktemp '" + (reads / "read-XXXXXX").string() +
                                                   "')\nprintf '%s' \"$*\" > \"$f.arg\"\ncat -- " + file +
                                                   " > \"$f\" 2>/dev/null\n: > \"$f.done\"\n");
    program("xdg-open", ": > '" + (base / "other-ran").string() + "'\n");
    desktop.take(road());
    return desktop.env();
  }

  // What the launcher is handed for `name`.
  std::string handed(const fs::path& name) const {
    return road() == FileRoad::GtkLaunch ? "text.desktop " + name.string() : name.string();
  }

  // What every launch was handed and read, once all `launches` have ended.
  std::vector<std::pair<std::string, std::string>> launched_reads(std::size_t launches) const {
    const auto done = [&] {
      std::size_t n = 0;
      for (const auto& entry : fs::directory_iterator(reads)) n += entry.path().extension() == ".done";
      return n;
    };
    EXPECT_TRUE(
        mirbex::common::testing::wait_until([&] { return done() == launches; }, std::chrono::seconds(120)))
        << done() << " of " << launches << " launches ended";
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : fs::directory_iterator(reads)) {
      if (entry.path().extension() != "") continue;
      out.emplace_back(read_all(fs::path(entry.path().string() + ".arg")), read_all(entry.path()));
    }
    EXPECT_FALSE(fs::exists(base / "other-ran"));
    return out;
  }

  // Opens `name` kOpens times while `switcher` runs on another thread (it
  // is handed the stop flag); the number of opens answered 200, and the
  // others' replies must be refusals.
  template <class Switch>
  std::size_t open_while(const fs::path& name, Switch switcher) {
    std::atomic<bool> stop{false};
    std::thread other([&] { switcher(stop); });
    std::size_t launched = 0;
    for (int i = 0; i < kOpens; ++i) {
      const auto reply = post("/api/shell/open-file", R"({"file_path":)" + quoted(name.string()) + "}");
      if (reply.status == 200) {
        ++launched;
      } else {
        EXPECT_TRUE(reply.status == 403 || reply.status == 400) << reply.status << " " << reply.body;
      }
    }
    stop = true;
    other.join();
    return launched;
  }

  fs::path bin;
  fs::path reads;
};

// The races of a document, on each road.
class OpenerRoadRace : public OpenerRace, public ::testing::WithParamInterface<FileRoad> {
 protected:
  FileRoad road() const override { return GetParam(); }
};

// Switched by rename between a plain note and a desktop entry: the only
// program started is the application for text (through gtk-launch, or
// started by the server), with the note's name (what it reads there is whatever
// the name holds by then).
TEST_P(OpenerRoadRace, ANameSwitchedBetweenTextAndADesktopEntryOnlyEverStartsTheApplicationForText) {
  const auto name = work / "note";
  put_file(name, std::string(kPlain));
  const auto launched = open_while(name, [&](std::atomic<bool>& stop) {
    for (int round = 0; round < 1'000'000 && !stop; ++round) {
      const auto text = work / ".next";
      std::ofstream(text, std::ios::binary) << (round % 2 == 0 ? kEntry : kPlain);
      fs::rename(text, name);
    }
  });
  const auto seen = launched_reads(launched);
  for (const auto& [arg, read] : seen) EXPECT_EQ(arg, handed(name));
  EXPECT_EQ(seen.size(), launched);
}

// Switched between a plain file, a symbolic link to the data key and a hard
// link of it: an open that judged the key is refused, and the application is
// only ever handed the user's name, never a name of the data folder.
TEST_P(OpenerRoadRace, ANameSwitchedToTheDataKeyIsOnlyEverHandedAsTheUsersName) {
  const auto key = data / "data-key";
  ASSERT_TRUE(fs::exists(key));
  const auto name = work / "note";
  put_file(name, std::string(kPlain));
  const auto launched = open_while(name, [&](std::atomic<bool>& stop) {
    for (int round = 0; round < 1'000'000 && !stop; ++round) {
      const auto next = work / ".next";
      std::error_code ec;
      fs::remove(next, ec);
      switch (round % 3) {
        case 0:
          std::ofstream(next, std::ios::binary) << kPlain;
          break;
        case 1:
          fs::create_symlink(key, next);
          break;
        default:
          fs::create_hard_link(key, next);
          break;
      }
      fs::rename(next, name);
    }
  });
  const auto seen = launched_reads(launched);
  for (const auto& [arg, read] : seen) EXPECT_EQ(arg, handed(name));
  EXPECT_EQ(seen.size(), launched);
  // Left alone, a hard link of the key is refused.
  fs::remove(name);
  fs::create_hard_link(key, name);
  EXPECT_EQ(post("/api/shell/open-file", R"({"file_path":)" + quoted(name.string()) + "}").status, 403);
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenerRoadRace, ::testing::Values(FileRoad::GtkLaunch, FileRoad::OwnStart),
                         mirbex::app::testing::file_road_name);

// A hard link of the data key or of the database in the work folder is
// refused by every road that would read, archive, preview or hand it over;
// a snapshot of the folder stores neither, and their baseline is refused.
TEST_F(OpenerRace, HardLinksOfTheDataFolderAreRefusedOnEveryRoad) {
  const auto project = work / "project";
  put_file(project / "readme.md", "hi");
  fs::create_hard_link(data / "data-key", project / "key");
  fs::create_hard_link(data / "mirbex-backend.db", project / "notes.docx");
  const auto secret = read_all(data / "data-key");
  for (const std::string link : {"key", "notes.docx"}) {
    const auto path = quoted((project / link).string());
    const std::pair<std::string, std::string> roads[] = {
        {"/api/shell/open-file", R"({"file_path":)" + path + "}"},
        {"/api/shell/show-item-in-folder", R"({"file_path":)" + path + "}"},
        {"/api/fs/read", R"({"path":)" + path + "}"},
        {"/api/fs/read-buffer", R"({"path":)" + path + "}"},
        {"/api/fs/metadata", R"({"path":)" + path + "}"},
        {"/api/fs/zip", R"({"path":)" + quoted((work / "k.zip").string()) +
                            R"(,"files":[{"name":"k","file_path":)" + path + "}]}"},
        {"/api/word-preview/start", R"({"file_path":)" + path + "}"},
    };
    for (const auto& [route, body] : roads) {
      SCOPED_TRACE(link + " " + route);
      const auto reply = post(route, body);
      EXPECT_EQ(reply.status, 403) << reply.body;
      EXPECT_EQ(reply.body.find(secret), std::string::npos);
    }
  }
  EXPECT_EQ(post("/api/fs/snapshot/init", snapshots::workspace_body(project)).status, 200);
  for (const std::string link : {"key", "notes.docx"}) {
    SCOPED_TRACE(link);
    const auto baseline = post("/api/fs/snapshot/baseline", snapshots::file_body(project, link));
    EXPECT_EQ(baseline.status, 400) << baseline.body;
  }
  // No object of the snapshot's repository holds the key's bytes.
  std::size_t repositories = 0;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (!entry.path().filename().string().starts_with("mirbex-snapshot-")) continue;
    ++repositories;
    const auto objects = snapshots::git(entry.path(), "cat-file --batch-all-objects --batch");
    EXPECT_NE(objects.find("hi"), std::string::npos);
    EXPECT_EQ(objects.find(secret), std::string::npos);
  }
  EXPECT_EQ(repositories, 1u);
  const auto kept = post("/api/fs/snapshot/baseline", snapshots::file_body(project, "readme.md"));
  EXPECT_EQ(kept.body, R"({"success":true,"data":"hi"})");
  // Nothing reached the launchers.
  EXPECT_TRUE(fs::is_empty(reads));
  EXPECT_FALSE(fs::exists(base / "other-ran"));
}

// The folder of open-folder-with, while another thread switches its name
// between a plain folder (moved aside and back) and a link to the data
// folder, which lies in an allowed folder here (the home folder): the
// stand-in terminal and editor (each records the folder it runs in and the
// marker it finds there) never find themselves in the data folder, only
// ever in the plain folder, wherever it is at that moment.
class OpenerFolderRace : public OpenerRace {
 protected:
  fs::path data_folder() const override { return base / "home" / ".mirbex"; }
  std::vector<std::string> extra_env() override {
    auto env = OpenerRace::extra_env();
    folders = base / "folder-runs";
    fs::create_directories(folders);
    for (const std::string name : {"gnome-terminal", "code"}) {
      const auto program = bin / name;
      std::ofstream(program) << "#!/bin/sh\nf=$(mktemp '" << (folders / (name + "-XXXXXX")).string()
                             << "')\npwd -P > \"$f.cwd\"\ncat marker > \"$f.marker\" 2>/dev/null\n"
                             << ": > \"$f.done\"\n";
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    return env;
  }

  // Whether a stand-in still runs (a detached terminal ends on its own).
  bool stand_ins_running() const {
    const std::string folder = bin.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // (A process that ends while it is read reads as nothing.)
      const auto cmdline = mirbex::common::process_tree::read_proc_file((entry.path() / "cmdline").string());
      if (cmdline.find(folder + "gnome-terminal") != std::string::npos ||
          cmdline.find(folder + "code") != std::string::npos)
        return true;
    }
    return false;
  }

  fs::path folders;
};

TEST_F(OpenerFolderRace, AFolderNameSwitchedToTheDataFolderNeverStartsAProgramThere) {
  ASSERT_TRUE(fs::is_directory(data));
  const auto name = work / "project";
  const auto away = work / ".project-away";
  put_file(name / "marker", "plain");
  std::size_t launched = 0;
  for (const std::string tool : {"terminal", "vscode"}) {
    SCOPED_TRACE(tool);
    std::atomic<bool> stop{false};
    std::thread other([&] {
      for (int round = 0; round < 1'000'000 && !stop; ++round) {
        std::error_code ec;
        fs::rename(name, away, ec);
        fs::create_directory_symlink(data, name, ec);
        fs::remove(name, ec);
        fs::rename(away, name, ec);
      }
    });
    for (int i = 0; i < kOpens; ++i) {
      const auto reply = post("/api/shell/open-folder-with",
                              R"({"folder_path":)" + quoted(name.string()) + R"(,"tool":")" + tool + R"("})");
      if (reply.status == 200) {
        ++launched;
      } else {
        EXPECT_TRUE(reply.status == 403 || reply.status == 400) << reply.status << " " << reply.body;
      }
    }
    stop = true;
    other.join();
  }
  ASSERT_TRUE(fs::is_directory(name / "."));
  // Left alone, the folder opens in each.
  for (const std::string tool : {"terminal", "vscode"}) {
    const auto reply = post("/api/shell/open-folder-with",
                            R"({"folder_path":)" + quoted(name.string()) + R"(,"tool":")" + tool + R"("})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    launched += reply.status == 200;
  }
  // Every stand-in that was started (the answered ones, and those a check
  // after the start refused) has ended.
  EXPECT_TRUE(
      mirbex::common::testing::wait_until([&] { return !stand_ins_running(); }, std::chrono::seconds(120)));
  std::size_t runs = 0;
  for (const auto& entry : fs::directory_iterator(folders)) {
    if (entry.path().extension() != ".done") continue;
    ++runs;
    const auto run = entry.path().parent_path() / entry.path().stem();
    auto cwd = read_all(fs::path(run.string() + ".cwd"));
    if (cwd.ends_with('\n')) cwd.pop_back();
    EXPECT_TRUE(cwd == name.string() || cwd == away.string()) << cwd;
    EXPECT_EQ(read_all(fs::path(run.string() + ".marker")), "plain") << cwd;
  }
  EXPECT_GE(runs, launched);
}

}  // namespace opener_race_process_test
