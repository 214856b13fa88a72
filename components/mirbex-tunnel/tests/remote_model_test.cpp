#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/limits.hpp"
#include "mirbex/tunnel/remote/model.hpp"

namespace mirbex::tunnel::remote {
namespace {

std::string text_of(const Json& value) { return common::json::to_text(value); }

Message message_with_text(std::string text) {
  Message m;
  m.id = "m1";
  m.kind = MessageKind::Assistant;
  m.status = MessageState::Done;
  m.created_at = 1700000000000;
  m.text = std::move(text);
  return m;
}

TEST(RemoteSessionJson, WritesSortedKeysAndLeavesOutWhatIsAbsent) {
  Session s;
  s.id = "c1";
  s.title = "Plan \"trip\"";
  s.created_at = 1;
  s.updated_at = 2;
  s.pending_approvals = 3;
  s.can_send = true;
  s.status = SessionState::WaitingApproval;
  EXPECT_EQ(text_of(s.to_json()),
            R"({"auto_approve":false,"can_send":true,"created_at":1,"id":"c1","pending_approvals":3,)"
            R"("pinned":false,"status":"waiting_approval","title":"Plan \"trip\"","updated_at":2})");
  s.scheduled = true;
  s.assistant_name = "Helper";
  s.workspace_name = "proj";
  s.model_name = "m";
  s.turn_id = "t2";
  s.last_turn = LastTurn{"t1", -5, TurnOutcome::Cancelled};
  EXPECT_EQ(text_of(s.to_json()),
            R"({"assistant_name":"Helper","auto_approve":false,"can_send":true,"created_at":1,"id":"c1",)"
            R"("last_turn":{"ended_at":-5,"outcome":"cancelled","turn_id":"t1"},"model_name":"m",)"
            R"("pending_approvals":3,"pinned":false,"scheduled":true,"status":"waiting_approval",)"
            R"("title":"Plan \"trip\"","turn_id":"t2","updated_at":2,"workspace_name":"proj"})");
  EXPECT_EQ(s.cursor(), "2.c1");
  s.updated_at = -17;
  EXPECT_EQ(s.cursor(), "-17.c1");
}

TEST(RemoteMessageJson, WritesCommonKeysAndTheToolCountFromTwo) {
  Message m;
  m.id = "m9";
  m.kind = MessageKind::Tool;
  m.status = MessageState::Streaming;
  m.created_at = 42;
  m.tool = ToolSummary{"Read a.txt", 1, ToolState::Done, ToolKind::Read};
  EXPECT_EQ(text_of(m.to_json()), R"({"created_at":42,"id":"m9","kind":"tool","status":"streaming",)"
                                  R"("tool":{"kind":"read","status":"done","title":"Read a.txt"}})");
  m.tool->count = 2;
  m.origin = MessageOrigin::Remote;
  m.level = NoticeLevel::Warning;
  m.code = "quota";
  EXPECT_EQ(text_of(m.to_json()),
            R"({"code":"quota","created_at":42,"id":"m9","kind":"tool","level":"warning","origin":"remote",)"
            R"("status":"streaming","tool":{"count":2,"kind":"read","status":"done","title":"Read a.txt"}})");
  EXPECT_EQ(m.cursor(), "42.m9");
}

TEST(RemoteMessageJson, CapsTheTextAtItsLimitOnABoundary) {
  const auto whole = message_with_text(std::string(kMessageTextCap, 'a')).to_json();
  EXPECT_EQ(whole["text"].get<std::string>().size(), kMessageTextCap);
  EXPECT_EQ(whole["text_bytes"], kMessageTextCap);
  EXPECT_FALSE(whole.contains("truncated"));

  const auto over = message_with_text(std::string(kMessageTextCap + 1, 'a')).to_json();
  EXPECT_EQ(over["text"].get<std::string>().size(), kMessageTextCap);
  EXPECT_EQ(over["text_bytes"], kMessageTextCap + 1);
  EXPECT_EQ(over["truncated"], true);

  // A three-byte character across the cap is left out whole.
  std::string split(kMessageTextCap - 1, 'a');
  split += "\xE2\x82\xAC";
  const auto cut = message_with_text(split).to_json();
  EXPECT_EQ(cut["text"].get<std::string>(), std::string(kMessageTextCap - 1, 'a'));
  EXPECT_EQ(cut["truncated"], true);

  Message empty = message_with_text("");
  EXPECT_EQ(text_of(empty.to_json()), R"({"created_at":1700000000000,"id":"m1","kind":"assistant",)"
                                      R"("status":"done","text":"","text_bytes":0})");
}

