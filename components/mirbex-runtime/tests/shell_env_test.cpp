// The search path widened at start-up: the merge of its sources, the
// per-user tool folders, and real login shells (bash, dash, zsh) whose
// profiles print noise, fail or hang. Each shell runs with HOME and ZDOTDIR
// in a folder of the test's, holding the test's own profiles.

#include "mirbex/runtime/shell_env.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mirbex/common/search_path.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;
namespace shell_env = mirbex::runtime::shell_env;

TEST(MergePaths, FollowsTheOrderOfItsSources) {
  struct Case {
    const char* name;
    shell_env::PathInputs inputs;
    std::string merged;
  };
  const Case cases[] = {
      {"login folders after the inherited ones",
       {"/usr/bin:/bin", "/opt/homebrew/bin:/usr/bin:/bin"},
       "/usr/bin:/bin:/opt/homebrew/bin"},
      {"a trailing separator is the same folder", {"/usr/bin/:/bin", "/usr/bin"}, "/usr/bin/:/bin"},
      {"empty entries disappear", {":/a::/b:", ":/c:"}, "/a:/b:/c"},
      {"tool folders and bun first, bundle Python last",
       {"/usr/bin",
        "/opt/x",
        fs::path("/pinned/bun"),
        {"/home/u/.cargo/bin"},
        fs::path("/bundle/python/bin")},
       "/pinned/bun:/home/u/.cargo/bin:/usr/bin:/opt/x:/bundle/python/bin"},
      {"a tool folder already inherited keeps the first place",
       {"/usr/bin:/home/u/.local/bin", std::nullopt, std::nullopt, {"/home/u/.local/bin"}},
       "/home/u/.local/bin:/usr/bin"},
      {"nothing at all", {"", std::nullopt}, ""},
      {"a folder holding a colon keeps the inherited PATH",
       {"/usr/bin", std::nullopt, fs::path("/odd:name"), {}},
       "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_env::merge_paths(c.inputs), c.merged) << c.name;
  EXPECT_TRUE(shell_env::same_path("/usr//bin/", "/usr/bin"));
  EXPECT_FALSE(shell_env::same_path("/usr/bin", "/usr/sbin"));
}

TEST(ExtraBinDirs, TakesTheToolFoldersThatExistAndNodeVersionsByteOrderDescending) {
  TempDir home("mirbex-home");
  for (const char* dir :
       {".cargo/bin", ".local/bin", ".nvm/versions/node/v18.20.4/bin", ".nvm/versions/node/v20.18.0/bin",
        ".nvm/versions/node/v9.0.0/bin", ".nvm/versions/node/v1.0.0"})
    fs::create_directories(home.path / dir);
  std::ofstream(home.path / ".deno") << "a file, not a folder";
  const auto nvm = home.path / ".nvm/versions/node";
  EXPECT_EQ(shell_env::extra_bin_dirs(home.path),
            (std::vector<fs::path>{home.path / ".cargo/bin", home.path / ".local/bin", nvm / "v9.0.0/bin",
                                   nvm / "v20.18.0/bin", nvm / "v18.20.4/bin"}));
  EXPECT_TRUE(shell_env::extra_bin_dirs(std::nullopt).empty());
}

// A folder standing in for a user's home, with profiles for bash, dash and
// zsh (which read ~/.bash_profile, ~/.profile and $ZDOTDIR/.zprofile). The
// system's profiles set PATH before them, so the profiles set all of it.
struct ProfileHome {
  TempDir dir{"mirbex-profile"};
  void write(const std::string& body) {
    for (const char* name : {".bash_profile", ".profile", ".zprofile"})
      std::ofstream(dir.path / name) << body;
  }
  std::map<std::string, std::string> env(const std::string& path = "/usr/bin:/bin") const {
    return {{"HOME", dir.path.string()}, {"ZDOTDIR", dir.path.string()}, {"PATH", path}};
  }
};

TEST(LoginShellPath, RealShellsGiveTheirPathDespiteNoiseAndNothingWhenTheyFail) {
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::string> path;
    std::string event;
  };
  const Case cases[] = {
      {"quiet", "PATH=/from/profile:/usr/bin:/bin; export PATH\n", "/from/profile:/usr/bin:/bin", ""},
      {"noise on standard output",
       "echo 'Welcome!'; printf 'no line end'; PATH=/noisy:/usr/bin:/bin; export PATH\n",
       "/noisy:/usr/bin:/bin", ""},
      {"noise on standard error", "echo oops >&2; PATH=/err:/usr/bin:/bin; export PATH\n",
       "/err:/usr/bin:/bin", ""},
      {"a profile that exits", "exit 3\n", std::nullopt, "login shell exited non-zero status=3"},
      {"an empty PATH", "PATH=; export PATH\n", std::nullopt, ""},
  };
  for (const char* shell : {"/bin/bash", "/bin/dash", "/bin/zsh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      ProfileHome home;
      home.write(c.profile);
      shell_env::LoginShellRequest request;
      request.shell = shell;
      request.env = home.env();
      std::vector<shell_env::LoggedLine> events;
      EXPECT_EQ(shell_env::login_shell_path(request, events), c.path);
      if (!c.event.empty()) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, c.event);
      }
    }
  }
}

