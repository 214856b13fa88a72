#pragma once
// Every tool of every connected MCP server as an engine tool.

#include <memory>
#include <string>
#include <vector>

#include "mirbex/engine_mcp/manager.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_mcp {

class McpToolProxy final : public engine_tools::Tool {
 public:
  McpToolProxy(std::string name, std::string tool_name, std::string server_name, std::string description,
               Json input_schema, std::shared_ptr<McpManager> manager, bool deferred)
      : name_(std::move(name)),
        tool_name_(std::move(tool_name)),
        server_name_(std::move(server_name)),
        description_(std::move(description)),
        input_schema_(std::move(input_schema)),
        manager_(std::move(manager)),
        deferred_(deferred) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json input_schema() const override { return input_schema_; }
  bool is_concurrency_safe(const Json&) const override { return false; }
  // The server's text; an answer the server marks "isError" is an error.
  boost::asio::awaitable<engine_tools::ToolOutput> execute(Json input) const override;
  engine_tools::ToolCategory category() const override { return engine_tools::ToolCategory::Mcp; }
  bool is_deferred() const override { return deferred_; }
  // "MCP <server>/<tool>: <input as compact JSON>".
  std::string describe(const Json& input) const override;

  const std::string& tool_name() const { return tool_name_; }
  const std::string& server_name() const { return server_name_; }

 private:
  std::string name_;
  std::string tool_name_;
  std::string server_name_;
  std::string description_;
  Json input_schema_;
  std::shared_ptr<McpManager> manager_;
  bool deferred_;
};

// The engine's own tool names: an MCP tool never takes one of them, also of
// those registered after the proxies.
const std::vector<std::string>& engine_tool_names();

// Registers one proxy per tool of every server. A tool keeps its own name
// unless that is taken (by `taken_names` or an engine tool) or offered by
// several servers; it is then named "mcp__<server>_<tool>". A name that would
// still repeat one already given gets "_2", "_3", ... appended.
void register_mcp_tools(engine_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                        const std::vector<std::string>& taken_names, const McpServerConfigs& configs);

// The text of a tool result: text items as they are, "[image: <type>]",
// "[resource]", joined by line feeds.
std::string render_tool_result(const McpToolResult& result);

}  // namespace mirbex::engine_mcp
