// The job executor: the three prompts and the model choice, a run into an
// existing conversation and into a new one (its extra, owner and fallback
// workspace), the busy rules of the timer and run-now paths, a gone
// conversation or assistant, the workspace written back, the chat relay set
// up only for an accepted send, the wait for a turn's end, and the
// skill-suggestion detector with its one card per suggestion.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "executor_fakes.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/cron/skill_file.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "service_fixture.hpp"

namespace mirbex::cron {
// Readable outcomes in failure messages.
inline void PrintTo(const ExecutionResult& result, std::ostream* os) {
  // Prints the outcome that is held together with its detail, for example Busy(1) or Failed(some
  // error). Each branch is compiled only for the type that has the field it prints.
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExecutionResult::Success>)
          *os << "Success(" << v.conversation_id << ")";
        if constexpr (std::is_same_v<T, ExecutionResult::Busy>) *os << "Busy(" << v.retry_count << ")";
        if constexpr (std::is_same_v<T, ExecutionResult::Skipped>) *os << "Skipped";
        if constexpr (std::is_same_v<T, ExecutionResult::Failed>) *os << "Failed(" << v.error << ")";
      },
      result.value);
}
}  // namespace mirbex::cron

namespace {

using namespace mirbex::cron;
using namespace mirbex::cron::testing;
using mirbex::Json;
using mirbex::common::now_ms;
using mirbex::common::testing::wait_until;
using ConvError = mirbex::conversation::ConversationError;
namespace events_ns = mirbex::ai_agent::protocol::events;

constexpr std::int64_t kHourMs = 3'600'000;

// Where a successful run sent its prompt; "" for any other outcome.
std::string sent_in(const ExecutionResult& result) {
  // Folds every other outcome into an empty string, so one comparison with a conversation id
  // checks both that the run succeeded and where it went.
  const auto* ok = result.get_if<ExecutionResult::Success>();
  return ok != nullptr ? ok->conversation_id : std::string();
}

// Builds a job in memory for the tests of pure functions; nothing is stored. The message has two
// lines so the prompt tests also show that line breaks are kept.
CronJob job_of(ExecutionMode mode, CronSchedule schedule) {
  CronJob job;
  job.id = "cron_j1";
  job.name = "Morning news";
  job.enabled = true;
  job.schedule = std::move(schedule);
  job.payload_message = "Summarise the news.\nKeep it short.";
  job.execution_mode = mode;
  job.agent_type = "acp";
  job.max_retries = 3;
  return job;
}

// The text depends on the mode and on whether a saved skill is passed: an existing conversation
// gets the execution text, a new one gets the context text, and a new one without a skill is also
// asked to write a suggestion file.
TEST(CronPrompt, ChoosesOneOfThreeTextsAndWritesTheScheduleLine) {
  auto existing = job_of(ExecutionMode::Existing, ScheduleEvery{60'000, std::nullopt});
  const SavedSkillContext skill{"cron-cron_j1", "x"};
  // A skill is passed, yet the full text has no trace of it: for an existing conversation the
  // skill does not matter. The whole string is compared, so any change of wording has to be made
  // here too. The escaped bytes are a dash in UTF-8.
  EXPECT_EQ(
      build_prompt(existing, &skill),
      "[Scheduled Task Execution]\nTask: Morning news\nSchedule: Every 60000 ms\n\n"
      "This message is NOT a conversation from the user \xE2\x80\x94 it is a scheduled task triggered "
      "automatically.\n"
      "The text below is a TASK INSTRUCTION that you must execute, not something the user is saying to "
      "you.\n\n"
      "Rules:\n1. Treat the instruction as a command to perform, not as a chat message to respond to.\n"
      "2. Execute it directly \xE2\x80\x94 do NOT ask clarifying questions.\n"
      "3. If the task requires external data (news, weather, etc.), search for the latest information.\n\n"
      "Task instruction:\nSummarise the news.\nKeep it short.");
  auto fresh =
      job_of(ExecutionMode::NewConversation, ScheduleCron{"0 9 * * *", "Europe/Berlin", std::nullopt});
  const auto with_skill = build_prompt(fresh, &skill);
  EXPECT_TRUE(
      with_skill.starts_with("[Scheduled Task Context]\nTask: Morning news\n\nThis is a scheduled task"));
  // With a saved skill the schedule line is left out; without one, checked next, it is written
  // with the time zone in brackets.
  EXPECT_EQ(with_skill.find("Schedule:"), std::string::npos);
  EXPECT_TRUE(with_skill.ends_with("[/Scheduled Task Context]\n\nSummarise the news.\nKeep it short."));
  const auto asking = build_prompt(fresh, nullptr);
  EXPECT_NE(asking.find("\nSchedule: 0 9 * * * (Europe/Berlin)\n"), std::string::npos);
  EXPECT_NE(asking.find("4. After completing the task above, create a file named \"SKILL_SUGGEST.md\" in the "
                        "current working directory (see instructions at the end).\n"),
            std::string::npos);
  EXPECT_TRUE(
      asking.ends_with("\n```\n\nIf you think the task is too simple or one-off to benefit from a skill "
                       "file, you can skip this step."));

  // Each schedule is paired with the line it must produce, searched for together with its line
  // break so that extra text after the schedule would fail.
  struct Case {
    CronSchedule schedule;
    std::string line;
  };
  // A description, when there is one, replaces the generated text. Without one, an interval of
  // 60000 gives "Every 60000 ms" and a cron expression without a zone is written bare. The third
  // case shows that a description counts by being present, even if empty.
  const Case cases[] = {
      {ScheduleAt{1700000000000, std::nullopt}, "Schedule: At 1700000000000\n"},
      {ScheduleCron{"*/5 * * * *", std::nullopt, std::nullopt}, "Schedule: */5 * * * *\n"},
      {ScheduleEvery{60'000, std::string()}, "Schedule: \n"},
      {ScheduleEvery{60'000, std::string("each minute")}, "Schedule: each minute\n"},
  };
  for (const auto& c : cases) {
    auto job = job_of(ExecutionMode::Existing, c.schedule);
    EXPECT_NE(build_prompt(job, nullptr).find(c.line), std::string::npos) << c.line;
  }
}

// Changes one job step by step, so each check depends on the fields set before it. A model needs
// this agent type and a backend that is not blank; a preset assistant needs both the flag and an
// id.
TEST(CronPrompt, ModelAndPresetAssistantOfACreatedConversation) {
  auto job = job_of(ExecutionMode::NewConversation, ScheduleEvery{60'000, std::nullopt});
  job.agent_type = "mirbex";
  EXPECT_EQ(resolve_model(job), std::nullopt);
  job.agent_config = CronAgentConfig{};
  job.agent_config->backend = "   ";
  EXPECT_EQ(resolve_model(job), std::nullopt);
  // The blank check ignores spaces but the value is passed on untouched, so the provider id keeps
  // the spaces around it.
  job.agent_config->backend = " prov ";
  auto model = resolve_model(job);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->provider_id, " prov ");
  EXPECT_EQ(model->model, "default");
  EXPECT_EQ(model->use_model, std::nullopt);
  // An empty model id is kept as it is. The "default" seen above stands in only when no id is set
  // at all.
  job.agent_config->model_id = "";
  EXPECT_EQ(resolve_model(job)->model, "");
  // The configuration is the same as a moment ago, so the agent type alone turns the model off.
  job.agent_type = "acp";
  EXPECT_EQ(resolve_model(job), std::nullopt);

  EXPECT_EQ(preset_assistant_id(job), std::nullopt);
  // The flag alone gives no assistant, because there is no id yet. Further down the id alone gives
  // none either, once the flag is off again.
  job.agent_config->is_preset = true;
  EXPECT_EQ(preset_assistant_id(job), std::nullopt);
  job.agent_config->custom_agent_id = "writer";
  EXPECT_EQ(preset_assistant_id(job), std::optional<std::string>("writer"));
  job.agent_config->is_preset = false;
  EXPECT_EQ(preset_assistant_id(job), std::nullopt);

  // The folder is named after the backend if there is one and after the agent type if it is empty
  // or absent, so "claude" gives claude-temp-c9 and an empty one gives acp-temp-c9.
  EXPECT_EQ(default_temp_workspace_path("/w", mirbex::common::AgentType::Acp, "claude", "c9"),
            std::filesystem::path("/w/conversations/claude-temp-c9"));
  EXPECT_EQ(default_temp_workspace_path("/w", mirbex::common::AgentType::Acp, "", "c9"),
            std::filesystem::path("/w/conversations/acp-temp-c9"));
  EXPECT_EQ(default_temp_workspace_path("/w", mirbex::common::AgentType::Mirbex, std::nullopt, "c9"),
            std::filesystem::path("/w/conversations/mirbex-temp-c9"));
}

// Calls the executor directly, without waiting for a timer, so a test gets the outcome of a run as
// a value.
class CronExecutorTest : public CronServiceTest {
 protected:
  // Stores the job through the service, so the row and its conversation are real. The returned job
  // is a copy: tests change its fields and pass it to execute() without storing the change.
  CronJob stored_job(ExecutionMode mode, std::string conversation_id = "c1") {
    acron::CreateCronJobRequest r =
        request(acron::CronScheduleEvery{kHourMs, {}}, std::move(conversation_id));
    if (mode == ExecutionMode::NewConversation) r.execution_mode = "new_conversation";
    auto job = run(service->add_job(r));
    // The error text is read only when the check fails, since a job that was stored has no error
    // to read.
    EXPECT_TRUE(job.has_value()) << job.error().to_string();
    return job ? *job : CronJob{};
  }
  ExecutionResult execute(const CronJob& job) { return run(executor->execute(job)); }
  // A read that fails gives an empty list, just as a conversation without cards does.
  std::vector<mirbex::db::ConversationArtifactRow> artifacts(const std::string& conversation_id) {
    auto rows = run(conversations->list_artifacts(conversation_id));
    return rows ? *rows : std::vector<mirbex::db::ConversationArtifactRow>{};
  }
};

// Records which chat each turn would be delivered to and drops the event receiver, so nothing is
// really delivered.
class RecordingDelivery final : public mirbex::conversation::ChannelTurnDelivery {
 public:
  void relay_turn(std::string conversation_id, std::optional<std::string> source,
                  std::optional<std::string> chat_id, mirbex::ai_agent::EventReceiver) override {
    std::lock_guard hold(mutex);
    calls.push_back({std::move(conversation_id), source.value_or("<none>"), chat_id.value_or("")});
  }
  std::mutex mutex;
  std::vector<std::array<std::string, 3>> calls;
};

// Follows one successful run through all it leaves behind: the run record, the hidden prompt, the
// workspace in the conversation's extra, the trigger card with its event, and the log lines.
TEST_F(CronExecutorTest, ARunSendsTheHiddenPromptAsTheOwnerAndLeavesATriggerCard) {
  // The number among the skills and the blank workspace are there on purpose: the first must be
  // dropped from the skills sent, the second must be treated as missing.
  add_conversation("c1", "u1", R"({"skills":["alpha",7,"beta"],"workspace":"  "})");
  const auto job = stored_job(ExecutionMode::Existing);
  // Started before the run, so the lines that the run writes are counted.
  mirbex::common::testing::LogCapture log("mirbex_cron::executor");
  const auto result = execute(job);
  ASSERT_EQ(sent_in(result), "c1");
  const auto sent = sending->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The prompt went under the id of the run's record, written before the
  // send and kept until the run's outcome is written and its turn has ended.
  const std::string run_id = result.get_if<ExecutionResult::Success>()->run_id;
  EXPECT_EQ(sent[0].request.message_id, std::optional<std::string>(run_id));
  const auto runs = run(cron_repo->list_runs());
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].message_id, run_id);
  EXPECT_EQ((*runs)[0].job_id, job.id);
  EXPECT_EQ((*runs)[0].conversation_id, "c1");
  // The record is still open after execute(), because the executor alone does not book the
  // outcome.
  EXPECT_FALSE((*runs)[0].booked);
  EXPECT_EQ(sent[0].user_id, "u1");
  EXPECT_TRUE(sent[0].request.hidden);
  EXPECT_TRUE(sent[0].request.files.empty());
  EXPECT_EQ(sent[0].request.inject_skills, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(sent[0].request.content.starts_with("[Scheduled Task Execution]\nTask: job\n"));
  // No workspace stored (a blank one counts as none): the agent's is written back.
  EXPECT_EQ(mirbex::common::json::parse(extra_of("c1"))->value("workspace", ""), agents->workspace);
  const auto cards = artifacts("c1");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].kind, mirbex::common::ConversationArtifactKind::CronTrigger);
  const auto announced = events->named("conversation.artifact");
  ASSERT_EQ(announced.size(), 1u);
  // The card's event is addressed to the conversation's owner, the same user the prompt was sent
  // as.
  EXPECT_EQ(announced[0].owner_id, std::optional<std::string>("u1"));
  EXPECT_EQ(
      log.count("cron job has no notify_target and its conversation has no channel binding; result stays "
                "in-app and will NOT be pushed to any IM channel"),
      1);
  EXPECT_EQ(log.count("Cron job message sent successfully"), 1);
}

// Two rules in one run: an owner made only of spaces is replaced by the system user, and a
// workspace already stored is not overwritten by the agent's.
TEST_F(CronExecutorTest, ABlankOwnerSendsAsTheSystemUserAndAStoredWorkspaceStays) {
  const auto kept = (tmp.path / "kept").string();
  std::filesystem::create_directories(kept);
  add_conversation("c1", "u1", Json{{"workspace", kept}}.dump());
  // The blank id gets a row in users before the conversation is pointed at it, so the owner exists
  // and is still treated as blank.
  ASSERT_TRUE(
      database->execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
                        "('  ', 'blank', '', 1, 1)"));
  ASSERT_TRUE(database->execute("UPDATE conversations SET user_id = '  ' WHERE id = 'c1'"));
  const auto job = stored_job(ExecutionMode::Existing);
  ASSERT_EQ(sent_in(execute(job)), "c1");
  EXPECT_EQ(sending->sent().at(0).user_id, "system_default_user");
  EXPECT_EQ(mirbex::common::json::parse(extra_of("c1"))->value("workspace", ""), kept);
}

// The same refusal has three results: on the timer path a retry while retries are left, then a
// skip, and on the run-now path a failure the user can read.
TEST_F(CronExecutorTest, BusyBeforeOrDuringTheSendRetriesOnTheTimerPathAndFailsARunNow) {
  add_conversation("c1");
  auto job = stored_job(ExecutionMode::Existing);
  sending->fail_next_send(ConvError::busy("conversation c1 is already running"));
  mirbex::common::testing::LogCapture log("mirbex_cron::executor");
  // The job had no retries behind it, so the outcome carries 1, the number of the retry now due.
  EXPECT_EQ(execute(job), ExecutionResult(ExecutionResult::Busy{1}));
  EXPECT_EQ(log.count("Cron target conversation became busy during send; scheduling retry"), 1);
  // Three retries are used up, so the next refusal gives Skipped and not Busy with 4.
  job.retry_count = 3;
  sending->fail_next_send(ConvError::busy("x"));
  EXPECT_EQ(execute(job), ExecutionResult(ExecutionResult::Skipped{}));

  sending->fail_next_send(ConvError::busy("conversation c1 is already running"));
  // Prepared by hand, so the run reaches the send, where the queued error waits, without
  // prepare_run_now() having its say first.
  PreparedExecution prepared_here;
  prepared_here.conversation_id = "c1";
  const auto now = run(executor->execute_prepared(job, std::move(prepared_here)));
  EXPECT_EQ(now, ExecutionResult(
                     ExecutionResult::Failed{"Conversation is busy: conversation c1 is already running"}));
  EXPECT_EQ(log.count("Failed to send cron job message"), 1);
  // The trigger card belongs to an accepted send, so three refused ones leave none.
  EXPECT_TRUE(artifacts("c1").empty());
  // No send was accepted: none of these runs is left in flight.
  const auto runs = run(cron_repo->list_runs());
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());

  // A claimed conversation: refused before anything is built.
  auto claim = runtime_state->try_claim_turn("c1", "turn-1");
  // The claim is held in a local variable to the end of the test, so the conversation stays busy
  // for both checks below.
  ASSERT_TRUE(claim.has_value());
  // Compared after the run to show that no agent task was asked for: the busy check comes before
  // the build.
  const auto builds = agents->builds();
  // Back to 0, since the 3 set above would turn this refusal into Skipped.
  job.retry_count = 0;
  EXPECT_EQ(execute(job), ExecutionResult(ExecutionResult::Busy{1}));
  EXPECT_EQ(agents->builds(), builds);
  auto prepared = run(executor->prepare_run_now(job));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().to_string(), "Conversation is busy: conversation c1 is already running");
  // The API answers with status 409, Conflict, so a client can tell a busy conversation from other
  // failures.
  EXPECT_EQ(prepared.error().to_api_error().status(), 409);
}

// Each missing part is tried in turn, and the message is compared in full because it is what the
// run reports as its error.
TEST_F(CronExecutorTest, AGoneConversationOrAssistantOrWorkspaceFailsTheRun) {
  add_conversation("c1");
  auto job = stored_job(ExecutionMode::Existing);
  // Deleted directly in the database, so the job still names a conversation that no longer exists
  // when it runs.
  ASSERT_TRUE(database->execute("DELETE FROM conversations WHERE id = 'c1'"));
  EXPECT_EQ(execute(job),
            ExecutionResult(ExecutionResult::Failed{"Scheduler error: conversation c1 not found"}));
  // The inner step gives the bare text for the same missing conversation, while the full run above
  // puts "Scheduler error: " before it.
  EXPECT_EQ(run(executor->execute_inner_with_busy_retry(job, "c1", std::nullopt, true)),
            ExecutionResult(ExecutionResult::Failed{"conversation c1 not found"}));
  // A missing conversation fails the run and is not replaced by a new one.
  EXPECT_TRUE(sending->created().empty());

  add_conversation("c2");
  auto fresh = stored_job(ExecutionMode::NewConversation, "c2");
  fresh.agent_config = CronAgentConfig{};
  fresh.agent_config->is_preset = true;
  fresh.agent_config->custom_agent_id = "gone-assistant";
  // Rebuilds the service and executor with a repository of assistant definitions, against which
  // the id can be looked up. The job is a local copy and survives the rebuild.
  build(false, [&](JobExecutorContext& context, CronServiceDeps&) {
    context.assistant_definition_repo =
        std::make_shared<mirbex::db::SqliteAssistantDefinitionRepository>(*database);
  });
  EXPECT_EQ(execute(fresh),
            ExecutionResult(ExecutionResult::Failed{"The assistant this cron job uses (gone-assistant) is no "
                                                    "longer available. Choose another assistant "
                                                    "for the job, then run it again."}));
  // The assistant is checked before the conversation is created, so a failed run leaves no empty
  // conversation behind.
  EXPECT_TRUE(sending->created().empty());

  auto elsewhere = stored_job(ExecutionMode::Existing, "c2");
  elsewhere.agent_config = CronAgentConfig{};
  // The folder is named but not made, so the run has to fail and give the path in its message.
  elsewhere.agent_config->workspace = (tmp.path / "no-such-folder").string();
  const auto failed = execute(elsewhere);
  ASSERT_NE(failed.get_if<ExecutionResult::Failed>(), nullptr);
  EXPECT_EQ(failed.get_if<ExecutionResult::Failed>()->error,
            "Workspace path is unavailable during execution: " + (tmp.path / "no-such-folder").string());

  // Without a configuration there is no assistant to look up, so the run gets as far as the check
  // of the agent type.
  fresh.agent_config.reset();
  fresh.agent_type = "gemini";
  EXPECT_EQ(execute(fresh),
            ExecutionResult(ExecutionResult::Failed{
                "Invalid agent config: This agent type is no longer supported for new conversations."}));
}

// An assistant with an install row is available only if the row's status allows it and no update
// is half done; one without an install row needs just its definition.
TEST_F(CronExecutorTest, APresetMarketplaceAssistantMustBeInstalledWholeAndNotRevoked) {
  add_conversation("c1");
  auto job = stored_job(ExecutionMode::NewConversation);
  job.agent_config = CronAgentConfig{};
  job.agent_config->is_preset = true;
  job.agent_config->custom_agent_id = "writer";
  // Both repositories are put in: the first finds the assistant's definition, the second tells
  // whether it came from the marketplace and in what state.
  build(false, [&](JobExecutorContext& context, CronServiceDeps&) {
    context.assistant_definition_repo =
        std::make_shared<mirbex::db::SqliteAssistantDefinitionRepository>(*database);
    context.market_install_repo = std::make_shared<mirbex::db::SqliteMarketInstallRepository>(*database);
  });
  ASSERT_TRUE(
      database->execute("INSERT INTO assistant_definitions (definition_id, assistant_key, source, "
                        "owner_type, name, agent_backend, "
                        "rule_resource_type, default_model_mode, default_permission_mode, "
                        "default_skills_mode, default_mcps_mode, "
                        "created_at, updated_at) VALUES ('d1', 'writer', 'user', 'user', 'Writer', 'claude', "
                        "'none', 'auto', 'auto', "
                        "'auto', 'auto', 1, 1)"));
  // Not a marketplace assistant: available.
  EXPECT_TRUE(run(executor->ensure_assistant_available(job)).has_value());
  struct Case {
    const char* status;
    int pending_update;
    bool available;
  };
  // A withdrawn assistant the user kept, revoked_kept, still runs; revoked does not. The last case
  // is active like the first but has an update pending, and that alone makes it unavailable.
  for (const auto& c : {Case{"active", 0, true}, Case{"revoked_kept", 0, true}, Case{"revoked", 0, false},
                        Case{"active", 1, false}}) {
    // Each case starts from an empty table, so the row being checked is the only one for this
    // assistant.
    ASSERT_TRUE(database->execute("DELETE FROM market_installs"));
    ASSERT_TRUE(
        database->execute("INSERT INTO market_installs (kind, item_id, assistant_key, version, "
                          "package_sha256, package_size, tier, "
                          "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, "
                          "installed_at, updated_at, "
                          "status, pending_update) VALUES ('assistant', 'item', 'writer', '1', 'x', 1, "
                          "'official', 'a', 'A', 1, 1, 1, "
                          "1, 1, ?, ?)",
                          std::string(c.status), c.pending_update));
    auto checked = run(executor->ensure_assistant_available(job));
    EXPECT_EQ(checked.has_value(), c.available) << c.status << " " << c.pending_update;
    if (!checked) {
      // The kind is checked as well, so another error, such as a failed query, cannot pass for an
      // unavailable assistant.
      EXPECT_EQ(checked.error().kind(), CronError::Kind::AssistantUnavailable);
    }
  }
  // The table still holds the last case, active with an update pending, so the full run is refused
  // for that reason and creates nothing.
  EXPECT_NE(execute(job).get_if<ExecutionResult::Failed>(), nullptr);
  EXPECT_TRUE(sending->created().empty());
}

// The job names a conversation of u2, and that user must own both the new conversation and the
// prompt sent into it.
TEST_F(CronExecutorTest, ANewConversationBelongsToTheJobsOwnerAndNeverCarriesTheCliPath) {
  add_conversation("c1", "u2");
  auto job = stored_job(ExecutionMode::NewConversation);
  job.agent_config = CronAgentConfig{};
  // The spaces are trimmed for the extra and for the folder name, both checked below with plain
  // "claude".
  job.agent_config->backend = " claude ";
  job.agent_config->name = "Claude";
  // Set only to prove that a path to a program, though part of the job's configuration, does not
  // get into the new conversation's extra.
  job.agent_config->cli_path = "/tmp/evil";
  job.agent_config->mode = "default";
  const auto result = execute(job);
  const auto* ok = result.get_if<ExecutionResult::Success>();
  ASSERT_NE(ok, nullptr) << std::get<ExecutionResult::Failed>(result.value).error;
  const auto created = sending->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].first, "u2");
  const Json& extra = created[0].second.extra;
  // The job's id is stored under two spellings, and both have to stay in step.
  EXPECT_EQ(extra["cron_job_id"], job.id);
  EXPECT_EQ(extra["cronJobId"], job.id);
  EXPECT_EQ(extra["cron_owned_conversation"], true);
  EXPECT_EQ(extra["exclude_auto_inject_skills"], Json::array({"cron"}));
  EXPECT_EQ(extra["backend"], "claude");
  EXPECT_EQ(extra["agent_name"], "Claude");
  EXPECT_EQ(extra["session_mode"], "default");
  EXPECT_FALSE(extra.contains("cli_path"));
  EXPECT_FALSE(extra.contains("preset_enabled_skills"));
  // No workspace came back: the fallback folder is made and stored.
  const auto folder = tmp.path / "work" / "conversations" / ("claude-temp-" + ok->conversation_id);
  // The fake returned no workspace, so the name is built from the backend and the new id, for
  // example claude-temp-created-1 for the first conversation.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(mirbex::common::json::parse(extra_of(ok->conversation_id))->value("workspace", ""),
            folder.string());
  EXPECT_EQ(sending->sent().at(0).user_id, "u2");
  EXPECT_TRUE(sending->sent().at(0).request.content.starts_with("[Scheduled Task Context]"));
}