TEST(LoginShellPath, NoShellOrARelativeOneIsNotStarted) {
  std::vector<shell_env::LoggedLine> events;
  shell_env::LoginShellRequest request;
  EXPECT_EQ(shell_env::login_shell_path(request, events), std::nullopt);
  EXPECT_TRUE(events.empty());
  request.shell = "bash";
  EXPECT_EQ(shell_env::login_shell_path(request, events), std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "SHELL is not absolute, skipping login shell probe shell=bash");
}

// The server ignores SIGPIPE; the login shell must not inherit that, nor any
// other disposition, and none of the server's secrets.
TEST(LoginShellPath, TheShellSeesDefaultSignalDispositionsAndNoSecret) {
  TempDir dir("mirbex-login-path");
  const auto noted = dir.path / "noted";
  const auto shell = dir.path / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\n"
                       << "grep '^SigIgn:' /proc/$$/status > '" << noted.string() << "'\n"
                       << "echo \"${JWT_SECRET-none}\" >> '" << noted.string() << "'\n"
                       << "printf '\\n%s\\n' __MIRBEX_SHELL_OUTPUT_BEGIN_7f3a__\n"
                       << "printf %s /from/login/shell\n"
                       << "printf '%s\\n' __MIRBEX_SHELL_OUTPUT_END_7f3a__\n";
  fs::permissions(shell, fs::perms::owner_all);
  shell_env::LoginShellRequest request;
  request.shell = shell.string();
  request.env = {{"PATH", "/usr/bin:/bin"}, {"JWT_SECRET", "s"}};
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  std::vector<shell_env::LoggedLine> events;
  const auto path = shell_env::login_shell_path(request, events);
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(path, "/from/login/shell");
  std::ifstream in(noted);
  std::string label, mask, secret;
  in >> label >> mask >> secret;
  EXPECT_EQ(label, "SigIgn:");
  // Signals 1 to 31; the C library's own real-time signals stay ignored.
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7FFFFFFFull, 0u);
  EXPECT_EQ(secret, "none");
}

class ProcessPathEnhancement : public ::testing::Test {
 protected:
  void SetUp() override { shell_env::testing_seam::reset(); }
  void TearDown() override { shell_env::testing_seam::reset(); }
  // The process's SHELL, HOME and ZDOTDIR name `shell` and `home`; PATH is
  // /usr/bin:/bin, and no bun is pinned.
  void use_shell(const std::string& shell, const ProfileHome& home) {
    env_.set("SHELL", shell);
    env_.set("HOME", home.dir.path.string());
    env_.set("ZDOTDIR", home.dir.path.string());
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("MIRBEX_BUN_PATH", std::nullopt);
  }
  // Waits for the shell to write its pid into `file`.
  static pid_t wait_for_pid(const fs::path& file) {
    pid_t pid = 0;
    mirbex::common::testing::wait_until([&] { return (std::ifstream(file) >> pid) && pid > 0; });
    return pid;
  }
  ScopedEnv env_;
};

