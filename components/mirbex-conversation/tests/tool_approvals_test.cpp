// Tool approvals answered from the desktop window over HTTP and from paired
// devices, with a stand-in ACP agent: exact replies, "confirmation.remove"
// events, repeated answers, races and the 600 s sweep.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conversation_fixture.hpp"
#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/http/testing/invalid_body.hpp"

namespace conversation_testing {
namespace {

using namespace mirbex;
using conversation::DecidedBy;
using conversation::DeviceDecision;
using conversation::PendingTool;
using conversation::ToolOutcome;
using conversation::ToolVerdict;
namespace acp = ai_agent::protocol::events;

// A permission request of an ACP agent with allow-once, allow-always and
// reject-once options.
acp::AcpPermissionRequestData permission_request(const std::string& call_id) {
  acp::AcpPermissionRequestData request;
  request.session_id = "s1";
  request.tool_call.tool_call_id = call_id;
  request.tool_call.title = "Run ls";
  request.tool_call.kind = acp::AcpToolCallKind::Execute;
  request.tool_call.kind_is_execute = true;
  request.tool_call.raw_input = Json{{"command", "ls"}};
  request.options = {{"allow-once", "Allow", acp::AcpPermissionOptionKind::AllowOnce, std::nullopt},
                     {"allow-always", "Always", acp::AcpPermissionOptionKind::AllowAlways, std::nullopt},
                     {"reject-once", "Reject", acp::AcpPermissionOptionKind::RejectOnce, std::nullopt}};
  return request;
}

class ToolApprovalTest : public ConversationTest {
 protected:
  // The agent raises the request and the relay registers it, as a running
  // turn does.
  PendingTool raise_acp(const std::shared_ptr<StandInAcpTask>& agent, const std::string& conversation_id,
                        const std::string& call_id) {
    const auto request = permission_request(call_id);
    agent->raise(request.to_confirmation(), request.tool_call.raw_input);
    PendingTool tool = conversation::pending_from_acp(conversation_id, request, *clock);
    state->approvals().register_replacing(tool, false);
    return tool;
  }
  std::string confirm_path(const std::string& conversation_id, const std::string& call_id) {
    return "/api/conversations/" + conversation_id + "/confirmations/" + call_id + "/confirm";
  }
};

TEST_F(ToolApprovalTest, AnswersOnceAlwaysAndDenyOverHttp) {
  store_conversation("c1");
  serve();
  auto agent = run_acp_agent("c1");
  struct Case {
    const char* call_id;
    std::string body;
    const char* option;
    const char* outcome;
    bool always;
  };
  const std::vector<Case> cases = {
      {"call-once", R"({"msg_id":"m","data":"allow-once"})", "allow-once", "allowed", false},
      {"call-always", R"({"msg_id":"m","data":{"option_id":"allow-always"},"always_allow":true})",
       "allow-always", "allowed", true},
      {"call-deny", R"({"msg_id":"m","data":{"optionId":"reject-once"}})", "reject-once", "denied", false},
  };
  auto bus_events = state->events().subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_id);
    raise_acp(agent, "c1", c.call_id);
    const auto listed = request("GET", "/api/conversations/c1/confirmations");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(body_of(listed)["data"][0]["call_id"], c.call_id);
    const auto reply = request("POST", confirm_path("c1", c.call_id), c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":true})");
    EXPECT_EQ(agent->answers().back(), (std::pair<std::string, std::string>{c.call_id, c.option}));
    const auto removed = sent("confirmation.remove");
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(common::json::to_text(removed.back()), std::string(R"({"by":"desktop","call_id":")") +
                                                         c.call_id + R"(","conversation_id":"c1","id":")" +
                                                         c.call_id + R"(","outcome":")" + c.outcome +
                                                         R"("})");
    // The device pump sees the same removal, with the always flag.
    std::optional<conversation::event::ApprovalRemoved> announced;
    while (auto next = bus_events.try_recv()) {
      if (!next->has_value()) break;
      if (auto* r = std::get_if<conversation::event::ApprovalRemoved>(&(**next).event)) announced = *r;
    }
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->always, c.always);
    EXPECT_EQ(announced->by, DecidedBy::desktop());
  }
  EXPECT_EQ(sent("confirmation.remove").size(), 3U);
  // Answering again: refused, nothing more sent to the agent or the clients.
  const auto again =
      request("POST", confirm_path("c1", "call-once"), R"({"msg_id":"m","data":"allow-once"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body,
            R"({"success":false,"error":"The confirmation was already handled","code":"NOT_FOUND"})");
  EXPECT_EQ(agent->answers().size(), 3U);
  EXPECT_EQ(sent("confirmation.remove").size(), 3U);
}

