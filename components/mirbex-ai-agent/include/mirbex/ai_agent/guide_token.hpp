#pragma once
// The token the guide server takes from one conversation's agent. The server
// keeps a secret made at its start (GuideMcpConfig::token, never handed to an
// agent); an agent gets the token of its own conversation and user, so that a
// call naming another conversation or user is refused:
//
//   env["MIRBEX_MCP_TOKEN"] = guide_caller_token(config.token, conversation_id, user_id);
//
// The token names its caller, so the server checks it before it reads a
// body: 64 lower-case hexadecimal digits (HMAC-SHA-256 under the secret of
// the conversation id's length in decimal, ":", the conversation id and the
// user id), ".", the conversation id and ".", the user id, both in base64url
// without padding.

#include <optional>
#include <string>
#include <string_view>

namespace mirbex::ai_agent {

std::string guide_caller_token(std::string_view secret, std::string_view conversation_id,
                               std::string_view user_id);

struct GuideCaller {
  std::string conversation_id;
  std::string user_id;
};

// The caller `token` names when it was made under `secret` (the digest
// compared in constant time); none for any other text.
std::optional<GuideCaller> guide_token_caller(std::string_view secret, std::string_view token);

}  // namespace mirbex::ai_agent
