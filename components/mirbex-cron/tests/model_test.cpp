// The job record, its stored row and its API view, and the error's texts and
// replies.

#include <gtest/gtest.h>

#include "mirbex/common/error.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/cron/types.hpp"

namespace cron_model_test {

using namespace mirbex::cron;
using mirbex::db::CronJobRow;

// Feeds stored rows through cron_job_from_row, takes the resulting jobs back through
// cron_job_to_row or out through cron_job_to_response, and checks how CronError words and maps
// failures. The row tests start from the valid row built here and alter only a few columns, so a
// refusal can be traced to that change. The row is returned by value, which gives each test its
// own copy to modify. Columns not set here keep their defaults, and the API view test depends on
// that. The error tests need no row and build their errors directly.
CronJobRow sample_row() {
  CronJobRow row;
  row.id = "cron_1";
  row.name = "news";
  row.enabled = true;
  row.schedule_kind = "cron";
  row.schedule_value = "0 9 * * *";
  row.payload_message = "read the news";
  row.execution_mode = "existing";
  row.conversation_id = "c1";
  row.agent_type = "acp";
  row.created_by = "user";
  row.created_at = 10;
  row.updated_at = 11;
  row.max_retries = 3;
  return row;
}

// One broken column per case. The change is a plain function pointer, so the lambdas in the table
// can't capture anything.
struct RowCase {
  const char* what;
  void (*change)(CronJobRow&);
  CronError::Kind kind;
  const char* text;  // the held text; the display text for JSON errors
};

class RowRefusals : public ::testing::TestWithParam<RowCase> {};

// The ASSERT has to come before error() is read, because a conversion that succeeded holds no
// error.
TEST_P(RowRefusals, NameTheStoredValue) {
  auto row = sample_row();
  GetParam().change(row);
  auto job = cron_job_from_row(row);
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().kind(), GetParam().kind);
  // For JSON errors only the prefix is compared, which leaves the parser free to word the rest.
  // The empty text in those cases is therefore never looked at.
  if (GetParam().kind == CronError::Kind::Json)
    EXPECT_TRUE(job.error().to_string().starts_with("JSON error: ")) << job.error().to_string();
  else
    EXPECT_EQ(job.error().text(), GetParam().text);
}

// Schedule refusals wrap the stored value in a sentence, while mode, creator and status refusals
// hold the bare value, even when it is empty. The JSON cases cover a missing required key and a
// repeated one.
INSTANTIATE_TEST_SUITE_P(
    Cron, RowRefusals,
    ::testing::Values(
        RowCase{"unknown kind", [](CronJobRow& r) { r.schedule_kind = "weekly"; },
                CronError::Kind::InvalidSchedule, "unknown schedule kind: weekly"},
        RowCase{"unit suffix",
                [](CronJobRow& r) {
                  // The value must be a whole number to its last character: "5m" starts with a
                  // digit but is refused at the "m".
                  r.schedule_kind = "every";
                  r.schedule_value = "5m";
                },
                CronError::Kind::InvalidSchedule, "invalid every_ms '5m': invalid digit found in string"},
        RowCase{"empty at",
                [](CronJobRow& r) {
                  // An empty value gets its own wording, distinct from that for a bad digit.
                  r.schedule_kind = "at";
                  r.schedule_value = "";
                },
                CronError::Kind::InvalidSchedule, "invalid at_ms '': cannot parse integer from empty string"},
        RowCase{"too large",
                [](CronJobRow& r) {
                  // This is 2^63, one above the largest signed 64-bit value, 9223372036854775807.
                  r.schedule_kind = "at";
                  r.schedule_value = "9223372036854775808";
                },
                CronError::Kind::InvalidSchedule,
                "invalid at_ms '9223372036854775808': number too large to fit in target type"},
        RowCase{"too small",
                [](CronJobRow& r) {
                  // One below the smallest signed 64-bit value. The refusal is about range, not
                  // about the minus sign.
                  r.schedule_kind = "every";
                  r.schedule_value = "-9223372036854775809";
                },
                CronError::Kind::InvalidSchedule,
                "invalid every_ms '-9223372036854775809': number too small to fit in target type"},
        RowCase{"mode in capitals", [](CronJobRow& r) { r.execution_mode = "Existing"; },
                CronError::Kind::InvalidExecutionMode, "Existing"},
        RowCase{"created by", [](CronJobRow& r) { r.created_by = ""; }, CronError::Kind::InvalidCreatedBy,
                ""},
        RowCase{"status", [](CronJobRow& r) { r.last_status = "done"; }, CronError::Kind::InvalidJobStatus,
                "done"},
        RowCase{"agent without name", [](CronJobRow& r) { r.agent_config = R"({"backend":"claude"})"; },
                CronError::Kind::Json, ""},
        RowCase{"agent key twice",
                [](CronJobRow& r) { r.agent_config = R"({"backend":"a","name":"b","name":"c"})"; },
                CronError::Kind::Json, ""},
        RowCase{"notify without chat", [](CronJobRow& r) { r.notify_target = R"({"plugin_id":"lark"})"; },
                CronError::Kind::Json, ""}));

