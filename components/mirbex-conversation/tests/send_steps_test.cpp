// The send steps one by one, as the paired-device adapter and the one-call
// send use them: the user row and its announcement per origin, a taken row
// id, a stop or a deletion between claim and store, the device form that
// stores the row with its idempotency record in one transaction, discarding
// a prepared send, a turn start whose options fail, and the live row.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/text.hpp"
#include "send_fixture.hpp"

namespace conversation_testing {
namespace {

namespace asio = boost::asio;
using mirbex::common::testing::LogCapture;
using mirbex::conversation::PreparedSend;
using mirbex::conversation::SendOrigin;
using mirbex::conversation::SettleOutcome;
using mirbex::conversation::TurnOutcome;

const std::string kDevice(43, 'd');

class SendStepsTest : public SendTest {
 protected:
  PreparedSend prepare(const std::string& id, const std::string& text = "hello", bool hidden = false,
                       SendOrigin origin = SendOrigin::desktop()) {
    auto prepared = run(prepare_on(service, id, text, hidden, std::move(origin)));
    if (!prepared) throw std::runtime_error("prepare_send failed");
    return std::move(*prepared);
  }
  // The runtime hands results back through default-constructed values,
  // which a PreparedSend is not.
  static asio::awaitable<std::optional<PreparedSend>> prepare_on(
      std::shared_ptr<mirbex::conversation::ConversationService> service, std::string id, std::string text,
      bool hidden, SendOrigin origin) {
    auto prepared =
        co_await service->prepare_send(kUser, std::move(id), std::move(text), hidden, std::move(origin));
    if (!prepared) co_return std::nullopt;
    co_return std::move(*prepared);
  }
  static asio::awaitable<std::expected<bool, mirbex::conversation::ConversationError>> persist(
      std::shared_ptr<mirbex::conversation::ConversationService> service, PreparedSend* prepared) {
    co_return co_await service->persist_send(*prepared);
  }
  static asio::awaitable<std::expected<SettleOutcome, mirbex::conversation::ConversationError>> settle(
      std::shared_ptr<mirbex::conversation::ConversationService> service, PreparedSend* prepared,
      mirbex::db::TunnelIdemSettle record) {
    co_return co_await service->persist_send_settling(*prepared, std::move(record));
  }
  static asio::awaitable<void> discard_here(
      std::shared_ptr<mirbex::conversation::ConversationService> service, PreparedSend prepared) {
    service->discard_prepared(std::move(prepared), co_await asio::this_coro::executor);
  }

  // A claimed idempotency record of the device; what settles it.
  mirbex::db::TunnelIdemSettle claimed_record(std::int64_t claim_id = 7) {
    sql("INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, claimed_at) VALUES ('" +
        kDevice + "', zeroblob(16), zeroblob(32), 7, 'claimed', 1)");
    mirbex::db::TunnelIdemSettle settle;
    settle.device_id = kDevice;
    settle.idem_key.assign(16, 0);
    settle.digest.assign(32, 0);
    settle.outcome = R"({"r":{"ok":true}})";
    settle.claim_id = claim_id;
    settle.completed_at = 99;
    return settle;
  }
  std::string record_state() {
    auto value =
        database().query_scalar<std::string>("SELECT state || ':' || COALESCE(outcome, '') FROM tunnel_idem");
    if (!value) return value.error().to_string();
    const std::optional<std::string> found = *value;
    return found.value_or("none");
  }
};

TEST(SendOriginTest, DeviceIdsAreCutToEightCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0123456789abcdef", "01234567"},
      {"short", "short"},
      {"", ""},
      // Eight characters of two bytes each: sixteen bytes kept.
      {"αβγδεζηθικ", "αβγδεζηθ"},
      {"设备一二三四五六七八", "设备一二三四五六"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(mirbex::conversation::origin_device(id), expected) << id;
}

// Malformed bytes are cut as the common text helpers cut them: each
// ill-formed part is one character, a stray continuation byte included.
TEST(SendOriginTest, MalformedDeviceIdsAreCutAsEveryOtherText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x80\x80"
       "abcdefghij",
       "\x80\x80"
       "abcdef"},
      {"ab\xE2\x82"
       "cdefghij",
       "ab\xE2\x82"
       "cdefg"},
      {"\xF0"
       "abcdefghij",
       "\xF0"
       "abcdefg"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(mirbex::conversation::origin_device(id), expected);
    EXPECT_EQ(mirbex::conversation::origin_device(id), mirbex::common::text::utf8_first_chars(id, 8));
  }
}

TEST(SendOriginTest, UserRowCarriesItsOriginInItsContent) {
  struct Case {
    SendOrigin origin;
    std::string content;
  };
  const std::vector<Case> cases = {
      {SendOrigin::desktop(), R"({"content":"a \"b\"\n"})"},
      {SendOrigin::remote("0123456789abcdef"),
       R"({"content":"a \"b\"\n","origin":"remote","origin_device":"01234567"})"},
      {SendOrigin::remote(""), R"({"content":"a \"b\"\n","origin":"remote","origin_device":""})"},
      {SendOrigin::other(), R"({"content":"a \"b\"\n","origin":"other"})"},
  };
  for (const auto& c : cases) {
    const auto row = mirbex::conversation::user_message_row("c1", "a \"b\"\n", true, c.origin);
    EXPECT_EQ(row.content, c.content);
    EXPECT_EQ(row.id.size(), 8U);
    EXPECT_EQ(row.msg_id, row.id);
    EXPECT_EQ(row.conversation_id, "c1");
    EXPECT_EQ(row.type, "text");
    EXPECT_TRUE(row.hidden);
    EXPECT_GT(row.created_at, 0);
  }
}

