// The always rules phones granted, as the desktop user lists them and takes
// them back.

#include <algorithm>

#include "mirbex/common/log.hpp"
#include "mirbex/tunnel/leftovers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

namespace {

const common::ComponentLogger always_logger{"mirbex_tunnel::service"};

// Log lines and listed rules carry only the first 8 characters of the device id; a shorter text is
// taken whole.
std::string device_ref_of(const DeviceId& device) { return device.text().substr(0, 8); }

// RevokedStillApproved is told as plain "revoked". NotVerified leaves the switch for the last
// return, which also answers a value outside the enum.
std::string_view revoked_word(remote::RuleRevoked answer) {
  switch (answer) {
    case remote::RuleRevoked::Revoked:
    case remote::RuleRevoked::RevokedStillApproved:
      return "revoked";
    case remote::RuleRevoked::NotInForce:
      return "not_in_force";
    case remote::RuleRevoked::NotVerified:
      break;
  }
  return "not_verified";
}

}  // namespace

namespace always_admin {

std::string_view decision_word(bool deny) { return deny ? "deny_always" : "allow_always"; }

// Flag i answers for grant i, so the port's reply is used only when it has exactly one flag per
// grant. No port, a port error and a reply of another length all end as the same internal error.
asio::awaitable<std::expected<std::vector<bool>, TunnelError>> in_force(
    std::shared_ptr<remote::LeftoverPort> port, std::vector<remote::AlwaysGrant> grants) {
  if (!port) co_return std::unexpected(TunnelError::internal());
  // Counted before the move below, which may leave `grants` empty.
  const std::size_t asked = grants.size();
  remote::PortResult<std::vector<bool>> flags = std::unexpected(remote::PortError::Internal);
  flags = co_await port->always_in_force(std::move(grants));
  if (!flags || flags->size() != asked) co_return std::unexpected(TunnelError::internal());
  co_return std::move(*flags);
}

// Listing also tidies the store: a grant the port reports as no longer in force is forgotten and
// left out. With three grants and the flags true, false, true, two rules come back and the second
// grant is dropped from the store. If the port fails, nothing is forgotten.
asio::awaitable<std::expected<std::vector<RuleView>, TunnelError>> rules_in_force(
    std::shared_ptr<const RemoteLeftovers> remote, std::optional<std::string> session_id) {
  auto& store = *remote->grants();
  std::vector<remote::AlwaysGrant> grants = session_id ? store.of_session(*session_id) : store.all();
  // Returning before the port is asked means an empty store lists as empty even when there is no
  // port.
  if (grants.empty()) co_return std::vector<RuleView>{};
  std::expected<std::vector<bool>, TunnelError> flags = std::unexpected(TunnelError::no_answer());
  // The grants go over as a copy, because the loop below pairs them with the flags by index.
  flags = co_await in_force(remote->port(), grants);
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  std::vector<RuleView> rules;
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const auto& grant = grants[i];
    if (!(*flags)[i]) {
      store.forget_grant(grant);
      continue;
    }
    rules.push_back({grant.session, device_ref_of(grant.device), grant.set_at, grant.deny, grant.scope});
  }
  co_return rules;
}

// The first grant of the session with this scope, in the order the store gives them; none when no
// grant matches.
std::optional<remote::AlwaysGrant> rule_of(const remote::AlwaysGrants& grants, std::string_view session_id,
                                           remote::AlwaysScope scope) {
  for (auto& grant : grants.of_session(session_id)) {
    if (grant.scope == scope) return std::move(grant);
  }
  return std::nullopt;
}

asio::awaitable<remote::PortResult<remote::RuleRevoked>> revoke_recorded(
    std::shared_ptr<remote::LeftoverPort> port, std::shared_ptr<remote::AlwaysGrants> grants,
    remote::AlwaysGrant grant) {
  remote::PortResult<remote::RuleRevoked> answer = std::unexpected(remote::PortError::Internal);
  answer = co_await port->revoke_always(grant.session, grant.scope, grant.grant);
  // NotInForce drops the record too, since there is nothing left to take back. After NotVerified
  // or a port error the record stays, so the rule can still be listed and tried again.
  if (answer && *answer != remote::RuleRevoked::NotVerified) grants->forget_grant(grant);
  co_return answer;
}

asio::awaitable<std::expected<remote::RuleRevoked, TunnelError>> take_back(
    std::shared_ptr<remote::LeftoverPort> port, std::shared_ptr<remote::AlwaysGrants> grants,
    remote::AlwaysGrant grant) {
  // Device and scope are read here because `grant` is moved away before the outcome is logged.
  const std::string device = device_ref_of(grant.device);
  const std::string_view scope = remote::word(grant.scope);
  remote::PortResult<remote::RuleRevoked> answer = std::unexpected(remote::PortError::Internal);
  answer = co_await revoke_recorded(std::move(port), std::move(grants), std::move(grant));
  const std::string_view outcome = answer ? revoked_word(*answer) : std::string_view("failed");
  common::log_event(*always_logger(), spdlog::level::info, "an always rule was to be taken back",
                    {{"device", device}, {"scope", scope}, {"outcome", outcome}});
  // Only a port error becomes a TunnelError; NotVerified reaches the caller as an ordinary answer.
  if (!answer) co_return std::unexpected(TunnelError::internal());
  co_return *answer;
}

std::vector<remote::AlwaysGrant> grants_behind(const remote::AlwaysGrants& grants, const DeviceId& device,
                                               const std::vector<LeftRule>& rules, bool wanted) {
  std::vector<remote::AlwaysGrant> out;
  if (!wanted) return out;
  // A grant counts when a rule in `rules` has both its session and its scope; the same session
  // with another scope does not match.
  for (auto& grant : grants.of_device(device)) {
    const bool listed = std::ranges::any_of(rules, [&](const LeftRule& rule) {
      return rule.session_id == grant.session && rule.scope == grant.scope;
    });
    if (listed) out.push_back(std::move(grant));
  }
  return out;
}

// Without a port no rule can be checked, so each grant recorded for the device counts as unread.
std::uint64_t rules_unread_without_port(const remote::AlwaysGrants& grants, const DeviceId& device) {
  return grants.of_device(device).size();
}

}  // namespace always_admin

}  // namespace mirbex::tunnel
