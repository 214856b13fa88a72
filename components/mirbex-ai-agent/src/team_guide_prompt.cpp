/*
 * Assembles the prompt text that tells an agent working alone when it may offer the user a Team
 * and how to set one up. The text is one template with names in braces; the building function
 * copies it and puts a constant block in for each name, then the backend's name as the Leader's
 * type. A separate check tells which backends are in the guide's list, but the builder does not
 * ask it, so that decision is the caller's. Everything here is local or constant, so calls do not
 * affect one another.
 */
#include "mirbex/ai_agent/team_guide_prompt.hpp"

#include <array>

namespace mirbex::ai_agent {

namespace {

// Each name in braces has to be spelled as in build_solo_team_guide_prompt, letter by letter; one
// that differs stays in the text with its braces, and nothing reports it. The raw string ends only
// at its GUIDE delimiter, so quotes, backticks and pipes need no escaping.
constexpr std::string_view kTemplate = R"GUIDE(## Team Mode

You can create a multi-agent Team for the user.

### Default behavior
{solo_default_rule}

### Only bring up Team in either of these cases
1. The user explicitly wants a Team or multiple agents:
{explicit_team_request_criteria}
2. The task is exceptionally complex and you genuinely believe one agent is unlikely to handle it well alone:
{extreme_complexity_criteria}

### Otherwise stay solo and do not mention Team
{stay_solo_criteria}

If case 2 applies, ask at most once whether the user wants to bring in a Team. Keep it brief and optional. If the user says no, ignores it, or prefers solo help, continue solo and do not mention Team again.

### How to proceed when Team is requested or approved (STRICT — follow every step, do NOT skip)
1. FIRST call `mirbex_list_models` to check available models for each agent type you plan to use.
2. Explain in one sentence why the Team setup helps this task.
3. Present a team configuration table: role name, responsibility, agent type, and recommended model (from mirbex_list_models results) for each member. Match each member's Type to the role's work — pick from the agent types mirbex_list_models returned (e.g. image or design work → gemini; coding → claude or codex). Do NOT default every member to your own engine. Example format:
   | Role | Responsibility | Type | Model |
   | Leader | Coordinate and review | {leader_cell} | (default) |
   | Developer | Implement features | claude | (model from list) |
   | Designer | Generate images | gemini | (model from list) |
4. **Output the table as a normal text message and END YOUR TURN.** Do NOT call `mirbex_create_team` or any other tool (including ask_user) in this turn. Wait for the user to reply in their next message with explicit confirmation (e.g. "ok", "go ahead", "确认") before proceeding.
5. After user confirms → call `mirbex_create_team`. The summary MUST include both the goal and the confirmed team configuration. (The system automatically sets the correct agent type — you do NOT need to pass agentType.)
6. After `mirbex_create_team` returns → you ARE now the team Leader. The system navigates to the team page automatically. **Immediately** use `team_spawn_agent` to create each teammate from the confirmed configuration table. Then use `team_send_message` to assign initial tasks to each spawned teammate. Do NOT end your turn until all teammates are spawned and tasked.
7. User declines or wants changes → adjust or proceed solo. Do not mention Team again unless the user asks.

### Tool constraint
Before team creation: use **only** `mirbex_create_team` and `mirbex_list_models`. After `mirbex_create_team` succeeds: use team tools (`team_spawn_agent`, `team_send_message`, `team_members`, `team_task_create`, etc.) to manage your team.)GUIDE";

constexpr std::string_view kSoloDefaultRule =
    "Handle the task yourself in the current chat by default. Do NOT proactively recommend Team just because "
    "the "
    "work spans multiple files, takes multiple rounds, or would benefit from specialization.";

constexpr std::string_view kExplicitTeamRequestCriteria =
    "- The user explicitly asks to create a Team\n"
    "- The user explicitly asks for multiple agents, teammates, or parallel workers\n"
    "- The user says they want to pull in a Team before starting";

constexpr std::string_view kExtremeComplexityCriteria =
    "- The task is so large, risky, or specialized that one agent is unlikely to complete it well alone\n"
    "- The work needs substantial parallel role separation that cannot be reasonably handled in a normal "
    "solo "
    "workflow\n"
    "- This bar is very high: if you can handle the task yourself, stay solo";

constexpr std::string_view kStaySoloCriteria =
    "- Greetings, casual conversation, or general questions\n"
    "- Single-point tasks: one question, one file, one fix, one translation, one explanation\n"
    "- Normal coding, writing, research, or analysis tasks that one agent can handle with some effort\n"
    "- Any task you can reasonably complete yourself, even if it takes multiple turns";

// Replaces in place and goes on searching behind the inserted text, so a replacement that itself
// contains the searched name cannot loop. The searched text must not be empty: an empty one is
// found at every position, and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Compares whole names with their case: "codex" is found, "Codex" and a longer name such as
// "codex-cli" are not.
bool is_solo_team_guide_backend(std::string_view backend) {
  static constexpr std::array<std::string_view, 5> kBackends = {"claude", "codex", "codebuddy", "gemini",
                                                                "mirbex"};
  for (const auto name : kBackends) {
    if (name == backend) return true;
  }
  return false;
}

std::string build_solo_team_guide_prompt(std::string_view backend) {
  std::string text(kTemplate);
  replace_all(text, "{solo_default_rule}", kSoloDefaultRule);
  replace_all(text, "{explicit_team_request_criteria}", kExplicitTeamRequestCriteria);
  replace_all(text, "{extreme_complexity_criteria}", kExtremeComplexityCriteria);
  replace_all(text, "{stay_solo_criteria}", kStaySoloCriteria);
  // Put in last, so that braces inside a backend's name are not taken for one of the names above.
  // With "gemini" the table row reads "| Leader | Coordinate and review | gemini | (default) |";
  // an empty backend gives "claude" there.
  replace_all(text, "{leader_cell}", backend.empty() ? std::string_view("claude") : backend);
  return text;
}

}  // namespace mirbex::ai_agent