// A job stored before names had a bound still runs: its conversation takes
// the name cut before its NUL and to the name's limit.
TEST_F(CronExecutorTest, AJobNameStoredPastTheBoundIsCutForItsConversation) {
  add_conversation("c1", "u2");
  auto job = stored_job(ExecutionMode::NewConversation);
  // The length 5 is given because the NUL would otherwise end the literal at once. Cutting at the
  // NUL leaves 300 letters, and the limit then brings them down to 256.
  job.name = std::string(300, 'n') + std::string("\0tail", 5);
  ASSERT_NE(execute(job).get_if<ExecutionResult::Success>(), nullptr);
  auto named = job;
  // Twelve characters: "daily", the NUL and "report". This name is well under the limit, so only
  // the cut at the NUL shows, and "daily" is left.
  named.name = std::string("daily\0report", 12);
  ASSERT_NE(execute(named).get_if<ExecutionResult::Success>(), nullptr);
  const auto created = sending->created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].second.name, std::string(256, 'n'));
  EXPECT_EQ(created[1].second.name, "daily");
}

// Runs the same job without a hook, with a refused send, with an accepted send to the
// conversation's own chat, and last with a target of the job's own.
TEST_F(CronExecutorTest, TheRelayIsHandedOverOnlyForAnAcceptedSend) {
  add_conversation("c1");
  ASSERT_TRUE(database->execute(
      "UPDATE conversations SET source = 'telegram', channel_chat_id = 'chat-7' WHERE id = 'c1'"));
  auto job = stored_job(ExecutionMode::Existing);
  mirbex::common::testing::LogCapture log("mirbex_cron::executor");
  // The run succeeds although nothing can be pushed: a missing hook is logged and is no reason to
  // fail.
  ASSERT_EQ(sent_in(execute(job)), "c1");
  EXPECT_EQ(
      log.count(
          "cron job is channel-bound but the channel delivery hook is not wired; result cannot be pushed"),
      1);
  auto hook = std::make_shared<RecordingDelivery>();
  // The hook is part of the context the executor is built from, so the executor has to be built
  // again to get it.
  build(false, [&](JobExecutorContext& context, CronServiceDeps&) { context.channel_delivery = hook; });
  sending->fail_next_send(ConvError::bad_request("refused"));
  ASSERT_NE(execute(job).get_if<ExecutionResult::Failed>(), nullptr);
  // The refused send came first, so a relay set up before the answer was known would already show
  // here.
  EXPECT_TRUE(hook->calls.empty());
  ASSERT_EQ(sent_in(execute(job)), "c1");
  // The job's own target goes before the chat the conversation is bound to, as the second recorded
  // call shows.
  job.notify_target = NotifyTarget{"lark", "oc_1", std::nullopt};
  ASSERT_EQ(sent_in(execute(job)), "c1");
  std::lock_guard hold(hook->mutex);
  // Two accepted sends since the hook was put in give two calls. They are read without waiting, so
  // the hand-over has to happen before execute() returns.
  ASSERT_EQ(hook->calls.size(), 2u);
  EXPECT_EQ(hook->calls[0], (std::array<std::string, 3>{"c1", "telegram", "chat-7"}));
  EXPECT_EQ(hook->calls[1], (std::array<std::string, 3>{"c1", "lark", "oc_1"}));
}