TEST_F(ToolApprovalTest, RefusedAnswersChangeNothing) {
  store_conversation("c1");
  store_conversation("other", store_user("someone-else"));
  serve();
  auto agent = run_acp_agent("c1");
  raise_acp(agent, "c1", "call-1");
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"first present key holds no string",
       "POST",
       confirm_path("c1", "call-1"),
       R"({"msg_id":"m","data":{"option_id":5,"optionId":"allow-once"}})",
       {},
       400,
       R"({"success":false,"error":"ACP confirmation requires an option_id string","code":"BAD_REQUEST"})"},
      {"no msg_id",
       "POST",
       confirm_path("c1", "call-1"),
       R"({"data":"allow-once"})",
       {},
       400,
       mirbex::http::testing::invalid_body_reply("msg_id", mirbex::http::testing::kRequired)},
      {"no JSON content type, unknown conversation",
       "POST",
       confirm_path("nope", "call-1"),
       R"({"msg_id":"m","data":"x"})",
       {{"Content-Type", "text/plain"}},
       415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {"another user's conversation",
       "POST",
       confirm_path("other", "call-1"),
       R"({"msg_id":"m","data":"x"})",
       {},
       404,
       R"({"success":false,"error":"Conversation other not found","code":"NOT_FOUND"})"},
      {"missing conversation",
       "GET",
       "/api/conversations/nope/confirmations",
       "",
       {},
       404,
       R"({"success":false,"error":"Conversation nope not found","code":"NOT_FOUND"})"},
      {"another user's list",
       "GET",
       "/api/conversations/other/confirmations",
       "",
       {},
       404,
       R"({"success":false,"error":"Conversation other not found","code":"NOT_FOUND"})"},
      {"blank action",
       "GET",
       "/api/conversations/c1/approvals/check?action=%20%20",
       "",
       {},
       400,
       R"({"success":false,"error":"action must not be empty","code":"BAD_REQUEST"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_TRUE(agent->answers().empty());
  EXPECT_TRUE(sent("confirmation.remove").empty());
  EXPECT_TRUE(state->approvals().is_pending("c1", "call-1"));
}

TEST_F(ToolApprovalTest, WithoutARunningAgent) {
  store_conversation("c1");
  serve();
  EXPECT_EQ(request("GET", "/api/conversations/c1/confirmations").body, R"({"success":true,"data":[]})");
  EXPECT_EQ(request("GET", "/api/conversations/c1/approvals/check?action=exec").body,
            R"({"success":true,"data":{"approved":false}})");
  // The registry still remembering the call changes nothing.
  PendingTool tool = conversation::pending_from_acp("c1", permission_request("call-1"), *clock);
  state->approvals().register_replacing(tool, false);
  const auto reply = request("POST", confirm_path("c1", "call-1"), R"({"msg_id":"m","data":"allow-once"})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body,
            R"({"success":false,"error":"No active agent for this conversation","code":"NOT_FOUND"})");
}

TEST_F(ToolApprovalTest, AgentRefusingAnAnswerEndsTheCallAsCancelledBySystem) {
  store_conversation("c1");
  serve();
  auto agent = run_acp_agent("c1");
  raise_acp(agent, "c1", "call-1");
  agent->fail_next_confirm(ai_agent::AgentError::conflict("permission request gone"));
  const auto reply = request("POST", confirm_path("c1", "call-1"), R"({"msg_id":"m","data":"allow-once"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"success":false,"error":"permission request gone","code":"CONFLICT"})");
  const auto removed = sent("confirmation.remove");
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0]["outcome"], "cancelled");
  EXPECT_EQ(removed[0]["by"], "system");
  EXPECT_EQ(state->approvals().peek("c1", "call-1").resolution->decided_by, DecidedBy::system());
}

TEST_F(ToolApprovalTest, DirectPathRecordsTheChosenOptionAndSendsTheShortRemoval) {
  store_conversation("c1");
  serve();
  auto agent = run_acp_agent("c1");
  // The agent holds a request the registry never saw.
  const auto request_data = permission_request("call-1");
  agent->raise(request_data.to_confirmation(), request_data.tool_call.raw_input);
  const auto reply = request("POST", confirm_path("c1", "call-1"), R"({"msg_id":"m","data":"reject-once"})");
  EXPECT_EQ(reply.status, 200);
  const auto removed = sent("confirmation.remove");
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(common::json::to_text(removed[0]), R"({"conversation_id":"c1","id":"call-1"})");
  const auto recorded = state->approvals().peek("c1", "call-1");
  ASSERT_EQ(recorded.kind, conversation::Taken::Kind::Resolved);
  EXPECT_EQ(recorded.resolution->outcome, ToolOutcome::Denied);
  EXPECT_EQ(recorded.resolution->decided_by, DecidedBy::desktop());
}

