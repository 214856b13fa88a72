// DefaultSystemOpener against stand-ins of xdg-open, dbus-send, code and a
// terminal on a test PATH: each records its argv, one argument a line, so the
// test sees exactly what was passed, and that no shell read it.
#include "mirbex/shell/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "blocking_lanes.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/shell/desktop_entry.hpp"

namespace shell_test {
namespace {

namespace fs = std::filesystem;
namespace shell = mirbex::shell;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;

class OpenerStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = fs::canonical(dir.path);
    records = tools / "records";
    fs::create_directories(records);
    env.set("PATH", (tools / "bin").string());
    fs::create_directories(tools / "bin");
    // The desktop's folders are the test's own too.
    for (const auto* folder : {"home", "share/applications", "config"})
      fs::create_directories(tools / folder);
    env.set("HOME", (tools / "home").string());
    env.set("XDG_DATA_DIRS", (tools / "share").string());
    env.set("XDG_CONFIG_DIRS", (tools / "config").string());
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
  }

  // A stand-in that records its argv in records/<name> (then marks it done
  // in records/<name>.done) and then runs `tail` (shell text of the test's
  // own).
  void stand_in(const std::string& name, const std::string& tail = "exit 0") {
    const auto path = tools / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n: > '" << (records / name).string()
                        << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (records / name).string()
                        << "'; done\n: > '" << (records / (name + ".done")).string() << "'\n"
                        << tail << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // The argv the stand-in recorded, once it has (a detached opener may still
  // be starting when the call returns).
  std::vector<std::string> argv_of(const std::string& name) const {
    const auto done = records / (name + ".done");
    EXPECT_TRUE(
        mirbex::common::testing::wait_until([&] { return fs::exists(done); }, std::chrono::seconds(60)))
        << name << " recorded nothing";
    std::ifstream in(records / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool ran(const std::string& name) const { return fs::exists(records / name); }

  mirbex::common::async::Runtime rt{2};
  TempDir dir{"mirbex-shell-opener"};
  fs::path tools;
  fs::path records;
  ScopedEnv env;
  shell::DefaultSystemOpener opener;
};

TEST_F(OpenerStandIns, XdgOpenGetsTheTargetAsOneArgumentWithoutAShell) {
  stand_in("xdg-open");
  const std::string target = (tools / "a b; touch pwned $(touch pwned2) `id`.txt").string();
  auto opened = rt.block_on(opener.open_detached(target));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{target});
  EXPECT_FALSE(fs::exists(tools / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
}

// The children of this process that have ended and wait to be reaped.
std::vector<pid_t> zombie_children() { return mirbex::common::testing::zombies_of(::getpid()); }

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// An xdg-open that keeps what it opens in its foreground (a terminal), a
// terminal started for a folder, or either failing after it started, is not
// waited for: the call answers once it runs, it runs on in a session of its
// own, nobody kills it, and no zombie of ours is left. (Waited for, it would
// be killed with its group at the launcher limit, and the call would fail
// there.)
TEST_F(OpenerStandIns, AnOpenerIsAnsweredOnceItRunsAndLeftToItself) {
  struct Case {
    const char* what;
    std::string tail;
    bool stays;
  };
  struct Launcher {
    std::string program;
    std::vector<std::string> args;
  };
  const std::string pid_file = (records / "pid").string();
  const Case cases[] = {
      {"stays in the foreground", "echo $$ > '" + pid_file + "'\nexec /bin/sleep 100000", true},
      {"fails after it started", "echo 'no application for this type' >&2; exit 4", false},
  };
  const Launcher launchers[] = {
      {"xdg-open", {"https://example.com/"}},
      {"gnome-terminal", {"--working-directory", "/a folder; $(id)"}},
  };
  for (const auto& launcher : launchers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(launcher.program);
      fs::remove_all(records);
      fs::create_directories(records);
      stand_in(launcher.program, c.tail);
      shell::DefaultSystemOpener limited(std::chrono::milliseconds(1000));
      auto opened = launcher.program == "xdg-open"
                        ? rt.block_on(limited.open_detached(launcher.args.front()))
                        : rt.block_on(limited.start_detached(launcher.program, launcher.args));
      ASSERT_TRUE(opened) << c.what << ": " << opened.error().message();
      EXPECT_EQ(argv_of(launcher.program), launcher.args) << c.what;
      if (!c.stays) continue;
      ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return pid_in(pid_file) > 0; },
                                                      std::chrono::seconds(60)));
      const pid_t pid = pid_in(pid_file);
      // It runs on, in a session of its own, and no child of ours is left
      // waiting to be reaped.
      EXPECT_FALSE(mirbex::common::testing::process_gone(pid)) << c.what;
      EXPECT_EQ(::getsid(pid), pid) << c.what;
      EXPECT_TRUE(zombie_children().empty()) << c.what;
      const auto process = mirbex::common::testing::FoundProcess::of(pid);
      (void)process.signal(SIGKILL);
      EXPECT_TRUE(process.wait_gone());
    }
  }
  EXPECT_TRUE(zombie_children().empty());
}

