#pragma once
// How much one agent of a team may put on the others. An agent is one model
// among several and a model can loop: every limit below is checked where the
// agent's tool call writes, and a call past it is refused with a text the
// agent reads (a tool error), so nothing is half written.
//
// Sizes are bytes of UTF-8 text.
//
// - Mailbox: a message an agent sends holds at most kMaxMessageBytes; a slot
//   holds at most kMaxUnreadPerRecipient unread messages, past which a send
//   to it is refused until it has read them. Messages the user writes and the
//   system's notices are never refused.
// - Wake prompt: the new-messages section of one turn's prompt holds at most
//   kWakeMailBudget bytes of messages, oldest first; the messages that do not
//   fit stay unread in the mailbox and come in the slot's next turn (the
//   prompt says how many wait). The oldest message always goes in whole, even
//   when it alone is larger (only a user's message can be). The task-board
//   section holds at most kWakeBoardBudget bytes; the tasks left out are
//   counted in it and `team_task_list` shows them.
// - Task board: a subject holds at most kMaxTaskSubjectBytes, a description
//   kMaxTaskDescriptionBytes, an owner kMaxTaskOwnerBytes, a dependency list
//   kMaxTaskDependencies ids of at most kMaxTaskIdBytes; a team holds at most
//   kMaxTasksPerTeam tasks. With these the answer of `team_task_list` fits
//   one frame even when every character needs escaping (about 5.5 MiB at
//   worst against the 10 MiB frame limit; a test checks it).
// - Spawns: a team holds at most kMaxTeammates teammates besides its lead.
//   Each agent that runs starts its own processes (the agent's program, its
//   process guard, its tool servers: some six descriptors and two processes
//   each), so a new team is made with at most kMaxTeamAgents agents, the lead
//   and its teammates, whatever road creates it.

#include <cstddef>

namespace mirbex::team::limits {

inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} * 1024;
inline constexpr std::size_t kMaxUnreadPerRecipient = 200;

inline constexpr std::size_t kWakeMailBudget = std::size_t{128} * 1024;
inline constexpr std::size_t kWakeBoardBudget = std::size_t{32} * 1024;

inline constexpr std::size_t kMaxTaskSubjectBytes = 512;
inline constexpr std::size_t kMaxTaskDescriptionBytes = std::size_t{4} * 1024;
inline constexpr std::size_t kMaxTaskOwnerBytes = 128;
inline constexpr std::size_t kMaxTaskDependencies = 32;
inline constexpr std::size_t kMaxTaskIdBytes = 64;
inline constexpr std::size_t kMaxTasksPerTeam = 100;

inline constexpr std::size_t kMaxTeammates = 16;
inline constexpr std::size_t kMaxTeamAgents = kMaxTeammates + 1;

}  // namespace mirbex::team::limits
