#include "mirbex/engine_tools/workspace_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>

#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/engine_config/hooks.hpp"
#include "tools_test_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_tools;
using mirbex::engine_tools::testing::call_tool;
using mirbex::engine_tools::testing::ToolDir;

void set_mtime_seconds(const std::string& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A tree with files in folders the walk never enters.
class GlobTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mtime_seconds(dir_.write("src/a.rs", "fn a() {}\nlet log_Error = 1;\n"), 1000);
    set_mtime_seconds(dir_.write("src/deep/b.rs", "fn b() {}\n"), 3000);
    set_mtime_seconds(dir_.write("top.rs", "top\n"), 2000);
    dir_.write("node_modules/pkg/c.rs", "ignored\n");
    dir_.write(".git/d.rs", "ignored\n");
    dir_.write("build", "a plain file named build\n");
    dir_.write("notes.txt", "log.* here: logError\n");
    // rg honours ignore files; the walk of Glob has its fixed list.
    dir_.write(".ignore", "node_modules/\n");
  }
  ToolDir dir_;
};

TEST_F(GlobTreeTest, StarCrossesFoldersAndListsNewestFirst) {
  const GlobTool glob(dir_.path());
  EXPECT_EQ(call_tool(glob, {{"pattern", "*.rs"}}), ToolOutput::success("src/deep/b.rs\ntop.rs\nsrc/a.rs"));
  EXPECT_EQ(call_tool(glob, {{"pattern", "src/**/*.rs"}, {"path", "."}}).content, "src/deep/b.rs\nsrc/a.rs");
  EXPECT_EQ(call_tool(glob, {{"pattern", "*.rs"}, {"path", "src"}}).content, "deep/b.rs\na.rs");
  EXPECT_EQ(call_tool(glob, {{"pattern", "build"}}).content, "build");
  EXPECT_EQ(call_tool(glob, {{"pattern", "**/c.rs"}}), ToolOutput::success("No files matched the pattern"));
  EXPECT_EQ(call_tool(glob, {{"pattern", "*.none"}, {"path", dir_.str("missing")}}).content,
            "No files matched the pattern");
}

