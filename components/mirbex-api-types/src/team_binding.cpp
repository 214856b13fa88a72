/*
 * Keeps a team session binding inside a larger JSON object, the "extra" value, next to keys that
 * belong to others. Reading starts from the team id: without a usable one there is no binding and
 * nothing else is looked at. Reading and writing share one table of the optional string members,
 * so both sides use the same keys.
 */
#include "mirbex/api_types/team_binding.hpp"

#include "mirbex/common/white_space.hpp"

namespace mirbex::api_types::team {

namespace {

// This key is in camel case, unlike the others here; stored data is found by this exact spelling.
constexpr std::string_view kTeamIdKey = "teamId";
constexpr std::string_view kTeamMcpKey = "team_mcp_stdio_config";

// The member `key` of `extra` when it is a string that is not blank.
std::optional<std::string> non_blank_string(const Json& extra, std::string_view key) {
  if (!extra.is_object()) return std::nullopt;
  const auto it = extra.find(key);
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (common::is_blank(text)) return std::nullopt;
  return text;
}

// The optional string members, in the order they are looked up.
struct StringMember {
  std::string_view key;
  std::optional<std::string> TeamSessionBinding::*member;
};
// A new optional string member needs only a row here to be both read and written.
constexpr StringMember kStringMembers[] = {
    {"slot_id", &TeamSessionBinding::slot_id},
    {"role", &TeamSessionBinding::role},
    {"backend", &TeamSessionBinding::backend},
    {"session_mode", &TeamSessionBinding::session_mode},
    {"current_model_id", &TeamSessionBinding::current_model_id},
};

}  // namespace

// Has three outcomes: a binding, an empty optional when there is no team id, and a ReadError when
// the team config is present but cannot be read.
std::expected<std::optional<TeamSessionBinding>, common::record::ReadError>
TeamSessionBinding::from_extra_value(const Json& extra) {
  auto team_id = non_blank_string(extra, kTeamIdKey);
  // Getting past this point also proves that extra is an object, which the find calls below rely
  // on.
  if (!team_id.has_value()) return std::optional<TeamSessionBinding>();
  TeamSessionBinding binding;
  binding.team_id = std::move(*team_id);
  const auto config = extra.find(kTeamMcpKey);
  // A null config counts as missing, not as an error.
  if (config != extra.end() && !config->is_null()) {
    auto read = common::record::read_json<team_mcp::TeamMcpStdioConfig>(*config);
    if (!read.has_value()) return std::unexpected(std::move(read.error()));
    binding.team_mcp_stdio_config = std::move(*read);
  }
  // A blank or non-string value is taken as unset: "role": 5 gives no role, while a malformed
  // config above fails the whole read.
  for (const auto& m : kStringMembers) binding.*(m.member) = non_blank_string(extra, m.key);
  return std::optional<TeamSessionBinding>(std::move(binding));
}

// Yields only the team id, without checking the config. Text that is not valid JSON gives the same
// empty result as text without a team id.
std::optional<std::string> TeamSessionBinding::team_id_marker_from_extra_str(std::string_view extra_text) {
  const auto parsed = common::json::parse(extra_text);
  if (!parsed.has_value()) return std::nullopt;
  return non_blank_string(*parsed, kTeamIdKey);
}

void TeamSessionBinding::write_to_extra(Json& extra) const {
  // A value that is not an object is replaced by an empty one and lost; in an existing object,
  // unrelated keys are kept.
  if (!extra.is_object()) extra = Json::object();
  extra[std::string(kTeamIdKey)] = team_id;
  for (const auto& m : kStringMembers) {
    const auto& value = this->*(m.member);
    if (value.has_value()) {
      extra[std::string(m.key)] = *value;
    } else {
      // Removes the key when the member is unset, or a value from an earlier binding would be read
      // back as if it belonged to this one.
      extra.erase(std::string(m.key));
    }
  }
  if (team_mcp_stdio_config.has_value()) {
    extra[std::string(kTeamMcpKey)] = common::record::write_json(*team_mcp_stdio_config);
  } else {
    extra.erase(std::string(kTeamMcpKey));
  }
}

}  // namespace mirbex::api_types::team
