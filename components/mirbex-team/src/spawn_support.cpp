/*
 * Checks and converts the text settings an agent is created with: backend name, display text and
 * workspace path. The functions keep no state and do not call each other, and bad input comes back
 * as a TeamError value.
 */
#include "mirbex/team/spawn_support.hpp"

#include <array>

#include "mirbex/common/error.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::team::spawn_support {

namespace {
// Keep the size equal to the list: spare entries would be empty views, and an empty backend would
// match them.
constexpr std::array<std::string_view, 17> kAcpBackends = {
    "claude", "gemini",    "auggie", "cursor", "hermes", "qwen",  "kimi",    "vibe",    "kiro",
    "snow",   "codebuddy", "codex",  "droid",  "goose",  "qoder", "copilot", "opencode"};
}  // namespace

// The list is tried first, so "codex" gives Acp. Other names must parse as an AgentType, and a
// type that parses but is not accepted gets its own message.
TeamResult<common::AgentType> parse_agent_type(std::string_view backend) {
  for (const auto name : kAcpBackends) {
    if (name == backend) return common::AgentType::Acp;
  }
  const auto type = common::record::from_string<common::AgentType>(backend);
  if (!type)
    return std::unexpected(
        TeamError::invalid_request("unsupported backend: " + common::text::quoted_start(backend)));
  switch (*type) {
    case common::AgentType::Acp:
    case common::AgentType::Mirbex:
      return *type;
    default:
      return std::unexpected(
          TeamError::invalid_request("This agent type is no longer supported for new conversations."));
  }
}

// Backends not named here, such as "gemini", fall through to "yolo".
std::string_view resolve_full_auto_mode(std::string_view backend) {
  if (backend == "claude" || backend == "codebuddy") return "bypassPermissions";
  if (backend == "codex") return "agent-full-access";
  if (backend == "opencode") return "build";
  if (backend == "cursor") return "agent";
  if (backend == "hermes") return "default";
  return "yolo";
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  const auto first = common::text::decode_utf8(text, 0);
  // Works on a whole character: for "élan" the first two bytes are upper-cased together. A decoded
  // length of 0 is treated as one byte.
  const std::size_t length = first.length == 0 ? 1 : first.length;
  std::string out = common::unicode::to_upper(text.substr(0, length));
  out.append(text.substr(length));
  return out;
}

// A blank workspace leaves `extra` untouched; otherwise the text is stored untrimmed.
void inherit_team_workspace(Json& extra, std::string_view workspace) {
  if (common::trim_white_space(workspace).empty()) return;
  extra["workspace"] = std::string(workspace);
}

TeamResult<std::string> validate_create_workspace_path(std::string_view path) {
  auto checked = common::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  using K = common::WorkspacePathValidationError::Kind;
  if (checked.error().kind == K::Empty)
    return std::unexpected(TeamError::invalid_request("Workspace directory is empty"));
  return std::unexpected(TeamError::workspace_path_unavailable(std::string(path)));
}

}  // namespace mirbex::team::spawn_support
