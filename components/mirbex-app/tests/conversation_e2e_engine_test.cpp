// A conversation with the built-in engine agent, as a client has it with
// the real server: create, send, the reply streamed on "/ws" and closed by
// one "turn.completed", the history read back after a restart; then the
// roads that fail (the model service answering 500, a provider that is
// gone, a cancel mid-turn, a second send while a turn runs, a reply that
// keeps asking for the scheduled jobs, the server killed mid-turn or right
// after a turn), bad bodies, and two users who see nothing of each other.
// The model service is the engine's loopback stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "conversation_e2e.hpp"
#include "cut_turn_script.hpp"
#include "engine_server_fixture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

namespace conversation_e2e_engine_tests {

using namespace mirbex::app::testing::e2e;
using mirbex::Json;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

class EngineConversation : public EngineServerTest {
 protected:
  EngineConversation() : EngineServerTest("mirbex-e2e-engine") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_with_engine_provider());
    id = create(provider);
    ASSERT_FALSE(id.empty());
  }

  std::string create(const std::string& provider_id) const {
    return server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "e2e"},
        {"model", {{"provider_id", provider_id}, {"model", "stand-in-model"}}},
        {"extra", Json::object()}}.dump());
  }
  // A turn whose model service streams `text` and then holds the stream
  // open; its id once its first event came ("" when it did not).
  std::string held_turn(const std::string& text, const std::string& content) {
    ScriptedReply held;
    held.text = {text};
    held.hold_open = true;
    llm.push(held);
    const std::size_t asked = llm.request_count();
    const auto sent = server.send_message(id, Json{{"content", content}}.dump());
    EXPECT_EQ(sent.status, 202) << sent.body;
    // The model service holds the reply's stream open, and the client saw it.
    const bool streaming =
        events->wait_for("message.stream", id).is_object() &&
        mirbex::common::testing::wait_until([&] { return llm.request_count() > asked; }, 60s);
    EXPECT_TRUE(streaming) << "no stream event";
    return streaming ? json_of(sent.body)["data"].value("turn_id", "") : std::string();
  }
  void reconnect() {
    events = std::make_unique<EventSocket>(server.port(), CoreServer::token_of());
    ASSERT_TRUE(events->upgraded());
  }

  std::string id;
};

TEST_F(EngineConversation, TheReplyStreamsEndsOkAndIsReadBackAfterARestart) {
  ScriptedReply reply;
  reply.text = {"hello ", "from the ", "stand-in"};
  llm.push(reply);
  const auto sent = server.send_message(id, R"({"content":"  say hello  "})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  const auto data = json_of(sent.body)["data"];
  const std::string turn_id = data.value("turn_id", "");
  EXPECT_TRUE(turn_id.starts_with("turn_")) << sent.body;
  EXPECT_FALSE(data.value("msg_id", "").empty());
  EXPECT_TRUE(data["runtime"].is_object());
  EXPECT_FALSE(json_of(sent.body).contains("message"));

  auto done = events->wait_for("turn.completed", id);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_EQ(done["data"]["turn_id"], turn_id);
  EXPECT_EQ(done["data"]["status"], "finished");
  EXPECT_EQ(streamed_text(*events, id), "hello from the stand-in");
  // Exactly one completion, and every stream event before it.
  EXPECT_EQ(events->of("turn.completed", id).size(), 1u);
  const auto all = events->messages();
  std::size_t completed_at = 0;
  std::size_t last_stream = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("name", "") == "turn.completed") completed_at = i;
    if (all[i].value("name", "") == "message.stream") last_stream = i;
  }
  EXPECT_LT(last_stream, completed_at);
  // The model service saw the text as sent.
  ASSERT_EQ(llm.request_count(), 1u);
  EXPECT_NE(llm.requests()[0].body.dump().find("  say hello  "), std::string::npos);

  events.reset();
  ASSERT_NO_FATAL_FAILURE(
      restart_and_expect_history(server, id, data["msg_id"], "  say hello  ", "hello from the stand-in"));
  const auto items = server.messages(id);
  EXPECT_EQ(items.size(), 2u) << items.dump();
}

