// Stored rows into the records clients receive.

#include "mirbex/conversation/convert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/json.hpp"

namespace mirbex::conversation {
namespace {

// Builds rows in memory, with no database or service behind them, and checks what the row
// conversions make of them. Conversation rows go through row_to_response, message rows through the
// full and the compact form, search hits and artifacts through converters of their own, and the
// last test covers the enum text helpers those rows depend on. conversation_row gives a row that
// is valid apart from the extra and model text passed in, so a failed conversion points at the
// field under test.
db::ConversationRow conversation_row(std::string extra, std::optional<std::string> model = std::nullopt) {
  db::ConversationRow row;
  row.id = "c1";
  row.user_id = "u1";
  row.name = "n";
  row.type = "tolvrs";
  row.extra = std::move(extra);
  row.model = std::move(model);
  row.created_at = 1;
  row.updated_at = 2;
  return row;
}

TEST(RowConversions, ConversationRecord) {
  // The second argument is the root that the workspace is compared with: /w/conversations/c1 lies
  // below /w, so the flag is added as true although the stored extra has no such key.
  auto response =
      row_to_response(conversation_row(R"({"workspace":"/w/conversations/c1","teamId":"t"})"), "/w");
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->type, common::AgentType::Mirbex);
  EXPECT_EQ(response->status, common::ConversationStatus::Finished);  // no stored status
  EXPECT_EQ(response->extra["is_temporary_workspace"], true);
  // Taken from updated_at (2), not created_at (1).
  EXPECT_EQ(response->modified_at, 2);
  // Components are compared whole: /w/conv is no parent of /w/conversations.
  EXPECT_EQ(row_to_response(conversation_row(R"({"workspace":"/w/conversations/c1"})"), "/w/conv")
                ->extra["is_temporary_workspace"],
            false);
  // The root itself counts as temporary, not just the folders below it.
  EXPECT_EQ(row_to_response(conversation_row(R"({"workspace":"/w"})"), "/w")->extra["is_temporary_workspace"],
            true);
  // An extra that is not an object has nowhere to put the flag, so it comes back unchanged instead
  // of failing.
  EXPECT_EQ(row_to_response(conversation_row(R"([1])"), "/w")->extra, Json::parse("[1]"));

  // The server's own bridge tokens never reach a client; the rest does.
  const auto bridged = row_to_response(
      conversation_row(
          R"({"team_mcp_stdio_config":{"team_id":"t","port":1,"token":"tok-secret","slot_id":"s","binary_path":"/b"},)"
          R"("guide_mcp_config":{"port":2,"token":"guide-secret","binary_path":"/b"}})"),
      "/w");
  ASSERT_TRUE(bridged);
  // Comparing the whole dumped text also catches any unexpected key; the dump lists keys in sorted
  // order, not in the stored one.
  EXPECT_EQ(bridged->extra["team_mcp_stdio_config"].dump(),
            R"({"binary_path":"/b","port":1,"slot_id":"s","team_id":"t"})");
  EXPECT_EQ(bridged->extra["guide_mcp_config"].dump(), R"({"binary_path":"/b","port":2})");

  auto bad_extra = row_to_response(conversation_row("{"), "/w");
  ASSERT_FALSE(bad_extra);
  EXPECT_EQ(bad_extra.error().kind(), ConversationError::Kind::Internal);
  // Only the prefix is compared, so the parser's own wording after it may change.
  EXPECT_TRUE(bad_extra.error().reason().starts_with("Invalid extra JSON: "));
  auto odd_type = conversation_row("{}");
  odd_type.type = "robot";
  EXPECT_TRUE(row_to_response(odd_type, "/w").error().reason().starts_with("Invalid enum value 'robot': "));
}

TEST(RowConversions, ModelDocuments) {
  struct Case {
    const char* stored;
    std::optional<common::ProviderWithModel> model;
    // Null when the conversion must succeed; otherwise the exact reason expected, and model is not
    // looked at.
    const char* error;
  };
  // A null provider_id counts as absent, so id is used. A lone useModel "m" fills both model
  // fields, while "x" and "y" given together stay apart.
  const std::vector<Case> cases = {
      {R"({"id":"p1"})", common::ProviderWithModel{"p1", "", std::nullopt}, nullptr},
      {R"({"id":"p1","useModel":"m"})", common::ProviderWithModel{"p1", "m", "m"}, nullptr},
      {R"({"provider_id":null,"id":"p1"})", common::ProviderWithModel{"p1", "", std::nullopt}, nullptr},
      {R"({"providerId":"p2","model":"x","use_model":"y"})", common::ProviderWithModel{"p2", "x", "y"},
       nullptr},
      {R"({"model":"x"})", std::nullopt,
       "Model JSON missing both 'provider_id'/'providerId' and 'id': {\"model\":\"x\"}"},
  };
  for (const auto& c : cases) {
    auto response = row_to_response(conversation_row("{}", c.stored), "/w");
    if (c.error != nullptr) {
      ASSERT_FALSE(response) << c.stored;
      EXPECT_EQ(response.error().reason(), c.error);
    } else {
      ASSERT_TRUE(response) << c.stored;
      EXPECT_EQ(response->model, c.model) << c.stored;
    }
  }
}

TEST(RowConversions, CompactToolMessages) {
  db::MessageRow row;
  row.id = "m1";
  row.conversation_id = "c1";
  row.type = "tool_call";
  // One character more than the 4096 the preview keeps, so a cut is visible.
  const std::string long_text(4097, 'a');
  // Padding makes the stored text exactly the size wanted.
  auto content_of = [&](std::size_t size) {
    Json doc = {{"output", long_text}, {"pad", ""}};
    // Measured with an empty pad; each 'p' then adds exactly one byte. The size asked for must not
    // be below this base, or the unsigned subtraction wraps.
    const std::size_t base = common::json::to_text(doc).size();
    doc["pad"] = std::string(size - base, 'p');
    return common::json::to_text(doc);
  };
  // The size of the whole content decides, not the length of output: at exactly 65536 the 4097
  // characters stay uncut.
  row.content = content_of(65536);
  auto kept = row_to_message_response_compact(row);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content["output"], long_text);
  EXPECT_FALSE(kept->content.contains("_compact"));

