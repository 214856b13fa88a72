// "session.create" through the dispatcher: a request without a key is
// refused, a repeat while the first runs is answered in progress, a repeat
// after it replays the first answer; the port is asked once and one creation
// token is taken.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/remote/create_method.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "rpc_fakes.hpp"
#include "rpc_fixtures.hpp"
#include "step_clock.hpp"

namespace mirbex::tunnel::remote {
namespace create_road_test {
namespace {

using common::testing::wait_until;

// Feeds request frames to a dispatcher session and compares the frames that collect in a recording
// outbox, to show what one idempotency key does over its life. Road runs the event loop on its own
// thread, so the test thread can hold the first creation at a gate inside the port while it sends
// the repeat. The order matters: hello first, then the request without a key, the first creation,
// its repeat, the opened gate and a late repeat. Answers are numbered by arrival, so the repeat's
// answer comes before that of the creation it repeats.
rpc::Step hello_answer(rpc::Call) { co_return Json::object({{"hello", 1}}); }

CommitStep written() { co_return Done{}; }

// A create port whose claims wait until the test opens the gate.
class GatedCreate final : public CreatePort {
 public:
  // Counts the claim before it waits at the gate, so a count of 1 tells the test that the first
  // creation is inside the port and held there. The counter is atomic because the loop's thread
  // writes it and the test's thread reads it.
  PortTask<CreateClaim> claim_create(CreateRequest request, rpc::Commit) override {
    ++claims;
    co_await gate.wait();
    Session s;
    // The id comes from the request, so "m1" gives "s-m1" in the expected answer.
    s.id = "s-" + request.model_id;
    s.title = "New";
    co_return CreateClaim{s.id, CreateAnswer{s, std::nullopt, std::nullopt}, written()};
  }
  common::async::Event gate;
  std::atomic<int> claims{0};
};

// Answers each call with an empty or harmless result. The requests here carry no text, so no turn
// is registered and there are no leftovers to tell about.
class NoLeftovers final : public LeftoverPort {
 public:
  PortTask<std::vector<LeftTurn>> running(std::vector<TurnRef>) override {
    co_return std::vector<LeftTurn>{};
  }
  PortTask<std::vector<TurnRef>> ended(std::vector<TurnRef>) override { co_return std::vector<TurnRef>{}; }
  PortTask<bool> stop_turn(std::string, std::string) override { co_return true; }
  PortTask<std::vector<LeftJob>> jobs_approved_by(DeviceId) override { co_return std::vector<LeftJob>{}; }
  PortTask<bool> disable_job(std::string) override { co_return true; }
  PortTask<std::vector<bool>> always_in_force(std::vector<AlwaysGrant>) override {
    co_return std::vector<bool>{};
  }
  PortTask<RuleRevoked> revoke_always(std::string, AlwaysScope, std::uint64_t) override {
    co_return RuleRevoked::NotInForce;
  }
  PortTask<std::optional<std::string>> session_title(std::string) override { co_return std::nullopt; }
};

// The members' order matters: the guard exists before the thread starts, otherwise run() could
// find no work and return at once. The thread starts before the later members are built, which
// works because the loop is given to the dispatcher in the constructor's body.
struct Road {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<tunnel::testing::StepClock> clock = std::make_shared<tunnel::testing::StepClock>();
  std::shared_ptr<GatedCreate> port = std::make_shared<GatedCreate>();
  std::shared_ptr<rpc::DeviceAllowances> allowances = std::make_shared<rpc::DeviceAllowances>(clock);
  std::shared_ptr<rpc::testing::RecordingAudit> audit = std::make_shared<rpc::testing::RecordingAudit>();
  std::shared_ptr<rpc::Dispatcher> dispatcher;
  DeviceId device = rpc::testing::device_n(6);

