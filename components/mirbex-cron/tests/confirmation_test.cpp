// Agent scheduled-job commands and confirmation cards on a real database
// file: the field checks, the card payload and its facts, commands run as
// the stream relay runs them (reply text in, answers out), parking,
// approval and rejection with their refusals and races, the deletion
// record, the device view of pending cards and a revoked device's jobs.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/cron/command_port.hpp"
#include "mirbex/cron/interpret.hpp"
#include "mirbex/cron/schedule.hpp"
#include "service_fixture.hpp"

namespace cron_confirmation_test {

using namespace mirbex::cron;
using namespace mirbex::cron::testing;
using mirbex::Json;
using mirbex::common::now_ms;
using mirbex::conversation::CronCreateParams;
using mirbex::conversation::CronUpdateParams;
using mirbex::conversation::DecidedBy;
namespace conv = mirbex::conversation;
namespace db = mirbex::db;

// Also serves as a clock: 9 * kHourMs is 09:00 UTC on the first day of the epoch, the value the
// cron cases below expect.
constexpr std::int64_t kHourMs = 3'600'000;

// ---- plain functions ----

struct FieldCase {
  const char* what;
  std::string name;
  std::string schedule;
  std::string description;
  std::string message;
  const char* error;  // "" passes
};

// Repeats whole pieces, so a four-byte emoji repeated 120 times is 120 characters but 480 bytes.
// Zero repeats give an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Pins the full wording, because the agent reads these sentences and acts on them. Lengths count
// characters, not bytes: 120 emoji (480 bytes) pass where 121 letters fail. With two faulty fields
// one error comes back, for the earlier check: an overlong name wins over a hidden character in
// the message.
TEST(CronCardFields, ChecksRunInOrderAndNameTheField) {
  const std::string ok = "job";
  // The cases sit on the limits: 120 and 121, 201, 4000 and 4001. The message that passes with
  // breaks is 3996 letters plus a line feed, a tab, a carriage return and a line feed, exactly
  // 4000. Line breaks and tabs are allowed in the message but get an error of their own in the
  // single-line fields.
  const FieldCase cases[] = {
      {"plain", ok, "0 9 * * *", "every morning", "hello", ""},
      {"name of 120", std::string(120, 'a'), "", "", "", ""},
      {"name of 120 emoji", repeat("\xF0\x9F\x98\x80", 120), "", "", "", ""},
      {"name of 121", std::string(121, 'a'), "", "", "",
       "Invalid cron request: name is too long (121 characters, limit 120). Shorten it and send the command "
       "again."},
      {"description of 201", ok, "", std::string(201, 'd'), "",
       "Invalid cron request: schedule_description is too long (201 characters, limit 200). Shorten it and "
       "send the command again."},
      {"message of 4001", ok, "", "", std::string(4001, 'm'),
       "Invalid cron request: message is too long (4001 characters, limit 4000). Shorten it and send the "
       "command again."},
      {"message of 4000 with breaks and tabs", ok, "", "", std::string(3996, 'm') + "\n\t\r\n", ""},
      {"name with a trailing line feed", "job\n", "", "", "",
       "Invalid cron request: name must be a single line: it contains a line break or a tab. Put it on one "
       "line and send the command again."},
      {"schedule with a tab", ok, "0 9\t* * *", "", "",
       "Invalid cron request: schedule must be a single line: it contains a line break or a tab. Put it on "
       "one line and send the command again."},
      {"long name before hidden message", std::string(121, 'a'), "", "", "a\u200Bb",
       "Invalid cron request: name is too long (121 characters, limit 120). Shorten it and send the command "
       "again."},
      {"zero width space in message", ok, "", "", "a\u200Bb",
       "Invalid cron request: message contains an invisible or control character that is not allowed. "
       "Remove it and send the command again."},
      {"byte order mark in description", ok, "", "x\uFEFF", "",
       "Invalid cron request: schedule_description contains an invisible or control character that is not "
       "allowed. Remove it and send the command again."},
      {"bidi override in name", "a\u202Eb", "", "", "",
       "Invalid cron request: name contains an invisible or control character that is not allowed. Remove it "
       "and send the command again."},
      {"tag character in schedule", ok, "0 9 * * *\U000E0041", "", "",
       "Invalid cron request: schedule contains an invisible or control character that is not allowed. "
       "Remove "
       "it and send the command again."},
      {"C1 control in message", ok, "", "", "a\u0085b",
       "Invalid cron request: message contains an invisible or control character that is not allowed. Remove "
       "it and send the command again."},
      {"escape in message", ok, "", "", "a\x1b[31m",
       "Invalid cron request: message contains an invisible or control character that is not allowed. Remove "
       "it and send the command again."},
      {"joined emoji", ok, "", "", "\xF0\x9F\x91\xA9\u200D\xF0\x9F\x92\xBB \u2764\uFE0F \u200E\u200C", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_fields(c.name, c.schedule, c.description, c.message);
    if (std::string_view(c.error).empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << checked.error().to_string();
    } else {
      // Must be an ASSERT: reading error() below from a result that succeeded would be undefined.
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error().kind(), CronError::Kind::InvalidRequest) << c.what;
      EXPECT_EQ(checked.error().to_string(), c.error) << c.what;
    }
  }
  // Code points tested directly, with attention to the ends of ranges: 0xE01EF is refused while
  // 0xE01F0, one further, is kept.
  const char32_t refused[] = {0x00,   0x0B,   0x7F,   0x9F,   0xAD,   0x61C,  0x115F,  0x180E,  0x2028,
                              0x2060, 0x206F, 0x2800, 0x3164, 0xFFA0, 0xFFF9, 0xE007F, 0xE0100, 0xE01EF};
  for (char32_t c : refused) EXPECT_TRUE(is_refused_invisible(c)) << static_cast<unsigned>(c);
  // Tab, line feed and carriage return are kept here because the single-line check deals with
  // them. The joiners 0x200C and 0x200D, the direction marks and the variation selectors are kept
  // since ordinary emoji and scripts use them; the joined emoji case above relies on that.
  const char32_t kept[] = {0x09, 0x0A, 0x0D, 0x20, 0x200C, 0x200D, 0x200E, 0x200F, 0xFE00, 0xFE0F, 0xE01F0};
  for (char32_t c : kept) EXPECT_FALSE(is_refused_invisible(c)) << static_cast<unsigned>(c);
}

// The stored text is compared byte for byte, so key order counts. An absent permission_mode or
// next_run_at has a key of its own, whereas an absent cron_job_id or decided_by is left out
// entirely.
TEST(CronCardPayload, WrittenInOrderAndReadWithDefaults) {
  ConfirmationPayload payload;
  payload.name = "n";
  payload.schedule = "once: 2030-01-01 09:00";
  payload.schedule_description = "d";
  payload.message = "m";
  payload.schedule_kind = "once";
  payload.next_run_at = 5;
  EXPECT_EQ(
      write_confirmation_payload(payload),
      R"({"confirmation":"create","name":"n","schedule":"once: 2030-01-01 09:00","schedule_description":"d",)"
      R"("message":"m","permission_mode":null,"schedule_kind":"once","next_run_at":5,"runs_unattended":false})");
  // With the two left-out fields filled as well, writing and reading back must give an equal
  // payload.
  payload.confirmation = ConfirmationAction::Update;
  payload.cron_job_id = "cron_1";
  payload.decided_by = DecidedByTag::of(DecidedBy::device("abcdefgh"));
  EXPECT_EQ(read_confirmation_payload(write_confirmation_payload(payload)), payload);

  // A card holding just the required keys still reads, with defaults for the rest, and an unknown
  // key is ignored. Cards stored with fewer or more fields therefore stay readable.
  auto bare = read_confirmation_payload(
      R"({"confirmation":"update","name":"n","schedule":"","schedule_description":"","message":"","extra":1})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->permission_mode, std::nullopt);
  EXPECT_EQ(bare->schedule_kind, "");
  EXPECT_EQ(bare->next_run_at, std::nullopt);
  EXPECT_FALSE(bare->runs_unattended);
  EXPECT_EQ(bare->cron_job_id, std::nullopt);
  EXPECT_EQ(bare->decided_by, std::nullopt);
  // One reason each for refusing: a required key is absent, the action is unknown, a key occurs
  // twice, a value has the wrong type, the document is not an object, the text is not JSON.
  for (
      const char* unreadable :
      {R"({"confirmation":"create","name":"n","schedule":"","schedule_description":""})",
       R"({"confirmation":"delete","name":"n","schedule":"","schedule_description":"","message":""})",
       R"({"confirmation":"create","name":"n","name":"m","schedule":"","schedule_description":"","message":""})",
       R"({"confirmation":"create","name":1,"schedule":"","schedule_description":"","message":""})", "[]",
       "not json"})
    EXPECT_FALSE(read_confirmation_payload(unreadable).has_value()) << unreadable;
}

// The shown id is the first eight characters: "0123456789ab" becomes "01234567", and an id shorter
// than eight stays whole.
TEST(CronCardPayload, DecidersAsShownAndRecorded) {
  EXPECT_EQ(as_shown(DecidedBy::device("0123456789ab")), DecidedBy::device("01234567"));
  EXPECT_EQ(as_shown(DecidedBy::device("01234")), DecidedBy::device("01234"));
  EXPECT_EQ(as_shown(DecidedBy::desktop()), DecidedBy::desktop());
  EXPECT_EQ(mirbex::common::record::write_text(*DecidedByTag::of(DecidedBy::desktop())),
            R"({"by":"desktop"})");
  EXPECT_EQ(mirbex::common::record::write_text(*DecidedByTag::of(DecidedBy::device("01234567"))),
            R"({"by":"device","device":"01234567"})");
  // The system has no tag, which is why of() returns an optional. The dereferences above hold for
  // the desktop and for devices, not for each possible decider.
  EXPECT_FALSE(DecidedByTag::of(DecidedBy::system()).has_value());
}

// The clock is fixed at 1,000,000 ms, under 17 minutes after the epoch, so the expected times can
// be worked out by hand. The third fact, whether runs go unattended, follows from the mode given:
// true with "yolo", false with none.
TEST(CronCardPayload, ScheduleFactsOfEachKind) {
  const std::int64_t now = 1'000'000;
  const std::optional<std::string> mode("yolo");
  const std::optional<std::string> none;
  // A single time is reported as it stands, even though 5 lies before the clock; expiry is decided
  // elsewhere, at approval and in the device view.
  EXPECT_EQ(schedule_facts(ScheduleAt{5, {}}, mode, now), (ScheduleFacts{"once", 5, true}));
  EXPECT_EQ(schedule_facts(ScheduleAt{5, {}}, none, now), (ScheduleFacts{"once", 5, false}));
  // An interval counts from the clock: 1,000,000 + 3,600,000 = 4,600,000. The zero interval on the
  // next check has no next run yet keeps its kind and the unattended flag.
  EXPECT_EQ(schedule_facts(ScheduleEvery{kHourMs, {}}, mode, now),
            (ScheduleFacts{"every", now + kHourMs, true}));
  EXPECT_EQ(schedule_facts(ScheduleEvery{0, {}}, mode, now), (ScheduleFacts{"every", std::nullopt, true}));
  // A blank expression means a job started by hand. It has no next run and is not unattended,
  // whatever the mode says.
  EXPECT_EQ(schedule_facts(ScheduleCron{"   ", {}, {}}, mode, now),
            (ScheduleFacts{"manual", std::nullopt, false}));
  // At 16 minutes past midnight UTC the next 09:00 is on the same day, hence nine hours after the
  // epoch.
  const auto cron = schedule_facts(ScheduleCron{"0 9 * * *", std::string("UTC"), {}}, mode, now);
  EXPECT_EQ(cron.kind, "cron");
  EXPECT_EQ(cron.next_run_at, std::optional<std::int64_t>(9 * kHourMs));
  // A zone that cannot be found costs the next run but not the kind: the card can still say what
  // was asked for.
  EXPECT_EQ(schedule_facts(ScheduleCron{"0 9 * * *", std::string("Mars/Olympus"), {}}, mode, now),
            (ScheduleFacts{"cron", std::nullopt, true}));
}

// The list starts with the next run it is handed and then steps through the schedule up to the
// count asked for. An interval of 10 from 5 gives 5, 15, 25; daily at nine gives hours 9, 33 and
// 57. A single time yields one entry even when three are asked for.
TEST(CronCardView, FirstRunsOfEachKind) {
  EXPECT_EQ(card_view::first_runs(ScheduleAt{7, {}}, 7, 3), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(card_view::first_runs(ScheduleEvery{10, {}}, 5, 3), (std::vector<std::int64_t>{5, 15, 25}));
  // With a zero interval the list stops after the first entry instead of repeating the same
  // instant.
  EXPECT_EQ(card_view::first_runs(ScheduleEvery{0, {}}, 5, 3), (std::vector<std::int64_t>{5}));
  // Five below the largest 64-bit value, so one step of 10 would overflow; the list must end
  // before taking it.
  const auto top = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_EQ(card_view::first_runs(ScheduleEvery{10, {}}, top, 3), (std::vector<std::int64_t>{top}));
  EXPECT_EQ(card_view::first_runs(ScheduleCron{"0 9 * * *", std::string("UTC"), {}}, 9 * kHourMs, 3),
            (std::vector<std::int64_t>{9 * kHourMs, 33 * kHourMs, 57 * kHourMs}));
}

// ---- the service ----

// The remote view of conversations, as a test sets it.
class StandInRemote final : public conv::IRemoteConversationQueries {
 public:
  // Only remote_get below gives an answer a test can set; the others return empty or unknown
  // results because the tests here do not depend on them.
  conv::RuntimeSummaryMap runtime_summaries(const std::vector<std::string>& /*ids*/) const override {
    return {};
  }
  mirbex::api_types::conversation::ConversationRuntimeSummary runtime_summary_for(
      std::string_view /*id*/) const override {
    return {};
  }
  boost::asio::awaitable<std::expected<std::vector<conv::RemoteConversation>, conv::ConversationError>>
  remote_conversations(std::vector<db::ConversationRow> /*rows*/) const override {
    co_return std::vector<conv::RemoteConversation>{};
  }
  boost::asio::awaitable<std::expected<std::optional<conv::RemoteConversation>, conv::ConversationError>>
  remote_get(std::string /*user_id*/, std::string /*conversation_id*/) const override {
    // Counted so that a test can prove the service did not ask.
    ++reads;
    co_return view;
  }
  boost::asio::awaitable<std::expected<conv::RemoteConversationPage, conv::ConversationError>> remote_list(
      std::string /*user*/, std::optional<db::RemoteConversationCursor> /*cursor*/,
      std::int32_t /*limit*/) const override {
    co_return conv::RemoteConversationPage{};
  }
  boost::asio::awaitable<conv::RemoteMode> stored_mode(const db::ConversationRow& /*row*/) const override {
    co_return conv::RemoteMode::unknown();
  }
  std::optional<db::MessageRow> live_message_row(std::string_view /*id*/) const override {
    return std::nullopt;
  }
  std::vector<conv::PendingTool> pending_tools(std::string_view /*id*/) const override { return {}; }

  // None stands for a conversation without a remote view. Tests change it between calls to the
  // service.
  std::optional<conv::RemoteConversation> view;
  // Mutable because remote_get is const, and atomic so that a read from another thread is well
  // defined.
  mutable std::atomic<int> reads{0};
};

// The fixture starts each test with conversation "c1" of user "u1" on the claude backend. Tests
// act in two ways: reply() sends text through the relay's middleware and sees what the agent would
// read, while park(), approve() and direct service calls skip the text and see results and errors
// as values.
class CronCards : public CronServiceTest {
 protected:
  void SetUp() override {
    CronServiceTest::SetUp();
    build(false, [this](JobExecutorContext&, CronServiceDeps& deps) {
      deps.conversation_events = runtime_state;
      deps.remote_conversations = remote;
    });
    port = std::make_shared<CronCommandPort>(service);
    add_conversation("c1", "u1", R"({"backend":"claude"})");
  }

  // The answers the relay gives the agent for this reply.
  std::vector<std::string> reply(const std::string& text, const std::string& conversation_id = "c1") {
    // A new middleware for each call, so one call is one complete turn of the agent. The cap tests
    // count on this when they compare refusals per turn.
    conv::MessageMiddleware middleware(std::make_unique<conv::SharedCronService>(port));
    auto result = run(middleware.process(text, conversation_id));
    return result.system_responses;
  }
  // Writes the command as an agent would, one field per line. The values are inserted unchecked,
  // which lets tests send overlong names, hidden characters or an empty schedule.
  static std::string create_block(const std::string& name, const std::string& schedule,
                                  const std::string& description = "", const std::string& message = "go") {
    return "[CRON_CREATE]\nname: " + name + "\nschedule: " + schedule +
           "\nschedule_description: " + description + "\nmessage: " + message + "\n[/CRON_CREATE]";
  }
  // A failed read gives an empty list, which shows up as a wrong count in the caller. Tests take
  // back() as the newest card.
  std::vector<db::ConversationArtifactRow> cards(const std::string& conversation_id = "c1") {
    auto rows = run(conversations->list_artifacts(conversation_id));
    return rows ? *rows : std::vector<db::ConversationArtifactRow>{};
  }
  // Uses EXPECT because an ASSERT needs a function returning void. On failure the caller gets a
  // blank row, so its own comparisons fail too instead of reading through an empty optional.
  db::ConversationArtifactRow card(const std::string& id, const std::string& conversation_id = "c1") {
    auto row = run(conversations->get_artifact(conversation_id, id));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : db::ConversationArtifactRow{};
  }
  // Parks a create card; its id.
  std::string park(const std::string& schedule = "0 9 * * *", const std::string& conversation_id = "c1",
                   const std::string& name = "daily") {
    // Calls the service directly, without reply text. If no card was stored the id is empty, and
    // the failure is already recorded above.
    auto parked = run(service->agent_create(conversation_id, CronCreateParams{name, schedule, "", "go"}));
    EXPECT_TRUE(parked.has_value()) << (parked ? "" : parked.error().to_string());
    auto rows = cards(conversation_id);
    return rows.empty() ? std::string() : rows.back().id;
  }
  // `by` is who the card shows as decider, and `device` is the id kept on the job; they are passed
  // separately because the shown id is shortened. The defaults are the desktop user deciding in
  // "c1".
  std::expected<mirbex::api_types::conversation::ConversationArtifactResponse, CronError> approve(
      const std::string& id, DecidedBy by = DecidedBy::desktop(), std::optional<std::string> device = {},
      const std::string& user = "u1", const std::string& conversation_id = "c1") {
    return run(service->approve_confirmation_by(std::move(by), user, conversation_id, id, std::move(device)));
  }
  // Three layers are unwrapped: the query worked, the job's row exists, the column has a value. No
  // value normally means SQL NULL, approval without a device; the first two going wrong gives the
  // same result but also fails the test through the EXPECT.
  std::optional<std::string> approved_by(const std::string& job_id) {
    auto device = database->with_connection([&](db::Connection& c) {
      return c.query_scalar<std::optional<std::string>>(
          "SELECT approved_by_device FROM cron_jobs WHERE id = ?", job_id);
    });
    EXPECT_TRUE(device && *device);
    return device && *device ? **device : std::nullopt;
  }
  // The text has whole seconds, so the milliseconds of `at_ms` are lost; comparisons with the
  // parsed time must round down first.
  static std::string local_once(std::int64_t at_ms) { return "once: " + *format_local_time(at_ms); }

  // Created with the fixture, before SetUp hands it to the service. Both share the one object, so
  // setting its view later takes effect without building the service again.
  std::shared_ptr<StandInRemote> remote = std::make_shared<StandInRemote>();
  std::shared_ptr<CronCommandPort> port;
};

// Follows one create command through each place it leaves a trace: the answer, the job table, the
// stored card, the bus and the clients.
TEST_F(CronCards, ACreateParksACardAndSchedulesNothing) {
  // Subscribed before the command, or the two announcements checked below would have gone by
  // already.
  auto receiver = runtime_state->events().subscribe();
  const auto answers = reply("Sure. " + create_block("daily report", "0 9 * * *", "every morning"));
  ASSERT_EQ(answers.size(), 1u);
  // The wording tells the agent what not to do, because it would otherwise report success or
  // repeat the command, and each repeat parks another card, as the end of this test shows.
  EXPECT_EQ(
      answers[0],
      "[System: Cron job 'daily report' is NOT scheduled yet: it is waiting for the user to approve the "
      "confirmation card in this conversation. Ask the user to approve it there. Do not say it is "
      "scheduled and do not send this command again.]");
  EXPECT_EQ(job_count(), 0u);
  const auto rows = cards();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_TRUE(row.id.starts_with("c1:cron_confirm:")) << row.id;
  EXPECT_EQ(row.status, mirbex::common::ConversationArtifactStatus::Pending);
  EXPECT_EQ(row.cron_job_id, std::nullopt);
  // Equal times mark a card that has not been changed since it was parked.
  EXPECT_EQ(row.created_at, row.updated_at);
  const auto payload = *read_confirmation_payload(row.payload);
  EXPECT_EQ(payload.name, "daily report");
  // The command names no mode; the card of this claude conversation states one so that the user
  // sees what the job would run with before approving.
  EXPECT_EQ(payload.permission_mode, std::optional<std::string>("bypassPermissions"));
  EXPECT_EQ(payload.schedule_kind, "cron");
  EXPECT_TRUE(payload.next_run_at.has_value());
  EXPECT_TRUE(payload.runs_unattended);
  // Announced on the bus, pending before changed, and sent to the owner.
  auto first = run(receiver.recv());
  auto second = run(receiver.recv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<conv::event::ApprovalPending>(first->event).key, row.id);
  EXPECT_TRUE(std::holds_alternative<conv::event::Changed>(second->event));
  // Clients are told separately from the bus, and the message names the owner of the conversation,
  // here "u1".
  const auto sent = events->named("conversation.artifact");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].owner_id, std::optional<std::string>("u1"));
  EXPECT_EQ(sent[0].data["id"], row.id);
  EXPECT_EQ(sent[0].data["payload"]["confirmation"], "create");
  // The same command again parks a second card.
  reply(create_block("daily report", "0 9 * * *"));
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(CronCards, ChatChannelConversationsParkTooAndOneOffWordsMakeASingleTime) {
  add_conversation("tg", "u1", "{}");
  // The source is set straight in the table, making this a chat channel conversation without a
  // real channel behind it.
  ASSERT_TRUE(database->execute("UPDATE conversations SET source = 'telegram' WHERE id = 'tg'"));
  const auto answers = reply(create_block("ping", "30 8 * * *", "one-off reminder"), "tg");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("[System: Cron job 'ping' is NOT scheduled yet")) << answers[0];
  EXPECT_EQ(job_count(), 0u);
  const auto rows = cards("tg");
  ASSERT_EQ(rows.size(), 1u);
  const auto payload = *read_confirmation_payload(rows[0].payload);
  EXPECT_EQ(payload.schedule_kind, "once");
  // The words "one-off reminder" turned a daily expression into a single time: the next 08:30
  // local time after now, computed as for the expression without a zone.
  EXPECT_EQ(payload.next_run_at, compute_cron_next_run("30 8 * * *", std::nullopt, now_ms()));

  const auto at = now_ms() + kHourMs;
  reply(create_block("later", local_once(at)), "tg");
  const auto once = *read_confirmation_payload(cards("tg").back().payload);
  EXPECT_EQ(once.schedule_kind, "once");
  // Integer division drops the milliseconds the schedule text cannot hold: 7,205,678 becomes
  // 7,205,000.
  EXPECT_EQ(once.next_run_at, std::optional<std::int64_t>(at / 1000 * 1000));
  // An empty schedule is a manual job.
  reply(create_block("by hand", ""), "tg");
  const auto manual = *read_confirmation_payload(cards("tg").back().payload);
  EXPECT_EQ(manual.schedule_kind, "manual");
  EXPECT_EQ(manual.next_run_at, std::nullopt);
  // Nothing starts a manual job by itself, so it does not count as unattended even in a
  // conversation whose mode would allow it.
  EXPECT_FALSE(manual.runs_unattended);
}

struct ReplyCase {
  const char* what;
  std::string reply;
  std::string answer;
};

// Each refusal must reach the agent as exactly one answer and leave neither a card nor a job
// behind.
TEST_F(CronCards, RefusedCommandsAnswerWithTheErrorAndParkNothing) {
  add_conversation("c2");
  // A job of "c2" that commands from "c1" must not reach.
  const auto foreign = create(acron::CronScheduleEvery{kHourMs, {}}, "c2");
  // Two texts that are no valid schedule end up in the cron parser, which counts their words:
  // "every day at nine" has four, and "once: 2031-02-30 09:00" three because 30 February is not
  // accepted as a date. A job of another conversation gets the same answer as one that does not
  // exist, so the answer does not reveal it.
  const ReplyCase cases[] = {
      {"name too long", create_block(std::string(121, 'n'), "0 9 * * *"),
       "[System Error: Invalid cron request: name is too long (121 characters, limit 120). Shorten it and "
       "send "
       "the command again.]"},
      {"description too long", create_block("n", "0 9 * * *", std::string(201, 'd')),
       "[System Error: Invalid cron request: schedule_description is too long (201 characters, limit 200). "
       "Shorten it and send the command again.]"},
      {"message too long", create_block("n", "0 9 * * *", "", std::string(4001, 'm')),
       "[System Error: Invalid cron request: message is too long (4001 characters, limit 4000). Shorten it "
       "and "
       "send the command again.]"},
      {"hidden character", create_block("n\u2066", "0 9 * * *"),
       "[System Error: Invalid cron request: name contains an invisible or control character that is not "
       "allowed. Remove it and send the command again.]"},
      {"bad schedule", create_block("n", "every day at nine"),
       "[System Error: Invalid cron expression: every day at nine: expected 5, 6 or 7 fields, found 4]"},
      {"a one-off day that does not exist", create_block("n", "once: 2031-02-30 09:00"),
       "[System Error: Invalid cron expression: once: 2031-02-30 09:00: expected 5, 6 or 7 fields, found 3]"},
      {"unknown job",
       "[CRON_UPDATE:cron_nope]\nname: n\nschedule: 0 9 * * *\nschedule_description: d\nmessage: "
       "m\n[/CRON_UPDATE]",
       "[System Error: Cron job not found: cron_nope]"},
      {"another conversation's job",
       "[CRON_UPDATE:" + foreign.id +
           "]\nname: n\nschedule: 0 9 * * *\nschedule_description: d\nmessage: m\n[/CRON_UPDATE]",
       "[System Error: Cron job not found: " + foreign.id + "]"},
      {"delete another conversation's job", "[CRON_DELETE:" + foreign.id + "]",
       "[System Error: Cron job not found: " + foreign.id + "]"},
  };
  for (const auto& c : cases) {
    const auto answers = reply(c.reply);
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(answers[0], c.answer) << c.what;
  }
  EXPECT_TRUE(cards().empty());
  // The one job left is the foreign one, and its timer is still armed: the refused update and
  // deletion did not touch it.
  EXPECT_EQ(job_count(), 1u);
  EXPECT_TRUE(scheduler->has_timer(foreign.id));
  // A conversation that does not exist.
  const auto missing = reply(create_block("n", "0 9 * * *"), "gone");
  ASSERT_EQ(missing.size(), 1u);
  // The conversation is looked up when the command runs, so this fails with its own error before a
  // card is stored.
  EXPECT_EQ(missing[0], "[System Error: Conversation not found: gone]");
}

// The listing must keep jobs and requests apart, since an agent that takes a waiting card for a
// job would tell the user it is scheduled.
TEST_F(CronCards, ListingShowsJobsThenPendingRequests) {
  EXPECT_EQ(reply("[CRON_LIST]"),
            std::vector<std::string>{"[System: No cron jobs found for conversation 'c1'.]"});
  const auto first = create(acron::CronScheduleEvery{kHourMs, {}});
  auto second = create(acron::CronScheduleEvery{kHourMs, {}});
  // A disabled job stays in the list, marked as such.
  ASSERT_TRUE(run(service->disable_job(second.id)).value());
  park("0 9 * * *", "c1", "new one");
  const auto update =
      run(service->agent_update("c1", CronUpdateParams{first.id, "renamed", "*/5 * * * *", "", "m"}));
  ASSERT_TRUE(update.has_value());
  // Not listed: a dismissed card, a skill suggestion, an unreadable card, a
  // create card naming a job.
  const std::string rejected = park("0 10 * * *", "c1", "rejected");
  ASSERT_TRUE(run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", rejected)).has_value());
  // Written straight into the table because the service would not park such rows itself. The time
  // 9 makes them older than the real cards.
  ASSERT_TRUE(database->execute(
      "INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, created_at, "
      "updated_at) "
      "VALUES ('s', 'c1', 'skill_suggest', 'pending', '{}', 9, 9), ('u', 'c1', 'cron_trigger', 'pending', "
      "'{\"confirmation\":\"create\"}', 9, 9), ('d', 'c1', 'cron_trigger', 'pending', "
      "'{\"confirmation\":\"create\",\"cron_job_id\":\"x\",\"name\":\"n\",\"schedule\":\"\","
      "\"schedule_description\":\"\",\"message\":\"\"}', 9, 9)"));
  const auto listed = reply("[CRON_LIST]");
  ASSERT_EQ(listed.size(), 1u);
  // Two requests are counted although more cards are stored. The change is listed by the id of its
  // job along with the new name and schedule it asks for, not the current ones.
  EXPECT_EQ(listed[0],
            "[System: Found 2 cron job(s) for conversation 'c1':\n- job (" + first.id +
                ") [enabled]\n- job (" + second.id +
                ") [disabled]\nPending requests awaiting the user's approval (2). These are NOT in "
                "effect and are not jobs yet; do not send them again:\n- new job: 'new one' [cron] "
                "schedule: 0 9 * * * -- NOT in effect: waiting for the user to approve it\n- change to "
                "job " +
                first.id +
                ": 'renamed' [cron] schedule: */5 * * * * -- NOT in effect: waiting for the user to "
                "approve it]");
}

// Approval claims the card, creates the job and then writes the job's id and the decider into the
// card. The checks follow that result through the answer, the job, the timer, the bus and the
// clients.
TEST_F(CronCards, ApprovingACreateArmsAnAgentJobAndRecordsTheDecider) {
  const std::string id = park("0 9 * * *");
  // Subscribed after parking, so the first event received belongs to the approval. Clearing the
  // recorded events below does the same for the messages to clients.
  auto receiver = runtime_state->events().subscribe();
  events->clear();
  auto approved = approve(id);
  ASSERT_TRUE(approved.has_value()) << approved.error().to_string();
  EXPECT_EQ(approved->status, mirbex::api_types::conversation::ConversationArtifactStatus::Saved);
  ASSERT_TRUE(approved->cron_job_id.has_value());
  const std::string job_id = *approved->cron_job_id;
  EXPECT_EQ(approved->payload["cron_job_id"], job_id);
  EXPECT_EQ(approved->payload["decided_by"], Json({{"by", "desktop"}}));
  auto job = run(service->get_job(job_id));
  ASSERT_TRUE(job.has_value());
  // The user approved it, but the job still counts as made by the agent. It runs in the existing
  // conversation and with the mode the card showed.
  EXPECT_EQ(job->created_by, CreatedBy::Agent);
  EXPECT_EQ(job->execution_mode, ExecutionMode::Existing);
  EXPECT_EQ(job->conversation_id, "c1");
  EXPECT_EQ(job->conversation_title, std::optional<std::string>("conversation c1"));
  ASSERT_TRUE(job->agent_config.has_value());
  EXPECT_EQ(job->agent_config->mode, std::optional<std::string>("bypassPermissions"));
  EXPECT_TRUE(scheduler->has_timer(job_id));
  // A decision at the desktop leaves no device on the job, so revoking a device later cannot
  // switch it off.
  EXPECT_EQ(approved_by(job_id), std::nullopt);
  auto removed = run(receiver.recv());
  ASSERT_TRUE(removed.has_value());
  const auto& gone = std::get<conv::event::ApprovalRemoved>(removed->event);
  EXPECT_EQ(gone.key, id);
  EXPECT_EQ(gone.by, DecidedBy::desktop());
  EXPECT_EQ(gone.outcome, conv::ToolOutcome::Allowed);
  EXPECT_TRUE(std::holds_alternative<conv::event::Changed>(run(receiver.recv())->event));
  EXPECT_EQ(events->named("cron.job-created").size(), 1u);
  // The card's row is written twice, once for the claim and once for its final content, yet
  // clients hear of it once, in the final state.
  ASSERT_EQ(events->named("conversation.artifact").size(), 1u);
  EXPECT_EQ(events->named("conversation.artifact")[0].data["status"], "saved");
  // Decided once.
  auto again = approve(id);
  // The second attempt finds the card already saved. Without this check a double click would make
  // a second job.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Cron confirmation is not pending: " + id);
  EXPECT_EQ(job_count(), 1u);
}

// The card shows "device-0", the first eight characters, while the job stores the whole id. The
// whole id is needed because disable_jobs_approved_by looks jobs up by it, and short ids could
// coincide.
TEST_F(CronCards, ADeviceApprovalShowsItsShortIdAndTheJobKeepsTheFullOne) {
  const std::string id = park("0 9 * * *");
  auto approved = approve(id, DecidedBy::device("device-0123456789"), std::string("device-0123456789"));
  ASSERT_TRUE(approved.has_value()) << approved.error().to_string();
  EXPECT_EQ(approved->payload["decided_by"], Json({{"by", "device"}, {"device", "device-0"}}));
  EXPECT_EQ(approved_by(*approved->cron_job_id), std::optional<std::string>("device-0123456789"));
  // Revoking the device switches its jobs off.
  const auto desktop_job = *approve(park("0 10 * * *"))->cron_job_id;
  // One job is switched off, the device's. The one approved at the desktop keeps running, which
  // the last check confirms.
  EXPECT_EQ(run(service->disable_jobs_approved_by("device-0123456789")), 1u);
  EXPECT_FALSE(run(service->get_job(*approved->cron_job_id))->enabled);
  EXPECT_FALSE(scheduler->has_timer(*approved->cron_job_id));
  EXPECT_TRUE(run(service->get_job(desktop_job))->enabled);
}

// A change is applied as the card described it at parking time, even when the job was edited in
// between, because that is what the user saw and agreed to.
TEST_F(CronCards, AnUpdateCardChangesTheJobInTheModeItShowed) {
  // `this->` is needed since the local variable hides the fixture's method of the same name.
  auto request = this->request(acron::CronScheduleCron{"0 9 * * *", std::string("Asia/Shanghai"), {}});
  request.agent_config = CronAgentConfig{"claude", "c"};
  request.agent_config->mode = "default";
  auto job = run(service->add_job(request));
  ASSERT_TRUE(job.has_value());
  // Switched off first so that the test can show approval switching the job on again.
  ASSERT_TRUE(run(service->disable_job(job->id)).value());
  const auto answers =
      reply("[CRON_UPDATE:" + job->id +
            "]\nname: renamed\nschedule: 30 7 * * *\nschedule_description: d\nmessage: new\n[/CRON_UPDATE]");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(
      answers[0],
      "[System: The change to cron job 'renamed' is NOT applied yet: it is waiting for the user to approve "
      "the confirmation card in this conversation. Ask the user to approve it there. Do not say it is "
      "updated and do not send this command again.]");
  const auto row = cards().back();
  EXPECT_EQ(row.cron_job_id, std::optional<std::string>(job->id));
  const auto payload = *read_confirmation_payload(row.payload);
  EXPECT_EQ(payload.permission_mode, std::optional<std::string>("default"));
  // The command carries no time zone. The card takes the one of the job, so 07:30 means Shanghai
  // time and not the time of this machine.
  EXPECT_EQ(payload.next_run_at, compute_cron_next_run("30 7 * * *", std::string("Asia/Shanghai"), now_ms()));
  // Still the old name: parking a change leaves the job as it was.
  EXPECT_EQ(run(service->get_job(job->id))->name, "job");
  // The user changes the job's mode meanwhile; the approval applies the
  // card's.
  acron::UpdateCronJobRequest change;
  // Changes the mode to bypassPermissions while the card, which shows "default", is waiting.
  change.agent_config = CronAgentConfig{"claude", "c"};
  change.agent_config->mode = "bypassPermissions";
  ASSERT_TRUE(run(service->update_job(job->id, change)).has_value());
  auto approved = approve(row.id);
  ASSERT_TRUE(approved.has_value()) << approved.error().to_string();
  auto updated = *run(service->get_job(job->id));
  EXPECT_EQ(updated.name, "renamed");
  EXPECT_EQ(updated.payload_message, "new");
  // The job was off before. Approving the change turns it on and arms its timer, keeps its zone,
  // and puts back the card's mode over the later edit.
  EXPECT_TRUE(updated.enabled);
  EXPECT_EQ(std::get<ScheduleCron>(updated.schedule).tz, std::optional<std::string>("Asia/Shanghai"));
  EXPECT_EQ(updated.agent_config->mode, std::optional<std::string>("default"));
  EXPECT_TRUE(scheduler->has_timer(job->id));
}

// Approving a change must not bring a removed job back. The card returns to pending instead of
// being lost as saved, so the user can still dismiss it.
TEST_F(CronCards, AnUpdateCardWhoseJobIsGoneIsRefusedAndStaysPending) {
  const auto job = create(acron::CronScheduleEvery{kHourMs, {}});
  ASSERT_TRUE(
      run(service->agent_update("c1", CronUpdateParams{job.id, "n", "0 9 * * *", "", "m"})).has_value());
  const auto id = cards().back().id;
  ASSERT_TRUE(run(service->remove_job(job.id)).has_value());
  auto approved = approve(id);
  ASSERT_FALSE(approved.has_value());
  EXPECT_EQ(approved.error().kind(), CronError::Kind::JobNotFound);
  EXPECT_EQ(card(id).status, mirbex::common::ConversationArtifactStatus::Pending);
  EXPECT_EQ(job_count(), 0u);
}

// Parking does not check whether the agent type can still have jobs; creation does, at approval.
// The refusal then has to undo the claim on the card.
TEST_F(CronCards, WhatJobCreationRefusesIsRefusedAtApprovalAndTheCardStaysPending) {
  add_conversation("old", "u1", R"({"backend":"gemini"})");
  // The type is set straight in the table to stand for a conversation from a time when it was
  // supported.
  ASSERT_TRUE(database->execute("UPDATE conversations SET type = 'gemini' WHERE id = 'old'"));
  const std::string id = park("0 9 * * *", "old");
  ASSERT_FALSE(id.empty());
  auto approved = approve(id, DecidedBy::desktop(), {}, "u1", "old");
  ASSERT_FALSE(approved.has_value());
  EXPECT_EQ(approved.error().to_string(),
            "Invalid agent config: This agent type is no longer supported for new conversations.");
  EXPECT_EQ(approved.error().to_api_error().status(), 400);
  EXPECT_EQ(card(id, "old").status, mirbex::common::ConversationArtifactStatus::Pending);
  EXPECT_EQ(job_count(), 0u);
  // Rejecting needs no job, so a card that cannot be approved can still be cleared away.
  EXPECT_TRUE(run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "old", id)).has_value());
}

