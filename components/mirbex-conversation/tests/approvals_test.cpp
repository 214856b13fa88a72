// Pending tool records and the approval registry.

#include "mirbex/conversation/approvals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/remote_id.hpp"

namespace mirbex::conversation {
namespace {

namespace acp = ai_agent::protocol::events;

// One string becomes key, call_id and id, so a test can address a record by a single name.
// Changing only `created_at` gives the same request at another time; changing `title` gives a
// different request under the same key.
PendingTool tool_with_key(std::string conversation, std::string key, std::int64_t created_at = 0,
                          std::string title = "t") {
  PendingTool t;
  t.conversation_id = std::move(conversation);
  // Copied here and for call_id, moved only into id: an earlier move would leave the later fields
  // with an unspecified string.
  t.key = key;
  t.call_id = key;
  t.id = std::move(key);
  t.title = std::move(title);
  t.kind = "other";
  t.created_at = created_at;
  return t;
}

// The third member stays empty here, while the device resolution further down carries a
// DecisionId; the two therefore differ in more than who decided.
ToolResolution desktop_at(std::int64_t at, ToolOutcome outcome = ToolOutcome::Allowed) {
  return {DecidedBy::desktop(), at, std::nullopt, false, outcome};
}

TEST(PendingToolRecords, FromAcpRequests) {
  struct Case {
    std::optional<acp::AcpToolCallKind> kind;
    bool kind_is_execute;
    const char* expected;
  };
  // Execute is listed twice because the kind alone does not settle the answer: `kind_is_execute`
  // must be true for "execute", otherwise the record falls back to "other", as it does for an
  // absent kind.
  const std::vector<Case> kinds = {
      {acp::AcpToolCallKind::Read, false, "read"},
      {acp::AcpToolCallKind::Edit, false, "edit"},
      {acp::AcpToolCallKind::Execute, true, "execute"},
      {acp::AcpToolCallKind::Execute, false, "other"},  // think, fetch, ... folded onto execute
      {std::nullopt, false, "other"},
  };
  for (const auto& c : kinds) {
    acp::AcpPermissionRequestData request;
    request.tool_call.tool_call_id = "call 1";  // a space: hashed key
    request.tool_call.kind = c.kind;
    request.tool_call.kind_is_execute = c.kind_is_execute;
    request.tool_call.title = "";
    request.tool_call.raw_input = Json{{"description", "list files"}, {"n", 1}};
    // Only the diff becomes a file change; the plain content item adds none. The argument orders
    // differ: a diff is path, old text, new text, while the expected FileChange is path, new text,
    // old text.
    request.tool_call.content = std::vector<acp::AcpToolCallContentItem>{
        acp::AcpToolCallContent{}, acp::AcpToolCallDiff{"/a", std::nullopt, "new"}};
    // The option of kind Other has no ToolOption counterpart and is dropped, so o1 and o3 remain
    // in their original order.
    request.options = {{"o1", "Allow", acp::AcpPermissionOptionKind::AllowOnce, std::nullopt},
                       {"o2", "Odd", acp::AcpPermissionOptionKind::Other, std::nullopt},
                       {"o3", "Never", acp::AcpPermissionOptionKind::RejectAlways, std::nullopt}};
    const PendingTool t = pending_from_acp("c1", request, 42);
    EXPECT_EQ(t.kind, c.expected);
    EXPECT_EQ(t.key, common::remote_safe_id("call 1"));
    // Guards the line above: if remote_safe_id returned its input unchanged, that comparison would
    // pass without any hashing. The raw id must survive in call_id and id.
    EXPECT_NE(t.key, "call 1");
    EXPECT_EQ(t.call_id, "call 1");
    EXPECT_EQ(t.id, "call 1");
    EXPECT_EQ(t.title, "tool");
    EXPECT_EQ(t.description, "list files");
    EXPECT_EQ(t.options, (std::vector<ToolOption>{{"o1", ToolOption::Kind::AllowOnce},
                                                  {"o3", ToolOption::Kind::RejectAlways}}));
    EXPECT_EQ(t.files, (std::vector<FileChange>{{"/a", "new", std::nullopt}}));
    EXPECT_TRUE(t.from_acp);
    EXPECT_FALSE(t.category.has_value());
  }
}

TEST(PendingToolRecords, FromBuiltinConfirmations) {
  common::Confirmation c;
  c.id = "conf-1";
  c.call_id = "call-1";
  c.title = "";
  c.action = "Edit";
  c.description = "edit a file";
  c.command_type = "edit";
  // The option's value, not its label, decides what is kept: "proceed_once" and "cancel" map to
  // kinds and become the option ids, while an unknown string and a number are dropped.
  c.options = {{"Yes", Json("proceed_once"), std::nullopt},
               {"Odd", Json("something"), std::nullopt},
               {"Num", Json(3), std::nullopt},
               {"No", Json("cancel"), std::nullopt}};
  const Json edit_input = {{"file_path", "/f"}, {"old_string", "a"}, {"new_string", "b"}};
  PendingTool t = pending_from_builtin("c1", c, edit_input, std::string("/w"), 9);
  // This call id comes through as the key unchanged, unlike the one with a space in the ACP test.
  // The confirmation's own id goes to id, so key and id differ here.
  EXPECT_EQ(t.key, "call-1");
  EXPECT_EQ(t.id, "conf-1");
  EXPECT_EQ(t.title, "tool");  // an empty title wins over the action
  EXPECT_EQ(t.kind, "edit");
  EXPECT_EQ(t.category, "edit");
  EXPECT_EQ(t.options, (std::vector<ToolOption>{{"proceed_once", ToolOption::Kind::AllowOnce},
                                                {"cancel", ToolOption::Kind::RejectOnce}}));
  EXPECT_EQ(t.files, (std::vector<FileChange>{{"/f", "b", std::string("a")}}));
  EXPECT_FALSE(t.from_acp);

  // An absent title is not the same as an empty one: from here the action supplies the title,
  // where the empty string gave "tool".
  c.title.reset();
  // For the Edit action an input without old_string yields no file change at all, rather than one
  // with an empty old text.
  EXPECT_EQ(pending_from_builtin("c1", c, Json{{"file_path", "/f"}, {"new_string", "b"}}, {}, 9).files.size(),
            0U);
  EXPECT_EQ(pending_from_builtin("c1", c, edit_input, {}, 9).title, "Edit");
  // The command type is still "edit", so it is the action that selects which input members are
  // read: Write takes its new text from content and reports no old text.
  c.action = "Write";
  EXPECT_EQ(pending_from_builtin("c1", c, Json{{"file_path", "/f"}, {"content", "x"}}, {}, 9).files,
            (std::vector<FileChange>{{"/f", "x", std::nullopt}}));

  struct Kind {
    std::optional<std::string> command_type;
    const char* kind;
    std::optional<std::string> category;
  };
  // The category repeats a recognised command type word for word, while kind is translated: "exec"
  // gives kind "execute" but category "exec". "mcp" and "weird" share the kind "other" and differ
  // only in having a category.
  for (const auto& k : std::vector<Kind>{{"info", "read", "info"},
                                         {"exec", "execute", "exec"},
                                         {"mcp", "other", "mcp"},
                                         {"weird", "other", std::nullopt},
                                         {std::nullopt, "other", std::nullopt}}) {
    c.command_type = k.command_type;
    const PendingTool p = pending_from_builtin("c1", c, {}, {}, 0);
    EXPECT_EQ(p.kind, k.kind);
    EXPECT_EQ(p.category, k.category);
  }
}

TEST(PendingToolRecords, SameRequestIgnoresOnlyTheTime) {
  PendingTool a = tool_with_key("c1", "k", 1);
  a.options = {{"x", ToolOption::Kind::AllowOnce}, {"y", ToolOption::Kind::RejectOnce}};
  a.raw_input = Json{{"n", 1}};
  PendingTool b = a;
  b.created_at = 2;
  EXPECT_TRUE(same_request(a, b));
  EXPECT_FALSE(a == b);
  // The order of the options is part of the request, so the same two options swapped count as a
  // change.
  std::swap(b.options[0], b.options[1]);
  EXPECT_FALSE(same_request(a, b));
  // Undoes the swap, so that the number in raw_input is the only difference besides nothing else;
  // otherwise the check below would pass because of the options.
  b = a;
  b.raw_input = Json{{"n", 1.0}};  // 1 and 1.0 differ
  EXPECT_FALSE(same_request(a, b));
}

TEST(ApprovalRegistryOps, RegisterReplaceAndSkip) {
  ApprovalRegistry r;
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "a", 1), false).kind, Registration::Kind::Registered);
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "b", 2), false).kind, Registration::Kind::Registered);
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "c", 3), false).kind, Registration::Kind::Registered);
  // The same request again: skipped, the older time kept.
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "b", 9), false).kind, Registration::Kind::Skipped);
  // The repeat came with time 9, yet the entry still shows 2.
  EXPECT_EQ(r.pending("c1")[1].created_at, 2);
  // A changed request under the second key: replaced in place.
  const auto replaced = r.register_replacing(tool_with_key("c1", "b", 10, "other"), false);
  ASSERT_EQ(replaced.kind, Registration::Kind::Replaced);
  EXPECT_EQ(replaced.previous->title, "t");
  const auto now = r.pending("c1");
  ASSERT_EQ(now.size(), 3U);
  // The replacement has time 10, later than the 3 of "c", and still sits at index 1 between "a"
  // and "c".
  EXPECT_EQ(now[1].title, "other");
  // After a take the key is skipped unless forced.
  EXPECT_EQ(r.take("c1", "a", desktop_at(11)).kind, Taken::Kind::Pending);
  // A resolved key blocks an unforced registration even though nothing is pending under it;
  // forcing opens the key again, as the peek below confirms.
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "a", 12), false).kind, Registration::Kind::Skipped);
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "a", 12), true).kind, Registration::Kind::Registered);
  EXPECT_EQ(r.peek("c1", "a").kind, Taken::Kind::Pending);
}

