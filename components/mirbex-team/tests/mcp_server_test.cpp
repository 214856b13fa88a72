// The team MCP endpoint of a running session over real TCP on loopback, as
// a slot's agent speaks to it: frames in, exact bytes out. The session is
// started by the service over a real database file; the conversation side
// is stood in for (turns stay running, so the team run stays active).

#include <gtest/gtest.h>

#include "running_team_harness.hpp"

namespace mirbex::team {
namespace {

using common::testing::wait_until;
using testing::McpTestClient;

class TeamMcpEndpointTest : public testing::RunningTeamHarness {
 protected:
  void SetUp() override {
    create_team(testing::crew_row());
    session = start("t1");
    // A fatal failure here keeps the test body from running, so no test goes on to use a null
    // session.
    ASSERT_NE(session, nullptr);
    port = session->mcp()->port();
    lead_token = session->slot_tokens()->issue("lead");
    mate_token = session->slot_tokens()->issue("mate");
  }

  // The base class name is needed: this method hides the inherited one, so an unqualified call
  // with an argument would not compile. The same goes for the two wrappers below.
  void open_run() { RunningTeamHarness::open_run(session); }
  std::unique_ptr<McpTestClient> client_for(const std::string& slot, const std::string& token) {
    return RunningTeamHarness::client_for(port, slot, token);
  }
  std::vector<MailboxMessage> unread(const std::string& slot) {
    return RunningTeamHarness::unread(session, slot);
  }

  std::shared_ptr<TeamSession> session;
  std::uint16_t port = 0;
  std::string lead_token;
  std::string mate_token;
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: an empty one matches at every position and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(TeamMcpEndpointTest, FramesInBytesOutOnOneConnection) {
  struct Step {
    // $LEAD and $MATE stand for the tokens, which exist only once the session is running and so
    // cannot be written into the table.
    const char* in;
    // Silence is checked indirectly: nothing is read for such a step, so an unwanted reply would
    // be read by the next step that expects one and fail its comparison. A silent step therefore
    // needs an answered one after it.
    const char* out;  // nullptr: no reply
  };
  // The connection's state carries over from step to step. Failed logins leave it open, id 6
  // authenticates it, and from then on a further initialize is an unknown method. A token is valid
  // only with its own slot, and a wrongly typed auth_token is not rescued by a good authToken
  // beside it. A null id counts as no id, so that call gets no reply. Protocol mistakes come back
  // as "error", while a tool's refusal is a "result" with isError. The last id is the largest
  // unsigned 64-bit value and must return unchanged.
  const Step steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Expected 'initialize' as first request"}})"},
      {R"({"jsonrpc":"2.0","method":"initialize","params":{"slot_id":"lead","auth_token":"$LEAD"}})",
       nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"slot_id":"lead","auth_token":"$MATE"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"auth_token":"$LEAD"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"slot_id":"lead","auth_token":5,"authToken":"$LEAD"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Authentication failed: invalid auth_token"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"slotId":"mate","authToken":"$MATE"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"mirbex-team-mcp","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"slot_id":"mate","auth_token":"$MATE"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Unknown method: initialize"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Unknown method: ping"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"team_members"}})", nullptr},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Missing params for tools/call"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"Missing 'name' in tools/call params"}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"Team_members"}})",
       R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"text":"Unknown tool: Team_members","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"team_describe_assistant","arguments":null}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"text":"Preset assistant not found","type":"text"}]}})"},
      {R"({"jsonrpc":"1.0","id":18446744073709551615,"method":"tools/call","extra":1,"params":{"name":"team_shutdown_agent","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"content":[{"text":"Only Lead can shut down agents","type":"text"}],"isError":true}})"},
  };
  McpTestClient client(port);
  for (const auto& step : steps) {
    client.send(replace_all(replace_all(step.in, "$LEAD", lead_token), "$MATE", mate_token));
    if (step.out == nullptr) continue;
    auto reply = client.read_body();
    // Fatal, since once the connection has ended none of the later steps could be answered.
    ASSERT_TRUE(reply) << step.in;
    EXPECT_EQ(*reply, step.out) << step.in;
  }
}

