// The whole system's unattended roads: a scheduled job that runs on its own
// time and answers in its conversation; a Telegram bot, enabled with its
// token against the Bot API's stand-in, whose new chat user is paired and
// then answered by the built-in engine.

#include "mirbex/common/timestamp.hpp"
#include "team_e2e_support.hpp"
#include "whole_system.hpp"

namespace whole_system_jobs_tests {

using namespace mirbex::app::testing::whole;
using mirbex::Json;
using mirbex::common::now_ms;
namespace telegram = mirbex::app::testing::e2e::telegram;

using WholeSystemJobs = WholeSystem;

TEST_P(WholeSystemJobs, AScheduledJobRunsOnItsOwnAndAnswersInItsConversation) {
  const auto provider = add_provider();
  const auto id = engine_conversation(provider, "jobs");
  ASSERT_FALSE(id.empty());
  // Queued before the job exists: the job starts by its own clock, and its turn must find this
  // reply already waiting.
  llm.push(ScriptedReply::text_reply("Here is your digest."));
  // The time is absolute, in milliseconds: with now_ms() at 5000 the job is due at 6000. That
  // second also has to cover the request that creates the job.
  const Json body = engine_job("digest", {{"kind", "at"}, {"at_ms", now_ms() + 1000}},
                               "Write the morning digest.", id, provider);
  const auto created = send(RequestBuilder::post("/api/cron/jobs").json(body.dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string job_id = json_of(created.body)["data"].value("id", "");
  const auto listed = send(RequestBuilder::get("/api/cron/jobs"));
  EXPECT_NE(listed.body.find(job_id), std::string::npos) << listed.body;

  Json executed;
  // Each pass goes through all the messages again, so an event that arrived before the wait began
  // still counts. The job id keeps out other jobs' runs, and executed stays null, not an object,
  // until one matches.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& m : events->messages())
      if (m.value("name", "") == "cron.job-executed" && m["data"].value("job_id", "") == job_id)
        executed = m["data"];
    return executed.is_object();
  })) << "the job never ran";
  EXPECT_EQ(executed["status"], "ok") << executed.dump();
  // The turn reports its end in an event of its own, and the stored reply is read only after it.
  const auto done = events->wait_for("turn.completed", id);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["data"]["outcome"], "ok") << done.dump();
  EXPECT_NE(stored_reply_text(*server, id, session).find("Here is your digest."), std::string::npos);
  // A job that runs once can still be fetched after its run, with the outcome kept in its state.
  const auto stored = data_of(RequestBuilder::get("/api/cron/jobs/" + job_id));
  EXPECT_EQ(stored["state"]["last_status"], "ok") << stored.dump();
}

TEST_P(WholeSystemJobs, ATelegramBotPairsItsUserAndAnswersThroughTheEngine) {
  const auto provider = add_provider();
  // Agent and model are set before the bot is enabled, so they are in place for its first chat
  // message.
  const auto prefs = send(
      RequestBuilder::put("/api/settings/client")
          .json(Json{{"assistant.telegram.agent", {{"agent_type", "mirbex"}}},
                     {"assistant.telegram.defaultModel", {{"id", provider}, {"use_model", "stand-in-model"}}}}
                    .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;
  const auto enabled = send(RequestBuilder::post("/api/channel/plugins/enable")
                                .json(Json{{"plugin_id", "telegram"},
                                           {"config", {{"credentials", {{"token", telegram::kBotToken}}}}}}
                                          .dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(json_of(enabled.body).value("success", false)) << enabled.body;
  // A first getUpdates shows that the bot is up and fetching messages before the user writes.
  ASSERT_TRUE(wait_until([&] { return bot.count("getUpdates") >= 1; })) << "the bot never polled";

  // A new chat user gets a pairing code, which the desktop user approves.
  bot.say("hello?");
  Json code_message;
  // Any sendMessage will do here; its text is compared with the code further down. No model reply
  // is scripted yet, as an unpaired user gets no turn.
  ASSERT_TRUE(wait_until([&] {
    code_message = telegram::find_call(bot, 0, "sendMessage", [](const Json&) { return true; }).second;
    return !code_message.is_null();
  })) << telegram::calls_text(bot, 0);
  Json pending;
  // Exactly one pending request, so that pending[0] below can only be this user's.
  ASSERT_TRUE(wait_until([&] {
    pending = data_of(RequestBuilder::get("/api/channel/pairings"));
    return pending.is_array() && pending.size() == 1;
  })) << pending.dump();
  const std::string code = pending[0].value("code", "");
  EXPECT_NE(code_message.value("text", "").find(code), std::string::npos) << code_message.dump();
  const auto approved =
      send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // A message is a turn of the engine; the reply is edited into the chat.
  ScriptedReply reply;
  // Streamed in three pieces that join to "water the **plants**"; the finished chat message
  // carries the Markdown bold as <b>.
  reply.text = {"water ", "the ", "**plants**"};
  llm.push(reply);
  // Counted before the user writes, so the search for the final edit skips the calls made during
  // pairing.
  const auto before = bot.calls().size();
  bot.say("what should I do today?");
  const Json final_edit = telegram::wait_final_edit(bot, before);
  ASSERT_FALSE(final_edit.is_null()) << telegram::calls_text(bot, before);
  EXPECT_EQ(final_edit.value("text", ""), "water the <b>plants</b>") << final_edit.dump();
  EXPECT_TRUE(engine_asked_with(llm, "what should I do today?"));
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeSystemJobs, kModes, mode_name);

}  // namespace whole_system_jobs_tests
