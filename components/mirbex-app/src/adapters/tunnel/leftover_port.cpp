// The leftover port: turns, jobs and always rules a removed phone left
// behind, answered from the conversation and scheduled-job services.

#include "adapters/tunnel/leftover_port.hpp"

#include <algorithm>

#include "mirbex/common/log.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/cron/service.hpp"
#include "adapters/tunnel/engine_config.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/log.hpp"
#include "adapters/tunnel/mapping.hpp"
#include "adapters/tunnel/turn_stop.hpp"
#include "adapters/tunnel/visibility.hpp"

namespace asio = boost::asio;

namespace mirbex::app::tunnel_adapters {

namespace {

using remote::PortError;
using remote::PortResult;
// Unchanged and values outside the enum both end as NotVerified, so a revocation is reported as
// done only when the service said so.
remote::RuleRevoked rule_revoked_of(conversation::RevokeAlwaysResult result) {
  switch (result) {
    case conversation::RevokeAlwaysResult::Revoked:
      return remote::RuleRevoked::Revoked;
    case conversation::RevokeAlwaysResult::StillApproved:
      return remote::RuleRevoked::RevokedStillApproved;
    case conversation::RevokeAlwaysResult::NotInForce:
      return remote::RuleRevoked::NotInForce;
    case conversation::RevokeAlwaysResult::Unchanged:
      break;
  }
  return remote::RuleRevoked::NotVerified;
}

}  // namespace

// Reads the conversation afresh on each call and maps it with session_of, so title and flag follow
// the same rules as the session list entry. A failed read, an absent conversation and one the user
// may not see all return the default value, whose flag is true.
asio::awaitable<TitleAndUnasked> TunnelLeftovers::title_and_unasked(std::string session_id) const {
  std::expected<std::optional<conversation::RemoteConversation>, conversation::ConversationError> view =
      std::nullopt;
  view = co_await deps_.conversations->remote_get(deps_.user_id, std::move(session_id));
  if (!view) {
    // Called for its log line; the port error is dropped because this method has no failure to
    // return.
    static_cast<void>(errors::conversation_error("remote_get", view.error()));
    co_return TitleAndUnasked{};
  }
  if (!*view) co_return TitleAndUnasked{};
  const conversation::RemoteConversation& found = **view;
  const auto shown = visibility::visible(found.row, deps_.user_id);
  if (!shown) co_return TitleAndUnasked{};
  // The engine settings are consulted only for a "mirbex" conversation with a stored mode of
  // "default"; for other modes auto_approve_of already answers true, and for other types it
  // ignores this flag.
  const bool unasked = found.row.type == "mirbex" &&
                       found.mode.kind == conversation::RemoteMode::Kind::Stored &&
                       found.mode.mode == "default" && engine_config::runs_unasked_from_start("default");
  // The pending count is passed as 0 because only title and auto_approve are taken from the
  // result.
  const remote::Session session = mapping::session_of(found, shown->scheduled, 0, deps_.work_dir, unasked);
  co_return TitleAndUnasked{session.title, session.auto_approve};
}

remote::PortTask<std::vector<remote::LeftTurn>> TunnelLeftovers::running(std::vector<remote::TurnRef> turns) {
  const auto& state = *deps_.conversations->runtime_state();
  std::vector<remote::LeftTurn> out;
  for (auto& turn : turns) {
    // Keeps a turn only while its session still runs that very turn; a session that has moved on
    // to a newer turn is left out.
    if (state.active_turn_id_for(turn.session_id) != turn.turn_id) continue;
    TitleAndUnasked shown;
    // The session id is copied here because it is moved into the result afterwards.
    shown = co_await title_and_unasked(turn.session_id);
    out.push_back(
        {std::move(turn.session_id), std::move(turn.turn_id), std::move(shown.title), shown.auto_approve});
  }
  co_return out;
}

// The counterpart of running, but it uses the checked lookup: one unreadable state fails the whole
// call, so no turn is reported as ended merely because its state could not be read.
remote::PortTask<std::vector<remote::TurnRef>> TunnelLeftovers::ended(std::vector<remote::TurnRef> turns) {
  const auto& state = *deps_.conversations->runtime_state();
  std::vector<remote::TurnRef> out;
  for (auto& turn : turns) {
    const auto active = state.active_turn_id_checked(turn.session_id);
    if (!active) co_return std::unexpected(PortError::Internal);
    // A session with a different active turn counts as ended for the old one: asked about t1 while
    // t2 runs, t1 is returned.
    if (*active != turn.turn_id) out.push_back(std::move(turn));
  }
  co_return out;
}

remote::PortTask<bool> TunnelLeftovers::stop_turn(std::string session_id, std::string turn_id) {
  const auto& state = *deps_.conversations->runtime_state();
  // A stop already under way for this turn is not started twice; false tells the caller that this
  // call stopped nothing. The turn is compared first so that the cancelling of another turn in the
  // session does not count.
  if (state.active_turn_id_for(session_id) == turn_id && state.is_cancelling(session_id)) co_return false;
  // Starts as a failure, so the result is never a success unless the awaited stop produced one.
  PortResult<bool> stopped = std::unexpected(PortError::Internal);
  TurnStop turn_stop{deps_.conversations, deps_.conversations->runtime_state(), deps_.task_manager,
                     deps_.user_id, deps_.executor};
  stopped = co_await stop_named_turn(std::move(turn_stop), session_id, turn_id);
  if (stopped) co_return *stopped;
  // A turn whose conversation is gone has nothing left to stop.
  if (stopped.error() == PortError::NotFound) co_return false;
  common::log_event(
      *adapters_logger(), spdlog::level::warn, "a turn a device started could not be stopped",
      {{"session_id", session_id}, {"turn_id", turn_id}, {"error", static_cast<int>(stopped.error())}});
  co_return std::unexpected(stopped.error());
}

remote::PortTask<std::vector<remote::LeftJob>> TunnelLeftovers::jobs_approved_by(
    mirbex::tunnel::DeviceId device) {
  std::expected<std::vector<db::CronJobRow>, cron::CronError> rows = std::vector<db::CronJobRow>{};
  rows = co_await deps_.cron->jobs_approved_by(device.text());
  if (!rows) {
    // The warning carries the service's full error text, while cron_error adds its debug line with
    // the kind only and picks the answer.
    common::log_event(*adapters_logger(), spdlog::level::warn,
                      "the jobs a device approved could not be listed",
                      {{"error", rows.error().to_string()}});
    co_return std::unexpected(errors::cron_error("jobs_approved_by", rows.error()));
  }
  std::vector<remote::LeftJob> jobs;
  jobs.reserve(rows->size());
  // Rows are moved from one by one; the list is local and not read again.
  for (auto& row : *rows)
    jobs.push_back({std::move(row.id), std::move(row.name), row.enabled, row.next_run_at});
  co_return jobs;
}

remote::PortTask<bool> TunnelLeftovers::disable_job(std::string job_id) {
  std::expected<bool, cron::CronError> disabled = false;
  disabled = co_await deps_.cron->disable_job(job_id);
  if (!disabled) {
    common::log_event(*adapters_logger(), spdlog::level::warn,
                      "a job a device approved could not be disabled",
                      {{"job_id", job_id}, {"error", disabled.error().to_string()}});
    co_return std::unexpected(errors::cron_error("disable_job", disabled.error()));
  }
  // The service's own flag is passed on, so false is a normal answer and not a failure.
  co_return *disabled;
}

remote::PortTask<std::vector<bool>> TunnelLeftovers::always_in_force(
    std::vector<remote::AlwaysGrant> grants) {
  // Holds one flag for each grant in the order given, which lets the caller match them by
  // position.
  std::vector<bool> flags;
  flags.reserve(grants.size());
  for (const auto& grant : grants) {
    const auto state = deps_.conversations->always_in_force(grant.session);
    const std::string_view category = remote::word(grant.scope);
    // Both the grant number and the category must match. If a session now holds grant 5 and the
    // phone gave grant 4, the flag is false even when the category is the same. A session with no
    // state also gives false.
    flags.push_back(state && state->first == grant.grant &&
                    std::ranges::find(state->second, category) != state->second.end());
  }
  co_return flags;
}

remote::PortTask<remote::RuleRevoked> TunnelLeftovers::revoke_always(std::string session_id,
                                                                     remote::AlwaysScope scope,
                                                                     std::uint64_t grant) {
  // The grant number goes along with the category, so the service can tell this grant from another
  // one for the same session.
  co_return rule_revoked_of(deps_.conversations->revoke_always(session_id, remote::word(scope), grant));
}

remote::PortTask<std::optional<std::string>> TunnelLeftovers::session_title(std::string session_id) {
  TitleAndUnasked shown;
  // An unreadable session still yields a title, an empty one, rather than no value.
  shown = co_await title_and_unasked(std::move(session_id));
  co_return std::move(shown.title);
}

}  // namespace mirbex::app::tunnel_adapters
