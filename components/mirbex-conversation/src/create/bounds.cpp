// The bounds of the names, modes and session MCP servers that a creation or
// an edit stores.

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/conversation/create/creation.hpp"

namespace mirbex::conversation::create {

namespace {

namespace bounds = common::bounds;
using api_types::agent_build_extra::SessionMcpStdio;
using Checked = std::expected<void, ConversationError>;

// Moves both texts out of the fault, which is spent afterwards.
Checked refused(bounds::Fault fault) {
  return std::unexpected(ConversationError::invalid_field(std::move(fault.field), std::move(fault.text)));
}

// Gives the first fault found, or an empty verdict when all bounds hold. The prefix must already
// end in a dot, since field names are appended directly. Every transport other than stdio takes
// the second branch, so a new alternative needs a url and headers to compile.
bounds::Verdict session_transport_fault(const std::string& at,
                                        const api_types::agent_build_extra::SessionMcpTransport& transport) {
  return std::visit(
      [&](const auto& given) -> bounds::Verdict {
        if constexpr (std::is_same_v<std::decay_t<decltype(given)>, SessionMcpStdio>) {
          if (auto fault = bounds::bounded_command(at + "command", given.command)) return fault;
          if (auto fault = bounds::bounded_arguments(at + "args", given.args)) return fault;
          return bounds::bounded_variables(at + "env", given.env);
        } else {
          // A server without an address is taken and frozen with its failed
          // status; an address given must be one.
          if (!given.url.empty()) {
            if (auto fault = bounds::bounded_http_url(at + "url", given.url)) return fault;
          }
          return bounds::bounded_headers(at + "headers", given.headers);
        }
      },
      transport);
}

}  // namespace

Checked check_conversation_name(const std::optional<std::string>& name) {
  if (auto fault = bounds::bounded_given_name("name", name)) return refused(std::move(*fault));
  return {};
}

// An extra that is not an object passes here; make_conversation has by then refused everything but
// an object or null. Only top-level keys are counted.
Checked check_extra_modes(const Json& extra) {
  if (!extra.is_object()) return {};
  if (auto fault = bounds::bounded_count("extra", extra.size(), bounds::kMaxFreeKeys, "keys"))
    return refused(std::move(*fault));
  for (const char* key : {"session_mode", "current_mode_id"}) {
    const auto it = extra.find(key);
    // A missing mode, or one that is not text, is skipped rather than refused.
    if (it == extra.end() || !it->is_string()) continue;
    if (auto fault = bounds::bounded_mode(fmt::format("extra.{}", key), it->get_ref<const std::string&>()))
      return refused(std::move(*fault));
  }
  return {};
}

// Stops at the first fault in list order; an empty list passes.
Checked check_session_mcp_servers(std::string_view key, const std::vector<SessionMcpServer>& servers) {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Indexes start at zero: with key "k", a bad name in the second server is reported as
    // "extra.k[1].name".
    const std::string at = fmt::format("extra.{}[{}].", key, i);
    const auto& server = servers[i];
    bounds::Verdict fault = bounds::bounded_name(at + "id", server.id);
    // Each further check runs only while no fault is held, so an earlier one is not overwritten.
    if (!fault) fault = bounds::bounded_name(at + "name", server.name);
    if (!fault) fault = session_transport_fault(at + "transport.", server.transport);
    if (fault) return refused(std::move(*fault));
  }
  return {};
}

}  // namespace mirbex::conversation::create
