#pragma once
// What the model is told about a tool, and what a tool's run returns.

#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"

namespace mirbex::engine_types {

struct ToolDef {
  std::string name;
  std::string description;
  Json input_schema;  // the JSON Schema of the arguments
  // Offered with a shortened description and an empty schema; the model
  // loads the full definition through the tool-search tool.
  bool deferred = false;
  bool operator==(const ToolDef&) const = default;
};

struct ToolResult {
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

// The short description of a deferred tool: the first paragraph (up to the
// first blank line), cut after at most 200 bytes (rounded up to the end of
// the character there), followed by "…" when anything was cut.
std::string truncate_deferred_description(std::string_view description);

}  // namespace mirbex::engine_types
