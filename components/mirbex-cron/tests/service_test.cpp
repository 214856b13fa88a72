// The job service on a real database file: creation with its refusals,
// update, removal, the conversation cascade, the start-up pass, timed runs
// with their results and busy retries, and saved skills.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/cron/skill_file.hpp"
#include "service_fixture.hpp"

namespace cron_service_test {

using namespace mirbex::cron;
using namespace mirbex::cron::testing;
using mirbex::Json;
using mirbex::common::now_ms;
using mirbex::common::testing::wait_until;
namespace fs = std::filesystem;

// Far enough ahead that a job armed with it does not fire while a test runs. A job meant to fire
// at once is given a time in the past instead.
constexpr std::int64_t kHour = 3'600'000;

// All three jobs are bound to one conversation, so the test also shows what happens to its tag
// when a later job is bound to it.
TEST_F(CronServiceTest, CreatesEachKindArmedTaggedAndAnnouncedToTheOwner) {
  add_conversation("c1");
  const auto at = create(acron::CronScheduleAt{now_ms() + kHour, {}});
  const auto every = create(acron::CronScheduleEvery{kHour, std::string("hourly")});
  const auto cron = create(acron::CronScheduleCron{"0 9 * * *", std::string("Asia/Shanghai"), {}});
  for (const auto& job : {at, every, cron}) {
    EXPECT_TRUE(job.id.starts_with("cron_")) << job.id;
    // Five characters for the prefix and 36 for the length of a UUID written with its hyphens, 41
    // in all.
    EXPECT_EQ(job.id.size(), 5u + 36u);
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.max_retries, 3);
    EXPECT_TRUE(job.next_run_at.has_value());
    EXPECT_TRUE(scheduler->has_timer(job.id));
  }
  auto listed = run(service->list_jobs(std::nullopt));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  // The list follows creation, so the job made first comes first.
  EXPECT_EQ((*listed)[0].id, at.id);
  // A filter that matches no job gives an empty list and not an error.
  EXPECT_EQ(run(service->list_jobs(std::string("other")))->size(), 0u);
  const auto created = events->named("cron.job-created");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0].owner_id, std::optional<std::string>("u1"));
  EXPECT_EQ(created[0].data["id"], at.id);
  // The conversation carries the tag of the job bound last.
  const auto extra = *mirbex::common::json::parse(extra_of("c1"));
  // The tag is written under two spellings, and both must name the cron job, which was created
  // last and overwrote the tags of the other two.
  EXPECT_EQ(extra.value("cron_job_id", ""), cron.id);
  EXPECT_EQ(extra.value("cronJobId", ""), cron.id);
  EXPECT_EQ(extra["cron_owned_conversation"], false);
}

TEST_F(CronServiceTest, MessageWinsOverPromptAndAPastAtIsAccepted) {
  // The time is one second after the epoch, long past, and the empty conversation id leaves the
  // job unbound.
  auto r = request(acron::CronScheduleAt{1000, {}}, "");
  r.message.reset();
  r.prompt = "from prompt";
  auto job = run(service->add_job(r));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->payload_message, "from prompt");
  // Both texts are set now, since the prompt is still there from the first request, and the
  // message is the one stored.
  r.message = "from message";
  EXPECT_EQ(run(service->add_job(r))->payload_message, "from message");
  // With neither text given the job is still accepted and its payload is an empty string.
  r.message.reset();
  r.prompt.reset();
  EXPECT_EQ(run(service->add_job(r))->payload_message, "");
}

struct CreateRefusal {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture. Each gets the request by
  // reference and changes it in place.
  void (*change)(acron::CreateCronJobRequest&);
  int status;
  const char* code;
  const char* message;
};

// Each row of the table runs as a test of its own with a new database, which is why zero jobs and
// zero events can be expected afterwards.
class CreateRefusals : public CronServiceTest, public ::testing::WithParamInterface<CreateRefusal> {};

TEST_P(CreateRefusals, StoreNothing) {
  // The request is valid as it stands, so the change made by the row is the sole cause of the
  // refusal.
  auto r = request(acron::CronScheduleCron{"0 9 * * *", {}, {}}, "");
  GetParam().change(r);
  auto job = run(service->add_job(r));
  ASSERT_FALSE(job.has_value()) << GetParam().what;
  // Checked as the API would show it: HTTP status, stable code and public text, not just the kind
  // of the internal error.
  const auto api = job.error().to_api_error();
  EXPECT_EQ(api.status(), GetParam().status) << GetParam().what;
  EXPECT_EQ(api.code(), GetParam().code) << GetParam().what;
  EXPECT_EQ(api.public_message(), GetParam().message) << GetParam().what;
  // The refusal comes before any effect: no row, no created event and no timer.
  EXPECT_EQ(job_count(), 0u);
  EXPECT_TRUE(events->named("cron.job-created").empty());
  EXPECT_EQ(scheduler->size(), 0u);
}

// Fields with a fixed set of values are compared exactly, case included, and some are refused with
// the bare value as the whole message. An empty mode therefore gives an empty message.
INSTANTIATE_TEST_SUITE_P(
    Cron, CreateRefusals,
    ::testing::Values(
        CreateRefusal{"every 0",
                      [](auto& r) {
                        // Zero is the boundary: an interval must be at least one millisecond.
                        r.schedule = acron::CronScheduleEvery{0, {}};
                      },
                      400, "BAD_REQUEST", "every_ms must be positive"},
        CreateRefusal{"broken expression",
                      [](auto& r) {
                        // Hour 25 lies outside 0 to 23. The message quotes the whole expression
                        // first and then names the value, its range and the field.
                        r.schedule = acron::CronScheduleCron{"0 25 * * *", {}, {}};
                      },
                      400, "BAD_REQUEST", "0 25 * * *: value 25 out of range 0-23 in field 'hours'"},
        CreateRefusal{"zone in other case",
                      [](auto& r) {
                        // The same zone written "Asia/Shanghai" is accepted in other tests, so it
                        // is the case of the letters alone that makes it unknown.
                        r.schedule = acron::CronScheduleCron{"0 9 * * *", std::string("asia/shanghai"), {}};
                      },
                      400, "BAD_REQUEST", "unknown time zone 'asia/shanghai'"},
        CreateRefusal{"retired agent", [](auto& r) { r.agent_type = "gemini"; }, 400, "BAD_REQUEST",
                      "This agent type is no longer supported for new conversations."},
        CreateRefusal{"engine without backend", [](auto& r) { r.agent_type = "mirbex"; }, 400, "BAD_REQUEST",
                      "mirbex cron jobs require agent_config.backend (provider_id)"},
        CreateRefusal{"engine with blank backend",
                      [](auto& r) {
                        r.agent_type = "mirbex";
                        // Three spaces count as no backend: the message is the same as for a
                        // request that has no agent_config at all.
                        r.agent_config = acron::CronAgentConfigDto{.backend = "   ", .name = "x"};
                      },
                      400, "BAD_REQUEST", "mirbex cron jobs require agent_config.backend (provider_id)"},
        CreateRefusal{"mode in capitals", [](auto& r) { r.execution_mode = "Existing"; }, 400, "BAD_REQUEST",
                      "Existing"},
        CreateRefusal{"empty mode", [](auto& r) { r.execution_mode = ""; }, 400, "BAD_REQUEST", ""},
        CreateRefusal{"creator", [](auto& r) { r.created_by = "system"; }, 400, "BAD_REQUEST", "system"},
        CreateRefusal{"channel",
                      [](auto& r) {
                        // "Lark" is refused while the next row gets past the channel check with
                        // "lark", so channel names are matched in lower case as listed.
                        r.notify_target = acron::NotifyTargetDto{"Lark", "1", {}};
                      },
                      400, "BAD_REQUEST",
                      "unsupported channel 'Lark' (supported: telegram, lark, dingtalk, weixin)"},
        CreateRefusal{"chat",
                      [](auto& r) {
                        // The channel is valid here, so the check reaches the chat id, where
                        // blanks alone count as empty.
                        r.notify_target = acron::NotifyTargetDto{"lark", "  ", {}};
                      },
                      400, "BAD_REQUEST", "recipient chat_id is empty"},
        CreateRefusal{"workspace",
                      [](auto& r) {
                        // The folder is looked for when the job is created, and its absence has a
                        // code of its own so that a client can tell it from an ordinary bad
                        // request.
                        r.agent_config = acron::CronAgentConfigDto{
                            .backend = "claude", .name = "c", .workspace = "/no/such/folder/here"};
                      },
                      400, "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable."}));

TEST_F(CronServiceTest, OneOffWordingBecomesASingleRun) {
  // The words "ONE-OFF" in the description turn a daily cron expression into a single run at a
  // fixed time. The case of the letters does not matter, and the description is kept as written.
  auto job = create(
      acron::CronScheduleCron{"0 9 * * *", std::string("UTC"), std::string("Remind me ONE-OFF please")});
  // A hard assertion, because std::get on the next line would throw if the schedule still held
  // another kind.
  ASSERT_TRUE(std::holds_alternative<ScheduleAt>(job.schedule));
  EXPECT_EQ(std::get<ScheduleAt>(job.schedule).description, "Remind me ONE-OFF please");
  // Without the hyphen the word is not recognised, so the job stays a recurring cron job.
  auto kept = create(acron::CronScheduleCron{"0 9 * * *", std::string("UTC"), std::string("oneoff")});
  EXPECT_TRUE(std::holds_alternative<ScheduleCron>(kept.schedule));
}

