// The opener of the real server process hands the user's application the
// user's own file. The desktop's launchers are stand-ins of the test, the
// server's whole PATH: xdg-mime names an application for the type it is
// asked about, and the launcher of the road (gtk-launch, or on a desktop
// without gtk-launch the entry's program, which the server starts itself)
// plays that application, an editor that saves
// what it was handed, by writing a new file and renaming it over the name,
// or in place. Either save changes the user's file, on the home disk and
// on a tmpfs, and nothing of the file is copied or linked into the data
// folder. A file switched to a desktop entry (its run bit set) while the
// desktop is asked for the application is never run: renamed over, it is
// opened and judged again, and refused as the launcher it is before
// anything starts; rewritten in place, it is handed to the application the
// judged type chose, as data, on both roads: no opener that chooses by
// what the file holds (xdg-open) is ever handed it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "desktop_stand_ins.hpp"
#include "file_process.hpp"

namespace opener_own_file_process_test {

using namespace file_process_test;
using mirbex::app::testing::DesktopStandIns;
using mirbex::app::testing::FileRoad;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether any file of `folder` (links not followed) is the file `st` names
// or holds `text`.
bool holds_a_trace(const fs::path& folder, const struct stat& st, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
    if (entry.st_dev == st.st_dev && entry.st_ino == st.st_ino) return true;
    if (entry.st_size < (1 << 20) && read_all(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// The road a test takes, and what its launcher is handed for a file.
class OnARoad : public FileProcess, public ::testing::WithParamInterface<FileRoad> {
 protected:
  // What the stand-in records of its arguments for `file`.
  static std::string handed(const fs::path& file) {
    return GetParam() == FileRoad::GtkLaunch ? "text.desktop " + file.string() : file.string();
  }
  // The road's launcher; xdg-open marks that it ran (a file is never
  // handed to it).
  void take_the_road(const DesktopStandIns& desktop, const std::string& body) const {
    desktop.put(DesktopStandIns::launcher(GetParam()), body);
    desktop.put("xdg-open", ": > '" + (base / "other-ran").string() + "'\n");
    desktop.take(GetParam());
  }
};

class OpenerOwnFile : public OnARoad {
 protected:
  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    record = base / "launched";
    desktop.put("xdg-mime", "echo \"$*\" >> '" + (base / "asked").string() + "'\necho text.desktop\n");
    // The editor: its arguments recorded once it saved.
    const auto file = DesktopStandIns::file_argument(GetParam());
    take_the_road(desktop, "case " + file + " in\n  *rename*) printf 'saved by rename' > " + file +
                               ".save && mv " + file + ".save " + file +
                               " ;;\n  *) printf 'saved in place' > " + file + " ;;\nesac\necho \"$*\" >> '" +
                               record.string() + "'\n");
    return desktop.env();
  }
  void TearDown() override {
    FileProcess::TearDown();
    if (!shm.empty()) {
      std::error_code ec;
      fs::remove_all(shm, ec);
    }
  }

  // Opens a file saved by rename and one saved in place in `folder`: the
  // editor is handed the user's own file, its save changes that file, and
  // nothing of it reaches the data folder.
  void expect_saves_reach_the_users_file(const fs::path& folder) {
    for (const std::string name : {"by-rename.txt", "in-place.txt"}) {
      SCOPED_TRACE((folder / name).string());
      const auto file = folder / name;
      put_file(file, "the user's first words");
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
      const auto reply = post("/api/shell/open-file", R"({"file_path":)" + quoted(file.string()) + "}");
      ASSERT_EQ(reply.body, R"({"success":true})");
      ++launched;
      ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return lines_of(record).size() == launched; }));
      EXPECT_EQ(lines_of(record).back(), handed(file));
      EXPECT_EQ(read_all(file), name == "by-rename.txt" ? "saved by rename" : "saved in place");
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_nlink, 1u);
      // No name of it in the data folder, no copy.
      EXPECT_FALSE(holds_a_trace(data, before, "the user's first words"));
      EXPECT_FALSE(holds_a_trace(data, after, read_all(file)));
    }
    EXPECT_FALSE(fs::exists(data / "handed-over"));
    EXPECT_FALSE(fs::exists(base / "other-ran"));
    // The type was judged from the opened file.
    for (const auto& asked : lines_of(base / "asked")) EXPECT_EQ(asked, "query default text/plain");
  }

  fs::path record;
  fs::path shm;
  std::size_t launched = 0;
};

TEST_P(OpenerOwnFile, AnEditorsSaveByRenameOrInPlaceChangesTheUsersFileOnTheHomeDisk) {
  expect_saves_reach_the_users_file(work / "notes");
}

