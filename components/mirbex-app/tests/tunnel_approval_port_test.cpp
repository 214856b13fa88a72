// The approvals paired phones list and answer, over the application's real
// services: a built-in engine turn against the stand-in model service that
// asks before it writes (allowed once, denied, allowed always), scheduled-job
// cards (approved, rejected, stale), repeated answers, what phones may not
// see, and the listing order and limits.

#include <gtest/gtest.h>

#include "mirbex/conversation/approvals.hpp"
#include "mirbex/cron/card_view.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"
#include "adapters/tunnel/approval_port.hpp"
#include "tunnel_port_services.hpp"

namespace mirbex::app::tunnel_adapters {
namespace {

using engine_agent::testing::ScriptedReply;
using mirbex::tunnel::remote::AlwaysScope;
using mirbex::tunnel::remote::Approval;
using mirbex::tunnel::remote::CanDecide;
using mirbex::tunnel::remote::Decided;
using mirbex::tunnel::remote::DecideReady;
using mirbex::tunnel::remote::DecideSettled;
using mirbex::tunnel::remote::Decision;
using mirbex::tunnel::remote::PortError;
using mirbex::tunnel::remote::PortResult;
using mirbex::tunnel::remote::UndecidableReason;
using app::testing::kPortUser;
using app::testing::phone_id;
using app::testing::write_call;

// Drives TunnelApprovals through list, can_decide and decide against real conversation and
// scheduled-job services, then checks the pure rules may_decide and is_card by themselves. The
// fixture opens the services, builds the port from them and offers helpers that block until the
// port answers. Approvals get in by three routes: a scripted engine turn, parked cards, and tools
// put straight into the runtime state. The commit made here differs between calls in its device
// alone, so the deciding phone is what separates a repeated answer from a late one.
mirbex::tunnel::rpc::Commit commit_of(const mirbex::tunnel::DeviceId& device) {
  return mirbex::tunnel::rpc::Commit(nullptr, mirbex::tunnel::rpc::ClaimKey{device, {}, {}},
                                     mirbex::tunnel::rpc::ClaimId{1});
}

// The port is built from the services in s, so open() has to come first. TearDown closes the
// services while port still exists; afterwards the members are destroyed in reverse order, port
// before s.
class TunnelApprovalPort : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside open() ends SetUp here, before the service getters are used. The test
    // body is then skipped, but TearDown still runs and calls close().
    ASSERT_NO_FATAL_FAILURE(s.open());
    ApprovalDeps deps;
    deps.conversations = s.conversations();
    deps.cron = s.cron();
    deps.user_id = kPortUser;
    deps.home_dir = s.dir.path / "home";
    port = std::make_shared<TunnelApprovals>(std::move(deps));
  }
  void TearDown() override { s.close(); }

