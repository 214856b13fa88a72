/*
 * Follows hooks from their text to the end of their processes: placeholders are rendered for the
 * shell in use, tool and file patterns decide which hooks apply, and the commands then run for
 * real. The HookRun tests repeat for each of three shells, with a temporary folder for each run.
 * Results are mostly flattened to a string by rendered or outcome so that errors and output
 * compare alike. What a command did or did not do is read from files it leaves behind: a marker
 * for one that must not run, process numbers for one that must be killed. The last test reads hook
 * definitions from TOML.
 */
#include "mirbex/engine_config/hooks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_config/config.hpp"
#include "test_support.hpp"

namespace mirbex::engine_config {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;

// The path has backslashes and a colon. POSIX rendering never shows the value, since the command
// keeps a reference to the variable, while cmd rendering writes the value into the command.
const HookEnv kEnv = {{"TOOL_NAME", "Edit"}, {"TOOL_INPUT_FILE_PATH", "C:\\src\\main.rs"}};

// Joins both results into one string, so a refusal can stand in the same expected column as a
// rendered command.
std::string rendered(std::string_view command, const HookEnv& env, ShellKind kind) {
  auto r = render_hook_command(command, env, kind);
  return r.has_value() ? *r : "error: " + r.error().message();
}

// The value is not inserted for these shells; the placeholder becomes a double-quoted variable
// reference that the shell expands itself. Inside single quotes nothing expands, so the quote is
// closed, the quoted reference added and the quote opened again: 'name: ${TOOL_NAME}!' turns into
// 'name: '"${TOOL_NAME}"'!'.
TEST(RenderHookCommand, PosixShells) {
  const std::string quoting =
      "error: Hook refused: the command uses a placeholder but its quoting could not be analysed safely "
      "(unclosed "
      "quote or substitution)";
  // Quoting is tracked by context: $( ) inside double quotes starts afresh, so a bare placeholder
  // there gains its own quotes. A # opens a comment only at the start of a word, and a quote
  // within a comment opens nothing. Unknown, lower-case, escaped or unfinished names stay as
  // written. Unclosed quoting is refused only when a known placeholder is used, even if the
  // placeholder comes before the fault.
  const struct {
    const char* command;
    std::string expected;
  } cases[] = {
      {"echo ${TOOL_NAME}", R"(echo "${TOOL_NAME}")"},
      {R"(echo "name: ${TOOL_NAME}")", R"(echo "name: ${TOOL_NAME}")"},
      {"echo 'name: ${TOOL_NAME}!'", R"(echo 'name: '"${TOOL_NAME}"'!')"},
      {"echo $'a\\'${TOOL_NAME}'", R"(echo $'a\''"${TOOL_NAME}"$'')"},
      {"echo $(basename ${TOOL_INPUT_FILE_PATH})", R"(echo $(basename "${TOOL_INPUT_FILE_PATH}"))"},
      {R"#(echo "$(cat ${TOOL_NAME})")#", R"#(echo "$(cat "${TOOL_NAME}")")#"},
      {"echo `echo ${TOOL_NAME}`", R"(echo `echo "${TOOL_NAME}"`)"},
      {"echo $((1 + (2))) ${TOOL_NAME}", R"(echo $((1 + (2))) "${TOOL_NAME}")"},
      {"echo x # ${TOOL_NAME}\necho ${TOOL_NAME}", "echo x # ${TOOL_NAME}\necho \"${TOOL_NAME}\""},
      {"# ${TOOL_NAME} '", "# ${TOOL_NAME} '"},
      {"echo a#${TOOL_NAME}", R"(echo a#"${TOOL_NAME}")"},
      {"echo \\${TOOL_NAME}", "echo \\${TOOL_NAME}"},
      {"echo ${UNKNOWN} ${TOOL_NAME", "echo ${UNKNOWN} ${TOOL_NAME"},
      {"echo ${tool_name}", "echo ${tool_name}"},
      {"echo \"unclosed ${TOOL_NAME}", quoting},
      {"echo 'unclosed ${TOOL_NAME}", quoting},
      {"echo $(unclosed ${TOOL_NAME}", quoting},
      {"echo ${TOOL_NAME} `unclosed", quoting},
      {"echo \"unclosed without placeholder", "echo \"unclosed without placeholder"},
  };
  // The three kinds share one expected text, so a change to the rendering for one of them shows up
  // here.
  for (const auto kind : {ShellKind::Bash, ShellKind::Zsh, ShellKind::Sh}) {
    for (const auto& c : cases) EXPECT_EQ(rendered(c.command, kEnv, kind), c.expected) << c.command;
  }
}

// PowerShell placeholders gain the env: prefix while the quotes around them stay as written, and a
// name outside the environment, such as X, is left alone. For cmd the value itself is spliced in,
// so its characters have to be checked first.
TEST(RenderHookCommand, PowerShellAndCmd) {
  EXPECT_EQ(rendered("Write-Output '${TOOL_NAME}' \"${X}\"", kEnv, ShellKind::PowerShell),
            "Write-Output '${env:TOOL_NAME}' \"${X}\"");
  EXPECT_EQ(rendered("type ${TOOL_INPUT_FILE_PATH} & echo ${TOOL_NAME}", kEnv, ShellKind::Cmd),
            "type C:\\src\\main.rs & echo Edit");
  const std::string refused =
      "error: Hook refused: the value of ${TOOL_INPUT_FILE_PATH} contains characters that cannot be safely "
      "spliced "
      "into a cmd command";
  // "-rf" is refused for its leading dash, which would read as an option; a dash further in, as in
  // "a-b_c.d/e:f" below, is accepted.
  for (const char* bad : {"a b", "a\"b", "100%", "a&b", "a|b", "-rf", "a'b", "a\nb"}) {
    EXPECT_EQ(rendered("type ${TOOL_INPUT_FILE_PATH}", {{"TOOL_INPUT_FILE_PATH", bad}}, ShellKind::Cmd),
              refused)
        << bad;
  }
  // Letters outside ASCII pass, and so does an empty value, which leaves "type " with nothing
  // after it.
  for (const char* good :
       {"C:\\dir\\file.txt", "a-b_c.d/e:f", "caf\xC3\xA9", "\xE6\x96\x87\xE4\xBB\xB6", ""}) {
    EXPECT_EQ(rendered("type ${TOOL_INPUT_FILE_PATH}", {{"TOOL_INPUT_FILE_PATH", good}}, ShellKind::Cmd),
              std::string("type ") + good);
  }
}

// An empty list sets no limit, and one matching pattern in a list is enough, but when both lists
// are filled both must match. The file list needs a file_path that is a string, so a missing or
// numeric one means the hook does not apply. A pattern that does not parse matches nothing, yet
// the next pattern in the list still gets its turn.
TEST(MatchesTool, ToolAndFilePatterns) {
  const json with_path = {{"file_path", "src/main.rs"}};
  const json numeric_path = {{"file_path", 5}};
  const json none = json::object();
  const struct {
    std::vector<std::string> tool_match;
    std::vector<std::string> file_match;
    const char* tool;
    const json* input;
    bool applies;
  } cases[] = {
      {{}, {}, "Anything", &none, true},
      {{"*"}, {}, "Bash", &none, true},
      {{"Edit"}, {}, "edit", &none, false},
      {{"Edit", "Write"}, {}, "Write", &none, true},
      {{}, {"*.rs"}, "Edit", &with_path, true},
      {{}, {"*.rs"}, "Edit", &none, false},
      {{}, {"*.rs"}, "Edit", &numeric_path, false},
      {{"Edit"}, {"*.py"}, "Edit", &with_path, false},
      {{"["}, {}, "Edit", &none, false},
      {{"[", "*"}, {}, "Edit", &none, true},
  };
  for (const auto& c : cases) {
    const HookDef hook{"h", c.tool_match, c.file_match, "true", 30000};
    EXPECT_EQ(matches_tool(hook, c.tool, *c.input), c.applies) << c.tool;
  }
}

// Each string member becomes a variable named TOOL_INPUT_ plus the key in capitals. The number and
// the boolean appear only inside TOOL_INPUT, whose keys come out sorted because nlohmann::json
// keeps object members in key order.
TEST(BuildEnvVars, StringMembersOnly) {
  const json input = {{"file_path", "a.txt"}, {"command", 5}, {"pattern", "x*"}, {"z", true}};
  EXPECT_EQ(build_env_vars("Grep", input),
            (HookEnv{{"TOOL_NAME", "Grep"},
                     {"TOOL_INPUT", R"({"command":5,"file_path":"a.txt","pattern":"x*","z":true})"},
                     {"TOOL_INPUT_FILE_PATH", "a.txt"},
                     {"TOOL_INPUT_PATTERN", "x*"}}));
  // nullptr becomes JSON null, which is written as the text "null" and has no members to turn into
  // variables.
  EXPECT_EQ(build_env_vars("X", nullptr), (HookEnv{{"TOOL_NAME", "X"}, {"TOOL_INPUT", "null"}}));
}

// The engine's own "a" with limit 1 stays, the first "b" with limit 3 is added, and the second "b"
// with limit 4 is skipped, because a name added during the merge counts as present for the entries
// after it.
TEST(MergeHooks, NamesAlreadyPresentAreKept) {
  HookEngine engine({{{"a", {}, {}, "one", 1}}, {}, {}}, "/");
  const HooksConfig skill{{{"a", {}, {}, "other", 2}, {"b", {}, {}, "two", 3}, {"b", {}, {}, "again", 4}},
                          {{"p", {}, {}, "post", 5}},
                          {{"s", {}, {}, "stop", 6}}};
  engine.merge_hooks(skill);
  // Merging the same set a second time must change nothing.
  engine.merge_hooks(skill);
  EXPECT_EQ(
      common::record::write_text(engine.hooks()),
      R"({"pre_tool_use":[{"name":"a","tool_match":[],"file_match":[],"command":"one","timeout_ms":1},)"
      R"({"name":"b","tool_match":[],"file_match":[],"command":"two","timeout_ms":3}],)"
      R"("post_tool_use":[{"name":"p","tool_match":[],"file_match":[],"command":"post","timeout_ms":5}],)"
      R"("stop":[{"name":"s","tool_match":[],"file_match":[],"command":"stop","timeout_ms":6}]})");
}

// Hooks run in real shells: bash, zsh and dash (as sh), each chosen through SHELL.
class HookRun : public ::testing::TestWithParam<const char*> {
 protected:
  // SHELL has to be set before default_shell is asked. The assertion compares names, "zsh" for
  // "/bin/zsh", and a fatal failure here keeps the test body from running against a different
  // shell.
  void SetUp() override {
    env_.set("SHELL", GetParam());
    ASSERT_EQ(std::string(shell_kind_name(default_shell().kind)),
              std::filesystem::path(GetParam()).filename().string());
  }
  ScopedEnv env_;
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Shells, HookRun, ::testing::Values("/bin/bash", "/bin/zsh", "/bin/sh"));

// Separates three endings: "error: " when there is no usable result, "failed: " when the command
// ran but ended badly, by exit status or by signal, and "ok: " otherwise.
std::string outcome(const std::expected<HookOutput, HookError>& r) {
  if (!r.has_value()) return "error: " + r.error().message();
  return std::string(r->success ? "ok: " : "failed: ") + r->output;
}

TEST_P(HookRun, OutputStatusAndWorkingFolder) {
  // Standard output comes first, then a newline and standard error; the newline is left out when
  // standard output is empty. A byte that is not UTF-8 becomes the replacement character EF BF BD.
  // The cap of 4194304 bytes is 4 * 1024 * 1024 and holds for either stream.
  const struct {
    std::string command;
    std::string expected;
  } cases[] = {
      {"printf a; printf b >&2", "ok: a\nb"},
      {"echo only-err >&2; exit 3", "failed: only-err\n"},
      {"pwd", "ok: " + std::filesystem::canonical(dir_.path()).string() + "\n"},
      {"kill -9 $$", "failed: "},
      {"printf '\\377x'", "ok: \xEF\xBF\xBDx"},
      // Output without end is stopped at the cap, well inside the limit.
      {"yes", "error: Hook execution failed: output passed 4194304 bytes"},
      {"yes >&2", "error: Hook execution failed: output passed 4194304 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(run_hook_command(c.command, {}, dir_.str(), 10000))), c.expected) << c.command;
  }
  // With a missing working folder even "true" gives an error carrying the system's text, not a
  // failed status.
  EXPECT_EQ(outcome(run(run_hook_command("true", {}, "/nowhere/at/all", 10000))),
            "error: Hook execution failed: No such file or directory");
}

// The hook reads an empty standard input, never the server's own (here a
// pipe that stays open, on which a reader would wait forever).
TEST_P(HookRun, StandardInputIsEmpty) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Descriptor 0 belongs to the whole test process, so it is saved here and put back right after
  // the run, before anything is compared.
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  const auto r = run(run_hook_command("cat; echo done", {}, dir_.str(), 5000));
  ::dup2(saved, 0);
  // The write end is closed only now. Closed before the run, it would give a reader of this pipe
  // an end of file, and a hook that inherited the pipe would pass as well.
  for (const int fd : {saved, fds[0], fds[1]}) ::close(fd);
  EXPECT_EQ(outcome(r), "ok: done\n");
}

// A value full of shell syntax reaches the command as one word, whatever
// the quoting around its placeholder, and nothing in it runs.
TEST_P(HookRun, PlaceholderValuesAreNeverRunAsCode) {
  const std::string marker = (dir_.path() / "ran").string();
  // Holds both kinds of quote, a semicolon, two forms of command substitution and a backslash. It
  // ends in a word because $( ) strips trailing newlines, which would spoil the comparison for the
  // nested command.
  const std::string value =
      "x'\"; touch " + marker + "; echo $(touch " + marker + ") `touch " + marker + "` \\ end";
  const HookEnv env = {{"TOOL_INPUT_COMMAND", value}};
  // The four commands place the value bare, in double quotes, in single quotes and within a nested
  // substitution; each must print it unchanged.
  for (const char* command :
       {"printf %s ${TOOL_INPUT_COMMAND}", "printf %s \"${TOOL_INPUT_COMMAND}\"",
        "printf %s '${TOOL_INPUT_COMMAND}'", "printf %s \"$(printf %s ${TOOL_INPUT_COMMAND})\""}) {
    EXPECT_EQ(outcome(run(run_hook_command(command, env, dir_.str(), 10000))), "ok: " + value) << command;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_P(HookRun, SecretsOfTheServerAreNotPassedOn) {
  env_.set("JWT_SECRET", "s3cret");
  env_.set("MIRBEX_LOCAL_API_TOKEN", "t0ken");
  // An ordinary variable must still arrive, which shows that the two secrets are removed by name
  // and the environment is not simply emptied.
  env_.set("MIRBEX_HOOK_TEST_PLAIN", "visible");
  // ${NAME-none} prints "none" only when the variable is unset. A secret passed on as an empty
  // string would print nothing and fail the comparison.
  const auto r = run(run_hook_command(
      "echo \"${JWT_SECRET-none} ${MIRBEX_LOCAL_API_TOKEN-none} ${MIRBEX_HOOK_TEST_PLAIN} ${TOOL_NAME}\"",
      {{"TOOL_NAME", "Bash"}}, dir_.str(), 10000));
  EXPECT_EQ(outcome(r), "ok: none none visible Bash\n");
}

// A hook that outlives its limit is killed with everything it started.
TEST_P(HookRun, TimeLimitKillsTheWholeGroup) {
  const std::string pids = (dir_.path() / "pids").string();
  // Writes the number of the background sleep, then that of the shell itself. The last sleep keeps
  // the shell alive past the limit, so there are two processes to kill.
  const std::string command = "sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 30";
  // A limit long enough for the shell to have written both numbers, even on
  // a busy machine.
  const auto r = run(run_hook_command(command, {}, dir_.str(), 2000));
  EXPECT_EQ(outcome(r), "error: Hook timed out after 2000ms");
  std::ifstream in(pids);
  std::vector<pid_t> started_pids;
  for (pid_t p = 0; in >> p;) started_pids.push_back(p);
  // Without both numbers the loop below could succeed having checked too little.
  ASSERT_EQ(started_pids.size(), 2u);
  for (const pid_t p : started_pids) {
    // A killed process can linger briefly after the run has returned, so its end is waited for and
    // not tested once.
    EXPECT_TRUE(mirbex::common::testing::wait_until([p] { return mirbex::common::testing::process_gone(p); }))
        << p;
  }
}

// A turn stopped while a hook runs: the run ends cancelled, with no hook
// outcome (neither a block nor a time-out), the hook's group is killed and
// no later hook starts.
TEST_P(HookRun, AStoppedTurnEndsItsHooksCancelled) {
  const std::string pids = (dir_.path() / "pids").string();
  const std::string later = (dir_.path() / "later-ran").string();
  const std::string slow = "sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 30";
  HooksConfig hooks;
  hooks.pre_tool_use = {{"slow", {}, {}, slow, 30000}, {"later", {}, {}, "touch " + later, 30000}};
  // Both phases get the same two hooks, so one check serves for either.
  hooks.post_tool_use = hooks.pre_tool_use;
  const HookEngine engine(hooks, dir_.str());
  const auto noted = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> out;
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  };
  // A failed ASSERT leaves only this lambda, not the test, so the second phase would still run
  // after a failure in the first.
  const auto check = [&](const char* which, const auto& run) {
    EXPECT_TRUE(run.ended_cancelled()) << which;
    EXPECT_TRUE(run.drained) << which;
    const auto started = noted();
    ASSERT_EQ(started.size(), 2u) << which;
    for (const pid_t p : started) EXPECT_TRUE(common::testing::wait_process_gone(p)) << which << " " << p;
    EXPECT_FALSE(std::filesystem::exists(later)) << which;
    // The numbers of the first phase must go. Left in place, they would make the start condition
    // true at once in the second phase, and the turn would be stopped before its hook had started.
    std::filesystem::remove(pids);
  };
  // Turns true only when both numbers are in the file, so the stop arrives while the shell and its
  // child are running.
  const auto started = [&] { return noted().size() == 2; };
  const auto pre =
      common::testing::run_cancelled_when(engine.run_pre_tool_use("Edit", json::object()), started);
  check("pre_tool_use", pre);
  const auto post =
      common::testing::run_cancelled_when(engine.run_post_tool_use("Edit", json::object(), "out"), started);
  check("post_tool_use", post);
}

TEST_P(HookRun, PreToolUseStopsAtTheFirstFailingHook) {
  const std::string later = (dir_.path() / "later-ran").string();
  HooksConfig hooks;
  // "fine" passes, "other-tool" would fail but does not apply to Edit, "guard" fails for the Rust
  // file, and "later" leaves a file behind if it is reached.
  hooks.pre_tool_use = {{"fine", {"Edit"}, {}, "exit 0", 10000},
                        {"other-tool", {"Bash"}, {}, "exit 1", 10000},
                        {"guard", {}, {"*.rs"}, "printf no >&2; exit 2", 10000},
                        {"later", {}, {}, "touch " + later, 10000}};
  const HookEngine engine(hooks, dir_.str());
  const auto blocked = run(engine.run_pre_tool_use("Edit", json{{"file_path", "src/main.rs"}}));
  ASSERT_TRUE(blocked.has_value());
  // The message itself has no "Blocked by hook: " prefix; the test puts it in front on both sides.
  EXPECT_EQ("Blocked by hook: " + blocked->message(), "Blocked by hook: Hook 'guard' blocked execution: no");
  EXPECT_FALSE(std::filesystem::exists(later));

  // Without a Rust file the guard does not apply and every hook passes.
  EXPECT_FALSE(run(engine.run_pre_tool_use("Edit", json{{"file_path", "notes.md"}})).has_value());
  // The same file was absent after the blocked call, so it can only come from this second call.
  EXPECT_TRUE(std::filesystem::exists(later));

  // Running out of time blocks the tool too: 200 ms pass long before the 5 second sleep ends.
  const HookEngine slow({{{"slow", {}, {}, "sleep 5", 200}}, {}, {}}, dir_.str());
  const auto timed_out = run(slow.run_pre_tool_use("Edit", json::object()));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->message(), "Hook timed out after 200ms");
}

TEST_P(HookRun, PostToolUseLinesForEveryApplicableHook) {
  HooksConfig hooks;
  // Four hooks give two lines. The first has its output trimmed and is reported despite exit
  // status 4, "quiet" prints nothing and gets no line, the unclosed quote of "broken" is reported
  // without ending the run, and "elsewhere" does not apply to Edit.
  hooks.post_tool_use = {{"echo-output", {}, {}, "echo \"  ${TOOL_OUTPUT}  \"; exit 4", 10000},
                         {"quiet", {}, {}, "true", 10000},
                         {"broken", {}, {}, "echo \"${TOOL_NAME}", 10000},
                         {"elsewhere", {"Read"}, {}, "echo never", 10000}};
  LogCapture log;
  const HookEngine engine(hooks, dir_.str());
  EXPECT_EQ(
      run(engine.run_post_tool_use("Edit", json::object(), "result text")),
      (std::vector<std::string>{"[hook:echo-output] result text",
                                "[hook:broken] error: Hook refused: the command uses a placeholder but its "
                                "quoting could not be analysed safely (unclosed quote or substitution)"}));
  // The refusal must reach the log as well as the returned lines.
  EXPECT_NE(log.text().find("hook command refused error=Hook refused"), std::string::npos) << log.text();
}

TEST(HooksConfig, ReadFromToml) {
  // A hook may be a table or an array read by position: name, tool patterns, file patterns,
  // command, then the limit, which is 30000 when left out. Name and command are required, so the
  // array of three entries fails for want of a command. Unknown keys are ignored, but a key given
  // twice is an error in TOML itself.
  const struct {
    const char* toml;
    std::string expected;  // the hooks written as JSON, or "failed"
  } cases[] = {
      {"[hooks]\n[[hooks.pre_tool_use]]\nname = \"fmt\"\ncommand = \"cargo fmt\"\ntool_match = [\"Edit\"]\n",
       R"({"pre_tool_use":[{"name":"fmt","tool_match":["Edit"],"file_match":[],"command":"cargo fmt",)"
       R"("timeout_ms":30000}],"post_tool_use":[],"stop":[]})"},
      {"[hooks]\npost_tool_use = [[\"n\", [], [\"*.rs\"], \"c\"]]\nunknown = 1\n",
       R"({"pre_tool_use":[],"post_tool_use":[{"name":"n","tool_match":[],"file_match":["*.rs"],"command":"c",)"
       R"("timeout_ms":30000}],"stop":[]})"},
      {"[[hooks.stop]]\nname = \"s\"\ncommand = \"c\"\ntimeout_ms = 5\nextra = true\n",
       R"({"pre_tool_use":[],"post_tool_use":[],"stop":[{"name":"s","tool_match":[],"file_match":[],)"
       R"("command":"c","timeout_ms":5}]})"},
      {"[[hooks.pre_tool_use]]\ncommand = \"c\"\n", "failed"},
      {"[[hooks.pre_tool_use]]\nname = \"n\"\n", "failed"},
      {"[hooks]\npre_tool_use = [[]]\n", "failed"},
      {"[hooks]\npre_tool_use = [[\"n\", [], []]]\n", "failed"},
      {"[[hooks.pre_tool_use]]\nname = \"n\"\ncommand = \"c\"\ntimeout_ms = -1\n", "failed"},
      {"[[hooks.pre_tool_use]]\nname = \"n\"\ncommand = \"c\"\ntimeout_ms = 1\ntimeout_ms = 2\n", "failed"},
  };
  for (const auto& c : cases) {
    const ParsedConfig parsed = parse_config_text(c.toml);
    EXPECT_EQ(parsed.failed ? "failed" : common::record::write_text(parsed.file.hooks), c.expected) << c.toml;
  }
}

}  // namespace
}  // namespace mirbex::engine_config
