// team_send_message: ordinary messages inside an active team run, and the
// teammate's side of the shutdown handshake.
//
// "shutdown_approved" (trimmed) from a teammate that has an unanswered
// shutdown request of the current run is taken as its approval: the request
// is consumed, the tool answers at once and the teammate is removed half a
// second later by a task of the service. From anyone else (the lead, a
// teammate nobody asked to shut down, a request of an earlier run) it is an
// ordinary message. "shutdown_rejected: reason" answers the request too: the
// lead gets a notice and is woken.

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/team/limits.hpp"
#include "mirbex/team/mailbox.hpp"
#include "mirbex/team/mcp/dispatch.hpp"
#include "mirbex/team/mcp/tools.hpp"
#include "mirbex/team/scheduler.hpp"
#include "mirbex/team/service.hpp"

namespace mirbex::team::mcp {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

constexpr std::string_view kApproval = "shutdown_approved";
constexpr std::string_view kRefusal = "shutdown_rejected:";
constexpr auto kRemovalDelay = std::chrono::milliseconds(500);

// Holds the service weakly during the delay, so a waiting removal doesn't keep it alive, and takes
// its strings by value because it outlives the call that spawned it. A cancelled timer or a
// service that is gone ends it without removing the agent.
asio::awaitable<void> remove_after_approval(std::weak_ptr<TeamSessionService> service, std::string team_id,
                                            std::string slot_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRemovalDelay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto strong = service.lock();
  if (!strong) co_return;
  TeamResult<TeamAgent> removed;
  std::optional<std::string> as_owner;  // the running session's owner
  removed = co_await strong->remove_agent(team_id, slot_id, std::move(as_owner));
  if (removed) {
    common::log_event(*mcp_server_logger(), info, "agent fully removed after shutdown_approved",
                      {{"team_id", team_id}, {"slot_id", slot_id}});
  } else {
    common::log_event(*mcp_server_logger(), warn, "shutdown cleanup failed",
                      {{"team_id", team_id}, {"slot_id", slot_id}, {"error", removed.error().to_string()}});
  }
}

// Whether the caller's approval stands: a teammate with an unanswered
// request of the current run (consumed here).
asio::awaitable<bool> take_pending_request(std::shared_ptr<TeamSessionService> service, std::string team_id,
                                           std::string caller, std::shared_ptr<TeammateManager> scheduler) {
  // The request is consumed in the last step, so a missing session, an unknown caller, a lead or a
  // team without an active run leaves it untouched. A null service gives false, which lets approve
  // use its service pointer without a test.
  bool pending = false;
  auto session = service ? service->find_session(team_id) : nullptr;
  if (!session) co_return pending;
  TeamResult<TeamAgent> agent;
  agent = co_await scheduler->get_agent(caller);
  if (!agent || agent->role == TeammateRole::Lead) co_return pending;
  std::optional<std::string> run;
  run = co_await session->run_manager()->active_run_id();
  if (!run) co_return pending;
  pending = session->take_shutdown_request(caller, *run);
  co_return pending;
}

// A refusal when a recipient's mailbox is full; the first one found.
asio::awaitable<std::optional<std::string>> full_mailbox(std::string team_id,
                                                         const std::vector<std::string>& recipients,
                                                         std::shared_ptr<TeammateManager> scheduler) {
  // Looks at the recipients in order and stops at the first that can't take a message; a count
  // that fails refuses as well, with its own error text. recipients is taken by reference, so the
  // caller's vector has to outlive the wait.
  std::optional<std::string> refusal;
  for (const auto& recipient : recipients) {
    TeamResult<std::size_t> unread;
    unread = co_await scheduler->mailbox()->count_unread(team_id, recipient);
    if (!unread) {
      refusal = unread.error().to_string();
      break;
    }
    // The message about to be written isn't counted yet, hence >=: with a limit of 50, 49 unread
    // pass and 50 refuse.
    if (*unread >= limits::kMaxUnreadPerRecipient) {
      refusal = fmt::format(
          "Message not sent: agent '{}' has {} unread messages, the most a mailbox holds. It reads them in its "
          "next turn; send again after that.",
          recipient, *unread);
      break;
    }
  }
  co_return refusal;
}

// The approval reply: {"status":"shutdown_approved_received"}.
std::string approval_reply() { return R"({"status":"shutdown_approved_received"})"; }

// Called only after take_pending_request returned true, so service isn't null here. The removal is
// handed to a background task because the caller is the agent being removed and still needs its
// reply.
asio::awaitable<ToolOutcome> approve(std::shared_ptr<TeamSessionService> service, std::string team_id,
                                     std::string caller, std::shared_ptr<TeammateManager> scheduler) {
  common::log_event(*mcp_server_logger(), debug, "shutdown_approved intercepted", {{"from", caller}});
  scheduler->notify_shutdown_acknowledged(caller);
  // The service's own group is preferred; the session's is the substitute when there is none.
  auto tasks = service->tasks();
  if (!tasks) {
    if (auto session = service->find_session(team_id)) tasks = session->tasks();
  }
  if (tasks) {
    tasks->spawn(remove_after_approval(service, team_id, caller), "team-shutdown-removal");
  } else {
    common::log_event(*mcp_server_logger(), warn, "shutdown cleanup failed",
                      {{"team_id", team_id}, {"slot_id", caller}, {"error", "no background executor"}});
  }
  ToolOutcome out = approval_reply();
  co_return out;
}

// The request is consumed first, then the lead is told, then woken, so that a woken lead can find
// the notice.
asio::awaitable<ToolOutcome> refuse(std::weak_ptr<TeamSessionService> service, std::string team_id,
                                    std::string caller, std::string reason,
                                    std::shared_ptr<TeammateManager> scheduler) {
  ToolOutcome out;
  if (auto strong = service.lock()) {
    if (auto session = strong->find_session(team_id)) {
      std::optional<std::string> run;
      run = co_await session->run_manager()->active_run_id();
      // Whether a request was pending makes no difference: the refusal is passed on to the lead
      // either way.
      if (run) (void)session->take_shutdown_request(caller, *run);
    }
  }
  TeamResult<void> noticed;
  noticed = co_await scheduler->notify_shutdown_rejected(caller, reason);
  // A notice that fails is the tool's failure; a failed wake further down is only logged, because
  // the lead has its notice by then.
  if (!noticed) {
    out = std::unexpected(noticed.error().to_string());
    co_return out;
  }
  if (auto strong = service.lock()) {
    TeamResult<void> woken;
    woken = co_await strong->wake_leader_after_recovery_message(team_id, caller,
                                                                TeamWakeSource::ShutdownRejected);
    if (!woken) {
      common::log_event(*mcp_server_logger(), warn, "failed to apply shutdown_rejected wake policy",
                        {{"team_id", team_id},
                         {"slot_id", caller},
                         {"wake_source", "shutdown_rejected"},
                         {"error", woken.error().to_string()}});
    }
  }
  common::log_event(*mcp_server_logger(), debug, "shutdown_rejected handled",
                    {{"from", caller}, {"reason", reason}});
  out = "shutdown_rejected: " + reason;
  co_return out;
}

// The checks come before the write: target, service, active run and mailbox space can each refuse
// while no message has been written. After the write the recipients are woken one by one.
asio::awaitable<ToolOutcome> deliver(std::string team_id, std::string caller, SendMessageInput input,
                                     std::shared_ptr<TeammateManager> scheduler,
                                     std::weak_ptr<TeamSessionService> service) {
  ToolOutcome out;
  std::string target = "*";
  // "*" addresses the whole team and isn't looked up; anything else must resolve to a slot, or the
  // resolver's error is the answer.
  if (input.to != "*") {
    ToolOutcome resolved;
    resolved = co_await resolve_agent_target(scheduler, input.to);
    if (!resolved) co_return resolved;
    target = std::move(*resolved);
  }
  auto strong = service.lock();
  if (!strong) {
    out = std::unexpected(std::string("Team service not available; cannot wake target"));
    co_return out;
  }
  TeamResult<void> active;
  active = co_await strong->require_active_team_run_for_team_work(team_id);
  if (!active) {
    out = std::unexpected(active.error().to_string());
    co_return out;
  }
  std::vector<std::string> recipients;
  // This list serves the mailbox check and the wakes; the write itself gets the target, "*"
  // included. In a team of a, b and c a broadcast by a checks and wakes b and c.
  if (target == "*") {
    std::vector<TeamAgent> agents;
    agents = co_await scheduler->list_agents();
    for (const auto& agent : agents) {
      if (agent.slot_id != caller) recipients.push_back(agent.slot_id);
    }
  } else {
    recipients.push_back(target);
  }
  std::optional<std::string> full;
  // One full mailbox stops a broadcast as a whole, so it isn't written for some and refused for
  // others.
  full = co_await full_mailbox(team_id, recipients, scheduler);
  if (full) {
    out = std::unexpected(std::move(*full));
    co_return out;
  }
  actions::SendMessage action;
  action.to = target;
  action.message = input.message;
  const SchedulerAction wrapped = std::move(action);
  TeamResult<std::optional<std::string>> written;
  written = co_await scheduler->execute_action(caller, wrapped);
  if (!written) {
    out = std::unexpected(written.error().to_string());
    co_return out;
  }
  // Woken only after the write, so that the message is there when a recipient starts its turn. The
  // first wake that fails ends the loop and becomes the tool's error.
  for (const auto& recipient : recipients) {
    TeamResult<TeammateRole> woken;
    woken = co_await strong->wake_agent_for_team_work(team_id, recipient, TeamWakeSource::McpSendMessage);
    if (!woken) {
      out = std::unexpected(woken.error().to_string());
      co_return out;
    }
  }
  out = "Message sent to " + input.to;
  co_return out;
}

}  // namespace

