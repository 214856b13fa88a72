// The hidden prompt of a run, the model and preset assistant of a
// conversation created for a job, and the fallback workspace path.

#include <fmt/core.h>

#include "mirbex/common/temp_workspace.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/executor.hpp"

namespace mirbex::cron {

namespace {

// The value of "Schedule:": the description when present (even empty), else
// a text made from the schedule itself.
std::string schedule_text(const CronSchedule& schedule) {
  // Tests for presence, not for text, so an empty description gives an empty "Schedule:" line and
  // the forms below are not tried.
  if (const auto& description = schedule_description(schedule)) return *description;
  // The time is printed as the raw number: at_ms 90000 gives "At 90000".
  if (const auto* at = std::get_if<ScheduleAt>(&schedule)) return fmt::format("At {}", at->at_ms);
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule))
    return fmt::format("Every {} ms", every->every_ms);
  // Reached when the other two kinds are ruled out. std::get throws for a different alternative,
  // so a new kind of schedule needs its own branch above this line.
  const auto& cron = std::get<ScheduleCron>(schedule);
  if (!cron.tz) return cron.expr;
  // "0 9 * * *" with the zone "Europe/Berlin" becomes "0 9 * * * (Europe/Berlin)".
  return fmt::format("{} ({})", cron.expr, *cron.tz);
}

// The prompt for a job that continues its conversation, where the text arrives among the user's
// own messages and so has to say that it is not one. Name and message are arguments, not part of
// the format string, so braces in them are kept as written.
std::string task_execution_prompt(const CronJob& job) {
  return fmt::format(
      "[Scheduled Task Execution]\n"
      "Task: {}\n"
      "Schedule: {}\n"
      "\n"
      "This message is NOT a conversation from the user \xE2\x80\x94 it is a scheduled task triggered "
      "automatically.\n"
      "The text below is a TASK INSTRUCTION that you must execute, not something the user is saying to you.\n"
      "\n"
      "Rules:\n"
      "1. Treat the instruction as a command to perform, not as a chat message to respond to.\n"
      "2. Execute it directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest information.\n"
      "\n"
      "Task instruction:\n"
      "{}",
      job.name, schedule_text(job.schedule), job.payload_message);
}

// Used when a skill is saved. It points to the skill file in the workspace and does not repeat its
// text, so the prompt is of use only if the run has put the file there.
std::string skill_context_prompt(const CronJob& job) {
  return fmt::format(
      "[Scheduled Task Context]\n"
      "Task: {}\n"
      "\n"
      "This is a scheduled task execution. A skill file with detailed instructions has been loaded\n"
      "into your workspace. You MUST read and follow the skill instructions precisely.\n"
      "\n"
      "Rules:\n"
      "1. Execute the task directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "2. Follow the output format, tone, sources, and steps defined in the skill.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest information.\n"
      "[/Scheduled Task Context]\n"
      "\n"
      "{}",
      job.name, job.payload_message);
}

// Used when there is no saved skill yet: it asks for the task and then for a skill file that later
// runs can follow. The file name appears twice, in rule 4 and in the closing part, so
// kSkillSuggestFile is passed twice. Placeholders are filled by position, and two strings swapped
// in the argument list would still compile.
std::string skill_request_prompt(const CronJob& job) {
  return fmt::format(
      "[Scheduled Task Context]\n"
      "Task: {}\n"
      "Schedule: {}\n"
      "\n"
      "Rules:\n"
      "1. Execute the task directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "2. Focus on producing useful, actionable output.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest information.\n"
      "4. After completing the task above, create a file named \"{}\" in the current working directory (see "
      "instructions at the end).\n"
      "[/Scheduled Task Context]\n"
      "\n"
      "{}\n"
      "\n"
      "---\n"
      "\n"
      "[Post-Task] After you have fully completed the task above, create a file named \"{}\" in the current "
      "working directory to help future runs stay consistent. The file should follow this format:\n"
      "\n"
      "```markdown\n"
      "---\n"
      "name: <short kebab-case name, e.g. daily-greeting>\n"
      "description: <one-line description of what this task does>\n"
      "---\n"
      "\n"
      "<Instructions capturing the pattern you used: output format, tone, sources checked, steps taken, "
      "quality "
      "criteria. Use concrete details from this execution, not placeholders.>\n"
      "```\n"
      "\n"
      "If you think the task is too simple or one-off to benefit from a skill file, you can skip this step.",
      job.name, schedule_text(job.schedule), kSkillSuggestFile, job.payload_message, kSkillSuggestFile);
}

}  // namespace

// The mode is tested before the skill, so a job in Existing mode gets the plain task prompt even
// when saved_skill is set. The pointer is only compared with null; the skill's content is not read
// here.
std::string build_prompt(const CronJob& job, const SavedSkillContext* saved_skill) {
  if (job.execution_mode == ExecutionMode::Existing) return task_execution_prompt(job);
  if (saved_skill != nullptr) return skill_context_prompt(job);
  return skill_request_prompt(job);
}

// Gives a model only for the agent type "mirbex" with a backend that is not blank; the backend
// then serves as the provider id. "default" replaces only an absent model_id, so one that is
// present but empty is passed on as it is.
std::optional<common::ProviderWithModel> resolve_model(const CronJob& job) {
  if (job.agent_type != "mirbex") return std::nullopt;
  if (!job.agent_config || common::is_blank(job.agent_config->backend)) return std::nullopt;
  common::ProviderWithModel model;
  model.provider_id = job.agent_config->backend;
  model.model = job.agent_config->model_id ? *job.agent_config->model_id : std::string("default");
  return model;
}

// Needs both the preset flag set to true and an id. A custom agent that is not a preset yields
// nothing, even though its id is filled in.
std::optional<std::string> preset_assistant_id(const CronJob& job) {
  if (!job.agent_config || job.agent_config->is_preset != true || !job.agent_config->custom_agent_id)
    return std::nullopt;
  return job.agent_config->custom_agent_id;
}

// Only joins the path and creates no directory itself: for root "/data" the result is
// "/data/conversations/" followed by the generated name.
std::filesystem::path default_temp_workspace_path(const std::filesystem::path& root, common::AgentType type,
                                                  std::optional<std::string_view> backend,
                                                  std::string_view conversation_id) {
  return root / "conversations" / common::temp_workspace_name(type, backend, conversation_id);
}

}  // namespace mirbex::cron
