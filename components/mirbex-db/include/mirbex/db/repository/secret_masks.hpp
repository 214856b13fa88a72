#pragma once
// Masks of stored secrets for clients, and their restore when a client hands
// a mask back unchanged.
//
// A secret is shown as its mask (common::mask_secret); URLs and argument lists
// of MCP transports as their target masks (target_masks.hpp). A value handed
// back gets the stored secret again only at the same slot (same path and
// identity), inside an `original_json` document only at the same JSON
// position, and for URLs and argument lists only when they name the same
// target. These work on plaintext as the repositories return it; nothing here
// fails.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::db {

// The slot path of an MCP server's imported configuration text.
inline constexpr std::string_view kOriginalJsonPath = "mcp.config.original_json";

void mask_agent_env(nlohmann::json& env);
// A key without a secret shape leaves the value untouched.
void mask_preference(std::string_view key, nlohmann::json& value);
// Env and header values masked, then the target ("url", "args").
void mask_mcp_transport(nlohmann::json& transport);
void mask_transport_target(nlohmann::json& transport);
// The masked document, written like the input (indented by two spaces when it
// spans lines, compact otherwise); the input itself when nothing needed a
// mask; none when it is not JSON or holds a secret section it cannot mask
// (it must then not be shown at all).
std::optional<std::string> mask_original_json(std::string_view text);

void restore_masked_agent_env(nlohmann::json& handed_back, const nlohmann::json& stored);
// Slots, then the target; true when the target was restored.
bool restore_masked_mcp_transport(nlohmann::json& handed_back, const nlohmann::json& stored);
bool restore_transport_target(nlohmann::json& handed_back, const nlohmann::json& stored);
// The handed-back document with the stored secrets (and/or targets) put back;
// none when nothing was restored or either text is not JSON.
std::optional<std::string> restore_original_json(std::string_view handed_back, std::string_view stored,
                                                 bool restore_secrets, bool restore_targets);
std::optional<std::string> restore_masked_original_json_targets(std::string_view handed_back,
                                                                std::string_view stored);
// Whether the handed-back document carries the mask of a stored secret or target.
bool original_json_hands_back_mask(std::string_view handed_back, std::string_view stored);

}  // namespace mirbex::db