  // One byte over the limit: output loses its last character and gains the marker, and
  // original_size reports the stored 65537.
  row.content = content_of(65537);
  auto cut = row_to_message_response_compact(row);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->content["output"], std::string(4096, 'a') + "\n...[truncated]");
  EXPECT_EQ(cut->content["_compact"],
            (Json{{"truncated", true}, {"original_size", 65537}, {"preview_chars", 4096}}));
  // The full form keeps everything; a text message is never cut.
  EXPECT_EQ(row_to_message_response(row)->content["output"], long_text);
  row.type = "text";
  EXPECT_EQ(row_to_message_response_compact(row)->content["output"], long_text);
}

TEST(RowConversions, SearchPreviewsAndArtifacts) {
  // The JSON \n becomes a real line break when parsed, then collapses with the spaces around it;
  // the ends are trimmed.
  EXPECT_EQ(preview_text_of(R"({"text":"  hello \n  world  "})"), "hello world");
  // Without a text to show, the stored text itself is previewed, not a fresh dump: one space
  // survives after the colon.
  EXPECT_EQ(preview_text_of(R"({"n":   5})"), R"({"n": 5})");
  EXPECT_EQ(preview_text_of("not  json\tat all"), "not json at all");
  // Wide and no-break spaces are white space too; other characters are kept whole.
  EXPECT_EQ(preview_text_of("{\"text\":\"\u3000caf\u00e9\u00a0\u00a0\u65e5\u672c \"}"),
            "caf\u00e9 \u65e5\u672c");

  db::MessageSearchRow hit;
  hit.message_id = "m1";
  // An unknown message type passes through as plain text, whereas an unknown conversation type
  // fails the conversion.
  hit.type = "weird_type";
  hit.content = R"({"content":"x"})";
  hit.conversation_id = "c1";
  hit.conversation_type = "acp";
  hit.conversation_extra = "{}";
  hit.conversation_status = "running";
  auto item = search_row_to_item(hit, "/w");
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(item->message_type, "weird_type");
  EXPECT_EQ(item->conversation.id, "c1");
  EXPECT_EQ(item->conversation.status, common::ConversationStatus::Running);

  db::ConversationArtifactRow artifact;
  artifact.id = "a1";
  artifact.kind = common::ConversationArtifactKind::SkillSuggest;
  artifact.status = common::ConversationArtifactStatus::Saved;
  artifact.payload = "nope";
  EXPECT_TRUE(
      row_to_artifact_response(artifact).error().reason().starts_with("Invalid artifact payload JSON: "));
  artifact.payload = R"({"k":1})";
  auto response = row_to_artifact_response(artifact);
  ASSERT_TRUE(response);
  // The stored and the API enums are separate types, so each value is checked after its mapping.
  EXPECT_EQ(response->kind, api_types::conversation::ConversationArtifactKind::SkillSuggest);
  EXPECT_EQ(response->status, api_types::conversation::ConversationArtifactStatus::Saved);
}

TEST(RowConversions, EnumsToAndFromStoredText) {
  EXPECT_EQ(*enum_to_db(common::AgentType::Mirbex), "mirbex");
  EXPECT_EQ(*enum_to_db(common::ConversationStatus::Running), "running");
  // Reading accepts "tolvrs" for the value that is written as "mirbex", so text read and written
  // back can differ.
  EXPECT_EQ(*string_to_enum<common::AgentType>("tolvrs"), common::AgentType::Mirbex);
  const auto empty = string_to_enum<common::MessagePosition>("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().reason().starts_with("Invalid enum value '': "));
}

}  // namespace
}  // namespace mirbex::conversation
