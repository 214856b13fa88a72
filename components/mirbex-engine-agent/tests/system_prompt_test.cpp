/*
 * Compares whole system prompts, character by character, with texts put together from the same
 * section functions the builder draws on. The fixture provides a temporary working directory and
 * environment, and its build() forwards to the real builder with defaults that give the smallest
 * prompt. The cache is passed in by each test because it carries finished sections from one call
 * to the next: a test that wants a fresh prompt needs a new cache, and the caching test depends on
 * reusing one.
 */
#include "mirbex/engine_agent/system_prompt.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/engine_memory/prompt.hpp"
#include "mirbex/engine_skills/prompt.hpp"

namespace mirbex::engine_agent {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using engine_config::ResolvedShell;
using engine_config::ShellKind;
using engine_skills::SkillMetadata;

class SystemPromptTest : public ::testing::Test {
 protected:
  // The path is made canonical because it appears literally in the expected text. HOME and
  // XDG_CONFIG_HOME point into the temporary directory so that instruction files of the person
  // running the tests cannot slip into the exact comparisons.
  void SetUp() override {
    cwd = fs::canonical(dir.path) / "work";
    fs::create_directories(cwd / ".git");
    env.set("HOME", (dir.path / "home").string());
    env.set("XDG_CONFIG_HOME", (dir.path / "cfg").string());
  }

  std::string build(SystemPromptCache& cache, const std::optional<std::string>& custom = std::nullopt,
                    const std::vector<SkillMetadata>& skills = {}, bool plan = false, bool toon = false,
                    const ResolvedShell& shell = ResolvedShell{"/bin/bash", ShellKind::Bash},
                    const std::optional<fs::path>& memory = std::nullopt) {
    return build_system_prompt_with_shell(cache, custom, cwd.string(), "claude-x", shell, skills,
                                          std::nullopt, memory, plan, toon);
  }

  // Uses local time, as the prompt's date line does. strftime returns the number of characters
  // written, 10 for a date such as 2001-02-03, which fits the buffer with its terminator.
  static std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[16];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local));
  }

  // The lines of the intro are joined by single newlines and it contains no blank line.
  // CacheReusesSectionsAndKeepsThePrompt relies on this to cut the intro off at the first blank
  // line.
  std::string intro(
      std::string_view shell = "Default shell: bash\nShell path: /bin/bash\nShell syntax: bash") const {
    return "You are an AI assistant that can use tools to help with tasks.\nYou are powered by the model "
           "claude-x.\n"
           "Working directory: " +
           cwd.string() + "\nCurrent date: " + today() + "\nOperating system: linux\n" + std::string(shell);
  }

  // What is left when no optional section applies; the fuller expectations are built by appending
  // to it.
  std::string base() const {
    return intro() + "\n\n" + std::string(tool_guidance_text()) + "\n\n" +
           std::string(task_discipline_text());
  }

  TempDir dir;
  ScopedEnv env;
  fs::path cwd;
};

TEST_F(SystemPromptTest, MinimalPromptIsTheThreeFixedSections) {
  std::ofstream(cwd / "AGENTS.md") << "  \n\n";  // formats to nothing: no section
  SystemPromptCache cache;
  EXPECT_EQ(build(cache), base());
}

TEST_F(SystemPromptTest, SectionsInOrder) {
  std::ofstream(cwd / "AGENTS.md") << "Use tabs.";
  const fs::path memory = dir.path / "memory";
  SkillMetadata shown{.name = "pdf", .description = "Reads PDFs"};
  SkillMetadata hidden{.name = "secret", .description = "Hidden", .hide_from_slash_command_tool = true};
  SystemPromptCache cache;
  // Turns on every optional section at once, so the comparison below fixes their order: custom
  // text, instruction file, memory, toon, plan mode, skills.
  const std::string prompt = build(cache, "Be brief.", {shown, hidden}, true, true,
                                   ResolvedShell{"/bin/bash", ShellKind::Bash}, memory);
  const std::string agents =
      "Codebase and user instructions are shown below. Be sure to adhere to these "
      "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST "
      "follow them exactly as written.\n\nContents of " +
      (cwd / "AGENTS.md").string() + " (project instructions):\n\nUse tabs.";
  // The expected list is formatted from the visible skill alone, so any trace of the hidden one
  // breaks the comparison.
  const std::string skills =
      "<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n" +
      engine_skills::format_skills_within_budget({shown}, std::nullopt) + "\n</system-reminder>";
  EXPECT_EQ(prompt, base() + "\n\nBe brief.\n\n" + agents + "\n\n" +
                        engine_memory::build_memory_prompt_minimal(memory) + "\n\n" +
                        std::string(toon_format_text()) + "\n\n" + std::string(plan_mode_text()) + "\n\n" +
                        skills);
  EXPECT_EQ(prompt.find("secret"), std::string::npos);

  // A new cache is needed because the first one already holds a skills section. With nothing but
  // hidden skills the whole reminder block is left out, wrapper included.
  SystemPromptCache only_hidden;
  EXPECT_EQ(build(only_hidden, std::nullopt, {hidden}), base() + "\n\n" + agents);
}

TEST_F(SystemPromptTest, CacheReusesSectionsAndKeepsThePrompt) {
  SkillMetadata skill{.name = "pdf", .description = "Reads PDFs"};
  // One cache serves all the calls of this test; the results depend on their order.
  SystemPromptCache cache;
  const std::string first = build(cache, "one", {skill});
  // Another custom prompt with the same shell and switches: the first prompt.
  EXPECT_EQ(build(cache, "two", {skill}), first);
  // Plan mode on: only the plan text before the skills section is added.
  const std::string planned = build(cache, "two", {skill}, true);
  // Splits the first prompt where the skills section starts. The plan text and its separator go in
  // at that point, and the parts before and after must stay unchanged.
  const std::size_t at = first.find("<system-reminder>");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(planned, first.substr(0, at) + std::string(plan_mode_text()) + "\n\n" + first.substr(at));
  EXPECT_EQ(build(cache, "two", {skill}, false), first);
  // Another shell: the intro alone is made again; "two" is still not taken.
  const std::string zsh =
      build(cache, "two", {skill}, false, false, ResolvedShell{"/bin/zsh", ShellKind::Zsh});
  // The zsh prompt is checked in two halves: up to the first blank line it is the new intro, and
  // from there on it must equal the first prompt, "one" included.
  EXPECT_EQ(zsh.substr(0, zsh.find("\n\n")),
            intro("Default shell: zsh\nShell path: /bin/zsh\nShell syntax: zsh"));
  EXPECT_EQ(zsh.substr(zsh.find("\n\n")), first.substr(first.find("\n\n")));
}

}  // namespace
}  // namespace mirbex::engine_agent