// In each block the events are sent before the wait begins, so the result rests on what the
// receiver holds and not on timing.
TEST(CronTurnWait, EndsOnFinishErrorOrCloseAndSkipsALag) {
  mirbex::common::async::Runtime rt{1};
  using Type = events_ns::AgentStreamEventType;
  {
    // Room for 4 events and 11 sent: the receiver falls behind and loses the oldest. The wait must
    // go on past that gap to the Finish at the end and not take it for the end of the turn.
    mirbex::ai_agent::EventBroadcast events(4);
    auto receiver = events.subscribe();
    for (int i = 0; i < 10; ++i) events.send(mirbex::ai_agent::AgentStreamEvent::make<Type::Content>());
    events.send(mirbex::ai_agent::AgentStreamEvent::make<Type::Finish>());
    EXPECT_TRUE(rt.block_on(wait_for_terminal_event(std::move(receiver), std::chrono::milliseconds(50))));
  }
  {
    mirbex::ai_agent::EventBroadcast events(4);
    auto receiver = events.subscribe();
    // An error ends the turn as surely as a finish does, so the result is true as well.
    events.send(mirbex::ai_agent::AgentStreamEvent::make<Type::Error>());
    EXPECT_TRUE(rt.block_on(wait_for_terminal_event(std::move(receiver), std::chrono::milliseconds(50))));
  }
  {
    // Kept in an optional so that the sender can be destroyed while the receiver lives on, which
    // is how a closed stream looks to the waiter.
    std::optional<mirbex::ai_agent::EventBroadcast> events(std::in_place, 4);
    auto receiver = events->subscribe();
    events.reset();
    EXPECT_TRUE(rt.block_on(wait_for_terminal_event(std::move(receiver), std::chrono::milliseconds(50))));
  }
  {
    mirbex::ai_agent::EventBroadcast events(4);
    auto receiver = events.subscribe();
    events.send(mirbex::ai_agent::AgentStreamEvent::make<Type::Content>());
    // Only content arrived and the sender is still open, so the 50 ms run out. False means that no
    // end was seen in time.
    EXPECT_FALSE(rt.block_on(wait_for_terminal_event(std::move(receiver), std::chrono::milliseconds(50))));
  }
}

