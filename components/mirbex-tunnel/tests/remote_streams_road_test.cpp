// Device streams through the relay and phone stand-ins with the production
// dispatcher: tunnel.hello attaches the session to the device's stream,
// sub.open subscribes, published events reach the phone numbered after the
// answers, and a reconnect naming epoch and last sequence is replayed, or
// told of one gap. A subscription past the limit is refused.

#include <gtest/gtest.h>

#include <map>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/remote/feed.hpp"
#include "mirbex/tunnel/remote/subscriptions.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "session_rig.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::remote {
namespace {

using tunnel::testing::SessionRig;

// Sessions "s1" to "s9" are visible; "s1" runs turn "t1". Nothing else is asked.
class VisibleSessions final : public SessionPort {
 public:
  PortTask<SessionPage> list(std::optional<std::string>, std::uint32_t) override {
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<Session> get(std::string) override { co_return std::unexpected(PortError::NotFound); }
  PortTask<MessagePage> messages(std::string, std::optional<std::string>, std::uint32_t) override {
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<Message> message(std::string, std::string) override {
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<SendReceipt> claim_send(std::string, std::string, rpc::Commit) override {
    co_return std::unexpected(PortError::NotFound);
  }
  PortTask<StopResult> stop(std::string, std::string, std::function<bool()>) override {
    co_return std::unexpected(PortError::NotFound);
  }
  // The outer result tells whether the session may be seen, the inner optional which turn runs in
  // it. Ids other than "hidden" and "broken" pass, so s2 to s8 are visible with no turn.
  PortTask<std::optional<std::string>> visible(std::string session_id) override {
    if (session_id == "hidden") co_return std::unexpected(PortError::NotFound);
    if (session_id == "broken") co_return std::unexpected(PortError::Internal);
    std::optional<std::string> turn;
    if (session_id == "s1") turn = "t1";
    co_return turn;
  }
};

common::DataKey data_key() {
  common::DataKey k{};
  k.fill(9);
  return k;
}

// params goes in as it stands, so it has to be a complete JSON value; nothing is escaped.
std::string req(std::uint32_t id, std::string_view method, std::string_view params) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + std::string(method) + R"(","p":)" +
         std::string(params) + "}";
}

// Left without its closing brace, so that a test can end it with "}" or first add a resume object,
// whose text then closes both.
constexpr std::string_view kHello = R"({"app_version":"2.0","lang":"en","platform":"ios")";

// The desktop's side: one database, the production dispatcher with the
// stream methods, the streams and their send loops on the first rig's context.
struct Desktop {
  explicit Desktop(SessionRig& home) : io(home.io) {
    // Has to be the key that home.device_id stands for, or the UPDATE below finds no row to
    // activate.
    Bytes32 key{7};
    EXPECT_TRUE(tunnel::testing::run_to_end(registry->add_pending(key, "Phone", "Phone", "ios", "1.0")));
    EXPECT_TRUE(db.database().execute(
        "UPDATE tunnel_devices SET status = 'active', in_roster = 1 WHERE device_id = ?",
        home.device_id.text()));
    EXPECT_TRUE(tunnel::testing::run_to_end(identity->enable()));
    // Given an executor and a task group, the streams run their own send loops on the first rig's
    // context, so events move only while that context is polled.
    streams = DeviceStreams::make({io.get_executor(), tasks, home.clock});
    auto deps = std::make_shared<rpc::TunnelMethodDeps>();
    deps->desktop_version = "9.1.0";
    deps->registry = registry;
    deps->identity = identity;
    deps->declare_roster = [] { return true; };
    deps->executor = io.get_executor();
    deps->tasks = tasks;
    deps->clock = home.clock;
    deps->streams = streams;
    std::vector<std::shared_ptr<const rpc::Method>> remote;
    for (const auto& spec : rpc::builtin::remote_specs()) {
      // The two subscription methods are real. The other remote specs get a Missing entry, so the
      // dispatcher receives one method for each spec in the list.
      if (spec.name == "sub.open") {
        remote.push_back(sub_open(sessions, streams));
      } else if (spec.name == "sub.close") {
        remote.push_back(sub_close(streams));
      } else {
        remote.push_back(std::make_shared<rpc::Missing>(spec));
      }
    }
    dispatcher = rpc::production_dispatcher(io.get_executor(), deps, rpc::RemoteParts{remote, rpc::Hooks{}},
                                            rpc::DispatcherOptions{home.clock});
  }
  // The send loops end on the context they run on before it goes.
  ~Desktop() {
    // The cancelled loops can only finish if their context is polled, which happens here before
    // the members are destroyed. restart() is needed because a context that ran out of work stays
    // stopped, and poll() would then do nothing.
    tasks->cancel_all();
    EXPECT_TRUE(common::testing::wait_until(
        [&] {
          io.restart();
          io.poll();
          return tasks->running() == 0;
        },
        std::chrono::seconds(60)));
  }
  void serve(SessionRig& rig) const { rig.handler->inner = dispatcher_session_handler(dispatcher); }

