#include "mirbex/team/session.hpp"

#include "log.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::team {

std::string SlotTokens::issue(std::string_view slot_id) {
  return tokens_.write(slot_id, [&](auto& map) {
    auto [it, added] = map.try_emplace(std::string(slot_id));
    if (added) it->second = common::generate_id();
    return it->second;
  });
}

bool SlotTokens::verify(std::string_view slot_id, std::string_view token) const {
  auto issued = tokens_.read(slot_id, [&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(std::string(slot_id));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  return issued && common::constant_time_eq(*issued, token);
}

TeamSession::TeamSession(Parts parts) : parts_(std::move(parts)) {}

api_types::team_mcp::TeamMcpStdioConfig TeamSession::mcp_stdio_config(std::string_view slot_id) const {
  api_types::team_mcp::TeamMcpStdioConfig config;
  config.team_id = team_id();
  config.port = parts_.mcp ? parts_.mcp->port() : 0;
  config.token = parts_.slot_tokens->issue(slot_id);
  config.slot_id = std::string(slot_id);
  config.binary_path = common::text::utf8_lossy(parts_.backend_executable.native());
  return config;
}

void TeamSession::stop() const {
  common::log_event(*session_logger(), spdlog::level::info, "TeamSession stopping", {{"team_id", team_id()}});
  if (parts_.mcp) parts_.mcp->stop();
}

}  // namespace mirbex::team
