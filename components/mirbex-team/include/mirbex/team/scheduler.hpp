#pragma once
// The scheduler of one running team: its agent slots with their statuses,
// lookups, adding, renaming and removing slots, the idle notice a teammate
// leaves for the lead, the all-settled rule that names the lead to wake, and
// the scheduler actions the team tools ask for.
//
// The slot table sits behind one fair asynchronous mutex. Every operation
// takes it briefly (at most once per step) and never holds it across a
// mailbox or repository call; lookups copy what they give. mark_idle is not
// atomic as a whole: two teammates going idle together may both name the
// lead, and each caller then asks for a wake of it.
//
// Statuses: every slot starts idle; the turn sets working, the event loop
// sets error for a failed turn and mark_idle sets idle at the end of every
// turn. The all-settled rule runs only when a teammate goes idle: the lead
// is named when no teammate is working, thinking or using a tool and the
// lead itself is idle.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/async/mutex.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/team/events.hpp"
#include "mirbex/team/mailbox.hpp"
#include "mirbex/team/task_board.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::team {

// One entry of the slot table.
struct AgentSlot {
  TeamAgent agent;         // its status kept equal to `status` by set_status
  bool first_turn = true;  // cleared by the slot's first wake
  TeammateStatus status = TeammateStatus::Idle;
};

// The actions of the team tools, applied by TeammateManager::execute_action
// on behalf of an acting slot.
namespace actions {
// A message to a slot, or to every other slot for "*".
struct SendMessage {
  std::string to;
  std::string message;
};
struct CreateTask {
  std::string subject;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::vector<std::string> blocked_by;
};
// `status` as the agent gave it: only the four exact texts change it.
struct UpdateTask {
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> blocked_by;
};
// Logged only: the team session spawns teammates.
struct SpawnAgent {
  std::string name;
  std::string role;
  std::string backend;
};
struct MarkIdle {
  std::optional<std::string> summary;
};
// The lead asks a teammate to shut down.
struct ShutdownAgent {
  std::string slot_id;
  std::optional<std::string> reason;
};
struct RenameAgent {
  std::string slot_id;
  std::string new_name;
};
}  // namespace actions

using SchedulerAction =
    std::variant<actions::SendMessage, actions::CreateTask, actions::UpdateTask, actions::SpawnAgent,
                 actions::MarkIdle, actions::ShutdownAgent, actions::RenameAgent>;

namespace scheduler {
// For comparing agent names: trimmed of Unicode white space, freed of
// control characters (U+0000-U+001F, U+007F-U+009F), trimmed again, and
// lower-cased by the Unicode mapping.
std::string normalize_name(std::string_view name);
}  // namespace scheduler

class TeammateManager {
 public:
  // Every agent starts idle (its record's status too). `owner_id`: the user
  // the team belongs to, carried by its events.
  TeammateManager(std::string team_id, std::vector<TeamAgent> agents, std::shared_ptr<Mailbox> mailbox,
                  std::shared_ptr<TaskBoard> task_board, std::shared_ptr<realtime::EventBroadcaster> events,
                  std::optional<std::string> owner_id = std::nullopt);

  const std::string& team_id() const { return team_id_; }
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }
  const std::shared_ptr<TaskBoard>& task_board() const { return task_board_; }
  const std::shared_ptr<const TeamEventEmitter>& emitter() const { return emitter_; }

  boost::asio::awaitable<TeamResult<TeamAgent>> get_agent(std::string slot_id);
  // In no defined order.
  boost::asio::awaitable<std::vector<TeamAgent>> list_agents();
  boost::asio::awaitable<std::optional<std::string>> find_lead_slot_id();
  // Oldest first; a task row that cannot be read is left out with a warning.
  boost::asio::awaitable<TeamResult<std::vector<TeamTask>>> list_tasks();
  // Publishes "team.agentStatusChanged", also for an unchanged status.
  boost::asio::awaitable<TeamResult<void>> set_status(std::string slot_id, TeammateStatus status);
  // Sets the slot idle; for a teammate, leaves an idle notice in the lead's
  // mailbox and runs the all-settled rule. The lead's slot id when the lead
  // is to be woken.
  boost::asio::awaitable<TeamResult<std::optional<std::string>>> mark_idle(
      std::string slot_id, std::optional<std::string> summary);
  // Applies the actions (a MarkIdle only keeps its summary), then mark_idle.
  boost::asio::awaitable<TeamResult<std::optional<std::string>>> finalize_turn(
      std::string slot_id, std::vector<SchedulerAction> actions);
  // Adds or replaces the slot (first-turn mark set, slot status idle, the
  // record keeps its status); publishes "team.agentSpawned".
  boost::asio::awaitable<void> add_agent(TeamAgent agent);
  // Publishes "team.agentRemoved"; the removed slot's conversation id.
  boost::asio::awaitable<TeamResult<std::string>> remove_agent(std::string slot_id);
  boost::asio::awaitable<TeamResult<void>> rename_agent(std::string slot_id, std::string new_name);
  void notify_shutdown_acknowledged(std::string_view slot_id) const;
  // Tells the lead (by mail) that a teammate declined to shut down; nothing
  // without a lead or when the lead itself declined.
  boost::asio::awaitable<TeamResult<void>> notify_shutdown_rejected(std::string slot_id, std::string reason);
  // The slot's first-turn mark, cleared by the reading (false for an
  // unknown slot).
  boost::asio::awaitable<bool> take_first_turn(std::string slot_id);
  // The mark without clearing it.
  boost::asio::awaitable<bool> peek_first_turn(std::string slot_id);

  // Applies one action for the acting slot `from`. A slot id only after
  // MarkIdle, when the lead is to be woken.
  boost::asio::awaitable<TeamResult<std::optional<std::string>>> execute_action(
      std::string from, const SchedulerAction& action);

 private:
  boost::asio::awaitable<TeamResult<void>> handle_send_message(std::string from,
                                                               const actions::SendMessage& action);
  boost::asio::awaitable<TeamResult<void>> handle_shutdown_agent(std::string from,
                                                                 const actions::ShutdownAgent& action);
  boost::asio::awaitable<std::optional<std::string>> maybe_wake_leader_when_all_idle();

  std::string team_id_;
  std::shared_ptr<const TeamEventEmitter> emitter_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<TaskBoard> task_board_;
  common::async::Mutex lock_;
  std::map<std::string, AgentSlot> slots_;  // guarded by lock_
};

}  // namespace mirbex::team
