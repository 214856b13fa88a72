#pragma once
// The texts a team's agents learn their role and their work from: the wake
// payload sent with every turn, and the teammate's and the lead's system
// prompts sent once, in front of it, on a slot's first turn. Pure functions;
// nothing in the inputs is escaped or shortened.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/team/types.hpp"

namespace mirbex::team::prompts {

// One line of the lead prompt's list of agent types it may spawn.
struct AvailableAgentType {
  std::string backend;  // what team_spawn_agent takes as agent type
  std::string display_name;
};

// Role reminder, the new mail, the task board and a closing line naming the
// agent. `messages` are the ones this turn reads (see wake_mail_count);
// `unread_left` more wait in the mailbox and the prompt says so. The board
// is cut at limits::kWakeBoardBudget bytes, with a line counting the tasks
// left out.
std::string build_wake_payload(const TeamAgent& agent, const std::vector<TeamTask>& tasks,
                               const std::vector<MailboxMessage>& messages, std::size_t unread_left = 0);

// How many of the unread messages (oldest first) one turn's prompt takes:
// as many as fit limits::kWakeMailBudget, and at least the first.
std::size_t wake_mail_count(const std::vector<MailboxMessage>& unread);

std::string build_teammate_prompt(const TeamAgent& agent, std::string_view team_name);

// "Team: \"{name}\"\n\n" and the filled lead template.
std::string build_lead_prompt(std::string_view team_name, const std::vector<TeamAgent>& agents,
                              const std::vector<std::pair<std::string, std::string>>& available_types);

namespace lead {
// The lead template with its placeholders filled.
std::string build_lead_prompt(const std::vector<TeamAgent>& agents,
                              const std::vector<AvailableAgentType>& types);
}  // namespace lead

}  // namespace mirbex::team::prompts