// The two cards lie a minute to either side of the five-minute grace, wide enough that the time
// the test itself takes does not matter.
TEST_F(CronCards, OneOffCardsExpireFiveMinutesAfterTheirTime) {
  const auto six_ago = park(local_once(now_ms() - 6 * 60'000));
  const auto four_ago = park(local_once(now_ms() - 4 * 60'000));
  auto late = approve(six_ago);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), CronError::Kind::ConfirmationExpired);
  // Compared with the time parsed from the stored schedule and not with now_ms() above, because
  // the text has lost the milliseconds.
  EXPECT_EQ(late.error().run_at_ms(),
            *parse_once_schedule(read_confirmation_payload(card(six_ago).payload)->schedule));
  EXPECT_EQ(late.error().to_api_error().status(), 409);
  EXPECT_EQ(card(six_ago).status, mirbex::common::ConversationArtifactStatus::Pending);
  EXPECT_TRUE(approve(four_ago).has_value());
  // An expired card can still be rejected; a cron card never expires.
  EXPECT_TRUE(run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", six_ago)).has_value());
  EXPECT_EQ(expired_once_time("0 9 * * *", now_ms() + 100 * kHourMs), std::nullopt);
  // A whole second, so turning it into text and back loses nothing.
  const std::int64_t at = 1'800'000'000'000;
  // The bound is inclusive: exactly at the end of the grace the card is still good, and one
  // millisecond later it has expired.
  EXPECT_EQ(expired_once_time(local_once(at), at + kConfirmationGraceMs), std::nullopt);
  EXPECT_EQ(expired_once_time(local_once(at), at + kConfirmationGraceMs + 1),
            std::optional<std::int64_t>(at));
}

// Covers who may reject what, then what a rejection leaves behind. Asking about another user's
// conversation gives 404 and not a refusal, so it does not confirm that the conversation exists.
TEST_F(CronCards, RejectionDismissesWithTheDeciderAndRefusesWhatIsNotItsToDecide) {
  add_conversation("theirs", "u2");
  add_conversation("c3");
  const std::string id = park("0 9 * * *");
  const std::string other = park("0 9 * * *", "c3");
  auto receiver = runtime_state->events().subscribe();
  // Another user's conversation reads as a missing one, even for their card.
  const std::string theirs = park("0 9 * * *", "theirs");
  auto foreign = run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "theirs", theirs));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().to_string(), "Conversation not found: theirs");
  EXPECT_EQ(foreign.error().to_api_error().status(), 404);
  // The card exists and belongs to the same user, but to "c3"; the conversation in the request
  // must match the card's.
  auto elsewhere = run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", other));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().to_string(), "Artifact not found: " + other);

  auto rejected = run(service->reject_confirmation_by(DecidedBy::device("0123456789ab"), "u1", "c1", id));
  ASSERT_TRUE(rejected.has_value()) << rejected.error().to_string();
  EXPECT_EQ(rejected->status, mirbex::api_types::conversation::ConversationArtifactStatus::Dismissed);
  EXPECT_EQ(rejected->payload["decided_by"], Json({{"by", "device"}, {"device", "01234567"}}));
  EXPECT_EQ(job_count(), 0u);
  // The announcements: the other conversation's pending card first, then
  // this decision.
  std::optional<conv::event::ApprovalRemoved> seen;
  // Parking the card in "theirs" above put its own events on this bus, pending and then changed,
  // so the removal is expected third. The bound lets the test fail at the assertion below if no
  // removal is among the first four.
  for (int i = 0; i < 4 && !seen; ++i) {
    auto item = run(receiver.recv());
    ASSERT_TRUE(item.has_value());
    if (const auto* r = std::get_if<conv::event::ApprovalRemoved>(&item->event)) seen = *r;
  }
  ASSERT_TRUE(seen.has_value());
  // The bus carries the shortened id, the same as the card, and not the id the decision came with.
  EXPECT_EQ(seen->by, DecidedBy::device("01234567"));
  EXPECT_EQ(seen->outcome, conv::ToolOutcome::Denied);
  auto twice = run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", id));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(), "Cron confirmation is not pending: " + id);
  // A repeated decision is a conflict, unlike the 404 for a foreign conversation. Approving after
  // rejection fails as well.
  EXPECT_EQ(twice.error().to_api_error().status(), 409);
  EXPECT_FALSE(approve(id).has_value());
  ASSERT_TRUE(
      database->execute("INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, "
                        "created_at, updated_at) "
                        "VALUES ('s', 'c1', 'skill_suggest', 'pending', '{}', 9, 9)"));
  // This row is pending, but it is a skill suggestion; the service decides on its own kind of card
  // alone and reports others as not pending.
  EXPECT_EQ(run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", "s")).error().kind(),
            CronError::Kind::ConfirmationNotPending);
}

