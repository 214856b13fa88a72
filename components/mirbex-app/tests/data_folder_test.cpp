// The real mirbex-core executable and its data folder as a hostile local user
// sees it: every folder 0700 and every file 0600 (another account reads
// nothing), a warning for a folder others can enter, and links planted where
// a file belongs are never followed.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/client.hpp"

namespace {

using namespace mirbex::app::testing;
namespace fs = std::filesystem;

const std::string kFolderSecret = "data-folder-test-secret";

unsigned folder_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Logs a session out: its token is written to the revoked-sessions file.
int folder_logout(unsigned short port) {
  const auto token = *mirbex::auth::JwtService(kFolderSecret).sign("system_default_user", "admin");
  return mirbex::http::testing::send_request(port, "POST", "/logout", {},
                                             {{"Authorization", "Bearer " + token},
                                              {"Cookie", "mirbex-csrf-token=t"},
                                              {"x-csrf-token", "t"}})
      .status;
}

struct FolderServer {
  std::unique_ptr<Child> child;
  unsigned short port = 0;
};

FolderServer folder_start(const fs::path& data) {
  FolderServer s{std::make_unique<Child>(std::vector<std::string>{"--port", "0", "--data-dir", data.string()},
                                         std::vector<std::string>{"JWT_SECRET=" + kFolderSecret})};
  const auto line = s.child->read_line_starting("MIRBEX_CORE_LISTENING");
  if (line) s.port = port_of(*line);
  EXPECT_TRUE(s.port != 0 && wait_healthy(s.port));
  return s;
}

// Every path below `root`, the root included.
std::vector<fs::path> folder_tree(const fs::path& root) {
  std::vector<fs::path> all = {root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) all.push_back(entry.path());
  return all;
}

// As the unprivileged user "nobody", tries to list each folder and open each
// file; the paths that opened, one per line.
std::string folder_opened_by_nobody(const std::vector<fs::path>& paths) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string opened;
    for (const auto& path : paths) {
      if (DIR* dir = ::opendir(path.c_str()); dir != nullptr) {
        opened += path.string() + " (listed)\n";
        ::closedir(dir);
        continue;
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) {
        opened += path.string() + "\n";
        ::close(fd);
      }
    }
    (void)!::write(out[1], opened.data(), opened.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string opened;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) opened.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not become nobody";
  return opened;
}

}  // namespace

// A running server that has logged a session out: the data folder, the logs
// folder and every file in them (database with its -wal and -shm, data key,
// revoked sessions, logs, locks) are the owner's alone, and another account
// can neither list the folder nor open a file in it.
TEST(DataFolder, EveryFileIsPrivateAndAnotherUserReadsNothing) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-folder");
  // The way to the data folder is open to everyone: only its own modes guard it.
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const auto data = tmp.path / "data";
  auto server = folder_start(data);
  ASSERT_NE(server.port, 0);
  ASSERT_EQ(folder_logout(server.port), 200);
  ASSERT_FALSE(file_text(data / "revoked-sessions").empty());
  // The record of the children begun is written once the first answer is
  // out, under a fresh name renamed into place: the folder is walked once it
  // is there, and it is checked with the rest.
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return fs::exists(data / "runtime" / "child-processes"); }, std::chrono::seconds(60)));

  const auto tree = folder_tree(data);
  for (const auto* name :
       {"mirbex-backend.db", "mirbex-backend.db-wal", "mirbex-backend.db-shm", "data-key", "revoked-sessions",
        "mirbex-backend.lock", "mirbex-backend.db.migrate.lock", "runtime/child-processes"}) {
    EXPECT_TRUE(fs::exists(data / name)) << name;
  }
  for (const auto& path : tree) {
    if (fs::is_directory(fs::symlink_status(path))) {
      EXPECT_EQ(folder_mode(path), 0700u) << path;
    } else {
      EXPECT_EQ(folder_mode(path), 0600u) << path;
    }
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(folder_opened_by_nobody(tree), "");
    // And even with the folder opened up, no file is readable.
    fs::permissions(data, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(data / "logs",
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::add);
    std::vector<fs::path> files;
    for (const auto& path : tree) {
      if (!fs::is_directory(fs::symlink_status(path))) files.push_back(path);
    }
    EXPECT_EQ(folder_opened_by_nobody(files), "");
  }
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
}

