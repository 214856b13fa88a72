// Conversations and stored messages as paired phones see them.

#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "adapters/tunnel/mapping.hpp"
#include "adapters/tunnel/visibility.hpp"

namespace mirbex::app::tunnel_adapters::mapping {
namespace {

using visibility::Shown;

// Base row for the tests that follow. Type and extra are left to the caller because the expected
// results depend on them; the fixed id, name, owner u1 and times 100 and 200 reappear in the
// expected session text. Fields not set here keep their defaults, so a test sets them on the
// returned row.
db::ConversationRow row_of(std::string type, std::string extra) {
  db::ConversationRow row;
  row.id = "conv-1";
  row.user_id = "u1";
  row.name = "Plan the trip";
  row.type = std::move(type);
  row.extra = std::move(extra);
  row.created_at = 100;
  row.updated_at = 200;
  return row;
}

// The result has three outcomes: nullopt keeps the conversation from the phone, Shown{false} shows
// it as an ordinary one, and Shown{true} shows it as a scheduled one.
TEST(TunnelVisibility, ShownOnlyForTheUsersOwnDesktopConversations) {
  struct Case {
    std::string name;
    db::ConversationRow row;
    std::optional<Shown> want;
  };
  // Starts from a row that is visible as it stands and changes one thing, so a nullopt result can
  // only come from that change.
  auto with = [](auto change) {
    auto row = row_of("mirbex", "{}");
    change(row);
    return row;
  };
  // User and type are compared exactly, so "U1" and "Mirbex" are refused. Extra must parse to a
  // JSON object: empty text, "{" and "[]" all hide the row. The scheduled flag counts only as the
  // JSON value true; the text "true" leaves the conversation shown but unscheduled rather than
  // hiding it.
  const Case cases[] = {
      {"engine", row_of("mirbex", "{}"), Shown{false}},
      {"acp", row_of("acp", R"({"backend":"claude"})"), Shown{false}},
      {"desktop source", with([](auto& r) { r.source = "mirbex"; }), Shown{false}},
      {"another user", with([](auto& r) { r.user_id = "u2"; }), std::nullopt},
      {"user differs in case", with([](auto& r) { r.user_id = "U1"; }), std::nullopt},
      {"chat platform", with([](auto& r) { r.source = "telegram"; }), std::nullopt},
      {"old agent type", row_of("gemini", "{}"), std::nullopt},
      {"agent type spelled otherwise", row_of("Mirbex", "{}"), std::nullopt},
      {"extra not JSON", row_of("mirbex", "{"), std::nullopt},
      {"extra an array", row_of("mirbex", "[]"), std::nullopt},
      {"extra empty", row_of("mirbex", ""), std::nullopt},
      {"agent team", row_of("acp", R"({"teamId":"t1","slot_id":"s","role":"lead"})"), std::nullopt},
      {"scheduled", row_of("mirbex", R"({"cron_owned_conversation":true})"), Shown{true}},
      {"scheduled as text", row_of("mirbex", R"({"cron_owned_conversation":"true"})"), Shown{false}},
      {"scheduled false", row_of("mirbex", R"({"cron_owned_conversation":false})"), Shown{false}},
  };
  for (const auto& c : cases) EXPECT_EQ(visibility::visible(c.row, "u1"), c.want) << c.name;
}

// A set, not a counter: after two notes a single forget removes the id. The result of forget tells
// whether the id was there, so the second call returns false.
TEST(TunnelVisibility, ToldSetNotesAndForgets) {
  visibility::ToldSet told;
  EXPECT_FALSE(told.contains("a"));
  told.note("a");
  told.note("a");
  EXPECT_TRUE(told.contains("a"));
  EXPECT_TRUE(told.forget("a"));
  EXPECT_FALSE(told.forget("a"));
  EXPECT_FALSE(told.contains("a"));
}

// Wraps a row with a stored "default" mode. Pending approvals, the held flag and the running turn
// keep their defaults, and tests that depend on them set them afterwards.
conversation::RemoteConversation view_of(db::ConversationRow row) {
  conversation::RemoteConversation v;
  v.row = std::move(row);
  v.mode = conversation::RemoteMode::stored("default");
  return v;
}

// The work folder given to session_of. A workspace at or below it gets no name, so the sample
// workspaces that should have one lie elsewhere.
const std::filesystem::path kWork = "/data/work";

TEST(TunnelViews, SessionFieldsFromTheView) {
  auto v = view_of(row_of("mirbex", R"({"workspace":"/home/me/projects/trip"})"));
  // The 250 characters are cut to 199 plus one ellipsis, which makes a title of 200 characters.
  // The ellipsis takes three bytes in UTF-8, so the limit counts characters, not bytes.
  v.row.name = std::string(250, 'x');
  v.row.model = R"({"use_model":"gpt-4o"})";
  v.row.pinned = true;
  v.assistant_name = "Planner";
  // The running turn t9 and the ended turn t8 are reported side by side: turn_id follows the
  // runtime, last_turn keeps the finished one.
  v.runtime.turn_id = "t9";
  v.runtime.is_processing = true;
  v.last_turn = conversation::RemoteLastTurn{"t8", conversation::TurnOutcome::Cancelled, 150};
  const auto s = session_of(v, false, 0, kWork, false);
  // Compares the whole text, so an added, dropped or renamed key fails here. Keys come out in
  // alphabetical order, and an unscheduled session has no "scheduled" key at all.
  EXPECT_EQ(common::json::to_text(s.to_json()),
            R"({"assistant_name":"Planner","auto_approve":false,"can_send":true,"created_at":100,)"
            R"("id":"conv-1","last_turn":{"ended_at":150,"outcome":"cancelled","turn_id":"t8"},)"
            R"("model_name":"gpt-4o","pending_approvals":0,"pinned":true,"status":"running",)"
            R"("title":")" +
                std::string(199, 'x') + "\xE2\x80\xA6" +
                R"(","turn_id":"t9","updated_at":200,"workspace_name":"trip"})");
}

