// The agent stream events as clients receive them, and the confirmation an
// ACP permission request becomes.

#include "mirbex/ai_agent/protocol/events.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent::protocol::events;
using T = AgentStreamEventType;

// Pins the JSON text of agent stream events and the mapping from a permission request to a
// confirmation. Two writers are in play: text_of dumps the value built by to_json, with object
// keys in sorted order, while common::record::write_text gives fields in another order, so an
// expected string has to suit the writer its test uses. The tests build their data in memory and
// share no state, so their order does not matter.
std::string text_of(const AgentStreamEvent& event) { return common::json::to_text(event.to_json()); }

TEST(AgentStreamEvent, WrittenEnvelopes) {
  AcpPermissionRequestData request;
  request.session_id = "s";
  request.tool_call.tool_call_id = "c1";
  request.tool_call.kind = AcpToolCallKind::Execute;
  // Set beside kind, yet the expected request text holds only kind and tool_call_id, so this flag
  // stays out of the written form.
  request.tool_call.kind_is_execute = true;
  common::Confirmation confirmation;
  confirmation.id = "c1";
  confirmation.call_id = "c1";
  confirmation.description = "d";
  AcpToolCallUpdateData bare_update;
  bare_update.session_update = AcpToolCallSessionUpdateKind::ToolCallUpdate;
  bare_update.tool_call_id = "t";
  // Copied after the two fields are set, so the updates differ only in content. The bare one shows
  // that an unset content leaves no key at all, not a null.
  AcpToolCallUpdateData diff_update = bare_update;
  // The list mixes two item types, and the written "type" tells them apart. The diff's middle
  // value is empty and leaves no key in the output.
  diff_update.content = std::vector<AcpToolCallContentItem>{
      AcpToolCallDiff{"a.txt", std::nullopt, "new"},
      AcpToolCallContent{AcpToolCallTextBlock{AcpToolCallTextBlockType::Text, "hi"}}};

  // Unset optionals are not written alike. start, thinking and the confirmation write null,
  // whereas tips and the tool call drop the key. Two cases share acp_permission with different
  // payloads, so a client cannot tell the shape from the type alone.
  const std::vector<std::pair<AgentStreamEvent, std::string>> cases = {
      {AgentStreamEvent::make<T::Start>(), R"({"data":{"session_id":null},"type":"start"})"},
      {AgentStreamEvent::make<T::Finish>(FinishEventData{"s1"}),
       R"({"data":{"session_id":"s1"},"type":"finish"})"},
      {AgentStreamEvent::make<T::Tips>(TipsEventData{"c", TipType::Warning, std::nullopt, std::nullopt}),
       R"({"data":{"content":"c","type":"warning"},"type":"tips"})"},
      {AgentStreamEvent::make<T::Thinking>(ThinkingEventData{"t", std::nullopt, std::nullopt, "in_progress"}),
       R"({"data":{"content":"t","duration":null,"status":"in_progress","subject":null},"type":"thinking"})"},
      {AgentStreamEvent::make<T::ToolGroup>(), R"({"data":[],"type":"tool_group"})"},
      {AgentStreamEvent::make<T::AcpModeInfo>(Json(nullptr)), R"({"data":null,"type":"acp_mode_info"})"},
      {AgentStreamEvent::make<T::AcpPermission>(confirmation),
       R"({"data":{"action":null,"call_id":"c1","command_type":null,"description":"d","id":"c1","options":[],)"
       R"("title":null},"type":"acp_permission"})"},
      {AgentStreamEvent::make<T::AcpPermission>(request),
       R"({"data":{"options":[],"session_id":"s","tool_call":{"kind":"execute","tool_call_id":"c1"}},)"
       R"("type":"acp_permission"})"},
      {AgentStreamEvent::make<T::AcpToolCall>(AcpToolCallEventData{"s", bare_update, std::nullopt}),
       R"({"data":{"session_id":"s","update":{"sessionUpdate":"tool_call_update","tool_call_id":"t"}},)"
       R"("type":"acp_tool_call"})"},
      {AgentStreamEvent::make<T::AcpToolCall>(AcpToolCallEventData{"s", diff_update, Json{{"k", 1}}}),
       R"({"data":{"_meta":{"k":1},"session_id":"s","update":{"content":[{"new_text":"new","path":"a.txt",)"
       R"("type":"diff"},{"content":{"text":"hi","type":"text"},"type":"content"}],)"
       R"("sessionUpdate":"tool_call_update","tool_call_id":"t"}},"type":"acp_tool_call"})"},
      {AgentStreamEvent::make<T::Error>(AgentStreamErrorData::message_only("x")),
       R"({"data":{"message":"x"},"type":"error"})"},
  };
  for (const auto& [event, expected] : cases) {
    EXPECT_EQ(text_of(event), expected) << type_name(event.type());
    const AgentStreamEvent copy = event;
    EXPECT_EQ(copy, event);
  }
  EXPECT_EQ(type_name(T::SessionAssigned), "session_assigned");
  // Pins the number as well as the name. An enumerator put before Error without explicit values
  // would shift it and fail here.
  EXPECT_EQ(static_cast<int>(T::Error), 22);
}