// The claim on the card must be one atomic step from pending to saved. If it were a read followed
// by a write, several threads could see the card pending and each make a job.
TEST_F(CronCards, TenApprovalsAtOnceMakeOneJob) {
  const std::string id = park("0 9 * * *");
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      // Only the expected refusal is counted, so a thread failing for another reason leaves the
      // two counters short of ten and the test fails.
      auto result = approve(id);
      if (result)
        ++won;
      else if (result.error().kind() == CronError::Kind::ConfirmationNotPending)
        ++refused;
    });
  // The threads use `id` and the counters by reference; joining them first keeps these alive and
  // makes the totals final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 9);
  EXPECT_EQ(job_count(), 1u);
  EXPECT_EQ(card(id).status, mirbex::common::ConversationArtifactStatus::Saved);
}

// Repeated ten times because either side may win a round. In each, one succeeds, the other gets
// the not-pending refusal, and the card's status matches the winner.
TEST_F(CronCards, ApprovalAgainstRejectionDecidesOnce) {
  for (int round = 0; round < 10; ++round) {
    const std::string id = park("0 9 * * *");
    // The results need a value before the threads run. Each thread writes its own variable, and
    // both are read after the joins, so no lock is needed.
    std::expected<mirbex::api_types::conversation::ConversationArtifactResponse, CronError> approved =
        std::unexpected(CronError::scheduler("not run"));
    std::expected<mirbex::api_types::conversation::ConversationArtifactResponse, CronError> rejected =
        std::unexpected(CronError::scheduler("not run"));
    std::thread a([&] { approved = approve(id); });
    std::thread r(
        [&] { rejected = run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", id)); });
    a.join();
    r.join();
    // Fails both when the two succeed and when neither does.
    ASSERT_NE(approved.has_value(), rejected.has_value()) << round;
    const auto& loser = approved ? rejected.error() : approved.error();
    EXPECT_EQ(loser.kind(), CronError::Kind::ConfirmationNotPending) << loser.to_string();
    EXPECT_EQ(card(id).status, approved ? mirbex::common::ConversationArtifactStatus::Saved
                                        : mirbex::common::ConversationArtifactStatus::Dismissed);
  }
  EXPECT_LE(job_count(), 10u);
  std::size_t saved = 0;
  // Adds 1 for each saved card. Over the ten rounds there must be one job per approved card: no
  // job from a rejected card and no saved card without its job.
  for (const auto& row : cards()) saved += row.status == mirbex::common::ConversationArtifactStatus::Saved;
  EXPECT_EQ(job_count(), saved);
}

// Both orders must end without a job. If approval comes first, the changed job is then removed
// like any other; if removal comes first, approval finds no job and gives the card back.
TEST_F(CronCards, AnUpdateApprovalRacingTheJobsRemovalLeavesNoJob) {
  for (int round = 0; round < 5; ++round) {
    const auto job = create(acron::CronScheduleEvery{kHourMs, {}});
    ASSERT_TRUE(
        run(service->agent_update("c1", CronUpdateParams{job.id, "n", "0 9 * * *", "", "m"})).has_value());
    const auto id = cards().back().id;
    std::expected<mirbex::api_types::conversation::ConversationArtifactResponse, CronError> approved =
        std::unexpected(CronError::scheduler("not run"));
    std::thread a([&] { approved = approve(id); });
    std::thread r([&] { EXPECT_TRUE(run(service->remove_job(job.id)).has_value()); });
    a.join();
    r.join();
    EXPECT_EQ(job_count(), 0u);
    // A timer left over would later fire for a job that is gone, so the scheduler is checked as
    // well as the table.
    EXPECT_FALSE(scheduler->has_timer(job.id));
    // The outcome depends on which thread won, so the card's state is checked against the result
    // and not against a fixed expectation.
    if (approved) {
      EXPECT_EQ(card(id).status, mirbex::common::ConversationArtifactStatus::Saved);
    } else {
      EXPECT_EQ(approved.error().kind(), CronError::Kind::JobNotFound) << approved.error().to_string();
      EXPECT_EQ(card(id).status, mirbex::common::ConversationArtifactStatus::Pending);
    }
  }
}

// Makes the last step of an approval fail, after the job has been created, to check that the
// earlier steps are undone.
TEST_F(CronCards, ACardThatCannotBeSavedLeavesNoJobAndStaysPending) {
  const std::string id = park("0 9 * * *");
  // The trigger fires on a write from saved to saved, which is the second write, the one that
  // stores the job's id. The claim, from pending to saved, passes, and so does reopening, from
  // saved to pending.
  ASSERT_TRUE(database->execute(
      "CREATE TRIGGER refuse_saving BEFORE UPDATE ON conversation_artifacts WHEN OLD.status = 'saved' AND "
      "NEW.status = 'saved' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  events->clear();
  auto approved = approve(id);
  ASSERT_FALSE(approved.has_value());
  EXPECT_EQ(approved.error().kind(), CronError::Kind::Database);
  EXPECT_EQ(job_count(), 0u);
  // The job did exist for a moment: clients were told of its creation and must be told of its
  // removal, or they would go on showing it.
  EXPECT_EQ(events->named("cron.job-created").size(), 1u);
  EXPECT_EQ(events->named("cron.job-removed").size(), 1u);
  // Clients never heard that the card was saved, so nothing has to be taken back for it.
  EXPECT_TRUE(events->named("conversation.artifact").empty());
  const auto row = card(id);
  EXPECT_EQ(row.status, mirbex::common::ConversationArtifactStatus::Pending);
  // The payload is back without a job id; one left in it would name a job that no longer exists.
  EXPECT_FALSE(read_confirmation_payload(row.payload)->cron_job_id.has_value());
  // Once saving works again the card can be approved.
  ASSERT_TRUE(database->execute("DROP TRIGGER refuse_saving"));
  EXPECT_TRUE(approve(id).has_value());
  EXPECT_EQ(job_count(), 1u);
}

TEST_F(CronCards, ParkingForAMissingConversationStoresAndAnnouncesNothing) {
  auto receiver = runtime_state->events().subscribe();
  ConfirmationPayload payload;
  payload.name = "n";
  // Calls the parking step itself, past the conversation lookup that agent commands go through, so
  // the database is what refuses the row.
  auto parked = run(service->request_confirmation("nowhere", payload));
  ASSERT_FALSE(parked.has_value());
  EXPECT_EQ(parked.error().kind(), CronError::Kind::Database);
  EXPECT_TRUE(events->named("conversation.artifact").empty());
  // Serves as a marker. If this is the first event to arrive, nothing was announced by the failed
  // parking before it.
  runtime_state->events().publish("c1", conv::event::Deleted{});
  EXPECT_TRUE(std::holds_alternative<conv::event::Deleted>(run(receiver.recv())->event));
}

TEST_F(CronCards, ACardStoredButNotSentToClientsIsStillReportedParked) {
  // A name the clients' JSON cannot carry (not UTF-8): the card is stored
  // and announced on the bus, only its publication fails.
  mirbex::common::testing::LogCapture logs("mirbex_cron");
  // The hex escape ends at the blank, which is no hex digit, so the name holds a single 0xFF byte.
  auto parked = run(service->agent_create("c1", CronCreateParams{"bad \xff name", "0 9 * * *", "", "go"}));
  // The card is stored and can be decided on, so the agent is told it waits. Reporting an error
  // here would make it send the command again and park a duplicate.
  ASSERT_TRUE(parked.has_value()) << parked.error().to_string();
  EXPECT_TRUE(parked->starts_with("Cron job 'bad \xff name' is NOT scheduled yet"));
  EXPECT_EQ(cards().size(), 1u);
  // Nothing went out to clients, and the log line checked below is the trace the failure leaves.
  EXPECT_TRUE(events->named("conversation.artifact").empty());
  EXPECT_NE(logs.text().find("Cron confirmation card stored but not sent to clients"), std::string::npos)
      << logs.text();
}

// Reopening takes a card from saved back to pending. On one that is already pending it finds no
// match and logs that, and the card stays as it was.
TEST_F(CronCards, ReopeningACardThatIsNotClaimedChangesNothing) {
  const std::string id = park("0 9 * * *");
  mirbex::common::testing::LogCapture logs("mirbex_cron");
  run(service->reopen_card("c1", id));
  EXPECT_NE(logs.text().find("Failed to reopen a cron confirmation card after approval failed"),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(card(id).status, mirbex::common::ConversationArtifactStatus::Pending);
  // A transition keeps what it is not given.
  auto claimed = run(service->transition_card("c1", id, "pending", "saved"));
  // Two layers: the outer says the database worked, the inner holds the row if the card was in the
  // state named first. Further down, a wrong conversation or a wrong starting state gives an empty
  // inner result and not an error.
  ASSERT_TRUE(claimed && *claimed);
  const auto before = card(id);
  // Going from saved to saved replaces content without changing state. The payload is replaced,
  // while the job id, given as none, keeps what the row had.
  auto replaced =
      run(service->transition_card("c1", id, "saved", "saved", CardReplacement{"{}", std::nullopt}));
  ASSERT_TRUE(replaced && *replaced);
  EXPECT_EQ((*replaced)->payload, "{}");
  EXPECT_EQ((*replaced)->cron_job_id, before.cron_job_id);
  EXPECT_FALSE(run(service->transition_card("c3", id, "saved", "saved"))->has_value());
  EXPECT_FALSE(run(service->transition_card("c1", id, "pending", "dismissed"))->has_value());
}

// The agent may delete jobs of its own conversation without a card, so a record is stored in their
// place to show the user what went away.
TEST_F(CronCards, DeletingOwnJobLeavesARecordAndOthersAreUntouched) {
  add_conversation("c2");
  const auto once_at = 1'900'000'000'000;
  const auto once = create(acron::CronScheduleAt{once_at, {}});
  const auto hourly = create(acron::CronScheduleEvery{kHourMs, std::string("hourly")});
  // Blanks alone make a manual job; the two blanks return in its record below.
  auto manual_request = request(acron::CronScheduleCron{"  ", {}, {}});
  const auto manual = *run(service->add_job(manual_request));
  const auto foreign = create(acron::CronScheduleEvery{kHourMs, {}}, "c2");
  // Four commands in one reply, each with its own answer in the same order. The last one fails,
  // and the three before it still count.
  const auto answers = reply("Done. [CRON_DELETE:" + once.id + "] [CRON_DELETE:" + hourly.id +
                             "] [CRON_DELETE:" + manual.id + "] [CRON_DELETE:" + foreign.id + "]");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "[System: Deleted cron job '" + once.id + "']");
  EXPECT_EQ(answers[3], "[System Error: Cron job not found: " + foreign.id + "]");
  EXPECT_EQ(job_count(), 1u);
  EXPECT_TRUE(scheduler->has_timer(foreign.id));
  const auto rows = cards();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.id.starts_with("c1:cron_deleted:")) << row.id;
    // Stored as dismissed from the start, so the record does not wait for a decision or take up a
    // place among the pending cards.
    EXPECT_EQ(row.status, mirbex::common::ConversationArtifactStatus::Dismissed);
    // The column stays empty, and the id of the deleted job is found in the payload instead.
    EXPECT_EQ(row.cron_job_id, std::nullopt);
    EXPECT_EQ(row.created_at, row.updated_at);
  }
  EXPECT_NE(rows[0].id, rows[1].id);
  // Compared as text, which fixes the order of the keys. The deletion time in the payload equals
  // the row's creation time, and a single time is written as "once:" with the local time.
  EXPECT_EQ(rows[0].payload, R"({"cron_job_id":")" + once.id + R"(","deleted":true,"deleted_at":)" +
                                 std::to_string(rows[0].created_at) +
                                 R"(,"job_name":"job","schedule":"once: )" + *format_local_time(once_at) +
                                 R"(","schedule_description":"","schedule_kind":"once"})");
  const auto every = *mirbex::common::json::parse(rows[1].payload);
  EXPECT_EQ(every["schedule"], "every 3600000 ms");
  EXPECT_EQ(every["schedule_description"], "hourly");
  EXPECT_EQ(every["schedule_kind"], "every");
  const auto blank = *mirbex::common::json::parse(rows[2].payload);
  EXPECT_EQ(blank["schedule"], "  ");
  EXPECT_EQ(blank["schedule_kind"], "manual");
  EXPECT_EQ(events->named("conversation.artifact").size(), 3u);
  EXPECT_EQ(reply("[CRON_DELETE:" + once.id + "]"),
            std::vector<std::string>{"[System Error: Cron job not found: " + once.id + "]"});
}

