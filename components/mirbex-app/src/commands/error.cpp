/*
 * Holds the helpers both stdio subcommands use to read their settings and to shape tool results.
 * The environment readers report a bad variable as a CliBoundaryError that stops startup, whereas
 * tool_text_result and tool_error build ordinary JSON values, so a failed call does not end the
 * server. extract_nested_code supplies the optional codes that tool_error passes on.
 */
#include "commands/error.hpp"

#include <cstdlib>

#include "mirbex/common/text.hpp"

namespace mirbex::app {

namespace {

// A text item list of one; a plain function, so no coroutine frame holds a
// braced JSON list.
Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json content = Json::array();
  content.push_back(std::move(item));
  return content;
}

}  // namespace

std::optional<std::string> mcp_env(const char* name) {
  const char* raw = std::getenv(name);
  // Invalid UTF-8 is treated as unset, so required_mcp_env reports such a variable as missing
  // although it exists.
  if (raw == nullptr || !common::text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::expected<std::string, CliBoundaryError> required_mcp_env(std::string_view subcommand, const char* name) {
  if (auto value = mcp_env(name)) return std::move(*value);
  return std::unexpected(CliBoundaryError(CliBoundaryCode::McpEnvMissing, std::string(subcommand),
                                          "missing required environment variable")
                             .with_field("env", name));
}

std::expected<std::uint16_t, CliBoundaryError> parse_required_port(std::string_view subcommand,
                                                                   std::string_view variable,
                                                                   std::string_view value) {
  std::string_view digits = value;
  // Just one sign is dropped: "+80" gives 80, a lone "+" leaves no digits and fails, and "++80"
  // fails on its second plus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool valid = !digits.empty();
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit so that a long value cannot wrap around: port is at most 65535
    // before a step, hence at most 655359 after it, which fits 32 bits. "65536" goes from 6553 to
    // 65536 and is refused here.
    if (port > 65535) {
      valid = false;
      break;
    }
  }
  if (!valid) {
    return std::unexpected(CliBoundaryError(CliBoundaryCode::McpEnvInvalidPort, std::string(subcommand),
                                            "invalid MCP helper port")
                               .with_field("env", std::string(variable)));
  }
  return static_cast<std::uint16_t>(port);
}

Json tool_text_result(std::string text) {
  Json result = Json::object();
  result["content"] = text_content(std::move(text));
  result["isError"] = false;
  return result;
}

Json tool_error(CliBoundaryCode code, std::string_view message, std::optional<Json> upstream_code,
                std::optional<Json> domain_code) {
  Json structured = Json::object();
  structured["code"] = cli_code_text(code);
  structured["message"] = message;
  if (upstream_code) structured["upstreamCode"] = std::move(*upstream_code);
  if (domain_code) structured["domainCode"] = std::move(*domain_code);
  Json result = Json::object();
  result["content"] = text_content(std::string(message));
  result["isError"] = true;
  result["structuredContent"] = std::move(structured);
  return result;
}

std::optional<Json> extract_nested_code(const Json& value, std::initializer_list<std::string_view> path) {
  // Walks by pointer into value, so no subtree is copied on the way; just the final number or
  // string is. With an empty path, value itself is tested.
  const Json* at = &value;
  for (const auto key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto found = at->find(key);
    if (found == at->end()) return std::nullopt;
    at = &*found;
  }
  if (at->is_number() || at->is_string()) return *at;
  return std::nullopt;
}

}  // namespace mirbex::app