TEST(CronModel, AtWithPlusSignAndZoneReadsAndWritesBackPlain) {
  auto row = sample_row();
  row.schedule_kind = "at";
  // The plus sign is accepted on reading, but the column is written back from the parsed number,
  // so it comes out without the sign.
  row.schedule_value = "+1700000000000";
  // A zone on an "at" row is no reason to refuse it, but it doesn't survive the round trip.
  row.schedule_tz = "Europe/Paris";
  auto job = cron_job_from_row(row);
  ASSERT_TRUE(job.has_value());
  // std::get throws if the variant holds another kind of schedule, so this line checks the kind as
  // well as the time.
  EXPECT_EQ(std::get<ScheduleAt>(job->schedule).at_ms, 1700000000000);
  auto back = cron_job_to_row(*job);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->schedule_value, "1700000000000");
  EXPECT_EQ(back->schedule_tz, std::nullopt);
}

TEST(CronModel, RecordsAreCompactInOrderAndUnknownKeysDropped) {
  auto row = sample_row();
  // The keys are deliberately in the other order: the rewritten text puts backend before name,
  // whatever order was stored.
  row.agent_config = R"({"name":"Claude","backend":"claude","extra":1})";
  // An optional key stored as null is treated as absent and isn't written back.
  row.notify_target = R"({"plugin_id":"lark","chat_id":"42","label":null})";
  auto job = cron_job_from_row(row);
  ASSERT_TRUE(job.has_value()) << job.error().to_string();
  auto back = cron_job_to_row(*job);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->agent_config, R"({"backend":"claude","name":"Claude"})");
  EXPECT_EQ(back->notify_target, R"({"plugin_id":"lark","chat_id":"42"})");
  // Row -> job -> row keeps every other column.
  row.agent_config = back->agent_config;
  row.notify_target = back->notify_target;
  // The two JSON columns were replaced by their rewritten text first; otherwise this whole-row
  // comparison would fail on key order and dropped keys alone.
  EXPECT_EQ(*back, row);
}

TEST(CronModel, ApiViewLeavesAbsentKeysOut) {
  auto job = cron_job_from_row(sample_row());
  ASSERT_TRUE(job.has_value());
  // Comparing text instead of parsed JSON pins the key order too. Unset values leave neither a key
  // nor a null, while zero counters such as run_count are still written.
  const auto text = mirbex::common::record::write_text(cron_job_to_response(*job));
  EXPECT_EQ(text,
            R"({"id":"cron_1","name":"news","enabled":true,"schedule":{"kind":"cron","expr":"0 9 * * *"},)"
            R"("target":{"payload":{"kind":"message","text":"read the news"},"execution_mode":"existing"},)"
            R"("metadata":{"conversation_id":"c1","agent_type":"acp","created_by":"user","created_at":10,)"
            R"("updated_at":11},"state":{"run_count":0,"retry_count":0,"max_retries":3}})");
}