// A launcher that cannot be started answers with the reason, and the log
// names it: missing (LauncherMissing, which the routes answer 503), or an
// interpreter that does not exist (seen by the launcher's own process,
// after the fork).
TEST_F(OpenerStandIns, AnOpenerThatCannotStartIsCommandFailedWithItsReason) {
  using Kind = shell::ShellError::Kind;
  struct Case {
    const char* what;
    std::optional<std::string> script;
    std::string program;
    Kind kind;
    std::string text;
    std::string log;
  };
  const std::string enoent = std::error_code(ENOENT, std::system_category()).message();
  const Case cases[] = {
      {"missing", std::nullopt, "xdg-open", Kind::LauncherMissing, "xdg-open",
       "opener is not installed program=xdg-open"},
      {"bad interpreter", "#!/nonexistent/interpreter\n", "xdg-open", Kind::CommandFailed,
       "xdg-open: " + enoent, "opener could not be started program=xdg-open"},
      {"a terminal that is missing", std::nullopt, "gnome-terminal", Kind::LauncherMissing, "gnome-terminal",
       "opener is not installed program=gnome-terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tools / "bin" / "xdg-open");
    if (c.script) {
      std::ofstream(tools / "bin" / "xdg-open") << *c.script;
      fs::permissions(tools / "bin" / "xdg-open", fs::perms::owner_all);
    }
    mirbex::common::testing::LogCapture log("mirbex_shell::opener");
    auto opened = c.program == "xdg-open"
                      ? rt.block_on(opener.open_detached("https://example.com/"))
                      : rt.block_on(opener.start_detached(c.program, {"--working-directory", "/"}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    EXPECT_EQ(opened.error().text, c.text);
    EXPECT_EQ(log.count(c.log), 1) << log.text();
  }
  EXPECT_TRUE(zombie_children().empty());
}

// A launcher is taken only from a folder and a file that no one but root or
// the server's user can change: a folder of the PATH that others may write
// (1777 included), a file others may write, or a folder below one that
// others may write without the sticky bit is passed over for the next
// folder of the PATH; a folder inside a sticky one (a folder of the
// temporary folder) is trusted.
TEST_F(OpenerStandIns, LaunchersAreTakenOnlyFromFoldersAndFilesNoOneElseCanChange) {
  const auto make = [&](const fs::path& folder, fs::perms folder_mode, fs::perms file_mode) {
    fs::create_directories(folder);
    std::ofstream(folder / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(folder / "xdg-open", file_mode);
    fs::permissions(folder, folder_mode);
  };
  const auto all = fs::perms::all;
  const auto usual = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
  struct Case {
    const char* what;
    fs::path folder;
    fs::perms parent_mode;
    fs::perms folder_mode;
    fs::perms file_mode;
    bool taken;
  };
  const Case cases[] = {
      {"a folder of the owner's", tools / "p1" / "bin", usual, usual, usual, true},
      {"a folder anyone may write (1777)", tools / "p2" / "bin", usual, all | fs::perms::sticky_bit, usual,
       false},
      {"a folder its group may write", tools / "p3" / "bin", usual, usual | fs::perms::group_write, usual,
       false},
      {"a file anyone may write", tools / "p4" / "bin", usual, usual, all, false},
      {"below a folder anyone may write", tools / "p5" / "bin", all, usual, usual, false},
      {"below a sticky folder anyone may write", tools / "p6" / "bin", all | fs::perms::sticky_bit, usual,
       usual, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.folder, c.folder_mode, c.file_mode);
    fs::permissions(c.folder.parent_path(), c.parent_mode);
    const auto found =
        shell::find_trusted_executable("xdg-open", c.folder.string() + ":" + (tools / "bin").string());
    EXPECT_EQ(found, c.taken ? std::optional<std::string>((c.folder / "xdg-open").string()) : std::nullopt);
    fs::permissions(c.folder.parent_path(), usual);
  }
  // Another user's: a file, and a link of the PATH that names a trusted
  // folder (its owner may point it elsewhere at any time). Only root can
  // give them away.
  make(tools / "p7" / "bin", usual, usual);
  fs::create_directory_symlink(tools / "p7" / "bin", tools / "p7" / "link");
  make(tools / "p8" / "bin", usual, usual);
  constexpr uid_t kNobody = 65534;
  if (::lchown((tools / "p7" / "link").c_str(), kNobody, kNobody) == 0 &&
      ::chown((tools / "p8" / "bin" / "xdg-open").c_str(), kNobody, kNobody) == 0) {
    EXPECT_EQ(shell::find_trusted_executable("xdg-open", (tools / "p7" / "link").string()), std::nullopt);
    EXPECT_EQ(shell::find_trusted_executable("xdg-open", (tools / "p8" / "bin").string()), std::nullopt);
    EXPECT_EQ(shell::find_trusted_executable("xdg-open", (tools / "p7" / "bin").string()),
              (tools / "p7" / "bin" / "xdg-open").string());
  }
  // Through the opener: the planted one in a 1777 folder first on the PATH
  // is never run, the trusted one after it is.
  stand_in("xdg-open");
  const auto planted = tools / "shared";
  fs::create_directories(planted);
  std::ofstream(planted / "xdg-open") << "#!/bin/sh\n: > '" << (records / "planted").string() << "'\n";
  fs::permissions(planted / "xdg-open", usual);
  fs::permissions(planted, all | fs::perms::sticky_bit);
  env.set("PATH", planted.string() + ":" + (tools / "bin").string());
  ASSERT_TRUE(rt.block_on(opener.open_detached("https://example.com/")));
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{"https://example.com/"});
  EXPECT_FALSE(ran("planted"));
}

TEST_F(OpenerStandIns, RunCommandPassesEachArgumentAndLogsANonZeroExit) {
  stand_in("code", "echo 'cannot open' >&2; exit 2");
  mirbex::common::testing::LogCapture log("mirbex_shell::opener");
  std::vector<std::string> args{(tools / "folder with space").string(), "--flag;rm -rf /"};
  auto ran_code = rt.block_on(opener.run_command("code", args));
  EXPECT_TRUE(ran_code);
  EXPECT_EQ(argv_of("code"), args);
  EXPECT_EQ(log.count("command exited with non-zero status program=code"), 1) << log.text();
  EXPECT_TRUE(log.contains("stderr=cannot open")) << log.text();
}

TEST_F(OpenerStandIns, ToolsAreFoundOnThePathOnly) {
  stand_in("konsole");
  EXPECT_TRUE(opener.is_tool_available("konsole"));
  EXPECT_FALSE(opener.is_tool_available("gnome-terminal"));
  auto missing = rt.block_on(opener.run_command("gnome-terminal", {"--working-directory", "/"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("gnome-terminal: ")) << missing.error().text;
}

TEST_F(OpenerStandIns, RevealAsksTheFileManagerOverDBusWithTheItemSelected) {
  stand_in("dbus-send");
  stand_in("xdg-open");
  const std::string item = (tools / "a file,1%.txt").string();
  auto shown = rt.block_on(opener.show_item(item));
  ASSERT_TRUE(shown) << shown.error().message();
  const std::vector<std::string> expected{"--session",
                                          "--print-reply",
                                          "--dest=org.freedesktop.FileManager1",
                                          "--type=method_call",
                                          "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1.ShowItems",
                                          "array:string:" + shell::file_uri(item),
                                          "string:"};
  EXPECT_EQ(argv_of("dbus-send"), expected);
  // No comma survives into the array (dbus-send splits at commas).
  EXPECT_EQ(shell::file_uri(item).find(','), std::string::npos);
  EXPECT_FALSE(ran("xdg-open"));
}

TEST_F(OpenerStandIns, RevealWithoutAFileManagerServiceOpensTheFolder) {
  stand_in("dbus-send", "exit 1");
  stand_in("xdg-open");
  auto shown = rt.block_on(opener.show_item((tools / "records").string()));
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{tools.string()});
}

// A launch given an open folder starts its program in that very folder,
// whatever the folder's name names by then: here the name was moved away
// and replaced by a link to another folder before the launch. The program
// finds itself in the opened folder, with no PWD of the server's to
// mislead it, for each way a program is started.
TEST_F(OpenerStandIns, ALaunchInAnOpenFolderRunsInThatFolderWhateverItsNameNamesNow) {
  const auto opened_name = tools / "project";
  const auto moved = tools / "project-moved";
  const auto other = tools / "elsewhere";
  fs::create_directories(opened_name);
  fs::create_directories(other);
  std::ofstream(opened_name / "marker") << "opened";
  std::ofstream(other / "marker") << "elsewhere";
  const mirbex::common::UniqueFd folder(::open(opened_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  fs::rename(opened_name, moved);
  fs::create_directory_symlink(other, opened_name);
  env.set("PWD", other.string());
  // Records its folder, the PWD it was given and the marker it finds
  // there, then its end.
  const auto recorder = [&](const std::string& name) {
    const auto path = tools / "bin" / name;
    const auto out = (records / name).string();
    std::ofstream(path) << "#!/bin/sh\npwd -P > '" << out
                        << ".cwd'\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" << out
                        << ".env'\n/bin/cat marker > '" << out << ".marker'\n: > '" << out << ".done'\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  const auto recorded = [&](const std::string& name, const std::string& what) {
    std::ifstream in(records / (name + "." + what));
    std::string line;
    std::getline(in, line);
    return line;
  };
  // The PWD of the environment it was given, before its shell set one.
  const auto given_pwd = [&](const std::string& name) -> std::optional<std::string> {
    std::ifstream in(records / (name + ".env"));
    std::optional<std::string> pwd;
    bool read = false;
    for (std::string line; std::getline(in, line);) {
      read = true;
      if (line.starts_with("PWD=")) pwd = line.substr(4);
    }
    EXPECT_TRUE(read) << "no environment recorded";
    return pwd;
  };
  struct Case {
    std::string program;
    std::function<shell::ShellResult<>()> launch;
  };
  const shell::InFolder in{folder.get()};
  const Case cases[] = {
      {"gnome-terminal",
       [&] {
         return rt.block_on(opener.start_detached("gnome-terminal", {"--working-directory", "x"}, in));
       }},
      {"code", [&] { return rt.block_on(opener.run_command("code", {moved.string()}, in)); }},
      {"xdg-open", [&] { return rt.block_on(opener.open_detached(moved.string(), in)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    recorder(c.program);
    const auto launched = c.launch();
    ASSERT_TRUE(launched) << launched.error().message();
    ASSERT_TRUE(mirbex::common::testing::wait_until(
        [&] { return fs::exists(records / (c.program + ".done")); }, std::chrono::seconds(60)));
    EXPECT_EQ(recorded(c.program, "cwd"), moved.string());
    EXPECT_EQ(recorded(c.program, "marker"), "opened");
    EXPECT_EQ(given_pwd(c.program), std::nullopt);
  }
  // The reveal's fallback opens the item's folder in that folder too.
  fs::remove_all(records);
  fs::create_directories(records);
  stand_in("dbus-send", "exit 1");
  recorder("xdg-open");
  auto shown = rt.block_on(opener.show_item((moved / "marker").string(), in));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(records / "xdg-open.done"); },
                                                  std::chrono::seconds(60)));
  EXPECT_EQ(recorded("xdg-open", "cwd"), moved.string());
}

// The opener looks in the folders of the inherited PATH that are absolute,
// trusted and outside the home folder, in their order; the trusted system
// folders when none is left.
TEST(LauncherSearchPath, KeepsTheTrustedSystemFoldersOfTheInheritedPathOnly) {
  TempDir dir{"mirbex-shell-search-path"};
  const auto at = fs::canonical(dir.path);
  const auto home = at / "home";
  for (const auto* folder : {"home/.local/bin", "home/.cargo/bin", "usr/bin", "opt/bin", "shared", "group"})
    fs::create_directories(at / folder);
  fs::permissions(at / "shared", fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(at / "group", fs::perms::owner_all | fs::perms::group_all);
  const std::string usr = (at / "usr/bin").string();
  const std::string opt = (at / "opt/bin").string();
  const std::string system = shell::trusted_folders(shell::kSystemFolders);
  ASSERT_FALSE(system.empty());
  struct Case {
    std::string inherited;
    std::optional<fs::path> home;
    std::string expected;
  };
  const Case cases[] = {
      {usr + ":" + opt, home, usr + ":" + opt},
      {(home / ".local/bin").string() + ":" + usr, home, usr},
      {(home / ".local/bin").string() + ":" + (home / ".cargo/bin").string() + ":" + opt, home, opt},
      {(home / "../home/.local/bin").string() + ":" + usr, home, usr},
      {".:bin::" + usr + ":", home, usr},
      {(at / "shared").string() + ":" + usr, home, usr},
      {(at / "group").string() + ":" + usr + ":" + (at / "missing").string(), home, usr},
      {"", home, system},
      {(home / ".local/bin").string(), home, system},
      {(at / "shared").string(), home, system},
      {(home / ".local/bin").string() + ":" + usr, std::nullopt, (home / ".local/bin").string() + ":" + usr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inherited);
    EXPECT_EQ(shell::launcher_search_path(c.inherited, c.home), c.expected);
  }
  // A user's tool is looked up in the home folders too, never in one that
  // others may change.
  EXPECT_EQ(
      shell::tool_search_path((home / ".local/bin").string() + ":" + (at / "shared").string() + ":" + usr),
      (home / ".local/bin").string() + ":" + usr);
}

// What every launcher is given of the places it reads programs and desktop
// files from: only the trusted folders of PATH, XDG_DATA_DIRS and
// XDG_CONFIG_DIRS (a 1777 folder, one its group may write, one below a
// folder anyone may write, a missing or a relative one left out; their
// defaults, trusted, when none is left), and the user's own data and
// configuration folders where they pass, "/nonexistent" where they do not.
TEST_F(OpenerStandIns, ALauncherIsGivenOnlyFoldersNoOneElseCanChange) {
  const auto usual = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
  const auto shared = tools / "shared";
  const auto group = tools / "group";
  const auto open_above = tools / "open" / "below";
  for (const auto& folder : {shared, group, open_above}) fs::create_directories(folder);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(group, usual | fs::perms::group_write);
  fs::permissions(tools / "open", fs::perms::all);
  const std::string mine = (tools / "share").string();
  const auto list = [&](const std::string& last) {
    return shared.string() + ":" + group.string() + ":" + open_above.string() + ":" +
           (tools / "missing").string() + ":relative:" + last;
  };
  // (Its own mark once the variables are written: the stand-in's comes
  // before them.)
  const auto recorded = records / "env";
  stand_in(
      "xdg-open",
      "{ printf '%s\\n' \"$PATH\"; printf '%s\\n' \"$XDG_DATA_DIRS\"; printf '%s\\n' \"$XDG_CONFIG_DIRS\"; "
      "printf '%s\\n' \"$XDG_DATA_HOME\"; printf '%s\\n' \"$XDG_CONFIG_HOME\"; } > '" +
          recorded.string() + "'\n: > '" + recorded.string() + ".done'");
  const auto given = [&] {
    fs::remove(records / "xdg-open.done");
    fs::remove(records / "env.done");
    EXPECT_TRUE(rt.block_on(opener.open_detached("https://example.com/")));
    (void)argv_of("xdg-open");
    EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(records / "env.done"); },
                                                    std::chrono::seconds(60)));
    std::ifstream in(recorded);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  env.set("PATH", list((tools / "bin").string()));
  env.set("XDG_DATA_DIRS", list(mine));
  env.set("XDG_CONFIG_DIRS", list((tools / "config").string()));
  env.set("XDG_DATA_HOME", (tools / "home" / "data").string());  // not there yet, in a folder of ours
  EXPECT_EQ(given(), (std::vector<std::string>{(tools / "bin").string(), mine, (tools / "config").string(),
                                               (tools / "home" / "data").string(),
                                               (tools / "home" / ".config").string()}));
  // None left: the defaults' trusted folders; the user's folders in a
  // folder anyone may write, or named relative, are none.
  env.set("XDG_DATA_DIRS", list(shared.string()));
  env.set("XDG_CONFIG_DIRS", std::nullopt);
  env.set("XDG_DATA_HOME", (shared / "data").string());
  env.set("HOME", shared.string());
  EXPECT_EQ(given(), (std::vector<std::string>{
                         (tools / "bin").string(), shell::trusted_folders(shell::kDefaultDataDirs),
                         shell::trusted_folders(shell::kDefaultConfigDirs), "/nonexistent", "/nonexistent"}));
  fs::permissions(tools / "open", usual);
}

// A default application is installed when a desktop entry of its id is
// found where gtk-launch looks: the user's data folder, then each data
// folder, below "applications" (an id's dashes may be folders there), in a
// trusted folder only.
TEST_F(OpenerStandIns, ADesktopEntryIsInstalledOnlyInTheTrustedApplicationsFolders) {
  const auto put_entry = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=true %f\n";
  };
  const auto apps = tools / "share" / "applications";
  put_entry(apps / "org.example.Viewer.desktop");
  put_entry(apps / "kde" / "org.example.Editor.desktop");
  put_entry(tools / "home" / ".local" / "share" / "applications" / "mine.desktop");
  const auto shared = tools / "shared";
  put_entry(shared / "applications" / "planted.desktop");
  put_entry(apps / "open" / "planted.desktop");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(apps / "open", fs::perms::all);
  env.set("XDG_DATA_DIRS", shared.string() + ":" + (tools / "share").string());
  const auto folders = shell::desktop_folders();
  EXPECT_EQ(folders.data_dirs, (tools / "share").string());
  struct Case {
    std::string id;
    bool installed;
  };
  const Case cases[] = {
      {"org.example.Viewer.desktop", true},
      {"kde-org.example.Editor.desktop", true},
      {"mine.desktop", true},
      {"org.example.Editor.desktop", false},
      {"planted.desktop", false},
      {"open-planted.desktop", false},
      {"missing.desktop", false},
      {"../applications/org.example.Viewer.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(shell::desktop_entry_installed(c.id, folders), c.installed);
  }
  // As the opener reports the type's default.
  stand_in("xdg-mime", "echo planted.desktop");
  auto planted = rt.block_on(opener.default_application("application/pdf"));
  ASSERT_TRUE(planted && *planted);
  EXPECT_EQ((*planted)->id, "planted.desktop");
  EXPECT_FALSE((*planted)->installed);
  stand_in("xdg-mime", "echo kde-org.example.Editor.desktop");
  auto editor = rt.block_on(opener.default_application("text/plain"));
  ASSERT_TRUE(editor && *editor);
  EXPECT_TRUE((*editor)->installed);
  fs::permissions(apps / "open", fs::perms::owner_all);
}

// An id's dashes are read as folders from the left, each prefix looked up
// once: an entry in nested vendor folders is found, and links that make
// every prefix a folder again (each "a", "a-a", ... naming ".") cost a few
// steps a dash, not one a way of splitting the id (which at 40 dashes took
// longer than any test may run).
TEST_F(OpenerStandIns, TheDesktopEntryLookupIsBoundedWhateverTheLinksAndTheIdHold) {
  const auto apps = tools / "share" / "applications";
  fs::create_directories(apps / "vendor" / "sub");
  std::ofstream(apps / "vendor" / "sub" / "app.desktop") << "[Desktop Entry]\nType=Application\nExec=true\n";
  std::ofstream(apps / "x.desktop") << "[Desktop Entry]\nType=Application\nExec=true\n";
  std::string prefix = "a";
  for (int i = 0; i < 40; ++i, prefix += "-a") fs::create_directory_symlink(".", apps / prefix);
  env.set("XDG_DATA_DIRS", (tools / "share").string());
  const auto folders = shell::desktop_folders();
  struct Case {
    std::string id;
    bool installed;
  };
  std::string hostile;
  for (int i = 0; i < 40; ++i) hostile += "a-";
  const Case cases[] = {
      {"vendor-sub-app.desktop", true},
      {"vendor-sub-missing.desktop", false},
      // Through one link to "." the entry is the one at the top.
      {"a-x.desktop", true},
      {hostile + "x.desktop", false},
      {hostile + hostile + hostile + "y.desktop", false},
      {std::string(4000, 'a') + "-" + hostile + "x.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    EXPECT_EQ(shell::desktop_entry_installed(c.id, folders), c.installed);
  }
}

boost::asio::awaitable<void> in_lane(std::function<void()> work) {
  co_await shell::detail::in_blocking_lane(work);
}

// The shell's blocking work runs in its own lanes: with every lane held by a
// call that has not ended, another shell call waits for one, and work of
// the other routes on the blocking pool still runs.
TEST(BlockingLanes, HeldLanesLeaveThePoolToTheOtherRoutes) {
  mirbex::common::async::Runtime rt{2};
  std::mutex lock;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
  const std::function<void()> hold = [&] {
    std::unique_lock held(lock);
    ++entered;
    changed.notify_all();
    changed.wait(held, [&] { return released; });
  };
  std::vector<std::future<void>> calls;
  for (std::size_t i = 0; i < shell::detail::kBlockingLanes + 1; ++i)
    calls.push_back(boost::asio::co_spawn(rt.executor(), in_lane(hold), boost::asio::use_future));
  {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return entered == static_cast<int>(shell::detail::kBlockingLanes); });
  }
  auto other_route = [] { return 7; };
  EXPECT_EQ(rt.block_on(mirbex::common::async::run_blocking(other_route)), 7);
  {
    const std::lock_guard held(lock);
    EXPECT_EQ(entered, static_cast<int>(shell::detail::kBlockingLanes));
    released = true;
  }
  changed.notify_all();
  for (auto& call : calls) call.get();
  EXPECT_EQ(entered, static_cast<int>(shell::detail::kBlockingLanes) + 1);
  EXPECT_EQ(shell::detail::blocking_lanes_held(), 0u);
}

// A launcher a job planted in ~/.local/bin (first on the PATH, as the
// start-up's widening puts it) is never what the opener runs: the system's
// program is, with the opener's search path as its PATH, and a launcher
// found only there counts as missing.
TEST_F(OpenerStandIns, ProgramsPlantedInTheHomeFolderAreNeverRun) {
  const auto home = tools / "home";
  const auto planted = home / ".local" / "bin";
  fs::create_directories(planted);
  env.set("HOME", home.string());
  env.set("PATH", planted.string() + ":" + (tools / "bin").string());
  for (const std::string name : {"xdg-open", "gnome-terminal", "konsole", "gtk-launch", "xdg-mime"}) {
    std::ofstream(planted / name) << "#!/bin/sh\n: > '" << (records / "planted").string() << "'\n";
    fs::permissions(planted / name, fs::perms::owner_all);
  }
  stand_in("xdg-open", "printf '%s\\n' \"$PATH\" > '" + (records / "path").string() + "'\n: > '" +
                           (records / "path.done").string() + "'");
  stand_in("gnome-terminal");
  auto opened = rt.block_on(opener.open_detached("https://example.com/"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{"https://example.com/"});
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return fs::exists(records / "path.done"); }));
  {
    // The user's own program folder is on the PATH it is given, first, as
    // the user's desktop has it (where a desktop entry's program of the
    // user's is found); the launcher itself was never looked up there.
    std::ifstream in(records / "path");
    std::string path;
    std::getline(in, path);
    EXPECT_EQ(path, planted.string() + ":" + (tools / "bin").string());
  }
  auto started = rt.block_on(opener.start_detached("gnome-terminal", {"--working-directory", "/"}));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(argv_of("gnome-terminal"), (std::vector<std::string>{"--working-directory", "/"}));
  EXPECT_FALSE(opener.is_tool_available("konsole"));
  auto konsole = rt.block_on(opener.start_detached("konsole", {"--workdir", "/"}));
  EXPECT_FALSE(konsole);
  // Without the system's xdg-mime, the desktop's own lists are read (none
  // here); without its gtk-launch, the server starts the entry itself
  // (none is installed here).
  auto asked = rt.block_on(opener.default_application("text/plain"));
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_FALSE(asked->has_value());
  auto launched = rt.block_on(opener.launch_application("org.example.Editor.desktop", "/x"));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(),
            "command failed: application could not be started: org.example.Editor.desktop: its desktop entry "
            "is not installed");
  EXPECT_FALSE(fs::exists(records / "planted"));
}

// The editor the user installed in ~/.local/bin, first on the inherited
// PATH, is the one found and run (with that PATH), ahead of one in the
// system's folders; a relative folder of the PATH is never searched.
TEST_F(OpenerStandIns, TheEditorTheUserInstalledInTheHomeFolderIsFoundAndRun) {
  const auto home = tools / "home";
  const auto installed = home / ".local" / "bin";
  fs::create_directories(installed);
  env.set("HOME", home.string());
  const auto put_code = [&](const fs::path& folder, const std::string& body) {
    std::ofstream(folder / "code") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(folder / "code", fs::perms::owner_all);
  };
  const std::string records_code = "printf '%s\\n' \"$PATH\" \"$@\" > '" + (records / "code").string() +
                                   "'\n: > '" + (records / "code.done").string() + "'";
  // Only in a relative folder of the PATH: not found.
  const auto relative = fs::path("mirbex-relative-tools-" + std::to_string(::getpid()));
  fs::create_directories(relative);
  put_code(relative, records_code);
  env.set("PATH", relative.string() + ":" + (tools / "bin").string());
  EXPECT_FALSE(opener.is_tool_available("code"));
  fs::remove_all(relative);

  put_code(installed, records_code);
  put_code(tools / "bin", ": > '" + (records / "system").string() + "'");
  const std::string path = installed.string() + ":" + (tools / "bin").string();
  env.set("PATH", path);
  EXPECT_TRUE(opener.is_tool_available("code"));
  const std::string folder = (tools / "a folder").string();
  auto launched = rt.block_on(opener.run_command("code", {folder}));
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(argv_of("code"), (std::vector<std::string>{path, folder}));
  EXPECT_FALSE(ran("system"));
}

// The desktop's default application for a type is the desktop id xdg-mime
// names for it; gtk-launch starts it with the file. An answer that is no
// desktop entry's id, an empty one, or a failed query is no application.
TEST_F(OpenerStandIns, TheDefaultApplicationOfATypeIsStartedWithTheFile) {
  const std::string file = (tools / "a note.txt").string();
  stand_in("gtk-launch");
  stand_in("xdg-mime", "echo org.example.Editor.desktop");
  auto app = rt.block_on(opener.default_application("text/markdown"));
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(*app);
  EXPECT_EQ((*app)->id, "org.example.Editor.desktop");
  // (No entry of it where the desktop's folders are.)
  EXPECT_FALSE((*app)->installed);
  EXPECT_EQ(argv_of("xdg-mime"), (std::vector<std::string>{"query", "default", "text/markdown"}));
  // Not installed: gtk-launch is not asked to start it.
  auto refused = rt.block_on(opener.launch_application((*app)->id, file));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "command failed: application could not be started: org.example.Editor.desktop: its desktop entry "
            "is not installed");
  EXPECT_FALSE(ran("gtk-launch"));
  std::ofstream(tools / "share" / "applications" / "org.example.Editor.desktop")
      << "[Desktop Entry]\nType=Application\nExec=editor %f\n";
  stand_in("editor");
  auto launched = rt.block_on(opener.launch_application((*app)->id, file));
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(argv_of("gtk-launch"), (std::vector<std::string>{"org.example.Editor.desktop", file}));
  EXPECT_FALSE(ran("editor"));
  for (const std::string answer : {"", "../evil.desktop", "--help", "vim", "x.desktop;id"}) {
    SCOPED_TRACE(answer);
    stand_in("xdg-mime", "printf '%s\\n' '" + answer + "'");
    auto none = rt.block_on(opener.default_application("text/plain"));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(none->has_value());
  }
  stand_in("xdg-mime", "echo org.example.Editor.desktop; exit 4");
  auto failed = rt.block_on(opener.default_application("text/plain"));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_FALSE(failed->has_value());
}

}  // namespace
}  // namespace shell_test