  // Must come before `tasks`, whose initializer takes its executor. The rig it refers to has to
  // outlive this object.
  boost::asio::io_context& io;
  tunnel::testing::TunnelDb db;
  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(db.repo(), data_key());
  std::shared_ptr<IdentityStore> identity = std::make_shared<IdentityStore>(db.repo(), data_key());
  std::shared_ptr<common::async::TaskGroup> tasks =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "streams-road");
  std::shared_ptr<VisibleSessions> sessions = std::make_shared<VisibleSessions>();
  std::shared_ptr<DeviceStreams> streams;
  std::shared_ptr<rpc::Dispatcher> dispatcher;
};

// Polls every rig until the phone of `rig` holds `n` messages.
std::vector<Json> read_until(std::vector<SessionRig*> rigs, SessionRig& rig, std::size_t n) {
  // The dispatcher and the send loops live on the first rig's context, while a later phone has a
  // rig of its own, so all the given rigs are driven in turn. n counts from the start of the
  // connection, and more than n messages may come back.
  EXPECT_TRUE(common::testing::wait_until(
      [&] {
        for (auto* r : rigs) r->settle();
        return rig.phone().messages.size() >= n;
      },
      std::chrono::seconds(60)))
      << "message " << n;
  std::vector<Json> out;
  for (const auto& m : rig.phone().messages) out.push_back(Json::parse(std::string(m.begin(), m.end())));
  return out;
}

// Three connections of one device share its stream. The first subscribes and is closed, the second
// resumes and gets the events it missed, the third names a sequence the stream hasn't reached and
// starts anew. `first` is declared before `desktop` because ~Desktop still polls its context.
TEST(RemoteStreamsRoad, AReconnectIsReplayedOrToldOfOneGap) {
  auto first = std::make_unique<SessionRig>();
  Desktop desktop(*first);
  desktop.serve(*first);
  RemoteFeed feed(desktop.streams);

  first->send_message(tunnel::testing::bytes_of_text(req(1, "tunnel.hello", std::string(kHello) + "}")));
  auto got = read_until({first.get()}, *first, 1);
  ASSERT_EQ(got[0]["ok"], true) << got[0];
  const std::string epoch = got[0]["r"]["epoch"];
  EXPECT_EQ(epoch.size(), 11u);
  EXPECT_EQ(got[0]["r"]["next_seq"], 1);
  EXPECT_EQ(got[0]["r"]["resumed"], false);
  EXPECT_FALSE(got[0]["r"].contains("gap_reason"));

  first->send_message(
      tunnel::testing::bytes_of_text(req(2, "sub.open", R"({"session_id":"s1","topic":"session"})")));
  got = read_until({first.get()}, *first, 2);
  EXPECT_EQ(got[1], Json::parse(R"({"id":2,"ok":true,"r":{"as_of_seq":0,"sub":1},"t":"res"})"));

  // Nothing is polled between these calls, so the deltas are still waiting and are joined: "Hel"
  // at 0 and "lo" at 3 go out as "Hello" at offset 0 with number 1, and the turn end gets 2.
  feed.publish(TextDelta{"s1", "m1", "Hel", 0});
  feed.publish(TextDelta{"s1", "m1", "lo", 3});
  feed.publish(TurnEnded{"s1", "t1", TurnOutcome::Ok, std::nullopt});
  got = read_until({first.get()}, *first, 4);
  EXPECT_EQ(got[2], Json::parse(R"({"d":{"message_id":"m1","offset":0,"session_id":"s1","text":"Hello"},)"
                                R"("k":"message.delta","seq":1,"sub":1,"t":"ev"})"));
  EXPECT_EQ(got[3]["k"], "turn.end");
  EXPECT_EQ(got[3]["seq"], 2);

  // The phone goes away; what follows waits in the stream.
  first->relay_closes(ClosedReason::PeerGone);
  // Publishing has to wait for the detachment, or the next events could still be offered to the
  // closing connection.
  EXPECT_TRUE(common::testing::wait_until(
      [&] {
        first->settle();
        return first->done && !desktop.streams->snapshot(first->device_id)->attached;
      },
      std::chrono::seconds(60)));
  feed.publish(TurnEnded{"s1", "t2", TurnOutcome::Ok, std::nullopt});
  feed.publish(TurnEnded{"s1", "t3", TurnOutcome::Error, TurnErrorClass::Model});
  feed.publish(TurnEnded{"s2", "t9", TurnOutcome::Ok, std::nullopt});  // not subscribed

  SessionRig second;
  desktop.serve(second);
  const std::string resume = R"(,"resume":{"epoch":")" + epoch + R"(","last_seq":2}})";
  second.send_message(tunnel::testing::bytes_of_text(req(1, "tunnel.hello", std::string(kHello) + resume)));
  // Three messages are due: the hello answer, then events 3 and 4. The stream goes on after 2, so
  // the epoch stays the same and 3 is the next number.
  got = read_until({first.get(), &second}, second, 3);
  EXPECT_EQ(got[0]["r"]["epoch"], epoch);
  EXPECT_EQ(got[0]["r"]["resumed"], true);
  EXPECT_EQ(got[0]["r"]["next_seq"], 3);
  EXPECT_EQ(got[1]["seq"], 3);
  EXPECT_EQ(got[1]["d"]["turn_id"], "t2");
  EXPECT_EQ(got[2]["seq"], 4);
  EXPECT_EQ(got[2]["d"]["error"], "model");

  // Seven more subscriptions fit, the ninth is refused; the same topic again is no new one.
  std::uint32_t id = 2;
  // Id 1 went to the hello on this connection. The subscription to s1 survived the resume, so s2
  // to s8, under ids 2 to 8, bring the total to eight.
  for (int i = 2; i <= 8; ++i) {
    const std::string params = R"({"session_id":"s)" + std::to_string(i) + R"(","topic":"session"})";
    second.send_message(tunnel::testing::bytes_of_text(req(id++, "sub.open", params)));
  }
  // All seven answers must be in before the next request. Calls run concurrently, so the ninth
  // subscription could otherwise take a place ahead of one of them and the refusal would land on
  // another id.
  read_until({first.get(), &second}, second, 3 + 7);
  // Ids 9 to 14 are, in order, a ninth topic, s1 again, a session that isn't visible, a missing
  // session_id, sub 0 and a sub that isn't open. Closing the last still succeeds with an empty
  // result, while sub 0 is a bad request.
  second.send_message(tunnel::testing::bytes_of_text(req(id++, "sub.open", R"({"topic":"sessions"})")));
  second.send_message(
      tunnel::testing::bytes_of_text(req(id++, "sub.open", R"({"session_id":"s1","topic":"session"})")));
  second.send_message(
      tunnel::testing::bytes_of_text(req(id++, "sub.open", R"({"session_id":"hidden","topic":"session"})")));
  second.send_message(tunnel::testing::bytes_of_text(req(id++, "sub.open", R"({"topic":"session"})")));
  second.send_message(tunnel::testing::bytes_of_text(req(id++, "sub.close", R"({"sub":0})")));
  second.send_message(tunnel::testing::bytes_of_text(req(id++, "sub.close", R"({"sub":77})")));
  got = read_until({first.get(), &second}, second, 3 + 13);
  std::map<std::uint64_t, Json> answers;  // answers of concurrent calls come in any order
  // The first three messages are the hello answer and the two replayed events, so the 13 answers
  // to ids 2 to 14 begin at index 3.
  for (std::size_t i = 3; i < got.size(); ++i) answers[got[i]["id"].get<std::uint64_t>()] = got[i];
  for (std::uint64_t i = 2; i <= 8; ++i) EXPECT_EQ(answers[i]["ok"], true) << answers[i];
  EXPECT_EQ(answers[9]["e"]["code"], "too_many_requests");
  EXPECT_EQ(answers[10]["r"]["sub"], 1);
  EXPECT_EQ(answers[11]["e"]["code"], "not_found");
  EXPECT_EQ(answers[12]["e"]["code"], "bad_request");
  EXPECT_EQ(answers[13]["e"]["code"], "bad_request");
  EXPECT_EQ(answers[14], Json::parse(R"({"id":14,"ok":true,"r":{},"t":"res"})"));

  // A reconnect that reaches past the buffer starts afresh, told why.
  SessionRig third;
  desktop.serve(third);
  // The stream has numbered its events up to 4, so it can't continue from 99. The phone gets a new
  // epoch with numbering from 1, and its eight subscriptions are gone, so it would have to open
  // them again.
  const std::string beyond = R"(,"resume":{"epoch":")" + epoch + R"(","last_seq":99}})";
  third.send_message(tunnel::testing::bytes_of_text(req(1, "tunnel.hello", std::string(kHello) + beyond)));
  got = read_until({first.get(), &second, &third}, third, 1);
  EXPECT_EQ(got[0]["r"]["resumed"], false);
  EXPECT_EQ(got[0]["r"]["gap_reason"], "out_of_buffer");
  EXPECT_EQ(got[0]["r"]["next_seq"], 1);
  EXPECT_NE(got[0]["r"]["epoch"], epoch);
  EXPECT_EQ(desktop.streams->snapshot(third.device_id)->subscriptions, 0u);

  // Every session ends on its own context before the rigs go.
  second.relay_closes(ClosedReason::PeerGone);
  third.relay_closes(ClosedReason::PeerGone);
  // `first` was done long before, so only the other two are awaited, but its context is still
  // polled because the dispatcher works there.
  EXPECT_TRUE(common::testing::wait_until(
      [&] {
        for (auto* r : {first.get(), &second, &third}) r->settle();
        return second.done && third.done;
      },
      std::chrono::seconds(60)));
  // The dispatcher goes with the desktop, while the context its jobs ran on is there.
  for (auto* r : {first.get(), &second, &third}) r->handler->inner = nullptr;
}

}  // namespace
}  // namespace mirbex::tunnel::remote