  // A fresh commit is built for each call, so a second call by the same phone is a new request and
  // not a replay of the first commit object.
  PortResult<Decided> decide(const std::string& session, const std::string& id, Decision d,
                             const mirbex::tunnel::DeviceId& device) {
    return s.rt.block_on(port->decide(session, id, d, commit_of(device)));
  }
  PortResult<CanDecide> can_decide(const std::string& session, const std::string& id, Decision d,
                                   const mirbex::tunnel::DeviceId& device) {
    return s.rt.block_on(port->can_decide(session, id, d, commit_of(device)));
  }
  // Flattens the port's answer to its items and drops the more flag. A failed call records a test
  // failure and gives an empty vector, so callers can go on without checking.
  std::vector<Approval> listed(std::optional<std::string> session = std::nullopt) {
    auto list = s.rt.block_on(port->list(std::move(session)));
    EXPECT_TRUE(list) << static_cast<int>(list.error());
    return list ? list->items : std::vector<Approval>{};
  }
  // The only pending tool approval of the conversation, once it is there.
  std::string pending_id(const std::string& conversation_id) {
    // The turn runs in the background, so the approval may not exist yet when this is called. If
    // the wait runs out, the failure is recorded and an empty string comes back, which keeps
    // front() off an empty vector.
    EXPECT_TRUE(s.wait_pending(conversation_id, 1));
    const auto tools = s.conversations()->pending_tools(conversation_id);
    return tools.empty() ? std::string() : tools.front().key;
  }
  // A stored conversation the test shapes itself.
  void store_row(const std::string& id, const std::string& extra, const std::string& type = "mirbex") {
    // The row goes straight to the repository instead of through engine_conversation, so extra can
    // hold what a case needs, such as the team fields of a hidden conversation. A failed ASSERT
    // leaves this helper alone; the calling test carries on.
    db::ConversationRow row;
    row.id = id;
    row.user_id = kPortUser;
    row.name = id;
    row.type = type;
    row.extra = extra;
    row.created_at = 1;
    row.updated_at = 1;
    row.status = common::ConversationStatus::Finished;
    ASSERT_TRUE(s.rt.block_on(s.services->conversation_repo()->create(row)));
  }
  // A pending tool registered as the stream relay registers one.
  void register_tool(const std::string& conversation_id, const std::string& key, std::int64_t at) {
    // The key doubles as call id and tool id, so a test can name an approval by one string. The
    // time given as at decides the place in the listing and which approval counts as newest.
    conversation::PendingTool tool;
    tool.conversation_id = conversation_id;
    tool.key = key;
    tool.call_id = key;
    tool.id = key;
    tool.title = "Run";
    tool.description = "d";
    tool.options = {{"once", conversation::ToolOption::Kind::AllowOnce},
                    {"no", conversation::ToolOption::Kind::RejectOnce}};
    tool.action = "ExecCommand";
    tool.kind = "execute";
    tool.raw_input = Json{{"cmd", "ls"}};
    tool.category = "exec";
    tool.created_at = at;
    // Registered directly in the runtime state, with no agent turn waiting for the answer. The
    // last part of the limits test relies on this when it decides such an approval.
    s.conversations()->runtime_state()->approvals().register_replacing(tool, false);
  }

  app::testing::TunnelPortServices s;
  std::shared_ptr<TunnelApprovals> port;
  const mirbex::tunnel::DeviceId phone = phone_id(1);
  const mirbex::tunnel::DeviceId other_phone = phone_id(2);
};