// Parks one card of each kind a device may meet and then removes the job that one of them would
// change. The view is read afterwards, so it shows the present state and not that of parking time.
TEST_F(CronCards, APendingCardViewForDevices) {
  add_conversation("theirs", "u2");
  const auto job = create(acron::CronScheduleCron{"0 9 * * *", std::string("UTC"), {}});
  park("0 9 * * *", "theirs");
  ASSERT_TRUE(run(service->agent_create("c1", CronCreateParams{"hourly", "0 * * * *", "", "m"})).has_value());
  ASSERT_TRUE(run(service->agent_update("c1", CronUpdateParams{job.id, "renamed", "0 7 * * *", "", "m"}))
                  .has_value());
  const auto stale = park(local_once(now_ms() - 6 * 60'000), "c1", "stale");
  ASSERT_TRUE(run(service->agent_create("c1", CronCreateParams{"by hand", "", "", "m"})).has_value());
  ASSERT_TRUE(run(service->remove_job(job.id)).has_value());
  ASSERT_TRUE(database->execute(
      "INSERT INTO conversation_artifacts (id, conversation_id, kind, status, payload, created_at, "
      "updated_at) "
      "VALUES ('u', 'c1', 'cron_trigger', 'pending', '{\"confirmation\":\"create\"}', 9, 9)"));
  auto views = run(service->pending_cards("u1"));
  ASSERT_TRUE(views.has_value());
  // Four of the six pending rows: the card of user "u2" and the unreadable one are left out. The
  // order is that of parking.
  ASSERT_EQ(views->size(), 4u);
  const auto& hourly = (*views)[0];
  EXPECT_EQ(hourly.name, "hourly");
  EXPECT_EQ(hourly.schedule_kind, "cron");
  ASSERT_EQ(hourly.first_runs.size(), 3u);
  // "0 * * * *" runs hourly, so neighbouring runs are 3,600,000 ms apart.
  EXPECT_EQ(hourly.first_runs[1] - hourly.first_runs[0], kHourMs);
  EXPECT_EQ(hourly.permission_mode, std::optional<std::string>("bypassPermissions"));
  EXPECT_TRUE(hourly.runs_unattended);
  EXPECT_FALSE(hourly.expired);
  const auto& update = (*views)[1];
  EXPECT_EQ(update.action, ConfirmationAction::Update);
  EXPECT_EQ(update.job_id, std::optional<std::string>(job.id));
  // The job to change has been removed. The card is still listed, but with an empty current name,
  // marked invalid and without run times, as it can no longer be approved.
  EXPECT_EQ(update.current_name, std::optional<std::string>(""));
  EXPECT_TRUE(update.schedule_invalid);
  EXPECT_TRUE(update.first_runs.empty());
  EXPECT_EQ(update.next_run_at, std::nullopt);
  EXPECT_EQ(update.schedule_kind, "cron");
  const auto& expired = (*views)[2];
  EXPECT_EQ(expired.artifact_id, stale);
  // An expired card is listed too, with its one past time, so that it can be rejected.
  EXPECT_TRUE(expired.expired);
  EXPECT_EQ(expired.first_runs.size(), 1u);
  const auto& manual = (*views)[3];
  EXPECT_EQ(manual.schedule_kind, "manual");
  EXPECT_FALSE(manual.runs_unattended);
  // None of these cards made the service ask for the remote view; the next test has a card without
  // a mode, where it does.
  EXPECT_EQ(remote->reads.load(), 0);
}

// When the card states no mode, the conversation's current state decides whether its runs go
// unattended. The base view is a conversation that asks first, and each case changes one thing in
// it.
TEST_F(CronCards, AJobWithoutAModeRunsUnattendedUnlessTheConversationAsksFirst) {
  // A card without a mode (as an older card may be stored).
  ConfirmationPayload payload;
  payload.name = "n";
  payload.schedule = "0 9 * * *";
  ASSERT_TRUE(run(service->request_confirmation("c1", payload)).has_value());
  conv::RemoteConversation view;
  // The outer dereference passes the query's result and the inner one the optional row; "c1" was
  // added in SetUp.
  view.row = **run(conversations->get("c1"));
  view.row.type = "acp";
  view.mode = conv::RemoteMode::live("default");
  struct Case {
    const char* what;
    std::optional<conv::RemoteConversation> view;
    bool unattended;
  };
  auto codex = view;
  // On the codex backend the mode "default" does not count as asking first.
  codex.row.extra = R"({"backend":"codex"})";
  auto bypass = view;
  bypass.mode = conv::RemoteMode::live("bypassPermissions");
  auto runs_unasked = view;
  runs_unasked.runs_unasked = true;
  auto unknown = view;
  unknown.mode = conv::RemoteMode::unknown();
  // Being unsure counts as unattended: an unknown mode and a conversation without a view both give
  // true. The device then warns once too often rather than once too seldom.
  const Case cases[] = {{"asks first", view, false},      {"codex", codex, true},
                        {"session bypass", bypass, true}, {"auto-approves exec", runs_unasked, true},
                        {"mode unknown", unknown, true},  {"no view", std::nullopt, true}};
  for (const auto& c : cases) {
    remote->view = c.view;
    auto views = run(service->pending_cards("u1"));
    ASSERT_TRUE(views && views->size() == 1u) << c.what;
    EXPECT_EQ((*views)[0].runs_unattended, c.unattended) << c.what;
  }
  // The card belongs to "u1"; another user sees an empty list and not an error.
  EXPECT_TRUE(run(service->pending_cards("u2"))->empty());
}

}  // namespace cron_confirmation_test

namespace cron_confirmation_test {

// A model that loops: every turn's reply holds many create commands. Each
// turn parks at most its share, the conversation at most its pending cards;
// the rest are refused with an answer the agent reads and one tip per turn
// the user sees. A decision makes room again.
TEST_F(CronCards, PendingCardsAreCappedPerTurnAndPerConversation) {
  // Taken from the code under test, so the expected texts and counts follow when a limit is
  // changed.
  const std::size_t per_turn = conv::kMaxCronCardsPerTurn;
  const std::size_t per_conversation = CronService::kMaxPendingCards;
  const std::string turn_refusal = fmt::format(
      "[System Error: Not parked: one turn parks at most {} confirmation cards. Wait for the user's decision "
      "on "
      "them before sending more commands.]",
      per_turn);
  const std::string full_refusal = fmt::format(
      "[System Error: Not parked: this conversation already has {} scheduled-job cards waiting for the "
      "user's "
      "decision, the most it holds. Ask the user to approve or dismiss them before sending more commands.]",
      per_conversation);
  auto pending = [&] {
    std::size_t n = 0;
    for (const auto& row : cards())
      n += row.status == mirbex::common::ConversationArtifactStatus::Pending ? 1 : 0;
    return n;
  };
  // Counts the warnings stored for the user. They are rows of the conversation's messages, apart
  // from the answers the agent gets.
  auto tips = [&] {
    auto n = database->query_scalar<std::int64_t>(
        "SELECT count(*) FROM messages WHERE conversation_id = 'c1' AND type = 'tips' AND content LIKE ?",
        std::string("%not parked: a turn parks at most%"));
    return n && *n ? **n : std::int64_t{0};
  };
  // One turn as numbers: how many commands it holds and how their answers split up. The three
  // answer counts add up to the number of commands.
  struct Turn {
    std::size_t creates;
    std::size_t parked;           // answers that parked a card
    std::size_t refused_by_turn;  // answers refused by the per-turn limit
    std::size_t refused_by_full;  // answers refused because the conversation is full
    std::size_t pending_after;
    std::int64_t tips_after;
  };
  // The rows build on each other. With 5 per turn and 20 per conversation, the cards waiting go 5,
  // 10, 15, 20, 20. The second row sends 50 commands, of which 5 park and 45 are refused, with a
  // single tip. The table holds as long as the conversation's limit is four times the turn's.
  const Turn turns[] = {
      {per_turn, per_turn, 0, 0, per_turn, 0},              // at the turn's limit
      {per_turn + 45, per_turn, 45, 0, 2 * per_turn, 1},    // past it: one tip for 45
      {per_turn, per_turn, 0, 0, 3 * per_turn, 1},          //
      {per_turn + 1, per_turn, 1, 0, per_conversation, 2},  // at the conversation's limit
      {2, 0, 0, 2, per_conversation, 3},                    // past it
  };
  int job = 0;
  for (const auto& turn : turns) {
    std::string text = "Scheduling.";
    for (std::size_t i = 0; i < turn.creates; ++i)
      text += "\n" + create_block(fmt::format("j{}", ++job), "0 9 * * *");
    const auto answers = reply(text);
    // Refused commands are answered too, so there must be one answer for each command, even past
    // the limits.
    ASSERT_EQ(answers.size(), turn.creates);
    std::size_t parked = 0, by_turn = 0, by_full = 0;
    for (const auto& answer : answers) {
      // Sorts each answer by its exact text; one that fits no kind fails the test at once instead
      // of vanishing from the sums.
      if (answer.starts_with("[System: Cron job '"))
        ++parked;
      else if (answer == turn_refusal)
        ++by_turn;
      else if (answer == full_refusal)
        ++by_full;
      else
        ADD_FAILURE() << answer;
    }
    EXPECT_EQ(parked, turn.parked) << turn.creates;
    EXPECT_EQ(by_turn, turn.refused_by_turn) << turn.creates;
    EXPECT_EQ(by_full, turn.refused_by_full) << turn.creates;
    EXPECT_EQ(pending(), turn.pending_after) << turn.creates;
    EXPECT_EQ(tips(), turn.tips_after) << turn.creates;
  }
  EXPECT_EQ(job_count(), 0u);
  // An update is a card too.
  EXPECT_EQ(reply("[CRON_UPDATE:nope]\nname: a\nschedule: 0 9 * * *\nschedule_description: d\nmessage: m\n"
                  "[/CRON_UPDATE]"),
            std::vector<std::string>{full_refusal});
  // The user dismisses one: there is room for one more.
  const auto first = cards().front().id;
  ASSERT_TRUE(run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", "c1", first)).has_value());
  // Two commands for one free place. They run in the order written, so the first parks and the
  // second is refused.
  const auto answers = reply(create_block("again", "0 9 * * *") + "\n" + create_block("again2", "0 9 * * *"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("[System: Cron job 'again'")) << answers[0];
  EXPECT_EQ(answers[1], full_refusal);
  EXPECT_EQ(pending(), per_conversation);
  // The tip the user reads.
  auto stored = database->query_scalar<std::string>(
      "SELECT content FROM messages WHERE conversation_id = 'c1' AND type = 'tips' ORDER BY created_at, "
      "rowid "
      "LIMIT 1 OFFSET 0");
  ASSERT_TRUE(stored && *stored);
  // The oldest tip belongs to the second turn, hence the 45. The doubled braces are how fmt writes
  // literal ones.
  EXPECT_EQ(
      **stored,
      fmt::format(
          R"({{"content":"45 scheduled-job commands of the agent were not parked: a turn parks at most )"
          R"({} confirmation cards, and a conversation, or a scheduled job's conversations )"
          R"(together, hold at most {} waiting ones. Approve or )"
          R"(dismiss the waiting cards, then ask again.","type":"warning"}})",
          per_turn, per_conversation));
  // The table's turns produced three tips, and the refusals after it may add more, so this is a
  // lower bound.
  EXPECT_GE(events->named("message.stream").size(), 3u);
}

}  // namespace cron_confirmation_test

