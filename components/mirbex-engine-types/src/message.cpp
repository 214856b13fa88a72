/*
 * Binds messages, content blocks and token usage to their JSON form. The macros list fields in the
 * order they are written; a field marked omit_when_none is left out when absent, while a
 * default_value field may be missing on reading but is still written.
 */
#include "mirbex/engine_types/message.hpp"

#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::engine_types {

namespace content_block {

MIRBEX_RECORD(Text, MIRBEX_FIELD(text));
MIRBEX_RECORD(ToolUse, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(input),
              MIRBEX_FIELD(extra).omit_when_none());
MIRBEX_RECORD(ToolResult, MIRBEX_FIELD(tool_use_id), MIRBEX_FIELD(content), MIRBEX_FIELD(is_error));
MIRBEX_RECORD(Thinking, MIRBEX_FIELD(thinking), MIRBEX_FIELD(signature).omit_when_none());

// The first name of a pair is the stored tag, the second the variant name that errors show, as in
// ContentBlock::ToolUse.
MIRBEX_TAGGED_UNION(ContentBlock, "type", {"text", "Text"}, {"tool_use", "ToolUse"},
                    {"tool_result", "ToolResult"}, {"thinking", "Thinking"});

}  // namespace content_block

MIRBEX_RECORD(Message, MIRBEX_FIELD(role), MIRBEX_FIELD(content), MIRBEX_FIELD(timestamp).omit_when_none());

MIRBEX_RECORD(TokenUsage, MIRBEX_FIELD(input_tokens), MIRBEX_FIELD(output_tokens),
              MIRBEX_FIELD(cache_creation_tokens).default_value(),
              MIRBEX_FIELD(cache_read_tokens).default_value());

Message Message::now(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content), UtcTime::now()};
}

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) {
  input_tokens += other.input_tokens;
  output_tokens += other.output_tokens;
  cache_creation_tokens += other.cache_creation_tokens;
  cache_read_tokens += other.cache_read_tokens;
  return *this;
}

}  // namespace mirbex::engine_types