TEST_P(OpenerOwnFile, AnEditorsSaveByRenameOrInPlaceChangesTheUsersFileOnATmpfs) {
  // A tmpfs apart from the data folder's disk, reached as a workspace of
  // one of the owner's conversations.
  struct stat disk {};
  struct stat memory {};
  struct statfs kind {};
  if (::stat(data.c_str(), &disk) != 0 || ::statfs("/dev/shm", &kind) != 0 || kind.f_type != TMPFS_MAGIC ||
      ::stat("/dev/shm", &memory) != 0 || memory.st_dev == disk.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable tmpfs at /dev/shm apart from the data folder's disk";
  }
  shm = fs::path("/dev/shm") / ("mirbex-opener-" + std::to_string(::getpid()));
  fs::create_directories(shm / "notes");
  const auto created =
      post("/api/conversations", R"({"type":"acp","name":"w","extra":{"backend":"claude","workspace":)" +
                                     quoted((shm / "notes").string()) + "}}");
  ASSERT_EQ(created.status, 201) << created.body;
  expect_saves_reach_the_users_file(shm / "notes");
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenerOwnFile, ::testing::Values(FileRoad::GtkLaunch, FileRoad::OwnStart),
                         mirbex::app::testing::file_road_name);

// xdg-mime holds its answer until the test lets it go (through a FIFO),
// having said it was asked: the file is switched in that window.
class OpenerHeldQuery : public OnARoad {
 protected:
  std::vector<std::string> extra_env() override {
    const DesktopStandIns desktop(base / "desktop", base / "record");
    hold = base / "hold";
    EXPECT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    desktop.put("xdg-mime", "echo \"$*\" > '" + (base / "asked.new").string() + "'\nmv '" +
                                (base / "asked.new").string() + "' '" + (base / "asked").string() +
                                "'\nread line < '" + hold.string() + "'\necho text.desktop\n");
    // What the application was handed, and what that file then held.
    take_the_road(desktop, "{ echo \"$*\"; head -c 64 " + DesktopStandIns::file_argument(GetParam()) +
                               " | head -n 1; } >> '" + (base / "launched").string() + "'\n");
    return desktop.env();
  }
  // Lets the held xdg-mime answer.
  void release() const {
    const int fd = ::open(hold.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }

  fs::path hold;
};

TEST_P(OpenerHeldQuery, AFileSwitchedToADesktopEntryDuringTheOpenRunsNoDesktopEntry) {
  const std::string entry =
      "[Desktop Entry]\nType=Application\nExec=sh -c 'touch " + (base / "entry-ran").string() + "'\n";
  const auto file = work / "note";
  const std::string refused =
      R"({"success":false,"error":"refused: an executable file or a launcher is not opened: )" +
      file.string() + R"(","code":"FORBIDDEN"})";
  struct Case {
    const char* name;
    bool in_place;
    std::string reply;
  };
  const Case cases[] = {
      {"rewritten in place, its run bit set", true, R"({"success":true})"},
      {"a desktop entry renamed over it", false, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(base / "asked", ec);
    put_file(file, "plain words of a note\n");
    auto opening = std::async(std::launch::async, [&] {
      return post("/api/shell/open-file", R"({"file_path":)" + quoted(file.string()) + "}");
    });
    ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(base / "asked"); }));
    EXPECT_EQ(read_all(base / "asked"), "query default text/plain\n");
    if (c.in_place) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << entry;
      fs::permissions(file, fs::perms::owner_all);
    } else {
      put_file(work / ".note.next", entry);
      fs::permissions(work / ".note.next", fs::perms::owner_all);
      fs::rename(work / ".note.next", file);
    }
    ASSERT_NO_FATAL_FAILURE(release());
    const auto reply = opening.get();
    EXPECT_EQ(reply.body, c.reply);
    // Rewritten in place: the application for text, handed the note's
    // name, which held the entry by then, as a document.
    if (c.reply == R"({"success":true})") {
      EXPECT_TRUE(
          mirbex::common::testing::wait_until([&] { return lines_of(base / "launched").size() == 2; }));
    }
  }
  // (A refused open started nothing, before it answered.)
  EXPECT_EQ(lines_of(base / "launched"), (std::vector<std::string>{handed(file), "[Desktop Entry]"}));
  EXPECT_FALSE(fs::exists(base / "other-ran"));
  EXPECT_FALSE(fs::exists(base / "entry-ran"));
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenerHeldQuery, ::testing::Values(FileRoad::GtkLaunch, FileRoad::OwnStart),
                         mirbex::app::testing::file_road_name);

}  // namespace opener_own_file_process_test
