// The pump of conversation events to the device streams, over a real
// database and a recording stand-in for the streams: interest before any
// read, visibility and its cache, gone sessions, live text cleaned in step,
// lags and their gaps, and the task on the real bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/conversation/events.hpp"
#include "adapters/tunnel/pump.hpp"
#include "tunnel_ports_fixture.hpp"

namespace mirbex::app::tunnel_adapters::testing {
namespace {

namespace rt = mirbex::tunnel::remote;
namespace ev = conversation::event;

// The device streams as the test sees them.
class RecordedOut : public rt::EventOut {
 public:
  void publish(rt::RemoteEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  void lost() override {
    std::lock_guard lock(mutex);
    ++losses;
  }
  bool wants(const std::string& session_id) override {
    std::lock_guard lock(mutex);
    ++asked;
    return all || followed.contains(session_id);
  }
  bool push_wants(const std::string& session_id, std::uint8_t kind) override {
    std::lock_guard lock(mutex);
    return pushes.contains({session_id, kind});
  }
  std::optional<mirbex::tunnel::DeviceId> turn_over(const std::string& session_id,
                                                    const std::string& turn_id) override {
    std::lock_guard lock(mutex);
    turns_over.emplace_back(session_id, turn_id);
    return std::nullopt;
  }
  void session_deleted(const std::string& session_id) override {
    std::lock_guard lock(mutex);
    deleted.push_back(session_id);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  int lost_count() {
    std::lock_guard lock(mutex);
    return losses;
  }
  bool turn_was_over(const std::string& turn_id) {
    std::lock_guard lock(mutex);
    return std::any_of(turns_over.begin(), turns_over.end(),
                       [&](const auto& over) { return over.second == turn_id; });
  }

  std::mutex mutex;
  bool all = false;
  std::set<std::string> followed;
  std::set<std::pair<std::string, std::uint8_t>> pushes;
  std::vector<rt::RemoteEvent> events;
  std::vector<std::pair<std::string, std::string>> turns_over;
  std::vector<std::string> deleted;
  int losses = 0;
  int asked = 0;
};

// The streams of a pump on a small bus that they hold full: the first
// `floods` items they are asked about publish one more round than the bus
// holds, so the pump lags again after every item, as under a rate past it.
class FloodingOut final : public RecordedOut {
 public:
  static constexpr std::size_t kCapacity = 4;

  bool wants(const std::string& session_id) override {
    const bool wanted = RecordedOut::wants(session_id);
    std::lock_guard lock(mutex);
    if (floods == 0) return wanted;
    --floods;
    losses_at_flood.push_back(losses);
    for (std::size_t i = 0; i <= kCapacity; ++i) {
      db::MessageRow row;
      row.id = "m-flood-" + std::to_string(++flooded);
      row.conversation_id = session_id;
      row.msg_id = row.id;
      row.type = "text";
      row.content = R"({"content":"more"})";
      row.position = common::MessagePosition::Left;
      row.status = common::MessageStatus::Finish;
      bus.publish(session_id, ev::MessageUpserted{std::move(row)});
    }
    return wanted;
  }

  conversation::ConversationEvents bus{kCapacity};
  int floods = 0;
  int flooded = 0;
  std::vector<int> losses_at_flood;  // the gaps told before each round
};

class TunnelPumpPort : public PortsFixture {
 protected:
  Pump& pump() {
    if (!pump_) pump_.emplace(ports().shared_from_this(), out, [this] { return now; });
    return *pump_;
  }
  void handle(const std::string& id, conversation::ConversationEvent event) {
    conversation::Published item{id, std::move(event)};
    run(pump().handle(std::move(item)));
  }
  static db::MessageRow text_row(const std::string& conversation, const std::string& id) {
    db::MessageRow row;
    row.id = id;
    row.conversation_id = conversation;
    row.msg_id = id;
    row.type = "text";
    row.content = R"({"content":"hi"})";
    row.position = common::MessagePosition::Left;
    row.status = common::MessageStatus::Finish;
    row.created_at = 5;
    return row;
  }
  void make_team_owned(const std::string& id) {
    ASSERT_TRUE(database->execute(
        "UPDATE conversations SET extra = '{\"teamId\":\"t1\",\"slot_id\":\"s\",\"role\":\"lead\"}' "
        "WHERE id = '" +
        id + "'"));
  }

  std::shared_ptr<RecordedOut> out = std::make_shared<RecordedOut>();
  std::chrono::steady_clock::time_point now{};
  std::optional<Pump> pump_;
};

TEST_F(TunnelPumpPort, NothingIsReadForAConversationNobodyFollows) {
  // A conversation phones were told of that is gone: a read would tell them.
  parts.told->note("c-gone");
  handle("c-gone", ev::MessageUpserted{text_row("c-gone", "m1")});
  handle("c-gone", ev::TurnEnded{"turn_1", conversation::TurnOutcome::Ok, std::nullopt});
  EXPECT_TRUE(out->events.empty());
  EXPECT_TRUE(parts.told->contains("c-gone"));
  // The end of a turn reaches the streams all the same.
  EXPECT_EQ(out->turns_over, (std::vector<std::pair<std::string, std::string>>{{"c-gone", "turn_1"}}));

  // Followed now: the read finds it gone and the devices are told.
  out->followed.insert("c-gone");
  handle("c-gone", ev::MessageUpserted{text_row("c-gone", "m1")});
  ASSERT_EQ(out->events.size(), 1u);
  const auto* gone = std::get_if<rt::SessionsChanged>(&out->events[0]);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->session);
  EXPECT_FALSE(parts.told->contains("c-gone"));
}

TEST_F(TunnelPumpPort, APushInterestIsEnoughForTurnEndsApprovalsAndChanges) {
  store("c1");
  out->pushes.insert({"c1", 3});
  handle("c1", ev::TurnEnded{"turn_1", conversation::TurnOutcome::Error,
                             api_types::agent_error::AgentErrorOwnership::UserLlmProvider});
  ASSERT_EQ(out->events.size(), 1u);
  const auto* ended = std::get_if<rt::TurnEnded>(&out->events[0]);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, rt::TurnOutcome::Error);
  EXPECT_EQ(ended->error, rt::TurnErrorClass::Model);
  // Not wanted for a message.
  handle("c1", ev::MessageUpserted{text_row("c1", "m1")});
  EXPECT_EQ(out->events.size(), 1u);
}

TEST_F(TunnelPumpPort, DeletedConversationsAreForgottenWithoutAnyInterest) {
  handle("c-never-told", ev::Deleted{});
  parts.told->note("c-told");
  handle("c-told", ev::Deleted{});
  EXPECT_EQ(out->deleted, (std::vector<std::string>{"c-never-told", "c-told"}));
  ASSERT_EQ(out->events.size(), 1u);
  const auto* gone = std::get_if<rt::SessionsChanged>(&out->events[0]);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->session_id, "c-told");
  EXPECT_EQ(out->asked, 0);
}

TEST_F(TunnelPumpPort, VisibleItemsAreTranslated) {
  store("c1");
  out->all = true;
  handle("c1", ev::MessageUpserted{text_row("c1", "m1")});
  handle("c1", ev::MessageHidden{"m1"});
  handle("c1", ev::MessageHidden{"has space"});
  handle("c1", ev::MessageHidden{std::string(121, 'x')});
  handle("c1", ev::ApprovalRemoved{"call-1", conversation::DecidedBy::device("ABCDEFGHIJKLMNOP"), true,
                                   conversation::ToolOutcome::Allowed});
  handle("c1", ev::ApprovalRemoved{"call-2", conversation::DecidedBy::device("ABCDE"), false,
                                   conversation::ToolOutcome::Denied});
  handle("c1", ev::ApprovalRemoved{"call-3", conversation::DecidedBy::desktop(), false,
                                   conversation::ToolOutcome::Cancelled});
  handle("c1", ev::Changed{});
  handle("c1", ev::Lost{"m2"});
  ASSERT_EQ(out->events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<rt::MessageStored>(out->events[0]));
  EXPECT_EQ(std::get<rt::MessageRemoved>(out->events[1]).message_id, "m1");
  const auto& first = std::get<rt::ApprovalRemoved>(out->events[2]);
  EXPECT_EQ(first.by, rt::DecidedBy::Device);
  EXPECT_EQ(first.device, "ABCDEFGH");
  EXPECT_TRUE(first.always);
  EXPECT_EQ(std::get<rt::ApprovalRemoved>(out->events[3]).device, "ABCDE");
  EXPECT_EQ(std::get<rt::ApprovalRemoved>(out->events[4]).by, rt::DecidedBy::Desktop);
  const auto& changed = std::get<rt::SessionsChanged>(out->events[5]);
  ASSERT_TRUE(changed.session);
  EXPECT_EQ(changed.session->id, "c1");
  EXPECT_EQ(out->losses, 1);
}

TEST_F(TunnelPumpPort, HiddenConversationsAreNeverStreamedAndTheToldLearnTheyAreGone) {
  store("c-team", R"({"teamId":"t1","slot_id":"s","role":"lead"})");
  store("c-other", "{}", "someone-else");
  store("c1");
  out->all = true;
  for (const char* id : {"c-team", "c-other"}) {
    handle(id, ev::MessageUpserted{text_row(id, "m1")});
    handle(id, ev::Changed{});
  }
  EXPECT_TRUE(out->events.empty());

  // Told of c1, which then joins a team.
  ASSERT_TRUE(run(ports().get("c1")));
  make_team_owned("c1");
  handle("c1", ev::Changed{});
  ASSERT_EQ(out->events.size(), 1u);
  const auto& gone = std::get<rt::SessionsChanged>(out->events[0]);
  EXPECT_FALSE(gone.session);
  EXPECT_FALSE(parts.told->contains("c1"));
}

TEST_F(TunnelPumpPort, DeltasAreCleanedInStep) {
  store("c1");
  out->all = true;
  handle("c1", ev::LiveTextDelta{"m1", "ab", 0});
  handle("c1", ev::LiveTextDelta{"m1", std::string("\0\0", 2), 2});
  handle("c1", ev::LiveTextDelta{"m1", "cd", 4});
  // Out of step, with no live text to place it by.
  handle("c1", ev::LiveTextDelta{"m1", "zz", 40});
  // Not an id phones may be given.
  handle("c1", ev::LiveTextDelta{"bad id", "xy", 0});
  ASSERT_EQ(out->events.size(), 2u);
  const auto& first = std::get<rt::TextDelta>(out->events[0]);
  EXPECT_EQ(first.text, "ab");
  EXPECT_EQ(first.offset, 0u);
  const auto& last = std::get<rt::TextDelta>(out->events[1]);
  EXPECT_EQ(last.text, "cd");
  EXPECT_EQ(last.offset, 2u);
  // A new message at offset 0 starts afresh.
  handle("c1", ev::LiveTextDelta{"m2", "x", 0});
  ASSERT_EQ(out->events.size(), 3u);
  EXPECT_EQ(std::get<rt::TextDelta>(out->events[2]).offset, 0u);
}

// After a lag every conversation is checked again, and deltas in step go on.
TEST_F(TunnelPumpPort, ALagForgetsVisibilityAndKeepsDeltas) {
  store("c1");
  store("c2");
  out->all = true;
  ASSERT_TRUE(run(ports().get("c2")));
  handle("c1", ev::LiveTextDelta{"m1", std::string("a\0", 2), 0});
  handle("c2", ev::MessageUpserted{text_row("c2", "m9")});
  make_team_owned("c2");
  // Within the cache: still found visible.
  handle("c2", ev::MessageUpserted{text_row("c2", "m10")});
  ASSERT_EQ(out->events.size(), 3u);

  pump().lagged();
  pump().caught_up();
  EXPECT_EQ(out->losses, 1);
  // In step after the lag, with no live text to place it by: placed by the
  // kept state.
  handle("c1", ev::LiveTextDelta{"m1", "bc", 2});
  ASSERT_EQ(out->events.size(), 4u);
  EXPECT_EQ(std::get<rt::TextDelta>(out->events[3]).text, "bc");
  EXPECT_EQ(std::get<rt::TextDelta>(out->events[3]).offset, 1u);
  // Checked again: hidden now.
  handle("c2", ev::MessageUpserted{text_row("c2", "m11")});
  ASSERT_EQ(out->events.size(), 5u);
  EXPECT_FALSE(std::get<rt::SessionsChanged>(out->events[4]).session);
}

TEST_F(TunnelPumpPort, TheCacheRunsOutOnItsClock) {
  store("c1");
  out->all = true;
  handle("c1", ev::MessageUpserted{text_row("c1", "m1")});
  make_team_owned("c1");
  now += std::chrono::seconds(4);
  handle("c1", ev::MessageUpserted{text_row("c1", "m2")});
  EXPECT_EQ(out->events.size(), 2u);
  now += std::chrono::seconds(1);
  // Checked again: hidden, and the phones (told of it) drop it.
  handle("c1", ev::MessageUpserted{text_row("c1", "m3")});
  ASSERT_EQ(out->events.size(), 3u);
  EXPECT_FALSE(std::get<rt::SessionsChanged>(out->events[2]).session);
}

TEST_F(TunnelPumpPort, TheTaskForwardsTheBusInOrder) {
  store("c1");
  out->all = true;
  auto subscribed = subscribe_conversation_events(ports().shared_from_this());
  turns->spawn(run_pump(std::move(subscribed), out), "test-pump");
  state->events().publish("c1", ev::MessageUpserted{text_row("c1", "m1")});
  state->events().publish("c1", ev::TurnEnded{"turn_1", conversation::TurnOutcome::Ok, std::nullopt});
  common::testing::wait_until([&] { return out->count() >= 2; });
  std::lock_guard lock(out->mutex);
  ASSERT_EQ(out->events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rt::MessageStored>(out->events[0]));
  EXPECT_TRUE(std::holds_alternative<rt::TurnEnded>(out->events[1]));
}

// A delta the pump is out of step with is placed by the live text.
TEST_F(TunnelPumpPort, ADeltaOutOfStepIsPlacedByTheLiveText) {
  store("c1");
  out->all = true;
  state->live_text().open("c1", "m1", 5, [] {});
  state->live_text().append("c1", "m1", std::string("a\0b", 3), [](std::uint64_t) {});
  handle("c1", ev::LiveTextDelta{"m1", "c", 3});
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(std::get<rt::TextDelta>(out->events[0]).offset, 2u);
  // The live text is of another message, or shorter than the offset.
  handle("c1", ev::LiveTextDelta{"m9", "x", 7});
  handle("c1", ev::LiveTextDelta{"m1", "x", 40});
  EXPECT_EQ(out->events.size(), 1u);
}

// The lags of one episode are one gap, told once the pump has caught up,
// or a second after the first lag not told when it stays behind. Every lag
// forgets visibility, also before it is told.
TEST_F(TunnelPumpPort, TheLagsOfAnEpisodeAreOneGap) {
  store("c1");
  store("c2");
  out->all = true;
  ASSERT_TRUE(run(ports().get("c2")));
  handle("c2", ev::MessageUpserted{text_row("c2", "m1")});
  make_team_owned("c2");
  pump().lagged();
  EXPECT_TRUE(pump().owes_gap());
  // Checked again: hidden now.
  handle("c2", ev::MessageUpserted{text_row("c2", "m2")});
  ASSERT_EQ(out->events.size(), 2u);
  EXPECT_FALSE(std::get<rt::SessionsChanged>(out->events[1]).session);
  pump().lagged();
  EXPECT_EQ(out->losses, 0);
  pump().caught_up();
  pump().caught_up();
  EXPECT_EQ(out->losses, 1);
  EXPECT_FALSE(pump().owes_gap());

  // Never caught up: told by the next item or lag a second after the first
  // lag not told.
  pump().lagged();
  now += std::chrono::milliseconds(999);
  handle("c1", ev::MessageUpserted{text_row("c1", "m3")});
  pump().lagged();
  EXPECT_EQ(out->losses, 1);
  now += std::chrono::milliseconds(1);
  handle("c1", ev::MessageUpserted{text_row("c1", "m4")});
  EXPECT_EQ(out->losses, 2);
  pump().lagged();
  now += std::chrono::seconds(1);
  pump().lagged();
  EXPECT_EQ(out->losses, 3);
  // Nothing lagged since: nothing to tell.
  pump().caught_up();
  EXPECT_EQ(out->losses, 3);

  // A gap told for another reason covers the lags before it.
  pump().lagged();
  handle("c1", ev::Lost{"m5"});
  EXPECT_EQ(out->losses, 4);
  pump().caught_up();
  EXPECT_EQ(out->losses, 4);
}

// The task on a bus held full: it lags after every item of the episode,
// and phones are told of one gap once it has caught up, not one for every
// lag. Deltas in step go on from the kept state.
TEST_F(TunnelPumpPort, ABusHeldFullGivesOneGap) {
  store("c1");
  auto flooding = std::make_shared<FloodingOut>();
  flooding->all = true;
  flooding->floods = 6;
  Subscribed subscribed{ports().shared_from_this(), flooding->bus.subscribe()};
  turns->spawn(run_pump(std::move(subscribed), flooding, [this] { return now; }), "test-pump");
  flooding->bus.publish("c1", ev::LiveTextDelta{"m1", "ab", 0});
  ASSERT_TRUE(common::testing::wait_until([&] { return flooding->lost_count() >= 1; }));
  // Everything before the end of this turn has been handled once it ends.
  flooding->bus.publish("c1", ev::LiveTextDelta{"m1", "cd", 2});
  flooding->bus.publish("c1", ev::TurnEnded{"turn_end", conversation::TurnOutcome::Ok, std::nullopt});
  ASSERT_TRUE(common::testing::wait_until([&] { return flooding->turn_was_over("turn_end"); }));

  std::lock_guard lock(flooding->mutex);
  EXPECT_EQ(flooding->losses, 1);
  EXPECT_EQ(flooding->losses_at_flood, (std::vector<int>{0, 0, 0, 0, 0, 0}));
  std::vector<std::pair<std::string, std::uint64_t>> deltas;
  for (const auto& event : flooding->events)
    if (const auto* delta = std::get_if<rt::TextDelta>(&event))
      deltas.emplace_back(delta->text, delta->offset);
  EXPECT_EQ(deltas, (std::vector<std::pair<std::string, std::uint64_t>>{{"ab", 0}, {"cd", 2}}));
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::testing
