/*
 * Publishes the tools of connected MCP servers in the engine's tool registry and carries the calls
 * to them. Registration picks a unique name for each tool and builds a proxy that also keeps the
 * server's name and the tool's own name. When the engine runs a proxy, the call goes through the
 * shared manager under the tool's own name, and the content items of the answer are flattened into
 * one text.
 */
#include "mirbex/engine_mcp/tool_proxy.hpp"

#include <set>

namespace mirbex::engine_mcp {

const std::vector<std::string>& engine_tool_names() {
  static const std::vector<std::string> names = {"Read",          "Write",        "Edit",      "ExecCommand",
                                                 "Grep",          "Glob",         "Skill",     "Spawn",
                                                 "EnterPlanMode", "ExitPlanMode", "ToolSearch"};
  return names;
}

// Newlines go only between items, so empty content gives an empty string. Text "a" followed by a
// PNG image gives "a", a newline and "[image: image/png]"; the image data itself is dropped.
std::string render_tool_result(const McpToolResult& result) {
  std::string out;
  bool first = true;
  for (const auto& item : result.content) {
    if (!first) out.push_back('\n');
    first = false;
    if (const auto* text = std::get_if<McpTextContent>(&item)) {
      out.append(text->text);
    } else if (const auto* image = std::get_if<McpImageContent>(&item)) {
      out.append("[image: " + image->mime_type + "]");
    } else {
      out.append("[resource]");
    }
  }
  return out;
}

// A call that yields no result becomes a failure with a prefixed text. A result the server itself
// marked as an error keeps its own text and passes the flag on.
boost::asio::awaitable<engine_tools::ToolOutput> McpToolProxy::execute(Json input) const {
  auto result = co_await manager_->call_tool(server_name_, tool_name_, std::move(input));
  if (!result.has_value())
    co_return engine_tools::ToolOutput::failure("MCP tool error: " + result.error().text());
  co_return engine_tools::ToolOutput{render_tool_result(*result), result->is_error};
}

std::string McpToolProxy::describe(const Json& input) const {
  return "MCP " + server_name_ + "/" + tool_name_ + ": " + engine_tools::compact_input_text(input);
}

void register_mcp_tools(engine_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                        const std::vector<std::string>& taken_names, const McpServerConfigs& configs) {
  std::set<std::string> taken(taken_names.begin(), taken_names.end());
  // The engine's own names are reserved even when the caller leaves them out of taken_names.
  taken.insert(engine_tool_names().begin(), engine_tool_names().end());
  // How many servers offer each tool name.
  std::map<std::string, std::size_t> offered_by;
  for (const auto& [server_name, server] : manager->servers()) {
    // A set, so a server that lists one tool twice still counts as a single offer.
    std::set<std::string> names;
    for (const auto& tool : server.tools) names.insert(tool.name);
    for (const auto& name : names) ++offered_by[name];
  }
  std::set<std::string> given;  // names given to proxies so far
  for (const auto& [server_name, tool] : manager->all_tools()) {
    std::string name = tool->name;
    // If servers a and b both offer "find", both proxies get a prefix: mcp__a_find and
    // mcp__b_find. Neither keeps the short name, so the result does not depend on which server
    // comes first.
    if (taken.contains(name) || offered_by[name] >= 2) name = "mcp__" + server_name + "_" + tool->name;
    // A prefixed name can still clash: server "a" with tool "b_c" and server "a_b" with tool "c"
    // both give mcp__a_b_c. The later one then becomes mcp__a_b_c_2.
    if (taken.contains(name) || given.contains(name)) {
      std::size_t n = 2;
      while (taken.contains(name + "_" + std::to_string(n)) || given.contains(name + "_" + std::to_string(n)))
        ++n;
      name += "_" + std::to_string(n);
    }
    given.insert(name);
    const auto config = configs.find(server_name);
    // Tools are deferred unless the server's configuration says false outright.
    const bool deferred = config == configs.end() || config->second.deferred.value_or(true);
    registry.register_tool(std::make_shared<McpToolProxy>(name, tool->name, server_name,
                                                          tool->description.value_or(std::string()),
                                                          tool->input_schema, manager, deferred));
  }
}

}  // namespace mirbex::engine_mcp