// The start-up goes on while the login shell runs; a child started before
// the shell has answered still gets the merged PATH.
TEST_F(ProcessPathEnhancement, StartingDoesNotWaitAndAChildStartedAtOnceSeesTheMergedPath) {
  ProfileHome home;
  const auto gate = home.dir.path / "gate";
  home.write("while [ ! -e '" + gate.string() +
             "' ]; do sleep 0.01; done\nPATH=/from/login:/usr/bin:/bin; export PATH\n");
  use_shell("/bin/bash", home);
  shell_env::start_process_path_enhancement();
  // Returned while the shell still waits for the gate.
  EXPECT_TRUE(mirbex::common::search_path_pending());
  mirbex::runtime::spawn::Builder show("/bin/sh");
  show.args({"-c", "printf %s \"$PATH\""});
  std::optional<std::expected<mirbex::runtime::spawn::Output, mirbex::runtime::spawn::Error>> seen;
  std::thread opener([&] { std::ofstream{gate}; });
  seen = mirbex::common::testing::run_to_end(show.output());
  opener.join();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->stdout_bytes, "/usr/bin:/bin:/from/login");
  EXPECT_EQ(shell_env::enhance_process_path(), "/usr/bin:/bin:/from/login");
  std::optional<shell_env::Enhancement> outcome;
  shell_env::when_enhanced([&](const shell_env::Enhancement& e) { outcome = e; });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->login);
  ASSERT_FALSE(outcome->events.empty());
  EXPECT_EQ(outcome->events.back().text,
            "PATH enhanced at startup login=true extra_bin_count=0 bun_injected=false bundled_python=false "
            "original_len=13 merged_len=25");
}

// A profile that never finishes: the shell is killed at the 3 s limit and
// whoever waits gets the inherited folders then.
TEST_F(ProcessPathEnhancement, AHangingProfileIsCutAtTheLimit) {
  ProfileHome home;
  const auto pid_file = home.dir.path / "pid";
  // The profile does not end by itself while the test runs: the search path
  // answering at all shows that the limit cut the shell.
  home.write("echo $$ > '" + pid_file.string() + "'; sleep 3600\n");
  use_shell("/bin/dash", home);
  shell_env::start_process_path_enhancement();
  EXPECT_EQ(mirbex::common::search_path(), "/usr/bin:/bin");
  std::optional<shell_env::Enhancement> outcome;
  shell_env::when_enhanced([&](const shell_env::Enhancement& e) { outcome = e; });
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return outcome.has_value(); }));
  EXPECT_FALSE(outcome->login);
  EXPECT_EQ(outcome->events.front().text, "login shell PATH probe timed out after 3s");
  EXPECT_EQ(outcome->events.back().text,
            "PATH enhancement produced no changes; continuing with inherited PATH");
  const pid_t shell_pid = wait_for_pid(pid_file);
  ASSERT_GT(shell_pid, 0);
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(shell_pid));
}

// Stopping (the end of the process, or a signal during the start-up) kills
// a shell that still runs.
TEST_F(ProcessPathEnhancement, StoppingKillsAShellThatStillRuns) {
  ProfileHome home;
  const auto pid_file = home.dir.path / "pid";
  home.write("echo $$ > '" + pid_file.string() + "'; sleep 60\n");
  use_shell("/bin/zsh", home);
  bool stop = false;
  std::mutex stop_mutex;
  shell_env::start_process_path_enhancement([&] {
    std::lock_guard lock(stop_mutex);
    return stop;
  });
  pid_t shell_pid = 0;
  ASSERT_TRUE(mirbex::common::testing::wait_until(
      [&] { return (std::ifstream(pid_file) >> shell_pid) && shell_pid > 0; }));
  {
    std::lock_guard lock(stop_mutex);
    stop = true;
  }
  EXPECT_EQ(shell_env::enhance_process_path(), "/usr/bin:/bin");
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(shell_pid));
}

}  // namespace