TEST_F(SendStepsTest, AnnouncementCarriesTheOriginAndReadsTheStoredContent) {
  store_with_extra("c1", "mirbex", "{}");
  {
    auto prepared = prepare("c1", "from the phone", false, SendOrigin::remote("0123456789abcdef"));
    service->announce_user_message(prepared);
    // A content that is not an object with "content" is announced as null;
    // position and status are constants.
    prepared.user_row.content = "not json";
    prepared.user_row.position = mirbex::common::MessagePosition::Left;
    prepared.origin = SendOrigin::other();
    service->announce_user_message(prepared);
    prepared.user_row.content = R"({"text":"x"})";
    prepared.origin = SendOrigin::desktop();
    service->announce_user_message(prepared);
  }
  const auto announced = sent("message.userCreated");
  ASSERT_EQ(announced.size(), 3U);
  EXPECT_EQ(announced[0]["content"], "from the phone");
  EXPECT_EQ(announced[0]["origin"], "remote");
  EXPECT_EQ(announced[0]["origin_device"], "01234567");
  EXPECT_TRUE(announced[1]["content"].is_null());
  EXPECT_EQ(announced[1]["position"], "right");
  EXPECT_EQ(announced[1]["status"], "finish");
  EXPECT_EQ(announced[1]["origin"], "other");
  EXPECT_FALSE(announced[1].contains("origin_device"));
  EXPECT_TRUE(announced[2]["content"].is_null());
  EXPECT_FALSE(announced[2].contains("origin"));
  EXPECT_EQ(bus_kinds("c1"),
            (std::vector<std::string>{"MessageUpserted", "MessageUpserted", "MessageUpserted"}));
}

TEST_F(SendStepsTest, TakenRowIdIsDrawnAgainAndTheRunningTurnRecorded) {
  LogCapture log("mirbex_conversation::service::send", spdlog::level::info);
  store_with_extra("c1", "mirbex", "{}");
  auto prepared = prepare("c1");
  const std::string taken = prepared.user_row.id;
  auto squatter = prepared.user_row;
  squatter.content = R"({"content":"already here"})";
  squatter.created_at -= 1000;
  ASSERT_TRUE(run(service->conversation_repo()->insert_message(squatter)));

  const auto stored = run(persist(service, &prepared));
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_TRUE(*stored);
  EXPECT_NE(prepared.user_row.id, taken);
  EXPECT_EQ(prepared.user_row.msg_id, prepared.user_row.id);
  EXPECT_EQ(log.count("User message id already taken"), 1);
  const auto rows = messages("c1");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1].id, prepared.user_row.id);
  EXPECT_EQ(rows[1].content, R"({"content":"hello"})");
  EXPECT_EQ(running_turn("c1"), prepared.turn_id);
  EXPECT_EQ(sent("message.userCreated").at(0)["msg_id"], prepared.user_row.id);
  EXPECT_EQ(bus_kinds("c1"), (std::vector<std::string>{"Changed", "MessageUpserted"}));
  // Storing never gives up the claim.
  EXPECT_TRUE(state->is_claimed("c1"));

  // The device form draws again too, and settles the record once.
  store_with_extra("c2", "mirbex", "{}");
  auto device = prepare("c2", "from the phone", false, SendOrigin::remote(kDevice));
  auto device_squatter = device.user_row;
  device_squatter.conversation_id = "c1";
  ASSERT_TRUE(run(service->conversation_repo()->insert_message(device_squatter)));
  const auto settled = run(settle(service, &device, claimed_record()));
  ASSERT_TRUE(settled.has_value()) << settled.error().to_string();
  EXPECT_EQ(*settled, SettleOutcome::Persisted);
  EXPECT_NE(device.user_row.id, device_squatter.id);
  EXPECT_EQ(messages("c2").size(), 1U);
  EXPECT_EQ(record_state(), R"(done:{"r":{"ok":true}})");
  EXPECT_EQ(log.count("User message id already taken"), 2);
}