// One job goes through a chain of updates, each building on the last: new expression, switched
// off, new kind of schedule, empty change, retries, then two refusals.
TEST_F(CronServiceTest, UpdateKeepsTheZoneAndReenablesOnANewSchedule) {
  add_conversation("c1");
  const auto job = create(acron::CronScheduleCron{"0 9 * * *", std::string("Asia/Shanghai"), {}});
  acron::UpdateCronJobRequest change;
  // No zone is given with 8:30, so the job keeps the one stored with 9:00. Losing it here would
  // move the run by the hours between Shanghai and the default zone.
  change.schedule = acron::CronScheduleCron{"30 8 * * *", {}, {}};
  auto updated = run(service->update_job(job.id, change));
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_EQ(std::get<ScheduleCron>(updated->schedule).tz, std::optional<std::string>("Asia/Shanghai"));
  EXPECT_EQ(row_of(job.id)->schedule_tz, std::optional<std::string>("Asia/Shanghai"));

  acron::UpdateCronJobRequest off;
  // Switching off has to reach both places: the row, so that a restart does not arm the job, and
  // the scheduler, so that the timer already set does not fire.
  off.enabled = false;
  ASSERT_TRUE(run(service->update_job(job.id, off)).has_value());
  EXPECT_FALSE(scheduler->has_timer(job.id));
  EXPECT_FALSE(row_of(job.id)->enabled);

  mirbex::common::testing::LogCapture log("mirbex_cron");
  acron::UpdateCronJobRequest every;
  // The request does not mention `enabled`. The new schedule alone brings the disabled job back,
  // with a log line telling that it did.
  every.schedule = acron::CronScheduleEvery{kHour, {}};
  updated = run(service->update_job(job.id, every));
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(updated->enabled);
  EXPECT_TRUE(scheduler->has_timer(job.id));
  EXPECT_EQ(log.count("re-enabling a disabled job because its schedule was updated"), 1);
  const auto row = row_of(job.id);
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->schedule_kind, "every");
  // An interval has no zone, so the zone kept in the first update is cleared from the row when the
  // kind changes.
  EXPECT_EQ(row->schedule_tz, std::nullopt);
  // The three updates so far (expression, switched off, interval) each announced the job. The
  // bound is a minimum, as further announcements would do no harm here.
  EXPECT_GE(events->named("cron.job-updated").size(), 3u);

  // An empty change keeps every setting and still announces the job.
  events->clear();
  // The fields of a default request are all unset, which means leave alone and not clear.
  auto same = run(service->update_job(job.id, acron::UpdateCronJobRequest{}));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->name, updated->name);
  EXPECT_EQ(same->schedule, updated->schedule);
  EXPECT_EQ(events->named("cron.job-updated").size(), 1u);

  acron::UpdateCronJobRequest retries;
  retries.max_retries = 5;
  EXPECT_EQ(run(service->update_job(job.id, retries))->max_retries, 5);
  EXPECT_EQ(row_of(job.id)->max_retries, 5);

  acron::UpdateCronJobRequest bad;
  bad.execution_mode = "New_Conversation";
  // Modes are matched exactly in updates as they are in creation, and the refused value itself is
  // the text of the error.
  EXPECT_EQ(run(service->update_job(job.id, bad)).error().text(), "New_Conversation");
  EXPECT_EQ(run(service->update_job("cron_missing", acron::UpdateCronJobRequest{})).error().kind(),
            CronError::Kind::JobNotFound);
}

// A job's texts are bounded on create and update, whoever calls (the
// routes, an agent's approved command): past the limit or with a NUL
// character refused naming the field; a schedule fault names its field too.
TEST_F(CronServiceTest, TextsAndScheduleFaultsNameTheirFields) {
  // One stored job serves as the target of all the refused updates, so its row can be compared
  // with the original at the end.
  add_conversation("c1");
  const auto job = create(acron::CronScheduleCron{"0 9 * * *", {}, {}});
  auto with_schedule_text = [](std::string text) {
    return acron::CronScheduleDto(acron::CronScheduleEvery{kHour, std::move(text)});
  };
  // Each case makes the same fault through both requests, so creation and update are held to the
  // same limits. The over-long texts are one past their limit: 121 for 120, 4097 for 4096, 201 for
  // 200.
  struct Case {
    // std::function and not a function pointer, because the cases for the schedule text capture
    // the helper above.
    std::function<void(acron::CreateCronJobRequest&)> on_create;
    std::function<void(acron::UpdateCronJobRequest&)> on_update;
    std::string field, error;
  } cases[] = {
      {[](auto& r) { r.name = std::string(121, 'n'); }, [](auto& u) { u.name = std::string(121, 'n'); },
       "name", "name is 121 characters; the limit is 120 characters"},
      {[](auto& r) { r.name = std::string("n\0", 2); }, [](auto& u) { u.name = std::string("n\0", 2); },
       "name", "name must not contain a NUL character"},
      {[](auto& r) { r.description = std::string(4097, 'd'); },
       [](auto& u) { u.description = std::string(4097, 'd'); }, "description",
       "description is 4097 characters; the limit is 4096 characters"},
      {[](auto& r) { r.conversation_title = std::string("t\0", 2); },
       [](auto& u) { u.conversation_title = std::string("t\0", 2); }, "conversation_title",
       "conversation_title must not contain a NUL character"},
      {[&](auto& r) { r.schedule = with_schedule_text(std::string(201, 's')); },
       [&](auto& u) { u.schedule = with_schedule_text(std::string(201, 's')); }, "schedule.description",
       "schedule.description is 201 characters; the limit is 200 characters"},
      {[](auto& r) {
         r.schedule = acron::CronScheduleCron{"0 25 * * *", {}, {}};
       },
       [](auto& u) {
         u.schedule = acron::CronScheduleCron{"0 25 * * *", {}, {}};
       },
       "schedule.expr", "0 25 * * *: value 25 out of range 0-23 in field 'hours'"},
      {[](auto& r) {
         r.schedule = acron::CronScheduleEvery{0, {}};
       },
       [](auto& u) {
         u.schedule = acron::CronScheduleEvery{0, {}};
       },
       "schedule.every_ms", "every_ms must be positive"},
  };
  // Both requests are built anew for each case, so a fault from one case cannot carry over and be
  // the one reported in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = request(acron::CronScheduleCron{"0 9 * * *", {}, {}}, "c1");
    c.on_create(r);
    auto created = run(service->add_job(r));
    ASSERT_FALSE(created.has_value());
    const auto api = created.error().to_api_error();
    EXPECT_EQ(api.status(), 400);
    EXPECT_EQ(api.public_message(), c.error);
    // The details hold just the name of the field, in dotted form for a part of the schedule, so a
    // form can mark the input at fault.
    EXPECT_EQ(api.error_details(), (Json{{"field", c.field}}));
    acron::UpdateCronJobRequest u;
    c.on_update(u);
    auto updated = run(service->update_job(job.id, u));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().to_api_error().error_details(), (Json{{"field", c.field}}));
  }
  // None of the refused creations left a row and none of the refused updates changed the name.
  EXPECT_EQ(job_count(), 1u);
  EXPECT_EQ(row_of(job.id)->name, job.name);
  auto r = request(acron::CronScheduleCron{"0 9 * * *", {}, {}}, "c1");
  // Exactly 120 characters is still within the limit, which fixes the comparison as "more than"
  // and not "at least".
  r.name = std::string(120, 'n');
  EXPECT_TRUE(run(service->add_job(r)).has_value());
}

// The database delete decides: if it fails, the timer, the skill file and the conversation's tag
// must still be there, since a job stripped of them would remain in the list but be broken.
TEST_F(CronServiceTest, RemovalDeletesTheRowFirst) {
  add_conversation("c1");
  const auto job = create(acron::CronScheduleEvery{kHour, {}});
  ASSERT_TRUE(run(service->save_skill(job.id, "Summarise the inbox.")).has_value());
  // The folder name is "cron-" followed by the whole id, which has a prefix of its own, so it
  // begins with "cron-cron_".
  const auto folder = data_dir() / "cron" / "skills" / ("cron-" + job.id);
  ASSERT_TRUE(fs::exists(folder / "SKILL.md"));

  cron_repo->fail_deletes = true;
  auto failed = run(service->remove_job(job.id));
  ASSERT_FALSE(failed.has_value());
  // A storage failure is a server fault, unlike the missing job further down.
  EXPECT_EQ(failed.error().to_api_error().status(), 500);
  // Nothing was taken away: the job is whole and armed.
  EXPECT_TRUE(row_of(job.id).has_value());
  EXPECT_TRUE(scheduler->has_timer(job.id));
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  EXPECT_TRUE(events->named("cron.job-removed").empty());

  cron_repo->fail_deletes = false;
  // The same call succeeds once the database does, so the failed attempt left nothing behind that
  // blocks a second one.
  ASSERT_TRUE(run(service->remove_job(job.id)).has_value());
  EXPECT_FALSE(row_of(job.id).has_value());
  EXPECT_FALSE(scheduler->has_timer(job.id));
  EXPECT_FALSE(fs::exists(folder));
  // Zero users of the job's lock means that the removal gave back what it took and nothing keeps
  // an entry for a job that is gone.
  EXPECT_EQ(service->job_lock_users(job.id), 0u);
  // Removal undoes what creation wrote into the conversation: both spellings of the tag and the
  // ownership flag.
  const auto extra = *mirbex::common::json::parse(extra_of("c1"));
  EXPECT_FALSE(extra.contains("cron_job_id"));
  EXPECT_FALSE(extra.contains("cronJobId"));
  EXPECT_FALSE(extra.contains("cron_owned_conversation"));
  ASSERT_EQ(events->named("cron.job-removed").size(), 1u);
  // Comparing the dumped text checks the whole payload, so an additional key would fail the test
  // too.
  EXPECT_EQ(events->named("cron.job-removed")[0].data.dump(), Json({{"job_id", job.id}}).dump());

  // Removing twice is an error and not a silent success, and the text names the id that was asked
  // for.
  auto again = run(service->remove_job(job.id));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_api_error().public_message(), "cron job '" + job.id + "'");
}