TEST_F(GlobTreeTest, AbsolutePatternsAndErrors) {
  const GlobTool glob("/nonexistent");
  EXPECT_EQ(call_tool(glob, {{"pattern", dir_.str() + "/src/*.rs"}, {"path", dir_.str()}}).content,
            "src/deep/b.rs\nsrc/a.rs");
  const auto bad = call_tool(glob, {{"pattern", "[abc"}, {"path", dir_.str()}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("Invalid glob pattern: ")) << bad.content;
  EXPECT_EQ(call_tool(glob, Json::object()), ToolOutput::failure("Missing required parameter: pattern"));
}

// An absolute pattern matches the files it names, with or without a path,
// and with a path that is written with "." parts; without a path its
// matches are listed relative to the working directory when below it.
TEST_F(GlobTreeTest, AbsolutePatternsMatchAsWritten) {
  const std::string pattern = dir_.str() + "/src/*.rs";
  const struct {
    std::string cwd;
    Json input;
    std::string listed;
  } cases[] = {
      {dir_.str(), {{"pattern", pattern}}, "src/deep/b.rs\nsrc/a.rs"},
      {dir_.str() + "/src", {{"pattern", pattern}}, "deep/b.rs\na.rs"},
      {"/nonexistent", {{"pattern", pattern}}, dir_.str() + "/src/deep/b.rs\n" + dir_.str() + "/src/a.rs"},
      {dir_.str(), {{"pattern", pattern}, {"path", "."}}, "src/deep/b.rs\nsrc/a.rs"},
      {dir_.str(), {{"pattern", pattern}, {"path", "./src/../"}}, "src/deep/b.rs\nsrc/a.rs"},
      {dir_.str(), {{"pattern", dir_.str() + "/top.rs"}}, "top.rs"},
      {dir_.str(), {{"pattern", dir_.str() + "/**/b.rs"}}, "src/deep/b.rs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_tool(GlobTool(c.cwd), c.input), ToolOutput::success(c.listed))
        << c.cwd << " " << c.input.dump();
  }
}

// The root's own characters are not pattern syntax.
TEST(GlobToolTest, ARootWithPatternCharactersIsTakenLiterally) {
  ToolDir dir;
  dir.write("[x]/a.txt", "a");
  dir.write("x/b.txt", "b");
  const GlobTool glob(dir.path());
  EXPECT_EQ(call_tool(glob, {{"pattern", "*.txt"}, {"path", "[x]"}}).content, "a.txt");
}

TEST(GlobToolTest, StopsAtTheResultLimitAndTheEntryBudget) {
  ToolDir dir;
  for (int i = 0; i < 150; ++i) dir.write("f" + std::to_string(i) + ".txt", "");
  const auto hundred = call_tool(GlobTool(dir.path()), {{"pattern", "*.txt"}});
  EXPECT_EQ(std::count(hundred.content.begin(), hundred.content.end(), '\n'), 99);
  const auto small = scan_bounded("*.none", dir.path(), 100, 50, std::chrono::seconds(15));
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(small->budget_hit);
  const auto some = scan_bounded("f1*.txt", dir.path(), 100, 50, std::chrono::seconds(15));
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(some->budget_hit);
}

TEST_F(GlobTreeTest, GrepFindsLinesAndLeavesIgnoredFoldersOut) {
  GrepTool grep(dir_.path());
  const auto found = call_tool(grep, {{"pattern", "fn [ab]"}});
  EXPECT_FALSE(found.is_error);
  EXPECT_NE(found.content.find("src/a.rs:1:fn a() {}"), std::string::npos) << found.content;
  EXPECT_NE(found.content.find("src/deep/b.rs:1:fn b() {}"), std::string::npos);
  EXPECT_EQ(call_tool(grep, {{"pattern", "ignored"}}), ToolOutput::success("No matches found"));
  EXPECT_EQ(call_tool(grep, {{"pattern", "LOG_ERROR"}, {"case_insensitive", true}, {"glob", "*.rs"}}).content,
            dir_.str() + "/./src/a.rs:2:let log_Error = 1;");
  // A pattern beginning with "-" is searched for.
  dir_.write("dash.txt", "a -v line\n");
  EXPECT_EQ(call_tool(grep, {{"pattern", "-v"}, {"path", "dash.txt"}}).content, "1:a -v line");
  const auto bad = call_tool(grep, {{"pattern", "("}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("rg error: ")) << bad.content;
  EXPECT_EQ(call_tool(grep, Json::object()), ToolOutput::failure("Missing required parameter: pattern"));
}

TEST_F(GlobTreeTest, GrepFallsBackToGrepWithoutAFileFilter) {
  GrepTool grep(dir_.path());
  grep.rg_program = "mirbex-no-such-rg";
  const auto found = call_tool(grep, {{"pattern", "fn b"}, {"path", "src"}, {"glob", "*.txt"}});
  EXPECT_EQ(found, ToolOutput::success(dir_.str("src") + "/deep/b.rs:1:fn b() {}"));
  EXPECT_EQ(call_tool(grep, {{"pattern", "nothing-here"}, {"path", "src"}}).content, "No matches found");
  grep.grep_program = "mirbex-no-such-grep";
  const auto none = call_tool(grep, {{"pattern", "x"}});
  EXPECT_TRUE(none.is_error);
  EXPECT_TRUE(none.content.starts_with("grep failed: ")) << none.content;
}

TEST(GrepToolTest, KeepsTheFirst250Lines) {
  ToolDir dir;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "hit\n";
  dir.write("many.txt", text);
  const auto out = call_tool(GrepTool(dir.path()), {{"pattern", "hit"}, {"path", "many.txt"}});
  EXPECT_EQ(std::count(out.content.begin(), out.content.end(), '\n'), 249);
  EXPECT_TRUE(out.content.ends_with("250:hit"));
}

TEST(ExecCommandToolTest, AnswerLayoutAndExitCodes) {
  ToolDir dir;
  const ExecCommandTool exec(dir.path());
  EXPECT_EQ(call_tool(exec, {{"cmd", "echo hi"}}),
            ToolOutput::success("Exit code: 0\nSTDOUT:\nhi\n\nSTDERR:\n"));
  EXPECT_EQ(call_tool(exec, {{"cmd", "printf x; printf y >&2; exit 3"}}),
            ToolOutput::failure("Exit code: 3\nSTDOUT:\nx\nSTDERR:\ny"));
  EXPECT_EQ(call_tool(exec, {{"cmd", "kill -9 $$"}}).content, "Exit code: -1\nSTDOUT:\n\nSTDERR:\n");
  EXPECT_EQ(call_tool(exec, {{"cmd", "pwd"}}).content,
            "Exit code: 0\nSTDOUT:\n" + std::filesystem::canonical(dir.path()).string() + "\n\nSTDERR:\n");
  // Standard input is empty, never the server's.
  EXPECT_EQ(call_tool(exec, {{"cmd", "cat; echo done"}}).content, "Exit code: 0\nSTDOUT:\ndone\n\nSTDERR:\n");
  EXPECT_EQ(call_tool(exec, {{"cmd", "echo $0"}, {"shell", "sh"}}).is_error, false);
  EXPECT_EQ(call_tool(exec, {{"cmd", "true"}, {"shell", "fish-of-no-kind"}}).content.substr(0, 15),
            "Invalid shell: ");
  EXPECT_EQ(call_tool(exec, Json::object()), ToolOutput::failure("Missing required parameter: cmd"));
}

// A hook and ExecCommand turn the same bytes of a command's output into the
// same text.
TEST(ExecCommandToolTest, DecodesOutputAsAHookDoes) {
  ToolDir dir;
  const ExecCommandTool exec(dir.path());
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"\\342\\202A", R + "A"},                 // a sequence cut short
      {"\\300\\257", R + R},                    // overlong
      {"\\355\\240\\200", R + R + R},           // surrogate
      {"\\364\\220\\200\\200", R + R + R + R},  // above U+10FFFF
      {"\\360\\237\\230\\200", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [escaped, text] : cases) {
    const std::string cmd = "printf '" + escaped + "'";
    const auto hook = mirbex::engine_tools::testing::run_tool_coro(
        engine_config::run_hook_command(cmd, {}, dir.str(), 10000));
    ASSERT_TRUE(hook.has_value()) << cmd;
    EXPECT_EQ(hook->output, text) << cmd;
    EXPECT_EQ(call_tool(exec, {{"cmd", cmd}}).content, "Exit code: 0\nSTDOUT:\n" + text + "\nSTDERR:\n")
        << cmd;
  }
}

// A command past its limit is killed with everything it started.
TEST(ExecCommandToolTest, ATimeOutLeavesNoProcessBehind) {
  ToolDir dir;
  const ExecCommandTool exec(dir.path());
  const std::string pids = dir.str("pids");
  const auto out = call_tool(
      exec,
      {{"cmd", "sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 30"}, {"timeout", 2000}});
  EXPECT_EQ(out, ToolOutput::failure("Command timed out after 2000ms"));
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t p = 0; in >> p;) started.push_back(p);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t p : started) EXPECT_TRUE(common::testing::wait_process_gone(p)) << p;
}