TEST_F(TunnelApprovalPort, AnEngineTurnIsAllowedOnceDeniedAndAllowedAlwaysFromAPhone) {
  const auto id = s.engine_conversation("Notes");
  // One scripted reply answers one model request. A tool call, allowed or denied, leads to the
  // next request, so four writes and the closing text make the five requests counted at the end.
  s.llm.push(ScriptedReply::tools({write_call("w1", "once.txt")}));
  s.llm.push(ScriptedReply::tools({write_call("w2", "denied.txt")}));
  s.llm.push(ScriptedReply::tools({write_call("w3", "always.txt")}));
  s.llm.push(ScriptedReply::tools({write_call("w4", "free.txt")}));
  s.llm.push(ScriptedReply::text_reply("done"));
  s.send(id, "write the notes");

  // Allowed once; the same phone asking again gets the same answer, another
  // phone finds it handled.
  const std::string first = pending_id(id);
  const auto shown = listed();
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].id, first);
  EXPECT_EQ(shown[0].session_id, id);
  EXPECT_TRUE(shown[0].can_allow) << shown[0].to_json().dump();
  EXPECT_TRUE(shown[0].always.can_allow_always);
  EXPECT_EQ(shown[0].always.scope, AlwaysScope::Edit);
  EXPECT_EQ(listed(id).size(), 1U);
  // can_decide settles nothing: after three of these questions the approval is still pending and
  // the decide below succeeds. The scope is filled in for AllowAlways alone, and DenyAlways is
  // refused because it was not offered.
  const auto ready = can_decide(id, first, Decision::Allow, phone);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(std::get<DecideReady>(*ready).always.has_value());
  EXPECT_EQ(std::get<DecideReady>(*can_decide(id, first, Decision::AllowAlways, phone)).always,
            AlwaysScope::Edit);
  EXPECT_EQ(can_decide(id, first, Decision::DenyAlways, phone).error(), PortError::NotAllowed);
  auto allowed = decide(id, first, Decision::Allow, phone);
  ASSERT_TRUE(allowed) << static_cast<int>(allowed.error());
  EXPECT_TRUE(allowed->outcome.allowed);
  EXPECT_FALSE(allowed->outcome.always);
  EXPECT_FALSE(allowed->granted);
  auto again = decide(id, first, Decision::Allow, phone);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->outcome.allowed);
  // Once this phone has answered, asking about the opposite decision reports a settled approval
  // instead of an error or a new chance to decide.
  EXPECT_TRUE(std::holds_alternative<DecideSettled>(*can_decide(id, first, Decision::Deny, phone)));
  EXPECT_EQ(decide(id, first, Decision::Allow, other_phone).error(), PortError::AlreadyHandled);

  // Denied, twice by the same phone.
  std::string second;
  // The next approval appears some time after the first is answered. Comparing keys keeps the wait
  // from taking the first approval again if it is still listed.
  ASSERT_TRUE(common::testing::wait_until([&] {
    const auto tools = s.conversations()->pending_tools(id);
    if (tools.size() == 1 && tools[0].key != first) second = tools[0].key;
    return !second.empty();
  }));
  auto denied = decide(id, second, Decision::Deny, phone);
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->outcome.allowed);
  auto denied_again = decide(id, second, Decision::Deny, phone);
  ASSERT_TRUE(denied_again);
  EXPECT_FALSE(denied_again->outcome.allowed);
  // Another phone gets the same error whether its decision agrees with the recorded one, as after
  // the first approval, or contradicts it, as here.
  EXPECT_EQ(decide(id, second, Decision::Allow, other_phone).error(), PortError::AlreadyHandled);

  // Allowed always: the category is granted to this agent, the next write
  // runs without asking and the turn ends.
  std::string third;
  // Same wait as before, now skipping the denied approval. A key is taken only while exactly one
  // tool is pending.
  ASSERT_TRUE(common::testing::wait_until([&] {
    const auto tools = s.conversations()->pending_tools(id);
    if (tools.size() == 1 && tools[0].key != second) third = tools[0].key;
    return !third.empty();
  }));
  auto always = decide(id, third, Decision::AllowAlways, phone);
  ASSERT_TRUE(always) << static_cast<int>(always.error());
  EXPECT_TRUE(always->outcome.allowed);
  EXPECT_TRUE(always->outcome.always);
  EXPECT_EQ(always->granted, AlwaysScope::Edit);
  // The grant handed back to the phone must be the one the conversation service reports as in
  // force. The service names the category by its text, "edit", where the port uses
  // AlwaysScope::Edit.
  const auto in_force = s.conversations()->always_in_force(id);
  ASSERT_TRUE(in_force);
  EXPECT_EQ(always->grant, in_force->first);
  EXPECT_EQ(in_force->second, std::vector<std::string>{"edit"});
  // Reaching idle is the proof that the grant works: if the fourth write had asked, the turn would
  // still be waiting for an answer and would leave a pending tool behind.
  ASSERT_TRUE(s.wait_idle(id));
  EXPECT_TRUE(s.conversations()->pending_tools(id).empty());
  EXPECT_EQ(s.llm.request_count(), 5U);
  EXPECT_TRUE(listed().empty());
}