TEST_F(SendStepsTest, RacingPreparationsGetOneClaim) {
  store_with_extra("c1", "mirbex", "{}");
  constexpr int kRacers = 8;
  std::vector<std::future<std::optional<PreparedSend>>> racers;
  racers.reserve(kRacers);
  for (int i = 0; i < kRacers; ++i) {
    racers.push_back(asio::co_spawn(
        rt.executor(), prepare_on(service, "c1", "hello", false, SendOrigin::desktop()), asio::use_future));
  }
  std::vector<PreparedSend> winners;
  for (auto& racer : racers) {
    auto prepared = racer.get();
    if (prepared) winners.push_back(std::move(*prepared));
  }
  ASSERT_EQ(winners.size(), 1U);
  EXPECT_EQ(state->active_turn_id_for("c1"), winners[0].turn_id);
  EXPECT_EQ(count("messages"), 0);
}

TEST_F(SendStepsTest, StopBetweenClaimAndStoreStoresNothingAndEndsTheTurnCancelled) {
  store_with_extra("c1", "mirbex", "{}");
  auto prepared = prepare("c1");
  ASSERT_TRUE(state->mark_cancelling_if_turn("c1", prepared.turn_id));
  const auto stored = run(persist(service, &prepared));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored);
  const auto settled = run(settle(service, &prepared, claimed_record()));
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, SettleOutcome::Stopped);
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(record_state(), "claimed:");
  EXPECT_TRUE(bus_kinds("c1").empty());
  EXPECT_TRUE(sent("message.userCreated").empty());

  run(service->end_stopped_prepared(std::move(prepared)));
  EXPECT_EQ(turn_ended("c1"), TurnOutcome::Cancelled);
  EXPECT_FALSE(state->is_claimed("c1"));
}

TEST_F(SendStepsTest, DeletionOrShutdownAfterTheClaimStillStoresTheRow) {
  store_with_extra("c1", "mirbex", "{}");
  store_with_extra("c2", "mirbex", "{}");
  auto deleting = prepare("c1");
  auto stopping = prepare("c2");
  state->mark_deleting("c1");
  state->mark_shutting_down();
  EXPECT_EQ(run(persist(service, &deleting)), true);
  EXPECT_EQ(run(persist(service, &stopping)), true);
  EXPECT_EQ(count("messages"), 2);
}

TEST_F(SendStepsTest, DeviceFormStoresRowRunningTurnAndRecordTogether) {
  LogCapture log("mirbex_conversation::service::send", spdlog::level::info);
  store_with_extra("c1", "mirbex", "{}");
  auto prepared = prepare("c1", "from the phone", false, SendOrigin::remote(kDevice));
  const auto settled = run(settle(service, &prepared, claimed_record()));
  ASSERT_TRUE(settled.has_value()) << settled.error().to_string();
  EXPECT_EQ(*settled, SettleOutcome::Persisted);
  EXPECT_EQ(record_state(), R"(done:{"r":{"ok":true}})");
  EXPECT_EQ(running_turn("c1"), prepared.turn_id);
  const auto rows = messages("c1");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].content, R"({"content":"from the phone","origin":"remote","origin_device":"dddddddd"})");
  EXPECT_EQ(log.count("User message persisted with its idempotency record"), 1);
  EXPECT_EQ(bus_kinds("c1"), (std::vector<std::string>{"Changed", "MessageUpserted"}));
  EXPECT_EQ(sent("message.userCreated").at(0)["origin_device"], "dddddddd");

  // The turn starts with the stored text alone.
  EXPECT_TRUE(run(service->start_prepared_turn(tasks, std::move(prepared))));
  EXPECT_EQ(turn_ended("c1"), TurnOutcome::Error);
}

TEST_F(SendStepsTest, DeviceFormWithoutItsClaimStoresNothing) {
  store_with_extra("c1", "mirbex", "{}");
  auto prepared = prepare("c1");
  // The record is claimed under another claim id.
  const auto settled = run(settle(service, &prepared, claimed_record(8)));
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, SettleOutcome::ClaimLost);
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(running_turn("c1"), "");
  EXPECT_EQ(record_state(), "claimed:");
  EXPECT_TRUE(bus_kinds("c1").empty());

  run(discard_here(service, std::move(prepared)));
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_EQ(bus_kinds("c1"), (std::vector<std::string>{"Changed"}));
}

