/*
 * Tests the defaults of the tool interface, the registry, the fixed properties of the built-in
 * tools and the search for deferred tools. NamedTool is a small tool whose name, description and
 * context modifier the test chooses; its describe, grants_tools and max_result_size come from the
 * interface. The built-in tools are asked for their properties and texts but not run, except
 * ToolSearchTool, which searches the list given to its constructor.
 */
#include <gtest/gtest.h>

#include "mirbex/engine_tools/file_cache.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "mirbex/engine_tools/tool.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"
#include "tools_test_support.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::engine_tools;

// The description serves as the mark that tells two tools of the same name apart.
class NamedTool : public Tool {
 public:
  NamedTool(std::string name, std::string description,
            std::optional<engine_types::ContextModifier> modifier = {})
      : name_(std::move(name)), description_(std::move(description)), modifier_(std::move(modifier)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json input_schema() const override { return Json::object(); }
  bool is_concurrency_safe(const Json&) const override { return true; }
  boost::asio::awaitable<ToolOutput> execute(Json) const override {
    co_return ToolOutput::success(description_);
  }
  ToolCategory category() const override { return ToolCategory::Info; }
  // The input is ignored, so an empty object is enough to test grants_tools.
  std::optional<engine_types::ContextModifier> context_modifier_for(const Json&) const override {
    return modifier_;
  }

 private:
  std::string name_, description_;
  std::optional<engine_types::ContextModifier> modifier_;
};

TEST(ToolRegistryTest, LooksUpByExactNameAndKeepsDuplicatesListed) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.tool_names().empty());
  EXPECT_EQ(registry.get("Read"), nullptr);
  registry.register_tool(std::make_shared<NamedTool>("Read", "first"));
  // Registering a name again is accepted and does not replace the first tool.
  registry.register_tool(std::make_shared<NamedTool>("Read", "second"));
  EXPECT_EQ(registry.get("read"), nullptr);
  ASSERT_NE(registry.get("Read"), nullptr);
  EXPECT_EQ(registry.get("Read")->description(), "first");
  EXPECT_EQ(registry.tool_names(), (std::vector<std::string>{"Read", "Read"}));
  const auto defs = registry.to_tool_defs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[1].description, "second");
}

TEST(ToolRegistryTest, DefaultsOfTheInterface) {
  const NamedTool plain("T", "d");
  EXPECT_EQ(plain.describe(Json::object()), "T: {}");
  // The members come out sorted by key, not in the order given, so equal inputs give equal texts.
  EXPECT_EQ(plain.describe(Json{{"b", 1}, {"a", "x"}}), "T: {\"a\":\"x\",\"b\":1}");
  EXPECT_FALSE(plain.grants_tools(Json::object()));
  EXPECT_EQ(plain.max_result_size(), 50000u);
  // The modifier is present but allows no tools. Presence alone must not count as a grant.
  const NamedTool empty_grant("T", "d", engine_types::ContextModifier{});
  EXPECT_FALSE(empty_grant.grants_tools(Json::object()));
  const NamedTool grant("T", "d", engine_types::ContextModifier{{"Read"}});
  EXPECT_TRUE(grant.grants_tools(Json::object()));
}

TEST(ToolRegistryTest, BuiltInToolsAnswerTheFixedOperations) {
  // The tool is held through the base class, so the row checks what a caller of the interface
  // gets.
  struct Row {
    std::shared_ptr<Tool> tool;
    const char* name;
    ToolCategory category;
    bool safe;
    std::size_t max;
  };
  // The last two columns are the expected answers of is_concurrency_safe and max_result_size. A
  // tool whose limit or category changes needs its row changed too.
  const std::vector<Row> rows = {
      {std::make_shared<ReadTool>(), "Read", ToolCategory::Info, true, 100000},
      {std::make_shared<WriteTool>(), "Write", ToolCategory::Edit, false, 10000},
      {std::make_shared<EditTool>(), "Edit", ToolCategory::Edit, false, 10000},
      {std::make_shared<GlobTool>("/"), "Glob", ToolCategory::Info, true, 50000},
      {std::make_shared<GrepTool>("/"), "Grep", ToolCategory::Info, true, 20000},
      {std::make_shared<ExecCommandTool>("/"), "ExecCommand", ToolCategory::Exec, false, 50000},
      {std::make_shared<ToolSearchTool>(std::vector<engine_types::ToolDef>{}), "ToolSearch",
       ToolCategory::Info, true, 50000},
  };
  for (const auto& row : rows) {
    // The expectations are the same lines for all rows, so a failure needs the tool's name to be
    // told apart.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.tool->name(), row.name);
    EXPECT_EQ(row.tool->category(), row.category);
    EXPECT_EQ(row.tool->is_concurrency_safe(Json::object()), row.safe);
    EXPECT_EQ(row.tool->max_result_size(), row.max);
    EXPECT_FALSE(row.tool->is_deferred());
    // This holds for ExecCommand as well, but the input is empty: it says nothing about a call
    // that carries a command.
    EXPECT_FALSE(row.tool->runs_commands(Json::object()));
    EXPECT_FALSE(row.tool->grants_tools(Json::object()));
    const Json schema = row.tool->input_schema();
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["required"].is_array());
  }
}

