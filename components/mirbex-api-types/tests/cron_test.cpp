/*
 * Checks how cron schedules, cron job requests and cron job replies are read from and written to
 * JSON. Schedules come first because they are nested in the create and update requests and in the
 * job reply: a kind tag picks one of three shapes, at, every or cron, and decides which other
 * fields count. Inputs are paired with the expected JSON text or the exact error and passed to
 * check_reads. The reply test fills one job in two stages, first with the required parts and then
 * with the optional ones, and compares the text after each stage.
 */
#include "mirbex/api_types/cron.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::cron {
namespace {

using namespace testing;

// The kind tag may stand anywhere in an object, even after the fields it governs, but must be the
// first element of an array. Fields that belong to another shape are dropped: a cron schedule that
// also carries at_ms and every_ms is written back with just its kind and expr.
TEST(CronScheduleDto, Read) {
  // Array lengths in errors do not count the tag. ["cron"] is reported as length 0 of 3, and
  // ["every",1,null,3] as length 3, one more than the interval and description that shape takes.
  // An empty array has no tag at all, so it fails with a missing kind rather than a wrong length.
  // A bare string such as "every" is not accepted as a short form. A null description reads as
  // absent and is left out when written.
  const ReadCase cases[] = {
      text_case<CronScheduleDto>(R"({"kind":"every","every_ms":60000})",
                                 R"({"kind":"every","every_ms":60000})"),
      text_case<CronScheduleDto>(R"({"every_ms":60000,"description":null,"kind":"every"})",
                                 R"({"kind":"every","every_ms":60000})"),
      text_case<CronScheduleDto>(R"({"at_ms":-5,"kind":"at","description":"once"})",
                                 R"({"kind":"at","at_ms":-5,"description":"once"})"),
      text_case<CronScheduleDto>(R"({"kind":"cron","expr":"0 9 * * *","at_ms":1,"every_ms":2})",
                                 R"({"kind":"cron","expr":"0 9 * * *"})"),
      text_case<CronScheduleDto>(
          R"({"kind":"cron","expr":"0 9 * * *","tz":"Europe/Paris","description":"d"})",
          R"({"kind":"cron","expr":"0 9 * * *","tz":"Europe/Paris","description":"d"})"),
      text_case<CronScheduleDto>(R"(["cron","* * * * *"])", R"({"kind":"cron","expr":"* * * * *"})"),
      text_case<CronScheduleDto>(R"(["at",7,"d"])", R"({"kind":"at","at_ms":7,"description":"d"})"),
      text_case<CronScheduleDto>(R"(["cron"])",
                                 "error: invalid length 0, expected struct variant CronScheduleDto::Cron "
                                 "with 3 elements at line 1 column 8"),
      text_case<CronScheduleDto>(R"(["at"])",
                                 "error: invalid length 0, expected struct variant CronScheduleDto::At with "
                                 "2 elements at line 1 column 6"),
      text_case<CronScheduleDto>(
          R"(["every",1,null,3])",
          "error: invalid length 3, expected fewer elements in array at line 1 column 18"),
      text_case<CronScheduleDto>("[]", "error: missing field `kind` at line 1 column 2"),
      text_case<CronScheduleDto>(R"({"every_ms":1})", "error: missing field `kind` at line 1 column 14"),
      text_case<CronScheduleDto>(
          R"({"kind":"hourly"})",
          "error: unknown variant `hourly`, expected one of `at`, `every`, `cron` at line 1 "
          "column 16"),
      text_case<CronScheduleDto>(
          R"({"kind":"At","at_ms":1})",
          "error: unknown variant `At`, expected one of `at`, `every`, `cron` at line 1 "
          "column 12"),
      text_case<CronScheduleDto>(
          R"({"kind":1})",
          "error: invalid type: integer `1`, expected variant identifier at line 1 column 9"),
      text_case<CronScheduleDto>(R"({"kind":"at","at_ms":1,"kind":"at"})",
                                 "error: duplicate field `kind` at line 1 column 29"),
      text_case<CronScheduleDto>(R"({"kind":"at"})", "error: missing field `at_ms` at line 1 column 13"),
      text_case<CronScheduleDto>(
          R"({"kind":"every","every_ms":1.5})",
          "error: invalid type: floating point `1.5`, expected i64 at line 1 column 30"),
      text_case<CronScheduleDto>(
          R"({"kind":"at","at_ms":1e3})",
          "error: invalid type: floating point `1000.0`, expected i64 at line 1 column 24"),
      text_case<CronScheduleDto>(R"({"kind":"at","at_ms":"1"})",
                                 "error: invalid type: string \"1\", expected i64 at line 1 column 24"),
      text_case<CronScheduleDto>(
          R"({"kind":"at","at_ms":9223372036854775808})",
          "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column "
          "40"),
      text_case<CronScheduleDto>(R"({"kind":"at","at_ms":-9223372036854775808})",
                                 R"({"kind":"at","at_ms":-9223372036854775808})"),
      text_case<CronScheduleDto>(R"("every")",
                                 "error: invalid type: string \"every\", expected internally tagged enum "
                                 "CronScheduleDto at line 1 column 7"),
  };
  // Times are signed 64-bit integers. The lowest value, -9223372036854775808, is accepted, and
  // 9223372036854775808 is one above the highest and fails. A number written as a float is
  // rejected even when it is whole: 1e3 is reported as 1000.0. Negative times pass, as at_ms -5
  // shows, so reading does no range check beyond the type.
  check_reads(cases);
}

TEST(CronRequests, Read) {
  // This text is spliced into several inputs, and its length of 32 characters is part of the
  // expected error columns. For the missing created_by, 23 characters come before it and 42 after
  // it, which gives column 97. Changing the schedule means recounting that column.
  const std::string schedule = R"({"kind":"every","every_ms":1000})";
  // In array form a create request needs its first nine elements, because created_by is the ninth
  // and is required. Eight elements give "invalid length 8", while nine succeed and leave the last
  // three null. Inside config_options a repeated key is allowed and the last value wins, so k ends
  // as "2"; a repeated field of a record is an error instead. The notify target ["telegram","42"]
  // may omit its third element, and the missing label is not written.
  const ReadCase cases[] = {
      text_case<CreateCronJobRequest>(
          R"({"name":"n","schedule":)" + schedule +
              R"(,"prompt":"p","message":"m","conversation_id":"c","agent_type":"acp","created_by":"user"})",
          R"({"name":"n","description":null,"schedule":{"kind":"every","every_ms":1000},"prompt":"p","message":"m",)"
          R"("conversation_id":"c","conversation_title":null,"agent_type":"acp","created_by":"user",)"
          R"("execution_mode":null,"agent_config":null,"notify_target":null})"),
      // The reader checks no values: any agent type, creator and mode read.
      text_case<CreateCronJobRequest>(
          R"(["n",null,["at",1],null,null,"c",null,"weird","nobody"])",
          R"({"name":"n","description":null,"schedule":{"kind":"at","at_ms":1},"prompt":null,"message":null,)"
          R"("conversation_id":"c","conversation_title":null,"agent_type":"weird","created_by":"nobody",)"
          R"("execution_mode":null,"agent_config":null,"notify_target":null})"),
      text_case<CreateCronJobRequest>(R"(["n",null,["at",1],null,null,"c",null,"acp"])",
                                      "error: invalid length 8, expected struct CreateCronJobRequest with 12 "
                                      "elements at line 1 column 44"),
      text_case<CreateCronJobRequest>(
          R"({"name":"n","schedule":)" + schedule + R"(,"conversation_id":"c","agent_type":"acp"})",
          "error: missing field `created_by` at line 1 column 97"),
      text_case<CreateCronJobRequest>(
          R"({"name":"n","schedule":null,"conversation_id":"c","agent_type":"acp","created_by":"user"})",
          "error: invalid type: null, expected internally tagged enum CronScheduleDto at line 1 column 27"),
      text_case<CreateCronJobRequest>(
          R"({"name":"n","schedule":)" + schedule +
              R"(,"conversation_id":"c","agent_type":"acp","created_by":"agent","execution_mode":"new_conversation",)"
              R"("agent_config":{"backend":"b","name":"a","is_preset":null,"config_options":{"k":"1","k":"2"}},)"
              R"("notify_target":["telegram","42"]})",
          R"({"name":"n","description":null,"schedule":{"kind":"every","every_ms":1000},"prompt":null,)"
          R"("message":null,"conversation_id":"c","conversation_title":null,"agent_type":"acp","created_by":"agent",)"
          R"("execution_mode":"new_conversation","agent_config":{"backend":"b","name":"a","config_options":{"k":"2"}},)"
          R"("notify_target":{"plugin_id":"telegram","chat_id":"42"}})"),
      text_case<CronAgentConfigDto>(
          R"({"backend":"b","name":"a","is_preset":"true"})",
          "error: invalid type: string \"true\", expected a boolean at line 1 column 44"),
      text_case<CronAgentConfigDto>(R"({"name":"a"})", "error: missing field `backend` at line 1 column 12"),
      text_case<CronAgentConfigDto>(
          R"(["b"])",
          "error: invalid length 1, expected struct CronAgentConfigDto with 10 elements at line 1 column 5"),
      text_case<NotifyTargetDto>(R"({"plugin_id":"lark"})",
                                 "error: missing field `chat_id` at line 1 column 20"),
      text_case<NotifyTargetDto>(
          R"(["lark"])",
          "error: invalid length 1, expected struct NotifyTargetDto with 3 elements at line 1 column 8"),
      // UpdateCronJobRequest: everything may be left out
      text_case<UpdateCronJobRequest>(
          "{}", R"({"name":null,"description":null,"enabled":null,"schedule":null,"message":null,)"
                R"("execution_mode":null,"agent_config":null,"notify_target":null,"conversation_title":null,)"
                R"("max_retries":null})"),
      text_case<UpdateCronJobRequest>(
          "[]", R"({"name":null,"description":null,"enabled":null,"schedule":null,"message":null,)"
                R"("execution_mode":null,"agent_config":null,"notify_target":null,"conversation_title":null,)"
                R"("max_retries":null})"),
      text_case<UpdateCronJobRequest>(
          R"({"schedule":null,"enabled":false,"max_retries":-1})",
          R"({"name":null,"description":null,"enabled":false,"schedule":null,"message":null,)"
          R"("execution_mode":null,"agent_config":null,"notify_target":null,"conversation_title":null,)"
          R"("max_retries":-1})"),
      text_case<UpdateCronJobRequest>(
          R"({"max_retries":2.0})",
          "error: invalid type: floating point `2.0`, expected i64 at line 1 column 18"),
      text_case<UpdateCronJobRequest>(
          R"({"schedule":{"kind":"once"}})",
          "error: unknown variant `once`, expected one of `at`, `every`, `cron` at line 1 "
          "column 26"),
      text_case<SaveCronSkillRequest>(
          "[]",
          "error: invalid length 0, expected struct SaveCronSkillRequest with 1 element at line 1 column 2"),
      text_case<ResolveCronConfirmationRequest>(
          "[]",
          "error: invalid length 0, expected struct ResolveCronConfirmationRequest with 1 element at line 1 "
          "column 2"),
      text_case<ResolveCronConfirmationRequest>(R"({"conversation_id":"c"})", R"({"conversation_id":"c"})"),
      query_case<ListCronJobsQuery>("", R"({"conversation_id":null})"),
      query_case<ListCronJobsQuery>("conversation_id=c1", R"({"conversation_id":"c1"})"),
  };
  // A null schedule means different things in the two requests. Create requires one and reports
  // the null at column 27, while update treats it like a field left out. In an update both {} and
  // [] are valid and leave each field null. max_retries accepts -1 but not 2.0, because it must be
  // an integer, and an unknown kind inside a nested schedule is reported at its position in the
  // whole body, column 26.
  check_reads(cases);
}

TEST(CronJobResponse, Written) {
  CronJobResponse job;
  job.id = "j1";
  job.name = "daily";
  job.enabled = true;
  // The type assigned here decides the kind that is written; no separate tag is set. The two empty
  // optionals, timezone and description, leave no keys behind.
  job.schedule = CronScheduleCron{"0 9 * * *", std::nullopt, std::nullopt};
  // The payload is tagged in the same way as a schedule: it comes out with "kind":"message" next
  // to its text.
  job.target.payload = CronJobMessagePayload{"go"};
  job.metadata.conversation_id = "c1";
  job.metadata.agent_type = "acp";
  job.metadata.created_by = "user";
  job.metadata.created_at = 1;
  job.metadata.updated_at = 2;
  // run_count and retry_count are not set, yet the expected text has both as 0. Counters are
  // always part of the state, whereas the unset run times, last status and last error are left
  // out.
  job.state.max_retries = 3;
  EXPECT_EQ(as_text(job),
            R"({"id":"j1","name":"daily","enabled":true,"schedule":{"kind":"cron","expr":"0 9 * * *"},)"
            R"("target":{"payload":{"kind":"message","text":"go"}},"metadata":{"conversation_id":"c1",)"
            R"("agent_type":"acp","created_by":"user","created_at":1,"updated_at":2},)"
            R"("state":{"run_count":0,"retry_count":0,"max_retries":3}})");
  // From here the same job gains its optional parts, so values set above, such as the name and
  // max_retries 3, must still appear in the second expected text.
  job.description = "every morning";
  // Replaces the cron schedule as a whole. The expected text has no trace of expr and carries kind
  // every with the interval of 60000 and a description.
  job.schedule = CronScheduleEvery{60000, "minutely"};
  job.target.execution_mode = "existing";
  job.metadata.conversation_title = "t";
  // The members are given as plugin, chat and label, but the expected text lists chat_id, label
  // and plugin_id, because this second check goes through a JSON value with sorted keys.
  job.metadata.notify_target = NotifyTargetDto{"lark", "chat", "Team"};
  job.state.next_run_at_ms = 100;
  job.state.last_run_at_ms = 40;
  job.state.last_status = "error";
  job.state.last_error = "busy";
  // retry_count is still untouched at this point and has to appear as 0 beside the run count of 4.
  job.state.run_count = 4;
  // Event payloads carry the job as a JSON value: every object's keys sorted.
  EXPECT_EQ(as_value_text(job),
            R"({"description":"every morning","enabled":true,"id":"j1","metadata":{"agent_type":"acp",)"
            R"("conversation_id":"c1","conversation_title":"t","created_at":1,"created_by":"user",)"
            R"("notify_target":{"chat_id":"chat","label":"Team","plugin_id":"lark"},"updated_at":2},)"
            R"("name":"daily","schedule":{"description":"minutely","every_ms":60000,"kind":"every"},)"
            R"("state":{"last_error":"busy","last_run_at_ms":40,"last_status":"error","max_retries":3,)"
            R"("next_run_at_ms":100,"retry_count":0,"run_count":4},)"
            R"("target":{"execution_mode":"existing","payload":{"kind":"message","text":"go"}}})");
  // These two replies hold one member each, and the checks pin the key names that clients read.
  EXPECT_EQ(as_text(RunNowResponse{"c9"}), R"({"conversation_id":"c9"})");
  EXPECT_EQ(as_text(HasSkillResponse{true}), R"({"has_skill":true})");
}

}  // namespace
}  // namespace mirbex::api_types::cron