TEST_F(CronServiceTest, CascadeAnnouncesOnlyTheJobsItRemoved) {
  add_conversation("c1");
  add_conversation("c2");
  // Two jobs on the conversation to be deleted and one on another, which has to come through
  // untouched.
  const auto a = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  const auto b = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  const auto other = create(acron::CronScheduleEvery{kHour, {}}, "c2");

  cron_repo->fail_deletes = true;
  // The handler returns nothing, so a failed cascade can be seen just by its effects: all three
  // rows remain, timers stay armed and no removal is announced.
  run(service->on_conversation_deleted("c1"));
  EXPECT_EQ(job_count(), 3u);
  EXPECT_TRUE(scheduler->has_timer(a.id));
  EXPECT_TRUE(events->named("cron.job-removed").empty());

  cron_repo->fail_deletes = false;
  // Repeating the call with the database working removes both jobs of c1. The repository deletes
  // them together, so the rest of the work follows from that one success.
  run(service->on_conversation_deleted("c1"));
  EXPECT_EQ(job_count(), 1u);
  EXPECT_FALSE(scheduler->has_timer(a.id));
  EXPECT_FALSE(scheduler->has_timer(b.id));
  EXPECT_TRUE(scheduler->has_timer(other.id));
  ASSERT_EQ(events->named("cron.job-removed").size(), 2u);
  // Removals are announced in the order of creation, so the first event is for the first job made.
  EXPECT_EQ(events->named("cron.job-removed")[0].data["job_id"], a.id);
  EXPECT_EQ(service->job_lock_users(a.id), 0u);
}

// Prepares one job for each reason to keep or drop a row, restarts, and lets init() decide among
// them.
TEST_F(CronServiceTest, StartUpArmsEnabledJobsAndDeletesOrphans) {
  add_conversation("c1");
  const auto kept = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  // Two blanks count as no conversation. A job that names none cannot have lost one, so it is
  // kept.
  const auto blank = create(acron::CronScheduleEvery{kHour, {}}, "  ");
  auto fresh = request(acron::CronScheduleEvery{kHour, {}}, "gone");
  // The conversation "gone" does not exist, yet in this mode the job is no orphan, because its
  // runs do not depend on the one it names.
  fresh.execution_mode = "new_conversation";
  const auto fresh_job = *run(service->add_job(fresh));
  // The same missing conversation in the default mode: this is the one row that the start deletes.
  const auto orphan = create(acron::CronScheduleEvery{kHour, {}}, "gone");
  add_conversation("busy");
  const auto claimed = create(acron::CronScheduleEvery{kHour, {}}, "busy");
  // The row is deleted by SQL, behind the service's back, so that the job remains and can meet the
  // start-up check without its conversation.
  ASSERT_TRUE(database->execute("DELETE FROM conversations WHERE id = 'busy'"));
  // An open turn on the conversation protects its job although the conversation's row is gone. The
  // claim must stay in scope until init() has run, as dropping it frees the turn.
  auto claim = runtime_state->try_claim_turn("busy", "t1");
  ASSERT_TRUE(claim.has_value());
  const auto disabled = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  ASSERT_TRUE(run(service->disable_job(disabled.id)).value());

  build(false);  // a new process: no timers yet
  mirbex::common::testing::LogCapture log("mirbex_cron");
  run(service->init());
  EXPECT_FALSE(row_of(orphan.id).has_value());
  for (const auto& id : {kept.id, blank.id, fresh_job.id, claimed.id}) {
    EXPECT_TRUE(row_of(id).has_value()) << id;
    EXPECT_TRUE(scheduler->has_timer(id)) << id;
  }
  EXPECT_FALSE(scheduler->has_timer(disabled.id));
  // Four are armed: kept, blank, fresh and claimed. The disabled job is neither scheduled nor an
  // orphan, so it appears in neither number.
  EXPECT_EQ(log.count("Cron service initialized scheduled=4 orphans=1"), 1);
}