TEST(TunnelViews, WorkspaceNames) {
  // The name is the last part of the path, with a trailing slash ignored. The work folder is
  // matched by whole path parts: /data/work has no name, but /data/workshop/x gives "x" although
  // its text begins the same way. The root, an empty path and a value that is not text give none.
  // A name of 100 characters becomes 79 plus an ellipsis, 80 in all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"workspace":"/home/me/trip"})", "trip"},
      {R"({"workspace":"/home/me/trip/"})", "trip"},
      {R"({"workspace":"/data/work/conversations/mirbex-temp-c1"})", std::nullopt},
      {R"({"workspace":"/data/work"})", std::nullopt},
      {R"({"workspace":"/data/workshop/x"})", "x"},
      {R"({"workspace":"/"})", std::nullopt},
      {R"({"workspace":""})", std::nullopt},
      {R"({"workspace":7})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"workspace":"/a/)" + std::string(100, 'n') + "\"}", std::string(79, 'n') + "\xE2\x80\xA6"},
  };
  for (const auto& [extra, want] : cases)
    EXPECT_EQ(session_of(view_of(row_of("mirbex", extra)), false, 0, kWork, false).workspace_name, want)
        << extra;
}

TEST(TunnelViews, ModelNames) {
  struct Case {
    std::string type;
    std::optional<std::string> model;
    std::string extra;
    std::optional<std::string> want;
  };
  // For the engine, use_model or useModel wins over model. A value that is not text is passed
  // over, so 7 falls through to "b", but an empty text ends the search and gives no name. A
  // missing, empty or unparsable column also gives none. For acp, current_model_id in extra wins
  // over the column; the engine ignores that key.
  const Case cases[] = {
      {"mirbex", R"({"use_model":"a","model":"b"})", "{}", "a"},
      {"mirbex", R"({"useModel":"c","model":"b"})", "{}", "c"},
      {"mirbex", R"({"use_model":7,"model":"b"})", "{}", "b"},
      {"mirbex", R"({"use_model":"","model":"b"})", "{}", std::nullopt},
      {"mirbex", std::nullopt, "{}", std::nullopt},
      {"mirbex", "", "{}", std::nullopt},
      {"mirbex", "not json", "{}", std::nullopt},
      {"mirbex", R"({"model":"b"})", R"({"current_model_id":"x"})", "b"},
      {"acp", R"({"model":"b"})", R"({"current_model_id":"sonnet"})", "sonnet"},
      {"acp", std::nullopt, R"({"current_model_id":""})", std::nullopt},
      {"acp", std::nullopt, "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = row_of(c.type, c.extra);
    // Set after row_of, which leaves the column unset, so that both a missing model and an empty
    // one can be tested.
    row.model = c.model;
    EXPECT_EQ(session_of(view_of(row), false, 0, kWork, false).model_name, c.want) << c.model.value_or("-");
  }
}

TEST(TunnelViews, PendingCountsStatusAndSends) {
  auto v = view_of(row_of("mirbex", "{}"));
  // The largest 32-bit count. Adding the one passed to session_of must stop at that limit; wrapped
  // to 0, the session would look as if nothing were waiting.
  v.pending_approvals = 4294967295ULL;
  auto s = session_of(v, false, 1, kWork, false);
  EXPECT_EQ(s.pending_approvals, 4294967295U);
  EXPECT_EQ(s.status, mirbex::tunnel::remote::SessionState::WaitingApproval);
  // Here the 64-bit sum itself would overflow: the maximum plus 5 wraps to 4. Limiting the result
  // after a plain addition would therefore report 4, not 4294967295.
  v.pending_approvals = std::numeric_limits<std::uint64_t>::max();
  s = session_of(v, false, 5, kWork, false);
  EXPECT_EQ(s.pending_approvals, 4294967295U);
  EXPECT_EQ(s.status, mirbex::tunnel::remote::SessionState::WaitingApproval);
  v.pending_approvals = 0;
  // The count passed in is enough without any on the view; with both at zero and no turn running,
  // the next check expects Idle.
  EXPECT_EQ(session_of(v, false, 2, kWork, false).pending_approvals, 2U);
  EXPECT_EQ(session_of(v, false, 0, kWork, false).status, mirbex::tunnel::remote::SessionState::Idle);
  // Scheduled or held: no sends.
  auto scheduled = session_of(v, true, 0, kWork, false);
  EXPECT_FALSE(scheduled.can_send);
  EXPECT_TRUE(scheduled.scheduled);
  // Held blocks sending by itself: this call passes false for scheduled.
  v.held = true;
  EXPECT_FALSE(session_of(v, false, 0, kWork, false).can_send);
}

// An acp session is reported as asking only for the backends claude and codebuddy in "default"
// mode, whether stored or live. Another backend, no backend, another mode or an unknown mode gives
// true, so a phone is not told that the agent asks when that is not established.
TEST(TunnelViews, AutoApprove) {
  struct Case {
    std::string name;
    std::string type;
    std::string extra;
    conversation::RemoteMode mode;
    // Goes onto the view as runs_unasked. It turns the claude "default" case from false to true.
    bool agent_runs_unasked;
    // Passed as the last argument of session_of. It decides the engine's "default" mode, while
    // "yolo" gives true without it.
    bool runs_unasked;
    bool want;
  };
  using conversation::RemoteMode;
  const Case cases[] = {
      {"acp gemini default", "acp", R"({"backend":"gemini"})", RemoteMode::stored("default"), false, false,
       true},
      {"acp claude default", "acp", R"({"backend":"claude"})", RemoteMode::stored("default"), false, false,
       false},
      {"acp codebuddy live", "acp", R"({"backend":"codebuddy"})", RemoteMode::live("default"), false, false,
       false},
      {"acp claude plan", "acp", R"({"backend":"claude"})", RemoteMode::stored("plan"), false, false, true},
      {"acp claude unknown", "acp", R"({"backend":"claude"})", RemoteMode::unknown(), false, false, true},
      {"acp claude approving", "acp", R"({"backend":"claude"})", RemoteMode::stored("default"), true, false,
       true},
      {"engine default asks", "mirbex", "{}", RemoteMode::stored("default"), false, false, false},
      {"engine default unasked", "mirbex", "{}", RemoteMode::stored("default"), false, true, true},
      {"engine yolo", "mirbex", "{}", RemoteMode::live("yolo"), false, false, true},
      {"acp no backend", "acp", "{}", RemoteMode::stored("default"), false, false, true},
  };
  for (const auto& c : cases) {
    auto v = view_of(row_of(c.type, c.extra));
    v.mode = c.mode;
    v.runs_unasked = c.agent_runs_unasked;
    EXPECT_EQ(session_of(v, false, 0, kWork, c.runs_unasked).auto_approve, c.want) << c.name;
  }
}

// Status, position and hidden keep their defaults, with which a text row comes out as a finished
// assistant message. Cases that need something else change the row afterwards.
db::MessageRow message_row(std::string type, std::string content) {
  db::MessageRow row;
  row.id = "msg-1";
  row.conversation_id = "conv-1";
  row.type = std::move(type);
  row.content = std::move(content);
  row.created_at = 42;
  return row;
}

// Keeps the two results apart: nullopt when message_of yields no message for the row, otherwise
// the full text of the message.
std::optional<std::string> message_json(const db::MessageRow& row) {
  auto m = message_of(row);
  if (!m) return std::nullopt;
  return common::json::to_text(m->to_json());
}

TEST(TunnelViews, Messages) {
  using common::MessagePosition;
  using common::MessageStatus;
  struct Case {
    std::string name;
    db::MessageRow row;
    std::optional<std::string> want;
  };
  // Takes the row by value and returns it changed, so that each table entry can be written as one
  // expression.
  auto with = [](db::MessageRow row, auto change) {
    change(row);
    return row;
  };
  // Shared start of most expected texts. Keys are sorted and "code" comes before "created_at", so
  // the tips that keep their code spell out the whole object instead.
  const std::string head = R"({"created_at":42,"id":"msg-1",)";
  // The message and its tool have separate statuses: a finished message may hold a failed tool. In
  // a group, running outranks failed and failed outranks done, so failed with in_progress gives
  // running. The count appears only above one, and an empty group yields no message. An acp call
  // takes its title from its kind, not from the agent's text; an update that is not an object
  // still gives a plain "Tool", but a missing update yields no message.
  const Case cases[] = {
      {"assistant text", message_row("text", R"({"content":"hi\u0000!"})"),
       head + R"("kind":"assistant","status":"done","text":"hi!","text_bytes":3})"},
      {"user from desktop",
       with(message_row("text", R"({"content":"go"})"), [](auto& r) { r.position = MessagePosition::Right; }),
       head + R"("kind":"user","origin":"desktop","status":"done","text":"go","text_bytes":2})"},
      {"user from a phone",
       with(message_row("text", R"({"content":"go","origin":"remote"})"),
            [](auto& r) { r.position = MessagePosition::Right; }),
       head + R"("kind":"user","origin":"remote","status":"done","text":"go","text_bytes":2})"},
      {"user from elsewhere",
       with(message_row("text", R"({"content":"go","origin":"other"})"),
            [](auto& r) { r.position = MessagePosition::Right; }),
       head + R"("kind":"user","origin":"other","status":"done","text":"go","text_bytes":2})"},
      {"streaming",
       with(message_row("text", R"({"content":"h"})"), [](auto& r) { r.status = MessageStatus::Work; }),
       head + R"("kind":"assistant","status":"streaming","text":"h","text_bytes":1})"},
      {"failed",
       with(message_row("text", R"({"content":"h"})"), [](auto& r) { r.status = MessageStatus::Error; }),
       head + R"("kind":"assistant","status":"error","text":"h","text_bytes":1})"},
      {"text without content", message_row("text", R"({"content":5})"), std::nullopt},
      {"hidden", with(message_row("text", R"({"content":"h"})"), [](auto& r) { r.hidden = true; }),
       std::nullopt},
      {"unsafe id", with(message_row("text", R"({"content":"h"})"), [](auto& r) { r.id = "a b"; }),
       std::nullopt},
      {"not JSON", message_row("text", "{"), std::nullopt},
      {"unknown type", message_row("thinking", R"({"content":"h"})"), std::nullopt},
      {"tip", message_row("tips", R"({"content":"Saved","type":"success","code":"job.saved-1_x"})"),
       R"({"code":"job.saved-1_x","created_at":42,"id":"msg-1","kind":"notice","level":"success","status":"done",)"
       R"("text":"Saved","text_bytes":5})"},
      {"tip with spaced code", message_row("tips", R"({"content":"x","type":"error","code":"a b"})"),
       head + R"("kind":"notice","level":"error","status":"done","text":"x","text_bytes":1})"},
      {"tip with long code", message_row("tips", R"({"code":")" + std::string(65, 'c') + R"("})"),
       head + R"("kind":"notice","level":"info","status":"done","text":"","text_bytes":0})"},
      {"tip with longest code",
       message_row("tips", R"({"type":"warning","code":")" + std::string(64, 'c') + R"("})"),
       R"({"code":")" + std::string(64, 'c') +
           R"(","created_at":42,"id":"msg-1","kind":"notice","level":"warning","status":"done","text":"","text_bytes":0})"},
      {"tool call", message_row("tool_call", R"({"name":"Read","status":"completed"})"),
       head + R"("kind":"tool","status":"done","tool":{"kind":"other","status":"done","title":"Read"}})"},
      {"tool call streaming without status",
       with(message_row("tool_call", R"({"name":""})"), [](auto& r) { r.status = MessageStatus::Pending; }),
       head +
           R"("kind":"tool","status":"streaming","tool":{"kind":"other","status":"running","title":"tool"}})"},
      {"tool group", message_row("tool_group", R"([{"name":"Grep","status":"done"},{"status":"failed"}])"),
       head +
           R"("kind":"tool","status":"done","tool":{"count":2,"kind":"other","status":"failed","title":"Grep"}})"},
      {"tool group running", message_row("tool_group", R"([{"status":"failed"},{"status":"in_progress"}])"),
       head +
           R"("kind":"tool","status":"done","tool":{"count":2,"kind":"other","status":"running","title":"tool"}})"},
      {"tool group of one", message_row("tool_group", R"([{"name":"Glob","status":"odd"}])"),
       head + R"("kind":"tool","status":"done","tool":{"kind":"other","status":"done","title":"Glob"}})"},
      {"empty tool group", message_row("tool_group", "[]"), std::nullopt},
      {"tool group object", message_row("tool_group", "{}"), std::nullopt},
      {"acp command", message_row("acp_tool_call", R"({"update":{"kind":"execute","status":"pending"}})"),
       head +
           R"("kind":"tool","status":"done","tool":{"kind":"execute","status":"running","title":"Run command"}})"},
      {"acp read", message_row("acp_tool_call", R"({"update":{"kind":"read","status":"failed"}})"),
       head +
           R"("kind":"tool","status":"done","tool":{"kind":"read","status":"failed","title":"Read file"}})"},
      {"acp edit", message_row("acp_tool_call", R"({"update":{"kind":"edit"}})"),
       head + R"("kind":"tool","status":"done","tool":{"kind":"edit","status":"done","title":"Edit file"}})"},
      {"acp other", message_row("acp_tool_call", R"({"update":7})"),
       head + R"("kind":"tool","status":"done","tool":{"kind":"other","status":"done","title":"Tool"}})"},
      {"acp without update", message_row("acp_tool_call", R"({"kind":"edit"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_json(c.row), c.want) << c.name;
}

TEST(TunnelViews, ToolStatus) {
  using mirbex::tunnel::remote::ToolState;
  // The second argument is the fallback for a missing or unrecognized status, here Failed. Words
  // are matched exactly, so "Done" and the empty text take the fallback.
  const std::pair<std::optional<std::string>, ToolState> cases[] = {
      {std::nullopt, ToolState::Failed}, {"done", ToolState::Done},       {"success", ToolState::Done},
      {"completed", ToolState::Done},    {"error", ToolState::Failed},    {"failed", ToolState::Failed},
      {"running", ToolState::Running},   {"pending", ToolState::Running}, {"in_progress", ToolState::Running},
      {"Done", ToolState::Failed},       {"", ToolState::Failed},
  };
  // A missing status is passed as a null pointer, which differs from a pointer to empty text even
  // though both end in the fallback.
  for (const auto& [status, want] : cases)
    EXPECT_EQ(tool_status(status ? &*status : nullptr, ToolState::Failed), want) << status.value_or("-");
}

TEST(TunnelViews, Cursors) {
  // A cursor is a time and a message id, split at the first dot, so "0.a.b.c" keeps "a.b.c" as the
  // id. The time must be digits alone, without a sign, and fit a signed 64-bit number:
  // 9223372036854775807 passes and one more is refused. Both parts must be present.
  const std::pair<std::string, std::optional<Before>> cases[] = {
      {"1700.msg-1", Before{1700, "msg-1"}},
      {"0.a.b.c", Before{0, "a.b.c"}},
      {"9223372036854775807.x", Before{9223372036854775807LL, "x"}},
      {"9223372036854775808.x", std::nullopt},
      {"12.", std::nullopt},
      {".id", std::nullopt},
      {"-1.id", std::nullopt},
      {"+1.id", std::nullopt},
      {"1a.id", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cursor, want] : cases) EXPECT_EQ(before_of(cursor), want) << cursor;
}

TEST(TunnelViews, PushLines) {
  // CRLF, a lone CR and a lone LF each end one line, so "a\r\r\n" is "a" followed by an empty
  // line, 2 in all. A break at the very end opens no further line, a last line without a break
  // gains one, and empty text adds nothing.
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"a\r\nb\rc\n", "- a\n- b\n- c\n", 3}, {"\n", "- \n", 1},           {"", "", 0},
      {"a\n\nb", "- a\n- \n- b\n", 3},       {"a\r\r\n", "- a\n- \n", 2}, {"tail", "- tail\n", 1},
  };
  for (const auto& [text, want, count] : cases) {
    // Starts with text in it to show that push_lines appends and leaves what was there before.
    std::string out = "x";
    EXPECT_EQ(push_lines(out, "- ", text), count) << text;
    EXPECT_EQ(out, "x" + want);
  }
}

TEST(TunnelViews, StrOf) {
  const Json value = Json::parse(R"({"a":"x","b":1})");
  // Stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(str_of(value, "a"), nullptr);
  EXPECT_EQ(*str_of(value, "a"), "x");
  EXPECT_EQ(str_of(value, "b"), nullptr);
  EXPECT_EQ(str_of(value, "c"), nullptr);
  // An array holding the text "a" has no key "a". Like a bare text value, it gives null rather
  // than an exception, so callers need not check for an object first.
  EXPECT_EQ(str_of(Json::array({"a"}), "a"), nullptr);
  EXPECT_EQ(str_of(Json("a"), "a"), nullptr);
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::mapping
