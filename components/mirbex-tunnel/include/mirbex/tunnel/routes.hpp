#pragma once
// The management routes of remote control under /api/tunnel: the desktop
// client's road to the tunnel, behind the management key alone (no
// signed-in user, no CSRF check).
//
//   GET    /api/tunnel/state             TunnelStateResponse
//   POST   /api/tunnel/enable            {"desktop_name"?} -> TunnelStateResponse
//   POST   /api/tunnel/disable           TunnelStateResponse
//   POST   /api/tunnel/reset             the state's keys and "reset"
//   GET    /api/tunnel/devices           {"items":[TunnelDeviceItem]}
//   GET    /api/tunnel/audit             ?before=&limit= -> {"items","has_more"}
//   PATCH  /api/tunnel/devices/{id}      {"name"} -> TunnelDeviceItem
//   GET    /api/tunnel/workspaces        {"items":[TunnelWorkspaceItem],"available":true}
//   POST   /api/tunnel/workspaces        {"path"} -> TunnelWorkspaceItem
//   DELETE /api/tunnel/workspaces/{id}   {"removed"}
//   GET    /api/tunnel/devices/{id}/leftovers, POST .../leftovers/stop,
//   GET    /api/tunnel/always-rules, POST /api/tunnel/always-rules/revoke
//                                        (mirbex/tunnel/routes/leftovers.hpp)
//
// What every route shares:
// - The management key: exactly one "x-mirbex-tunnel-admin" header, visible
//   text only (tab or bytes 32..126), equal to the configured key (compared
//   in constant time). Anything else, and every request while no key is
//   configured, is 401 "tunnel_admin_required"; the check runs before the
//   body is looked at or the handler runs, and logs nothing.
// - Bodies of at most 4096 bytes (a longer one is the framework's 413), read
//   whole as one JSON object of the route's record: anything else (not
//   JSON, trailing text, a wrong type, a missing, repeated or unknown key)
//   is 400 "invalid_request"; where the fault is in a field, "details" name
//   it ({"field":"path","expected":"a value: the field is required"}).
// - Success is {"success":true,"data":<record>}, its keys in the record's
//   order; failure {"success":false,"error":code,"code":code} with
//   "details" for the few codes that carry them. A failure of the tunnel
//   becomes its refusal (refusal_of); only "internal" ones are logged.
// - Operations that change remote control run to their end even when the
//   request goes away: common::async::to_the_end with the state's write gate
//   (which the tunnel's stop drains) and executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "mirbex/api_types/response.hpp"
#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/headers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/secret.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace mirbex::tunnel {

class TunnelService;
class RemoteLeftovers;

inline constexpr std::size_t kManagementBodyLimit = 4096;
inline constexpr std::string_view kAdminHeader = "x-mirbex-tunnel-admin";

// What the management routes reach of remote control; cheap to copy.
struct TunnelRouterState {
  // The management key; none: every route refuses.
  std::optional<AdminToken> admin_token;
  // The workspaces phones may use, once handed over.
  std::shared_ptr<const WorkspaceCell> workspaces;
  // Held shared by every operation that runs to its end; shutdown drains it.
  std::shared_ptr<common::async::WriteGate> writes;
  // Where those operations run; none: where their request runs.
  boost::asio::any_io_executor executor;
  // The one remote-control service; none: only the workspace routes answer.
  std::shared_ptr<TunnelService> service;
  // What phones left behind and the always rules they granted; none: no
  // grants, no turns and no leftover port.
  std::shared_ptr<const RemoteLeftovers> leftovers;
};

// The failure answer of a route.
struct Refusal {
  std::optional<Json> details;
  std::string_view code;
  std::uint16_t status = 500;
};

// The refusal of a tunnel failure; "internal" ones are logged (error,
// "a remote control management request failed", with the failure's text).
Refusal refusal_of(TunnelError error);
// A refusal of the route itself, without details.
inline Refusal refusal(std::string_view code, std::uint16_t status) {
  return Refusal{std::nullopt, code, status};
}

http::Response refusal_reply(const Refusal& refusal);

template <class T>
http::Response success_reply(T record) {
  return http::api_reply(api_types::ApiResponse<T>::ok(std::move(record)));
}

// Whether the request carries the management key (see the top of this file).
bool admitted(const std::optional<AdminToken>& key, const http::Headers& headers);
// The management-key check as a route layer.
http::Layer admin_only(std::optional<AdminToken> key);

// Whether `bytes` hold one JSON object whose keys are all among `keys`.
bool only_keys(std::string_view bytes, std::initializer_list<std::string_view> keys);

// "invalid_request" (400) for a body the reader refused, with the field at
// fault and what it should hold as details when the fault is in a field.
Refusal body_refusal(const common::record::ReadError& error);

// The request body read as the record T (outside input, with the reader's
// bounds), an object of the keys `keys`; any failure is "invalid_request"
// (400), the reader's text dropped.
template <class T>
std::expected<T, Refusal> body(std::string_view bytes, std::initializer_list<std::string_view> keys) {
  auto value = common::record::read_input_text<T>(bytes);
  if (!value) return std::unexpected(body_refusal(value.error()));
  if (!only_keys(bytes, keys)) return std::unexpected(refusal("invalid_request", 400));
  return std::move(*value);
}

// The management routes, then their body limit, the management-key check
// and (through `group`) their state.
void tunnel_routes(http::StateGroup<TunnelRouterState> group, const TunnelRouterState& state);

}  // namespace mirbex::tunnel
