#pragma once
// Reading a tool call's arguments and writing its schema.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"

namespace mirbex::engine_tools::args {

// The member when it is a JSON string.
const std::string* string_arg(const Json& input, std::string_view key);
// The member when it is a JSON integer that is not negative (10.0, -1 and
// "10" count as absent).
std::optional<std::uint64_t> count_arg(const Json& input, std::string_view key);
// The member when it is a JSON string, else `fallback`.
std::string text_or(const Json& input, std::string_view key, std::string_view fallback);
// True only for the JSON value true.
bool flag_arg(const Json& input, std::string_view key);

std::string missing(std::string_view key);  // "Missing required parameter: <key>"

struct SchemaProperty {
  const char* name;
  const char* type;
  const char* description;
};
// {"properties": {...}, "required": [...], "type": "object"}
Json object_schema(std::initializer_list<SchemaProperty> properties,
                   std::initializer_list<const char*> required);

// Description lines joined by line feeds.
std::string lines(std::initializer_list<std::string_view> text);

// `path` when absolute, else `cwd` joined with it (with no cwd, as given).
std::filesystem::path resolve(const std::filesystem::path& cwd, std::string_view path);

// The system's text for an error number.
std::string os_error_text(int err);

}  // namespace mirbex::engine_tools::args
