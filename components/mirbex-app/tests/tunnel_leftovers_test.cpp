// What a removed phone left running, over the application's real services:
// a phone that started a long turn, approved a job and granted an always
// rule has them listed, stopped, disabled and taken back, while another
// phone's turn and job run on; the leftover port's answers on their own.

#include <gtest/gtest.h>

#include "adapters/tunnel/approval_port.hpp"
#include "adapters/tunnel/leftover_port.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/rpc/commit.hpp"
#include "tunnel_port_services.hpp"

namespace mirbex::app::tunnel_adapters {
namespace {

using app::testing::kPortUser;
using app::testing::phone_id;
using app::testing::write_call;
using engine_agent::testing::ScriptedReply;
using mirbex::tunnel::DeviceId;
using mirbex::tunnel::RemoteLeftovers;
using mirbex::tunnel::remote::AlwaysGrant;
using mirbex::tunnel::remote::AlwaysScope;
using mirbex::tunnel::remote::Decision;
using mirbex::tunnel::remote::RuleRevoked;
using mirbex::tunnel::remote::TurnRef;
namespace leftovers = mirbex::tunnel::leftovers;
namespace always_admin = mirbex::tunnel::always_admin;

// The fixture puts two ports over one set of services: `approvals` enters a phone's decisions, and
// `port` finds and stops what they left running. The approval port gets neither `grants` nor
// `initiators`, so the tests keep those records themselves: `long_turn` names a turn's device, and
// a test records each always grant after the decision that gave it. `remote` reads both records,
// so a turn or rule that is not recorded does not show up in a listing.
class TunnelLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside `open` would only leave `open` itself; the wrapper ends SetUp too, so
    // nothing below runs on half-opened services.
    ASSERT_NO_FATAL_FAILURE(s.open());
    ApprovalDeps approval_deps;
    approval_deps.conversations = s.conversations();
    approval_deps.cron = s.cron();
    approval_deps.user_id = kPortUser;
    approvals = std::make_shared<TunnelApprovals>(std::move(approval_deps));
    LeftoverDeps deps;
    deps.conversations = s.conversations();
    deps.task_manager = s.services->task_manager();
    deps.cron = s.cron();
    deps.user_id = kPortUser;
    deps.work_dir = s.dir.path;
    deps.executor = s.rt.executor();
    port = std::make_shared<TunnelLeftovers>(std::move(deps));
    // RemoteLeftovers takes its port through a slot that can be filled later. Here it is filled
    // before `remote` is built, so the first listing already finds the port.
    auto kept = std::make_shared<mirbex::common::Late<mirbex::tunnel::remote::LeftoverPort>>();
    ASSERT_TRUE(kept->fulfil(port));
    remote = std::make_shared<RemoteLeftovers>(grants, initiators, kept);
  }
  void TearDown() override { s.close(); }

  // Runs the decision to its end on the test's runtime. The claim key carries nothing but the
  // device, and this is the link by which a job allowed here is later found under
  // `jobs_approved_by(device.text())`.
  mirbex::tunnel::remote::PortResult<mirbex::tunnel::remote::Decided> decide(const std::string& session,
                                                                             const std::string& id,
                                                                             Decision d,
                                                                             const DeviceId& device) {
    return s.rt.block_on(
        approvals->decide(session, id, d,
                          mirbex::tunnel::rpc::Commit(nullptr, mirbex::tunnel::rpc::ClaimKey{device, {}, {}},
                                                      mirbex::tunnel::rpc::ClaimId{1})));
  }
  // Waits for one pending tool call and gives its key. When none comes the test is marked failed
  // and the result is an empty string, because a function that returns a value cannot use ASSERT.
  std::string pending_key(const std::string& conversation_id) {
    EXPECT_TRUE(s.wait_pending(conversation_id, 1));
    const auto tools = s.conversations()->pending_tools(conversation_id);
    return tools.empty() ? std::string() : tools.front().key;
  }
  // A turn of `device` that waits for an approval.
  std::string long_turn(const std::string& conversation_id, const DeviceId& device, const std::string& call) {
    // The reply is queued before the message is sent, since sending starts the turn that consumes
    // it. One reply is enough: the turn stops at the approval and asks the model for nothing more.
    s.llm.push(ScriptedReply::tools({write_call(call, call + ".txt")}));
    s.send(conversation_id, "write " + call);
    EXPECT_FALSE(pending_key(conversation_id).empty());
    const auto turn = s.active_turn(conversation_id);
    EXPECT_TRUE(turn);
    // Without this entry the turn would run but belong to no phone, and `listing` could not
    // attribute it.
    if (turn) initiators.started(conversation_id, *turn, device);
    return turn.value_or("");
  }
  // A job approved from `device` on a card of the conversation.
  std::string approved_job(const std::string& conversation_id, const DeviceId& device,
                           const std::string& name) {
    // Each device approves a single job per test, so `back()` is the job of this card. An empty id
    // comes back only after a failure has been reported.
    const auto card = s.park_card(conversation_id, name);
    EXPECT_TRUE(decide(conversation_id, card, Decision::Allow, device));
    auto jobs = s.rt.block_on(s.cron()->jobs_approved_by(device.text()));
    EXPECT_TRUE(jobs && !jobs->empty());
    return jobs && !jobs->empty() ? jobs->back().id : std::string();
  }
  // A job that cannot be read also gives false, but the EXPECT_TRUE has then failed the test, so a
  // lost job cannot pass for a disabled one.
  bool job_enabled(const std::string& id) {
    auto job = s.rt.block_on(s.cron()->get_job(id));
    EXPECT_TRUE(job);
    return job && job->enabled;
  }
  std::expected<leftovers::Leftovers, mirbex::tunnel::TunnelError> listing(const DeviceId& device) {
    return s.rt.block_on(leftovers::device_leftovers(remote, device, false));
  }