TEST_F(TeamMcpEndpointTest, ToolListIsTheCatalogueInOrder) {
  auto lead = client_for("lead", lead_token);
  lead->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"ignored":true}})");
  auto body = lead->read_body();
  ASSERT_TRUE(body);
  // Checked on the raw text because the position of "name" before "description" is part of the
  // expectation, and parsing need not keep the order of keys.
  ASSERT_TRUE(body->starts_with(
      R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"team_send_message","description":)"))
      << body->substr(0, 200);
  auto reply = common::json::parse(*body);
  ASSERT_TRUE(reply);
  const auto& tools = (*reply)["result"]["tools"];
  // The size has to be fatal: the loop below indexes the ten names by the number of tools received
  // and would otherwise run past their end.
  ASSERT_EQ(tools.size(), 10U);
  const char* names[] = {"team_send_message", "team_spawn_agent",    "team_task_create",
                         "team_task_update",  "team_task_list",      "team_members",
                         "team_rename_agent", "team_shutdown_agent", "team_describe_assistant",
                         "team_list_models"};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_TRUE(tools[i].contains("input_schema"));
  }
  EXPECT_EQ(common::json::to_text(tools[4]["input_schema"]), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(common::json::to_text(tools[0]["input_schema"]["required"]), R"(["to","message"])");
  // A tool without mandatory arguments has no "required" key at all, rather than an empty array.
  EXPECT_FALSE(tools[9]["input_schema"].contains("required"));
  EXPECT_NE(
      body->find(
          R"("input_schema":{"properties":{"message":{"description":"Message content","type":"string"})"),
      std::string::npos);
}

TEST_F(TeamMcpEndpointTest, UnreadableFramesCloseTheConnectionWithoutReply) {
  // The explicit length is needed because the first byte is zero and would end a plain C string.
  // The four bytes are a big-endian length, 0x00A00001 = 10485761, and no body follows: the server
  // has to refuse on the length alone. If it waited for the body, the client would time out and
  // the check would fail.
  const std::string oversize = std::string("\x00\xa0\x00\x01", 4);  // 10 MiB + 1
  // After the empty and the non-JSON body come a duplicate id, an id that is a string and a
  // request without a method. These are closed without a word, unlike a well-formed request with
  // the wrong method, which gets an error reply.
  const std::string cases[] = {
      testing::frame_of(""),
      testing::frame_of("not json"),
      testing::frame_of(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"initialize"})"),
      testing::frame_of(R"({"jsonrpc":"2.0","id":"1","method":"initialize"})"),
      testing::frame_of(R"({"jsonrpc":"2.0","id":1})"),
      oversize,
      // Before authentication a frame is small: 64 KiB at most.
      std::string("\x00\x01\x00\x01", 4),
  };
  for (const auto& bytes : cases) {
    // Each case needs its own connection, because the one before it has been closed.
    McpTestClient client(port);
    client.send_raw(bytes);
    // This holds only if the end of the stream is the first thing read, so a reply sent before
    // closing fails it too. The label skips the four length bytes; every case has at least those,
    // otherwise substr would throw.
    EXPECT_TRUE(client.closed_by_server()) << common::json::to_text(Json(bytes.substr(4)));
  }
  // The endpoint still serves.
  auto lead = client_for("lead", lead_token);
  EXPECT_EQ(lead->tool(2, "team_describe_assistant", Json::object()).first, "Preset assistant not found");
}

