// The bounds of the servers the service stores, checked on every road that
// hands one over: create, edit, batch import, import from an agent's own
// configuration and the connection test.

#include <fmt/format.h>

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/mcp/service.hpp"

namespace mirbex::mcp {

namespace {

namespace bounds = common::bounds;

bounds::Verdict transport_fault(const std::string& at, const McpServerTransport& transport) {
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    if (auto fault = bounds::bounded_command(at + "command", stdio->command)) return fault;
    if (auto fault = bounds::bounded_arguments(at + "args", stdio->args)) return fault;
    return bounds::bounded_variables(at + "env", stdio->env);
  }
  if (auto fault = bounds::bounded_http_url(at + "url", *transport_url(transport))) return fault;
  return bounds::bounded_headers(at + "headers", secret_map(transport));
}

// The names of the servers the server hands its agents itself (the team's
// tools and the guide's): a stored one of that name would never run.
constexpr std::string_view kReservedNames[] = {"mirbex-team", "mirbex-team-guide"};

bounds::Verdict reserved_fault(const std::string& field, std::string_view name) {
  const auto trimmed = common::trim_white_space(name);
  for (const auto reserved : kReservedNames) {
    if (trimmed == reserved)
      return bounds::Fault{field,
                           fmt::format("{} '{}' is reserved for the server's own tools", field, reserved)};
  }
  return std::nullopt;
}

}  // namespace

McpResult<void> check_server_fields(std::string_view prefix, const std::string* name,
                                    const std::optional<std::string>* description,
                                    const McpServerTransport* transport) {
  const std::string at(prefix);
  bounds::Verdict fault;
  if (name != nullptr) fault = bounds::bounded_name(at + "name", *name);
  if (!fault && name != nullptr) fault = reserved_fault(at + "name", *name);
  if (!fault && description != nullptr)
    fault = bounds::bounded_given_description(at + "description", *description);
  if (!fault && transport != nullptr) fault = transport_fault(at + "transport.", *transport);
  if (fault) return std::unexpected(McpError::InvalidField(std::move(*fault)));
  return {};
}

}  // namespace mirbex::mcp