namespace cron_confirmation_test {

// The runs of a "new_conversation" job each start a conversation of their
// own: the cards their agents park are capped for the job as a whole too,
// with the same kind of refusal, whichever of its conversations asks. A
// conversation of no job, or of another, is not held back by it.
TEST_F(CronCards, PendingCardsAreCappedPerJobAcrossItsConversations) {
  const std::size_t cap = CronService::kMaxPendingCards;
  // Worded for the job as a whole, so the agent does not look for the waiting cards in its own
  // conversation alone.
  const std::string job_refusal = fmt::format(
      "[System Error: Not parked: the conversations of this scheduled job already have {} scheduled-job "
      "cards "
      "waiting for the user's decision, the most they hold. Ask the user to approve or dismiss them before "
      "sending more commands.]",
      cap);
  // Runs of job "job-a", one conversation each (older rows name it in
  // camel case), and one conversation of job "job-b".
  const std::vector<std::string> runs = {"run1", "run2", "run3", "run4", "run5"};
  // Alternates between the two spellings of the key, so the count is right only if rows of both
  // are put together for "job-a".
  for (std::size_t i = 0; i < runs.size(); ++i)
    add_conversation(runs[i], "u1",
                     i % 2 == 0 ? R"({"cron_job_id":"job-a","cron_owned_conversation":true})"
                                : R"({"cronJobId":"job-a","cron_owned_conversation":true})");
  add_conversation("other-job", "u1", R"({"cron_job_id":"job-b"})");
  const std::size_t per_turn = conv::kMaxCronCardsPerTurn;
  int job = 0;
  // Numbers its commands on from call to call, so no two cards in the test share a name.
  auto creates = [&](std::size_t n) {
    std::string text = "Scheduling.";
    for (std::size_t i = 0; i < n; ++i) text += "\n" + create_block(fmt::format("j{}", ++job), "0 9 * * *");
    return text;
  };
  // Four runs park their turn's most: 4 x 5 = 20, the job's cap.
  for (std::size_t i = 0; i < 4; ++i) {
    // Each run stays within its turn's limit, so none of these may be refused for that reason.
    for (const auto& answer : reply(creates(per_turn), runs[i]))
      EXPECT_TRUE(answer.starts_with("[System: Cron job '")) << runs[i] << ": " << answer;
  }
  // The fifth run, and the earlier ones, are refused for the job.
  for (const auto& conversation : {runs[4], runs[0]}) {
    const auto answers = reply(creates(2), conversation);
    EXPECT_EQ(answers, (std::vector<std::string>{job_refusal, job_refusal})) << conversation;
    // The fifth run has no card at all and is still refused, which shows that the count goes over
    // the job and not over the conversation. The first run keeps the cards it had.
    EXPECT_TRUE(cards(conversation).size() == (conversation == runs[4] ? 0u : per_turn)) << conversation;
  }
  // A conversation of another job, and one of none, still park theirs.
  for (const auto& conversation : {std::string("other-job"), std::string("c1")}) {
    // Shows that the full "job-a" holds back neither a conversation of "job-b" nor one without a
    // job.
    const auto answers = reply(creates(1), conversation);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("[System: Cron job '")) << conversation << ": " << answers[0];
  }
  // A decision in one run makes room for the job again.
  ASSERT_TRUE(
      run(service->reject_confirmation_by(DecidedBy::desktop(), "u1", runs[1], cards(runs[1]).front().id))
          .has_value());
  // The rejection was in the second run and the fifth one gains by it: one place became free, so
  // the first command parks and the second is refused.
  const auto answers = reply(creates(2), runs[4]);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].starts_with("[System: Cron job '")) << answers[0];
  EXPECT_EQ(answers[1], job_refusal);
  EXPECT_EQ(job_count(), 0u);
}