TEST(ApprovalRegistryOps, OnlyTheFirstTakeWins) {
  ApprovalRegistry r;
  r.register_replacing(tool_with_key("c1", "k", 1), false);
  EXPECT_EQ(r.take("c1", "k", desktop_at(5, ToolOutcome::Denied)).kind, Taken::Kind::Pending);
  // The losing take gets the winner's resolution back, Denied at 5, and its own Allowed at 6 is
  // discarded.
  const Taken second = r.take("c1", "k", desktop_at(6));
  ASSERT_EQ(second.kind, Taken::Kind::Resolved);
  EXPECT_EQ(second.resolution->outcome, ToolOutcome::Denied);
  EXPECT_EQ(second.resolution->at, 5);
  EXPECT_EQ(r.take("c9", "k", desktop_at(6)).kind, Taken::Kind::Missing);
  // record_decided twice: the first gets the entry, the last ending stays.
  r.register_replacing(tool_with_key("c1", "j", 1), true);
  // Unlike take, record_decided overwrites an existing ending: the second call returns no entry,
  // but its Denied replaces the Allowed of the first.
  EXPECT_TRUE(r.record_decided("c1", "j", desktop_at(7)).has_value());
  EXPECT_FALSE(r.record_decided("c1", "j", desktop_at(8, ToolOutcome::Denied)).has_value());
  EXPECT_EQ(r.peek("c1", "j").resolution->outcome, ToolOutcome::Denied);
}

