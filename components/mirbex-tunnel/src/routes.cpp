#include "mirbex/tunnel/routes.hpp"

#include <algorithm>

#include "log.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/typed_route.hpp"
#include "routes/handlers.hpp"
#include "routes/leftover_handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

namespace {

Refusal internal_refusal(const TunnelError& error) {
  logger()->error("a remote control management request failed error={}", error.display());
  return refusal("internal", 500);
}

Refusal unavailable_refusal(const TunnelError& error) {
  const Unconfigured* reason = error.reason();
  if (reason == nullptr) return internal_refusal(error);
  switch (*reason) {
    case Unconfigured::NoRelayHost:
      return refusal("no_relay_host", 409);
    case Unconfigured::BadRelayHost:
      return refusal("bad_relay_host", 409);
    case Unconfigured::NoAdminToken:
      break;
  }
  return refusal("tunnel_admin_required", 401);
}

asio::awaitable<http::Response> answer_now(http::Response response) { co_return response; }

}  // namespace

Refusal refusal_of(TunnelError error) {
  using Kind = TunnelError::Kind;
  switch (error.kind()) {
    case Kind::RandomUnavailable:
    case Kind::Storage:
    case Kind::NoAnswer:
    case Kind::Internal:
      return internal_refusal(error);
    case Kind::KeyUnreadable:
      return refusal("key_unreadable", 409);
    case Kind::Unavailable:
      return unavailable_refusal(error);
    case Kind::NotEnabled:
      return refusal("not_enabled", 409);
    case Kind::DeviceNotFound:
      return refusal("device_not_found", 404);
    case Kind::RosterFull:
    case Kind::PushNoRoom:
      return refusal("roster_full", 409);
    case Kind::InvalidInput:
      return refusal("invalid_request", 400);
    case Kind::RelayRefused:
      return refusal(error.text() == "offline" ? "relay_offline" : "relay_refused", 409);
    case Kind::SlowDown: {
      const auto retry_ms = error.retry_ms();
      if (!retry_ms) return refusal("rate_limited", 429);
      Json details = Json::object();
      details["retry_ms"] = *retry_ms;
      return Refusal{std::move(details), "rate_limited", 429};
    }
    case Kind::NoPairing:
      return refusal("no_pairing", 409);
    case Kind::NotRemovable:
      return refusal("device_not_removable", 409);
    case Kind::Busy: {
      Json details = Json::object();
      details["retryable"] = true;
      return Refusal{std::move(details), "busy", 409};
    }
    case Kind::DeviceKnown:
      return refusal("device_known", 409);
  }
  return internal_refusal(error);
}

http::Response refusal_reply(const Refusal& refusal) {
  return http::error_response_reply(refusal.status, api_types::ErrorResponse::new_with_details(
                                                        refusal.code, refusal.code, refusal.details));
}

bool admitted(const std::optional<AdminToken>& key, const http::Headers& headers) {
  if (!key) return false;
  const auto values = headers.get_all(kAdminHeader);
  if (values.size() != 1) return false;
  const std::string_view given = values.front();
  if (!http::is_header_text(given)) return false;
  return common::constant_time_eq(given, key->text());
}

http::Layer admin_only(std::optional<AdminToken> key) {
  return [key = std::move(key)](http::Request& request, http::Next next) -> asio::awaitable<http::Response> {
    if (!admitted(key, request.headers))
      return answer_now(refusal_reply(refusal("tunnel_admin_required", 401)));
    return next(request);
  };
}

Refusal body_refusal(const common::record::ReadError& error) {
  return Refusal{http::invalid_body_error(error).error_details(), "invalid_request", 400};
}

bool only_keys(std::string_view bytes, std::initializer_list<std::string_view> keys) {
  auto value = common::json::parse(bytes);
  if (!value || !value->is_object()) return false;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (std::ranges::find(keys, std::string_view(it.key())) == keys.end()) return false;
  }
  return true;
}

void tunnel_routes(http::StateGroup<TunnelRouterState> group, const TunnelRouterState& state) {
  group.get("/api/tunnel/state", routes::get_state)
      .post("/api/tunnel/enable", routes::enable)
      .post("/api/tunnel/disable", routes::disable)
      .post("/api/tunnel/reset", routes::reset)
      .post("/api/tunnel/pairing/start", routes::pairing_start)
      .post("/api/tunnel/pairing/cancel", routes::pairing_cancel)
      .post("/api/tunnel/pairing/confirm", routes::pairing_confirm)
      .post("/api/tunnel/pairing/deny", routes::pairing_deny)
      .post("/api/tunnel/pairing/clear", routes::pairing_clear)
      .post("/api/tunnel/roster/retry", routes::retry_roster)
      .get("/api/tunnel/devices", routes::list_devices)
      .get("/api/tunnel/audit", routes::list_audit)
      .post("/api/tunnel/devices/revoke-all", routes::revoke_all_devices)
      .patch("/api/tunnel/devices/{id}", routes::rename_device)
      .del("/api/tunnel/devices/{id}", routes::remove_device)
      .post("/api/tunnel/devices/{id}/revoke", routes::revoke_device)
      .post("/api/tunnel/devices/{id}/force-remove", routes::removal::force_remove)
      .post("/api/tunnel/devices/{id}/revoke-and-remove", routes::removal::revoke_and_remove)
      .get("/api/tunnel/workspaces", routes::list_workspaces)
      .post("/api/tunnel/workspaces", routes::add_workspace)
      .del("/api/tunnel/workspaces/{id}", routes::remove_workspace)
      .get("/api/tunnel/devices/{id}/leftovers", routes::device_leftovers)
      .post("/api/tunnel/devices/{id}/leftovers/stop", routes::stop_device_leftovers)
      .get("/api/tunnel/always-rules", routes::list_always_rules)
      .post("/api/tunnel/always-rules/revoke", routes::revoke_always_rule)
      .body_limit(kManagementBodyLimit)
      .layer(admin_only(state.admin_token));
}

}  // namespace mirbex::tunnel