  // Declared first and so destroyed last: the ports and `remote` below were built from its
  // conversations, cron and executor.
  app::testing::TunnelPortServices s;
  std::shared_ptr<TunnelApprovals> approvals;
  std::shared_ptr<TunnelLeftovers> port;
  // Created with the fixture because SetUp hands it to `remote`; the stop and take-back calls get
  // the same object, so what they remove is gone from later listings as well.
  std::shared_ptr<mirbex::tunnel::remote::AlwaysGrants> grants =
      std::make_shared<mirbex::tunnel::remote::AlwaysGrants>();
  mirbex::tunnel::rpc::TurnInitiators initiators;
  std::shared_ptr<RemoteLeftovers> remote;
  const DeviceId phone = phone_id(1);
  const DeviceId other_phone = phone_id(2);
};

TEST_F(TunnelLeftoversTest, ARemovedPhonesTurnJobAndRuleAreListedStoppedDisabledAndTakenBack) {
  // The phone's always rule: granted in "Rules", whose turn then ends.
  const auto rules = s.engine_conversation("Rules");
  // The first write waits for the phone's answer. AllowAlways then covers the second write, which
  // needs no card, and the text reply ends the turn.
  s.llm.push(ScriptedReply::tools({write_call("r1", "r1.txt")}));
  s.llm.push(ScriptedReply::tools({write_call("r2", "r2.txt")}));
  s.llm.push(ScriptedReply::text_reply("done"));
  s.send(rules, "write twice");
  auto always = decide(rules, pending_key(rules), Decision::AllowAlways, phone);
  ASSERT_TRUE(always) << static_cast<int>(always.error());
  ASSERT_EQ(always->granted, AlwaysScope::Edit);
  // The grant number must be the one the decision returned: it ties the record to the agent
  // instance that holds the rule. 1234 is just a recognisable time of setting.
  grants->record(AlwaysGrant{rules, phone, 1234, always->grant, false, AlwaysScope::Edit});
  // This also shows that the rule works: if "r2" had asked again, the turn would still be waiting
  // and never become idle.
  ASSERT_TRUE(s.wait_idle(rules));

  // The phone's job and its long turn; the other phone's turn and job.
  const auto job = approved_job(rules, phone, "daily");
  // Both jobs are approved in the same conversation, so the listing can tell them apart only by
  // the approving device.
  const auto others_job = approved_job(rules, other_phone, "weekly");
  const auto long_conversation = s.engine_conversation("Long");
  const auto turn = long_turn(long_conversation, phone, "l1");
  const auto others_conversation = s.engine_conversation("Others");
  const auto others_turn = long_turn(others_conversation, other_phone, "o1");

  auto listed = listing(phone);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->turns.size(), 1U);
  EXPECT_EQ(listed->turns[0].session_id, long_conversation);
  EXPECT_EQ(listed->turns[0].turn_id, turn);
  EXPECT_EQ(listed->turns[0].title, "Long");
  EXPECT_FALSE(listed->turns[0].auto_approve);
  ASSERT_EQ(listed->jobs.size(), 1U);
  EXPECT_EQ(listed->jobs[0].job_id, job);
  EXPECT_EQ(listed->jobs[0].name, "daily");
  EXPECT_TRUE(listed->jobs[0].enabled);
  ASSERT_EQ(listed->rules.size(), 1U);
  EXPECT_EQ(listed->rules[0].session_id, rules);
  EXPECT_EQ(listed->rules[0].title, "Rules");
  EXPECT_EQ(listed->rules[0].scope, AlwaysScope::Edit);
  EXPECT_FALSE(listed->rules[0].deny);
  EXPECT_EQ(listed->failed, 0U);

  // The listed rules are matched to their recorded grants before the stop, while `grants` still
  // holds them.
  auto behind = always_admin::grants_behind(*grants, phone, listed->rules, true);
  ASSERT_EQ(behind.size(), 1U);
  auto stopped = s.rt.block_on(
      leftovers::stop_device_leftovers(port, grants, *listed, std::move(behind), phone, true, true));
  ASSERT_TRUE(stopped);
  // One turn, one job and one rule were listed, hence the three ones.
  EXPECT_EQ(*stopped, (leftovers::Stopped{1, 1, 1, 0}));

  // Stopped, disabled, taken back.
  EXPECT_TRUE(s.wait_idle(long_conversation));
  EXPECT_FALSE(job_enabled(job));
  // A rule lives in two places, the agent and the `grants` record. Both are checked, because
  // clearing the record alone would leave the agent writing without asking.
  const auto in_force = s.conversations()->always_in_force(rules);
  ASSERT_TRUE(in_force);
  EXPECT_TRUE(in_force->second.empty());
  EXPECT_TRUE(grants->of_device(phone).empty());
  // The other phone's turn still waits and its job stays on.
  EXPECT_EQ(s.active_turn(others_conversation), std::optional<std::string>(others_turn));
  // The card is still open as well: the stop has neither ended the other phone's turn nor answered
  // for it.
  EXPECT_EQ(s.conversations()->pending_tools(others_conversation).size(), 1U);
  EXPECT_TRUE(job_enabled(others_job));

  // What is left is the disabled job; a second stop stops nothing.
  auto again = listing(phone);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->turns.empty());
  EXPECT_TRUE(again->rules.empty());
  ASSERT_EQ(again->jobs.size(), 1U);
  EXPECT_FALSE(again->jobs[0].enabled);
  // The disabled job is still in the listing handed over, yet the count is zero, so only a job
  // that was still enabled counts as stopped. No rule is left, hence the empty list of grants.
  auto second = s.rt.block_on(leftovers::stop_device_leftovers(port, grants, *again, {}, phone, true, true));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (leftovers::Stopped{0, 0, 0, 0}));
  auto other = listing(other_phone);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->turns.size(), 1U);
  EXPECT_EQ(other->jobs.size(), 1U);

  // The rule taken back, the agent asks again for a write.
  s.llm.push(ScriptedReply::tools({write_call("r3", "r3.txt")}));
  s.llm.push(ScriptedReply::text_reply("ok"));
  s.send(rules, "write again");
  // Were the rule still in force, the write would run without a card and this key would be empty.
  const auto asked = pending_key(rules);
  EXPECT_FALSE(asked.empty());
  EXPECT_TRUE(decide(rules, asked, Decision::Deny, phone));
  EXPECT_TRUE(s.wait_idle(rules));
}