// A stop that cut a run after its record in flight was written leaves the
// record at the next start, and the start settles the run by it, whatever
// was changed of its job since. A run whose prompt is stored under the
// record's id and whose outcome was not written is recorded once (ok, run
// count one, its trigger card once, a one-off switched off, a one-off set to
// another time since kept at it) and not fired again; a record whose prompt
// was never stored is dropped and its job fired as due; a run whose outcome
// was written is not recorded again. The same words in the conversation
// without a record are no run of the job: that job is fired as due.
TEST_F(CronServiceTest, AStartSettlesTheRunsInFlightByTheirRecordWhateverWasChangedSince) {
  // One minute in the past, so a job still carrying this time counts as due when the service
  // starts.
  const std::int64_t due = now_ms() - 60'000;
  struct Case {
    std::string name;
    bool one_off;
    bool recorded;     // a record in flight
    bool prompt;       // the run's prompt stored (under the record's id)
    bool booked;       // the run's outcome written before the stop
    std::string edit;  // what was changed of the job during the run
    bool fired;        // the start fires the job as due
  };
  const std::vector<Case> cases = {
      {"sent, outcome not written", false, true, true, false, "", false},
      {"sent, its message changed since", false, true, true, false, "message", false},
      {"sent, its schedule changed since", false, true, true, false, "schedule", false},
      {"sent, one-off", true, true, true, false, "", false},
      {"sent, one-off set to another time since", true, true, true, false, "schedule", false},
      {"never sent", false, true, false, false, "", true},
      {"sent, outcome written", false, true, true, true, "", false},
      {"its words stored without a record", false, false, true, false, "", true},
  };
  struct Made {
    CronJob job;
    std::string conversation;
    std::string run_id;
  };
  // Kept in step with `cases` by index, so the checks after the restart can pair each expectation
  // with the job made for it.
  std::vector<Made> made;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A conversation for each case, so that messages sent and cards left can be counted per job.
    const std::string bound = "c" + std::to_string(i);
    add_conversation(bound);
    // Created an hour ahead so that the first service does not fire it. The time is moved into the
    // past afterwards in the database alone, where the running scheduler does not see it.
    auto r = c.one_off ? request(acron::CronScheduleAt{now_ms() + kHour, {}}, bound)
                       : request(acron::CronScheduleEvery{kHour, {}}, bound);
    r.name = "job " + std::to_string(i);
    auto job = run(service->add_job(r));
    ASSERT_TRUE(job) << job.error().to_string();
    const std::string run_id = "prompt" + std::to_string(i);
    // Due a minute ago as the run found it; a run whose outcome was written
    // moved it on.
    const std::int64_t next = c.booked ? now_ms() + kHour : due;
    // A one-off carries its time in schedule_value as well, so both columns are moved. For a run
    // already booked the row gets what the booking would have left: a next time an hour ahead and
    // a run count of one.
    ASSERT_TRUE(database->execute(fmt::format(
        "UPDATE cron_jobs SET next_run_at = {0}{1}, run_count = {2} WHERE id = '{3}'", next,
        c.one_off ? fmt::format(", schedule_value = '{}'", due) : "", c.booked ? 1 : 0, job->id)));
    // The copy in memory follows the row, because the prompt's text is built from it below.
    job->next_run_at = next;
    if (c.one_off) job->schedule = ScheduleAt{due, std::nullopt};
    if (c.prompt) {
      mirbex::db::MessageRow prompt;
      // This id is what ties the message to the run: the record further down carries the same one
      // as message_id. The last case stores the message and no record, so its id leads nowhere.
      prompt.id = run_id;
      prompt.conversation_id = bound;
      prompt.type = "text";
      // The real builder makes the text, so the case without a record has the very words a run
      // would have sent and still must not be taken for one.
      prompt.content = Json{{"content", build_prompt(*job, nullptr)}}.dump();
      prompt.position = mirbex::common::MessagePosition::Right;
      prompt.status = mirbex::common::MessageStatus::Finish;
      prompt.hidden = true;
      prompt.created_at = due + 5;
      ASSERT_TRUE(run(conversations->insert_message(prompt)));
    }
    if (c.recorded) {
      mirbex::db::CronRunRow record;
      record.message_id = run_id;
      // The record names job, conversation and due time on its own, so the start can settle the
      // run without asking what the job looks like now.
      record.job_id = job->id;
      record.conversation_id = bound;
      record.due_at = due;
      record.booked = c.booked;
      record.started_at = due;
      ASSERT_TRUE(run(cron_repo->put_run(record)));
    }
    // Edits come after the prompt and the record are stored, as a user's change during the run
    // would. From here on the stored words no longer match what the job would send.
    if (c.edit == "message") {
      ASSERT_TRUE(database->execute(
          fmt::format("UPDATE cron_jobs SET payload_message = 'something else' WHERE id = '{}'", job->id)));
    } else if (c.edit == "schedule" && c.one_off) {
      // A one-off moved two hours ahead: the old run must be recorded without switching the job
      // off or losing the new time.
      ASSERT_TRUE(
          database->execute(fmt::format("UPDATE cron_jobs SET schedule_value = '{0}', next_run_at = {0} "
                                        "WHERE id = '{1}'",
                                        now_ms() + 2 * kHour, job->id)));
    } else if (c.edit == "schedule") {
      // The interval grows to two hours while next_run_at stays a minute in the past, so the job
      // looks due and must still not be fired again.
      ASSERT_TRUE(database->execute(
          fmt::format("UPDATE cron_jobs SET schedule_value = '{}' WHERE id = '{}'", 2 * kHour, job->id)));
    }
    made.push_back({*job, bound, run_id});
  }

  build(false);  // a new process
  mirbex::common::testing::LogCapture log("mirbex_cron");
  run(service->init());
  std::size_t fired = 0;
  std::size_t recorded = 0;
  // Of the eight cases two are fired, the one never sent and the one without a record. Seven end
  // in an executed event, all but the one whose outcome was already written.
  for (const auto& c : cases) {
    fired += c.fired ? 1 : 0;
    recorded += c.fired || !c.booked ? 1 : 0;
  }
  // The jobs fired run at once; the settled ones have no timer before their
  // next time, so nothing more is sent after these.
  ASSERT_TRUE(wait_until([&] { return events->named("cron.job-executed").size() >= recorded; }));
  // Waits for at least the expected number and then checks for exactly that number, so a job that
  // was fired by mistake shows up as one send too many.
  ASSERT_TRUE(wait_until([&] { return sending->sent().size() >= fired; }));
  const auto sent = sending->sent();
  EXPECT_EQ(sent.size(), fired);
  auto runs = run(cron_repo->list_runs());
  ASSERT_TRUE(runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& job = made[i].job;
    const auto row = row_of(job.id);
    ASSERT_TRUE(row.has_value());
    // The booked case was prepared with a run count but no status, so a status here would show
    // that the start had recorded the run a second time.
    EXPECT_EQ(row->last_status, c.booked ? std::nullopt : std::optional<std::string>("ok"));
    // One in each case, by three ways: settled from the record (0 to 1), fired anew (0 to 1), or
    // left at the 1 that was already written.
    EXPECT_EQ(row->run_count, 1);
    const auto sends =
        std::ranges::count_if(sent, [&](const auto& s) { return s.conversation_id == made[i].conversation; });
    EXPECT_EQ(sends, c.fired ? 1 : 0);
    // Just the one-off left as it was is finished by its run. The one that was given another time
    // stays enabled and armed for it.
    if (c.one_off && c.edit.empty()) {
      EXPECT_FALSE(row->enabled);
      EXPECT_FALSE(scheduler->has_timer(job.id));
    } else {
      EXPECT_TRUE(row->enabled);
      ASSERT_TRUE(row->next_run_at.has_value());
      // The settled jobs were still marked due a minute ago, so a time in the future shows that
      // the start also moved them on.
      EXPECT_GT(*row->next_run_at, now_ms());
      EXPECT_TRUE(scheduler->has_timer(job.id));
    }
    // One trigger card for a run the start recorded (a fired job's run
    // leaves its own), none made up for a run whose outcome was written.
    auto cards = run(conversations->list_artifacts(made[i].conversation));
    ASSERT_TRUE(cards);
    EXPECT_EQ(cards->size(), c.booked ? 0u : 1u);
    // A settled run's record stays for its turn's end; a run never sent
    // leaves none.
    const auto kept =
        std::ranges::count_if(*runs, [&](const auto& r) { return r.message_id == made[i].run_id; });
    EXPECT_EQ(kept, c.recorded && c.prompt ? 1 : 0);
    // The log line belongs to a run that the start booked from its record. A fired job and a run
    // booked before the stop must not produce it.
    EXPECT_EQ(log.count(fmt::format("Cron job's run was sent before the stop; recorded as run, not run again "
                                    "job_id={}",
                                    job.id)),
              c.recorded && c.prompt && !c.booked ? 1 : 0);
  }
}

// A run's outcome and its record's Booked step commit together. A fault
// after the outcome's write on the job (a trigger refusing the record's
// step, as a crash there would leave it) keeps neither; the next start then
// records the run from its record exactly once: run count one, one trigger
// card, no second send; a one-off switched off.
TEST_F(CronServiceTest, AFaultBetweenARunsOutcomeAndItsRecordLeavesTheRunToBeRecordedOnceByTheStart) {
  // Both rounds share one database, and each has its own conversation so that cards and messages
  // can be counted apart.
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "a timed one-off run" : "a run-now");
    const std::string bound = timed ? "c-timed" : "c-now";
    add_conversation(bound);
    // In SQLite, RAISE(ABORT) undoes just the statement it stops. The job's outcome, written by an
    // earlier statement, disappears only if both are in one transaction that is rolled back, and
    // that is what the test checks.
    ASSERT_TRUE(database->execute(
        "CREATE TRIGGER refuse_booking BEFORE UPDATE OF booked ON cron_runs BEGIN SELECT RAISE(ABORT, "
        "'disk I/O error'); END"));
    // The recorder still holds the events of the previous round, and the wait below would be
    // satisfied by one of those.
    events->clear();
    build(false);
    CronJob job;
    if (timed) {
      // One second in the past, so the timer fires it as soon as it is armed.
      job = create(acron::CronScheduleAt{now_ms() - 1000, {}}, bound);
    } else {
      job = create(acron::CronScheduleEvery{kHour, {}}, bound);
      // The interval of an hour keeps the timer out of it, so the one send counted below comes
      // from this call.
      auto started = run(service->run_now(job.id));
      ASSERT_TRUE(started) << started.error().to_string();
    }
    // The event is sent although the booking was refused, so it can serve as the sign that the run
    // is over. What was stored has to be read from the row.
    ASSERT_TRUE(wait_until([&] { return !events->named("cron.job-executed").empty(); }));
    EXPECT_EQ(sending->sent().size(), 1u);
    // Nothing of the outcome is stored, and the record still asks for it.
    auto left = row_of(job.id);
    ASSERT_TRUE(left.has_value());
    // Count, status and, for the one-off, the switching off belong to one write, so all three must
    // still be as before the run.
    EXPECT_EQ(left->run_count, 0);
    EXPECT_EQ(left->last_status, std::nullopt);
    EXPECT_TRUE(left->enabled);
    auto runs = run(cron_repo->list_runs());
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    // An unbooked record is what tells the next start that there is a run to settle.
    EXPECT_FALSE((*runs)[0].booked);
    // The trigger must be gone before the restart, or the start's own booking would be refused in
    // the same way.
    ASSERT_TRUE(database->execute("DROP TRIGGER refuse_booking"));
    // The prompt as the conversation stores an accepted send: under the
    // record's id.
    mirbex::db::MessageRow prompt;
    prompt.id = (*runs)[0].message_id;
    prompt.conversation_id = bound;
    prompt.type = "text";
    // The text comes from the request that was sent. It has to be read before build() below, which
    // replaces `sending` and its list with it.
    prompt.content = Json{{"content", sending->sent()[0].request.content}}.dump();
    prompt.position = mirbex::common::MessagePosition::Right;
    prompt.status = mirbex::common::MessageStatus::Finish;
    prompt.hidden = true;
    prompt.created_at = now_ms();
    ASSERT_TRUE(run(conversations->insert_message(prompt)));

    build(false);  // a new process
    // Cleared after the restart and before init(), so that the event waited for next is the one
    // from the start's settling.
    events->clear();
    run(service->init());
    ASSERT_TRUE(wait_until([&] { return !events->named("cron.job-executed").empty(); }));
    const auto row = row_of(job.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->run_count, 1);
    EXPECT_EQ(row->last_status, std::optional<std::string>("ok"));
    // Not fired again: a one-off is off, a recurring job waits for its next
    // time.
    EXPECT_EQ(row->enabled, !timed);
    EXPECT_EQ(scheduler->has_timer(job.id), !timed);
    if (!timed) {
      // The next time is counted from about now. Half an hour is left as slack and still rules out
      // a job that was left due or set to run again at once.
      EXPECT_GT(row->next_run_at.value_or(0), now_ms() + kHour / 2);
    }
    // `sending` is new since the restart, so an empty list means that the start recorded the run
    // without sending its prompt again.
    EXPECT_TRUE(sending->sent().empty());
    auto cards = run(conversations->list_artifacts(bound));
    ASSERT_TRUE(cards);
    EXPECT_EQ(cards->size(), 1u);
    runs = run(cron_repo->list_runs());
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);  // booked now; its turn's end is the continuation's
    EXPECT_TRUE((*runs)[0].booked);
    // A second start finds the outcome written and records nothing more.
    build(false);
    events->clear();
    // No wait is needed here: settling is part of init(), so a second recording would already show
    // when it returns.
    run(service->init());
    EXPECT_EQ(row_of(job.id)->run_count, 1);
    EXPECT_TRUE(events->named("cron.job-executed").empty());
    EXPECT_EQ(run(conversations->list_artifacts(bound))->size(), 1u);
    // The record would otherwise stay for the end of a turn that does not come. Removed here, it
    // leaves the second round with the single record it expects.
    ASSERT_TRUE(run(cron_repo->remove_run((*runs)[0].message_id)));
  }
}