// The text length at which the message's to_json is `bytes` long.
std::size_t text_length_for(std::size_t bytes) {
  std::size_t n = bytes - serialised_size(message_with_text("").to_json());
  for (int i = 0; i < 4; ++i) {
    const std::size_t size = serialised_size(message_with_text(std::string(n, 'x')).to_json());
    n = n + bytes - size;
  }
  return n;
}

TEST(RemoteMessageJson, EventHalvesTheTextOnlyFromTheBound) {
  const std::size_t fits = text_length_for(kObjectBound - 1);
  const Message at_bound = message_with_text(std::string(fits, 'x'));
  ASSERT_EQ(serialised_size(at_bound.to_json()), kObjectBound - 1);
  EXPECT_EQ(at_bound.event_json(), at_bound.to_json());

  const Message over = message_with_text(std::string(fits + 1, 'x'));
  ASSERT_EQ(serialised_size(over.to_json()), kObjectBound);
  const Json event = over.event_json();
  EXPECT_EQ(event["text"].get<std::string>().size(), (fits + 1) / 2);
  EXPECT_EQ(event["text_bytes"], fits + 1);
  EXPECT_EQ(event["truncated"], true);
  EXPECT_LT(serialised_size(event), kObjectBound);
}

TEST(RemoteMessageJson, EventOfEscapedTextHalvesUntilItFits) {
  // Each control character is written as six bytes, so one halving is not enough.
  const Message m = message_with_text(std::string(60000, '\x01'));
  const Json event = m.event_json();
  EXPECT_LT(serialised_size(event), kObjectBound);
  EXPECT_EQ(event["text"].get<std::string>().size(), 7500u);  // 60000 → 30000 → 15000 → 7500
  EXPECT_EQ(event["truncated"], true);
}

TEST(RemoteMessageJson, EventWithoutTextIsWrittenAsItIsWhateverItsSize) {
  Message m;
  m.id = "big";
  m.kind = MessageKind::Notice;
  m.code = std::string(100000, 'c');
  EXPECT_EQ(m.event_json(), m.to_json());
  EXPECT_GT(serialised_size(m.event_json()), kObjectBound);

  // Other keys alone too large: the last pass, with nothing left of the text, is given.
  Message heavy = message_with_text(std::string(10, 't'));
  heavy.code = std::string(100000, 'c');
  const Json event = heavy.event_json();
  EXPECT_EQ(event["text"].get<std::string>(), "");
  EXPECT_EQ(event["truncated"], true);
}

struct SliceCase {
  const char* name;
  std::uint64_t offset;
  std::uint32_t max_bytes;
  std::string text;
  std::uint64_t start;
  bool done;
};

class RemoteMessageSlice : public ::testing::TestWithParam<SliceCase> {};