  Road() {
    auto hello = std::make_shared<rpc::testing::FnMethod>(
        rpc::MethodSpec{"tunnel.hello", 1, false, false, true},
        [](rpc::Params&) -> std::expected<rpc::Accepted, rpc::RpcError> {
          return rpc::Accepted(hello_answer);
        });
    auto create = session_create_method(port, std::make_shared<NoLeftovers>(), allowances,
                                        rpc::TurnInitiators{}, HoldStream{});
    rpc::Hooks hooks{audit, std::make_shared<rpc::testing::MemoryStore>()};
    dispatcher = rpc::Dispatcher::watched(io.get_executor(), rpc::MethodTable::make({hello, create}), hooks,
                                          nullptr, rpc::DispatcherOptions{clock, std::chrono::seconds(30)});
  }
  // Opens the gate first, so that a claim still waiting after an early test failure can finish.
  // Then the guard goes, which lets run() return once its work is done, and only then is the
  // thread joined; joining before that would wait forever.
  ~Road() {
    port->gate.set();
    guard.reset();
    runner.join();
  }
};

// `extra` is pasted in as it is, so it must begin with a comma. Without it, id 1 and
// "tunnel.hello" give {"t":"req","id":1,"m":"tunnel.hello"}.
std::string req(std::uint32_t id, std::string_view method, std::string_view extra = "") {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + std::string(method) + "\"" +
         std::string(extra) + "}";
}

TEST(RemoteCreateRoad, OneCreationPerKey) {
  Road road;
  auto box = std::make_shared<rpc::testing::RecordingOutbox>();
  auto session = road.dispatcher->open(rpc::ChannelInfo{road.device, 1, 1, 0},
                                       rpc::DeviceRecord{road.device, true}, box);
  // An empty return is expected for each frame here, even for the refused ones: a refusal goes to
  // the outbox as an answer.
  EXPECT_EQ(session->on_message(req(1, "tunnel.hello")), std::nullopt);
  EXPECT_EQ(box->nth(1), R"({"id":1,"ok":true,"r":{"hello":1},"t":"res"})");
  const std::string params = R"(,"p":{"assistant_id":"a1","model_id":"m1","workspace_id":"w1"})";
  // Requests 3, 4 and 5 carry this same key and the same parameters, which makes the later two
  // repeats of the first.
  const std::string idem = R"(,"idem":"AAAAAAAAAAAAAAAAAAAAAA")";
  // Without a key: the answer names the member it lacks.
  EXPECT_EQ(session->on_message(req(2, "session.create", params)), std::nullopt);
  EXPECT_EQ(
      box->nth(2),
      R"({"e":{"code":"bad_request","field":"idem","msg":"the request is not valid"},"id":2,"ok":false,"t":"res"})");
  // The first runs; its repeat is in progress.
  EXPECT_EQ(session->on_message(req(3, "session.create", params + idem)), std::nullopt);
  // Without this wait the repeat might be sent before the first creation has reached the port.
  ASSERT_TRUE(wait_until([&] { return road.port->claims.load() == 1; }));
  EXPECT_EQ(session->on_message(req(4, "session.create", params + idem)), std::nullopt);
  // The third frame in the outbox belongs to request 4, since request 3 is still held at the gate
  // and has no answer yet.
  EXPECT_EQ(
      box->nth(3),
      R"({"e":{"code":"in_progress","msg":"the request is still being processed","retry_ms":1000},"id":4,"ok":false,"t":"res"})");
  road.port->gate.set();
  const std::string answer =
      R"({"session":{"auto_approve":false,"can_send":false,"created_at":0,"id":"s-m1","pending_approvals":0,)"
      R"("pinned":false,"status":"idle","title":"New","updated_at":0}})";
  EXPECT_EQ(box->nth(4), R"({"id":3,"ok":true,"r":)" + answer + R"(,"t":"res"})");
  // After it: the stored answer, without running again.
  EXPECT_EQ(session->on_message(req(5, "session.create", params + idem)), std::nullopt);
  // Apart from the request's own id, the frame equals the one for request 3.
  EXPECT_EQ(box->nth(5), R"({"id":5,"ok":true,"r":)" + answer + R"(,"t":"res"})");
  EXPECT_EQ(road.port->claims.load(), 1);
  // One token was taken: nine more creations fit, the tenth waits.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(road.allowances->take_create(road.device)) << i;
  // The allowance holds ten: one taken by the creation and nine by the loop. The request without a
  // key, the early repeat and the replay therefore took none.
  EXPECT_FALSE(road.allowances->take_create(road.device));
  // Polled, because the outcome may be recorded on the loop's thread after the answer is already
  // in the outbox.
  EXPECT_TRUE(wait_until([&] { return road.audit->outcomes().back() == "replayed"; }));
}

}  // namespace
}  // namespace create_road_test
}  // namespace mirbex::tunnel::remote