// The whole path of a timed run, from the timer through the executor to the stored outcome and the
// events.
TEST_F(CronServiceTest, TimedOneOffRunIsRecordedAndSwitchedOff) {
  add_conversation("c1");
  const auto job = create(acron::CronScheduleAt{now_ms() - 1000, {}});
  ASSERT_TRUE(wait_until([&] { return !events->named("cron.job-executed").empty(); }));
  const auto executed = events->named("cron.job-executed");
  // The payload is compared as a whole, so a successful run must not carry an "error" key.
  EXPECT_EQ(executed[0].data.dump(), Json({{"job_id", job.id}, {"status", "ok"}}).dump());
  EXPECT_EQ(executed[0].owner_id, std::optional<std::string>("u1"));
  EXPECT_EQ(sending->sent().size(), 1u);
  // The row is read as soon as the executed event is seen, so the outcome has to be stored before
  // the event goes out. The other order would make this test fail now and then.
  const auto row = row_of(job.id);
  EXPECT_EQ(row->last_status, std::optional<std::string>("ok"));
  EXPECT_EQ(row->run_count, 1);
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->next_run_at, std::nullopt);
  EXPECT_FALSE(scheduler->has_timer(job.id));
  const auto updated = events->named("cron.job-updated");
  ASSERT_FALSE(updated.empty());
  // The last update announced is the one that switches the job off, so a client that follows the
  // events ends with the right state.
  EXPECT_EQ(updated.back().data["enabled"], false);
}

TEST_F(CronServiceTest, FailedRunKeepsItsMessageUntilASuccess) {
  add_conversation("c1");
  const auto job = create(acron::CronScheduleEvery{kHour, {}});
  // Applies to the next send alone, so the first tick fails and the second goes through without
  // any resetting.
  sending->fail_next_send(mirbex::conversation::ConversationError::bad_request("boom"));
  // Ticks are called directly: the run is over when the call returns, and the job's own timer is
  // an hour away.
  run(service->tick(job.id));
  auto row = row_of(job.id);
  EXPECT_EQ(row->last_status, std::optional<std::string>("error"));
  // The stored error is the full text with the prefix of its kind, "Bad request: " before "boom",
  // and the event carries the same words.
  EXPECT_EQ(row->last_error, std::optional<std::string>("Bad request: boom"));
  EXPECT_EQ(events->named("cron.job-executed").back().data["error"], "Bad request: boom");
  // Taken just before the second run, so the next time can be checked against the moment of that
  // run and not of the first.
  const auto before = now_ms();
  run(service->tick(job.id));
  row = row_of(job.id);
  EXPECT_EQ(row->last_status, std::optional<std::string>("ok"));
  EXPECT_EQ(row->last_error, std::nullopt);
  // The failed run counts as a run as well, so the success brings the number to two.
  EXPECT_EQ(row->run_count, 2);
  // A recurring job gets its next run from the end of the run.
  EXPECT_GE(*row->next_run_at, before + kHour);
  EXPECT_TRUE(scheduler->has_timer(job.id));
}

TEST_F(CronServiceTest, BusyConversationRetriedThreeTimesThenSkipped) {
  add_conversation("c1");
  build(false, [](JobExecutorContext&, CronServiceDeps& deps) {
    // Four attempts are needed before the job gives up, so the pause between them is cut to 40
    // milliseconds to keep the test short.
    deps.busy_retry_delay = std::chrono::milliseconds(40);
  });
  // Held until the end of the test, so each attempt finds the conversation busy. Were the claim
  // dropped earlier, a retry would get through.
  auto claim = runtime_state->try_claim_turn("c1", "turn-1");
  ASSERT_TRUE(claim.has_value());
  mirbex::common::testing::LogCapture log("mirbex_cron::executor");
  const auto job = create(acron::CronScheduleAt{now_ms() - 1000, {}});
  ASSERT_TRUE(wait_until([&] { return !events->named("cron.job-executed").empty(); }));
  const auto executed = events->named("cron.job-executed");
  // The three retries announce nothing. There is one event, for the final result.
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].data["status"], "skipped");
  // Four times busy is the first attempt plus the three retries allowed by the default max_retries
  // of 3. The first three each schedule another attempt, the fourth finds the allowance used up.
  EXPECT_EQ(log.count("Cron target conversation already has an active turn; scheduling retry"), 4);
  EXPECT_EQ(log.count("Conversation busy, scheduling retry"), 3);
  EXPECT_EQ(log.count("Max retries exceeded, skipping"), 1);
  EXPECT_EQ(sending->sent().size(), 0u);
  const auto row = row_of(job.id);
  EXPECT_EQ(row->last_status, std::optional<std::string>("skipped"));
  // The retry count goes back to zero for the job's next time, and a skipped run does not add to
  // the run count.
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_EQ(row->run_count, 0);
}

TEST_F(CronServiceTest, ChangedWhileItsTimerWaitsFiresOnTheNewTime) {
  add_conversation("c1");
  // Armed an hour ahead first. If the update did not replace that timer, the wait below would run
  // out without an event.
  const auto job = create(acron::CronScheduleAt{now_ms() + kHour, {}});
  acron::UpdateCronJobRequest soon;
  soon.schedule = acron::CronScheduleAt{now_ms() + 100, {}};
  ASSERT_TRUE(run(service->update_job(job.id, soon)).has_value());
  ASSERT_TRUE(wait_until([&] { return !events->named("cron.job-executed").empty(); }));
  // One send, so the time that was replaced did not fire as well.
  EXPECT_EQ(sending->sent().size(), 1u);
}

// A skill lives in three places, the job's row, a file in the data folder and the suggestion cards
// in conversations, and saving or deleting has to keep them in step.
TEST_F(CronServiceTest, SavedSkillsAndTheirSuggestions) {
  add_conversation("c1");
  add_conversation("c2");
  const auto job = create(acron::CronScheduleEvery{kHour, {}});
  EXPECT_FALSE(run(service->has_skill(job.id)).value());
  // One card still pending and one already saved, in different conversations, so the update has to
  // find the cards by their job and not by the conversation the job is bound to.
  for (const auto& [conversation, status] :
       {std::pair{std::string("c1"), mirbex::common::ConversationArtifactStatus::Pending},
        std::pair{std::string("c2"), mirbex::common::ConversationArtifactStatus::Saved}}) {
    auto card = build_skill_suggest_artifact(conversation, job.id, "n", "d", "s", now_ms());
    card.status = status;
    ASSERT_TRUE(run(conversations->upsert_artifact(card)).has_value());
  }
  ASSERT_TRUE(run(service->save_skill(job.id, "  Summarise the inbox.  ")).has_value());
  // The row keeps the text as given, outer blanks included, while the file checked below has them
  // trimmed.
  EXPECT_EQ(row_of(job.id)->skill_content, std::optional<std::string>("  Summarise the inbox.  "));
  auto text = run(read_skill_content(data_dir(), job.id)).value();
  ASSERT_TRUE(text.has_value());
  // The description in the file's header is made from the job's name, which is "job" for all jobs
  // of the fixture.
  EXPECT_NE(text->find("description: Saved cron skill for job\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\n\nSummarise the inbox."));
  // Both cards are announced as saved, including the one that already had that status.
  const auto cards = events->named("conversation.artifact");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].data["status"], "saved");
  EXPECT_EQ(cards[1].data["status"], "saved");
  EXPECT_TRUE(run(service->has_skill(job.id)).value());

  // A text that reads as a placeholder is refused.
  EXPECT_EQ(run(service->save_skill(job.id, "Fill in later")).error().text(),
            "content appears to be placeholder text");
  // A text the run could never read back (the generated file adds its frame) is refused.
  EXPECT_EQ(run(service->save_skill(job.id, std::string(600 * 1024, 'x'))).error().text(),
            "content is too large (at most 512 KiB)");
  ASSERT_TRUE(run(service->delete_skill(job.id)).has_value());
  // Deleting clears the file and the column. A column left filled would bring the file back at the
  // next run, as the test after this one shows.
  EXPECT_FALSE(run(service->has_skill(job.id)).value());
  EXPECT_EQ(row_of(job.id)->skill_content, std::nullopt);
  // A missing job is an error here and not the answer "has no skill".
  EXPECT_EQ(run(service->has_skill("cron_missing")).error().kind(), CronError::Kind::JobNotFound);
}

TEST_F(CronServiceTest, LegacySkillTextIsWrittenBeforeARun) {
  add_conversation("c1");
  const auto job = create(acron::CronScheduleEvery{kHour, {}});
  mirbex::db::UpdateCronJobParams params;
  // The text goes into the row through the repository and not through save_skill(), so there is a
  // skill in the database but no file for it.
  params.skill_content = mirbex::common::record::TriState<std::string>(std::string("Check the build."));
  ASSERT_TRUE(run(cron_repo->update(job.id, params)).has_value());
  run(service->tick(job.id));
  EXPECT_EQ(sending->sent().size(), 1u);
  // The file was not there before the tick, so the run must have written it from the row.
  auto text = run(read_skill_content(data_dir(), job.id)).value();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Check the build."), std::string::npos);
}