TEST(ApprovalRegistryOps, TakeAsSeenAnswersOnlyTheRequestSeen) {
  ApprovalRegistry r;
  const PendingTool seen = tool_with_key("c1", "k", 1);
  r.register_replacing(seen, false);
  r.register_replacing(tool_with_key("c1", "k", 2, "replaced"), false);
  const ToolResolution device{DecidedBy::device("d1"), 50, DecisionId{1}, false, ToolOutcome::Allowed};
  // The entry now pending has the title "replaced", so an answer to the older copy must not decide
  // it. The caller gets a system cancellation stamped with its own time, 50, and the current entry
  // stays pending.
  const Taken stale = r.take_as_seen("c1", seen, device);
  ASSERT_EQ(stale.kind, Taken::Kind::Resolved);
  EXPECT_EQ(*stale.resolution, ToolResolution::system_cancellation(50));
  EXPECT_TRUE(r.is_pending("c1", "k"));
  // Read again from the registry, so the copy matches the pending entry and the same device answer
  // is accepted; the later desktop take then receives that device resolution.
  const PendingTool current = r.pending("c1")[0];
  EXPECT_EQ(r.take_as_seen("c1", current, device).kind, Taken::Kind::Pending);
  EXPECT_EQ(*r.take_as_seen("c1", current, desktop_at(60)).resolution, device);
}

TEST(ApprovalRegistryOps, SetAsideAndGenerations) {
  ApprovalRegistry r;
  r.register_replacing(tool_with_key("c1", "k", 1), false);
  r.take("c1", "k", desktop_at(2));
  // Setting an ending aside hides it from peek_unless_set_aside but not from peek, and frees the
  // key: the registration at time 4 succeeds without force.
  r.set_aside("c1", "k", ToolResolution::system_cancellation(3));
  EXPECT_EQ(r.peek_unless_set_aside("c1", "k").kind, Taken::Kind::Missing);
  EXPECT_EQ(r.peek("c1", "k").kind, Taken::Kind::Resolved);
  EXPECT_EQ(r.register_replacing(tool_with_key("c1", "k", 4), false).kind, Registration::Kind::Registered);

  r.take("c1", "k", desktop_at(5));
  EXPECT_EQ(r.peek_unless_set_aside("c1", "k").kind, Taken::Kind::Resolved);
  // A new turn has the same effect on the endings of the earlier one: plain peek still finds them,
  // the other lookup reports Missing.
  r.turn_started("c1");
  EXPECT_EQ(r.peek_unless_set_aside("c1", "k").kind, Taken::Kind::Missing);
  EXPECT_EQ(r.peek("c1", "k").kind, Taken::Kind::Resolved);
  // A conversation without slots gains none from turn_started.
  r.turn_started("c2");
  EXPECT_EQ(r.peek("c2", "x").kind, Taken::Kind::Missing);
}