struct ReplyCase {
  CronError error;
  int status;
  const char* code;
  // A std::string rather than a literal, because one expected message is assembled at run time.
  std::string message;
};

TEST(CronError, RepliesAndDisplayTexts) {
  using K = CronError::Kind;
  // Internal details stay out of the replies: "boom" and "disk" both become the same generic 500
  // message, whereas not-found and conflict texts from the database pass through. The
  // million-character zone is cut to its first 128 characters plus "...".
  const ReplyCase cases[] = {
      {CronError::job_not_found("cron_9"), 404, "NOT_FOUND", "cron_9"},
      {CronError(K::InvalidTimezone, "Mars/Base"), 400, "BAD_REQUEST", "unknown time zone 'Mars/Base'"},
      // A zone from outside is quoted by its start only.
      {CronError(K::InvalidTimezone, std::string(1'000'000, 'z')), 400, "BAD_REQUEST",
       "unknown time zone '" + std::string(128, 'z') + "...'"},
      {CronError(K::ConfirmationNotPending, "card"), 409, "CONFLICT",
       "Cron confirmation is not pending: card"},
      {CronError::confirmation_expired(5), 409, "CRON_CONFIRMATION_EXPIRED",
       "The one-off time requested for this cron job has already passed. Ask the assistant to schedule it "
       "again "
       "with a new time."},
      {CronError::scheduler("boom"), 500, "INTERNAL_ERROR", "Internal server error."},
      {CronError(K::WorkspacePathUnavailable, "/nope"), 400, "WORKSPACE_PATH_UNAVAILABLE",
       "Workspace path is unavailable."},
      {CronError(mirbex::db::DbError::not_found("cron job 'x'")), 404, "NOT_FOUND", "cron job 'x'"},
      {CronError(mirbex::db::DbError::conflict("taken")), 409, "CONFLICT", "taken"},
      {CronError(mirbex::db::DbError::query("disk")), 500, "INTERNAL_ERROR", "Internal server error."},
  };
  // EXPECT lets the loop carry on after a mismatch, and the streamed display text tells which case
  // failed.
  for (const auto& c : cases) {
    const auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status) << c.error.to_string();
    EXPECT_EQ(api.code(), c.code) << c.error.to_string();
    EXPECT_EQ(api.public_message(), c.message) << c.error.to_string();
  }
  // Besides the message, the reply names the request field at fault.
  EXPECT_EQ(CronError(K::InvalidTimezone, "Mars/Base").to_api_error().error_details(),
            mirbex::Json({{"field", "schedule.tz"}}));
  EXPECT_EQ(CronError::job_not_found("x").to_string(), "Cron job not found: x");
  // The value given to the error must not show up in its display text.
  EXPECT_EQ(CronError::confirmation_expired(123).to_string().find("123"), std::string::npos);
  EXPECT_EQ(CronError(K::InvalidSkillContent, "y").to_string(), "Invalid skill content: y");
}

TEST(CronError, ConversationCreationFailures) {
  using mirbex::conversation::ConversationError;
  EXPECT_EQ(CronError::from_conversation_create(ConversationError::workspace_path_unavailable("/w")).kind(),
            CronError::Kind::WorkspacePathUnavailable);
  // The first argument becomes the held text; the second doesn't appear in it.
  const auto revoked =
      CronError::from_conversation_create(ConversationError::assistant_revoked("market:a", "c"));
  EXPECT_EQ(revoked.kind(), CronError::Kind::AssistantUnavailable);
  EXPECT_EQ(revoked.text(), "market:a");
  // A failure without a mapping of its own falls back to Scheduler, even a bad request. Only the
  // prefix is checked, so the conversation error's own wording may change.
  const auto other = CronError::from_conversation_create(ConversationError::bad_request("no"));
  EXPECT_EQ(other.kind(), CronError::Kind::Scheduler);
  EXPECT_TRUE(other.text().starts_with("create conversation: ")) << other.text();
}

}  // namespace cron_model_test