// The limit on jobs per user is checked twice, when a command parks and again at approval, because
// jobs may have been added while the card was waiting.
TEST_F(CronCards, AtTheJobCapACreateIsRefusedToTheAgentAndAnOlderCardCannotBeApproved) {
  // Builds the service again with a limit of one job. The port from SetUp still belongs to the
  // earlier service, so a new one is made below.
  build(false, [this](JobExecutorContext&, CronServiceDeps& deps) {
    deps.conversation_events = runtime_state;
    deps.remote_conversations = remote;
    deps.max_jobs_per_user = 1;
  });
  port = std::make_shared<CronCommandPort>(service);
  // Parked while the user has no job, so the limit does not yet stand in the way.
  const auto older = park();
  ASSERT_FALSE(older.empty());
  // Takes the only place, which makes both the next command and the older card one too many.
  create(acron::CronScheduleEvery{kHourMs, {}}, "c1");

  const auto answers = reply(create_block("one more", "0 9 * * *"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0],
            "[System Error: Invalid cron request: a user may have at most 1 cron jobs. Delete one before "
            "creating another.]");
  // The refused command left no card; the one counted is the older one.
  EXPECT_EQ(cards().size(), 1u);

  auto approved = approve(older);
  ASSERT_FALSE(approved.has_value());
  EXPECT_EQ(approved.error().to_string(),
            "Invalid cron request: a user may have at most 1 cron jobs. Delete one before creating another.");
  // Still the job made directly; the refused approval did not add a second.
  EXPECT_EQ(job_count(), 1u);
}

}  // namespace cron_confirmation_test
