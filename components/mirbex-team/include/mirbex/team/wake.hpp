/*
 * Gives each reason for waking a slot a one-byte value and pairs it with a fixed snake_case text.
 * The enum is what callers pass around, and the table in its EnumInfo specialisation ties each
 * value to its text.
 */
#pragma once
// Why a slot is woken for team work: carried by queued wakes and shown by
// its text in logs.

#include <cstdint>
#include <string_view>

#include "mirbex/common/record_enum.hpp"

namespace mirbex::team {

enum class TeamWakeSource : std::uint8_t {
  UserMessage,
  UserIntervention,
  McpSendMessage,
  McpShutdownRequest,
  SpawnWelcome,
  SpawnAttachFailure,
  IdleNotification,
  InterruptedNotification,
  CrashNotification,
  InactivityTimeout,
  ShutdownRejected,
};

std::string_view to_string(TeamWakeSource source);

}  // namespace mirbex::team

namespace mirbex::common::record {

// A template of the record namespace cannot be specialised from inside mirbex::team, so that
// namespace is closed first.
template <>
struct EnumInfo<team::TeamWakeSource> {
  using E = team::TeamWakeSource;
  static constexpr std::string_view name = "TeamWakeSource";
  // Each of the eleven enumerators has one row here, for example McpSendMessage with
  // "mcp_send_message". The compiler does not compare the two lists, so a new enumerator needs its
  // row added by hand.
  static constexpr EnumName<E> names[] = {{"user_message", E::UserMessage},
                                          {"user_intervention", E::UserIntervention},
                                          {"mcp_send_message", E::McpSendMessage},
                                          {"mcp_shutdown_request", E::McpShutdownRequest},
                                          {"spawn_welcome", E::SpawnWelcome},
                                          {"spawn_attach_failure", E::SpawnAttachFailure},
                                          {"idle_notification", E::IdleNotification},
                                          {"interrupted_notification", E::InterruptedNotification},
                                          {"crash_notification", E::CrashNotification},
                                          {"inactivity_timeout", E::InactivityTimeout},
                                          {"shutdown_rejected", E::ShutdownRejected}};
};

}  // namespace mirbex::common::record