// A command that starts a server in the background on the tool's own
// output (`npm run dev & echo started`) answers when the command exits,
// with what it wrote; the server ends with the call, and the answer says
// so. (Under the default limit: waiting for the server to close the output
// would answer "timed out" after 120 s.)
TEST(ExecCommandToolTest, ABackgroundChildDoesNotHoldTheAnswer) {
  const std::string kEnded =
      "NOTE: the command left programs running in the background; they were ended with it.";
  ToolDir dir;
  const ExecCommandTool exec(dir.path());
  const std::string pids = dir.str("pids");
  const std::pair<std::string, ToolOutput> cases[] = {
      {"sleep 100 & echo $! > " + pids + "; echo started",
       ToolOutput::success("Exit code: 0\nSTDOUT:\nstarted\n\nSTDERR:\n\n" + kEnded)},
      {"sleep 100 & echo $! > " + pids + "; echo started; echo careful >&2; exit 2",
       ToolOutput::failure("Exit code: 2\nSTDOUT:\nstarted\n\nSTDERR:\ncareful\n\n" + kEnded)},
      // Holding only its standard error is enough.
      {"sleep 100 >/dev/null & echo $! > " + pids + "; echo started",
       ToolOutput::success("Exit code: 0\nSTDOUT:\nstarted\n\nSTDERR:\n\n" + kEnded)},
  };
  for (const auto& [cmd, expected] : cases) {
    std::filesystem::remove(pids);
    EXPECT_EQ(call_tool(exec, {{"cmd", cmd}}), expected) << cmd;
    std::ifstream in(pids);
    pid_t server = 0;
    ASSERT_TRUE(in >> server) << cmd;
    EXPECT_TRUE(common::testing::wait_process_gone(server)) << cmd;
  }
}

