#pragma once
// The team membership of one conversation, kept in its extra under the keys
// "teamId", "slot_id", "role", "backend", "session_mode", "current_model_id"
// and "team_mcp_stdio_config". An in-memory record with no JSON form of its
// own.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::team {

struct TeamSessionBinding {
  std::string team_id;
  std::optional<std::string> slot_id;
  std::optional<std::string> role;
  std::optional<std::string> backend;
  std::optional<std::string> session_mode;
  std::optional<std::string> current_model_id;
  std::optional<team_mcp::TeamMcpStdioConfig> team_mcp_stdio_config;

  // The binding held by `extra`: none without a "teamId" string that is not
  // blank (Unicode white space); the reading error of a present, non-null
  // "team_mcp_stdio_config" that does not read. Strings are kept exactly as
  // stored; a blank or non-string member is none.
  static std::expected<std::optional<TeamSessionBinding>, common::record::ReadError> from_extra_value(
      const Json& extra);

  // The team identifier in the extra text, or none (text that is not JSON
  // included).
  static std::optional<std::string> team_id_marker_from_extra_str(std::string_view extra_text);

  // Puts the binding's keys into `extra` (made an object when it is not
  // one) and removes the keys of members that are none; other keys stay.
  void write_to_extra(Json& extra) const;

  bool operator==(const TeamSessionBinding&) const = default;
};

}  // namespace mirbex::api_types::team