// The roads that end a turn otherwise: what the client sees on "/ws" and in
// the history.
TEST_F(EngineConversation, ATurnThatFailsEndsWithAnErrorTipAndOutcomeError) {
  struct Case {
    const char* name;
    bool provider_gone;  // the conversation names a provider that does not exist
    const char* source;  // the error tip's source, "" for any
  };
  const Case cases[] = {
      {"the model service answers 500", false, ""},
      {"the provider is gone", true, "send_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conversation = c.provider_gone ? create("no-such-provider") : id;
    if (!c.provider_gone) {
      llm.set_fallback(ScriptedReply::http_error(
          500, R"({"type":"error","error":{"type":"api_error","message":"boom"}})"));
    }
    const auto sent = server.send_message(conversation, R"({"content":"fail please"})");
    ASSERT_EQ(sent.status, 202) << sent.body;
    ASSERT_NO_FATAL_FAILURE(expect_failed_turn(*events, conversation, 120s, c.source));
    const auto items = server.messages(conversation);
    EXPECT_TRUE(stored_with(items, "fail please").is_object()) << items.dump();
    EXPECT_TRUE(stored_with(items, "\"error\"", "tips").is_object()) << items.dump();
    // The conversation takes the next message.
    llm.set_fallback(ScriptedReply::text_reply("fine again"));
    const auto next = server.send_message(conversation, R"({"content":"again"})");
    EXPECT_EQ(next.status, 202) << next.body;
    EXPECT_TRUE(events->wait_for("turn.completed", conversation, 60s, 2).is_object());
  }
}

TEST_F(EngineConversation, ACancelMidTurnEndsItCancelledAndASecondSendMeanwhileIs409) {
  const std::string turn_id = held_turn("thinking it over", "take your time");
  ASSERT_FALSE(turn_id.empty());

  const auto second = server.send_message(id, R"({"content":"me too"})");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(json_of(second.body).value("code", ""), "CONFLICT");

  const auto cancelled = server.cancel(id, turn_id);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  auto done = events->wait_for("turn.completed", id, 60s);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "cancelled") << done.dump();
  EXPECT_EQ(events->of("turn.completed", id).size(), 1u);
  // The held stream was let go, and the refused send left no row.
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return llm.hung_up_streams() == 1; }, 60s));
  const auto items = server.messages(id);
  EXPECT_FALSE(stored_with(items, "me too").is_object()) << items.dump();
}

// A cancel that lands while the model service has not answered at all, a
// turn's first moments: the turn ends cancelled, and nothing tells the user
// that the model service failed.
TEST_F(EngineConversation, ACancelBeforeTheModelServiceAnswersEndsCancelledWithoutAnErrorTip) {
  ScriptedReply silent;
  silent.hold_before_head = true;
  llm.push(silent);
  const std::size_t asked = llm.request_count();
  const std::size_t seen = events->count();
  const auto sent = server.send_message(id, R"({"content":"quick, stop"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  const std::string turn_id = json_of(sent.body)["data"].value("turn_id", "");
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return llm.request_count() > asked; }, 60s));

  const auto cancelled = server.cancel(id, turn_id);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  auto done = events->wait_for("turn.completed", id, 60s, 1, seen);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "cancelled") << done.dump();
  EXPECT_TRUE(mirbex::common::testing::wait_until([&] { return llm.hung_up_streams() == 1; }, 60s));
  EXPECT_EQ(server.turn_record(id), "|" + turn_id + "|cancelled");
  for (const auto& m : server.messages(id)) {
    EXPECT_NE(m.value("type", ""), "tips") << m.dump();
    EXPECT_EQ(m.dump().find("The model provider"), std::string::npos) << m.dump();
  }
  for (const auto& m : events->messages(seen))
    EXPECT_EQ(m.dump().find("The model provider"), std::string::npos) << m.dump();
  // The conversation goes on.
  llm.set_fallback(ScriptedReply::text_reply("here now"));
  const auto next = server.send_message(id, R"({"content":"go on"})");
  ASSERT_EQ(next.status, 202) << next.body;
  auto again = events->wait_for("turn.completed", id, 60s, 2, seen);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["data"]["outcome"], "ok") << again.dump();
}