// "h\xC3\xA9llo" is h, é (two bytes), l, l, o: six bytes.
TEST_P(RemoteMessageSlice, TakesWholeCharactersFromTheOffset) {
  const auto& c = GetParam();
  const Message m = message_with_text("h\xC3\xA9llo");
  const MessageSlice slice = m.slice_json(c.offset, c.max_bytes);
  EXPECT_EQ(slice.object["text"].get<std::string>(), c.text);
  EXPECT_EQ(slice.object["text_bytes"], 6);
  EXPECT_FALSE(slice.object.contains("truncated"));
  EXPECT_EQ(slice.start, c.start);
  EXPECT_EQ(slice.done, c.done);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteMessageSlice,
                         ::testing::Values(SliceCase{"whole", 0, 6, "h\xC3\xA9llo", 0, true},
                                           SliceCase{"whole_bigger_max", 0, 100, "h\xC3\xA9llo", 0, true},
                                           SliceCase{"before_split_char", 0, 2, "h", 0, false},
                                           SliceCase{"with_char", 0, 3, "h\xC3\xA9", 0, false},
                                           SliceCase{"from_char", 1, 2, "\xC3\xA9", 1, false},
                                           SliceCase{"inside_char", 2, 4, "", 6, true},
                                           SliceCase{"at_end", 6, 4, "", 6, true},
                                           SliceCase{"past_end", 60, 4, "", 6, true},
                                           SliceCase{"rest", 3, 3, "llo", 3, true},
                                           SliceCase{"no_room_for_char", 1, 1, "", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteMessageSlice, WithoutTextGivesTheCommonKeysDone) {
  Message m;
  m.id = "x";
  const auto slice = m.slice_json(5, 10);
  EXPECT_FALSE(slice.object.contains("text"));
  EXPECT_FALSE(slice.object.contains("text_bytes"));
  EXPECT_EQ(slice.start, 0u);
  EXPECT_TRUE(slice.done);
}

Approval tool_approval(std::string detail) {
  Approval a;
  a.id = "a1";
  a.session_id = "c1";
  a.created_at = 7;
  a.can_allow = true;
  a.can_reject = true;
  a.always = AlwaysOffer{true, true, AlwaysScope::Exec};
  a.body = ToolApproval{"Run", std::move(detail), std::string("/w"), ToolKind::Execute};
  return a;
}

Approval cron_approval() {
  Approval a;
  a.id = "a2";
  a.session_id = "c1";
  a.can_reject = true;
  a.undecidable_reason = UndecidableReason::NoOnceOption;
  CronApproval card;
  card.schedule_kind = "every";
  card.next_runs = {10, 20};
  card.schedule = "5m";
  card.name = "Digest";
  card.schedule_description = "every 5 minutes";
  card.message = "summarise";
  card.action = CronAction::Update;
  a.body = card;
  return a;
}

TEST(RemoteApprovalJson, WritesToolAndCronForms) {
  EXPECT_EQ(text_of(tool_approval("ls").to_json()),
            R"({"always_scope":"exec","can_allow":true,"can_allow_always":true,"can_reject":true,)"
            R"("can_reject_always":true,"created_at":7,"id":"a1","kind":"tool","session_id":"c1",)"
            R"("tool":{"cwd":"/w","detail":"ls","title":"Run","tool_kind":"execute"}})");
  EXPECT_EQ(text_of(cron_approval().to_json()),
            R"({"can_allow":false,"can_allow_always":false,"can_reject":true,"can_reject_always":false,)"
            R"("cron":{"action":"update","message":"summarise","name":"Digest","next_run_at":null,)"
            R"("next_runs":[10,20],"runs_unattended":false,"schedule":"5m","schedule_description":)"
            R"("every 5 minutes","schedule_kind":"every"},"id":"a2","kind":"cron","session_id":"c1",)"
            R"("undecidable_reason":"no_once_option"})");
}

TEST(RemoteApprovalJson, ScopeAndReasonOnlyWhereTheyApply) {
  Approval a = tool_approval("ls");
  a.always = AlwaysOffer{false, false, AlwaysScope::Edit};
  a.undecidable_reason = UndecidableReason::Expired;
  const Json object = a.to_json();
  EXPECT_FALSE(object.contains("always_scope"));
  EXPECT_FALSE(object.contains("undecidable_reason"));  // it can be allowed
  EXPECT_EQ(object["can_allow_always"], false);
  Json built = Json::object();
  always::put(built, AlwaysOffer{false, true, AlwaysScope::Mcp});
  EXPECT_EQ(text_of(built), R"({"always_scope":"mcp","can_allow_always":false,"can_reject_always":true})");
}

TEST(RemoteApprovalFitted, LeavesASmallApprovalAlone) {
  const Approval a = tool_approval("ls");
  EXPECT_EQ(Approval::fitted(a).to_json(), a.to_json());
}

TEST(RemoteApprovalFitted, HalvesTheDetailAndCanNoLongerBeAllowed) {
  std::string detail(200000, 'd');
  detail += "\xE2\x82\xAC";
  const Approval fitted = Approval::fitted(tool_approval(detail));
  const Json object = fitted.to_json();
  EXPECT_LT(serialised_size(object), kObjectBound);
  EXPECT_EQ(object["can_allow"], false);
  EXPECT_EQ(object["undecidable_reason"], "oversize");
  EXPECT_EQ(object["can_allow_always"], false);
  EXPECT_EQ(object["can_reject_always"], true);
  EXPECT_EQ(object["always_scope"], "exec");  // reject-always is still offered
  EXPECT_EQ(object["tool"]["cwd"], "/w");
  EXPECT_EQ(object["tool"]["detail"].get<std::string>().size(), 200003u / 2 / 2);
}

TEST(RemoteApprovalFitted, AnAllowAlwaysOnlyOfferLosesItsScope) {
  Approval a = tool_approval(std::string(100000, 'd'));
  a.always = AlwaysOffer{true, false, AlwaysScope::Edit};
  const Json object = Approval::fitted(a).to_json();
  EXPECT_FALSE(object.contains("always_scope"));
  EXPECT_EQ(object["can_allow_always"], false);
  EXPECT_EQ(object["can_reject_always"], false);
}

TEST(RemoteApprovalFitted, AnEmptyDetailStillTooLargeDropsTheFolderAndIsGiven) {
  Approval a = tool_approval("some detail");
  std::get<ToolApproval>(a.body).title = std::string(70000, 't');
  const Approval fitted = Approval::fitted(a);
  const auto& tool = std::get<ToolApproval>(fitted.body);
  EXPECT_EQ(tool.detail, "");
  EXPECT_FALSE(tool.cwd.has_value());
  EXPECT_GE(serialised_size(fitted.to_json()), kObjectBound);
}

TEST(RemoteApprovalFitted, HalvesACardsMessageThenItsSchedule) {
  Approval a = cron_approval();
  auto& card = std::get<CronApproval>(a.body);
  card.message = std::string(40000, 'm');
  card.schedule = std::string(40000, 's');
  const Approval fitted = Approval::fitted(a);
  const auto& out = std::get<CronApproval>(fitted.body);
  EXPECT_LT(serialised_size(fitted.to_json()), kObjectBound);
  EXPECT_EQ(out.message.size(), 20000u);
  EXPECT_EQ(out.schedule, std::string(40000, 's'));

  card.message = std::string(100, 'm');
  card.schedule = std::string(70000, 's');
  const Approval refitted = Approval::fitted(a);
  const auto& second = std::get<CronApproval>(refitted.body);
  EXPECT_EQ(second.message, "");
  EXPECT_EQ(second.schedule.size(), 35000u);
}

TEST(RemoteAlwaysScope, ParsesExactWordsOnly) {
  EXPECT_EQ(parse_always_scope("exec"), AlwaysScope::Exec);
  EXPECT_EQ(parse_always_scope("edit"), AlwaysScope::Edit);
  EXPECT_EQ(parse_always_scope("info"), AlwaysScope::Info);
  EXPECT_EQ(parse_always_scope("mcp"), AlwaysScope::Mcp);
  for (const char* bad : {"Exec", " exec", "exec ", "", "EXEC", "execute"}) {
    EXPECT_FALSE(parse_always_scope(bad).has_value()) << bad;
  }
  EXPECT_EQ(word(AlwaysScope::Mcp), "mcp");
  EXPECT_EQ(word(UndecidableReason::ContentNotShown), "content_not_shown");
}

TEST(RemoteTextLimits, TruncateFromEitherEnd) {
  EXPECT_EQ(limits::truncate_chars("abcdef", 4), "abc\xE2\x80\xA6");
  EXPECT_EQ(limits::truncate_chars_start("abcdef", 4),
            "\xE2\x80\xA6"
            "def");
  EXPECT_EQ(limits::truncate_chars(std::string("a\0b", 3), 2), "ab");
  EXPECT_EQ(limits::truncate_chars("abcdef", 6), "abcdef");
  EXPECT_EQ(limits::truncate_chars("abcdef", 1), "\xE2\x80\xA6");
  EXPECT_EQ(limits::truncate_chars("abcdef", 0), "\xE2\x80\xA6");
  EXPECT_EQ(limits::truncate_chars("", 0), "");
  EXPECT_EQ(limits::truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(limits::truncate_chars_start("/home/me/\xE6\x96\x87/x", 4), "\xE2\x80\xA6\xE6\x96\x87/x");
  EXPECT_EQ(limits::clean(std::string("\0a\0\0b\0", 6)), "ab");
}

TEST(RemoteTextLimits, PrefixOnBoundaryAndOneLine) {
  EXPECT_EQ(limits::prefix_on_boundary("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(limits::prefix_on_boundary("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(limits::prefix_on_boundary("h\xC3\xA9llo", 60), "h\xC3\xA9llo");
  EXPECT_EQ(limits::prefix_on_boundary("\xE2\x82\xAC", 2), "");
  const std::string_view text = "abc";
  EXPECT_EQ(limits::prefix_on_boundary(text, 2).data(), text.data());  // a view, not a copy
  EXPECT_EQ(limits::one_line("a\r\nb\nc\rd"), "a b c d");
  EXPECT_EQ(limits::one_line("\r\r\n\n"), "   ");
  EXPECT_EQ(limits::one_line("  keep  "), "  keep  ");
}

}  // namespace
}  // namespace mirbex::tunnel::remote