// Removals name the conversation's user, so that in normal mode only that
// user's sockets hear of them: from the owner the relay registered, and on
// the direct path from the stored conversation.
TEST_F(ToolApprovalTest, RemovalsNameTheConversationsUser) {
  store_conversation("c1");
  serve();
  auto agent = run_acp_agent("c1");
  const auto registered = permission_request("call-1");
  agent->raise(registered.to_confirmation(), registered.tool_call.raw_input);
  PendingTool tool = conversation::pending_from_acp("c1", registered, *clock);
  tool.owner_id = "user-7";
  state->approvals().register_replacing(tool, false);
  EXPECT_EQ(request("POST", confirm_path("c1", "call-1"), R"({"msg_id":"m","data":"allow-once"})").status,
            200);

  const auto direct = permission_request("call-2");
  agent->raise(direct.to_confirmation(), direct.tool_call.raw_input);
  EXPECT_EQ(request("POST", confirm_path("c1", "call-2"), R"({"msg_id":"m","data":"allow-once"})").status,
            200);

  ASSERT_EQ(sent("confirmation.remove").size(), 2U);
  std::vector<std::optional<std::string>> owners;
  for (const auto& m : seen) {
    if (m.name == "confirmation.remove") owners.push_back(m.owner_id);
  }
  EXPECT_EQ(owners, (std::vector<std::optional<std::string>>{"user-7", "system_default_user"}));
}

TEST_F(ToolApprovalTest, EndingATurnWithdrawsEveryPendingCallInOrder) {
  store_conversation("c1");
  auto agent = run_acp_agent("c1");
  raise_acp(agent, "c1", "call-a");
  raise_acp(agent, "c1", "call-b");
  service->end_turn_approvals("c1");
  const auto removed = sent("confirmation.remove");
  ASSERT_EQ(removed.size(), 2U);
  EXPECT_EQ(removed[0]["call_id"], "call-a");
  EXPECT_EQ(removed[1]["call_id"], "call-b");
  for (const auto& r : removed) {
    EXPECT_EQ(r["outcome"], "cancelled");
    EXPECT_EQ(r["by"], "system");
  }
  EXPECT_TRUE(service->pending_tools("c1").empty());
}

TEST_F(ToolApprovalTest, AnsweredCallsAreForgottenSixHundredSecondsAfterTheTurnEnded) {
  store_conversation("c1");
  serve();
  auto agent = run_acp_agent("c1");
  raise_acp(agent, "c1", "call-1");
  ASSERT_EQ(request("POST", confirm_path("c1", "call-1"), R"({"msg_id":"m","data":"allow-once"})").status,
            200);
  service->end_turn_approvals("c1");
  const std::string repeat = R"({"msg_id":"m","data":"allow-once"})";
  *clock += conversation::ApprovalRegistry::kSweepAfterMs;
  state->approvals().turn_ended("another", *clock);  // a sweep at exactly 600 s keeps the record
  EXPECT_EQ(body_of(request("POST", confirm_path("c1", "call-1"), repeat))["error"],
            "The confirmation was already handled");
  *clock += 1;
  state->approvals().turn_ended("another", *clock);
  // Forgotten: the answer now goes straight to the agent, which no longer
  // holds the call.
  const auto late = request("POST", confirm_path("c1", "call-1"), repeat);
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(body_of(late)["error"], "No pending permission for call-1");
}

TEST_F(ToolApprovalTest, DeviceAnswerRacingAWindowAnswerWinsOnce) {
  store_conversation("c1");
  serve();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto agent = run_acp_agent("c1");
    const std::string call_id = "call-" + std::to_string(round);
    const PendingTool seen = raise_acp(agent, "c1", call_id);
    const auto before = sent("confirmation.remove").size();
    auto device = boost::asio::co_spawn(
        rt.executor(),
        service->decide_tool_as_seen_always(seen, DeviceDecision::Deny,
                                            DecidedBy::device("device-1234567890"), std::nullopt),
        boost::asio::use_future);
    const auto window = request("POST", confirm_path("c1", call_id), R"({"msg_id":"m","data":"allow-once"})");
    const ToolVerdict verdict = device.get();
    ASSERT_EQ(agent->answers().size(), 1U);
    const auto removed = sent("confirmation.remove");
    ASSERT_EQ(removed.size(), before + 1);
    if (window.status == 200) {
      EXPECT_EQ(verdict.kind, ToolVerdict::Kind::Settled);
      EXPECT_EQ(verdict.resolution->decided_by, DecidedBy::desktop());
      EXPECT_EQ(agent->answers()[0].second, "allow-once");
      EXPECT_EQ(removed.back()["by"], "desktop");
    } else {
      EXPECT_EQ(window.status, 404);
      EXPECT_EQ(verdict, ToolVerdict::applied(std::nullopt, ToolOutcome::Denied, false));
      EXPECT_EQ(agent->answers()[0].second, "reject-once");
      EXPECT_EQ(removed.back()["by"], "device");
      EXPECT_EQ(removed.back()["by_device"], "device-1");
    }
  }
}

