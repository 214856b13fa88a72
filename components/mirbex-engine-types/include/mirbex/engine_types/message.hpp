#pragma once
// The engine's conversation history: messages of content blocks, and the token
// usage of a model response. Plain values with their JSON forms (session
// files): snake_case keys, blocks tagged by a "type" key written first, time
// stamps as RFC 3339 texts in UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/utc_time.hpp"

namespace mirbex::engine_types {

using common::UtcTime;

enum class Role : std::uint8_t { User, Assistant, System, Tool };

namespace content_block {

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
MIRBEX_RECORD_DECL(Text);

// One tool call the model asked for. `input` is any JSON value, null
// included; `extra` is opaque provider data handed back unchanged.
struct ToolUse {
  std::string id;
  std::string name;
  Json input;
  std::optional<Json> extra;
  bool operator==(const ToolUse&) const = default;
};
MIRBEX_RECORD_DECL(ToolUse);

struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
MIRBEX_RECORD_DECL(ToolResult);

struct Thinking {
  std::string thinking;
  std::optional<std::string> signature;
  bool operator==(const Thinking&) const = default;
};
MIRBEX_RECORD_DECL(Thinking);

}  // namespace content_block

// Tagged by "type": "text", "tool_use", "tool_result", "thinking".
using ContentBlock = std::variant<content_block::Text, content_block::ToolUse, content_block::ToolResult,
                                  content_block::Thinking>;
namespace content_block {
// Declared beside the alternatives, where lookup by argument finds it.
MIRBEX_RECORD_DECL(ContentBlock);
}  // namespace content_block

struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  std::optional<UtcTime> timestamp;

  // A message stamped with the current time.
  static Message now(Role role, std::vector<ContentBlock> content);

  bool operator==(const Message&) const = default;
};
MIRBEX_RECORD_DECL(Message);

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;

  // Adds field by field.
  TokenUsage& operator+=(const TokenUsage& other);
  bool operator==(const TokenUsage&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsage);

}  // namespace mirbex::engine_types

template <>
struct mirbex::common::record::EnumInfo<mirbex::engine_types::Role> {
  using Role = mirbex::engine_types::Role;
  static constexpr std::string_view name = "Role";
  static constexpr EnumName<Role> names[] = {
      {"user", Role::User}, {"assistant", Role::Assistant}, {"system", Role::System}, {"tool", Role::Tool}};
};
