#include "mirbex/engine_agent/system_prompt.hpp"

#include <fmt/format.h>

#include <ctime>

#include "mirbex/engine_agent/agents_md.hpp"
#include "mirbex/engine_memory/prompt.hpp"
#include "mirbex/engine_skills/prompt.hpp"

namespace mirbex::engine_agent {

namespace system_prompt_detail {

constexpr std::string_view kToolGuidance =
    R"(# Using your tools

- Use the dedicated tools instead of ExecCommand whenever one fits: Glob to find files (not find or ls), Grep to search file contents (not grep or rg), Read to read files (not cat, head or tail), Edit to change files (not sed or awk) and Write to create files (not echo redirection or heredocs).
- Independent tool calls can go into one response, where they run in parallel; calls that depend on an earlier result run one after another.
- Prefer Edit over Write for files that already exist: Edit changes only the part you name, Write replaces the whole file.
- Always Read a file before you edit it, so that your edit is based on its current content.
- Deferred tools are listed by name only; load their full definitions with ToolSearch before calling them.
- Skill instructions copied into the prompt carry paths that may be stale: load the skill through the Skill tool, or locate its files with a single Glob first.
- Chain independent shell commands in one ExecCommand call instead of running them one per call.
- Read a command-line tool's help at most once, and go back to it only for what an error message names.
- Do not inspect a file again while it is unchanged; several reads in a row without a write mean the work has stalled, so decide and act.

# Files the user attached

When a message contains the marker "[[TOLV_FILES]]", the paths listed after it are files the user attached. Use them directly; do not ask where they are.

- Documents (.pdf, .docx, .xlsx, .pptx) are not plain text: extract them first with the skill for their type ("pdf-extract" to read a PDF, "pdf" to split, merge or fill one, "quarnix-*" for Office files).
- A PDF without a text layer is a scan and its extraction comes back empty: turn its pages into images and read those instead.
- Extract a document once into a file and read that file afterwards instead of extracting it again.)";

constexpr std::string_view kTaskDiscipline =
    R"(# Working through a task
- A short task is simply done: no plan, no ceremony.
- A large deliverable is built step by step, one step per turn; open each turn by naming the step it carries out.
- Every step lands something on disk with Write or Edit, so that the work survives an interruption and can be checked.
- Deliverables go into the working directory, never into /tmp or the folder an attachment arrived in; copy an attachment into the working directory before you edit it.
- Do not re-derive the plan every turn: keep to it and change it only when something you learned demands it.
- Keep your reasoning scoped to the current step instead of reconsidering the whole task each time.
- Hand independent parts of the work to sub-agents through the Spawn tool, so that they run at the same time.
- After a write is reported as failed, read the file back through the same tool before any retry; never edit a file with a script while a tool holds it open.
- Close each turn by stating in your reply which files changed and whether they are usable as they stand.)";

constexpr std::string_view kToon =
    R"(# TOON Format

Tool results may contain TOON (Token-Oriented Object Notation) tables.
A table starts with a header line of the form:
[N]{field1,field2,...}:
followed by one indented row per element,
with the values separated by commas.
[N] is the array length and {fields}
names the columns in order.
String values that contain commas are quoted.
A TOON table is equal to a JSON array of objects.

Example:
[2]{id,name}:
  1,Alice
  2,"Smith, Bob"

is the same as:
[
  {"id": 1, "name": "Alice"},
  {"id": 2, "name": "Smith, Bob"}
])";

constexpr std::string_view kPlanMode =
    R"(# Plan Mode

Plan mode is active. You MUST NOT make any edits, run any tools that are not read-only, or change the system in any other way.

## Allowed actions

- Read, search and explore the code with read-only tools such as Read, Grep and Glob.
- Compose the implementation plan in your response text.
- Ask the user clarifying questions.

## Forbidden actions

- Editing, creating or deleting files.
- Shell commands that modify state.
- Commits or pushes.

## Planning workflow

### Phase 1: Understand
Explore the architecture, the relevant files and the patterns the code already follows.

### Phase 2: Design
Decide which files to create or modify, which existing functions to reuse, and how to handle edge cases and errors.

### Phase 3: Write the plan
Write a plan with these parts:
- **Context**: why the change is needed and what it should achieve.
- **Files to modify**: each file and what changes in it.
- **Existing code to reuse**: functions and utilities that already exist.
- **Verification**: how to test the change end to end.

### Phase 4: Submit for review
Call ExitPlanMode to submit the plan for the user's review.
Do not ask whether the plan is fine in text: ExitPlanMode is how the user reviews and approves it.)";

std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[16];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return std::string(buffer, n);
}

std::string intro_section(std::string_view model, std::string_view cwd, std::string_view shell_prompt) {
  return fmt::format(
      "You are an AI assistant that can use tools to help with tasks.\nYou are powered by the model {}.\n"
      "Working directory: {}\nCurrent date: {}\nOperating system: linux\n{}",
      model, cwd, local_date(), shell_prompt);
}

}  // namespace system_prompt_detail

using namespace system_prompt_detail;

std::string_view tool_guidance_text() { return kToolGuidance; }
std::string_view task_discipline_text() { return kTaskDiscipline; }
std::string_view toon_format_text() { return kToon; }
std::string_view plan_mode_text() { return kPlanMode; }

std::string build_system_prompt_with_shell(
    SystemPromptCache& cache, const std::optional<std::string>& custom_prompt,
    std::string_view working_directory, std::string_view model, const engine_config::ResolvedShell& shell,
    const std::vector<engine_skills::SkillMetadata>& skills, std::optional<std::uint64_t> context_window,
    const std::optional<std::filesystem::path>& memory_dir, bool plan_mode, bool toon) {
  std::string shell_prompt = engine_config::render_shell_prompt(shell);
  if (!cache.shell_prompt || *cache.shell_prompt != shell_prompt) {
    cache.sections.erase("intro");
    cache.prompt.reset();
    cache.shell_prompt = shell_prompt;
  }
  if (cache.prompt && cache.plan_mode == plan_mode && cache.toon == toon) return *cache.prompt;

  std::vector<std::string_view> parts;
  // Computes a section once, then appends it (left out when empty and
  // `keep_empty` is false).
  const auto section = [&](std::string_view key, bool keep_empty, const auto& compute) {
    auto it = cache.sections.find(key);
    if (it == cache.sections.end()) it = cache.sections.emplace(key, compute()).first;
    if (keep_empty || !it->second.empty()) parts.push_back(it->second);
  };
  section("intro", true, [&] { return intro_section(model, working_directory, shell_prompt); });
  section("tool_guidance", true, [] { return std::string(kToolGuidance); });
  section("task_discipline", true, [] { return std::string(kTaskDiscipline); });
  if (custom_prompt) section("custom", true, [&] { return *custom_prompt; });
  section("agents_md", false, [&] { return format_agents_md_section(collect_agents_md(working_directory)); });
  if (memory_dir)
    section("memory", false, [&] { return engine_memory::build_memory_prompt_minimal(*memory_dir); });
  if (toon) section("toon", false, [] { return std::string(kToon); });
  if (plan_mode) parts.push_back(kPlanMode);
  std::vector<engine_skills::SkillMetadata> listed;
  for (const auto& skill : skills) {
    if (!skill.hide_from_slash_command_tool) listed.push_back(skill);
  }
  if (!listed.empty()) {
    section("skills", false, [&] {
      const std::string listing = engine_skills::format_skills_within_budget(listed, context_window);
      if (listing.empty()) return std::string();
      return fmt::format(
          "<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n{}\n"
          "</system-reminder>",
          listing);
    });
  }

  std::string prompt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += parts[i];
  }
  cache.prompt = prompt;
  cache.plan_mode = plan_mode;
  cache.toon = toon;
  return prompt;
}

}  // namespace mirbex::engine_agent
