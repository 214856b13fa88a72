// What the agent is sent to continue a turn a stop cut: built from the rows
// the turn kept (its text, each tool call with its result or "cut by a
// stop"); nothing at all when the turn kept nothing worth going on from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/send.hpp"

namespace {

using mirbex::Json;
using mirbex::common::MessageStatus;
using mirbex::conversation::cut_turn_continuation;
using mirbex::db::MessageRow;

MessageRow kept_row(std::string type, Json content, MessageStatus status = MessageStatus::Finish) {
  MessageRow row;
  row.type = std::move(type);
  row.content = content.dump();
  row.status = status;
  return row;
}

MessageRow text(const std::string& t) { return kept_row("text", Json{{"content", t}}); }
MessageRow tool(const std::string& status, std::optional<std::string> output) {
  Json content{{"call_id", "c1"},
               {"name", "ExecCommand"},
               {"args", {{"cmd", "echo run >> count.txt"}}},
               {"status", status}};
  if (output) content["output"] = *output;
  return kept_row("tool_call", content, status == "completed" ? MessageStatus::Finish : MessageStatus::Error);
}

TEST(CutTurnContinuation, IsBuiltFromWhatTheTurnKept) {
  struct Case {
    const char* name;
    std::vector<MessageRow> kept;
    std::vector<std::string> holds;  // empty with `none`
    bool none = false;
  };
  const std::vector<Case> cases = {
      {"nothing kept: the message is sent as it is", {}, {}, true},
      {"only white space or thinking: nothing to go on from",
       {text("  \n"), kept_row("thinking", Json{{"content", "hmm"}})},
       {},
       true},
      {"text only",
       {text("half of "), text("the answer")},
       {"What you wrote before the stop:\nhalf of the answer"}},
      {"a tool that ran",
       {tool("completed", "run\n")},
       {"The tool calls you made before the stop:", "- ExecCommand {\"cmd\":\"echo run >> count.txt\"}",
        "result: run\n"}},
      {"a tool cut by a stop (closed by the start without a result)",
       {text("running it"), tool("error", std::nullopt)},
       {"running it", "cut by a stop: it may have run, its result is unknown"}},
      {"a tool that failed", {tool("error", "no such file")}, {"failed: no such file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = cut_turn_continuation("count the runs", c.kept);
    if (c.none) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->starts_with("The server stopped while you were answering the message below")) << *out;
    EXPECT_NE(out->find("Do not run again a tool call that already ran"), std::string::npos) << *out;
    EXPECT_NE(out->find("The message:\ncount the runs"), std::string::npos) << *out;
    for (const auto& piece : c.holds) EXPECT_NE(out->find(piece), std::string::npos) << piece << "\n" << *out;
  }
}

TEST(CutTurnContinuation, LongPiecesAreCutAndStayValidText) {
  const std::string long_text(20000, 'a');
  const std::string wide = std::string(8191, 'b') + "\xC3\xA9" + std::string(100, 'c');
  const auto out = cut_turn_continuation(long_text, {text(wide), tool("completed", long_text)});
  ASSERT_TRUE(out.has_value());
  // The message is kept whole (it was a whole input once); what the turn
  // kept is cut.
  EXPECT_NE(out->find(long_text), std::string::npos);
  EXPECT_LT(out->size(), 40000U);
  const auto huge = cut_turn_continuation(std::string(100000, 'm'), {text("x")});
  ASSERT_TRUE(huge.has_value());
  EXPECT_LT(huge->size(), 70000U);
  EXPECT_NE(out->find("(cut)"), std::string::npos);
  EXPECT_TRUE(mirbex::common::text::is_valid_utf8(*out));
}

}  // namespace