TEST_F(SendStepsTest, DeviceFormThatFailsLeavesNothingAndItsDiscardFreesTheClaim) {
  store_with_extra("c1", "mirbex", "{}");
  auto prepared = prepare("c1");
  sql("CREATE TRIGGER refuse_rows BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto settled = run(settle(service, &prepared, claimed_record()));
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().error_code(), "INTERNAL_ERROR");
  // The transaction was rolled back whole: the record is still claimed, no
  // running turn, no row, no event.
  EXPECT_EQ(record_state(), "claimed:");
  EXPECT_EQ(running_turn("c1"), "");
  EXPECT_EQ(count("messages"), 0);
  EXPECT_TRUE(bus_kinds("c1").empty());
  EXPECT_TRUE(state->is_claimed("c1"));

  run(discard_here(service, std::move(prepared)));
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_EQ(bus_kinds("c1"), (std::vector<std::string>{"Changed"}));
}

TEST_F(SendStepsTest, DiscardWithAStopPendingCompletesTheStoppedTurn) {
  store_with_extra("c1", "mirbex", "{}");
  store_with_extra("c2", "mirbex", "{}");
  // On a runtime: the stopped turn is completed in a task of its own.
  auto on_runtime = prepare("c1");
  ASSERT_TRUE(state->mark_cancelling_if_turn("c1", on_runtime.turn_id));
  run(discard_here(service, std::move(on_runtime)));
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_EQ(turn_ended("c1"), TurnOutcome::Cancelled);
  // The completion tells the change right after the turn's end.
  const auto changes = [&] {
    bus_seen();
    return std::count(published.begin(), published.end(),
                      mirbex::conversation::Published{"c1", mirbex::conversation::event::Changed{}});
  };
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return changes() >= 1; }));
  EXPECT_EQ(changes(), 1);

  // Without one (a destructor on another thread): only the change is told.
  auto off_runtime = prepare("c2");
  ASSERT_TRUE(state->mark_cancelling_if_turn("c2", off_runtime.turn_id));
  service->discard_prepared(std::move(off_runtime), std::nullopt);
  EXPECT_FALSE(state->is_claimed("c2"));
  EXPECT_EQ(bus_kinds("c2"), (std::vector<std::string>{"Changed"}));
}

TEST_F(SendStepsTest, OptionsFailingWhileTheConversationIsDeletedLeaveNoTipAndNoCompletion) {
  store_with_extra("c1", "acp", R"({"agent_source":"custom"})");
  auto prepared = prepare("c1");
  ASSERT_EQ(run(persist(service, &prepared)), true);
  state->mark_deleting("c1");
  const auto request = mirbex::api_types::conversation::SendMessageRequest{"hello", {}, {}, false};
  EXPECT_FALSE(run(service->start_turn_of(tasks, std::move(prepared), request)));
  EXPECT_EQ(messages("c1").size(), 1U);
  EXPECT_TRUE(sent("message.stream").empty());
  const auto kinds = bus_kinds("c1");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "TurnEnded"), 0);
  EXPECT_FALSE(state->is_claimed("c1"));
}

TEST_F(SendStepsTest, LiveRowShowsTheOpenSegment) {
  EXPECT_FALSE(service->live_message_row("c1").has_value());
  state->live_text().open("c1", "seg1", 42, [] {});
  const auto empty = service->live_message_row("c1");
  if (!empty) {
    FAIL() << "no live row for an open segment";
  }
  EXPECT_EQ(empty->content, R"({"content":""})");
  state->live_text().append("c1", "seg1", "so far", [](std::uint64_t) {});
  const auto row = service->live_message_row("c1");
  if (!row) {
    FAIL() << "no live row for an open segment";
  }
  EXPECT_EQ(row->id, "seg1");
  EXPECT_EQ(row->msg_id, "seg1");
  EXPECT_EQ(row->conversation_id, "c1");
  EXPECT_EQ(row->type, "text");
  EXPECT_EQ(row->content, R"({"content":"so far"})");
  EXPECT_EQ(row->position, mirbex::common::MessagePosition::Left);
  EXPECT_EQ(row->status, mirbex::common::MessageStatus::Work);
  EXPECT_EQ(row->created_at, 42);
  EXPECT_FALSE(row->hidden);
}

}  // namespace
}  // namespace conversation_testing