TEST_F(TunnelApprovalPort, CardsAreApprovedAndRejectedByThePhone) {
  const std::string cards = s.engine_conversation("Jobs");
  const std::string approve = s.park_card(cards, "daily report");
  // Two cards in one conversation let one be approved and the other rejected without either answer
  // touching the other.
  const std::string reject = s.park_card(cards, "weekly report");
  ASSERT_FALSE(approve.empty());
  const auto shown = listed(cards);
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_TRUE(shown[0].can_allow && shown[0].can_reject);
  EXPECT_FALSE(shown[0].always.can_allow_always);

  // A refused AllowAlways must not use up the card. It is tried through both calls, and the plain
  // Allow that follows still goes through.
  EXPECT_EQ(decide(cards, approve, Decision::AllowAlways, phone).error(), PortError::NotAllowed);
  EXPECT_EQ(can_decide(cards, approve, Decision::AllowAlways, phone).error(), PortError::NotAllowed);
  EXPECT_FALSE(std::get<DecideReady>(*can_decide(cards, approve, Decision::Allow, phone)).always);
  auto approved = decide(cards, approve, Decision::Allow, phone);
  ASSERT_TRUE(approved) << static_cast<int>(approved.error());
  EXPECT_TRUE(approved->outcome.allowed);
  // The job is armed with the phone as its approving device.
  auto jobs = s.rt.block_on(s.cron()->jobs_approved_by(phone.text()));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1U);
  EXPECT_EQ((*jobs)[0].name, "daily report");
  EXPECT_TRUE((*jobs)[0].enabled);
  // Decided already: handled, for this phone too.
  EXPECT_EQ(decide(cards, approve, Decision::Allow, phone).error(), PortError::AlreadyHandled);

  // The second phone does the rejecting, so the job lookup further down can show that a rejection
  // arms no job under the rejecting device.
  auto rejected = decide(cards, reject, Decision::Deny, other_phone);
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->outcome.allowed);
  EXPECT_EQ(decide(cards, reject, Decision::Allow, phone).error(), PortError::AlreadyHandled);
  EXPECT_TRUE(listed(cards).empty());
  EXPECT_TRUE(s.rt.block_on(s.cron()->jobs_approved_by(other_phone.text()))->empty());

  // Card ids nobody parked: not found; one that starts with another
  // session's id is a tool id there, and not found either.
  store_row("c-other", "{}");
  EXPECT_EQ(decide(cards, cards + ":cron_confirm:nothing", Decision::Allow, phone).error(),
            PortError::NotFound);
  // The row for c-other was stored first, so the session exists and the answer concerns the id
  // alone. The card itself was already decided in its own session, yet here it is not found
  // instead of handled.
  EXPECT_EQ(decide("c-other", approve, Decision::Allow, phone).error(), PortError::NotFound);
}

TEST_F(TunnelApprovalPort, HiddenConversationsAreNotShownAndLimitsHold) {
  store_row("c-a", "{}");
  store_row("c-b", "{}");
  store_row("c-team", R"({"teamId":"t1","slot_id":"s1","role":"lead"})");
  // The two loops interleave: c-a takes the even times 1000 to 1050 and c-b the odd times 1001 to
  // 1049, which makes 51 visible approvals, one more than a listing holds. Numbering from 100
  // keeps the ids three digits long.
  for (int i = 0; i < 26; ++i) register_tool("c-a", "a-" + std::to_string(100 + i), 1000 + 2 * i);
  for (int i = 0; i < 25; ++i) register_tool("c-b", "b-" + std::to_string(100 + i), 1001 + 2 * i);
  // Time 10 is older than the rest, so this approval would head the listing if the team
  // conversation were not hidden.
  register_tool("c-team", "team-1", 10);

  auto all = s.rt.block_on(port->list(std::nullopt));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->items.size(), 50U);
  EXPECT_TRUE(all->more);
  EXPECT_EQ(all->items.front().id, "a-100");
  EXPECT_EQ(all->items[1].id, "b-100");
  EXPECT_EQ(all->items.back().id, "b-124");  // the newest, 1050 from c-a's 26th, is cut
  for (const auto& item : all->items) EXPECT_NE(item.session_id, "c-team");
  // A hidden conversation and one that does not exist give the same NotFound, for listing as well
  // as deciding, so a phone cannot tell from the error that the hidden one is there.
  EXPECT_EQ(s.rt.block_on(port->list("c-team")).error(), PortError::NotFound);
  EXPECT_EQ(decide("c-team", "team-1", Decision::Deny, phone).error(), PortError::NotFound);
  EXPECT_EQ(s.rt.block_on(port->list("c-missing")).error(), PortError::NotFound);

  // Newest: c-a's 1050; on a tie the greater session id.
  EXPECT_EQ(*s.rt.block_on(port->newest_pending()), std::optional<std::string>("c-a"));
  // The approval at 1050 that the listing cut off still counted as newest, so newest_pending is
  // not bound by the listing limit. This one has the same time in c-b and creates the tie.
  register_tool("c-b", "b-tie", 1050);
  EXPECT_EQ(*s.rt.block_on(port->newest_pending()), std::optional<std::string>("c-b"));
  // One entry comes back per visible session, carrying the time of its newest approval: 1050 for
  // both, although c-a has 26 approvals and c-b has 26 by now. The team conversation is left out.
  auto appearances = s.rt.block_on(port->pending_appearances());
  ASSERT_TRUE(appearances);
  ASSERT_EQ(appearances->size(), 2U);
  for (const auto& seen : *appearances) EXPECT_EQ(seen.appeared_at, 1050) << seen.session_id;

  // A tool approval whose agent is gone: the decision withdraws it and
  // finds it handled; the approval is no longer listed.
  EXPECT_EQ(decide("c-a", "a-100", Decision::Allow, phone).error(), PortError::AlreadyHandled);
  // A withdrawn approval is remembered, so a repeat still finds it handled. The id on the next
  // line was not registered at any time and is therefore not found.
  EXPECT_EQ(decide("c-a", "a-100", Decision::Allow, phone).error(), PortError::AlreadyHandled);
  EXPECT_EQ(decide("c-a", "a-gone", Decision::Allow, phone).error(), PortError::NotFound);
}