TEST_F(ToolApprovalTest, DeviceDecisions) {
  store_conversation("c1");
  auto agent = run_acp_agent("c1");
  const PendingTool seen = raise_acp(agent, "c1", "call-1");
  // No matching option: nothing changes.
  EXPECT_EQ(run(service->decide_tool_as_seen_always(seen, DeviceDecision::AllowAlways,
                                                    DecidedBy::device("d1"), std::nullopt)),
            ToolVerdict::no_option());
  // The same device request delivered twice: the second reports the first.
  const conversation::DecisionId id{7};
  const auto first =
      run(service->decide_tool_as_seen_always(seen, DeviceDecision::Allow, DecidedBy::device("d1"), id));
  EXPECT_EQ(first, ToolVerdict::applied(std::nullopt, ToolOutcome::Allowed, false));
  const auto second =
      run(service->decide_tool_as_seen_always(seen, DeviceDecision::Allow, DecidedBy::device("d1"), id));
  EXPECT_EQ(second, first);
  EXPECT_EQ(agent->answers().size(), 1U);
  EXPECT_EQ(sent("confirmation.remove").size(), 1U);
  // Another device's decision on the ended call sees how it ended.
  const auto other = run(
      service->decide_tool_as_seen_always(seen, DeviceDecision::Deny, DecidedBy::device("d2"), std::nullopt));
  EXPECT_EQ(other.kind, ToolVerdict::Kind::Settled);
  EXPECT_EQ(other.resolution->decided_by, DecidedBy::device("d1"));
}

TEST_F(ToolApprovalTest, DeviceDecisionOnARequestTheAgentChangedIsSetAsideForTheDesktop) {
  store_conversation("c1");
  serve();
  auto agent = run_acp_agent("c1");
  const PendingTool seen = raise_acp(agent, "c1", "call-1");
  // The agent now holds another request under the same call id.
  auto changed = permission_request("call-1");
  changed.tool_call.title = "Run rm";
  agent = run_acp_agent("c1");
  agent->raise(changed.to_confirmation(), changed.tool_call.raw_input);
  const auto verdict = run(service->decide_tool_as_seen_always(seen, DeviceDecision::Allow,
                                                               DecidedBy::device("d1"), std::nullopt));
  EXPECT_EQ(verdict.kind, ToolVerdict::Kind::Settled);
  EXPECT_EQ(verdict.resolution->decided_by, DecidedBy::system());
  EXPECT_TRUE(sent("confirmation.remove").empty());
  EXPECT_TRUE(agent->answers().empty());
  // The desktop still answers the agent, and the answer is recorded with
  // the kind of the option chosen.
  const auto reply = request("POST", confirm_path("c1", "call-1"), R"({"msg_id":"m","data":"reject-once"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(agent->answers().size(), 1U);
  const auto recorded = state->approvals().peek("c1", "call-1");
  ASSERT_EQ(recorded.kind, conversation::Taken::Kind::Resolved);
  EXPECT_EQ(recorded.resolution->outcome, ToolOutcome::Denied);
  EXPECT_EQ(recorded.resolution->decided_by, DecidedBy::desktop());
}

TEST_F(ToolApprovalTest, AllowAlwaysThatTheAgentCannotGrantEndsAsCancelledBySystem) {
  store_conversation("c1");
  auto agent = run_acp_agent("c1");
  PendingTool tool = raise_acp(agent, "c1", "call-1");
  tool.category = "exec";
  const auto taken = state->approvals().take("c1", tool.key, conversation::ToolResolution{});
  ASSERT_EQ(taken.kind, conversation::Taken::Kind::Pending);
  const auto verdict = run(service->allow_always(*tasks->get_task("c1"), tool, "exec",
                                                 conversation::EngineChoice::engine_value("proceed_once"),
                                                 DecidedBy::device("d1")));
  ASSERT_EQ(verdict.kind, ToolVerdict::Kind::Settled);
  EXPECT_EQ(*verdict.resolution, conversation::ToolResolution::system_cancellation(*clock));
  const auto removed = sent("confirmation.remove");
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed[0]["outcome"], "cancelled");
  EXPECT_EQ(removed[0]["by"], "system");
  EXPECT_TRUE(agent->answers().empty());
}

TEST(DeviceOptions, WhichAnswerADecisionBecomes) {
  using conversation::ConversationService;
  using conversation::EngineChoice;
  using conversation::ToolOption;
  PendingTool engine;
  engine.category = "exec";
  engine.options = {{"proceed_once", ToolOption::Kind::AllowOnce},
                    {"proceed_always", ToolOption::Kind::AllowAlways},
                    {"cancel", ToolOption::Kind::RejectOnce}};
  PendingTool acp_tool = engine;
  acp_tool.from_acp = true;
  acp_tool.category.reset();
  acp_tool.options = {{"a1", ToolOption::Kind::AllowOnce}, {"r1", ToolOption::Kind::RejectOnce}};
  PendingTool twice = engine;
  twice.options = {{"x", ToolOption::Kind::AllowOnce}, {"y", ToolOption::Kind::AllowOnce}};
  PendingTool no_reject = engine;
  no_reject.options = {{"proceed_once", ToolOption::Kind::AllowOnce}};
  struct Case {
    const char* name;
    const PendingTool* tool;
    DeviceDecision decision;
    std::optional<EngineChoice> choice;
  };
  const std::vector<Case> cases = {
      {"engine allow", &engine, DeviceDecision::Allow, EngineChoice::engine_value("proceed_once")},
      {"engine deny", &engine, DeviceDecision::Deny, EngineChoice::engine_value("cancel")},
      {"engine allow always", &engine, DeviceDecision::AllowAlways,
       EngineChoice::engine_value("proceed_once")},
      {"engine deny always", &engine, DeviceDecision::DenyAlways, std::nullopt},
      {"acp allow", &acp_tool, DeviceDecision::Allow, EngineChoice::acp_option("a1")},
      {"acp deny", &acp_tool, DeviceDecision::Deny, EngineChoice::acp_option("r1")},
      {"acp allow always", &acp_tool, DeviceDecision::AllowAlways, std::nullopt},
      {"two allow-once options", &twice, DeviceDecision::Allow, std::nullopt},
      {"deny without a reject option", &no_reject, DeviceDecision::Deny,
       EngineChoice::engine_value("cancel")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConversationService::option_for(*c.tool, c.decision), c.choice) << c.name;
  }
  EXPECT_EQ(common::json::to_text(EngineChoice::engine_value("cancel").data()), R"({"value":"cancel"})");
  EXPECT_EQ(common::json::to_text(EngineChoice::acp_option("a1").data()), R"("a1")");
}

TEST(WindowDecision, HowARepliesReads) {
  using conversation::ToolOption;
  using conversation::window_decision;
  const std::vector<ToolOption> engine = {{"proceed_once", ToolOption::Kind::AllowOnce},
                                          {"proceed_always", ToolOption::Kind::AllowAlways},
                                          {"cancel", ToolOption::Kind::RejectOnce}};
  const std::vector<ToolOption> acp = {{"a", ToolOption::Kind::AllowAlways},
                                       {"r", ToolOption::Kind::RejectOnce}};
  struct Case {
    bool from_acp;
    const std::vector<ToolOption>* options;
    Json reply;
    ToolOutcome outcome;
    bool always;
  };
  const std::vector<ToolOption> none;
  const std::vector<Case> cases = {
      {false, &engine, Json{{"value", "cancel"}}, ToolOutcome::Denied, false},
      {false, &engine, Json{{"value", "proceed_always"}}, ToolOutcome::Allowed, true},
      {false, &engine, Json{{"value", "proceed_once"}}, ToolOutcome::Allowed, false},
      {false, &engine, Json{{"value", "anything"}}, ToolOutcome::Denied, false},
      {false, &engine, Json{{"value", 3}}, ToolOutcome::Denied, false},
      {true, &acp, Json("r"), ToolOutcome::Denied, false},
      {true, &acp, Json{{"value", "a"}}, ToolOutcome::Allowed, true},
      {true, &acp, Json{{"option_id", 5}, {"optionId", "a"}}, ToolOutcome::Cancelled, false},
      {true, &acp, Json("unknown"), ToolOutcome::Cancelled, false},
      {true, &none, Json("a"), ToolOutcome::Cancelled, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_decision(c.from_acp, *c.options, c.reply), std::make_pair(c.outcome, c.always))
        << common::json::to_text(c.reply);
  }
}

}  // namespace
}  // namespace conversation_testing
