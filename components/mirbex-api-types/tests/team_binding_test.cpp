#include "mirbex/api_types/team_binding.hpp"

#include <gtest/gtest.h>

namespace mirbex::api_types::team {
namespace {

// The binding read from `extra_text`, shown as text: "none", "error: ..." or
// its members.
std::string binding_of(std::string_view extra_text) {
  const auto extra = common::json::parse(extra_text);
  if (!extra.has_value()) return "parse error";
  const auto binding = TeamSessionBinding::from_extra_value(*extra);
  if (!binding.has_value()) return "error: " + binding.error().message;
  if (!binding->has_value()) return "none";
  const TeamSessionBinding& b = **binding;
  std::string out = "team_id=[" + b.team_id + "]";
  auto add = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v.has_value()) out += " " + std::string(name) + "=[" + *v + "]";
  };
  add("slot_id", b.slot_id);
  add("role", b.role);
  add("backend", b.backend);
  add("session_mode", b.session_mode);
  add("current_model_id", b.current_model_id);
  if (b.team_mcp_stdio_config.has_value())
    out += " mcp_port=" + std::to_string(b.team_mcp_stdio_config->port);
  return out;
}

TEST(TeamSessionBinding, FromExtraValue) {
  const std::string config =
      R"({"team_id":"T1","port":4100,"token":"k","slot_id":"s","binary_path":"/bin/mirbex-core"})";
  const struct {
    std::string extra;
    std::string expected;
  } cases[] = {
      {"null", "none"},
      {R"(["teamId"])", "none"},
      {"{}", "none"},
      {R"({"teamId":"   "})", "none"},
      {"{\"teamId\":\"\\u3000\\u00a0\\t\"}", "none"},  // Unicode white space only
      {R"({"teamId":7})", "none"},
      {R"({"teamId":" T1 "})", "team_id=[ T1 ]"},
      {R"({"teamId":"T1","team_mcp_stdio_config":null})", "team_id=[T1]"},
      {R"({"teamId":"T1","team_mcp_stdio_config":"x"})",
       "error: invalid type: string \"x\", expected struct TeamMcpStdioConfig"},
      {R"({"teamId":"T1","team_mcp_stdio_config":{"port":1,"token":"k"}})", "error: missing field `team_id`"},
      {R"({"teamId":"T1","slot_id":3,"role":" ","backend":" claude ","session_mode":"yolo","current_model_id":""})",
       "team_id=[T1] backend=[ claude ] session_mode=[yolo]"},
      {R"({"teamId":"T1","slot_id":"s","role":"lead","team_mcp_stdio_config":)" + config + "}",
       "team_id=[T1] slot_id=[s] role=[lead] mcp_port=4100"},
      // No team, so a malformed bridge config is not even looked at.
      {R"({"team_mcp_stdio_config":"x"})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_of(c.extra), c.expected) << c.extra;
}

TEST(TeamSessionBinding, TeamIdMarker) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"teamId":" T1 "})", " T1 "},
      {R"({"teamId":""})", std::nullopt},
      {R"({"teamId":null})", std::nullopt},
      {R"({"teamId":"T1","team_mcp_stdio_config":"x"})", "T1"},
      {R"({"teamId":"T1")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"(["T1"])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(c.text), c.expected) << c.text;
}

TEST(TeamSessionBinding, WrittenIntoExtraReadsBack) {
  TeamSessionBinding b;
  b.team_id = "T1";
  b.slot_id = "s1";
  b.backend = "codex";
  b.team_mcp_stdio_config = team_mcp::TeamMcpStdioConfig{"T1", 4100, "k", "s1", "/bin/x"};
  auto extra = common::json::parse(R"({"model":"kept","role":"stale","teamId":"old"})");
  ASSERT_TRUE(extra.has_value());
  b.write_to_extra(*extra);
  EXPECT_EQ(common::json::to_text(*extra),
            R"({"backend":"codex","model":"kept","slot_id":"s1","teamId":"T1","team_mcp_stdio_config":)"
            R"({"binary_path":"/bin/x","port":4100,"slot_id":"s1","team_id":"T1","token":"k"}})");
  const auto back = TeamSessionBinding::from_extra_value(*extra);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, b);

  Json not_an_object = Json::array();
  TeamSessionBinding{"T2"}.write_to_extra(not_an_object);
  EXPECT_EQ(common::json::to_text(not_an_object), R"({"teamId":"T2"})");
}

}  // namespace
}  // namespace mirbex::api_types::team