TEST_F(EngineConversation, AReplyThatKeepsListingScheduledJobsGetsFourFollowUpsThenTheTurnEnds) {
  llm.set_fallback(ScriptedReply::text_reply("Let me check. [CRON_LIST]"));
  const auto sent = server.send_message(id, R"({"content":"what jobs do I have?"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  auto done = events->wait_for("turn.completed", id, 120s);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  // The first send and four follow-ups, under one turn.
  EXPECT_EQ(llm.request_count(), 5u);
  EXPECT_EQ(events->of("turn.completed", id).size(), 1u);
  // The next message is taken: nothing is left running.
  llm.set_fallback(ScriptedReply::text_reply("done"));
  EXPECT_EQ(server.send_message(id, R"({"content":"thanks"})").status, 202);
}

// The cut turn is closed as failed, then taken up once by a turn of its own,
// which ends ok: it kept nothing (its half answer was never stored), so its
// message is sent as it was.
TEST_F(EngineConversation, AServerKilledMidTurnClosesTheTurnAsErrorAtTheNextStart) {
  const std::string turn_id = held_turn("half an answer", "never finished");
  ASSERT_FALSE(turn_id.empty());
  events.reset();
  server.kill();

  const std::size_t asked = llm.request_count();
  std::promise<void> hold;
  ScriptedReply continued = ScriptedReply::text_reply("the other half");
  continued.release = hold.get_future().share();
  llm.push(continued);
  ASSERT_NO_FATAL_FAILURE(server.start());
  // The continuation is held at the model service: the cut turn's end is
  // read as the start recorded it.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return llm.request_count() > asked; }, 60s));
  const std::string record = server.turn_record(id);
  EXPECT_TRUE(record.ends_with("|" + turn_id + "|error")) << record;
  EXPECT_FALSE(record.starts_with("|")) << record;
  EXPECT_TRUE(stored_with(server.messages(id), "never finished").is_object());
  const std::string said = llm.requests().back().body.dump();
  EXPECT_NE(said.find("never finished"), std::string::npos) << said;
  EXPECT_EQ(said.find("The server stopped while you were answering"), std::string::npos) << said;
  // (Its end is told as any turn's, once the conversation is free: its
  // record is written a moment before, while the turn still holds it.)
  ASSERT_NO_FATAL_FAILURE(reconnect());
  hold.set_value();
  auto continued_end = events->wait_for("turn.completed", id, 60s);
  ASSERT_TRUE(continued_end.is_object());
  EXPECT_EQ(continued_end["data"]["outcome"], "ok") << continued_end.dump();
  EXPECT_TRUE(server.turn_record(id).ends_with("|ok")) << server.turn_record(id);
  // And the conversation goes on.
  llm.set_fallback(ScriptedReply::text_reply("back again"));
  const auto next = server.send_message(id, R"({"content":"still there?"})");
  ASSERT_EQ(next.status, 202) << next.body;
  auto done = events->wait_for("turn.completed", id, 60s, 2);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "ok");
}

// A cut turn is found by the conversation's turn state, whatever the
// conversation holds: a turn that wrote more rows than a page of the newest
// ones (its tool calls, its thinking) before a kill is still continued once,
// from what it kept, and its message is never sent again as a new ask.
TEST_F(EngineConversation, ACutTurnWithMoreRowsThanAPageIsStillContinuedAtTheNextStart) {
  const std::string turn_id = held_turn("a long answer", "the long turn");
  ASSERT_FALSE(turn_id.empty());
  events.reset();
  server.kill();
  {
    // What a turn of many tool calls leaves: 120 rows after its message.
    auto db = server.database();
    const auto asked_at = db.query_scalar<std::int64_t>(
        "SELECT created_at FROM messages WHERE conversation_id = ? AND position = 'right'", id);
    ASSERT_TRUE(asked_at && *asked_at);
    for (int i = 0; i < 120; ++i) {
      const std::string row = "many-" + std::to_string(i);
      const std::string content =
          i % 2 == 0 ? R"({"content":"step )" + std::to_string(i) + R"("})"
                     : R"({"call_id":")" + row + R"(","name":"exec","output":"ok","status":"completed"})";
      ASSERT_TRUE(
          db.execute("INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
                     "hidden, created_at) VALUES (?, ?, ?, ?, ?, 'left', 'finish', 0, ?)",
                     row, id, row, i % 2 == 0 ? "text" : "tool_call", content, **asked_at + 1 + i));
    }
  }
  const std::size_t asked = llm.request_count();
  llm.push(ScriptedReply::text_reply("the rest of it"));
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(
      mirbex::common::testing::wait_until([&] { return server.turn_record(id).ends_with("|ok"); }, 60s))
      << server.turn_record(id);
  const auto requests = llm.requests();
  ASSERT_EQ(requests.size(), asked + 1);
  const std::string said = requests.back().body.dump();
  EXPECT_NE(said.find("The server stopped while you were answering"), std::string::npos)
      << said.substr(0, 2000);
  EXPECT_NE(said.find("the long turn"), std::string::npos);
  EXPECT_NE(said.find("step 118"), std::string::npos);
  int asks = 0;
  for (const auto& m : server.messages(id))
    if (m.value("position", "") == "right") ++asks;
  EXPECT_EQ(asks, 1);
}