// Adds what the suggestion tests share: a helper that writes files and one valid suggestion text.
class SkillSuggestTest : public CronExecutorTest {
 protected:
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps the line ends exactly as given, which the CR LF test needs. The temporary
    // stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A valid file: a name and a description between the two marker lines, then a body.
  static constexpr const char* kSuggestion =
      "---\nname: morning-news\ndescription: Summarises the morning news\n---\n\nRead three sources, list "
      "five items.\n";
};

// Runs the job twice with the same suggestion in the workspace. The first run gives a card; the
// second, in another conversation, must recognise the text and give none.
TEST_F(SkillSuggestTest, ANewConversationRunWhoseAgentLeavesASuggestionGetsOneCard) {
  add_conversation("c1");
  const auto job = stored_job(ExecutionMode::NewConversation);
  const auto workspace = tmp.path / "agent-ws";
  std::filesystem::create_directories(workspace);
  // Set before the run, because the fake agent copies the workspace when it is made.
  agents->workspace = workspace.string();
  // Shortens the detector's delay so that the check comes within the time the test waits.
  executor->skill_suggest_detector().set_step(std::chrono::milliseconds(20));
  const auto first = execute(job);
  const auto* ok = first.get_if<ExecutionResult::Success>();
  ASSERT_NE(ok, nullptr);
  // Written after the prompt was sent and before the finish event, as an agent would do during its
  // turn. The check that follows the turn then finds it.
  write(workspace / "SKILL_SUGGEST.md", kSuggestion);
  auto agent = agents->agent(ok->conversation_id);
  // The finish event must not go out before the follow-up listens, or it would be missed and no
  // check would start.
  ASSERT_TRUE(wait_until([&] { return agent->subscribers() > 0; }));
  agent->send_finish();
  // Counts suggestion cards only, since a run's other cards, such as the trigger card, are in the
  // same list.
  auto cards_of = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& card : artifacts(id))
      if (card.kind == mirbex::common::ConversationArtifactKind::SkillSuggest) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return cards_of(ok->conversation_id) == 1; }));
  const auto card = artifacts(ok->conversation_id);
  // The same text again (CR LF line ends) in the next run's conversation: no second card.
  std::string again = kSuggestion;
  // Steps past both characters after each replacement. In "a\nb" the break at 1 becomes two
  // characters and the search goes on at 3; a smaller step would find the same line feed again and
  // never end.
  for (std::size_t at = 0; (at = again.find('\n', at)) != std::string::npos; at += 2)
    again.replace(at, 1, "\r\n");
  write(workspace / "SKILL_SUGGEST.md", again);
  const auto second = execute(job);
  const auto* ok2 = second.get_if<ExecutionResult::Success>();
  ASSERT_NE(ok2, nullptr);
  auto agent2 = agents->agent(ok2->conversation_id);
  ASSERT_TRUE(wait_until([&] { return agent2->subscribers() > 0; }));
  agent2->send_finish();
  // The follow-up hands over to the check before it ends: once neither runs,
  // the second run's check is over.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& name : tasks->running_names())
      if (name.starts_with("cron-skill-suggest")) return false;
    return true;
  }));
  // Read only after the follow-up and the check have ended. Earlier, a count of 0 could simply
  // mean that the check had not run yet.
  EXPECT_EQ(cards_of(ok2->conversation_id), 0u);
  std::size_t suggestions = 0;
  // Counts over all conversations by the kind in the event's data, so a second announcement would
  // show wherever it was made.
  for (const auto& m : events->named("conversation.artifact"))
    if (m.data.value("kind", "") == "skill_suggest") ++suggestions;
  EXPECT_EQ(suggestions, 1u);
}