TEST(TunnelApprovalRules, WhatEachDecisionNeeds) {
  // The base approval can be decided in each way but DenyAlways. The variants copy it and change
  // what their name says, so a differing answer comes from that change.
  Approval open;
  open.can_allow = true;
  open.can_reject = true;
  open.always = {true, false, AlwaysScope::Exec};
  Approval expired = open;
  // The always offer is left in place here on purpose of the case: a plain Allow must fail with
  // Expired, while Deny remains possible because can_reject is still true.
  expired.can_allow = false;
  expired.undecidable_reason = UndecidableReason::Expired;
  Approval unreadable = open;
  unreadable.can_allow = false;
  unreadable.always = {};
  unreadable.undecidable_reason = UndecidableReason::Unreadable;
  Approval no_reject = open;
  no_reject.can_reject = false;
  Approval no_scope = open;
  // An offer without a scope contradicts itself: there is no category to grant. That gives
  // Internal and not NotAllowed, because the phone asked for something it was offered.
  no_scope.always.scope.reset();
  struct Case {
    const char* name;
    const Approval& approval;
    Decision decision;
    // Three outcomes fit in here: an error, a permitted decision with no scope, and a permitted
    // decision with the scope it would grant.
    PortResult<std::optional<AlwaysScope>> answer;
  };
  const Case cases[] = {
      {"allow", open, Decision::Allow, std::nullopt},
      {"deny", open, Decision::Deny, std::nullopt},
      {"allow always", open, Decision::AllowAlways, AlwaysScope::Exec},
      {"deny always not offered", open, Decision::DenyAlways, std::unexpected(PortError::NotAllowed)},
      {"allow expired", expired, Decision::Allow, std::unexpected(PortError::Expired)},
      {"deny expired", expired, Decision::Deny, std::nullopt},
      {"allow unreadable", unreadable, Decision::Allow, std::unexpected(PortError::NotAllowed)},
      {"allow always unreadable", unreadable, Decision::AllowAlways, std::unexpected(PortError::NotAllowed)},
      {"deny unreadable", unreadable, Decision::Deny, std::nullopt},
      {"deny without reject option", no_reject, Decision::Deny, std::unexpected(PortError::NotAllowed)},
      {"always without its category", no_scope, Decision::AllowAlways, std::unexpected(PortError::Internal)},
  };
  for (const auto& c : cases) EXPECT_EQ(approvals::may_decide(c.approval, c.decision), c.answer) << c.name;

  // A card id is the session id, then ":cron_confirm:", then anything, even nothing. The session
  // part must match in full: "c1x:" does not belong to c1 although it starts with the same
  // letters.
  EXPECT_TRUE(approvals::is_card("c1", "c1:cron_confirm:x"));
  EXPECT_TRUE(approvals::is_card("c1", "c1:cron_confirm:"));
  EXPECT_FALSE(approvals::is_card("c1", "c2:cron_confirm:x"));
  EXPECT_FALSE(approvals::is_card("c1", "c1:cron_confirmx"));
  EXPECT_FALSE(approvals::is_card("c1", "c1x:cron_confirm:x"));
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters
