// The built-in engine build from stored rows against the loopback stand-in
// LLM: provider rows of each platform reach it as the right requests, a
// session resumes after a restart, the former session folder moves once, a
// session cut inside a tool call resumes, and bad rows are refused or left
// out.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "factory_fixture.hpp"
#include "mirbex/ai_agent/factory/engine.hpp"
#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/engine_agent/session.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/runtime/resolver.hpp"

namespace factory_engine_tests {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::testing;
using common::testing::LogCapture;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::StandInLlm;

// Takes stored rows through a build and a turn, then checks the requests StandInLlm received, the
// log and the session folder. A reply is queued with llm.push before the turn that consumes it,
// and llm.requests().back() is the latest request after it. Sessions lie under w.data.path and
// outlast their agent, so a second build with the same conversation id continues the first. The
// server selection test is the exception: it calls the loading and merging functions directly and
// needs no agent.
class FactoryEngine : public ::testing::Test {
 protected:
  FactoryWorld w;
  StandInLlm llm;

  // The conversation id decides which saved session a build picks up. Calls that leave it out
  // share conv-e, which the resume test relies on.
  BuildTaskOptions options(const db::Provider& provider, std::string model, MirbexBuildExtra extra = {},
                           std::string conversation = "conv-e",
                           std::optional<std::string> use_model = std::nullopt) {
    // Fills in a limit only when the caller gave none.
    if (!extra.max_turns) extra.max_turns = 8;
    return BuildTaskOptions{MirbexSessionBuildContext{std::move(extra), std::nullopt},
                            ConversationContext{std::move(conversation), "u1", std::nullopt},
                            WorkspaceContext{w.workspace.path.string(), "", false},
                            common::ProviderWithModel{provider.id, std::move(model), std::move(use_model)},
                            {},
                            std::nullopt};
  }

  // Starts the coroutine on the runtime's executor and blocks the test thread until it ends. An
  // exception thrown inside comes out of get().
  std::expected<void, AgentSendError> turn(const AgentInstance& agent, std::string text) {
    return boost::asio::co_spawn(w.runtime.executor(), send(agent, std::move(text)), boost::asio::use_future)
        .get();
  }
  // Takes the agent and the text by value, so the coroutine frame owns what it uses across the
  // suspension and refers to nothing on the caller's stack.
  static boost::asio::awaitable<std::expected<void, AgentSendError>> send(AgentInstance agent,
                                                                          std::string text) {
    SendMessageData data{std::move(text), "m", {}, {}, std::nullopt};
    std::expected<void, AgentSendError> out;
    out = co_await agent.send_message(std::move(data));
    co_return out;
  }
  // The tests call this before they touch the session files or build the same conversation again.
  void stop(const AgentInstance& agent) { w.runtime.block_on(agent.kill_and_wait(std::nullopt)); }
  std::filesystem::path sessions() const { return mirbex_session_directory(w.data.path); }
};

TEST_F(FactoryEngine, ProviderRowsOfEachPlatformReachTheStandIn) {
  const std::string base = llm.base_url();
  struct Case {
    const char* name;
    db::Provider provider;
    std::string model;
    std::optional<std::string> use_model;
    std::string path;
    std::string sent_model;
    bool answered;
  };
  // The base /v1/ becomes /v1/chat/completions without a double slash. An empty use_model counts
  // as unset, so m-a is sent. In the gateway case use_model wins over the model, and its entry in
  // the map selects the Anthropic path although m-x is listed as openai. A full URL is used
  // without adding a path, only its last slash is dropped.
  std::vector<Case> cases = {
      {"openai-compatible with /v1", w.add_provider("custom", base + "/v1/", "k1"), "m-o", std::nullopt,
       "/v1/chat/completions", "m-o", true},
      {"anthropic", w.add_provider("anthropic", base, "k2"), "m-a", "", "/v1/messages", "m-a", true},
      {"gateway model of the anthropic protocol",
       w.add_provider("new-api", base, "k3", R"({"m-g":"anthropic","m-x":"openai"})"), "m-x", "m-g",
       "/v1/messages", "m-g", true},
      {"full url", w.add_provider("custom", base + "/v1/chat/completions/", "k4", std::nullopt, true), "m-f",
       std::nullopt, "/v1/chat/completions", "m-f", true},
      {"gemini", w.add_provider("gemini", base + "/", "k5"), "m-gem", std::nullopt,
       "/v1beta/openai/chat/completions", "m-gem", false},
  };
  int n = 0;
  for (auto& c : cases) {
    // A conversation of its own for each case, or a later one would resume the session of an
    // earlier one.
    const std::string conversation = "conv-p" + std::to_string(++n);
    const auto before = llm.request_count();
    llm.push(ScriptedReply::text_reply("ok"));
    auto agent = w.build(options(c.provider, c.model, {}, conversation, c.use_model), w.deps());
    ASSERT_TRUE(agent) << c.name << ": " << agent.error().to_string();
    EXPECT_EQ(agent->agent_type(), common::AgentType::Mirbex);
    EXPECT_EQ(agent->status(), common::ConversationStatus::Pending);
    auto sent = turn(*agent, "hello");
    EXPECT_EQ(sent.has_value(), c.answered) << c.name;
    // Shows that this turn sent something. Otherwise back() could be the request of the case
    // before, or nothing at all.
    ASSERT_GT(llm.request_count(), before) << c.name;
    const auto request = llm.requests().back();
    EXPECT_EQ(request.path, c.path) << c.name;
    EXPECT_EQ(request.body["model"], c.sent_model) << c.name;
    stop(*agent);
  }
}

TEST_F(FactoryEngine, SessionResumesAfterRestartAndTheFormerFolderMovesOnce) {
  auto provider = w.add_provider("anthropic", llm.base_url(), "k");
  llm.push(ScriptedReply::text_reply("first answer"));
  {
    // The inner scope ends the first agent before its folder is renamed, so nothing is left of it
    // but the saved files.
    auto agent = w.build(options(provider, "m"), w.deps());
    ASSERT_TRUE(agent) << agent.error().to_string();
    ASSERT_TRUE(turn(*agent, "remember the word kiwi"));
    stop(*agent);
  }
  // An older version kept its sessions under the former name.
  std::filesystem::rename(sessions(), w.data.path / "tolvrs-sessions");
  // Created after the first build, so the resume messages can only come from the second one.
  LogCapture log("mirbex_ai_agent", spdlog::level::info);
  llm.push(ScriptedReply::text_reply("second answer"));
  auto agent = w.build(options(provider, "m"), w.deps());  // a new factory: the server restarted
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(sessions()));
  // The former folder is gone as well as the new one present, which tells a move from a copy.
  EXPECT_FALSE(std::filesystem::exists(w.data.path / "tolvrs-sessions"));
  EXPECT_TRUE(log.contains("Loaded existing mirbex session for resume")) << log.text();
  EXPECT_TRUE(log.contains("Resuming mirbex session")) << log.text();
  ASSERT_TRUE(turn(*agent, "which word?"));
  // The whole history goes out again: both the user's first message and the answer to it must be
  // in the new request.
  const auto body = llm.requests().back().body.dump();
  EXPECT_NE(body.find("remember the word kiwi"), std::string::npos);
  EXPECT_NE(body.find("first answer"), std::string::npos);
  stop(*agent);

