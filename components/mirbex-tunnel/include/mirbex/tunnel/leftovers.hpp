#pragma once
// What paired phones left behind on the desktop, and the always rules they
// granted, as the desktop user administers them: list a device's leftovers
// (turns it started that still run, jobs it approved, always rules it
// granted that are still in force) and stop them; list the always rules in
// force and take one back. Also for a device that is no longer stored.
//
// The tunnel knows only ids; every question about a conversation or a job
// goes to the application's leftover port, which comes with the remote
// interface when remote control starts (a promise until then):
//
//   auto port = std::make_shared<common::Late<remote::LeftoverPort>>();
//   auto remote = std::make_shared<RemoteLeftovers>(streams->always_grants(), streams->initiators(), port);
//   port->fulfil(adapters_leftover_port);             // at the start; once
//   auto listed = co_await leftovers::device_leftovers(remote, device, stored);
//   auto rules = co_await always_admin::rules_in_force(remote, std::nullopt);
//
// Nothing here keeps state of its own; listings drop the records of always
// rules the port reports no longer in force.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/late.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/remote/always_grants.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/initiators.hpp"

namespace mirbex::tunnel {

// What the leftover and always-rule operations reach of the remote
// interface. Thread-safe.
class RemoteLeftovers {
 public:
  RemoteLeftovers(std::shared_ptr<remote::AlwaysGrants> grants, rpc::TurnInitiators initiators,
                  std::shared_ptr<const common::Late<remote::LeftoverPort>> port)
      : grants_(std::move(grants)), initiators_(std::move(initiators)), port_(std::move(port)) {}
  // No grants, no turns, no port (what the routes see before the remote
  // interface exists).
  RemoteLeftovers() : grants_(std::make_shared<remote::AlwaysGrants>()) {}

  // The port once its promise is kept; none before.
  std::shared_ptr<remote::LeftoverPort> port() const { return port_ ? port_->get() : nullptr; }
  const std::shared_ptr<remote::AlwaysGrants>& grants() const { return grants_; }
  const rpc::TurnInitiators& initiators() const { return initiators_; }

 private:
  std::shared_ptr<remote::AlwaysGrants> grants_;
  rpc::TurnInitiators initiators_;
  std::shared_ptr<const common::Late<remote::LeftoverPort>> port_;
};

namespace always_admin {

// An always rule as the desktop user sees it.
struct RuleView {
  std::string session_id;
  std::string device_ref;  // the first 8 characters of the device id text
  std::int64_t set_at = 0;
  bool deny = false;
  remote::AlwaysScope scope = remote::AlwaysScope::Exec;
  bool operator==(const RuleView&) const = default;
};

// A rule a device left behind that is still in force.
struct LeftRule {
  std::string session_id;
  std::string title;  // the session's title
  remote::AlwaysScope scope = remote::AlwaysScope::Exec;
  bool deny = false;
  std::int64_t set_at = 0;
  bool operator==(const LeftRule&) const = default;
};

// "allow_always" or "deny_always".
std::string_view decision_word(bool deny);

// Which of `grants` are still in force, one flag each; a port failure, or
// an answer of another length, is "a part of the backend could not answer".
boost::asio::awaitable<std::expected<std::vector<bool>, TunnelError>> in_force(
    std::shared_ptr<remote::LeftoverPort> port, std::vector<remote::AlwaysGrant> grants);

// The rules in force, of one session or of all, in the store's order; rules
// no longer in force are forgotten on the way. Without grants the port is not
// asked; with grants and no port, "a part of the backend could not answer".
boost::asio::awaitable<std::expected<std::vector<RuleView>, TunnelError>> rules_in_force(
    std::shared_ptr<const RemoteLeftovers> remote, std::optional<std::string> session_id);

// The first recorded grant of the session in the category, whatever its
// decision.
std::optional<remote::AlwaysGrant> rule_of(const remote::AlwaysGrants& grants, std::string_view session_id,
                                           remote::AlwaysScope scope);

// Asks the port to take the rule back; the record goes unless the port
// failed or could not verify it.
boost::asio::awaitable<remote::PortResult<remote::RuleRevoked>> revoke_recorded(
    std::shared_ptr<remote::LeftoverPort> port, std::shared_ptr<remote::AlwaysGrants> grants,
    remote::AlwaysGrant grant);

// revoke_recorded with its log line ("an always rule was to be taken back");
// a port failure is "a part of the backend could not answer".
boost::asio::awaitable<std::expected<remote::RuleRevoked, TunnelError>> take_back(
    std::shared_ptr<remote::LeftoverPort> port, std::shared_ptr<remote::AlwaysGrants> grants,
    remote::AlwaysGrant grant);

// The device's grants behind `rules` (same session and category), in the
// store's order; none when rules are not wanted.
std::vector<remote::AlwaysGrant> grants_behind(const remote::AlwaysGrants& grants, const DeviceId& device,
                                               const std::vector<LeftRule>& rules, bool wanted);

// How many grants the device set (what a listing without a port cannot
// read).
std::uint64_t rules_unread_without_port(const remote::AlwaysGrants& grants, const DeviceId& device);

}  // namespace always_admin

namespace leftovers {

struct Leftovers {
  std::vector<remote::LeftTurn> turns;
  std::vector<remote::LeftJob> jobs;
  std::vector<always_admin::LeftRule> rules;
  std::uint64_t failed = 0;  // parts the port could not answer
};

struct Stopped {
  std::uint64_t turns = 0;
  std::uint64_t jobs = 0;
  std::uint64_t rules = 0;
  std::uint64_t failed = 0;
  bool operator==(const Stopped&) const = default;
};

// What the device left. `stored`: whether the device is stored (its look-up
// found it). A device that is not stored and left nothing is "device not
// found".
boost::asio::awaitable<std::expected<Leftovers, TunnelError>> device_leftovers(
    std::shared_ptr<const RemoteLeftovers> remote, DeviceId device, bool stored);

// Stops what `listing` holds, one item after the other: the turns when
// `turns`, the enabled jobs when `jobs`, then the grants given. Every item is
// tried; a failure counts in `failed`. `failed` starts at the listing's.
boost::asio::awaitable<std::expected<Stopped, TunnelError>> stop_device_leftovers(
    std::shared_ptr<remote::LeftoverPort> port, std::shared_ptr<remote::AlwaysGrants> grants,
    Leftovers listing, std::vector<remote::AlwaysGrant> rules, DeviceId device, bool turns, bool jobs);

}  // namespace leftovers

}  // namespace mirbex::tunnel
