/*
 * Turns a router's tool table into the JSON of a "tools/list" answer, and supplies the shared
 * schema for tools that take no arguments.
 */
#include "services/stdio_tools.hpp"

#include <algorithm>

namespace mirbex::app {

Json tools_list_result(StdioToolRouter router) {
  auto tools = router();
  std::sort(tools.begin(), tools.end(),
            [](const StdioTool& a, const StdioTool& b) { return a.name < b.name; });
  Json list = Json::array();
  for (const auto& tool : tools) {
    Json entry = Json::object();
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    // Each tool in the table must have its schema set; the pointer is null by default and is not
    // checked here.
    entry["inputSchema"] = *tool.input_schema;
    list.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["tools"] = std::move(list);
  return result;
}

// Built once on the first call; the reference stays valid until static destruction, so a tool
// table may keep its address.
const Json& empty_input_schema() {
  static const Json schema = [] {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = Json::object();
    return s;
  }();
  return schema;
}

}  // namespace mirbex::app