  // Both folders present: nothing moves; a session only the former holds is
  // still resumed from there.
  std::filesystem::create_directories(w.data.path / "tolvrs-sessions");
  // Copies conv-e back into the former folder. Once it is removed from the current one, the former
  // folder is the only place it can be loaded from.
  std::filesystem::copy(
      sessions(), w.data.path / "tolvrs-sessions",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(remove_session(sessions(), "conv-e"));
  // Drops the lines of the earlier build, so that the check below speaks for this one alone.
  log.clear();
  auto from_former = w.build(options(provider, "m"), w.deps());
  ASSERT_TRUE(from_former) << from_former.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(w.data.path / "tolvrs-sessions"));
  EXPECT_TRUE(log.contains("Loaded session from pre-rename data dir (tolvrs-sessions)")) << log.text();
  stop(*from_former);
}

TEST_F(FactoryEngine, SessionCutInsideAToolCallResumesWithAnyProvider) {
  // One row for each of the two request formats, since the saved history is turned into a
  // different body for each.
  const std::vector<db::Provider> providers = {w.add_provider("anthropic", llm.base_url(), "k"),
                                               w.add_provider("custom", llm.base_url(), "k")};
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const std::string conversation = "conv-cut-" + std::to_string(i);
    llm.push(ScriptedReply::text_reply("before"));
    {
      auto agent = w.build(options(providers[i], "m", {}, conversation), w.deps());
      ASSERT_TRUE(agent) << agent.error().to_string();
      ASSERT_TRUE(turn(*agent, "start"));
      // Stopped before the saved session is edited, so the agent cannot write over the change.
      stop(*agent);
    }
    // The process ended while the model's tool call waited for its result.
    engine_agent::SessionManager store(sessions(), 100);
    auto saved = store.load(conversation);
    ASSERT_TRUE(saved) << saved.error().message;
    // Leaves a tool call as the last message with no result after it. The Anthropic Messages API
    // refuses a history with such a call, so it has to be dropped on loading.
    saved->messages.push_back(engine_types::Message::now(
        engine_types::Role::Assistant, {engine_types::content_block::ToolUse{
                                           "toolu_orphan", "Read", Json{{"file_path", "x"}}, std::nullopt}}));
    ASSERT_TRUE(store.save(*saved));

    LogCapture log("mirbex_ai_agent", spdlog::level::info);
    llm.push(ScriptedReply::text_reply("after"));
    auto agent = w.build(options(providers[i], "m", {}, conversation), w.deps());
    ASSERT_TRUE(agent) << agent.error().to_string();
    // Exactly the one message added above is dropped, and the earlier exchange stays.
    EXPECT_TRUE(log.contains("sanitized_dropped=1")) << log.text();
    auto resumed = turn(*agent, "go on");
    ASSERT_TRUE(resumed);
    // Searches the whole body for the call's id, which covers both request formats.
    EXPECT_EQ(llm.requests().back().body.dump().find("toolu_orphan"), std::string::npos);
    stop(*agent);
  }
}

