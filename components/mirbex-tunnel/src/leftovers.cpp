// What a device left behind: listed from the application's leftover port and
// stopped one item after the other.

#include "mirbex/tunnel/leftovers.hpp"

#include <algorithm>

#include "mirbex/common/log.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel::leftovers {

namespace {

const common::ComponentLogger leftovers_logger{"mirbex_tunnel::service"};

// The rules the device left that are still in force; a listing the port
// cannot answer counts one failure and forgets nothing.
asio::awaitable<void> rules_left_by(std::shared_ptr<remote::LeftoverPort> port, remote::AlwaysGrants& store,
                                    DeviceId device, Leftovers& out) {
  const std::vector<remote::AlwaysGrant> grants = store.of_device(device);
  if (grants.empty()) co_return;
  std::expected<std::vector<bool>, TunnelError> flags = std::unexpected(TunnelError::no_answer());
  flags = co_await always_admin::in_force(port, grants);
  if (!flags) {
    ++out.failed;
    co_return;
  }
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const auto& grant = grants[i];
    if (!(*flags)[i]) {
      store.forget_grant(grant);
      continue;
    }
    remote::PortResult<std::optional<std::string>> title = std::unexpected(remote::PortError::Internal);
    title = co_await port->session_title(grant.session);
    std::string shown = title && *title ? std::move(**title) : std::string();
    out.rules.push_back({grant.session, std::move(shown), grant.scope, grant.deny, grant.set_at});
  }
}

}  // namespace

asio::awaitable<std::expected<Leftovers, TunnelError>> device_leftovers(
    std::shared_ptr<const RemoteLeftovers> remote, DeviceId device, bool stored) {
  Leftovers out;
  const auto port = remote->port();
  if (!port) {
    out.failed = always_admin::rules_unread_without_port(*remote->grants(), device);
    if (out.failed == 0 && !stored) co_return std::unexpected(TunnelError::device_not_found());
    co_return out;
  }

  auto pairs = remote->initiators().of(device);
  std::ranges::sort(pairs);
  std::vector<remote::TurnRef> turns;
  turns.reserve(pairs.size());
  for (auto& [session, turn] : pairs) turns.push_back({std::move(session), std::move(turn)});
  remote::PortResult<std::vector<remote::LeftTurn>> running = std::vector<remote::LeftTurn>{};
  if (!turns.empty()) running = co_await port->running(std::move(turns));
  // running never fails; a failure would leave the turns out.
  if (running) out.turns = std::move(*running);

  remote::PortResult<std::vector<remote::LeftJob>> jobs = std::unexpected(remote::PortError::Internal);
  jobs = co_await port->jobs_approved_by(device);
  if (jobs) {
    out.jobs = std::move(*jobs);
  } else {
    ++out.failed;
  }

  co_await rules_left_by(port, *remote->grants(), device, out);

  if (out.turns.empty() && out.jobs.empty() && out.rules.empty() && out.failed == 0 && !stored)
    co_return std::unexpected(TunnelError::device_not_found());
  co_return out;
}

asio::awaitable<std::expected<Stopped, TunnelError>> stop_device_leftovers(
    std::shared_ptr<remote::LeftoverPort> port, std::shared_ptr<remote::AlwaysGrants> grants,
    Leftovers listing, std::vector<remote::AlwaysGrant> rules, DeviceId device, bool turns, bool jobs) {
  Stopped done;
  done.failed = listing.failed;
  if (turns) {
    for (const auto& turn : listing.turns) {
      remote::PortResult<bool> stopped = std::unexpected(remote::PortError::Internal);
      stopped = co_await port->stop_turn(turn.session_id, turn.turn_id);
      if (!stopped) {
        ++done.failed;
      } else if (*stopped) {
        ++done.turns;
      }
    }
  }
  if (jobs) {
    for (const auto& job : listing.jobs) {
      if (!job.enabled) continue;
      remote::PortResult<bool> disabled = std::unexpected(remote::PortError::Internal);
      disabled = co_await port->disable_job(job.job_id);
      if (!disabled) {
        ++done.failed;
      } else if (*disabled) {
        ++done.jobs;
      }
    }
  }
  for (auto& grant : rules) {
    remote::PortResult<remote::RuleRevoked> answer = std::unexpected(remote::PortError::Internal);
    answer = co_await always_admin::revoke_recorded(port, grants, std::move(grant));
    if (!answer || *answer == remote::RuleRevoked::NotVerified) {
      ++done.failed;
    } else if (*answer != remote::RuleRevoked::NotInForce) {
      ++done.rules;
    }
  }
  common::log_event(*leftovers_logger(), spdlog::level::info, "what a device left running was stopped",
                    {{"device", device.text().substr(0, 8)},
                     {"turns", done.turns},
                     {"jobs", done.jobs},
                     {"rules", done.rules},
                     {"failed", done.failed}});
  co_return done;
}

}  // namespace mirbex::tunnel::leftovers