namespace shell_test {
namespace {

// The trust rule on the path as written: a link is judged by the folder
// that holds it (one anyone may write without the sticky bit lets anyone
// point it elsewhere at any time), and what passes is handed on as it
// resolves, never by the link's name.
TEST(TrustedFolders, ALinkIsJudgedByItsFolderAndTheResolvedFolderIsHandedOn) {
  TempDir dir{"mirbex-shell-trust-walk"};
  const auto at = fs::canonical(dir.path);
  for (const auto* folder : {"real/bin", "open", "sticky", "mine/deep", "open-above/mine"})
    fs::create_directories(at / folder);
  const auto real = at / "real" / "bin";
  std::ofstream(real / "tool") << "#!/bin/sh\n";
  fs::permissions(real / "tool", fs::perms::owner_all);
  fs::create_directory_symlink(real, at / "open" / "bin");
  fs::create_directory_symlink(real, at / "sticky" / "bin");
  fs::create_directory_symlink("../real/bin", at / "mine" / "bin");
  fs::create_directory_symlink("../../open/bin", at / "mine" / "deep" / "through-open");
  fs::create_directory_symlink(at / "mine" / "loop", at / "mine" / "loop");
  fs::create_directory_symlink(real, at / "open-above" / "mine" / "bin");
  // A file link in a trusted folder to a tool in a folder anyone may write.
  std::ofstream(at / "open" / "tool") << "#!/bin/sh\n";
  fs::permissions(at / "open" / "tool", fs::perms::owner_all);
  fs::create_directories(at / "links");
  fs::create_symlink(at / "open" / "tool", at / "links" / "tool");
  fs::create_symlink(real / "tool", at / "links" / "kept");
  fs::permissions(at / "open", fs::perms::all);
  fs::permissions(at / "open-above", fs::perms::all);
  fs::permissions(at / "sticky", fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    fs::path written;
    std::string kept;  // "" when refused
  };
  const Case cases[] = {
      {real, real.string()},
      {at / "open" / "bin", ""},
      {at / "sticky" / "bin", real.string()},
      {at / "mine" / "bin", real.string()},
      {at / "mine" / "deep" / "through-open", ""},
      {at / "mine" / "deep" / ".." / "bin", real.string()},
      {at / "mine" / "loop", ""},
      {at / "open-above" / "mine" / "bin", ""},
      {at / "open", ""},
      {at / "missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.string());
    EXPECT_EQ(shell::trusted_folders(c.written.string()), c.kept);
    EXPECT_EQ(shell::trusted_folder(c.written), !c.kept.empty());
  }
  // The PATH handed on names each resolved folder once.
  EXPECT_EQ(shell::trusted_folders((at / "mine" / "bin").string() + ":" + (at / "sticky" / "bin").string() +
                                   ":" + (at / "open" / "bin").string()),
            real.string());
  // A program is found in the resolved folder, by its own name; a link in
  // a trusted folder to a file in a folder anyone may write is not.
  EXPECT_EQ(shell::find_trusted_executable(
                "tool", (at / "open" / "bin").string() + ":" + (at / "mine" / "bin").string()),
            (real / "tool").string());
  EXPECT_EQ(shell::find_trusted_executable("tool", (at / "links").string()), std::nullopt);
  EXPECT_EQ(shell::find_trusted_executable("kept", (at / "links").string()),
            (at / "links" / "kept").string());
  for (const auto* folder : {"open", "open-above", "sticky"})
    fs::permissions(at / folder, fs::perms::owner_all);
}

class OpenerLaunches : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = fs::canonical(dir.path);
    for (const auto* folder : {"bin", "home/.local/bin", "share/applications", "config", "records"})
      fs::create_directories(tools / folder);
    env.set("PATH", (tools / "bin").string());
    env.set("HOME", (tools / "home").string());
    env.set("XDG_DATA_DIRS", (tools / "share").string());
    env.set("XDG_CONFIG_DIRS", (tools / "config").string());
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_CURRENT_DESKTOP", std::nullopt);
  }
  // A program in `folder` (of tools) running `body`.
  void program(const std::string& folder, const std::string& name, const std::string& body) const {
    const auto path = tools / folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // A program that writes its arguments and its PATH, one a line, to
  // records/<name>, then marks that done.
  void recorder(const std::string& folder, const std::string& name) const {
    const auto out = (tools / "records" / name).string();
    program(folder, name,
            "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf 'PATH=%s\\n' \"$PATH\"; } > '" + out +
                "'\n: > '" + out + ".done'");
  }
  std::vector<std::string> recorded(const std::string& name) const {
    EXPECT_TRUE(mirbex::common::testing::wait_until(
        [&] { return fs::exists(tools / "records" / (name + ".done")); }, std::chrono::seconds(60)))
        << name << " recorded nothing";
    std::ifstream in(tools / "records" / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void entry(const std::string& id, const std::string& exec) const {
    std::ofstream(tools / "share" / "applications" / id)
        << "[Desktop Entry]\nType=Application\nName=App\nExec=" << exec << "\n";
  }

  mirbex::common::async::Runtime rt{2};
  TempDir dir{"mirbex-shell-launches"};
  fs::path tools;
  ScopedEnv env;
  shell::DefaultSystemOpener opener;
};

// gtk-launch is waited for: a start it reports failed (it exits non-zero
// before the application runs) is an error naming it, never a success; an
// entry whose program is found nowhere on the PATH the application is
// given is refused before gtk-launch is asked. The user's own program
// folder is on that PATH, first.
TEST_F(OpenerLaunches, AGtkLaunchThatFailsIsAnErrorAndTheUsersProgramsAreOnItsPath) {
  entry("app.desktop", "myapp13 %f");
  const std::string file = (tools / "a note.txt").string();
  auto missing = rt.block_on(opener.launch_application("app.desktop", file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "command failed: application could not be started: app.desktop: its program myapp13 is not installed");
  EXPECT_TRUE(shell::is_launch_failure(missing.error().to_api_error()));

  recorder("home/.local/bin", "myapp13");
  program("bin", "gtk-launch", "echo 'gtk-launch: no such application' >&2; exit 2");
  auto failed = rt.block_on(opener.launch_application("app.desktop", file));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "command failed: application could not be started: app.desktop: gtk-launch exited with status 2");

  recorder("bin", "gtk-launch");
  auto launched = rt.block_on(opener.launch_application("app.desktop", file));
  ASSERT_TRUE(launched) << launched.error().message();
  const std::string path = (tools / "home/.local/bin").string() + ":" + (tools / "bin").string();
  EXPECT_EQ(recorded("gtk-launch"), (std::vector<std::string>{"app.desktop", file, "PATH=" + path}));
}

// What the trust rule leaves out is named where it left out the program or
// the entry: a ~/.local/bin its group may write (as an installer makes it
// under umask 002), an "applications" folder below a folder its group may
// write.
TEST_F(OpenerLaunches, AFolderTheTrustRuleLeftOutIsNamedWithWhy) {
  entry("app.desktop", "app14 %f");
  program("home/.local/bin", "app14", "exit 0");
  const auto bin = tools / "home" / ".local" / "bin";
  fs::permissions(
      bin, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string file = (tools / "a.txt").string();
  auto missing = rt.block_on(opener.launch_application("app.desktop", file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "command failed: application could not be started: app.desktop: its program app14 is "
            "not installed (" +
                (bin / "app14").string() + " was left out: " + bin.string() +
                " may be written by its group)");
  fs::permissions(bin, fs::perms::owner_all);
  const auto share = tools / "home" / ".local" / "share";
  fs::create_directories(share / "applications");
  std::ofstream(share / "applications" / "mine.desktop") << "[Desktop Entry]\nType=Application\nExec=app14\n";
  fs::permissions(share, fs::perms::owner_all | fs::perms::group_write);
  auto hidden = rt.block_on(opener.launch_application("mine.desktop", file));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(),
            "command failed: application could not be started: mine.desktop: its desktop entry is not "
            "installed (" +
                (share / "applications" / "mine.desktop").string() + " was left out: " + share.string() +
                " may be written by its group)");
  // The default application the lists name says so too.
  std::ofstream(tools / "config" / "mimeapps.list") << "[Default Applications]\ntext/plain=mine.desktop;\n";
  auto listed = rt.block_on(opener.default_application("text/plain"));
  ASSERT_TRUE(listed && *listed);
  EXPECT_FALSE((*listed)->installed);
  EXPECT_EQ((*listed)->left_out, " (" + (share / "applications" / "mine.desktop").string() +
                                     " was left out: " + share.string() + " may be written by its group)");
  fs::permissions(share, fs::perms::owner_all);
}

// Without gtk-launch the server starts the entry's Exec itself: the
// program found on the PATH it is given (the user's program folders
// first), the file one argument with every byte it has, the field codes
// expanded; a program found nowhere is an error naming it.
TEST_F(OpenerLaunches, WithoutGtkLaunchTheEntrysProgramIsStartedWithTheFile) {
  const std::string file = (tools / "it's a \"note\"; $(id).txt").string();
  entry("app.desktop", "myapp13 --open=%u \"two words\" %f");
  recorder("home/.local/bin", "myapp13");
  auto launched = rt.block_on(opener.launch_application("app.desktop", file));
  ASSERT_TRUE(launched) << launched.error().message();
  const std::string path = (tools / "home/.local/bin").string() + ":" + (tools / "bin").string();
  EXPECT_EQ(recorded("myapp13"),
            (std::vector<std::string>{"--open=" + shell::file_uri(file), "two words", file, "PATH=" + path}));
  entry("gone.desktop", "nowhere %f");
  auto missing = rt.block_on(opener.launch_application("gone.desktop", file));
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      "command failed: application could not be started: gone.desktop: its program nowhere is not installed");
  auto none = rt.block_on(opener.launch_application("none.desktop", file));
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "command failed: application could not be started: none.desktop: its desktop entry is not installed");
  // An entry meant for a terminal runs in the desktop's terminal, found
  // where launchers are.
  std::ofstream(tools / "share" / "applications" / "term.desktop")
      << "[Desktop Entry]\nType=Application\nName=Term\nTerminal=true\nExec=vi %f\n";
  program("bin", "vi", "exit 0");
  auto no_terminal = rt.block_on(opener.launch_application("term.desktop", file));
  ASSERT_FALSE(no_terminal);
  EXPECT_EQ(no_terminal.error().message(),
            "command failed: application could not be started: term.desktop: it runs in a terminal, and "
            "x-terminal-emulator "
            "is not installed");
  recorder("home/.local/bin", "x-terminal-emulator");
  EXPECT_FALSE(rt.block_on(opener.launch_application("term.desktop", file)));
  recorder("bin", "x-terminal-emulator");
  auto in_terminal = rt.block_on(opener.launch_application("term.desktop", file));
  ASSERT_TRUE(in_terminal) << in_terminal.error().message();
  EXPECT_EQ(recorded("x-terminal-emulator"),
            (std::vector<std::string>{"-e", (tools / "bin" / "vi").string(), file, "PATH=" + path}));
  // Without xdg-mime, the default is the one the desktop's lists name.
  std::ofstream(tools / "config" / "mimeapps.list") << "[Default Applications]\ntext/plain=app.desktop;\n";
  auto app = rt.block_on(opener.default_application("text/plain"));
  ASSERT_TRUE(app && *app);
  EXPECT_EQ((*app)->id, "app.desktop");
  EXPECT_TRUE((*app)->installed);
}

}  // namespace
}  // namespace shell_test