TEST(AgentStreamEvent, ToolCallTextKeepsDeclarationOrder) {
  // The two empty optionals vanish from the text, while an empty args object is still written as
  // {}.
  ToolCallEventData call{"c",          "Read", Json::object(), ToolCallStatus::Error,
                         std::nullopt, "out",  std::nullopt};
  EXPECT_EQ(common::record::write_text(call),
            R"({"call_id":"c","name":"Read","args":{},"status":"error","output":"out"})");
  // Unlike the call above, an entry without a description writes it as null.
  ToolGroupEntry entry{"c", "Read", ToolCallStatus::Running, std::nullopt};
  EXPECT_EQ(common::record::write_text(entry),
            R"({"call_id":"c","name":"Read","status":"running","description":null})");
}

TEST(AcpPermissionRequestData, ConfirmationFromRequest) {
  struct Case {
    std::optional<Json> raw_input;
    std::optional<AcpToolCallKind> kind;
    std::string description;
    std::optional<std::string> command_type;
  };
  // A description that is a string is used as it is. Otherwise the whole raw input is dumped:
  // {"description":5} holds a number, so the object itself becomes the text, and a bare string
  // keeps its JSON quotes. Without raw input the text is empty. Execute becomes "exec", not
  // "execute".
  const std::vector<Case> cases = {
      {Json{{"description", "list files"}, {"command", "ls"}}, AcpToolCallKind::Execute, "list files",
       "exec"},
      {Json{{"command", "ls"}, {"a", 1}}, AcpToolCallKind::Read, R"({"a":1,"command":"ls"})", "read"},
      {Json("rm -rf x"), AcpToolCallKind::Edit, R"("rm -rf x")", "edit"},
      {Json{{"description", 5}}, std::nullopt, R"({"description":5})", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    AcpPermissionRequestData request;
    request.session_id = "s";
    request.tool_call.tool_call_id = "call-1";
    request.tool_call.title = "Run";
    request.tool_call.raw_input = c.raw_input;
    request.tool_call.kind = c.kind;
    request.options = {{"o1", "Allow", AcpPermissionOptionKind::AllowOnce, std::nullopt},
                       {"o2", "Always", AcpPermissionOptionKind::AllowAlways, Json::object()},
                       {"o3", "Reject", AcpPermissionOptionKind::RejectOnce, std::nullopt}};
    const auto confirmation = request.to_confirmation();
    EXPECT_EQ(confirmation.description, c.description);
    EXPECT_EQ(confirmation.command_type, c.command_type);
    EXPECT_EQ(confirmation.id, "call-1");
    EXPECT_EQ(confirmation.call_id, "call-1");
    EXPECT_EQ(confirmation.title, "Run");
    EXPECT_FALSE(confirmation.action.has_value());
    ASSERT_EQ(confirmation.options.size(), 3u);
    EXPECT_EQ(confirmation.options[1].label, "Always");
    // The value sent back is the option's id as JSON, not its label. The empty object given as
    // this option's fourth value does not turn into params.
    EXPECT_EQ(confirmation.options[1].value, Json("o2"));
    EXPECT_FALSE(confirmation.options[1].params.has_value());
  }
}

}  // namespace