// A job has no owner column to go by here: ownership follows from the user of the conversation it
// is bound to.
TEST_F(CronServiceTest, JobsBelongToTheirConversationsOwner) {
  add_conversation("c1", "u1");
  const auto mine = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  const auto loose = create(acron::CronScheduleEvery{kHour, {}}, "");
  EXPECT_TRUE(run(service->visible_to(mine, "u1")));
  EXPECT_FALSE(run(service->visible_to(mine, "u2")));
  // Without a conversation there is nobody to match, so the job is hidden even from the user who
  // could have made it.
  EXPECT_FALSE(run(service->visible_to(loose, "u1")));
  // A job without a conversation is announced to nobody in normal mode.
  EXPECT_EQ(events->named("cron.job-created")[1].owner_id, std::optional<std::string>(""));
  // The same job in the same database, with the service rebuilt in local mode: there the missing
  // owner no longer hides it.
  build(true);
  EXPECT_TRUE(run(service->visible_to(loose, "u1")));
}

// Four jobs: a recurring one, a one-off, one without a conversation, and one whose time is still
// ahead and which must be left alone.
TEST_F(CronServiceTest, ResumeRecordsMissedRunsWithoutRunningThem) {
  add_conversation("c1");
  const auto every = create(acron::CronScheduleEvery{kHour, {}});
  const auto once = create(acron::CronScheduleAt{now_ms() + kHour, {}});
  const auto loose = create(acron::CronScheduleEvery{kHour, {}}, "");
  const auto ahead = create(acron::CronScheduleEvery{kHour, {}});
  for (const auto& id : {every.id, once.id, loose.id}) {
    mirbex::db::UpdateCronJobParams params;
    // Half an hour in the past, written to the database alone. The timers still stand at their old
    // times, as they would after a machine slept through the due time.
    params.next_run_at = mirbex::common::record::TriState<std::int64_t>(now_ms() - 1'800'000);
    ASSERT_TRUE(run(cron_repo->update(id, params)).has_value());
  }
  events->clear();
  const auto before = now_ms();
  run(service->handle_system_resume());
  EXPECT_TRUE(sending->sent().empty());
  auto row = row_of(every.id);
  EXPECT_EQ(row->last_status, std::optional<std::string>("missed"));
  EXPECT_EQ(row->run_count, 0);
  // Counted from the resume and not from the missed time. From the missed time it would be half an
  // hour ahead (minus 30 minutes plus 60) and fail this check.
  EXPECT_GE(*row->next_run_at, before + kHour);
  EXPECT_TRUE(scheduler->has_timer(every.id));
  // A missed one-off has no further time, so it is switched off and disarmed without having run.
  row = row_of(once.id);
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->next_run_at, std::nullopt);
  EXPECT_FALSE(scheduler->has_timer(once.id));
  EXPECT_EQ(row_of(loose.id)->last_status, std::optional<std::string>("missed"));
  EXPECT_EQ(row_of(ahead.id)->last_status, std::nullopt);
  EXPECT_TRUE(scheduler->has_timer(ahead.id));
  std::size_t missed = 0;
  // Other statuses are left out of the sum, so a job that was run in spite of the resume would not
  // hide among the missed ones.
  for (const auto& m : events->named("cron.job-executed")) missed += m.data["status"] == "missed" ? 1 : 0;
  EXPECT_EQ(missed, 3u);
  // One notice per missed job with a conversation (the loose one has none).
  auto notices = database->query_scalar<std::int64_t>(
      "SELECT count(*) FROM messages WHERE conversation_id = 'c1' AND type = 'tips' AND position = 'center' "
      "AND "
      "content = ?",
      std::string(
          R"({"content":"Scheduled task \"job\" was missed while the system was unavailable. It was not run )"
          R"(automatically.","type":"warning"})"));
  // The query compares the whole stored content, so the wording and the order of the JSON keys are
  // part of the check.
  ASSERT_TRUE(notices.has_value());
  EXPECT_EQ(notices->value_or(0), 2);
  // Each stored notice is also sent out live, so an open window shows it without loading the
  // conversation again.
  EXPECT_EQ(events->named("message.stream").size(), 2u);
}

// The resume's "message.stream" (by conversation) and "cron.job-executed"
// (by job) events, in the order sent.
std::vector<std::string> resume_events(const EventRecorder& events) {
  // Keeps the two kinds of event whose relative order matters and drops the rest. As short strings
  // they can be compared with an expected list in one step.
  std::vector<std::string> out;
  for (const auto& m : events.all()) {
    if (m.name == "message.stream") out.push_back("stream " + m.data["conversation_id"].get<std::string>());
    if (m.name == "cron.job-executed")
      out.push_back("executed " + m.data["job_id"].get<std::string>() + " " +
                    m.data["status"].get<std::string>());
  }
  return out;
}

// A batch of missed runs that cannot be stored in one go is written job by
// job: nothing is lost, nothing is stored twice, the events keep their order,
// and only the job whose write fails is logged as failing.
TEST_F(CronServiceTest, ResumeLosesNothingWhenABatchCannotBeWritten) {
  struct Case {
    const char* name;
    bool refuse_batches;     // the database refuses the batch
    bool notice_goes_wrong;  // the middle job's conversation is gone, so its notice fails
  };
  const Case cases[] = {
      {"stored together", false, false},
      {"batch refused", true, false},
      {"one notice fails", false, true},
  };
  // Numbers the conversations, so each round has one of its own and the notices of earlier rounds
  // are not counted again.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conversation = "conv-" + std::to_string(index++);
    add_conversation(conversation);
    const auto every = create(acron::CronScheduleEvery{kHour, {}}, conversation);
    auto middle = create(acron::CronScheduleCron{"0 9 * * *", {}, {}}, conversation);
    const auto once = create(acron::CronScheduleAt{now_ms() + kHour, {}}, conversation);
    for (const auto& id : {every.id, middle.id, once.id}) {
      mirbex::db::UpdateCronJobParams params;
      params.next_run_at = mirbex::common::record::TriState<std::int64_t>(now_ms() - 1'800'000);
      // No conversation has this id, so the notice for the middle job cannot be stored. It shares
      // a batch with two sound jobs, and one bad write is enough to refuse them all.
      if (c.notice_goes_wrong && id == middle.id) params.conversation_id = "gone";
      ASSERT_TRUE(run(cron_repo->update(id, params)).has_value());
    }
    cron_repo->fail_missed_batches = c.refuse_batches;
    // The repository is shared by all rounds, so the counter starts again for each.
    cron_repo->missed_batches = 0;
    events->clear();
    // Subscribed before the resume, as a subscriber that comes later would miss what was published
    // before it.
    auto bus = runtime_state->events().subscribe();
    mirbex::common::testing::LogCapture log("mirbex_cron");
    const auto before = now_ms();
    run(service->handle_system_resume());
    cron_repo->fail_missed_batches = false;

    // One batch is asked for in each round. The writing job by job after a refusal goes through
    // other calls and does not try the batch again.
    EXPECT_EQ(cron_repo->missed_batches.load(), 1);
    // The two failing rounds reach the same fallback by different ways: one through the switch in
    // the test's repository, the other through the database itself.
    EXPECT_EQ(log.count("Resume: missed jobs not written together, writing them one by one jobs=3"),
              c.refuse_batches || c.notice_goes_wrong ? 1 : 0);
    EXPECT_EQ(log.count("Resume: missed job detected"), 3);
    EXPECT_EQ(log.count("Failed to persist missed-job tips message job_id=" + middle.id),
              c.notice_goes_wrong ? 1 : 0);
    // In the fallback the status and the next time are separate writes. None of them may fail, not
    // even for the job whose notice did.
    EXPECT_EQ(log.count("Failed to mark"), 0);
    EXPECT_EQ(log.count("Failed to reschedule"), 0);
    EXPECT_EQ(log.count("Failed to disable"), 0);
    for (const auto& id : {every.id, middle.id, once.id}) {
      const auto row = row_of(id);
      // The middle job is marked missed although its notice was lost: the job's own state does not
      // depend on the message about it.
      EXPECT_EQ(row->last_status, std::optional<std::string>("missed")) << id;
      EXPECT_EQ(row->last_error, std::nullopt) << id;
      EXPECT_EQ(row->run_count, 0) << id;
    }
    EXPECT_GE(*row_of(every.id)->next_run_at, before + kHour);
    // Just later than the resume, with no fixed distance, because the next nine o'clock can be
    // anything from moments to a day away.
    EXPECT_GT(*row_of(middle.id)->next_run_at, before);
    EXPECT_TRUE(scheduler->has_timer(every.id));
    EXPECT_TRUE(scheduler->has_timer(middle.id));
    EXPECT_FALSE(row_of(once.id)->enabled);
    EXPECT_EQ(row_of(once.id)->next_run_at, std::nullopt);
    EXPECT_FALSE(scheduler->has_timer(once.id));

    // One notice per job whose conversation is there, each published once
    // as the row that was stored.
    auto stored = database->fetch_all(
        "SELECT id FROM messages WHERE conversation_id = ? AND type = 'tips' ORDER BY created_at, rowid",
        [](const mirbex::db::Row& r) { return r.get<std::string>("id"); }, conversation);
    ASSERT_TRUE(stored.has_value());
    // A refused batch that had left part of itself behind would show up here as more than three.
    EXPECT_EQ(stored->size(), c.notice_goes_wrong ? 2u : 3u);
    std::vector<std::string> published;
    // Empties the subscription without waiting. No item means that nothing more was published,
    // while an item holding an error would mean that the stream itself had a fault.
    while (auto item = bus.try_recv()) {
      ASSERT_TRUE(item->has_value());
      if (const auto* upserted = std::get_if<mirbex::conversation::event::MessageUpserted>(&(*item)->event))
        published.push_back(upserted->row.id);
    }
    // The same ids in the same order, so nothing was published twice, left out, or published for a
    // row that a refused batch took back.
    EXPECT_EQ(published, *stored);

    // Per job the notice comes before its executed event, and jobs follow their creation. With the
    // middle notice lost the list has five entries, and the middle job still gets its event.
    std::vector<std::string> expected{"stream " + conversation, "executed " + every.id + " missed"};
    if (!c.notice_goes_wrong) expected.push_back("stream " + conversation);
    expected.push_back("executed " + middle.id + " missed");
    expected.push_back("stream " + conversation);
    expected.push_back("executed " + once.id + " missed");
    EXPECT_EQ(resume_events(*events), expected);
  }
}