TEST(ApprovalRegistryOps, WithdrawAllAndCounts) {
  ApprovalRegistry r;
  for (const char* k : {"a", "b", "c"}) r.register_replacing(tool_with_key("c1", k, 1), false);
  // "z" goes in before "y" with the same time, so the order checked below cannot come from
  // insertion. Both precede the entries of c1, whose time is 1.
  r.register_replacing(tool_with_key("c2", "z", 0), false);
  r.register_replacing(tool_with_key("c2", "y", 0), false);
  // A conversation with nothing pending, such as c3, is left out of the map instead of being
  // counted as 0; c1 drops out likewise after its withdrawal.
  EXPECT_EQ(r.pending_counts({"c1", "c2", "c3"}),
            (std::map<std::string, std::uint64_t>{{"c1", 3}, {"c2", 2}}));
  const auto all = r.all_pending();
  ASSERT_EQ(all.size(), 5U);
  EXPECT_EQ(all[0].key, "y");  // equal times order by key
  EXPECT_EQ(all[1].key, "z");
  // The withdrawn entries are returned to the caller, and each key keeps a cancellation at 77 as
  // its ending. A second call finds nothing pending and returns an empty list.
  const auto withdrawn = r.withdraw_all("c1", 77);
  ASSERT_EQ(withdrawn.size(), 3U);
  EXPECT_EQ(withdrawn[0].key, "a");
  EXPECT_EQ(withdrawn[2].key, "c");
  EXPECT_EQ(*r.peek("c1", "b").resolution, ToolResolution::system_cancellation(77));
  EXPECT_TRUE(r.withdraw_all("c1", 78).empty());
  EXPECT_EQ(r.pending_counts({"c1"}), (std::map<std::string, std::uint64_t>{}));
  EXPECT_TRUE(r.withdraw("c2", "y", 80).has_value());
  EXPECT_FALSE(r.withdraw("c2", "y", 81).has_value());
}

TEST(ApprovalRegistryOps, SweepAfterSixHundredSecondsWithASettableClock) {
  // The clock is the time each operation is given.
  ApprovalRegistry r;
  constexpr std::int64_t t0 = 1'000'000;
  r.record_decided("c1", "k", desktop_at(t0));  // creates slots stamped as ended at t0
  // The end of a turn in another conversation is what sweeps c1. The limit is exclusive: with t0
  // at 1,000,000 the ending survives at 1,600,000 and is gone at 1,600,001.
  r.turn_ended("other", t0 + ApprovalRegistry::kSweepAfterMs);
  EXPECT_EQ(r.peek("c1", "k").kind, Taken::Kind::Resolved) << "exactly 600000 ms keeps it";
  r.turn_ended("other", t0 + ApprovalRegistry::kSweepAfterMs + 1);
  EXPECT_EQ(r.peek("c1", "k").kind, Taken::Kind::Missing);

  // A conversation with something pending is never swept.
  r.register_replacing(tool_with_key("c2", "p", t0), false);
  r.turn_ended("c2", t0);
  // Ten times the limit after the turn of c2 ended, its pending entry must still be there to be
  // answered.
  r.turn_ended("other", t0 + 10 * ApprovalRegistry::kSweepAfterMs);
  EXPECT_TRUE(r.is_pending("c2", "p"));

  // Endings of a turn that ended long before a new request are gone: the new
  // request registers even without force.
  r.register_replacing(tool_with_key("c3", "q", t0), false);
  // No turn ends between this conversation's own end and the next registration, so the
  // registration itself has to discard the expired ending; within the limit it would be skipped.
  r.take("c3", "q", desktop_at(t0));
  r.turn_ended("c3", t0);
  EXPECT_EQ(
      r.register_replacing(tool_with_key("c3", "q", t0 + ApprovalRegistry::kSweepAfterMs + 1), false).kind,
      Registration::Kind::Registered);
}

}  // namespace
}  // namespace mirbex::conversation