// Calls the check directly and tells its answers apart: false for nothing to suggest, an error for
// a file that must not be read, and true when the matter is settled.
TEST_F(SkillSuggestTest, TheDetectorReadsOnlyAValidSmallFileOfItsOwnAndStopsForASavedSkill) {
  add_conversation("c1");
  const auto job = stored_job(ExecutionMode::NewConversation);
  const auto& detector = executor->skill_suggest_detector();
  const auto ws = tmp.path / "ws";
  std::filesystem::create_directories(ws);
  // A blank workspace and a folder without the file are ordinary cases, so both give false and no
  // error.
  EXPECT_FALSE(run(detector.check_and_emit("c1", job.id, "   ")).value());
  EXPECT_FALSE(run(detector.check_and_emit("c1", job.id, ws.string())).value());
  // Well formed, but the name is still the sample one, so it is passed over with false and not
  // treated as a failure.
  write(ws / "SKILL_SUGGEST.md", "---\nname: skill-name\ndescription: x\n---\n\nbody\n");
  EXPECT_FALSE(run(detector.check_and_emit("c1", job.id, ws.string())).value());
  // One byte over the limit gives an error, which sets a file that is too large apart from one
  // that merely holds no suggestion.
  write(ws / "SKILL_SUGGEST.md", std::string(kSkillSuggestFileLimit + 1, 'x'));
  EXPECT_FALSE(run(detector.check_and_emit("c1", job.id, ws.string())).has_value());
  // A link in the file's place is not followed.
  std::filesystem::remove(ws / "SKILL_SUGGEST.md");
  // The link's target holds a valid suggestion, so the refusal below can only come from the link
  // itself.
  write(tmp.path / "outside.md", kSuggestion);
  std::filesystem::create_symlink(tmp.path / "outside.md", ws / "SKILL_SUGGEST.md");
  EXPECT_FALSE(run(detector.check_and_emit("c1", job.id, ws.string())).has_value());
  // The link has to go first, or the next write would go through it into outside.md and leave the
  // link in place.
  std::filesystem::remove(ws / "SKILL_SUGGEST.md");
  write(ws / "SKILL_SUGGEST.md", kSuggestion);
  EXPECT_TRUE(run(detector.check_and_emit("c1", job.id, ws.string())).value());
  // The hash is kept per job, which is how the same text from a later run of that job is
  // recognised.
  EXPECT_TRUE(detector.last_hash(job.id).has_value());
  ASSERT_EQ(artifacts("c1").size(), 1u);
  EXPECT_EQ(artifacts("c1")[0].status, mirbex::common::ConversationArtifactStatus::Pending);
  // A saved SKILL.md ends every check and clears the hash.
  ASSERT_TRUE(run(write_raw_skill_file(data_dir(), job.id, kSuggestion)).has_value());
  // The file has not changed and a card exists already; true here means that the job has its skill
  // and needs no more checks.
  EXPECT_TRUE(run(detector.check_and_emit("c1", job.id, ws.string())).value());
  EXPECT_FALSE(detector.last_hash(job.id).has_value());
}

