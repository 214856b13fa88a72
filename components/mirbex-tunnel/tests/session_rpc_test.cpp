// The remote-call dispatcher serving a device session: a request answered
// through the session's outbox and records, a message that is no request,
// and a device that is not active.

#include <gtest/gtest.h>

#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "rpc_fakes.hpp"
#include "session_rig.hpp"

namespace mirbex::tunnel {
namespace {

using testing::SessionRig;

// Both parameters are taken by value, so the coroutine frame owns the answer and the call until
// the step finishes; references would dangle once the lambda that made the step returned.
rpc::Step answer_hello(Json value, rpc::Call) { co_return value; }

// The method accepts without looking at its params, so a bad_request seen in these tests comes
// from the dispatcher and not from the method.
std::shared_ptr<const rpc::MethodTable> hello_table() {
  auto hello = std::make_shared<rpc::testing::FnMethod>(
      rpc::MethodSpec{"tunnel.hello", 1, false, false, false},
      [](rpc::Params&) -> std::expected<rpc::Accepted, rpc::RpcError> {
        return rpc::Accepted([](rpc::Call c) {
          return answer_hello(Json::object({{"hello", 1}}), std::move(c));
        });
      });
  return rpc::MethodTable::make({hello});
}

std::string hello_request(std::uint32_t id) {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":"tunnel.hello"})";
}

// The rig is declared before the dispatcher because the constructor takes the executor and the
// clock from it, and members are destroyed in reverse order, so the rig outlives this reference to
// the dispatcher.
struct DispatchedSession {
  DispatchedSession() {
    dispatcher = rpc::Dispatcher::watched(rig.io.get_executor(), hello_table(), rpc::Hooks{}, nullptr,
                                          rpc::DispatcherOptions{rig.clock, std::chrono::seconds(30)});
    rig.handler->inner = dispatcher_session_handler(dispatcher);
  }
  SessionRig rig;
  std::shared_ptr<rpc::Dispatcher> dispatcher;
};

std::string text_of(const testing::Bytes& b) { return std::string(b.begin(), b.end()); }

// The comparison is on exact text, so it also pins the key order (id, ok, r, t) and the lack of
// spaces. Answering leaves the session open; only the relay's close ends it.
TEST(DeviceSessionRpc, ARequestIsAnsweredThroughTheSession) {
  DispatchedSession s;
  s.rig.send_message(testing::bytes_of_text(hello_request(1)));
  s.rig.settle();
  ASSERT_EQ(s.rig.phone().messages.size(), 1u);
  EXPECT_EQ(text_of(s.rig.phone().messages[0]), R"({"id":1,"ok":true,"r":{"hello":1},"t":"res"})");
  EXPECT_FALSE(s.rig.done);
  s.rig.relay_closes(ClosedReason::PeerGone);
  s.rig.settle();
  EXPECT_TRUE(s.rig.done);
}

// Without an id there is nothing to address an error answer to, so the session ends. The phone's
// notice carries the reason, while the channel itself closes with a plain done.
TEST(DeviceSessionRpc, AMessageThatIsNoRequestEndsTheSession) {
  DispatchedSession s;
  s.rig.send_message(testing::bytes_of_text(R"({"t":"req"})"));
  s.rig.settle();
  EXPECT_TRUE(s.rig.done);
  EXPECT_EQ(s.rig.phone().notices, std::vector<std::string>{"protocol_error"});
  EXPECT_EQ(s.rig.closes(), std::vector<std::string>{"done"});
}

// A request holding a number beyond a double's range is answered
// bad_request under its id; the session goes on and answers the next one.
TEST(DeviceSessionRpc, ANumberOutOfRangeIsABadRequestAndTheSessionGoesOn) {
  DispatchedSession s;
  // One number is too large through its exponent, the other through its 5,000 plain digits.
  const std::string huge[] = {"1e400", std::string(5000, '7')};
  std::uint32_t id = 1;
  for (const auto& number : huge) {
    s.rig.send_message(testing::bytes_of_text(R"({"t":"req","id":)" + std::to_string(id++) +
                                              R"(,"m":"tunnel.hello","p":{"n":)" + number + "}}"));
  }
  // The loop used ids 1 and 2, so id is 3 here.
  s.rig.send_message(testing::bytes_of_text(hello_request(id)));
  s.rig.settle();
  ASSERT_EQ(s.rig.phone().messages.size(), 3u);
  for (std::uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(text_of(s.rig.phone().messages[k]),
              R"({"e":{"code":"bad_request","msg":"the request is not valid"},"id":)" +
                  std::to_string(k + 1) + R"(,"ok":false,"t":"res"})");
  }
  EXPECT_EQ(text_of(s.rig.phone().messages[2]), R"({"id":3,"ok":true,"r":{"hello":1},"t":"res"})");
  EXPECT_FALSE(s.rig.done);
  EXPECT_TRUE(s.rig.phone().notices.empty());
}

TEST(DeviceSessionRpc, ARevokedDeviceIsToldInItsSession) {
  DispatchedSession s;
  s.rig.send_message(testing::bytes_of_text(hello_request(1)));
  s.rig.settle();
  ASSERT_EQ(s.rig.ends.try_send(EndNotice::Revoked), EndNoticeSender::TrySend::Sent);
  s.rig.settle();
  EXPECT_EQ(s.rig.phone().notices, std::vector<std::string>{"revoked"});
  // The session told its conversation, so the dispatcher refuses a new one.
  auto [outbox, outgoing] = Outbox::make(kSessionAnswers);
  // The stored device still says Active, so the refusal below can only come from what the
  // dispatcher remembers of the revocation.
  Device stored;
  stored.id = s.rig.device_id;
  stored.state = DeviceState::Active;
  auto again =
      dispatcher_session_handler(s.dispatcher)->open(SessionPeer{s.rig.device_id, 8, 1}, stored, outbox);
  EXPECT_EQ(again->on_message(testing::bytes_of_text(hello_request(2))),
            std::optional<std::string>("revoked"));
  // No session drives this second conversation, so the test ends it by hand.
  again->on_end();
  s.rig.relay_closes(ClosedReason::Done);
  s.rig.settle();
  EXPECT_TRUE(s.rig.done);
  EXPECT_EQ(s.rig.observer->acknowledged_count, 1);
}

}  // namespace
}  // namespace mirbex::tunnel
