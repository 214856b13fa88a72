#pragma once
// Where secret strings lie inside stored JSON values, and the walk that hands
// each of them to a visitor which may replace it.
//
// A slot is named by its path (a fixed literal such as "transport_config.env")
// and its identity (what tells apart slots of one path in one value: an env
// member's name, a server's identity; empty where the path occurs once).
// Members of objects are visited in ascending byte order of their names,
// array elements in order; anything of another layout holds no slot.

#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/crypto.hpp"

namespace mirbex::db {

enum class SecretShape {
  McpTransport,          // object: string members of "env", then of "headers"
  AgentEnv,              // array of {name, value}: each "value"
  SpeechToText,          // "openai"."api_key", "deepgram"."api_key"
  McpServerList,         // array of servers: transport env, transport headers, "original_json"
  ImageGenerationModel,  // "api_key", "bedrock_config"."access_key_id" / "secret_access_key"
  AcpConfig,             // object of agents: each "authToken"
  BedrockConfig,         // "access_key_id", "secret_access_key"
};

// The shape of a client preference's value, or none for a key that holds no secret.
std::optional<SecretShape> preference_shape(std::string_view key);

// The identity of one element of an MCP server list: its non-empty string "id",
// else its non-empty string "name", else "#" and its position.
std::string mcp_server_identity(const nlohmann::json& element, std::size_t position);

// Called once per slot with its path, identity and string (which it may
// replace); returns whether it replaced the string. A failure stops the walk.
using SecretVisitor = std::function<std::expected<bool, common::CryptoError>(
    std::string_view path, std::string_view identity, std::string& value)>;

// Walks `value` (changed in place); true when any visitor call replaced a string.
std::expected<bool, common::CryptoError> visit_secrets(nlohmann::json& value, SecretShape shape,
                                                       const SecretVisitor& visit);

// Parses `text`, walks it, and gives the whole value again as compact text
// with sorted member names when a slot changed; none when nothing changed or
// the text is not JSON (the caller keeps its text byte for byte).
std::expected<std::optional<std::string>, common::CryptoError> rewrite(std::string_view text,
                                                                       SecretShape shape,
                                                                       const SecretVisitor& visit);

}  // namespace mirbex::db