TEST_F(TunnelLeftoversTest, TheDesktopListsARuleWithItsDeviceAndTakesItBack) {
  const auto id = s.engine_conversation("Rules");
  s.llm.push(ScriptedReply::tools({write_call("r1", "r1.txt")}));
  s.llm.push(ScriptedReply::text_reply("done"));
  s.send(id, "write");
  auto always = decide(id, pending_key(id), Decision::AllowAlways, phone);
  ASSERT_TRUE(always);
  grants->record(AlwaysGrant{id, phone, 99, always->grant, false, AlwaysScope::Edit});
  // A grant of an agent instance that is gone is dropped from the list.
  grants->record(AlwaysGrant{id, other_phone, 98, always->grant + 1, false, AlwaysScope::Exec});
  // The rule belongs to the agent and not to the turn, so it must still be listed once the turn is
  // over.
  ASSERT_TRUE(s.wait_idle(id));

  auto rules = s.rt.block_on(always_admin::rules_in_force(remote, std::nullopt));
  ASSERT_TRUE(rules) << rules.error().display();
  ASSERT_EQ(rules->size(), 1U);
  EXPECT_EQ((*rules)[0].session_id, id);
  // The desktop sees a short reference, the first eight characters of the device's text, not the
  // whole id.
  EXPECT_EQ((*rules)[0].device_ref, phone.text().substr(0, 8));
  EXPECT_EQ((*rules)[0].scope, AlwaysScope::Edit);
  EXPECT_EQ((*rules)[0].set_at, 99);
  // Listing also tidies the record: the other phone's grant carries a number one above the real
  // one, matches no running agent, and has been removed by the call above.
  EXPECT_TRUE(grants->of_device(other_phone).empty());

  auto grant = always_admin::rule_of(*grants, id, AlwaysScope::Edit);
  ASSERT_TRUE(grant);
  // Taking back goes through the port, which makes the agent forget the rule, and through
  // `grants`, which loses the entry.
  auto taken = s.rt.block_on(always_admin::take_back(port, grants, *grant));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, RuleRevoked::Revoked);
  EXPECT_TRUE(grants->all().empty());
  // Taken back twice: no longer in force.
  EXPECT_EQ(*s.rt.block_on(port->revoke_always(id, AlwaysScope::Edit, grant->grant)),
            RuleRevoked::NotInForce);

  // The agent asks again.
  s.llm.push(ScriptedReply::tools({write_call("r2", "r2.txt")}));
  s.llm.push(ScriptedReply::text_reply("ok"));
  s.send(id, "write again");
  const auto asked = pending_key(id);
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(decide(id, asked, Decision::Allow, phone));
  EXPECT_TRUE(s.wait_idle(id));
}