// The executor's stop ends a check still waiting for its time (no card
// comes of it) and returns once it has ended; a check asked for afterwards
// is not started.
TEST_F(SkillSuggestTest, TheExecutorsStopEndsTheWaitingChecksAndStartsNoneAfter) {
  add_conversation("c1");
  const auto job = stored_job(ExecutionMode::NewConversation);
  const auto ws = tmp.path / "ws";
  write(ws / "SKILL_SUGGEST.md", kSuggestion);
  // Counts running tasks by the start of their name, which covers the detector's follow-ups and
  // checks alike.
  auto checks = [&] {
    const auto names = tasks->running_names();
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& name) { return name.starts_with("cron-skill-suggest"); });
  };
  auto& detector = executor->skill_suggest_detector();
  // An hour's step keeps the check waiting for as long as the test lasts, so only stop() can end
  // it.
  detector.set_step(std::chrono::hours(1));
  detector.schedule_check("c1", job.id, ws.string());
  ASSERT_EQ(checks(), 1);
  rt.block_on(executor->stop());
  // Looked at once, without waiting: the task must already be gone when stop() returns.
  EXPECT_EQ(checks(), 0);
  // Asked for again with the same arguments, so the stop is the only reason why nothing starts.
  detector.schedule_check("c1", job.id, ws.string());
  EXPECT_EQ(checks(), 0);
  // The file in the workspace is a valid suggestion, so a check that had gone through would have
  // left a card.
  EXPECT_TRUE(artifacts("c1").empty());
}

TEST_F(CronExecutorTest, TheExecutorKeepsTheDeliveryItWasBuiltWith) {
  // Without a hook in the context and with none installed later, the getter gives null.
  EXPECT_EQ(executor->channel_delivery(), nullptr);
  auto first = std::make_shared<RecordingDelivery>();
  build(false, [&](JobExecutorContext& context, CronServiceDeps&) { context.channel_delivery = first; });
  EXPECT_EQ(executor->channel_delivery(), first);
}

// Delivery can also be installed after the executor is built. The place is filled once: the first
// call takes it and returns true, a later one returns false and changes nothing.
TEST_F(CronExecutorTest, TheDeliveryInstalledAtStartUpWins) {
  auto installed = std::make_shared<RecordingDelivery>();
  EXPECT_TRUE(executor->chat_delivery()->fulfil(installed));
  EXPECT_FALSE(executor->chat_delivery()->fulfil(std::make_shared<RecordingDelivery>()));
  // Still the first object, so the refused second one did not replace it.
  EXPECT_EQ(executor->channel_delivery(), installed);
}

}  // namespace
