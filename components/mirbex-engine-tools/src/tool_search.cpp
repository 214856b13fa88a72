/*
 * Finds deferred tools by keyword and returns their definitions as a JSON array. execute only
 * wraps run, so the search itself is synchronous. run walks defs_ in stored order and answers a
 * search without a match with a success message, not a failure.
 */
#include "mirbex/common/unicode.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

std::string unicode_lower(std::string_view text) { return common::unicode::to_lower(text); }

std::string ToolSearchTool::description() const {
  return "Search for deferred tools and load their full schema. Use this before calling any deferred tool.";
}

Json ToolSearchTool::input_schema() const {
  return args::object_schema({{"query", "string", "Tool name or keyword to search for"}}, {"query"});
}

boost::asio::awaitable<ToolOutput> ToolSearchTool::execute(Json input) const { co_return run(input); }

ToolOutput ToolSearchTool::run(const Json& input) const {
  const std::string* query = args::string_arg(input, "query");
  if (query == nullptr || query->empty()) return ToolOutput::failure("Error: query is required");
  const std::string needle = unicode_lower(*query);
  Json found = Json::array();
  for (const auto& def : defs_) {
    if (!def.deferred) continue;
    // A match is a plain substring of either text: "spawn" also finds a description that contains
    // "spawns".
    if (unicode_lower(def.name).find(needle) == std::string::npos &&
        unicode_lower(def.description).find(needle) == std::string::npos)
      continue;
    found.push_back(
        Json{{"name", def.name}, {"description", def.description}, {"parameters", def.input_schema}});
  }
  if (found.empty()) return ToolOutput::success("No deferred tools matching \"" + *query + "\" found.");
  // dump throws when a string holds invalid UTF-8; the caller then gets an empty success.
  try {
    return ToolOutput::success(found.dump(2));
  } catch (const std::exception&) {
    return ToolOutput::success({});
  }
}

}  // namespace mirbex::engine_tools