TEST(ToolRegistryTest, SchemasAndDescriptionsAreExact) {
  // The whole text is compared, so any change of wording, type or required list fails here. The
  // keys are sorted, which puts limit before offset.
  EXPECT_EQ(
      common::json::to_text(ReadTool().input_schema()),
      R"js({"properties":{"file_path":{"description":"The absolute path to the file to read","type":"string"},)js"
      R"js("limit":{"description":"Maximum number of lines to read","type":"integer"},)js"
      R"js("offset":{"description":"Line number to start reading from (0-based)","type":"integer"}},)js"
      R"js("required":["file_path"],"type":"object"})js");
  const std::string grep = GrepTool("/").description();
  // The description itself contains two backslashes before s and w, so this literal needs four for
  // each pair.
  EXPECT_NE(grep.find("- Supports full regex syntax (e.g., \"log.*Error\", \"fn\\\\s+\\\\w+\").\n"),
            std::string::npos);
  EXPECT_EQ(
      ToolSearchTool({}).description(),
      "Search for deferred tools and load their full schema. Use this before calling any deferred tool.");
  EXPECT_TRUE(ExecCommandTool("/").description().ends_with(
      "- Prefer creating new commits over amending existing ones."));
}

TEST(ToolRegistryTest, DescribeTexts) {
  EXPECT_EQ(ReadTool().describe(Json::object()), "Read unknown");
  EXPECT_EQ(WriteTool().describe(Json{{"file_path", "/a"}}), "Write to /a");
  // A number in place of the path is treated like a missing path and gives the same word.
  EXPECT_EQ(EditTool().describe(Json{{"file_path", 3}}), "Edit unknown");
  // Glob and Grep have defaults of their own: * for the pattern and . for the path.
  EXPECT_EQ(GlobTool("/").describe(Json::object()), "Search for *");
  EXPECT_EQ(GrepTool("/").describe(Json{{"pattern", "x"}}), "Grep 'x' in .");
  // The command is cut after 80 bytes and no mark shows the cut.
  EXPECT_EQ(ExecCommandTool("/").describe(Json{{"cmd", std::string(100, 'a')}}),
            "Execute: " + std::string(80, 'a'));
  // A two-byte character straddling byte 80 is left out whole.
  EXPECT_EQ(ExecCommandTool("/").describe(Json{{"cmd", std::string(79, 'a') + "\xC3\xA9"}}),
            "Execute: " + std::string(79, 'a'));
  // ToolSearch uses the form of the interface's default, the name followed by the input as JSON.
  EXPECT_EQ(ToolSearchTool({}).describe(Json{{"query", "x"}}), "ToolSearch: {\"query\":\"x\"}");
}

TEST(ToolSearchToolTest, FindsDeferredToolsByNameOrDescription) {
  // Read is not deferred and must never be found. For "spawn", the second entry matches by its
  // name and the third only through "spawns" in its description.
  const std::vector<engine_types::ToolDef> defs = {
      {"Read", "Reads files", Json::object(), false},
      {"Spawn", "Starts a sub-agent", Json{{"type", "object"}}, true},
      {"EnterPlanMode", "Switches to planning; spawns nothing", Json::object(), true},
  };
  const ToolSearchTool search(defs);
  for (const char* query : {"spawn", "SPAWN", "Spawn"}) {
    const auto out = search.run(Json{{"query", query}});
    EXPECT_FALSE(out.is_error);
    const Json found = Json::parse(out.content);
    ASSERT_EQ(found.size(), 2u) << query;
    // Results keep the order of the list; a match in the name is not ranked higher by the search.
    EXPECT_EQ(found[0]["name"], "Spawn");
    EXPECT_EQ(found[1]["name"], "EnterPlanMode");
  }
  // The schema appears under "parameters" and the deferred flag is left out. Keys are sorted and
  // indented by two spaces.
  EXPECT_EQ(search.run(Json{{"query", "sub-agent"}}).content,
            "[\n  {\n    \"description\": \"Starts a sub-agent\",\n    \"name\": \"Spawn\",\n    "
            "\"parameters\": {\n"
            "      \"type\": \"object\"\n    }\n  }\n]");
  // Read is in the list but not deferred, so the search finds nothing. The message repeats the
  // query as typed, not in lower case.
  EXPECT_EQ(search.run(Json{{"query", "Read"}}),
            ToolOutput::success("No deferred tools matching \"Read\" found."));
  // A missing query, an empty one and a number all get the same failure.
  for (const Json& bad : {Json::object(), Json{{"query", ""}}, Json{{"query", 3}}}) {
    EXPECT_EQ(search.run(bad), ToolOutput::failure("Error: query is required"));
  }
}

TEST(ToolSearchToolTest, LowerCasesBeyondAscii) {
  // Ä takes two bytes in UTF-8. Lower-casing only ASCII letters would leave it unchanged, and the
  // query with ä would not match.
  const ToolSearchTool search({{"Straße", "Ä tool", Json::object(), true}});
  // A list of results starts with a bracket, the message for no match with a letter.
  EXPECT_TRUE(search.run(Json{{"query", "ä TOOL"}}).content.starts_with("["));
}

}  // namespace