// A program printing without end is stopped at the output cap, long before
// its time limit: ExecCommand says so with the head of what was printed;
// Grep answers with the first 250 lines, as a search run to its end does,
// and does not fall back to grep.
TEST(WorkspaceToolCapTest, EndlessOutputIsStoppedAtTheCap) {
  ToolDir dir;
  const ExecCommandTool exec(dir.path());
  // Neither program ends by itself: each call returning at all shows that
  // the cap stopped it.
  const auto loud = call_tool(exec, {{"cmd", "yes endless"}, {"timeout", 600000}});
  EXPECT_TRUE(loud.is_error);
  EXPECT_TRUE(
      loud.content.starts_with("Command stopped: its output passed 16777216 bytes\nSTDOUT:\nendless\n"))
      << loud.content.substr(0, 100);
  EXPECT_LT(loud.content.size(), (std::size_t{16} << 20) + 100);

  GrepTool grep(dir.path());
  grep.rg_program = dir.write("loud-rg", "#!/bin/sh\nyes 'f.txt:1:hit'\n");
  grep.grep_program = dir.write("fallback-grep", "#!/bin/sh\ntouch " + dir.str("fallback-ran") + "\n");
  for (const auto& program : {grep.rg_program, grep.grep_program}) {
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  const auto found = call_tool(grep, {{"pattern", "hit"}});
  EXPECT_FALSE(found.is_error);
  std::string expected = "f.txt:1:hit";
  for (int i = 1; i < 250; ++i) expected += "\nf.txt:1:hit";
  EXPECT_EQ(found.content, expected);
  EXPECT_FALSE(std::filesystem::exists(dir.str("fallback-ran")));
}

std::vector<pid_t> noted_pids(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t p = 0; in >> p;) out.push_back(p);
  return out;
}

// A call of a turn that is stopped while its program runs ends as cancelled
// (no answer that could reach the model) and takes the program's whole
// process group down; Grep does not fall back to grep then.
TEST(WorkspaceToolCancelTest, ACancelledCallEndsCancelledAndKillsItsGroup) {
  ToolDir dir;
  const std::string pids = dir.str("pids");
  const std::string script = "sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 30";
  const ExecCommandTool exec(dir.path());
  GrepTool grep(dir.path());
  grep.rg_program = dir.write("slow-rg", "#!/bin/sh\n" + script + "\n");
  grep.grep_program = dir.write("fallback-grep", "#!/bin/sh\ntouch " + dir.str("fallback-ran") + "\n");
  for (const auto& program : {grep.rg_program, grep.grep_program}) {
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  struct Case {
    const char* name;
    const Tool& tool;
    Json input;
  };
  const Case cases[] = {{"ExecCommand", exec, Json{{"cmd", script}, {"timeout", 30000}}},
                        {"Grep", grep, Json{{"pattern", "x"}}}};
  for (const auto& c : cases) {
    std::filesystem::remove(pids);
    const auto run = common::testing::run_cancelled_when(c.tool.execute(c.input),
                                                         [&] { return noted_pids(pids).size() == 2; });
    EXPECT_TRUE(run.signalled) << c.name;
    EXPECT_TRUE(run.ended_cancelled()) << c.name << " answered: " << (run.value ? run.value->content : "");
    EXPECT_TRUE(run.drained) << c.name;
    const auto started = noted_pids(pids);
    ASSERT_EQ(started.size(), 2u) << c.name;
    for (pid_t p : started) EXPECT_TRUE(common::testing::wait_process_gone(p)) << c.name << " " << p;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fallback-ran"));
}

TEST(ExecCommandToolTest, TimeoutArgumentIsBounded) {
  ToolDir dir;
  const ExecCommandTool exec(dir.path());
  // Values that are not non-negative integers mean the default; a zero limit is a limit.
  EXPECT_FALSE(call_tool(exec, {{"cmd", "true"}, {"timeout", -5}}).is_error);
  EXPECT_FALSE(call_tool(exec, {{"cmd", "true"}, {"timeout", "10"}}).is_error);
  EXPECT_FALSE(call_tool(exec, {{"cmd", "true"}, {"timeout", 900000}}).is_error);
  EXPECT_EQ(call_tool(exec, {{"cmd", "sleep 5"}, {"timeout", 0}}),
            ToolOutput::failure("Command timed out after 0ms"));
}

}  // namespace
