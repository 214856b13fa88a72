// The routes of the always rules phones granted: the list of those in force
// and taking one back. Neither touches an agent itself: the application's
// leftover port answers whether a rule holds and takes it back.

#include "log.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/routes/leftovers.hpp"
#include "routes/leftover_handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelAlwaysRuleItem, MIRBEX_FIELD(session_id), MIRBEX_FIELD(scope), MIRBEX_FIELD(decision),
              MIRBEX_FIELD(device_ref), MIRBEX_FIELD(set_at));
MIRBEX_RECORD(TunnelAlwaysRuleListResponse, MIRBEX_FIELD(items));
MIRBEX_RECORD(TunnelAlwaysRuleRevokeResponse, MIRBEX_FIELD(revoked), MIRBEX_FIELD(still_unasked));

std::optional<TunnelAlwaysRuleRevokeRequest> read_revoke_request(std::string_view body) {
  using common::record::detail::Kind;
  auto tree = common::record::parse_tree(body);
  if (!tree || tree->kind != Kind::Object) return std::nullopt;
  TunnelAlwaysRuleRevokeRequest out;
  bool session = false;
  bool scope = false;
  for (const auto& member : tree->members) {
    if (member.value.kind != Kind::String) return std::nullopt;
    bool* seen = nullptr;
    std::string* value = nullptr;
    if (member.key == "session_id") {
      seen = &session;
      value = &out.session_id;
    } else if (member.key == "scope") {
      seen = &scope;
      value = &out.scope;
    } else {
      return std::nullopt;
    }
    if (*seen) return std::nullopt;
    *seen = true;
    *value = member.value.text;
  }
  if (!session || !scope) return std::nullopt;
  return out;
}

std::optional<std::optional<std::string>> read_rules_query(std::string_view query) {
  std::optional<std::string> session;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key != "session_id") continue;
    if (session) return std::nullopt;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string plus;
    plus.reserve(raw.size());
    for (const char c : raw) plus.push_back(c == '+' ? ' ' : c);
    auto decoded = common::text::percent_decode_strict(plus);
    if (!decoded) return std::nullopt;
    session = std::move(*decoded);
  }
  return std::optional<std::optional<std::string>>(std::move(session));
}

namespace {

std::shared_ptr<const RemoteLeftovers> rules_state_of(const TunnelRouterState& state) {
  if (state.leftovers) return state.leftovers;
  return std::make_shared<const RemoteLeftovers>();
}

}  // namespace

namespace routes {

asio::awaitable<http::Response> list_always_rules(TunnelRouterState state, http::Request& request,
                                                  http::RouteContext&) {
  const auto query = read_rules_query(request.query);
  if (!query) co_return refusal_reply(refusal("invalid_request", 400));
  if (*query && !common::is_remote_id(**query)) co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<std::vector<always_admin::RuleView>, TunnelError> rules =
      std::unexpected(TunnelError::no_answer());
  rules = co_await always_admin::rules_in_force(rules_state_of(state), *query);
  if (!rules) co_return refusal_reply(refusal_of(std::move(rules.error())));
  TunnelAlwaysRuleListResponse response;
  response.items.reserve(rules->size());
  for (auto& rule : *rules) {
    response.items.push_back({std::move(rule.session_id), std::string(remote::word(rule.scope)),
                              std::string(always_admin::decision_word(rule.deny)), std::move(rule.device_ref),
                              rule.set_at});
  }
  co_return success_reply(std::move(response));
}

asio::awaitable<http::Response> revoke_always_rule(TunnelRouterState state, http::Request& request,
                                                   http::RouteContext&) {
  const auto bytes = http::raw_body(request);
  if (!bytes) co_return http::error_reply(bytes.error());
  const auto asked = read_revoke_request(*bytes);
  if (!asked || !common::is_remote_id(asked->session_id))
    co_return refusal_reply(refusal("invalid_request", 400));
  const auto scope = remote::parse_always_scope(asked->scope);
  if (!scope) co_return refusal_reply(refusal("invalid_request", 400));

  const auto remote = rules_state_of(state);
  auto grant = always_admin::rule_of(*remote->grants(), asked->session_id, *scope);
  if (!grant) {
    common::log_event(*logger(), spdlog::level::info, "an always rule was to be taken back",
                      {{"scope", remote::word(*scope)}, {"outcome", "not_in_force"}});
    co_return refusal_reply(refusal("rule_not_found", 404));
  }
  auto port = remote->port();
  if (!port) co_return refusal_reply(refusal_of(TunnelError::internal()));
  std::expected<remote::RuleRevoked, TunnelError> answer = std::unexpected(TunnelError::no_answer());
  auto take_back = always_admin::take_back(std::move(port), remote->grants(), std::move(*grant));
  answer = co_await common::async::to_the_end(state.executor, state.writes, std::move(take_back));
  if (!answer) co_return refusal_reply(refusal_of(std::move(answer.error())));
  switch (*answer) {
    case remote::RuleRevoked::Revoked:
      co_return success_reply(TunnelAlwaysRuleRevokeResponse{true, false});
    case remote::RuleRevoked::RevokedStillApproved:
      co_return success_reply(TunnelAlwaysRuleRevokeResponse{true, true});
    case remote::RuleRevoked::NotInForce:
      co_return refusal_reply(refusal("rule_not_found", 404));
    case remote::RuleRevoked::NotVerified:
      break;
  }
  co_return refusal_reply(refusal("revoke_not_verified", 409));
}

}  // namespace routes

}  // namespace mirbex::tunnel