// More missed jobs than one batch holds: every one is handled, in the order
// stored, across the batches.
TEST_F(CronServiceTest, ResumeHandlesMissedJobsBatchAfterBatchInOrder) {
  add_conversation("c1");
  // Three more than one batch holds, so the work needs a full batch and a second one with the
  // remainder.
  const std::int64_t jobs = static_cast<std::int64_t>(kResumeBatchJobs) + 3;
  // Written by SQL, past the service, so the jobs have no timers and no created events. Ids are
  // padded to four digits so that their order as text is their order as numbers, and each is due
  // one second after the epoch.
  ASSERT_TRUE(database->execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
      "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
      "execution_mode, conversation_id, agent_type, created_by, created_at, updated_at, next_run_at) "
      "SELECT printf('job-%04d', i), 'job ' || i, 1, 'every', '60000', 'hello', 'existing', "
      "CASE WHEN i % 2 = 0 THEN 'c1' ELSE '' END, 'acp', 'user', i, i, 1000 FROM n",
      jobs));
  run(service->handle_system_resume());
  EXPECT_EQ(cron_repo->missed_batches.load(), 2);
  auto missed = database->query_scalar<std::int64_t>(
      "SELECT count(*) FROM cron_jobs WHERE last_status = 'missed' AND next_run_at > 1000");
  EXPECT_EQ(missed.value().value_or(0), jobs);
  auto notices = database->query_scalar<std::int64_t>("SELECT count(*) FROM messages WHERE type = 'tips'");
  // The even numbers are bound to c1 and start at 0, so they are half of the jobs rounded up: for
  // 5 jobs these are 0, 2 and 4, and (5 + 1) / 2 is 3.
  EXPECT_EQ(notices.value().value_or(0), (jobs + 1) / 2);
  // None of the jobs had a timer before, so this number shows that each was armed by the resume.
  EXPECT_EQ(scheduler->size(), static_cast<std::size_t>(jobs));
  std::vector<std::string> executed;
  for (const auto& m : events->named("cron.job-executed"))
    executed.push_back(m.data["job_id"].get<std::string>());
  ASSERT_EQ(executed.size(), static_cast<std::size_t>(jobs));
  // Sorted ids across the whole list mean that the second batch did not overtake the first and
  // that order held inside each.
  EXPECT_TRUE(std::is_sorted(executed.begin(), executed.end()));
  EXPECT_EQ(events->named("message.stream").size(), static_cast<std::size_t>((jobs + 1) / 2));
}

// What holds a job's run open when the resume comes: its timed run under way
// (held before its tick until released), a retry after it found its
// conversation busy (armed an hour on), or nothing (the run was missed).
enum class RunHeld { Running, BusyRetry, Missed };

struct ResumeCase {
  // Read as a description here and turned into the test's name at the bottom, so two cases must
  // not come down to the same letters.
  const char* what;
  bool one_off;
  RunHeld held;
};

class ResumeWithARunInFlight : public CronServiceTest, public ::testing::WithParamInterface<ResumeCase> {
 protected:
  std::int64_t notices_in(const std::string& conversation_id) {
    auto count = database->query_scalar<std::int64_t>(
        "SELECT count(*) FROM messages WHERE conversation_id = ? AND type = 'tips'", conversation_id);
    return count.value().value_or(0);
  }
  // Returned as a list and not as a flag, so a test can tell one event from two and see their
  // order.
  std::vector<std::string> statuses_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& m : events->named("cron.job-executed"))
      if (m.data["job_id"] == id) out.push_back(m.data["status"].get<std::string>());
    return out;
  }
  // Puts the due time half an hour back in the row. With `arm` the scheduler is told too and
  // starts the job at once; without it the old timer stands and the job looks slept through.
  void make_due(const CronJob& job, bool arm) {
    CronJob due = job;
    due.next_run_at = now_ms() - 1'800'000;
    mirbex::db::UpdateCronJobParams params;
    params.next_run_at = mirbex::common::record::TriState<std::int64_t>(*due.next_run_at);
    ASSERT_TRUE(run(cron_repo->update(job.id, params)).has_value());
    if (arm) scheduler->schedule_job(due);
  }
};

TEST_P(ResumeWithARunInFlight, LeavesARunUnderWayAloneAndStillTellsAMissedOne) {
  const auto& c = GetParam();
  // Set before anything is armed, so the first tick is sure to meet a closed gate. In the other
  // cases the gate stays open and has no effect.
  first_run->closed = c.held == RunHeld::Running;
  build(false,
        [](JobExecutorContext&, CronServiceDeps& deps) { deps.busy_retry_delay = std::chrono::hours(1); });
  add_conversation("c1");
  add_conversation("c2");
  // Optional, because just one kind of case needs the claim, and because resetting it is how the
  // test frees the conversation later.
  std::optional<std::expected<mirbex::conversation::TurnClaim, mirbex::conversation::ConversationError>>
      claim;
  if (c.held == RunHeld::BusyRetry) {
    // Claimed before the job is made due, so that its first attempt is certain to find the
    // conversation busy.
    claim.emplace(runtime_state->try_claim_turn("c1", "turn-1"));
    ASSERT_TRUE(claim->has_value());
  }
  const auto job = c.one_off ? create(acron::CronScheduleAt{now_ms() + kHour, {}}, "c1")
                             : create(acron::CronScheduleEvery{kHour, {}}, "c1");
  // Another job, whose run came while the system slept and never started.
  const auto missed = create(acron::CronScheduleEvery{kHour, {}}, "c2");
  // Wrapped, because an assertion that fails inside the helper leaves the helper alone and the
  // test would go on with a job that is not due.
  ASSERT_NO_FATAL_FAILURE(make_due(missed, false));
  ASSERT_NO_FATAL_FAILURE(make_due(job, c.held != RunHeld::Missed));
  if (c.held == RunHeld::Running) {
    // The other job was not armed, so the one running is the job under test, and it is held at the
    // gate before its tick.
    ASSERT_TRUE(wait_until([&] { return scheduler->running() == 1; }));
  }
  if (c.held == RunHeld::BusyRetry) {
    // The retry must be stored and the attempt's worker finished. A resume in between would meet a
    // run still going on and test the wrong case.
    ASSERT_TRUE(wait_until([&] { return row_of(job.id)->retry_count == 1 && scheduler->running() == 0; }));
  }
  events->clear();

  run(service->handle_system_resume());

  // The second job is the control: whatever holds the first one open, a run that was truly missed
  // is still told exactly once.
  EXPECT_EQ(row_of(missed.id)->last_status, std::optional<std::string>("missed"));
  EXPECT_EQ(statuses_of(missed.id), std::vector<std::string>{"missed"});
  EXPECT_EQ(notices_in("c2"), 1);
  auto row = row_of(job.id);
  // Nothing held this job, so it gets the same treatment as the control, and there is no run left
  // to let finish.
  if (c.held == RunHeld::Missed) {
    EXPECT_EQ(row->last_status, std::optional<std::string>("missed"));
    EXPECT_EQ(statuses_of(job.id), std::vector<std::string>{"missed"});
    EXPECT_EQ(notices_in("c1"), 1);
    EXPECT_EQ(row->enabled, !c.one_off);
    EXPECT_TRUE(sending->sent().empty());
    return;
  }
  // No status yet and no event: the resume must not write a result over a run that has still to
  // deliver its own.
  EXPECT_EQ(row->last_status, std::nullopt);
  EXPECT_TRUE(row->enabled);
  EXPECT_TRUE(statuses_of(job.id).empty());
  EXPECT_EQ(notices_in("c1"), 0);
  // The run's own timers stay: the retry, or a recurring job's next time
  // armed as its run started (a running one-off has none).
  EXPECT_EQ(scheduler->has_timer(job.id), c.held == RunHeld::BusyRetry || !c.one_off);

  if (c.held == RunHeld::Running) {
    first_run->open.set();
    // The event alone is not enough, so the test also waits until the worker is free and the run
    // has nothing more to write.
    ASSERT_TRUE(wait_until([&] { return !statuses_of(job.id).empty() && scheduler->running() == 0; }));
  } else {
    // Frees the conversation, so the retry can send.
    claim.reset();
    // The retry's run, as its timer starts it.
    run(service->tick(job.id));
  }
  // One result for the whole story: "missed" does not come before it and no second "ok" comes
  // after.
  EXPECT_EQ(statuses_of(job.id), std::vector<std::string>{"ok"});
  EXPECT_EQ(sending->sent().size(), 1u);
  row = row_of(job.id);
  EXPECT_EQ(row->last_status, std::optional<std::string>("ok"));
  // The busy attempt is not counted, so the retry that got through makes it one, and the retry
  // count goes back to zero.
  EXPECT_EQ(row->run_count, 1);
  EXPECT_EQ(row->retry_count, 0);
  // A one-off is switched off by its run; a recurring job moves on.
  EXPECT_EQ(row->enabled, !c.one_off);
  if (!c.one_off) {
    EXPECT_GT(row->next_run_at.value_or(0), now_ms());
  }
}