TEST_F(FactoryEngine, SoloConversationGetsTheGuideAndBadServersAreLeftOut) {
  auto provider = w.add_provider("custom", llm.base_url(), "k");
  // This row has a transport that is not supported, and the next lacks a command. Each is skipped
  // with a reason of its own, and the build still succeeds.
  w.add_server("ws-server", "websocket", R"({"url":"ws://127.0.0.1:9"})");
  w.add_server("no-command", "stdio", R"({"args":["x"]})");
  auto deps = w.deps();
  deps.guide_mcp_config = api_types::team_mcp::GuideMcpConfig{4200, "guide-token", "/bin/sh"};
  MirbexBuildExtra extra;
  extra.system_prompt = "base prompt";
  extra.preset_rules = "preset rules";
  extra.session_mode = "auto_edit";
  LogCapture log("mirbex_ai_agent", spdlog::level::info);
  llm.push(ScriptedReply::text_reply("ok"));
  auto agent = w.build(options(provider, "m", extra), deps);
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_TRUE(log.contains("user_mcp: failed to convert row; skipping")) << log.text();
  EXPECT_TRUE(log.contains("error=unsupported transport_type: websocket")) << log.text();
  EXPECT_TRUE(log.contains("error=stdio: missing command")) << log.text();
  // A count of one, the guide, confirms that neither bad row got through.
  EXPECT_TRUE(
      log.contains("Injecting MCP servers into mirbex session conversation_id=conv-e mcp_count=1 "
                   "mcp_names=mirbex-team-guide"))
      << log.text();
  EXPECT_TRUE(log.contains("Mirbex initial session mode applied")) << log.text();
  EXPECT_EQ(agent->mirbex()->get()->approvals()->current_mode(), "auto_edit");
  ASSERT_TRUE(turn(*agent, "hi"));
  const auto body = llm.requests().back().body.dump();
  // The body is dumped JSON, where a line break is written as a backslash and an n, hence the
  // doubled backslashes. The base prompt comes first, then the preset rules, with an empty line
  // after each.
  const auto base_at = body.find("base prompt\\n\\npreset rules\\n\\n");
  EXPECT_NE(base_at, std::string::npos) << body.substr(0, 400);
  EXPECT_NE(body.find("## Team Mode"), std::string::npos);
  stop(*agent);
}

// The guide's bridge runs only for a conversation that calls one of its
// tools: turns without such a call start no process, though the model is
// offered the tools; the first call starts the bridge (with the variables it
// is given) and gets its answer; it is then released while idle as the
// conversation's other helpers are. The stand-in bridge records each start
// before it serves as an MCP server.
TEST_F(FactoryEngine, TheGuideBridgeStartsAtTheFirstCallOfOneOfItsTools) {
  auto provider = w.add_provider("custom", llm.base_url(), "k");
  const auto starts = w.data.path / "guide-starts";
  const auto bridge = w.data.path / "guide-bridge.sh";
  {
    // The scope closes the file before it is run. Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream script(bridge);
    // Each start appends a line with the process id, the first argument, the conversation id and
    // the port. exec keeps the process id, so the number written is also that of the Python
    // server.
    script << "#!/bin/sh\necho \"$$ $1 $MIRBEX_MCP_CONVERSATION_ID $MIRBEX_MCP_PORT\" >> '" << starts.string()
           << "'\nexec python3 '" << MIRBEX_MCP_FAKE_SERVER << "' normal\n";
  }
  std::filesystem::permissions(bridge, std::filesystem::perms::owner_all);
  auto deps = w.deps();
  // The guide is launched from this program, so pointing it at the script puts the recording
  // bridge in its place.
  deps.self_executable = bridge.string();
  deps.guide_mcp_config = api_types::team_mcp::GuideMcpConfig{4200, "guide-token", bridge.string()};
  // A tool list known in advance is what lets the model be offered echo while no bridge is
  // running.
  deps.guide_tools_list = std::make_shared<const Json>(Json::parse(
      R"({"tools":[{"name":"echo","description":"Echoes its arguments","inputSchema":{"type":"object"}}]})"));
  // Before the first start there is no file, and the result is then empty.
  const auto started = [&starts] {
    std::ifstream in(starts);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  LogCapture log("mirbex_engine_mcp", spdlog::level::info);
  llm.push(ScriptedReply::text_reply("hello"));
  llm.push(ScriptedReply::text_reply("again"));
  // Tools run unasked, so the call below needs no confirmation.
  MirbexBuildExtra extra;
  extra.session_mode = "yolo";
  auto agent = w.build(options(provider, "m", extra), deps);
  ASSERT_TRUE(agent) << agent.error().to_string();
  ASSERT_TRUE(turn(*agent, "hi"));
  ASSERT_TRUE(turn(*agent, "and again"));
  // Two turns have passed by now, and the bridge has still not been started.
  EXPECT_TRUE(started().empty());
  EXPECT_NE(llm.requests().back().body.dump().find("\"echo\""), std::string::npos)
      << "the model is offered the guide's tool";
  EXPECT_TRUE(log.contains("mcp server starts at its first request server=mirbex-team-guide tools=1"))
      << log.text();

  // One turn takes two replies: the first asks for the tool, the second answers once the tool's
  // result has been sent back.
  llm.push(ScriptedReply::tools({{"g1", "echo", Json{{"n", 7}}}}));
  llm.push(ScriptedReply::text_reply("done"));
  ASSERT_TRUE(turn(*agent, "call the guide"));
  const auto lines = started();
  ASSERT_EQ(lines.size(), 1U);
  // Splits the line at blanks. A variable missing from the bridge's environment would be written
  // as nothing and leave fewer than four fields.
  const auto fields = [&lines] {
    std::istringstream in(lines[0]);
    std::vector<std::string> out;
    for (std::string field; in >> field;) out.push_back(field);
    return out;
  }();
  ASSERT_EQ(fields.size(), 4U) << lines[0];
  EXPECT_EQ(fields[1], "mcp-guide-stdio");
  EXPECT_EQ(fields[2], "conv-e");
  EXPECT_EQ(fields[3], "4200");
  // The text sits inside a JSON string, hence the escaped quotes. The blank after the colon tells
  // the server's answer from the arguments of the call, which Json dumps without one.
  EXPECT_NE(llm.requests().back().body.dump().find("{\\\"n\\\": 7}"), std::string::npos)
      << llm.requests().back().body.dump().substr(0, 2000);
  // Once running it is the conversation's helper as any other: released
  // while the conversation is idle.
  EXPECT_EQ(w.runtime.block_on(agent->mirbex()->get()->release_idle_helpers()), 1U);
  // Waits on the recorded process id, so it is the process itself that must end, not only the
  // connection to it.
  EXPECT_TRUE(common::testing::wait_process_gone(static_cast<pid_t>(std::stol(fields[0]))));
  // Releasing the helper does not bring it up again.
  EXPECT_EQ(started().size(), 1U);
  stop(*agent);
}

TEST_F(FactoryEngine, RefusedProviders) {
  auto unreadable = w.add_provider("custom", llm.base_url(), "k");
  // Overwrites the sealed key directly in the table, so that the row exists but its key cannot be
  // read.
  w.db.exec(fmt::format("UPDATE providers SET api_key_encrypted = 'bm90IHNlYWxlZA==' WHERE id = '{}'",
                        unreadable.id));
  db::Provider missing;
  // An id that was never stored; the rest of the row does not matter because the lookup fails
  // first.
  missing.id = "nope";
  auto out = w.build(options(missing, "m"), w.deps());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AgentError::Kind::BadRequest);
  EXPECT_EQ(out.error().public_message(), "Provider 'nope' not found");
  out = w.build(options(unreadable, "m"), w.deps());
  ASSERT_FALSE(out);
  // An unknown provider is the caller's mistake and gives BadRequest, while a key that cannot be
  // read is Internal.
  EXPECT_EQ(out.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(llm.request_count(), 0U);
  // The row and its key are readable here, so the refusal comes from the platform.
  auto vertex = w.add_provider("gemini-vertex-ai", llm.base_url(), "k");
  out = w.build(options(vertex, "m"), w.deps());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AgentError::Kind::BadRequest);
}

TEST_F(FactoryEngine, McpServersByNameSelectionAndSnapshot) {
  using api_types::agent_build_extra::SessionMcpStdio;
  using api_types::agent_build_extra::SessionMcpStreamableHttp;
  // The rows say python3, and the loaded server is expected to hold the resolved path.
  const std::string python = *runtime::resolver::resolve_command_path("python3");
  // The names of stored servers are unique; a snapshot can still repeat one.
  auto first =
      w.add_server("dup", "stdio", R"({"command":"python3","args":["a",3,"b"],"env":{"K":"stored","E":""}})");
  auto off = w.add_server("off-but-selected", "sse",
                          R"({"url":"http://127.0.0.1:9/s","headers":{"H":"v","N":1}})", false);
  // Switched on but not among the selected ids, so it must be left out.
  w.add_server("on-not-selected", "stdio", R"({"command":"python3"})");
  w.add_server("builtin-on", "streamable_http", R"({"url":"http://127.0.0.1:9/b"})", true, true);
  w.add_server("builtin-off", "stdio", R"({"command":"python3"})", false, true);
  LogCapture log("mirbex_ai_agent", spdlog::level::debug);
  // For ordinary servers the selection decides and the on switch does not: off-but-selected is
  // loaded. Builtin servers work the other way round, so builtin-on comes in unselected and
  // builtin-off stays out.
  auto map = w.runtime.block_on(factory::engine::load_user_mcp_servers(
      w.servers, std::vector<std::string>{first.id, off.id}, "conv-m", w.bus));
  std::vector<std::string> names;
  for (const auto& [name, server] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"builtin-on", "dup", "off-but-selected"}));
  EXPECT_EQ(map["dup"].command, python);
  EXPECT_EQ(map["dup"].args, (std::vector<std::string>{"a", "b"})) << "string arguments only";
  EXPECT_EQ(map["off-but-selected"].transport, engine_config::TransportType::Sse);
  // The header N has a number as its value and is dropped, just as the number among the arguments
  // of dup is.
  EXPECT_EQ(map["off-but-selected"].headers, (std::map<std::string, std::string>{{"H", "v"}}));
  EXPECT_EQ(map["builtin-on"].transport, engine_config::TransportType::StreamableHttp);

  // The first entry matches the stored dup, whose arguments are a and b once the number is gone.
  // The second repeats that name, the third turns an SSE server into a stdio one, and the fourth
  // has an empty URL.
  std::vector<api_types::agent_build_extra::SessionMcpServer> snapshot = {
      {"s1", "dup", SessionMcpStdio{"python3", {"a", "b"}, {{"E", "own"}, {"ONLY", "x"}}}},
      {"s2", "dup", SessionMcpStdio{"python3", {"other"}, {}}},
      {"s3", "off-but-selected", SessionMcpStdio{"python3", {"moved"}, {}}},
      {"s4", "broken", SessionMcpStreamableHttp{"", {}}},
  };
  // Changes the map in place, so the checks below read the same object that was loaded above.
  w.runtime.block_on(factory::engine::merge_session_snapshot_mcp_servers(map, snapshot, "conv-m", w.bus));
  // K is missing in the snapshot and comes from the row. E is empty in the row and takes the
  // snapshot's value. ONLY is unknown to the row and is left out.
  EXPECT_EQ(map["dup"].env, (std::map<std::string, std::string>{{"E", "own"}, {"K", "stored"}}));
  EXPECT_EQ(map["off-but-selected"].transport, engine_config::TransportType::Stdio);
  // The entry is replaced as a whole: the headers of the old SSE server do not linger on the stdio
  // one.
  EXPECT_FALSE(map["off-but-selected"].headers);
  EXPECT_EQ(map.count("broken"), 0U);
  EXPECT_TRUE(log.contains("session_mcp: duplicate name in session snapshot; keeping the first"))
      << log.text();
  EXPECT_TRUE(log.contains("error=streamable_http: missing url")) << log.text();
  // Only the third entry differs from its stored server. The first has the same launch, and the
  // second is dropped as a repeat before it could count.
  EXPECT_EQ(log.count("it is launched without that server's credentials"), 1) << log.text();
  // The first and third entries override a loaded server; the repeated and the broken one do not.
  EXPECT_EQ(log.count("session_mcp: session snapshot overrides repo-backed MCP config"), 2) << log.text();
  // The value of K is this very word, so a log line that merely used it in its wording would fail
  // the check too.
  EXPECT_FALSE(log.contains("stored"));
}

}  // namespace factory_engine_tests
