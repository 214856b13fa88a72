// The writing methods through the dispatcher and fake ports: the claim
// handed to the port, repeats replayed and other texts refused under one
// key, the commit section and the turn's initiator, stopping, deciding with
// its audit flags and always grants, and bad input changing nothing.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "remote_methods_fakes.hpp"

namespace mirbex::tunnel::remote {
namespace write_test {
namespace {

using common::testing::wait_until;
using testing::idem_req;
using testing::MethodsRig;
using testing::req;

// The two keys differ in their last character only, so a comparison that stopped early would take
// one for the other.
constexpr std::string_view kKey = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOtherKey = "AAAAAAAAAAAAAAAAAAAAAQ";

using testing::quoted;

// The session is fixed as s1, and both arguments are put in without escaping, so they may not hold
// quotes or backslashes.
std::string decide_params(std::string_view approval, std::string_view decision) {
  return R"({"session_id":"s1","approval_id":")" + std::string(approval) + R"(","decision":")" +
         std::string(decision) + R"("})";
}

TEST(RemoteWriteMethods, ParametersAtAndPastTheirBounds) {
  struct Case {
    std::string method;
    std::string params;
    bool accepted;
  };
  // 20,000 characters of four bytes each are refused, while 20,000 of two bytes pass and 20,001
  // plain letters do not. A limit on characters alone would let the first through, and one on
  // bytes alone would stop the second. In UTF-16 units the three come to 40,000, 20,000 and
  // 20,001.
  std::string four_byte_20000;
  for (int i = 0; i < 20'000; ++i) four_byte_20000 += "\xF0\x9F\x98\x80";
  std::string two_byte_20000;
  for (int i = 0; i < 20'000; ++i) two_byte_20000 += "\xC3\xA9";
  // Blank text is judged by Unicode, so an ideographic and a no-break space count as blank, but
  // leading spaces before a word are fine. An approval id may have 160 characters where a turn id
  // of 121 is already too long. Decisions are matched exactly, and a member the method does not
  // know is refused.
  const std::vector<Case> cases = {
      {"session.send", R"({"session_id":"s1","text":"hi"})", true},
      {"session.send", R"({"session_id":"s1","text":"  hi"})", true},
      {"session.send", R"({"session_id":"s1","text":)" + quoted(std::string(20'000, 'x')) + "}", true},
      {"session.send", R"({"session_id":"s1","text":)" + quoted(two_byte_20000) + "}", true},
      {"session.send", R"({"session_id":"s1","text":)" + quoted(std::string(20'001, 'x')) + "}", false},
      {"session.send", R"({"session_id":"s1","text":)" + quoted(four_byte_20000) + "}", false},
      {"session.send", R"({"session_id":"s1","text":" \t\n"})", false},
      {"session.send", R"({"session_id":"s1","text":"\u3000\u00a0"})", false},
      {"session.send", R"({"session_id":"s1","text":"a\u0000b"})", false},
      {"session.send", R"({"session_id":"s1","text":""})", false},
      {"session.send", R"({"session_id":"s1","text":null})", false},
      {"session.send", R"({"session_id":"s1"})", false},
      {"session.send", R"({"text":"hi"})", false},
      {"session.send", R"({"session_id":"s 1","text":"hi"})", false},
      {"session.send", R"({"session_id":"s1","text":"hi","mode":"x"})", false},
      {"session.stop", R"({"session_id":"s1","turn_id":"t1"})", true},
      {"session.stop", R"({"session_id":"s1"})", false},
      {"session.stop", R"({"session_id":"s1","turn_id":)" + quoted(std::string(121, 't')) + "}", false},
      {"session.stop", R"({"session_id":"s1","turn_id":"t1","x":0})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a1","decision":"allow"})", true},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a1","decision":"deny"})", true},
      {"approval.decide",
       R"({"session_id":"s1","approval_id":)" + quoted(std::string(160, '~')) + R"(,"decision":"deny"})",
       true},
      {"approval.decide",
       R"({"session_id":"s1","approval_id":)" + quoted(std::string(161, 'a')) + R"(,"decision":"deny"})",
       false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a 1","decision":"deny"})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"\u00e9","decision":"deny"})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"","decision":"deny"})", false},
      {"approval.decide", R"({"session_id":"s1","decision":"deny"})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a1","decision":"Allow"})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a1","decision":"always"})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a1"})", false},
      {"approval.decide", R"({"session_id":"s1","approval_id":"a1","decision":1})", false},
  };
  for (const auto& c : cases) {
    // A fresh rig keeps the lists of asked calls and the key store empty at the start, so whatever
    // is in them came from this case.
    MethodsRig rig;
    // session.stop takes no key. The others must have one, or the dispatcher would answer
    // bad_request for the missing key and hide what the parameters did.
    const bool idempotent = c.method != "session.stop";
    const std::string got =
        rig.result(idempotent ? idem_req(c.method, kKey, c.params) : req(c.method, c.params));
    const bool asked = !rig.sessions->asked.lines().empty() || !rig.approvals->asked.lines().empty();
    if (c.accepted) {
      // Accepted means only that the parameters passed; the port may still answer with something
      // else.
      EXPECT_NE(got, "bad_request") << c.method << " " << c.params.substr(0, 80);
    } else {
      EXPECT_EQ(got, "bad_request") << c.method << " " << c.params.substr(0, 80);
      EXPECT_FALSE(asked) << "nothing was asked or changed: " << c.method << " " << c.params.substr(0, 80);
      EXPECT_EQ(rig.store->log(), std::vector<std::string>{}) << "no key was claimed";
    }
  }
}

// One device sends under the same key three times and under another key once, and only two of
// these reach the port.
TEST(RemoteWriteMethods, SendWithAKeyRepeatsAndConflicts) {
  MethodsRig rig;
  const std::string params = R"({"session_id":"s1","text":"  hello"})";
  EXPECT_EQ(rig.result(idem_req("session.send", kKey, params)),
            R"({"message_id":"m-sent-1","turn_id":"t-1"})");
  // One space separates the fields of the log line and the other two belong to the text. The check
  // for blank text must not change what is sent.
  EXPECT_EQ(rig.sessions->asked.lines(), std::vector<std::string>{"claim_send s1   hello"})
      << "sent untrimmed";
  EXPECT_EQ(rig.sessions->commits_run, 1);
  // The record pairs the session with its turn, which is how the end of the turn can later be
  // matched to the device that started it.
  EXPECT_EQ(rig.streams->initiators().of(rig.device),
            (std::vector<std::pair<std::string, std::string>>{{"s1", "t-1"}}))
      << "the device stays the turn's initiator";
  EXPECT_EQ(rig.last_outcome(), "ok");
  EXPECT_EQ(rig.audit->kept().back().access, rpc::Access::Write);
  EXPECT_EQ(rig.audit->kept().back().object.session_id, std::optional<std::string>("s1"));

  // The same request again: the stored answer, nothing sent twice.
  EXPECT_EQ(rig.result(idem_req("session.send", kKey, params)),
            R"({"message_id":"m-sent-1","turn_id":"t-1"})");
  EXPECT_EQ(rig.last_outcome(), "replayed");
  // The answer came from the stored record: it is the same text, and the port was not asked again.
  EXPECT_EQ(rig.sessions->sends, 1);
  // Another text under the same key is refused; under another key it is sent.
  EXPECT_EQ(rig.result(idem_req("session.send", kKey, R"({"session_id":"s1","text":"other"})")),
            "idem_conflict");
  EXPECT_EQ(rig.sessions->sends, 1);
  // The port numbers its sends, so m-sent-2 shows that the conflict in between did not use one up.
  EXPECT_EQ(rig.result(idem_req("session.send", kOtherKey, R"({"session_id":"s1","text":"other"})")),
            R"({"message_id":"m-sent-2","turn_id":"t-2"})");
  // Without a key the dispatcher refuses it.
  EXPECT_EQ(rig.result(req("session.send", params)), "bad_request");
}

TEST(RemoteWriteMethods, AFailedCommitWithdrawsTheInitiator) {
  MethodsRig rig;
  // The claim succeeds and the commit fails, the case in which a turn id was already given out for
  // a turn that will not run.
  rig.sessions->commit_result = std::unexpected(PortError::Busy);
  EXPECT_EQ(rig.result(idem_req("session.send", kKey, R"({"session_id":"s1","text":"hi"})")), "busy");
  // If the entry stayed, the device would be taken for the initiator of a turn that never started.
  EXPECT_TRUE(rig.streams->initiators().of(rig.device).empty());
  EXPECT_EQ(rig.last_outcome(), "refused:busy");
  // A failed claim asks for no commit and starts no turn.
  rig.sessions->fail = PortError::NotAllowed;
  EXPECT_EQ(rig.result(idem_req("session.send", kOtherKey, R"({"session_id":"s1","text":"hi"})")),
            "not_allowed");
  // Still the one commit of the first send.
  EXPECT_EQ(rig.sessions->commits_run, 1);
  EXPECT_TRUE(rig.streams->initiators().of(rig.device).empty());
}

// Once a write has begun its commit, the phone's leaving must not cut it off half way: the message
// could have been sent with no answer stored for the repeat.
TEST(RemoteWriteMethods, TheCommitRunsToItsEndWhenThePhoneGoes) {
  MethodsRig rig;
  // The fake commit waits for this event, which holds the section open for as long as the test
  // needs.
  rig.sessions->commit_gate = std::make_shared<common::async::Event>();
  // Written out and passed in by hand, because rig.result() would wait for an answer that cannot
  // come before the gate opens.
  const std::string request =
      R"({"id":7,"t":"req",)" + idem_req("session.send", kKey, R"({"session_id":"s1","text":"hi"})") + "}";
  EXPECT_EQ(rig.session->on_message(request), std::nullopt);
  // Waiting for the running section makes sure the phone leaves during the commit and not before
  // it.
  ASSERT_TRUE(wait_until([&] { return rig.dispatcher->sections()->running() == 1; }));
  // The single message was in the box before the send.
  EXPECT_EQ(rig.box->count(), 1u) << "no answer while the commit is pending";
  // The phone goes; the section goes on and settles the key.
  rig.session->on_end();
  // The session object goes as well, so the section has to live on what it holds itself.
  rig.session.reset();
  // The gate is kept alive by the copy in the job, and the event is set on the executor, not on
  // the test's own thread.
  auto gate = rig.sessions->commit_gate;
  boost::asio::post(rig.io, [gate] { gate->set(); });
  ASSERT_TRUE(wait_until([&] { return rig.dispatcher->sections()->running() == 0; }));
  EXPECT_EQ(rig.sessions->commits_run, 1);
  // With the answer stored, a phone that comes back and repeats its request gets the result and
  // does not send again.
  ASSERT_TRUE(wait_until([&] { return rig.store->answer_of(rpc::IdemKey{}).has_value(); }));
  // The commit succeeded, so the device remains the initiator although it is gone.
  EXPECT_EQ(rig.streams->initiators().of(rig.device).size(), 1u);
}

// A phone should read the answer naming its turn before any event about that turn. The hold keeps
// the device's events queued from the section's start until the answer is out.
TEST(RemoteWriteMethods, TheStreamIsHeldWhileASendIsPending) {
  MethodsRig rig;
  EXPECT_EQ(rig.result(req("sub.open", R"({"topic":"session","session_id":"s1"})")).substr(0, 12),
            R"({"as_of_seq")");
  // Set only after the subscription, which has to be open for the event below to be queued for
  // this device.
  rig.sessions->commit_gate = std::make_shared<common::async::Event>();
  // send() does not wait for the answer, so `answered` is moved on by hand further down.
  rig.send(idem_req("session.send", kKey, R"({"session_id":"s1","text":"hi"})"));
  ASSERT_TRUE(wait_until([&] { return rig.dispatcher->sections()->running() == 1; }));
  EXPECT_EQ(rig.holds(), 1u);
  // An event the send caused waits behind its answer.
  rig.streams->publish(TurnEnded{"s1", "t-1", TurnOutcome::Ok, std::nullopt});
  // The count is taken after the event was published, so the comparison shows that send_one() left
  // it in the queue.
  const auto before = rig.streams->snapshot(rig.device)->sent;
  EXPECT_EQ(rig.streams->send_one(rig.device), std::nullopt);
  EXPECT_EQ(rig.streams->snapshot(rig.device)->sent, before);
  rig.open(rig.sessions->commit_gate);
  // The subscription was request 2, so the send is request 3, and its answer is the next message
  // in the box, with no event before it.
  EXPECT_EQ(rig.box->nth(++rig.answered),
            R"({"id":3,"ok":true,"r":{"message_id":"m-sent-1","turn_id":"t-1"},"t":"res"})");
  // The hold may end a little after the answer appears, so it is waited for.
  ASSERT_TRUE(wait_until([&] { return rig.holds() == 0; }));
  static_cast<void>(rig.streams->send_one(rig.device));
  // Exactly the one event that was held back has gone out.
  EXPECT_EQ(rig.streams->snapshot(rig.device)->sent, before + 1);
}

// Each of the four decisions runs in a section, but only the two that create a lasting rule hold
// back the device's events.
TEST(RemoteWriteMethods, OnlyAlwaysDecisionsHoldTheStream) {
  for (std::string_view decision : {"allow_always", "deny_always", "allow", "deny"}) {
    MethodsRig rig;
    const bool always = decision.ends_with("_always");
    // A scope is given in every case. The plain decisions do not need it, while the always ones
    // would fail without it.
    rig.approvals->can = DecideReady{AlwaysScope::Exec};
    // With the decision stopped in the port, the number of holds can be read while the section is
    // still open.
    rig.approvals->decide_gate = std::make_shared<common::async::Event>();
    rig.send(idem_req("approval.decide", kKey, decide_params("a1", decision)));
    ASSERT_TRUE(wait_until([&] { return rig.dispatcher->sections()->running() == 1; }));
    EXPECT_EQ(rig.holds(), always ? 1u : 0u) << decision;
    rig.open(rig.approvals->decide_gate);
    EXPECT_NE(rig.box->nth(++rig.answered).find(R"("ok":true)"), std::string::npos);
    // Passes at once for the plain decisions; for the others it checks that the hold is given
    // back.
    ASSERT_TRUE(wait_until([&] { return rig.holds() == 0; }));
  }
}

// Runs the two methods directly, without the dispatcher that makes the claim on the key. Each must
// then refuse to write, since a repeat could not be recognised.
TEST(RemoteWriteMethods, WithoutAClaimTheWritesAreInternal) {
  auto sessions = std::make_shared<testing::FakeSessions>();
  auto approvals = std::make_shared<testing::FakeApprovals>();
  auto streams = testing::manual_streams();
  auto ports = std::make_shared<const Ports>(Ports{sessions, approvals});
  struct Case {
    std::shared_ptr<const rpc::Method> method;
    rpc::Members params;
    std::string cause;
  };
  std::vector<Case> cases;
  cases.push_back({session_send(ports, streams),
                   {{"session_id", "s1"}, {"text", "hi"}},
                   "cause=session.send was run without a claim on its key"});
  cases.push_back({approval_decide(ports, streams),
                   {{"session_id", "s1"}, {"approval_id", "a1"}, {"decision", "allow"}},
                   "cause=approval.decide was run without a claim on its key"});
  for (auto& c : cases) {
    common::testing::LogCapture log("mirbex_tunnel::rpc");
    // accepted() runs the first step, which only checks the parameters and succeeds; the missing
    // claim is noticed when the returned step runs.
    auto step = rpc::accepted(*c.method, rpc::Params(std::move(c.params)));
    ASSERT_TRUE(step.has_value());
    // The call has no key and set_commit() is never called on it, which is the state under test.
    rpc::Call call(rpc::ChannelInfo{}, rpc::SessionKey{1}, 3, rpc::testing::device_n(1), std::nullopt,
                   std::make_shared<rpc::Standing>(), rpc::EventSink{}, nullptr,
                   std::make_shared<rpc::Tally>());
    rpc::Outcome out = common::testing::run_to_end((*step)(call));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, rpc::ErrorCode::Internal);
    EXPECT_EQ(log.count(c.cause), 1) << log.text();
  }
  // Neither port was asked, so the claim is looked for before anything else is done.
  EXPECT_TRUE(sessions->asked.lines().empty());
  EXPECT_TRUE(approvals->asked.lines().empty());
}

TEST(RemoteWriteMethods, Stop) {
  MethodsRig rig;
  rig.sessions->stop_result = StopResult{true, SessionState::Running};
  // Makes the fake port call the check it was given, the one by which a port can ask whether the
  // device is still allowed.
  rig.sessions->ask_still_allowed = true;
  EXPECT_EQ(rig.result(req("session.stop", R"({"session_id":"s1","turn_id":"t1"})")),
            R"({"status":"running","stopping":true})");
  EXPECT_EQ(rig.last_outcome(), "ok");
  // A stop is recorded with the turn as its object, not with the session alone.
  EXPECT_EQ(rig.audit->kept().back().object, rpc::AuditObject::of("s1", "t1"));
  EXPECT_TRUE(rig.sessions->last_still_allowed);
  EXPECT_EQ(rig.store->log(), std::vector<std::string>{}) << "no claim, no section";
  // Nothing to stop: audited unchanged.
  rig.sessions->stop_result = StopResult{false, SessionState::Idle};
  EXPECT_EQ(rig.result(req("session.stop", R"({"session_id":"s1","turn_id":"t1"})")),
            R"({"status":"idle","stopping":false})");
  // The outcome follows the port's `stopping` flag: true gives "ok", and false gives "unchanged",
  // though the phone gets a normal answer both times.
  EXPECT_EQ(rig.last_outcome(), "unchanged");
  rig.sessions->fail = PortError::NotFound;
  EXPECT_EQ(rig.result(req("session.stop", R"({"session_id":"s1","turn_id":"t1"})")), "not_found");
}

// The device is revoked before the method's second step runs, so the refusal must come from the
// method itself and not from the port.
TEST(RemoteWriteMethods, StopOnARevokedDeviceAsksNoPort) {
  auto sessions = std::make_shared<testing::FakeSessions>();
  auto ports = std::make_shared<const Ports>(Ports{sessions, std::make_shared<testing::FakeApprovals>()});
  auto method = session_stop(ports);
  auto standing = std::make_shared<rpc::Standing>();
  // The call below shares this standing, so it sees the revocation.
  standing->set(rpc::Revocation::revoked());
  // The first step looks only at the parameters and therefore still succeeds.
  auto step = rpc::accepted(*method, rpc::Params(rpc::Members{{"session_id", "s1"}, {"turn_id", "t1"}}));
  ASSERT_TRUE(step.has_value());
  rpc::Call call(rpc::ChannelInfo{}, rpc::SessionKey{1}, 3, rpc::testing::device_n(1), std::nullopt, standing,
                 rpc::EventSink{}, nullptr, std::make_shared<rpc::Tally>());
  rpc::Outcome out = common::testing::run_to_end((*step)(call));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, rpc::ErrorCode::NotAllowed);
  EXPECT_TRUE(sessions->asked.lines().empty());
  // The object is recorded before the standing is checked, so even a refused stop shows which turn
  // was meant.
  EXPECT_EQ(call.audit_cell()->get(), rpc::AuditObject::of("s1", "t1"));
}

