// A teammate's turn that ran a tool and was cut by a stop (SIGTERM) or a
// crash (SIGKILL) while the model's next answer streamed, on the real
// mirbex-core with the engine's stand-in model service: it answers the tool
// call first, then streams part of an answer and holds it open, so the
// signal lands mid-stream on purpose. After the start, with nobody sending
// anything, the team is started again and the teammate's turn is continued
// once from what it kept: the tool has run once (one tool-call row, one
// line of its side effect), the conversation holds what the turn wrote, the
// model is given the kept call and its result with the ask to go on (never
// the message alone again), and the teammate answers.

#include <gtest/gtest.h>
#include <signal.h>

#include "conversation_e2e.hpp"
#include "cut_turn_script.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "team_e2e_support.hpp"

namespace team_cut_turn_tests {

using namespace mirbex::app::testing::e2e;
using namespace std::chrono_literals;
using mirbex::Json;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;

constexpr std::string_view kContinueAsk = "The server stopped while you were answering the message below";

// The newest user message of a model request, and whether it asks to
// continue a cut turn (a later request of that conversation holds it in its
// history only).
std::string newest_user_text(const Json& body) {
  const Json& messages = body.is_object() ? body["messages"] : Json();
  if (!messages.is_array()) return {};
  std::size_t newest = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].value("role", "") == "user") newest = i;
  return newest < messages.size() ? messages[newest]["content"].dump() : std::string();
}

bool asks_to_continue(const Json& body) {
  return newest_user_text(body).find(kContinueAsk) != std::string::npos;
}

int rows_of_type(const Json& items, const std::string& type) {
  int n = 0;
  for (const auto& item : items)
    if (item.value("type", "") == type) ++n;
  return n;
}

TEST(TeamCutTurn, ATeammatesTurnCutMidStreamIsContinuedOnceAndAnsweredAfterTheStart) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string tag = sig == SIGTERM ? "term" : "kill";
    SCOPED_TRACE(tag);
    mirbex::common::testing::TempDir tmp{"mirbex-team-cut-" + tag};
    StandInLlm llm;
    llm.set_fallback(ScriptedReply::text_reply("On it."));
    CoreServer server{tmp.path};
    ASSERT_NO_FATAL_FAILURE(server.start());
    server.add_provider("anthropic", llm.base_url());

    const auto created = server.send(
        RequestBuilder::post("/api/teams")
            .json(
                R"({"name":"Alpha","agents":[{"name":"Lead","role":"lead","backend":"mirbex","model":"stand-in-model"}]})"));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string team_id = json_of(created.body)["data"]["id"];
    const auto added = server.send(
        RequestBuilder::post("/api/teams/" + team_id + "/agents")
            .json(Json{
                {"name", "Mate"}, {"role", "teammate"}, {"backend", "mirbex"}, {"model", "stand-in-model"}}
                      .dump()));
    ASSERT_EQ(added.status, 201) << added.body;
    const Json mate = json_of(added.body)["data"];
    const std::string slot = mate["slot_id"];
    const std::string conversation = mate["conversation_id"];

    const auto count = tmp.path / "count.txt";
    const std::string message = "count the runs " + tag;
    const auto asked = llm.request_count();
    push_tool_then_held_stream(llm, count, "partial answer " + tag + " ");
    const auto sent =
        server.send(RequestBuilder::post("/api/teams/" + team_id + "/agents/" + slot + "/messages")
                        .json(Json{{"content", message}}.dump()));
    ASSERT_EQ(sent.status, 200) << sent.body;
    // The tool ran, the model's next answer is streaming, and what it wrote
    // so far is stored: the signal lands in the middle of it.
    ASSERT_TRUE(wait_until(
        [&] {
          return llm.request_count() >= asked + 2 &&
                 stored_with(server.messages(conversation), "partial answer " + tag).is_object();
        },
        60s));
    EXPECT_EQ(lines_of(count), 1);
    if (sig == SIGTERM) {
      server.stop();
    } else {
      server.kill();
    }

    // Every answer after the start says so (the lead may take its own turn
    // first, on its own mail).
    llm.set_fallback(ScriptedReply::text_reply("continued " + tag));
    const std::size_t before_start = llm.request_count();
    ASSERT_NO_FATAL_FAILURE(server.start());
    // Nobody sends: the start itself takes the cut turn up.
    ASSERT_TRUE(wait_until(
        [&] { return stored_with(server.messages(conversation), "continued " + tag, "text").is_object(); },
        90s))
        << server.turn_record(conversation);
    ASSERT_TRUE(wait_until([&] { return server.turn_record(conversation).ends_with("|ok"); }, 60s))
        << server.turn_record(conversation);

    // The tool ran once, and once is stored; what the cut turn wrote is kept.
    EXPECT_EQ(lines_of(count), 1);
    const Json items = server.messages(conversation);
    EXPECT_EQ(rows_of_type(items, "tool_call"), 1) << items.dump();
    EXPECT_TRUE(stored_with(items, "partial answer " + tag).is_object());
    // One model call after the start continues the cut turn: it carries the
    // message, the kept call and its result; no call after the start asks
    // the message again without it.
    const auto requests = llm.requests();
    int continuations = 0;
    for (std::size_t i = before_start; i < requests.size(); ++i) {
      const std::string body = requests[i].body.dump();
      if (!asks_to_continue(requests[i].body)) {
        EXPECT_FALSE(newest_user_text(requests[i].body).find(message) != std::string::npos) << body;
        continue;
      }
      ++continuations;
      EXPECT_NE(body.find(message), std::string::npos) << body;
      EXPECT_NE(body.find("ExecCommand"), std::string::npos) << body;
      EXPECT_NE(body.find("call_1"), std::string::npos) << body;
    }
    EXPECT_EQ(continuations, 1);
    server.stop();
  }
}

}  // namespace team_cut_turn_tests