// Tests the arguments, then the size, then the two handshake words; what is left goes to deliver.
// A refusal doesn't pass through deliver's checks for an active run and mailbox room.
asio::awaitable<ToolOutcome> exec_send_message(std::string team_id, std::string caller_slot_id,
                                               Json arguments, std::shared_ptr<TeammateManager> scheduler,
                                               std::weak_ptr<TeamSessionService> service) {
  ToolOutcome out;
  auto input = read_tool_input<SendMessageInput>(arguments);
  if (!input) {
    out = std::unexpected("Invalid params: " + input.error());
    co_return out;
  }
  // The limit is in bytes of the untrimmed text, so surrounding white space and multi-byte
  // characters count in full.
  if (input->message.size() > limits::kMaxMessageBytes) {
    out = std::unexpected(fmt::format(
        "Message not sent: it is {} bytes and a team message holds at most {} bytes. Send a shorter message, "
        "or write the details to a file in the workspace and send its path.",
        input->message.size(), limits::kMaxMessageBytes));
    co_return out;
  }
  // A view into input->message: it must not be used once input is moved into deliver, and the
  // refusal branch copies its reason out.
  const std::string_view trimmed = common::trim_white_space(input->message);
  // The whole trimmed text has to match: " shutdown_approved " does, "shutdown_approved now" is an
  // ordinary message.
  if (trimmed == kApproval) {
    auto strong = service.lock();
    bool pending = false;
    pending = co_await take_pending_request(strong, team_id, caller_slot_id, scheduler);
    if (pending) {
      out = co_await approve(strong, team_id, caller_slot_id, scheduler);
      co_return out;
    }
    // No return here: the text goes on to deliver unchanged.
    common::log_event(*mcp_server_logger(), info,
                      "shutdown_approved without a pending shutdown request; delivered as a message",
                      {{"team_id", team_id}, {"slot_id", caller_slot_id}});
  } else if (trimmed.size() >= kRefusal.size() && trimmed.starts_with(kRefusal)) {
    // "shutdown_rejected:  still testing " gives the reason "still testing"; nothing after the
    // colon gives an empty reason.
    std::string reason(common::trim_white_space(trimmed.substr(kRefusal.size())));
    out = co_await refuse(service, team_id, caller_slot_id, std::move(reason), scheduler);
    co_return out;
  }
  out = co_await deliver(team_id, caller_slot_id, std::move(*input), scheduler, service);
  co_return out;
}

}  // namespace mirbex::team::mcp
