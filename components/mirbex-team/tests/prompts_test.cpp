// The texts a team's agents are told: the wake payload byte for byte, the
// teammate prompt, and the lead prompt's fixed lines and filled placeholders.

#include "mirbex/team/prompts.hpp"

#include <gtest/gtest.h>

namespace mirbex::team {
namespace {

TeamAgent agent(std::string slot, std::string name, TeammateRole role, std::string backend,
                std::optional<TeammateStatus> status = std::nullopt) {
  return TeamAgent{std::move(slot), std::move(name), role,         "c-" + slot, std::move(backend), "m",
                   std::nullopt,    status,          std::nullopt, std::nullopt};
}

MailboxMessage message(std::string from, MailboxMessageType type, std::string content,
                       std::optional<std::string> summary = std::nullopt) {
  MailboxMessage m;
  m.from_agent_id = std::move(from);
  m.msg_type = type;
  m.content = std::move(content);
  m.summary = std::move(summary);
  return m;
}

TEST(WakePayload, EmptyMailAndBoardForTheLead) {
  const auto text = prompts::build_wake_payload(agent("l", "Lead", TeammateRole::Lead, "claude"), {}, {});
  EXPECT_EQ(
      text,
      "> Role reminder: you are the team leader. Coordinate and delegate via the `team_*` tools. Do NOT do "
      "the implementation work yourself, and do not duplicate work a teammate already has.\n\n"
      "## New Messages\n\nNo new messages.\n\n"
      "## Current Task Board\n\nNo tasks on the board.\n\n"
      "You are **Lead** (role: lead). Proceed with your work.\n");
}

TEST(WakePayload, MessagesAndTasksForATeammate) {
  TeamTask short_id;
  short_id.id = "abc";
  short_id.subject = "a | b";
  TeamTask long_id;
  long_id.id = "0123456789abcdef-0123-4567-89ab-cdef01234567";
  long_id.subject = "Build";
  long_id.status = TaskStatus::InProgress;
  long_id.owner = "s1";
  long_id.blocked_by = {"t1", "t2"};
  const auto text =
      prompts::build_wake_payload(agent("s1", "Ada", TeammateRole::Teammate, "codex"), {short_id, long_id},
                                  {message("lead", MailboxMessageType::Message, "do it\nnow", "sum"),
                                   message("user", MailboxMessageType::ShutdownRequest, "bye")});
  EXPECT_EQ(
      text,
      "> Role reminder: you are a teammate. Do the work assigned to you and report back to the lead with "
      "`team_send_message`. Do not reassign work to other teammates.\n\n"
      "## New Messages\n\n"
      "- From `lead` [message]: do it\nnow\n"
      "  Summary: sum\n"
      "- From `user` [shutdown_request]: bye\n"
      "\n"
      "## Current Task Board\n\n"
      "| ID | Subject | Status | Owner | Blocked By |\n"
      "|---|---|---|---|---|\n"
      "| abc\u2026 | a | b | pending | - | - |\n"
      "| 01234567\u2026 | Build | in_progress | s1 | t1, t2 |\n"
      "\n"
      "You are **Ada** (role: teammate). Proceed with your work.\n");
}

TEST(TeammatePrompt, NamesTheTeamAndTheSlot) {
  EXPECT_EQ(
      prompts::build_teammate_prompt(agent("s1", "Ada", TeammateRole::Teammate, "codex"), "Alpha"),
      "You are **Ada**, a Teammate Agent in team \"Alpha\". Your slot ID is `s1`.\n\n"
      "## Your Role\n\n"
      "You execute tasks assigned by the Lead Agent. Focus on completing your assigned work thoroughly and "
      "reporting back.\n\n"
      "## Communication Protocol\n\n"
      "- Use `team_send_message` to report progress or ask questions to the Lead.\n"
      "- Use `team_task_update` to update task status as you work (pending \u2192 in_progress \u2192 "
      "completed).\n"
      "- When your assigned work is done, send an idle notification. The system will notify the Lead.\n"
      "- If you receive a `shutdown_request`, finish any critical work, then respond with "
      "\"shutdown_approved\" or \"shutdown_rejected: <reason>\".\n\n");
}

TEST(LeadPrompt, QuotedLinesAndFilledPlaceholders) {
  const std::vector<TeamAgent> agents = {
      agent("l", "Lead", TeammateRole::Lead, "claude", TeammateStatus::Working),
      agent("s1", "Ada", TeammateRole::Teammate, "codex")};
  const auto text = prompts::build_lead_prompt("Alpha", agents, {{"claude", "Claude"}, {"mirbex", "Mirbex"}});
  EXPECT_TRUE(text.starts_with("Team: \"Alpha\"\n\n# You are the Team Leader\n")) << text.substr(0, 80);
  EXPECT_EQ(text.find("${"), std::string::npos);
  for (const char* line : {
           "\n## Your Role\n\nYou coordinate a team of AI agents. You do NOT do implementation "
           "work\nyourself. You "
           "break down tasks, assign them to teammates, and synthesize\nresults.\n\n## Conversation Style\n",
           "\n## Your Teammates\n\n- Lead (claude, status: working)\n- Ada (codex, status: unknown)\n\n"
           "## Available Agent Types for Spawning\n- `claude` \u2014 Claude\n- `mirbex` \u2014 Mirbex\n\n"
           "Use `team_list_models` to query available models for each agent type before spawning.\n\n",
           "You MUST use the `team_*` MCP tools for ALL team coordination.",
           "Use `team_members` and `team_task_list` to check current team state.",
           "results).\n7. ",
           "9. End your turn after the proposal. Do NOT call team_spawn_agent in that same turn\n",
           "\n   - Exception: If the message contains a [SYSTEM NOTE] indicating the user has already "
           "confirmed the "
           "lineup, skip the proposal step and proceed directly to spawning all listed teammates",
           "- You MUST use the exact model ID strings returned by team_list_models \u2014 never shorten or "
           "invent "
           "model names",
           "When fixing bugs: **locate the problem \u2192 fix the problem \u2192 types/code style last**.",
           "Do NOT prioritize type errors or code style issues unless they affect runtime behavior.",
           "Teammates go idle after every turn \u2014 this is completely normal and expected.",
           "## Sequencing Dependent Work (CRITICAL \u2014 avoid teammate timeouts)",
           "## Shutting Down Teammates",
           "## Important Rules\n",
           "\n- \n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(
      text.ends_with("\n- Be patient with idle teammates \u2014 idle means waiting for input, not done"));

  // No agents and no types: the placeholder text and no types section.
  const auto bare = prompts::lead::build_lead_prompt({}, {});
  EXPECT_NE(
      bare.find("\n(no teammates yet \u2014 propose the lineup to the user first, then use team_spawn_agent "
                "only after they confirm or explicitly ask you to create teammates immediately)\n\n## Team"),
      std::string::npos);
  EXPECT_EQ(bare.find("Available Agent Types"), std::string::npos);
}

}  // namespace
}  // namespace mirbex::team
