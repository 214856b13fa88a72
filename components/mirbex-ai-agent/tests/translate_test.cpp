// Session updates and permission requests of ACP agents turned into stream
// events and permission records.

#include "mirbex/ai_agent/protocol/translate.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::protocol::events;

// Runs one update through the translation as session "s1" and joins the JSON text of the resulting
// events in order, with nothing between them. An empty result therefore means no event, and a
// surplus event would break the match. The update must be valid JSON.
std::string translated(const std::string& update) {
  Json notification = {{"sessionId", "s1"}, {"update", common::json::parse(update).value()}};
  std::string out;
  for (const auto& event : session_notification_to_events(notification))
    out += common::json::to_text(event.to_json());
  return out;
}

// Texts are compared exactly, so a key that is added, lost or renamed fails the case. Expected
// objects list their keys in alphabetical order, as the writer puts them out.
TEST(SessionUpdateTranslation, EventsByUpdateKind) {
  // The first four updates give no event: user text, image and audio chunks, and an unknown kind.
  // Tool kinds fold into three: search becomes read, move becomes edit, think becomes execute. A
  // tool_call loses its rawOutput while a tool_call_update keeps it. Locations keep only their
  // path, and a tool call's _meta moves up beside session_id. Terminal content is dropped, and a
  // list left empty by that, or sent empty, is omitted altogether.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"x"}})", ""},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x","mimeType":"image/png"}})",
       ""},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"audio","data":"x","mimeType":"a"}})", ""},
      {R"({"sessionUpdate":"something_new","x":1})", ""},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"},"unknown":1})",
       R"({"data":{"content":"hi"},"type":"content"})"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
       R"({"data":{"content":"hm","duration":null,"status":"in_progress","subject":null},"type":"thinking"})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Find","kind":"search","status":"pending",)"
       R"("rawInput":{"q":1},"rawOutput":{"r":2}})",
       R"({"data":{"session_id":"s1","update":{"kind":"read","rawInput":{"q":1},"sessionUpdate":"tool_call",)"
       R"("status":"pending","title":"Find","tool_call_id":"t"}},"type":"acp_tool_call"})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Mv","kind":"move","status":"pending",)"
       R"("locations":[{"path":"/a","line":3}],"_meta":{"m":1}})",
       R"({"data":{"_meta":{"m":1},"session_id":"s1","update":{"kind":"edit","locations":[{"path":"/a"}],)"
       R"("sessionUpdate":"tool_call","status":"pending","title":"Mv","tool_call_id":"t"}},"type":"acp_tool_call"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":[{"type":"terminal","terminalId":"x"}],)"
       R"("locations":[]})",
       R"({"data":{"session_id":"s1","update":{"sessionUpdate":"tool_call_update","tool_call_id":"t"}},)"
       R"("type":"acp_tool_call"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","kind":"think","status":"completed","rawOutput":1,)"
       R"("content":[{"type":"diff","path":"/f","newText":"n"},{"type":"content","content":{"type":"text","text":"ok"}}]})",
       R"({"data":{"session_id":"s1","update":{"content":[{"new_text":"n","path":"/f","type":"diff"},)"
       R"({"content":{"text":"ok","type":"text"},"type":"content"}],"kind":"execute","rawOutput":1,)"
       R"("sessionUpdate":"tool_call_update","status":"completed","tool_call_id":"t"}},"type":"acp_tool_call"})"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending","x":1},)"
       R"({"content":"b","priority":"low","status":"completed"}]})",
       R"({"data":{"entries":[{"content":"a","priority":"high","status":"pending"},)"
       R"({"content":"b","priority":"low","status":"completed"}],"session_id":"s1"},"type":"plan"})"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[],"_meta":{"x":1}})",
       R"({"data":{"commands":[]},"type":"available_commands"})"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"plan","unknown":true})",
       R"({"data":{"currentModeId":"plan"},"type":"acp_mode_info"})"},
      {R"({"sessionUpdate":"usage_update","used":5,"size":10})",
       R"({"data":{"size":10,"used":5},"type":"acp_context_usage"})"},
  };
  for (const auto& [update, expected] : cases) EXPECT_EQ(translated(update), expected) << update;
}

// Folding loses which kind the agent sent, so kind_is_execute records whether it really was
// "execute". The test checks that flag beside the folded kind, and that all four options come
// through.
TEST(PermissionRequestTranslation, FoldsKindsAndKeepsOptions) {
  struct Case {
    std::optional<std::string> kind;
    std::optional<AcpToolCallKind> folded;
    bool is_execute;
  };
  // fetch and execute both fold to Execute, but only execute sets the flag. A call without a kind
  // stays without one instead of getting a default.
  const std::vector<Case> cases = {{"fetch", AcpToolCallKind::Execute, false},
                                   {"execute", AcpToolCallKind::Execute, true},
                                   {"delete", AcpToolCallKind::Edit, false},
                                   {std::nullopt, std::nullopt, false}};
  for (const auto& c : cases) {
    Json call = {{"toolCallId", "t"}, {"title", "Do"}};
    // An absent kind leaves the key out of the call; it is not sent as null.
    if (c.kind) call["kind"] = *c.kind;
    // One option for each of the four permission kinds. Only the last carries _meta, which must
    // arrive with that option.
    Json request = {
        {"sessionId", "s"},
        {"toolCall", call},
        {"options",
         {{{"optionId", "a"}, {"name", "Allow"}, {"kind", "allow_once"}},
          {{"optionId", "b"}, {"name", "Always"}, {"kind", "allow_always"}},
          {{"optionId", "c"}, {"name", "Reject"}, {"kind", "reject_once"}},
          {{"optionId", "d"}, {"name", "Never"}, {"kind", "reject_always"}, {"_meta", {{"k", 1}}}}}}};
    const auto data = permission_request_to_event_data(request);
    EXPECT_EQ(data.tool_call.kind, c.folded);
    EXPECT_EQ(data.tool_call.kind_is_execute, c.is_execute);
    // Stops the test on a wrong count, since the checks below index the options up to 3.
    ASSERT_EQ(data.options.size(), 4u);
    EXPECT_EQ(data.options[3].option_id, "d");
    EXPECT_EQ(data.options[3].kind, AcpPermissionOptionKind::RejectAlways);
    EXPECT_EQ(data.options[1].kind, AcpPermissionOptionKind::AllowAlways);
    // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
    // inside the braces.
    EXPECT_EQ(data.options[3].meta, (Json{{"k", 1}}));
    // The flag is for C++ callers only. The search covers the whole written text, so the name may
    // not appear at any depth of the JSON.
    EXPECT_FALSE(common::json::to_text(common::record::write_json(data)).contains("kind_is_execute"));
  }
}

}  // namespace