// "turn.completed" is sent once the engine's session holds the turn: a
// server killed right after it resumes the conversation with the answer in
// the history the model service is sent.
TEST_F(EngineConversation, AServerKilledRightAfterTheTurnEndedResumesWithItsAnswer) {
  llm.push(ScriptedReply::text_reply("the word is kiwi"));
  ASSERT_EQ(server.send_message(id, R"({"content":"remember a word"})").status, 202);
  auto done = events->wait_for("turn.completed", id);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  server.kill();
  events.reset();

  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(reconnect());
  llm.push(ScriptedReply::text_reply("kiwi"));
  ASSERT_EQ(server.send_message(id, R"({"content":"which word?"})").status, 202);
  done = events->wait_for("turn.completed", id);
  ASSERT_TRUE(done.is_object()) << "no turn.completed after the restart";
  EXPECT_EQ(done["data"]["outcome"], "ok");
  ASSERT_EQ(llm.request_count(), 2u);
  const std::string resumed = llm.requests()[1].body.dump();
  EXPECT_NE(resumed.find("remember a word"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("the word is kiwi"), std::string::npos) << resumed;
}

// Turns after the first are kept by the engine session's journal alone (its
// file and index entry are rewritten only once the journal has grown): a
// server killed after three turns resumes with every question and answer,
// and the start's load writes the session's index entry anew.
TEST_F(EngineConversation, AServerKilledAfterSeveralTurnsResumesWithEveryTurn) {
  const std::vector<std::string> words = {"kiwi", "plum", "fig"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    llm.push(ScriptedReply::text_reply("the word is " + words[i]));
    const auto sent = server.send_message(id, Json{{"content", "remember word " + std::to_string(i)}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    auto done = events->wait_for("turn.completed", id, 60s, static_cast<int>(i) + 1);
    ASSERT_TRUE(done.is_object()) << "no turn.completed for turn " << i;
  }
  server.kill();
  events.reset();
  const fs::path sessions = server.data() / "mirbex-cli-sessions";
  const auto count_in_index = [&] {
    std::ifstream in(sessions / "index.json");
    const auto index = Json::parse(in, nullptr, false);
    std::uint64_t count = 0;
    if (index.is_object() && index["sessions"].is_array())
      for (const auto& entry : index["sessions"]) count += entry.value("message_count", std::uint64_t{0});
    return count;
  };
  // What the kill left: the index still counts fewer than the six messages.
  EXPECT_LT(count_in_index(), 6u);

  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(reconnect());
  llm.push(ScriptedReply::text_reply("kiwi, plum, fig"));
  ASSERT_EQ(server.send_message(id, R"({"content":"which words?"})").status, 202);
  auto done = events->wait_for("turn.completed", id);
  ASSERT_TRUE(done.is_object()) << "no turn.completed after the restart";
  EXPECT_EQ(done["data"]["outcome"], "ok");
  ASSERT_EQ(llm.request_count(), words.size() + 1);
  const std::string resumed = llm.requests().back().body.dump();
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_NE(resumed.find("remember word " + std::to_string(i)), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("the word is " + words[i]), std::string::npos) << resumed;
  }
  EXPECT_GE(count_in_index(), 6u);
}

// A turn that ran a tool and was cut by a stop (SIGTERM) or a crash
// (SIGKILL) while the model's next answer streamed (the model service holds
// it open, so the signal lands mid-stream): the next start continues it once
// from what it kept, by itself. The tool has run once (one tool-call row,
// one line of its side effect), the conversation holds what the turn wrote,
// and the model is given the kept call and its result with the ask to go on,
// never the message again as a new ask; the continuation ends ok.
TEST_F(EngineConversation, ATurnThatRanAToolAndWasCutMidStreamIsContinuedOnceAtTheNextStart) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    // Its tools run without asking, as a chat's do.
    const std::string conversation = server.create_conversation(Json{
        {"type", "mirbex"},
        {"name", "cut"},
        {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
        {"extra", {{"session_mode", "yolo"}}}}.dump());
    ASSERT_FALSE(conversation.empty());
    const fs::path count = tmp.path / ("count-" + tag + ".txt");
    const std::string message = "count the runs " + tag;
    const std::size_t asked = llm.request_count();
    push_tool_then_held_stream(llm, count, "partial answer " + tag + " ");
    ASSERT_EQ(server.send_message(conversation, Json{{"content", message}}.dump()).status, 202);
    ASSERT_TRUE(mirbex::common::testing::wait_until(
        [&] {
          return llm.request_count() >= asked + 2 &&
                 stored_with(server.messages(conversation), "partial answer " + tag).is_object();
        },
        60s));
    EXPECT_EQ(lines_of(count), 1);
    events.reset();
    if (sig == SIGTERM) {
      server.stop();
    } else {
      server.kill();
    }

    llm.push(ScriptedReply::text_reply("continued " + tag));
    const std::size_t before_start = llm.request_count();
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_TRUE(mirbex::common::testing::wait_until(
        [&] { return server.turn_record(conversation).ends_with("|ok"); }, 60s))
        << server.turn_record(conversation);
    ASSERT_NO_FATAL_FAILURE(reconnect());

    EXPECT_EQ(lines_of(count), 1);
    int tool_rows = 0;
    int asks = 0;
    for (const auto& m : server.messages(conversation)) {
      if (m.value("type", "") == "tool_call") ++tool_rows;
      if (m.value("position", "") == "right") ++asks;
    }
    EXPECT_EQ(tool_rows, 1);
    EXPECT_EQ(asks, 1);
    EXPECT_TRUE(stored_with(server.messages(conversation), "partial answer " + tag).is_object());
    EXPECT_TRUE(stored_with(server.messages(conversation), "continued " + tag).is_object());
    const auto requests = llm.requests();
    ASSERT_EQ(requests.size(), before_start + 1);
    const std::string said = requests.back().body.dump();
    EXPECT_NE(said.find("The server stopped while you were answering the message below"), std::string::npos)
        << said;
    EXPECT_NE(said.find("call_1"), std::string::npos) << said;
  }
}

// Tool calls a stopped server left running are ended as failed when it
// starts again, beside the text it left streaming; calls that ended, and a
// user's row, stay as they were.
TEST_F(EngineConversation, ToolCallsLeftRunningEndAsFailedAtTheNextStart) {
  events.reset();
  server.kill();
  {
    auto db = server.database();
    struct Row {
      const char* id;
      const char* type;
      const char* position;
      const char* status;
      std::string content;
    };
    const std::vector<Row> rows = {
        {"tc-running", "tool_call", "left", "work",
         R"({"args":{"command":"make"},"call_id":"tc-running","name":"exec","status":"running"})"},
        {"tc-pending", "tool_call", "left", "pending", R"({"call_id":"tc-pending","name":"exec"})"},
        {"tc-done", "tool_call", "left", "finish",
         R"({"call_id":"tc-done","name":"exec","output":"ok","status":"completed"})"},
        {"text-open", "text", "left", "work", R"({"content":"half an answer"})"},
        {"asked", "text", "right", "pending", R"({"content":"do it"})"},
    };
    std::int64_t at = 1;
    for (const auto& row : rows)
      ASSERT_TRUE(
          db.execute("INSERT INTO messages (id, conversation_id, msg_id, type, content, position, "
                     "status, hidden, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
                     row.id, id, row.id, row.type, row.content, row.position, row.status, at++));
  }
  ASSERT_NO_FATAL_FAILURE(server.start());

  std::map<std::string, Json> by_id;
  for (const auto& m : server.messages(id)) by_id[m.value("id", "")] = m;
  struct Expected {
    const char* id;
    const char* status;
    Json content;
  };
  const std::vector<Expected> expected = {
      {"tc-running", "error",
       Json{{"args", {{"command", "make"}}},
            {"call_id", "tc-running"},
            {"name", "exec"},
            {"status", "error"}}},
      {"tc-pending", "error", Json{{"call_id", "tc-pending"}, {"name", "exec"}}},
      {"tc-done", "finish",
       Json{{"call_id", "tc-done"}, {"name", "exec"}, {"output", "ok"}, {"status", "completed"}}},
      {"text-open", "finish", Json{{"content", "half an answer"}}},
      {"asked", "pending", Json{{"content", "do it"}}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(by_id.contains(e.id));
    EXPECT_EQ(by_id[e.id]["status"], e.status) << by_id[e.id].dump();
    EXPECT_EQ(by_id[e.id]["content"], e.content) << by_id[e.id].dump();
    EXPECT_EQ(by_id[e.id]["hidden"], false) << by_id[e.id].dump();
  }
}

TEST_F(EngineConversation, BadBodiesAreRefusedAndStoreNothing) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"blank content", "application/json", R"({"content":" \t\n\u3000"})", 400, "BAD_REQUEST"},
      {"hidden null", "application/json", R"({"content":"hi","hidden":null})", 400, "BAD_REQUEST"},
      {"files null", "application/json", R"({"content":"hi","files":null})", 400, "BAD_REQUEST"},
      {"no content", "application/json", R"({"hidden":false})", 400, "BAD_REQUEST"},
      {"not JSON", "application/json", R"({"content":)", 400, "BAD_REQUEST"},
      {"text/plain", "text/plain", R"({"content":"hi"})", 415, "UNSUPPORTED_MEDIA_TYPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = server.send(RequestBuilder::post("/api/conversations/" + id + "/messages")
                                       .header("Content-Type", c.content_type)
                                       .body(c.body));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(json_of(reply.body).value("code", ""), c.code) << reply.body;
  }
  const auto blank = server.send_message(id, R"({"content":"   "})");
  EXPECT_EQ(json_of(blank.body).value("error", ""), "Message content must not be empty") << blank.body;
  EXPECT_EQ(server.messages(id).size(), 0u);
  EXPECT_EQ(llm.request_count(), 0u);
  // A message to a conversation that does not exist.
  const auto missing = server.send_message("no-such-conversation", R"({"content":"hi"})");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(json_of(missing.body).value("error", ""), "Conversation no-such-conversation not found");
}

