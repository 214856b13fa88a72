#include "mirbex/engine_skills/shell.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mirbex/common/testing/cancel.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/engine_skills/executor.hpp"
#include "skills_test_support.hpp"

namespace mirbex::engine_skills {
namespace {

using testing::run_to_end;
using testing::SkillTree;

std::vector<std::string> matched_commands(std::string_view text, LoadedFrom from = LoadedFrom::Skills) {
  std::vector<std::string> out;
  for (const auto& m : commands_to_run(text, from)) out.push_back(m.command);
  return out;
}

TEST(InlineShellSyntax, WhichFormsAreCommands) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V commands;
  };
  const std::vector<Case> cases = {
      {"!`date`", {"date"}},
      {"a\n!`date`\n", {"date"}},
      {"now: !`date` and\t!`pwd`", {"date", "pwd"}},
      {"(!`date`) x!`date` !``", {}},
      {"```!\necho one\necho two\n```", {"echo one\necho two"}},
      {"```!  \n\n  echo in\n```", {"echo in"}},
      {"```!\n!`inner` x\n```\n!`after`", {"!`inner` x", "after"}},
      {"```! no line break```", {}},
      {"!`two\nlines`", {"two\nlines"}},
      {"!`a``b`", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(matched_commands(c.text), c.commands) << c.text;
  EXPECT_TRUE(matched_commands("!`date`", LoadedFrom::Mcp).empty());
  const auto spans = commands_to_run("x !`a` y", LoadedFrom::Skills);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (ShellMatch{"!`a`", "a", 2, 6}));
}

TEST(InlineShellSyntax, OutputFormat) {
  EXPECT_EQ(format_output("o", "e"), "o\n[stderr]\ne");
  EXPECT_EQ(format_output("o", ""), "o");
  EXPECT_EQ(format_output("", "e"), "[stderr]\ne");
  EXPECT_EQ(format_output("", ""), "");
}

SkillMetadata inline_skill(std::string content, SkillSource source = SkillSource::User) {
  SkillMetadata m;
  m.name = "s";
  m.content = std::move(content);
  m.source = source;
  m.argument_names = {"who"};
  return m;
}

TEST(InlineShellRun, OutputsReplaceCommandsThenArgumentsAreFilled) {
  SkillTree dir;
  auto skill = inline_skill(
      "A\n!`printf hello`\n```!\necho one\necho two >&2\n```\nwhere: !`pwd`\n"
      "fail-with-output: !`echo oops >&2; exit 1`\n!`printf '$ARGUMENTS'` $who\n");
  skill.base_dir = "/skill/dir";
  const auto out = run_to_end(prepare_inline_content(skill, "X", "sess", dir.path().string()));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "Base directory for this skill: /skill/dir\n\nA\nhello\none\n[stderr]\ntwo\nwhere: " +
                      dir.path().string() + "\nfail-with-output: [stderr]\noops\nX X\n");
}

TEST(InlineShellRun, SilentFailureNamesThePatternAndExitCode) {
  SkillTree dir;
  const auto out = run_to_end(prepare_inline_content(inline_skill("ok !`true` then !`exit 2`"), std::nullopt,
                                                     std::nullopt, dir.path().string()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().pattern, "!`exit 2`");
  EXPECT_EQ(out.error().message, "Shell command failed for pattern \"exit 2\": exit code 2");
  EXPECT_EQ(out.error().to_string(),
            "Shell command failed for pattern \"!`exit 2`\": Shell command failed for pattern \"exit 2\": "
            "exit code 2");
}

TEST(InlineShellRun, UntrustedAndMcpSkillsKeepTheirCommandsAsText) {
  const std::string text = "!`touch ran`\n```!\ntouch ran\n```";
  SkillTree dir;
  for (auto source : {SkillSource::Project, SkillSource::Mcp, SkillSource::Managed}) {
    const auto skill = inline_skill(text, source);
    EXPECT_FALSE(runs_embedded_commands(skill, std::nullopt));
    const auto out =
        run_to_end(prepare_inline_content(skill, std::nullopt, std::nullopt, dir.path().string()));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_TRUE(runs_embedded_commands(inline_skill(text), std::nullopt));
}

TEST(InlineShellRun, CommandsOfOneSkillRunConcurrently) {
  // Each command waits (bounded) for the other's mark: in sequence the first
  // would give up and fail silently.
  SkillTree dir;
  const auto waiter = [](const char* mine, const char* other) {
    return fmt::format(
        "!`touch {}; i=0; while [ ! -e {} ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; test -e {} "
        "&& echo {}`",
        mine, other, other, mine);
  };
  const auto out = run_to_end(prepare_inline_content(inline_skill(waiter("a", "b") + "\n" + waiter("b", "a")),
                                                     std::nullopt, std::nullopt, dir.path().string()));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out, "a\nb");
}

// A turn stopped while a skill's commands run: every command's group is
// killed at once (none runs on to its limit) and the preparation ends
// cancelled, with no text and no error.
TEST(InlineShellRun, AStoppedTurnKillsEveryCommand) {
  SkillTree dir;
  const std::string pids = (dir / "pids").string();
  const std::string command = "!`sleep 30 & echo $! >> " + pids + "; echo $$ >> " + pids + "; sleep 30`";
  const auto noted = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> out;
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  };
  const auto run = common::testing::run_cancelled_when(
      prepare_inline_content(inline_skill(command + "\n" + command), std::nullopt, std::nullopt,
                             dir.path().string()),
      [&] { return noted().size() == 4; });
  EXPECT_TRUE(run.signalled);
  EXPECT_TRUE(run.ended_cancelled());
  EXPECT_TRUE(run.drained);
  const auto started = noted();
  ASSERT_EQ(started.size(), 4u);
  for (const pid_t p : started) EXPECT_TRUE(common::testing::wait_process_gone(p)) << p;
}

TEST(InlineShellRun, TimeLimitAndOutputCap) {
  SkillTree dir;
  const auto slow =
      run_to_end(run_inline_command("sleep 30", dir.path().string(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "timed out after 200 ms");
  const auto big =
      run_to_end(run_inline_command("head -c 300000 /dev/zero | tr '\\0' a", dir.path().string()));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, std::string(kInlineOutputLimit, 'a') + "\n[output truncated at 262144 bytes]");
  // Output without end, on either stream, is stopped soon after the part
  // kept and shows the same way.
  const std::pair<std::string, std::string> endless[] = {{"yes a | tr -d '\\n'", ""},
                                                         {"yes a | tr -d '\\n' >&2", "[stderr]\n"}};
  for (const auto& [command, prefix] : endless) {
    const auto loud = run_to_end(run_inline_command(command, dir.path().string()));
    ASSERT_TRUE(loud.has_value()) << command;
    EXPECT_EQ(*loud, prefix + std::string(kInlineOutputLimit, 'a') + "\n[output truncated at 262144 bytes]");
  }
}

}  // namespace
}  // namespace mirbex::engine_skills
