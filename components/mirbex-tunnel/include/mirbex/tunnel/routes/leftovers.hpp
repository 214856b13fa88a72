#pragma once
// The JSON records of the device-leftover and always-rule routes, their keys
// in the order given; every key is always written ("next_run_at" as null
// when the job has no next run).
//
//   GET  /api/tunnel/devices/{id}/leftovers       TunnelLeftoversResponse
//   POST /api/tunnel/devices/{id}/leftovers/stop  {"turns","jobs","rules"?} or [turns, jobs, rules?]
//                                                 -> TunnelLeftoversStopResponse
//   GET  /api/tunnel/always-rules                 ?session_id= -> TunnelAlwaysRuleListResponse
//   POST /api/tunnel/always-rules/revoke          {"session_id","scope"} -> TunnelAlwaysRuleRevokeResponse
//
// Counts above 4294967295 are written as 4294967295.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::tunnel {

struct TunnelLeftTurnItem {
  std::string session_id;
  std::string turn_id;
  std::string title;
  bool auto_approve = false;
};
MIRBEX_RECORD_DECL(TunnelLeftTurnItem);

struct TunnelLeftJobItem {
  std::string job_id;
  std::string name;
  bool enabled = false;
  std::optional<std::int64_t> next_run_at;
};
MIRBEX_RECORD_DECL(TunnelLeftJobItem);

struct TunnelLeftRuleItem {
  std::string session_id;
  std::string title;
  std::string scope;
  std::string decision;
  std::int64_t set_at = 0;
};
MIRBEX_RECORD_DECL(TunnelLeftRuleItem);

struct TunnelLeftoversResponse {
  std::vector<TunnelLeftTurnItem> turns;
  std::vector<TunnelLeftJobItem> jobs;
  std::vector<TunnelLeftRuleItem> rules;
  std::uint32_t failed = 0;
};
MIRBEX_RECORD_DECL(TunnelLeftoversResponse);

struct TunnelLeftoversStopRequest {
  bool turns = false;
  bool jobs = false;
  bool rules = false;
  bool operator==(const TunnelLeftoversStopRequest&) const = default;
};

struct TunnelLeftoversStopResponse {
  std::uint32_t turns = 0;
  std::uint32_t jobs = 0;
  std::uint32_t rules = 0;
  std::uint32_t failed = 0;
};
MIRBEX_RECORD_DECL(TunnelLeftoversStopResponse);

struct TunnelAlwaysRuleItem {
  std::string session_id;
  std::string scope;
  std::string decision;
  std::string device_ref;
  std::int64_t set_at = 0;
};
MIRBEX_RECORD_DECL(TunnelAlwaysRuleItem);

struct TunnelAlwaysRuleListResponse {
  std::vector<TunnelAlwaysRuleItem> items;
};
MIRBEX_RECORD_DECL(TunnelAlwaysRuleListResponse);

struct TunnelAlwaysRuleRevokeRequest {
  std::string session_id;
  std::string scope;
  bool operator==(const TunnelAlwaysRuleRevokeRequest&) const = default;
};

struct TunnelAlwaysRuleRevokeResponse {
  bool revoked = false;
  bool still_unasked = false;
};
MIRBEX_RECORD_DECL(TunnelAlwaysRuleRevokeResponse);

// The stop request read strictly: an object of "turns" and "jobs" (booleans,
// required) and "rules" (boolean, false when absent), no other key and no
// key twice; or an array of two or three booleans in that order.
std::optional<TunnelLeftoversStopRequest> read_stop_request(std::string_view body);
// The revoke request read strictly: an object of the strings "session_id"
// and "scope", both required, no other key and no key twice.
std::optional<TunnelAlwaysRuleRevokeRequest> read_revoke_request(std::string_view body);
// The query of the rule list: "session_id" at most once (percent-decoded),
// other keys ignored; none when it cannot be read. The inner optional is the
// session id, when given.
std::optional<std::optional<std::string>> read_rules_query(std::string_view query);

}  // namespace mirbex::tunnel