TEST_F(TeamMcpEndpointTest, ToolsWithGoodAndBadArguments) {
  // Without an active run the sending and spawning rows would be refused before reaching the
  // behaviour they test.
  open_run();
  auto lead = client_for("lead", lead_token);
  auto mate = client_for("mate", mate_token);
  struct Case {
    // Borrowed from the two clients above, which outlive the table.
    McpTestClient* as;
    const char* tool;
    const char* arguments;
    const char* text;  // a prefix of the reply when it ends in '*'
    bool is_error;
  };
  // Rows share one team, so order counts: mate becomes Helper before a message goes to HELPER,
  // which also shows that names match regardless of case. The caller's role is checked before the
  // arguments, so mate's spawn with "name":5 hears about the lead, not about the type. Arguments
  // may also be a positional array: task creation takes four elements with null for those left
  // out, and refuses one. Spawning trims names, so "  Scout  " becomes Scout and a blank name
  // counts as empty.
  const Case cases[] = {
      {lead.get(), "team_task_create", R"({"subject":"Write"})", "Task 'Write' created", false},
      {lead.get(), "team_task_create", R"({})", "Invalid params: missing field `subject`", true},
      {lead.get(), "team_task_create", R"({"subject":"x","blocked_by":"t1"})",
       "Invalid params: invalid type: string \"t1\", expected a sequence", true},
      {lead.get(), "team_task_create", R"({"subject":"x","blocked_by":[1]})",
       "Invalid params: invalid type: integer `1`, expected a string", true},
      {lead.get(), "team_task_create", R"(["only"])",
       "Invalid params: invalid length 1, expected struct TaskCreateInput with 4 elements", true},
      {mate.get(), "team_task_create", R"(["Array task","d",null,null])", "Task 'Array task' created", false},
      {lead.get(), "team_task_create", R"("text")",
       "Invalid params: invalid type: string \"text\", expected struct TaskCreateInput", true},
      {lead.get(), "team_task_update", R"({"task_id":"nope","status":"completed"})", "Task not found: nope",
       true},
      {lead.get(), "team_task_update", R"({"status":"completed"})", "Invalid params: missing field `task_id`",
       true},
      {lead.get(), "team_rename_agent", R"({"slot_id":"mate","new_name":" LEAD "})",
       "Agent name already taken:  LEAD ", true},
      {lead.get(), "team_rename_agent", R"(["s1"])",
       "Invalid params: invalid length 1, expected struct RenameAgentInput with 2 elements", true},
      {lead.get(), "team_rename_agent", R"({"slot_id":"ghost","new_name":"x"})", "No agent matches 'ghost'",
       true},
      {mate.get(), "team_rename_agent", R"({"slot_id":"MATE","new_name":"Helper"})",
       "Agent 'MATE' renamed to 'Helper'", false},
      {lead.get(), "team_send_message", R"({"message":"hi"})", "Invalid params: missing field `to`", true},
      {lead.get(), "team_send_message", R"(["a","b","c"])",
       "Invalid params: invalid length 3, expected fewer elements in array", true},
      {lead.get(), "team_send_message", R"({"to":"nobody","message":"hi"})", "No agent matches 'nobody'",
       true},
      {lead.get(), "team_send_message", R"({"to":"HELPER","message":"hello"})", "Message sent to HELPER",
       false},
      {mate.get(), "team_send_message", R"({"to":"*","message":"all"})", "Message sent to *", false},
      {mate.get(), "team_spawn_agent", R"({"name":5})", "Only Lead can spawn agents", true},
      {mate.get(), "team_shutdown_agent", R"({"slot_id":"lead"})", "Only Lead can shut down agents", true},
      {lead.get(), "team_shutdown_agent", R"({"slot_id":"lead"})",
       "Invalid request: cannot shutdown the team lead", true},
      {lead.get(), "team_shutdown_agent", R"({"reason":"done"})", "Invalid params: missing field `slot_id`",
       true},
      {lead.get(), "team_spawn_agent", R"({"role":5})",
       "Invalid params: invalid type: integer `5`, expected a string", true},
      {lead.get(), "team_spawn_agent", R"({"name":null})",
       "Invalid params: invalid type: null, expected a string", true},
      {lead.get(), "team_spawn_agent", R"([])",
       "Invalid params: invalid length 0, expected struct SpawnAgentInput with 6 elements", true},
      {lead.get(), "team_spawn_agent", R"({"name":" lead "})", "Agent name already taken: lead", true},
      {lead.get(), "team_spawn_agent", R"({"name":"   "})",
       "Invalid request: spawn_agent.name must not be empty", true},
      {lead.get(), "team_spawn_agent", R"({"name":"Q","agent_type":"qwen"})", "Backend not allowed: qwen",
       true},
      {lead.get(), "team_spawn_agent", R"({"name":"  Scout  ","agent_type":" codex ","role":"lead"})",
       "Agent 'Scout' spawned (slot_id=*", false},
      {lead.get(), "team_list_models", R"({"agent_type":5})", "{*", false},
      {mate.get(), "team_describe_assistant", R"({"custom_agent_id":"word-creator"})",
       "Preset assistant not found", false},
  };
  // Both clients draw from this one counter, starting at 11 and staying below the 100 and 101 used
  // after the loop.
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    // Parsed first so that arrays and plain strings reach the tool as such, not only objects.
    auto arguments = common::json::parse(c.arguments);
    ASSERT_TRUE(arguments) << c.arguments;
    auto [text, is_error] = c.as->tool(++id, c.tool, *arguments);
    const std::string expected = c.text;
    if (expected.ends_with('*')) {
      // The star itself is cut off before comparing. The spawn reply is matched this way because
      // it goes on with a slot id that the table cannot know.
      EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 1)))
          << c.tool << " " << c.arguments << ": " << text;
    } else {
      EXPECT_EQ(text, expected) << c.tool << " " << c.arguments;
    }
    EXPECT_EQ(is_error, c.is_error) << c.tool << " " << c.arguments << ": " << text;
  }

  // The listing tools, as pretty JSON.
  auto [task_text, task_error] = lead->tool(100, "team_task_list", Json::object());
  ASSERT_FALSE(task_error) << task_text;
  // The text is matched before parsing, since the two-space indentation is lost afterwards.
  EXPECT_NE(task_text.find("\n  {\n    \"blocked_by\": []"), std::string::npos) << task_text;
  auto task_list = common::json::parse(task_text);
  ASSERT_TRUE(task_list);
  // Just 'Write' and 'Array task' were accepted above; the creations that were refused must have
  // left nothing behind.
  ASSERT_EQ(task_list->size(), 2U);
  EXPECT_TRUE((*task_list)[0]["description"].is_null());
  EXPECT_TRUE((*task_list)[0]["owner"].is_null());
  // 'Write' was created with a subject alone, so this is the status a new task starts with.
  EXPECT_EQ((*task_list)[0]["status"], "pending");
  auto [members_text, members_error] = mate->tool(101, "team_members", Json::object());
  ASSERT_FALSE(members_error);
  auto members = common::json::parse(members_text);
  ASSERT_TRUE(members);
  // The lead, mate and the spawned Scout; the refused spawns added nobody.
  ASSERT_EQ(members->size(), 3U);
  for (const auto& m : *members) {
    EXPECT_EQ(m.size(), 6U);
    // A rename changes the name only, so the member is still found under its old slot id.
    if (m["slot_id"] == "mate") {
      EXPECT_EQ(m["name"], "Helper");
    }
  }

  // The messages are in the mailboxes: the lead's to Helper, the broadcast
  // to the lead and to the spawned teammate (its welcome first).
  auto mate_mail = unread("mate");
  ASSERT_FALSE(mate_mail.empty());
  EXPECT_EQ(mate_mail.front().content, "hello");
  EXPECT_EQ(mate_mail.front().from_agent_id, "lead");
}

// A tool whose work ends in an exception still answers: its failed result
// names the failure, and the connection goes on answering.
TEST_F(TeamMcpEndpointTest, AToolWhoseWorkThrowsAnswersItsFailure) {
  open_run();
  auto lead = client_for("lead", lead_token);
  provisioning->throw_on_creation();
  const auto [text, failed] = lead->tool(2, "team_spawn_agent", Json{{"name", "Scout"}});
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "team_spawn_agent failed: conversation store unreadable");
  provisioning->clear_failures();
  // The same connection is used again on purpose, to show that the failure did not end it. The
  // space after the colon comes from the pretty-printed reply.
  EXPECT_NE(lead->tool_text(3, "team_members", Json::object()).find(R"("slot_id": "lead")"),
            std::string::npos);
  auto stored = runtime.block_on(db.repository->get_team("t1"));
  ASSERT_TRUE(stored && *stored);
  // Lead and mate only: the failed spawn must not have been written to the stored team.
  EXPECT_EQ(Json::parse((*stored)->agents).size(), 2U);
}

// A call still at work when the team stops (a spawn waiting for the roster,
// held here) is answered with an error that names the stop, and its
// connection closes; nothing of the spawn is stored once the roster is free.
TEST_F(TeamMcpEndpointTest, ACallCutShortByTheStopIsAnsweredWithTheStop) {
  open_run();
  auto lead = client_for("lead", lead_token);
  const auto roster = service->roster_lock("t1");
  // Taken before the request goes out, so that the spawn is certain to wait behind it.
  auto held = roster->try_lock();
  ASSERT_TRUE(held);
  // The request is built and sent by hand because the client's tool() would block reading a reply
  // that comes only after the stop.
  Json params = Json::object();
  params["name"] = "team_spawn_agent";
  params["arguments"] = Json{{"name", "Scout"}};
  Json request = Json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 2;
  request["method"] = "tools/call";
  request["params"] = params;
  lead->send(common::json::to_text(request));
  // Stopping any earlier could hit the session before the call has started, and the test would no
  // longer cover a call cut short while waiting.
  ASSERT_TRUE(wait_until([&] { return roster->waiting() == 1; }, std::chrono::seconds(60)));
  stop("t1");
  const auto reply = lead->read_body();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"The team stopped before 'team_spawn_agent' finished"}})");
  // Checked after the reply has been read, because the client looks for the end of the stream in
  // the next byte it receives.
  EXPECT_TRUE(lead->closed_by_server());
  // Only now could a spawn that had survived the stop get the roster and go on, which the checks
  // below would notice. The service's tasks are shut down before the team is read, so that
  // leftover work does not change it after the check.
  held->release();
  runtime.block_on(service->tasks()->shutdown(std::chrono::seconds(60)));
  auto stored = runtime.block_on(db.repository->get_team("t1"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(Json::parse((*stored)->agents).size(), 2U);
}

TEST_F(TeamMcpEndpointTest, OrdinaryMessagesNeedAnActiveRun) {
  // No run is opened here, which is the whole point of the test.
  auto lead = client_for("lead", lead_token);
  auto [text, is_error] =
      lead->tool(2, "team_send_message", common::json::parse(R"({"to":"mate","message":"x"})").value());
  EXPECT_EQ(text, "Invalid request: no active team run for run-scoped wake");
  EXPECT_TRUE(is_error);
  // The refusal has to come before the message is stored: an error reply with a message left in
  // the mailbox would be a half-done send.
  EXPECT_TRUE(unread("mate").empty());
  auto spawn = lead->tool(3, "team_spawn_agent", common::json::parse(R"({"name":"Late"})").value());
  EXPECT_EQ(spawn.first, "Invalid request: no active team run for run-scoped wake");
}

TEST_F(TeamMcpEndpointTest, ShutdownHandshake) {
  open_run();
  auto lead = client_for("lead", lead_token);
  auto mate = client_for("mate", mate_token);
  auto args = [](const char* text) { return common::json::parse(text).value(); };

  // An approval nobody asked for is an ordinary message.
  EXPECT_EQ(mate->tool(2, "team_send_message", args(R"({"to":"lead","message":"shutdown_approved"})")).first,
            "Message sent to lead");
  // The lead cannot remove itself by approving.
  EXPECT_EQ(
      lead->tool(3, "team_send_message", args(R"({"to":"mate","message":" shutdown_approved\n"})")).first,
      "Message sent to mate");

  // The slot is given by its name, and the answer shows the slot id it was resolved to.
  EXPECT_EQ(lead->tool(4, "team_shutdown_agent", args(R"({"slot_id":"Mate"})")).first,
            "Shutdown request sent to agent 'mate'");
  auto mate_mail = unread("mate");
  ASSERT_FALSE(mate_mail.empty());
  // With no reason given the request carries this fixed text. The latest message is looked at
  // because the lead has already written to mate above.
  EXPECT_EQ(mate_mail.back().content, "shutdown requested");
  EXPECT_EQ(mate_mail.back().msg_type, MailboxMessageType::ShutdownRequest);

  // A refusal answers the request: the lead hears of it.
  EXPECT_EQ(
      mate->tool(5, "team_send_message", args(R"({"to":"nobody","message":"  shutdown_rejected:  busy  "})"))
          .first,
      "shutdown_rejected: busy");
  // The refusal was addressed to "nobody", which fails for an ordinary message: while a request is
  // pending the answer goes to the lead whatever the recipient. Surrounding blanks are trimmed, so
  // "  shutdown_rejected:  busy  " yields the reason "busy".
  auto lead_mail = unread("lead");
  ASSERT_FALSE(lead_mail.empty());
  EXPECT_EQ(lead_mail.back().content, "Teammate 'Mate' declined shutdown: busy");
  // ... so a later approval is a message again, and the teammate stays.
  EXPECT_EQ(mate->tool(6, "team_send_message", args(R"({"to":"lead","message":"shutdown_approved"})")).first,
            "Message sent to lead");

  // Asked again, it approves: removed half a second later.
  EXPECT_EQ(lead->tool(7, "team_shutdown_agent", args(R"({"slot_id":"mate","reason":"done"})")).first,
            "Shutdown request sent to agent 'mate'");
  // The same text that was an ordinary message twice before now counts as approval, because a new
  // request is pending.
  EXPECT_EQ(
      mate->tool(8, "team_send_message", args(R"({"to":"nobody","message":"shutdown_approved"})")).first,
      R"({"status":"shutdown_approved_received"})");
  // The approval is answered before the removal takes place, so the roster has to be polled until
  // only one agent is left.
  ASSERT_TRUE(wait_until([&] {
    auto agents = runtime.block_on(session->scheduler()->list_agents());
    return agents.size() == 1;
  }));
  auto stored = runtime.block_on(service->load_owned_team("t1", "u1"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->agents.size(), 1U);
  EXPECT_EQ(stored->agents.front().slot_id, "lead");
  // Waited for separately, since the notice to the lead may arrive after the scheduler has already
  // dropped the agent.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& m : unread("lead")) {
      if (m.content.starts_with("Teammate **Mate** has been removed from the team.")) return true;
    }
    return false;
  }));
  bool killed = false;
  // Read without waiting, so the kill and the deletion must be done by the time the lead has its
  // notice. The whole list is searched, as other kills may have been recorded too.
  for (const auto& [conversation, reason] : tasks->kills()) {
    killed = killed || (conversation == "c-mate" && reason == ai_agent::AgentKillReason::TeamDeleted);
  }
  EXPECT_TRUE(killed);
  // Exactly one, so a removal that deletes the conversation twice fails as well.
  EXPECT_EQ(provisioning->count("delete c-mate"), 1U);
}

}  // namespace
}  // namespace mirbex::team