// A data folder that exists with wider modes is kept as it is, with a
// warning that names it; what the server writes in it is private still.
TEST(DataFolder, AnExistingWiderFolderIsWarnedAboutAndKept) {
  const mirbex::common::testing::TempDir tmp("mirbex-core-folder");
  const auto data = tmp.path / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto server = folder_start(data);
  ASSERT_NE(server.port, 0);
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait_exit(), 0);
  EXPECT_EQ(folder_mode(data), 0755u);
  EXPECT_EQ(folder_mode(data / "mirbex-backend.db"), 0600u);
  EXPECT_EQ(folder_mode(data / "logs"), 0700u);
  const auto log = backend_log_text(data / "logs");
  EXPECT_NE(log.find(R"("level":"WARN","fields":{"message":"the data folder can be read or entered by other )"
                     R"(users; the backend keeps its own files in it private, but the folder should be the )"
                     R"x(owner's alone (chmod 700)","mode":755,"path":")x" +
                     data.string() + "\"}"),
            std::string::npos)
      << log;
}

// Links planted in the data folder where the server expects a file of its
// own. None is ever followed: the file it points to stays as it was. A link
// under a temporary name is left alone (temporary files are made under fresh
// names, exclusively); a link under a file's own name ends the start-up with
// a report that names it.
TEST(DataFolder, PlantedLinksAreNeverFollowed) {
  const auto today = [] {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return std::string(text);
  }();
  struct Case {
    std::string name;  // where the link is planted, below the data folder
    int exit;          // 0: the server starts and serves
    std::string line;  // the report line, with <data> for the data folder
  };
  const std::vector<Case> cases = {
      {"revoked-sessions.tmp", 0, ""},
      {"revoked-sessions", 1,
       "BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init: failed to initialize application services"},
      {"mirbex-backend.lock", 1,
       "BOOTSTRAP_DATA_INIT_FAILED stage=data.lock: failed to open the data directory lock"},
      {"mirbex-backend.db", 1,
       "BOOTSTRAP_DATA_INIT_FAILED stage=database.open databasePath=<data>/mirbex-backend.db: failed to "
       "initialize "
       "application data"},
      {"mirbex-backend.db-wal", 1,
       "BOOTSTRAP_DATA_INIT_FAILED stage=database.open databasePath=<data>/mirbex-backend.db: failed to "
       "initialize "
       "application data"},
      {"logs/" + today + ".mirbex-core.log", 1,
       "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.appender logDir=<data>/logs path=<data>/logs/" + today +
           ".mirbex-core.log: failed to initialize logging"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mirbex::common::testing::TempDir tmp("mirbex-core-folder");
    const auto data = tmp.path / "data";
    const auto victim = tmp.path / "victim";
    std::ofstream(victim) << "precious";
    fs::create_directories((data / c.name).parent_path());
    fs::create_symlink(victim, data / c.name);
    if (c.exit == 0) {
      auto server = folder_start(data);
      ASSERT_NE(server.port, 0);
      EXPECT_EQ(folder_logout(server.port), 200);
      server.child->signal(SIGTERM);
      EXPECT_EQ(server.child->wait_exit(), 0);
      EXPECT_EQ(folder_mode(data / "revoked-sessions"), 0600u);
      EXPECT_EQ(file_text(data / "revoked-sessions").size(), 64u + 1 + 10 + 1) << "one hash and its expiry";
    } else {
      Child child({"--port", "0", "--data-dir", data.string()});
      const std::string err = child.read_all_stderr();
      EXPECT_EQ(child.wait_exit(), c.exit) << err;
      std::string line = c.line;
      for (std::size_t at; (at = line.find("<data>")) != std::string::npos;) line.replace(at, 6, data.string());
      // The report's values have their ":" and blanks replaced.
      EXPECT_EQ(err, line + "\n");
      if (!c.name.starts_with("logs/")) {
        const auto log = backend_log_text(data / "logs");
        EXPECT_NE(log.find((data / c.name).string() +
                           ": it is a symbolic link; the backend never opens a file of its data folder "
                           "through a link"),
                  std::string::npos)
            << log;
      }
    }
    EXPECT_EQ(file_text(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(data / c.name));
  }
}