TEST_F(EngineConversation, ASecondUserSeesNoneOfTheFirstUsersEventsAndGets404ForTheConversation) {
  const std::string other = server.add_user("second-user");
  ASSERT_FALSE(other.empty());
  const auto other_token = CoreServer::token_of(other);
  EventSocket other_events(server.port(), other_token);
  ASSERT_TRUE(other_events.upgraded());

  llm.set_fallback(ScriptedReply::text_reply("only for the first"));
  const auto sent = server.send_message(id, R"({"content":"mine"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  ASSERT_TRUE(events->wait_for("turn.completed", id).is_object());

  // The second user's conversation, to prove their socket does receive.
  const std::string theirs =
      server.create_conversation(Json{{"type", "mirbex"},
                                      {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
                                      {"extra", Json::object()}}
                                     .dump(),
                                 other_token);
  ASSERT_FALSE(theirs.empty());
  ASSERT_EQ(server.send_message(theirs, R"({"content":"theirs"})", other_token).status, 202);
  ASSERT_TRUE(other_events.wait_for("turn.completed", theirs).is_object());
  for (const auto& m : other_events.messages())
    EXPECT_EQ(m.dump().find(id), std::string::npos) << "the second user saw " << m.dump();
  for (const auto& m : events->messages())
    EXPECT_EQ(m.dump().find(theirs), std::string::npos) << "the first user saw " << m.dump();

  // The first user's conversation is missing to the second, on every route.
  const std::string not_found = "Conversation " + id + " not found";
  const auto send = server.send_message(id, R"({"content":"let me in"})", other_token);
  EXPECT_EQ(send.status, 404) << send.body;
  EXPECT_EQ(json_of(send.body).value("error", ""), not_found);
  const auto read = server.send(RequestBuilder::get("/api/conversations/" + id + "/messages"), other_token);
  EXPECT_EQ(read.status, 404) << read.body;
  EXPECT_EQ(json_of(read.body).value("error", ""), not_found);
  EXPECT_FALSE(stored_with(server.messages(id), "let me in").is_object());
}

}  // namespace conversation_e2e_engine_tests
