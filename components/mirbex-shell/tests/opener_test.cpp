// DefaultSystemOpener against stand-ins of xdg-open, dbus-send, code and a
// terminal on a test PATH: each records its argv, one argument a line, so the
// test sees exactly what was passed, and that no shell read it.
#include "mirbex/shell/opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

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
  }

  // A stand-in that records its argv in records/<name> and then runs `tail`
  // (shell text of the test's own).
  void stand_in(const std::string& name, const std::string& tail = "exit 0") {
    const auto path = tools / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n: > '" << (records / name).string()
                        << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (records / name).string()
                        << "'; done\n"
                        << tail << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  std::vector<std::string> argv_of(const std::string& name) const {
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

TEST_F(OpenerStandIns, XdgOpenThatFailsIsCommandFailedWithItsMessage) {
  stand_in("xdg-open", "echo 'no application for this type' >&2; exit 4");
  auto opened = rt.block_on(opener.open_detached("https://example.com/"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, shell::ShellError::Kind::CommandFailed);
  EXPECT_EQ(opened.error().message(),
            "command failed: xdg-open: exited with status 4: no application for this type");
}

TEST_F(OpenerStandIns, AMissingXdgOpenIsCommandFailed) {
  auto opened = rt.block_on(opener.open_detached("https://example.com/"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, shell::ShellError::Kind::CommandFailed);
  EXPECT_TRUE(opened.error().text.starts_with("xdg-open: ")) << opened.error().text;
}

TEST_F(OpenerStandIns, AnOpenerPastTheLimitIsKilledWithItsGroup) {
  // The stand-in starts a child of its own and never ends.
  stand_in("xdg-open", "echo $$ > '" + (records / "pid").string() + "'\n/bin/sleep 1000 &\necho $! > '" +
                           (records / "child").string() + "'\nwait");
  shell::DefaultSystemOpener limited(std::chrono::milliseconds(3000));
  auto opened = rt.block_on(limited.open_detached("https://example.com/"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "command failed: xdg-open: did not finish within 3 s");
  auto pid_in = [&](const char* name) {
    std::ifstream in(records / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  const pid_t pid = pid_in("pid");
  const pid_t child = pid_in("child");
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(pid, 60000));
  EXPECT_TRUE(mirbex::common::testing::wait_process_gone(child, 60000));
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

}  // namespace
}  // namespace shell_test
