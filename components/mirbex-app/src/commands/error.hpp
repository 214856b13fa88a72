#pragma once
// What the three MCP subcommands share at their failure boundary: reading
// their environment, the port variable, and the error result a forwarded
// tool call hands back instead of failing.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/process_report.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::app {

// The value of an environment variable that is set and valid UTF-8; the
// empty value counts as set.
std::optional<std::string> mcp_env(const char* name);

// The same, or MCP_ENV_MISSING naming the variable.
std::expected<std::string, CliBoundaryError> required_mcp_env(std::string_view subcommand, const char* name);

// A port variable's value as written (no trimming): an optional "+", then
// decimal digits of a number up to 65535 (leading zeros and 0 allowed).
// Anything else is MCP_ENV_INVALID_PORT naming the variable, never its value.
std::expected<std::uint16_t, CliBoundaryError> parse_required_port(std::string_view subcommand,
                                                                   std::string_view variable,
                                                                   std::string_view value);

// The tool result of a successful forwarded call: one text item.
Json tool_text_result(std::string text);

// The tool result of a failed forwarded call: the message as its one text
// item, "isError" true, and "structuredContent" {"code": the code's text,
// "message", "upstreamCode" and "domainCode" when given}.
Json tool_error(CliBoundaryCode code, std::string_view message,
                std::optional<Json> upstream_code = std::nullopt,
                std::optional<Json> domain_code = std::nullopt);

// value[path...] when every step is an object holding the key and the value
// reached is a JSON number or string; none otherwise.
std::optional<Json> extract_nested_code(const Json& value, std::initializer_list<std::string_view> path);

}  // namespace mirbex::app