// Takes each kind of decision through can_decide and decide and checks three results: the answer,
// what the audit row says and the always grants kept by the streams.
TEST(RemoteWriteMethods, DecideWithItsAuditFlagsAndGrants) {
  struct Case {
    std::string approval;
    std::string decision;
    // What the port answers to the first question: ready to decide, perhaps with a scope for an
    // always rule, or settled already.
    CanDecide can;
    Decided decided;
    std::string answer;
    std::optional<std::string> flag;
    std::optional<rpc::AlwaysScope> scope;
    // How many always rules are kept afterwards: one for an always decision that was carried out,
    // otherwise none.
    std::size_t grants;
  };
  // An id counts as a cron approval if it starts with the request's own session and
  // ":cron_confirm:". For s1, "s1:cron_confirm:c7" and even "s1:cron_confirm:" qualify,
  // "s2:cron_confirm:c7" does not. The flag is set for a plain allow only: a deny has none, and
  // allow_always puts its own flag in its place.
  const std::vector<Case> cases = {
      {"a1", "allow", DecideReady{}, Decided{{true, false}, std::nullopt, 0}, R"({"outcome":"allowed"})",
       std::nullopt, std::nullopt, 0},
      {"a1", "deny", DecideReady{}, Decided{{false, false}, std::nullopt, 0}, R"({"outcome":"denied"})",
       std::nullopt, std::nullopt, 0},
      {"s1:cron_confirm:c7", "allow", DecideReady{}, Decided{{true, false}, std::nullopt, 0},
       R"({"outcome":"allowed"})", "cron_approval", std::nullopt, 0},
      {"s1:cron_confirm:", "allow", DecideReady{}, Decided{{true, false}, std::nullopt, 0},
       R"({"outcome":"allowed"})", "cron_approval", std::nullopt, 0},
      {"s1:cron_confirm:c7", "deny", DecideReady{}, Decided{{false, false}, std::nullopt, 0},
       R"({"outcome":"denied"})", std::nullopt, std::nullopt, 0},
      {"s2:cron_confirm:c7", "allow", DecideReady{}, Decided{{true, false}, std::nullopt, 0},
       R"({"outcome":"allowed"})", std::nullopt, std::nullopt, 0},
      {"s1:cron_confirm:c7", "allow_always", DecideReady{AlwaysScope::Exec},
       Decided{{true, true}, AlwaysScope::Exec, 9}, R"({"always":true,"outcome":"allowed"})", "allow_always",
       rpc::AlwaysScope::Exec, 1},
      {"a1", "deny_always", DecideReady{AlwaysScope::Edit}, Decided{{false, true}, AlwaysScope::Edit, 4},
       R"({"always":true,"outcome":"denied"})", "deny_always", rpc::AlwaysScope::Edit, 1},
      // Already answered by this device: the outcome unchanged, no section.
      {"a1", "allow_always", DecideSettled{{true, true}}, Decided{}, R"({"always":true,"outcome":"allowed"})",
       std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    MethodsRig rig;
    rig.approvals->can = c.can;
    rig.approvals->decided = c.decided;
    EXPECT_EQ(rig.result(idem_req("approval.decide", kKey, decide_params(c.approval, c.decision))), c.answer)
        << c.approval << " " << c.decision;
    const auto kept = rig.audit->kept().back();
    EXPECT_EQ(kept.object.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(kept.object.object_id, std::optional<std::string>(c.approval));
    EXPECT_EQ(kept.object.flag, c.flag) << c.approval << " " << c.decision;
    EXPECT_EQ(kept.object.always_scope, c.scope);
    const bool settled = std::holds_alternative<DecideSettled>(c.can);
    // Normally the port is asked twice, can_decide and then decide. A settled approval ends after
    // the first.
    EXPECT_EQ(rig.approvals->asked.lines().size(), settled ? 1u : 2u);
    // A grant is built from the decision as carried out: its number and scope come from the port's
    // result, 9 and Exec in the first always case, and `deny` from the decision sent.
    const auto grants = rig.streams->always_grants()->all();
    ASSERT_EQ(grants.size(), c.grants);
    if (c.grants == 1) {
      EXPECT_EQ(grants[0].session, "s1");
      EXPECT_EQ(grants[0].device, rig.device);
      EXPECT_EQ(grants[0].grant, c.decided.grant);
      EXPECT_EQ(grants[0].deny, c.decision == "deny_always");
      EXPECT_EQ(grants[0].scope, *c.decided.granted);
      EXPECT_GT(grants[0].set_at, 0);
    }
    // A repeat is answered from the stored record.
    EXPECT_EQ(rig.result(idem_req("approval.decide", kKey, decide_params(c.approval, c.decision))), c.answer);
    // This holds for the settled case as well: its answer was stored under the key although no
    // section ran.
    EXPECT_EQ(rig.last_outcome(), "replayed");
  }
}

TEST(RemoteWriteMethods, DecideRefusals) {
  {
    // An always decision without a category from can_decide: decide is not asked.
    MethodsRig rig;
    common::testing::LogCapture log("mirbex_tunnel::rpc");
    // Ready, but without the scope that an always rule needs. That is a fault of the port and not
    // of the phone, so the answer is internal and the cause is logged.
    rig.approvals->can = DecideReady{std::nullopt};
    EXPECT_EQ(rig.result(idem_req("approval.decide", kKey, decide_params("a1", "allow_always"))), "internal");
    EXPECT_EQ(log.count("cause=an always decision passed its checks without a scope"), 1);
    EXPECT_EQ(rig.approvals->asked.lines().size(), 1u);
  }
  // These fail in can_decide, so the approval is left as it was.
  for (PortError kind : {PortError::AlreadyHandled, PortError::Expired}) {
    MethodsRig rig;
    rig.approvals->fail = kind;
    const std::string want = kind == PortError::Expired ? "expired" : "already_handled";
    EXPECT_EQ(rig.result(idem_req("approval.decide", kKey, decide_params("a1", "allow"))), want);
    EXPECT_EQ(rig.approvals->asked.lines().size(), 1u);
  }
  {
    MethodsRig rig;
    // Here can_decide succeeds and decide itself fails. call() gives the whole answer, so that
    // retry_ms can be seen to survive the way through the section.
    rig.approvals->fail_decide = PortError::BusyRetry;
    EXPECT_EQ(
        rig.call(idem_req("approval.decide", kKey, decide_params("a1", "deny"))),
        R"({"e":{"code":"busy","msg":"a turn is already running","retry_ms":2000},"id":2,"ok":false,"t":"res"})");
    EXPECT_EQ(rig.last_outcome(), "refused:busy");
  }
}

// The audit object gets its scope from can_decide, the grant from decide. If the two disagree, the
// rule that really exists has to be the one recorded, and the phone's answer does not change.
TEST(RemoteWriteMethods, AGrantUnderAnotherCategoryIsLoggedAndRecordedAsGranted) {
  MethodsRig rig;
  // Listens to the whole component, not only to its rpc part as the other tests do.
  common::testing::LogCapture log("mirbex_tunnel");
  rig.approvals->can = DecideReady{AlwaysScope::Exec};
  rig.approvals->decided = Decided{{true, true}, AlwaysScope::Mcp, 3};
  EXPECT_EQ(rig.result(idem_req("approval.decide", kKey, decide_params("a1", "allow_always"))),
            R"({"always":true,"outcome":"allowed"})");
  EXPECT_EQ(log.count("error an always rule was granted under another category than the one on the trail "
                      "granted=mcp"),
            1)
      << log.text();
  ASSERT_EQ(rig.streams->always_grants()->all().size(), 1u);
  // The kept grant must name Mcp, because that is the category in which the rule now applies.
  EXPECT_EQ(rig.streams->always_grants()->all()[0].scope, AlwaysScope::Mcp);
  EXPECT_EQ(rig.audit->kept().back().object.always_scope, rpc::AlwaysScope::Exec)
      << "the trail keeps its category";
}

// Checks the moment between the two questions to the port: a device revoked by then must not be
// able to leave a lasting rule behind.
TEST(RemoteWriteMethods, AnAlwaysDecisionOfARevokedDeviceIsNotAllowed) {
  auto approvals = std::make_shared<testing::FakeApprovals>();
  approvals->can = DecideReady{AlwaysScope::Info};
  auto streams = testing::manual_streams();
  auto method = approval_decide(
      std::make_shared<const Ports>(Ports{std::make_shared<testing::FakeSessions>(), approvals}), streams);
  auto store = std::make_shared<rpc::testing::MemoryStore>();
  rpc::ClaimKey key{rpc::testing::device_n(1), rpc::Digest{1}, rpc::IdemKey{2}};
  // The claim is made by hand, as the dispatcher would do it. Without it the method would end as
  // internal and never get to the check of the standing.
  auto begun = common::testing::run_to_end(store->begin(key));
  auto standing = std::make_shared<rpc::Standing>();
  rpc::Call call(rpc::ChannelInfo{}, rpc::SessionKey{1}, 3, key.device, std::string(kKey), standing,
                 rpc::EventSink{}, nullptr, std::make_shared<rpc::Tally>());
  // The claim and the key it was made for go into the call together, which gives the method what
  // it needs to commit.
  call.set_commit(rpc::Commit(store, key, begun.claim), rpc::CommitTrail{});
  auto step = rpc::accepted(
      *method,
      rpc::Params(rpc::Members{{"session_id", "s1"}, {"approval_id", "a1"}, {"decision", "deny_always"}}));
  ASSERT_TRUE(step.has_value());
  // Revoked after the first step: can_decide is asked, decide is not.
  standing->set(rpc::Revocation::revoked());
  rpc::Outcome out = common::testing::run_to_end((*step)(call));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, rpc::ErrorCode::NotAllowed);
  // The one line is can_decide, and the refusal came before decide.
  EXPECT_EQ(approvals->asked.lines().size(), 1u);
  EXPECT_TRUE(streams->always_grants()->all().empty());
}

}  // namespace
}  // namespace write_test
}  // namespace mirbex::tunnel::remote
