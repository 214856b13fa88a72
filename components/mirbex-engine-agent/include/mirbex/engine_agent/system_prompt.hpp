#pragma once
// The built-in agent's system prompt, assembled section by section from fixed
// texts and what is known about the place where the agent works. Sections
// are kept in a cache, so that a later assembly reuses them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/engine_config/shell.hpp"
#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_agent {

struct SystemPromptCache {
  std::optional<std::string> prompt;
  std::optional<std::string> shell_prompt;
  std::unordered_map<std::string_view, std::string> sections;  // by section key
  bool plan_mode = false;
  bool toon = false;
};

// The fixed texts.
std::string_view tool_guidance_text();
std::string_view task_discipline_text();
std::string_view toon_format_text();
// Also added by the turn loop to each request's system prompt while plan
// mode is active.
std::string_view plan_mode_text();

// The prompt: intro, tool guidance, task discipline, the custom prompt, the
// project instructions, the memory section, the TOON text, the plan-mode
// text and the skill list, joined by blank lines. A cache that holds a prompt
// for the same shell description and switches gives it back unchanged: the
// other inputs are taken to be fixed for the life of one cache.
std::string build_system_prompt_with_shell(
    SystemPromptCache& cache, const std::optional<std::string>& custom_prompt,
    std::string_view working_directory, std::string_view model, const engine_config::ResolvedShell& shell,
    const std::vector<engine_skills::SkillMetadata>& skills, std::optional<std::uint64_t> context_window,
    const std::optional<std::filesystem::path>& memory_dir, bool plan_mode, bool toon);

}  // namespace mirbex::engine_agent
