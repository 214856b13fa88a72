#pragma once
// The records of the state, enable, reset, device and audit routes, and the
// mapping of the service's snapshot into the state the client reads.
//
//   POST /api/tunnel/enable   {"desktop_name"?: text|null} -> TunnelStateResponse
//   POST /api/tunnel/reset    -> the state's keys, then "reset": TunnelResetSummary
//   GET  /api/tunnel/audit?before=&limit= -> {"items":[TunnelAuditItem],"has_more"}
//   PATCH /api/tunnel/devices/{id} {"name"} -> TunnelDeviceItem
//   POST /api/tunnel/pairing/start -> {"qr_text","expires_at_ms"}
//   POST /api/tunnel/pairing/confirm {"code"} -> {"result","attempts_left"?}
//   POST /api/tunnel/pairing/{cancel,deny,clear} -> TunnelStateResponse
//   POST /api/tunnel/roster/retry -> {}
//   POST /api/tunnel/devices/revoke-all -> {"revoked","discarded","failed"}
//   POST /api/tunnel/devices/{id}/revoke -> TunnelDeviceItem
//   POST /api/tunnel/devices/{id}/force-remove -> TunnelDeviceItem
//   POST /api/tunnel/devices/{id}/revoke-and-remove -> {"device","outcome"}
//   DELETE /api/tunnel/devices/{id} -> {"removed":true}

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/routes/devices.hpp"
#include "mirbex/tunnel/routes/state.hpp"

namespace mirbex::tunnel {

class TunnelService;
struct TunnelSnapshot;
struct ResetHalfWay;

struct TunnelEnableRequest {
  std::optional<std::string> desktop_name;
};
MIRBEX_RECORD_DECL(TunnelEnableRequest);

struct TunnelDeviceRenameRequest {
  std::string name;
};
MIRBEX_RECORD_DECL(TunnelDeviceRenameRequest);

struct TunnelResetSummary {
  std::uint32_t revoked = 0;
  std::uint32_t unconfirmed = 0;
  bool relay_cleared = false;
  bool new_key = false;
  bool old_link_released = false;
  bool state_included = false;
};
MIRBEX_RECORD_DECL(TunnelResetSummary);

struct TunnelAuditItem {
  std::int64_t id = 0;
  std::int64_t at_ms = 0;
  std::string device_ref;
  std::optional<std::string> device_name;
  std::string method;
  std::string access;
  std::string outcome;
  std::optional<std::string> session_id;
  std::optional<std::string> object_id;
  std::optional<std::string> flag;
  std::optional<std::string> path;
  std::optional<std::string> create_assistant_id;
  std::optional<std::string> create_workspace_id;
  std::optional<std::string> create_model_id;
  std::optional<std::string> always_scope;
};
MIRBEX_RECORD_DECL(TunnelAuditItem);

struct TunnelAuditListResponse {
  std::vector<TunnelAuditItem> items;
  bool has_more = false;
};
MIRBEX_RECORD_DECL(TunnelAuditListResponse);

struct TunnelPairingStartResponse {
  std::string qr_text;
  std::int64_t expires_at_ms = 0;
};
MIRBEX_RECORD_DECL(TunnelPairingStartResponse);

struct TunnelPairingConfirmRequest {
  std::string code;
};
MIRBEX_RECORD_DECL(TunnelPairingConfirmRequest);

struct TunnelPairingConfirmResponse {
  std::string result;                         // "accepted", "wrong" or "void"
  std::optional<std::uint8_t> attempts_left;  // with "wrong" only
};
MIRBEX_RECORD_DECL(TunnelPairingConfirmResponse);

struct TunnelRosterRetryResponse {};
MIRBEX_RECORD_DECL(TunnelRosterRetryResponse);

struct TunnelRevokeAllResponse {
  std::uint32_t revoked = 0;
  std::uint32_t discarded = 0;
  std::uint32_t failed = 0;
};
MIRBEX_RECORD_DECL(TunnelRevokeAllResponse);

struct TunnelRevokeAndRemoveResponse {
  TunnelDeviceItem device;
  std::string outcome;  // "notified" or "removed"
};
MIRBEX_RECORD_DECL(TunnelRevokeAndRemoveResponse);

struct TunnelDeviceRemovedResponse {
  bool removed = true;
};
MIRBEX_RECORD_DECL(TunnelDeviceRemovedResponse);

namespace routes {

// A pure mapping; never fails.
TunnelStateResponse state_response(const TunnelSnapshot& snapshot);
// The snapshot as the client reads it, or the refusal of its failure.
boost::asio::awaitable<std::expected<TunnelStateResponse, Refusal>> state_of(
    std::shared_ptr<TunnelService> service);

}  // namespace routes

}  // namespace mirbex::tunnel
