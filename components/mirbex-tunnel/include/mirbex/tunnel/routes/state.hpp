#pragma once
// The remote-control state as the management client reads it: one object
// whose keys come in the order declared here (written by the record
// writer's write_text, never sorted). The link, the pairing window and the
// roster are objects keyed by "state", with the keys of each kind after it.
//
//   {"available":false,"unavailable_reason":"no_relay_host","enabled":false,
//    "desktop_name":"","key_unreadable":false,"link":{"state":"off"},
//    "pairing":{"state":"idle"},"device_count":0,"roster_count":0,
//    "roster":{"state":"pending"},"revision":1767000000001,"instance":"..."}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/common/record.hpp"
#include "mirbex/tunnel/relay/link.hpp"

namespace mirbex::tunnel {

// ---- "link" ----
struct LinkOff {};
MIRBEX_RECORD_DECL(LinkOff);
struct LinkIdle {};
MIRBEX_RECORD_DECL(LinkIdle);
struct LinkKeyUnreadable {};
MIRBEX_RECORD_DECL(LinkKeyUnreadable);
struct LinkConnecting {};
MIRBEX_RECORD_DECL(LinkConnecting);
struct LinkOnline {
  std::int64_t since_ms = 0;
  bool roster_accepted = false;
};
MIRBEX_RECORD_DECL(LinkOnline);
struct LinkWaiting {
  std::int64_t retry_at_ms = 0;
  // "retrying", "rate_limited", "conflict" or "version_unsupported".
  std::string reason;
  std::optional<std::string> failure;  // link_failure_text of the last attempt
  std::optional<std::string> upgrade;  // "desktop"
  std::optional<std::uint8_t> relay_min_version;
  std::optional<std::uint8_t> relay_max_version;
};
MIRBEX_RECORD_DECL(LinkWaiting);
using TunnelLinkState =
    std::variant<LinkOff, LinkIdle, LinkKeyUnreadable, LinkConnecting, LinkOnline, LinkWaiting>;
MIRBEX_RECORD_DECL(TunnelLinkState);

// ---- "pairing" ----
struct PairingIdle {};
MIRBEX_RECORD_DECL(PairingIdle);
struct PairingWaitingForScan {
  std::int64_t expires_at_ms = 0;
};
MIRBEX_RECORD_DECL(PairingWaitingForScan);
struct PairingAwaitingCode {
  std::string platform;
  std::uint8_t attempts_left = 0;
  std::int64_t expires_at_ms = 0;
};
MIRBEX_RECORD_DECL(PairingAwaitingCode);
struct PairingCommitting {};
MIRBEX_RECORD_DECL(PairingCommitting);
struct PairingFinished {
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::string> device_id;
  std::int64_t finished_at_ms = 0;
};
MIRBEX_RECORD_DECL(PairingFinished);
using TunnelPairingState =
    std::variant<PairingIdle, PairingWaitingForScan, PairingAwaitingCode, PairingCommitting, PairingFinished>;
MIRBEX_RECORD_DECL(TunnelPairingState);

// ---- "roster" ----
struct RosterAccepted {
  std::int64_t at = 0;
};
MIRBEX_RECORD_DECL(RosterAccepted);
struct RosterPending {};
MIRBEX_RECORD_DECL(RosterPending);
struct RosterFailed {
  std::string code;
  std::int64_t at = 0;
};
MIRBEX_RECORD_DECL(RosterFailed);
using TunnelRosterState = std::variant<RosterAccepted, RosterPending, RosterFailed>;
MIRBEX_RECORD_DECL(TunnelRosterState);

struct TunnelStateResponse {
  bool available = false;
  std::optional<std::string> unavailable_reason;
  bool enabled = false;
  std::string desktop_name;
  std::optional<std::string> desktop_id_short;
  bool key_unreadable = false;
  TunnelLinkState link;
  TunnelPairingState pairing;
  std::uint32_t device_count = 0;
  std::uint32_t roster_count = 0;
  std::optional<std::uint32_t> max_devices;
  TunnelRosterState roster = RosterPending{};
  std::uint64_t revision = 0;
  std::string instance;
};
MIRBEX_RECORD_DECL(TunnelStateResponse);

// The "failure" text of a waiting link's last attempt.
std::string_view link_failure_text(const AttemptFailure& failure);

}  // namespace mirbex::tunnel