// Calls the port directly, without `remote` or the records, so each answer depends on the
// arguments and the running services alone. Something unknown is an ordinary answer here (false,
// an empty list, NotInForce) and not an error.
TEST_F(TunnelLeftoversTest, ThePortsAnswersOnTheirOwn) {
  const auto id = s.engine_conversation("Alone");
  // Nothing runs: nothing to stop, nothing ended that was not asked.
  EXPECT_EQ(*s.rt.block_on(port->stop_turn(id, "turn-x")), false);
  EXPECT_TRUE(s.rt.block_on(port->ended({}))->empty());
  // A turn counts as ended when it is not running now, even if it never existed.
  EXPECT_EQ(*s.rt.block_on(port->ended({{id, "turn-x"}})), (std::vector<TurnRef>{{id, "turn-x"}}));
  EXPECT_TRUE(s.rt.block_on(port->running({{id, "turn-x"}}))->empty());
  EXPECT_FALSE(*s.rt.block_on(port->disable_job("no-such-job")));
  EXPECT_TRUE(s.rt.block_on(port->jobs_approved_by(phone))->empty());
  // The outer star unwraps the call's result, the inner one the title. An unknown conversation
  // therefore gives a title that is present but empty.
  EXPECT_EQ(**s.rt.block_on(port->session_title(id)), "Alone");
  EXPECT_EQ(**s.rt.block_on(port->session_title("no-such-conversation")), "");
  // Without a running agent no rule is in force, and none is taken back.
  const AlwaysGrant grant{id, phone, 1, 7, false, AlwaysScope::Exec};
  // The answer holds one flag for each grant asked about, so one grant gives a list of one.
  EXPECT_EQ(*s.rt.block_on(port->always_in_force({grant})), std::vector<bool>{false});
  EXPECT_EQ(*s.rt.block_on(port->revoke_always(id, AlwaysScope::Exec, 7)), RuleRevoked::NotInForce);

  // A running turn: still running, not ended; a grant on another agent
  // instance is not in force.
  const auto turn = long_turn(id, phone, "a1");
  // Asked about the same two turns, `running` and `ended` split them between them: the live turn
  // goes to the first, "turn-old" to the second.
  const auto running = s.rt.block_on(port->running({{id, turn}, {id, "turn-old"}}));
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1U);
  EXPECT_EQ((*running)[0].turn_id, turn);
  EXPECT_EQ(*s.rt.block_on(port->ended({{id, turn}, {id, "turn-old"}})),
            (std::vector<TurnRef>{{id, "turn-old"}}));
  EXPECT_EQ(*s.rt.block_on(port->always_in_force({grant})), std::vector<bool>{false});
  // Stopped once; a second stop finds nothing.
  EXPECT_TRUE(*s.rt.block_on(port->stop_turn(id, turn)));
  // Waiting here lets the turn finish, so the answer to the second stop does not depend on timing.
  EXPECT_TRUE(s.wait_idle(id));
  EXPECT_FALSE(*s.rt.block_on(port->stop_turn(id, turn)));
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters
