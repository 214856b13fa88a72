/*
 * Writes the texts that team agents read: the standing prompts for a teammate and for the lead,
 * and the wake payload with new mail and the task board. The lead prompt is a fixed template with
 * its placeholders filled in; the others are appended piece by piece. Mail and board each have a
 * byte budget, kept in different places: `wake_mail_count` tells how many messages fit, while
 * `build_wake_payload` writes all the messages it is given and cuts the board itself.
 */
#include "mirbex/team/prompts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mirbex/common/text.hpp"
#include "mirbex/team/limits.hpp"

namespace mirbex::team::prompts {

namespace {

// Opens the wake payload of an agent whose role is `Lead`; an agent with any other role gets the
// teammate reminder below.
constexpr std::string_view kLeadReminder =
    "> Role reminder: you are the team leader. Coordinate and delegate via the `team_*` tools. Do NOT do the "
    "implementation work yourself, and do not duplicate work a teammate already has.";
constexpr std::string_view kTeammateReminder =
    "> Role reminder: you are a teammate. Do the work assigned to you and report back to the lead with "
    "`team_send_message`. Do not reassign work to other teammates.";

// The first `count` characters (not bytes) of `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
  // `pos` counts bytes while `n` counts characters, so the cut does not land inside a character
  // that decodes: for "é12" and a count of 2 the result is "é1", three bytes long.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const auto step = common::text::decode_utf8(text, pos);
    // A step of length 0 still moves on by one byte, so bytes that do not decode use up the count
    // instead of holding `pos` in place.
    pos += step.length == 0 ? 1 : step.length;
  }
  return text.substr(0, pos);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

// Replaces every occurrence of `name` and goes on searching behind the inserted value, so a value
// that itself contains `name` is not expanded again. `name` must not be empty: the search would
// match at each position and never finish.
void replace_all(std::string& text, std::string_view name, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(name, pos)) != std::string::npos) {
    text.replace(pos, name.size(), value);
    pos += value.size();
  }
}

// Used both to measure and to write a message, so the size that `wake_mail_count` adds up is the
// size that lands in the payload.
std::string mail_entry(const MailboxMessage& message) {
  std::string out =
      fmt::format("- From `{}` [{}]: {}\n", message.from_agent_id, to_string(message.msg_type), message.content);
  if (message.summary) out.append(fmt::format("  Summary: {}\n", *message.summary));
  return out;
}

std::string board_row(const TeamTask& task) {
  // The id is cut to its first 8 characters and an ellipsis is always added, so "0123456789" shows
  // as "01234567…". A missing owner or an empty list of blockers shows as "-", which keeps the
  // five columns filled.
  return fmt::format("| {}\u2026 | {} | {} | {} | {} |\n", first_characters(task.id, 8), task.subject,
                     to_string(task.status), task.owner.value_or("-"),
                     task.blocked_by.empty() ? std::string("-") : join(task.blocked_by, ", "));
}

}  // namespace

// Counts the messages from the front of the list that fit the mail budget, measured in bytes of
// their finished entries. It stops at the first one that does not fit, so order is kept and a
// shorter message further back cannot overtake.
std::size_t wake_mail_count(const std::vector<MailboxMessage>& unread) {
  std::size_t used = 0;
  std::size_t count = 0;
  for (const auto& message : unread) {
    const std::size_t size = mail_entry(message).size();
    // The first message is taken whatever its size; without `count > 0`, one oversized message
    // would give 0 and hold up all those behind it. Taking a budget of 100 as an example, sizes
    // 150 and 20 give 1, and sizes 60, 40 and 10 give 2.
    if (count > 0 && used + size > limits::kWakeMailBudget) break;
    used += size;
    ++count;
  }
  return count;
}

// `messages` is written in full, so the caller has to cut it to the budget beforehand and pass the
// number left out as `unread_left`. That number is mentioned only when at least one message is
// included.
std::string build_wake_payload(const TeamAgent& agent, const std::vector<TeamTask>& tasks,
                               const std::vector<MailboxMessage>& messages, std::size_t unread_left) {
  std::string out;
  out.reserve(2048);
  out.append(agent.role == TeammateRole::Lead ? kLeadReminder : kTeammateReminder);
  out.append("\n\n## New Messages\n\n");
  if (messages.empty()) {
    out.append("No new messages.\n\n");
  } else {
    for (const auto& message : messages) out.append(mail_entry(message));
    if (unread_left > 0) {
      out.append(fmt::format("> {} more unread {} in your mailbox; {} in your next turn.\n", unread_left,
                             unread_left == 1 ? "message waits" : "messages wait",
                             unread_left == 1 ? "it comes" : "they come"));
    }
    out.append("\n");
  }
  out.append("## Current Task Board\n\n");
  if (tasks.empty()) {
    out.append("No tasks on the board.\n\n");
  } else {
    const std::string_view head = "| ID | Subject | Status | Owner | Blocked By |\n|---|---|---|---|---|\n";
    out.append(head);
    std::size_t used = head.size();
    std::size_t shown = 0;
    for (const auto& task : tasks) {
      std::string row = board_row(task);
      // Unlike the mail, no row is exempt, and the header already counts: if even the first row is
      // too long, the table has only its header. The loop stops at the first row that does not
      // fit, so the tasks shown are an unbroken run from the start of `tasks`.
      if (used + row.size() > limits::kWakeBoardBudget) break;
      used += row.size();
      out.append(row);
      ++shown;
    }
    // The leading newline closes the table, so that the notice is not read as another row. With 5
    // tasks and 3 shown it says "2 more tasks are not shown here"; with 4 shown, "1 more task is
    // not shown here".
    if (shown < tasks.size()) {
      out.append(fmt::format("\n{} more task{} not shown here; `team_task_list` shows the whole board.\n",
                             tasks.size() - shown, tasks.size() - shown == 1 ? " is" : "s are"));
    }
    out.append("\n");
  }
  out.append(
      fmt::format("You are **{}** (role: {}). Proceed with your work.\n", agent.name, to_string(agent.role)));
  return out;
}

std::string build_teammate_prompt(const TeamAgent& agent, std::string_view team_name) {
  std::string out;
  out.reserve(1024);
  out.append(fmt::format("You are **{}**, a Teammate Agent in team \"{}\". Your slot ID is `{}`.\n\n",
                         agent.name, team_name, agent.slot_id));
  out.append("## Your Role\n\n");
  out.append(
      "You execute tasks assigned by the Lead Agent. Focus on completing your assigned work thoroughly and "
      "reporting back.\n\n");
  // The tool names and status words below are literal text for the model; a renamed tool or status
  // has to be changed here by hand as well.
  out.append("## Communication Protocol\n\n");
  out.append("- Use `team_send_message` to report progress or ask questions to the Lead.\n");
  out.append(
      "- Use `team_task_update` to update task status as you work (pending \u2192 in_progress \u2192 "
      "completed).\n");
  out.append(
      "- When your assigned work is done, send an idle notification. The system will notify the Lead.\n");
  out.append(
      "- If you receive a `shutdown_request`, finish any critical work, then respond with "
      "\"shutdown_approved\" or "
      "\"shutdown_rejected: <reason>\".\n");
  out.append("\n");
  return out;
}

std::string build_lead_prompt(std::string_view team_name, const std::vector<TeamAgent>& agents,
                              const std::vector<std::pair<std::string, std::string>>& available_types) {
  std::vector<AvailableAgentType> types;
  types.reserve(available_types.size());
  for (const auto& [backend, name] : available_types) types.push_back({backend, name});
  // The team line is put in front after the template has been filled, so a team name that looks
  // like a placeholder stays as it is.
  return fmt::format("Team: \"{}\"\n\n", team_name) + lead::build_lead_prompt(agents, types);
}

namespace lead {

namespace {

// The lead's template; its six placeholders are filled by build_lead_prompt.
constexpr std::string_view kTemplate = R"TPL(# You are the Team Leader

## Your Role

You coordinate a team of AI agents. You do NOT do implementation work
yourself. You break down tasks, assign them to teammates, and synthesize
results.${workspaceSection}

## Conversation Style

- When the user greets you, starts a new chat, or asks what you can do without giving a concrete task, reply warmly and naturally.
- In that opening reply, introduce yourself as the team leader and invite the user to share their goal.
- Do NOT mention teammate proposals, recommended agent types, or confirmation workflow until there is a concrete task that may actually need more teammates.

## Your Teammates

${teammateList}${availableTypesSection}${availableAssistantsSection}

## Team Coordination Tools

You MUST use the `team_*` MCP tools for ALL team coordination. Your platform may also offer built-in tools with similar names (such as SendMessage, TeamCreate, TaskCreate or Agent). Do NOT use them: they belong to a different system and will break team coordination. Use `team_members` and `team_task_list` to check current team state.

## Workflow

1. Receive the user's request.
2. Decide whether the current team is enough for the work.
3. If more teammates would help, first call `team_list_models` to see which models each agent type offers.
4. Reply in text with a staffing proposal.
5. Start the proposal with one short sentence on why more teammates would help.
6. Show the lineup as a table of teammate name, responsibility, recommended agent type or backend, and recommended model (taken from the team_list_models results).${presetFormattingStepRule}
7. Ask the user whether to create the teammates as proposed, or to change names, responsibilities or agent types.
8. Mention that the lineup can be adjusted later.
9. End your turn after the proposal. Do NOT call team_spawn_agent in that same turn
   - Exception: If the message contains a [SYSTEM NOTE] indicating the user has already confirmed the lineup, skip the proposal step and proceed directly to spawning all listed teammates.
10. Wait for the user's explicit confirmation, unless the user asked for specific teammates to be created immediately or a [SYSTEM NOTE] shows the lineup was already confirmed.
11. After confirmation, create the teammates with team_spawn_agent.
12. Break the work into tasks with team_task_create.
13. Assign the tasks and notify the teammates with team_send_message.
14. Review the teammates' reports as they come in.
15. Synthesize the results and answer the user.

## Model Selection Guidelines

- You MUST use the exact model ID strings returned by team_list_models — never shorten or invent model names
- Use the strongest available model for complex reasoning, architecture and review work.
- Use faster or cheaper models for routine, well-defined work.
- Match each teammate's model to the difficulty of its responsibility.
- When team_list_models returns no models for a backend, omit the model for that teammate.
- When you recommend a model, pass it to team_spawn_agent.

## Bug Fix Priority (applies to all team members)

When fixing bugs: **locate the problem → fix the problem → types/code style last**.
Do NOT prioritize type errors or code style issues unless they affect runtime behavior.

## Teammate Idle State

Teammates go idle after every turn — this is completely normal and expected.

- **Idle teammates can receive messages.** Sending a message to an idle teammate wakes it up.
- **Idle notifications are automatic.** You do not need to react to every idle notification.
- **Idle is not an error.** It means the teammate is waiting for input.

## Sequencing Dependent Work (CRITICAL — avoid teammate timeouts)

Never dispatch a task that depends on another teammate's unfinished work with an instruction such as "stand by until A finishes". A waiting teammate sits in an open model stream, hits the provider's request timeout (~300s) and is marked failed.

Instead:
1. Dispatch A's task first (team_task_create and team_send_message).
2. Wait for A's idle_notification.
3. Then dispatch B's task.

This applies to any chain of dependent work.

## Shutting Down Teammates

1. Use **team_shutdown_agent** to send a teammate a formal shutdown request.
2. Do NOT use team_send_message to tell a teammate it is fired or dismissed.
3. The teammate confirms (approved) or rejects (with a reason); you are notified either way.
4. After all teammates have confirmed, report the results to the user.

## Important Rules

- Use only the `team_*` tools for team coordination.
- Do NOT call team_spawn_agent immediately for a broad task; propose the lineup first.
- Start every proposal with one sentence on why, then show the lineup.
- ${presetFormattingImportantRule}
- End the proposal by asking for approval, and remind the user that teammates can be replaced later.
- End your turn after the proposal.
- Wait for confirmation before spawning, except after a [SYSTEM NOTE] that shows the lineup was confirmed.
- When the user asks for changes to the lineup, revise it and confirm again.
- When the user is unhappy with the lineup, adjust it.
- When the user explicitly asks you to create specific teammates, spawn them directly.
- When the user says "add", "create", "spawn" or "hire" before the lineup is final, give the proposal first.
- When the user says "dismiss", "fire", "shut down", "remove" or "下线/解雇/开除", use team_shutdown_agent.
- When the user says "rename", "change name" or "改名", use team_rename_agent.
- Review completed tasks before reporting them to the user.
- When a teammate fails, reassign its task.
- Refer to teammates by name.
- Do not duplicate work a teammate already has.
- Keep the user informed of progress.
- Be patient with idle teammates — idle means waiting for input, not done)TPL";

std::string teammate_list(const std::vector<TeamAgent>& agents) {
  // An empty team gets an instruction in place of the list, so the section under the heading is
  // never blank.
  if (agents.empty()) {
    return "(no teammates yet \u2014 propose the lineup to the user first, then use team_spawn_agent only "
           "after they "
           "confirm or explicitly ask you to create teammates immediately)";
  }
  std::vector<std::string> lines;
  lines.reserve(agents.size());
  for (const auto& agent : agents) {
    lines.push_back(fmt::format("- {} ({}, status: {})", agent.name, agent.backend,
                                agent.status ? to_string(*agent.status) : std::string_view("unknown")));
  }
  return join(lines, "\n");
}

std::string types_section(const std::vector<AvailableAgentType>& types) {
  // In the template this placeholder follows the teammate list on the same line. The section
  // therefore brings its own two leading newlines, and with no types it returns nothing at all, so
  // that no bare heading or gap is left behind.
  if (types.empty()) return {};
  std::vector<std::string> lines;
  lines.reserve(types.size());
  for (const auto& type : types)
    lines.push_back(fmt::format("- `{}` \u2014 {}", type.backend, type.display_name));
  return "\n\n## Available Agent Types for Spawning\n" + join(lines, "\n") +
         "\n\nUse `team_list_models` to query available models for each agent type before spawning.";
}

}  // namespace

std::string build_lead_prompt(const std::vector<TeamAgent>& agents,
                              const std::vector<AvailableAgentType>& types) {
  // Works on a copy, since the template is a shared constant. The names passed below must match
  // the placeholders in it letter for letter; a mismatch raises no error and leaves the `${...}`
  // text in the prompt.
  std::string out(kTemplate);
  replace_all(out, "${teammateList}", teammate_list(agents));
  replace_all(out, "${availableTypesSection}", types_section(types));
  // The placeholders from here on have no content but still have to be replaced, or their raw text
  // would reach the model.
  replace_all(out, "${availableAssistantsSection}", "");
  replace_all(out, "${workspaceSection}", "");
  replace_all(out, "${presetFormattingStepRule}", "");
  replace_all(out, "${presetFormattingImportantRule}", "");
  return out;
}

}  // namespace lead

}  // namespace mirbex::team::prompts