// A run-now under way when the resume comes (sent, its turn not yet ended:
// its record in flight) of a job whose timed run came while the system
// slept: the job is not told missed (no notice, no "missed" status or
// event), its schedule moves on, and the run-now's own outcome stands.
TEST_F(CronServiceTest, ResumeLeavesAJobWhoseRunNowIsUnderWayUntoldAndMovesItOn) {
  add_conversation("c1");
  const auto job = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  mirbex::db::UpdateCronJobParams due;
  due.next_run_at = mirbex::common::record::TriState<std::int64_t>(now_ms() - 1'800'000);
  ASSERT_TRUE(run(cron_repo->update(job.id, due)).has_value());
  // Takes the timer away, so that the send counted here comes from run_now() alone and a timer
  // found at the end must have been set by the resume.
  scheduler->cancel_job(job.id);
  auto started = run(service->run_now(job.id));
  ASSERT_TRUE(started) << started.error().to_string();
  // The event means that the outcome is booked. The turn it started is still open, which is what
  // the record checked next stands for.
  ASSERT_TRUE(wait_until([&] { return !events->named("cron.job-executed").empty(); }));
  auto runs = run(cron_repo->list_runs());
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);  // its turn has not ended
  // A run-now has no due time in its record, which sets it apart from a timed run and its claim on
  // the job's schedule.
  EXPECT_FALSE((*runs)[0].due_at.has_value());
  events->clear();

  const auto before = now_ms();
  run(service->handle_system_resume());

  const auto row = row_of(job.id);
  // Still the run-now's own result. Had the resume taken the job for missed, the status would have
  // been overwritten.
  EXPECT_EQ(row->last_status, std::optional<std::string>("ok"));
  EXPECT_EQ(row->run_count, 1);
  EXPECT_TRUE(events->named("cron.job-executed").empty());
  auto notices = database->query_scalar<std::int64_t>("SELECT count(*) FROM messages WHERE type = 'tips'");
  EXPECT_EQ(notices.value().value_or(0), 0);
  // An hour from the resume, with a second of slack. The old due time plus an hour would be just
  // half an hour ahead and fail.
  EXPECT_GE(row->next_run_at.value_or(0), before + kHour - 1000);
  EXPECT_TRUE(scheduler->has_timer(job.id));
  // Still the one message from run_now(): the time that passed during sleep was not made up for.
  EXPECT_EQ(sending->sent().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeWithARunInFlight,
    ::testing::Values(ResumeCase{"a recurring job running", false, RunHeld::Running},
                      ResumeCase{"a one-off job running", true, RunHeld::Running},
                      ResumeCase{"a one-off job held for a busy retry", true, RunHeld::BusyRetry},
                      ResumeCase{"a recurring job held for a busy retry", false, RunHeld::BusyRetry},
                      ResumeCase{"a recurring job missed while the system slept", false, RunHeld::Missed},
                      ResumeCase{"a one-off job missed while the system slept", true, RunHeld::Missed}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) {
      // Test names in this framework take letters, digits and underscores, so blanks and hyphens
      // are dropped: "a one-off job running" becomes "aoneoffjobrunning".
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
      return name;
    });

}  // namespace cron_service_test

namespace cron_service_test {

// A job row whose agent_config is not JSON is left out of the list and
// reported for itself; the other jobs are listed.
TEST_F(CronServiceTest, AnUnreadableJobRowIsLeftOutOfTheListAndTheOthersAreListed) {
  add_conversation("c1");
  const auto kept = create(acron::CronScheduleEvery{kHour, std::string("hourly")});
  const auto broken = create(acron::CronScheduleEvery{kHour, std::string("hourly")});
  // Damaged by SQL after creation, since the service would not store such a text itself. The rest
  // of the row, its conversation included, stays readable.
  ASSERT_TRUE(
      database->execute("UPDATE cron_jobs SET agent_config = '{not json' WHERE id = '" + broken.id + "'"));
  auto listed = run(service->list_jobs(std::nullopt));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // One bad row must not fail the whole list, which would hide the sound jobs as well.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, kept.id);

  // Read by its id it is unreadable (no server fault), named by its id; to
  // another conversation it is missing.
  auto read = run(service->get_job(broken.id));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), CronError::Kind::JobUnreadable);
  // 422 and not 500: the request and the server are in order, it is the stored data that cannot be
  // used.
  EXPECT_EQ(read.error().to_api_error().status(), 422);
  EXPECT_EQ(read.error().to_api_error().public_message(), "cron job '" + broken.id + "' is unreadable");
  EXPECT_EQ(run(service->job_in_conversation("c1", broken.id)).error().kind(),
            CronError::Kind::JobUnreadable);
  // Where the job belongs is decided first, so a conversation that does not own it learns nothing
  // of its state, not even that it exists.
  EXPECT_EQ(run(service->job_in_conversation("c2", broken.id)).error().kind(), CronError::Kind::JobNotFound);
  // The binding can be read although the job as a whole cannot, so callers can still tell whose
  // job the broken row is.
  EXPECT_EQ(run(service->stored_conversation_of(broken.id)), std::optional<std::string>("c1"));
  EXPECT_EQ(run(service->stored_conversation_of("cron_none")), std::nullopt);
}

TEST_F(CronServiceTest, AUserHasAtMostTheCapOfJobsAndADeleteFreesAPlace) {
  // A cap of two, so that it is reached with few jobs. It is set through the extras, since the
  // dependencies are handed over when the service is built.
  build(false, [](JobExecutorContext&, CronServiceDeps& deps) { deps.max_jobs_per_user = 2; });
  add_conversation("c1", "u1");
  add_conversation("c1b", "u1");
  add_conversation("c2", "u2");
  const auto first = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  create(acron::CronScheduleEvery{kHour, {}}, "c1b");

  // The cap counts the user's jobs across conversations.
  for (const std::string conversation : {"c1", "c1b"}) {
    // Refused in both conversations, the one that holds the first job and the one that holds the
    // second, though each has just one job of its own.
    auto refused = run(service->add_job(request(acron::CronScheduleEvery{kHour, {}}, conversation)));
    ASSERT_FALSE(refused.has_value()) << conversation;
    EXPECT_EQ(refused.error().kind(), CronError::Kind::InvalidRequest);
    EXPECT_EQ(refused.error().to_api_error().status(), 400);
    EXPECT_EQ(refused.error().to_api_error().public_message(),
              "a user may have at most 2 cron jobs. Delete one before creating another.");
  }
  // The refusals left neither a row nor an event behind.
  EXPECT_EQ(job_count(), 2u);
  EXPECT_EQ(events->named("cron.job-created").size(), 2u);

  // Another user is not held by it.
  create(acron::CronScheduleEvery{kHour, {}}, "c2");
  EXPECT_EQ(job_count(), 3u);

  ASSERT_TRUE(run(service->remove_job(first.id)).has_value());
  // The place is free as soon as the delete has returned, so the count is taken from the stored
  // rows and not from a number kept since the start.
  const auto again = create(acron::CronScheduleEvery{kHour, {}}, "c1");
  EXPECT_TRUE(scheduler->has_timer(again.id));
  // With the new job the user is at two again, so the next one is refused as before.
  EXPECT_FALSE(run(service->add_job(request(acron::CronScheduleEvery{kHour, {}}, "c1"))).has_value());
}

TEST_F(CronServiceTest, InLocalModeTheCapCountsEveryJob) {
  build(true, [](JobExecutorContext&, CronServiceDeps& deps) { deps.max_jobs_per_user = 1; });
  // Bound to no conversation, so the job has no owner to be counted for. In local mode it fills
  // the cap of one all the same.
  create(acron::CronScheduleEvery{kHour, {}}, "");
  auto refused = run(service->add_job(request(acron::CronScheduleEvery{kHour, {}}, "")));
  ASSERT_FALSE(refused.has_value());
  // to_string() puts the kind of the error in front, while the public message in the test above is
  // the text after the colon alone.
  EXPECT_EQ(refused.error().to_string(),
            "Invalid cron request: a user may have at most 1 cron jobs. Delete one before creating another.");
  EXPECT_EQ(job_count(), 1u);
}

}  // namespace cron_service_test
