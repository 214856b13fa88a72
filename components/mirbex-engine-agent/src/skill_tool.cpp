/*
 * Resolves a skill named in a tool call against a shared list and turns it into content for the
 * conversation, or into a failure text that says why not. The lookup in find_skill is shared by
 * execute and the questions about a call (its context modifier, its hooks, whether it runs
 * commands or grants tools), so they agree on which skill an input means. Nothing is remembered
 * between calls: each answer is worked out again from the input, the skill list and the permission
 * checker.
 */
#include "mirbex/engine_agent/skill_tool.hpp"

#include <fmt/format.h>

#include "mirbex/engine_skills/executor.hpp"
#include "mirbex/engine_skills/hooks.hpp"
#include "mirbex/engine_skills/shell.hpp"

namespace mirbex::engine_agent {

namespace {

// The pointer returned borrows from `input` and is good only while that value lives unchanged.
// Null covers three cases alike: an input that is no object, a missing key, and a value that is
// not a string.
const std::string* skill_tool_string_member(const Json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

SkillTool::SkillTool(std::string cwd, engine_skills::SkillPermissionChecker checker, SharedSkillList skills)
    : cwd_(std::move(cwd)), checker_(std::move(checker)), skills_(std::move(skills)) {
  // A null list becomes an empty one here, so the methods below dereference `skills_` without a
  // check.
  if (!skills_) skills_ = std::make_shared<const std::vector<engine_skills::SkillMetadata>>();
}

std::string SkillTool::description() const {
  return "Invoke a named skill by name. Use the skill name exactly as listed in the system prompt. "
         "Optionally pass arguments as a single string.";
}

Json SkillTool::input_schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"skill",
                 {{"type", "string"},
                  {"description", "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\""}}},
                {"args", {{"type", "string"}, {"description", "Optional arguments for the skill"}}}}},
              {"required", Json::array({"skill"})}};
}

// The result points into the shared list, not into a copy. Null means either no usable "skill"
// member or no skill of that name; execute reads the member itself to tell the two apart.
const engine_skills::SkillMetadata* SkillTool::find_skill(const Json& input) const {
  const std::string* requested = skill_tool_string_member(input, "skill");
  if (requested == nullptr) return nullptr;
  // Leading slashes are dropped before an exact, case-sensitive comparison: "/commit" and
  // "//commit" both look for "commit", while "Commit" stays a different name. The view borrows
  // from the input's string.
  std::string_view wanted(*requested);
  while (!wanted.empty() && wanted.front() == '/') wanted.remove_prefix(1);
  for (const auto& skill : *skills_) {
    if (skill.name == wanted) return &skill;
  }
  return nullptr;
}

boost::asio::awaitable<engine_tools::ToolOutput> SkillTool::execute(Json input) const {
  using engine_tools::ToolOutput;
  const std::string* requested = skill_tool_string_member(input, "skill");
  if (requested == nullptr) co_return ToolOutput::failure("Missing required parameter: skill");
  const engine_skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr) {
    // The failure lists the known names so the caller can retry with a right one; the name is
    // quoted as given, slashes included.
    std::string names;
    for (const auto& s : *skills_) {
      if (!names.empty()) names += ", ";
      names += s.name;
    }
    co_return ToolOutput::failure(
        fmt::format("Skill '{}' not found. Available skills: {}", *requested, names));
  }
  // Permission is settled before the content is prepared, so a skill that is denied or needs
  // approval never reaches prepare_inline_content. Ask ends the call as a failure too, because no
  // approval is requested from here.
  const auto decision = checker_.check(*skill);
  using Kind = engine_skills::SkillPermissionDecision::Kind;
  if (decision.kind == Kind::Deny)
    co_return ToolOutput::failure(fmt::format("Skill '{}' is denied by configuration.", skill->name));
  if (decision.kind == Kind::Ask)
    co_return ToolOutput::failure(fmt::format(
        "Skill '{}' requires user approval before execution. {} Please ask the user to approve this skill in "
        "their configuration.",
        skill->name, decision.reason));
  if (skill->forked)
    co_return ToolOutput::failure(
        fmt::format("Skill '{}' requires fork execution context, but no AgentSpawner is available. Fork "
                    "support is enabled "
                    "via SkillTool::with_spawner().",
                    skill->name));
  // Arguments that are not a string count as not given, whereas an empty string is passed on as an
  // empty string.
  std::optional<std::string> args;
  if (const std::string* given = skill_tool_string_member(input, "args")) args = *given;
  auto prepared = co_await engine_skills::prepare_inline_content(*skill, std::move(args), std::nullopt, cwd_);
  if (!prepared.has_value()) co_return ToolOutput::failure(prepared.error().to_string());
  co_return ToolOutput::success(std::move(*prepared));
}

std::optional<engine_types::ContextModifier> SkillTool::context_modifier_for(const Json& input) const {
  const engine_skills::SkillMetadata* skill = find_skill(input);
  // A forked skill gets no modifier, in step with execute, which refuses to run it inline.
  if (skill == nullptr || skill->forked) return std::nullopt;
  return engine_skills::context_modifier::from_skill(*skill);
}

std::optional<engine_config::HooksConfig> SkillTool::skill_hooks_for(const Json& input) const {
  const engine_skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr) return std::nullopt;
  const auto parsed = engine_skills::parse_skill_hooks(skill->hooks, skill->name, skill->source);
  // Hooks that fail to parse are reported as no hooks, without an error to the caller.
  if (!parsed.has_value()) return std::nullopt;
  return engine_skills::to_hook_defs(*parsed, skill->name);
}

bool SkillTool::runs_commands(const Json& input) const {
  const engine_skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr) return false;
  // Asked without looking at the call's arguments. Hooks that parse count as commands too, even
  // when the content embeds none.
  if (engine_skills::runs_embedded_commands(*skill, std::nullopt)) return true;
  return skill_hooks_for(input).has_value();
}

bool SkillTool::grants_tools(const Json& input) const {
  const engine_skills::SkillMetadata* skill = find_skill(input);
  if (skill == nullptr) return false;
  // context_modifier_for does not look at permission, so it is checked here first: a skill that is
  // denied or still needs approval grants nothing.
  if (checker_.check(*skill).kind != engine_skills::SkillPermissionDecision::Kind::Allow) return false;
  const auto modifier = context_modifier_for(input);
  return modifier.has_value() && !modifier->allowed_tools.empty();
}

std::string SkillTool::describe(const Json& input) const {
  const std::string* requested = skill_tool_string_member(input, "skill");
  // The name is shown as given, not looked up, so an unknown skill can be described too. For
  // example, skill "pdf" with args "a.pdf" gives "Skill pdf a.pdf"; without a name it is "Skill
  // ?".
  const std::string name = requested != nullptr ? *requested : std::string("?");
  const std::string* args = skill_tool_string_member(input, "args");
  if (args != nullptr && !args->empty()) return fmt::format("Skill {} {}", name, *args);
  return fmt::format("Skill {}", name);
}

}  // namespace mirbex::engine_agent
