// The dispatcher through a recording outbox: admission checks in their
// order, the rate, the hello, the device's limits, jobs with their time
// limit, idempotency, commit sections and revocation.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "rpc_fakes.hpp"
#include "rpc_fixtures.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::rpc {
namespace {

using common::testing::wait_until;
using testing::FnMethod;
using testing::MemoryStore;
using testing::RecordingAudit;
using testing::RecordingOutbox;

// A clock that moves only when told; sleeps end once it has moved far enough.
using common::testing::StepClock;

// Drives a dispatcher with a small table of fake methods and checks the answers, the audit
// outcomes and the reasons for closing a session. A request enters through on_message on the
// test's thread, the method's second step runs on the rig's own thread, and the answer lands in an
// outbox that the test reads by position. Gates hold a method at a known point and count its runs,
// and a hand-moved clock drives the rate and the time limits. Tests therefore wait for a method to
// have started before they advance the clock, revoke the device or open the gate.
struct Gate {
  common::async::Event open;
  std::atomic<int> runs{0};
};

// The value is taken by copy because a coroutine keeps its by-value parameters in its frame; a
// reference could dangle once the lambda that started it has gone.
Step answer_now(Json value, Call) { co_return value; }
Step wait_forever(std::shared_ptr<Gate> gate, Call) {
  // Counted before the wait, so a test that sees one run knows the call has started and has not
  // yet been let through.
  ++gate->runs;
  co_await gate->open.wait();
  co_return Json("late");
}
Body send_body(std::shared_ptr<Gate> gate) {
  // The count rises once for each time the body really runs, which is how the tests show that a
  // replay does not send again.
  ++gate->runs;
  co_await gate->open.wait();
  co_return Json("sent");
}
Step send_step(std::shared_ptr<Gate> gate, Call call) {
  // The commit handle is needed to enter the section; a call that has none ends as an internal
  // error before the body starts.
  const auto commit = call.commit();
  if (!commit) co_return std::unexpected(RpcError::internal("no commit"));
  call.audit_object(AuditObject::of("s1", "t1"));
  Outcome out;
  // The gate is awaited inside the section, so a time limit that passes while it is shut meets a
  // call that is already committing. That gives in_progress, where session.stop, which waits
  // outside a section, gives timeout.
  out = co_await commit_section(call, *commit, send_body(gate));
  co_return out;
}

// The size picks the behaviour: zero throws from the second step, anything else returns that many
// plain letters. The letters need no JSON escaping, so each adds exactly one byte to the answer.
Step sized_text(std::uint64_t n, Call) {
  if (n == 0) panics::raise("the words of the failure");
  co_return Json(std::string(n, 'x'));
}

// A table of the methods the tests call.
std::shared_ptr<const MethodTable> test_table(std::shared_ptr<Gate> stop_gate,
                                              std::shared_ptr<Gate> send_gate) {
  // Makes a method that takes no parameters and gives a fixed answer. The value is copied into
  // both lambdas, so the method can be called again and each call has its own copy.
  auto reader = [](std::string_view name, Json value) {
    return std::make_shared<FnMethod>(
        MethodSpec{name, 1, false, false, false}, [value](Params&) -> std::expected<Accepted, RpcError> {
          return Accepted([value](Call c) { return answer_now(value, std::move(c)); });
        });
  };
  // The first step does all the checking: a malformed id is refused with the accessor's error and
  // an absent one with not_found. The second step has nothing left but to answer.
  auto get = std::make_shared<FnMethod>(
      MethodSpec{"session.get", 1, false, false, false}, [](Params& p) -> std::expected<Accepted, RpcError> {
        auto id = p.opt_string("session_id", 120);
        if (!id) return std::unexpected(id.error());
        if (!*id) return std::unexpected(RpcError(ErrorCode::NotFound));
        // The answer is built here because the second step receives the call and not the
        // parameters.
        Json v = Json::object({{"id", **id}});
        return Accepted([v](Call c) { return answer_now(v, std::move(c)); });
      });
  auto stop = std::make_shared<FnMethod>(
      MethodSpec{"session.stop", 1, false, true, true},
      [stop_gate](Params&) -> std::expected<Accepted, RpcError> {
        return Accepted([stop_gate](Call c) { return wait_forever(stop_gate, std::move(c)); });
      });
  auto send = std::make_shared<FnMethod>(
      MethodSpec{"session.send", 1, true, true, true},
      [send_gate](Params& p) -> std::expected<Accepted, RpcError> {
        // The text itself is not used, but it must be taken: a member that no accessor takes is
        // refused, as "extra" is for session.get.
        auto t = p.opt_text("text", 100);
        if (!t) return std::unexpected(t.error());
        return Accepted([send_gate](Call c) { return send_step(send_gate, std::move(c)); });
      });
  // Needs interface version 2, while the rig opens sessions at version 1 by default, so calling it
  // gives unsupported.
  auto later = std::make_shared<FnMethod>(
      MethodSpec{"file.read", 2, false, false, false}, [](Params&) -> std::expected<Accepted, RpcError> {
        return Accepted([](Call c) { return answer_now(Json(0), std::move(c)); });
      });
  // A text of "n" bytes; "panic" makes the second step throw.
  auto sized =
      std::make_shared<FnMethod>(MethodSpec{"session.messages", 1, false, false, false},
                                 [](Params& p) -> std::expected<Accepted, RpcError> {
                                   // The upper bound lies well above 1 MiB, so a test can ask for
                                   // a result that is too large to send without being refused for
                                   // the parameter.
                                   auto n = p.u64("n", 4'000'000);
                                   if (!n) return std::unexpected(n.error());
                                   const std::uint64_t size = *n;
                                   return Accepted([size](Call c) { return sized_text(size, std::move(c)); });
                                 });
  // Idempotent, without a commit section: its outcome is stored by the job.
  auto decide = std::make_shared<FnMethod>(
      MethodSpec{"approval.decide", 1, true, true, true}, [](Params& p) -> std::expected<Accepted, RpcError> {
        auto n = p.u64("n", 4'000'000);
        if (!n) return std::unexpected(n.error());
        const std::uint64_t size = *n;
        return Accepted([size](Call c) { return sized_text(size, std::move(c)); });
      });
  return MethodTable::make({reader("tunnel.hello", Json::object({{"hello", 1}})),
                            reader("tunnel.ping", Json("pong")), get, stop, send, later, sized, decide});
}

// Members are built in the order they are declared, and that order matters here. The work guard
// must exist before the thread starts, or run() could find nothing to do and return at once. The
// thread runs while the later members are still being built, which works because the io_context
// gets its first work from the dispatcher.
struct Rig {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<StepClock> clock =
      std::make_shared<StepClock>(std::chrono::steady_clock::time_point(std::chrono::hours(1000)));
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<IdempotencyStore> store;
  std::shared_ptr<Gate> stop_gate = std::make_shared<Gate>();
  std::shared_ptr<Gate> send_gate = std::make_shared<Gate>();
  std::shared_ptr<Dispatcher> dispatcher;
  DeviceId device = testing::device_n(5);

  // A test that needs another store passes its own; the others share the in-memory default. The
  // gates and the clock are already built when this body hands them to the dispatcher.
  explicit Rig(std::shared_ptr<IdempotencyStore> s = std::make_shared<MemoryStore>()) : store(std::move(s)) {
    Hooks hooks{audit, store};
    // The 30 seconds are the time limit of a call, measured on the hand-moved clock, so a timeout
    // costs no real waiting.
    dispatcher = Dispatcher::watched(io.get_executor(), test_table(stop_gate, send_gate), hooks, nullptr,
                                     DispatcherOptions{clock, std::chrono::seconds(30)});
  }
  // Opening the gates first lets calls still parked on them run to their end. The guard has to go
  // before the join: while it holds work, run() does not return and the join would hang. Joining
  // here also keeps the thread from outliving the io_context.
  ~Rig() {
    stop_gate->open.set();
    send_gate->open.set();
    guard.reset();
    runner.join();
  }
  // Opens a session for the rig's own device with an active record. Tests of a foreign or inactive
  // device call the dispatcher directly.
  std::unique_ptr<RpcConversation> open(const std::shared_ptr<RecordingOutbox>& box,
                                        std::uint16_t version = 1) {
    return dispatcher->open(ChannelInfo{device, 1, version, 0}, DeviceRecord{device, true}, box);
  }
  std::unique_ptr<RpcConversation> open_on(std::shared_ptr<SessionOutbox> box) {
    return dispatcher->open(ChannelInfo{device, 1, 1, 0}, DeviceRecord{device, true}, std::move(box));
  }
};

// The extra text is pasted in as it stands after the method name, so it has to begin with its own
// comma, as in ,"p":{"text":"hi"}.
std::string req(std::uint32_t id, std::string_view method, std::string_view extra = "") {
  return R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + std::string(method) + "\"" +
         std::string(extra) + "}";
}

// Written out by hand with the names in sorted order, because the tests compare whole answers byte
// for byte. The retry text goes inside "e" and also brings its own comma.
std::string err(std::uint32_t id, std::string_view code, std::string_view msg, std::string_view retry = "") {
  return R"({"e":{"code":")" + std::string(code) + R"(","msg":")" + std::string(msg) + "\"" +
         std::string(retry) + R"(},"id":)" + std::to_string(id) + R"(,"ok":false,"t":"res"})";
}

// The result is raw JSON, so a text answer is passed with its quotes: "\"pong\"" and not "pong".
std::string ok(std::uint32_t id, std::string_view r) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"r":)" + std::string(r) + R"(,"t":"res"})";
}

// One session takes all the steps, so their order is part of the test: the first two come before
// the hello, and the fourth is a second hello.
TEST(RpcDispatch, AdmissionChecksInTheirOrder) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  struct Step {
    std::string in;
    std::string out;
  };
  // Before the hello even an unknown name gets not_allowed, which shows that the session's state
  // is checked before the name. The same name gives unknown_method once the hello has been
  // answered.
  const std::vector<Step> steps = {
      {req(1, "tunnel.ping"), err(1, "not_allowed", "not allowed in this state")},
      {req(2, "nope.nope"), err(2, "not_allowed", "not allowed in this state")},
      {req(3, "tunnel.hello"), ok(3, R"({"hello":1})")},
      {req(4, "tunnel.hello"), err(4, "not_allowed", "not allowed in this state")},
      {req(5, "tunnel.ping"), ok(5, "\"pong\"")},
      {req(6, "nope.nope"), err(6, "unknown_method", "no such method")},
      {req(7, std::string(65, 'a')), err(7, "unknown_method", "no such method")},
      {req(8, "file.read"), err(8, "unsupported", "not available in the selected interface version")},
      // The idempotency key missing, or given to a method that takes none:
      // the member at fault is named.
      {req(9, "session.send", R"(,"p":{"text":"hi"})"),
       R"({"e":{"code":"bad_request","field":"idem","msg":"the request is not valid"},"id":9,"ok":false,"t":"res"})"},
      {req(10, "session.get", R"(,"idem":"AAAAAAAAAAAAAAAAAAAAAA")"),
       R"({"e":{"code":"bad_request","field":"idem","msg":"the request is not valid"},"id":10,"ok":false,"t":"res"})"},
      {req(11, "session.get", R"(,"x":1)"), err(11, "bad_request", "the request is not valid")},
      {req(12, "session.get", R"(,"p":{"session_id":"s1","extra":1})"),
       R"({"e":{"code":"bad_request","field":"extra","msg":"the request is not valid"},"id":12,"ok":false,"t":"res"})"},
      {req(13, "session.get", R"(,"p":{"session_id":"s1"})"), ok(13, R"({"id":"s1"})")},
      {req(14, "session.get"), err(14, "not_found", "no such object")},
  };
  std::size_t n = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(session->on_message(s.in), std::nullopt) << s.in;
    // Positions count from one. Reading each answer before the next request keeps the order in the
    // outbox the same as the order of the steps.
    EXPECT_EQ(box->nth(++n), s.out) << s.in;
  }
  // With no readable id there is nothing to address an answer to, so the session is closed
  // instead.
  EXPECT_EQ(session->on_message("{\"t\":\"req\"}"), "protocol_error");
  // This is 256 KiB and one byte. The size is judged before the content, since blanks alone would
  // give protocol_error.
  EXPECT_EQ(session->on_message(std::string(262'145, ' ')), "message_too_large");
  const auto outcomes = rig.audit->outcomes();
  // One audit record for each of the 14 steps and one for each of the two closings, 16 in all;
  // index 2 is therefore the hello and index 14 the first closing.
  ASSERT_EQ(outcomes.size(), steps.size() + 2);
  EXPECT_EQ(outcomes[2], "ok");
  EXPECT_EQ(outcomes[5], "refused:unknown_method");
  EXPECT_EQ(outcomes[steps.size()], "closed:protocol_error");
  EXPECT_EQ(rig.audit->kept()[5].access, Access::None);
  EXPECT_EQ(rig.audit->kept()[12].method, "session.get");
}

TEST(RpcDispatch, RateBurstThenCloseAfterAHundredRefusals) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  // No hello was sent, so these pings are refused as not_allowed, yet they still use up the burst
  // of 40.
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(session->on_message(req(i, "tunnel.ping")), std::nullopt);
  EXPECT_EQ(session->on_message(req(40, "tunnel.ping")), std::nullopt);
  // The wait of 50 ms is the time for one new token, which makes the steady rate 20 a second.
  EXPECT_EQ(box->nth(41), err(40, "too_many_requests", "too many requests", R"(,"retry_ms":50)"));
  // Request 40 was the first refusal for rate and these 99 bring it to 100, which the session
  // survives. Request 140 is the 101st and ends it.
  for (std::uint32_t i = 41; i < 140; ++i)
    EXPECT_EQ(session->on_message(req(i, "tunnel.ping")), std::nullopt);
  EXPECT_EQ(session->on_message(req(140, "tunnel.ping")), "protocol_error");
  // A token in between resets the count.
  auto box2 = std::make_shared<RecordingOutbox>();
  auto other = rig.open(box2);
  // Brings the second session to the same edge: 40 requests within the burst, then 100 refusals.
  for (std::uint32_t i = 0; i < 40 + 100; ++i) static_cast<void>(other->on_message(req(i, "tunnel.ping")));
  rig.clock->advance(std::chrono::milliseconds(50));
  EXPECT_EQ(other->on_message(req(500, "tunnel.ping")), std::nullopt);
  // The 50 ms gave one token and request 500 spent it, so this one is over the rate again. It
  // counts as the first refusal of a new run; without the reset it would be the 101st and close
  // the session.
  EXPECT_EQ(other->on_message(req(501, "tunnel.ping")), std::nullopt);
}

TEST(RpcDispatch, HelloTooLateAndAFullOutboxEndTheSession) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  rig.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(session->on_message(req(1, "tunnel.ping")), std::nullopt);  // 60 s exactly is in time
  rig.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(session->on_message(req(2, "tunnel.ping")), "protocol_error");
  // A refusal that finds no room in the small lane ends the session.
  auto full = std::make_shared<RecordingOutbox>();
  auto s2 = rig.open(full);
  // Set after opening, so that the first thing to find no room is the refusal of a ping sent
  // before the hello.
  full->full = true;
  EXPECT_EQ(s2->on_message(req(1, "tunnel.ping")), "protocol_error");
}

TEST(RpcDispatch, AFifthSessionIsRefusedUntilOneEnds) {
  Rig rig;
  std::vector<std::unique_ptr<RpcConversation>> sessions;
  auto box = std::make_shared<RecordingOutbox>();
  for (int i = 0; i < 4; ++i) sessions.push_back(rig.open(box));
  // A session over the limit is still handed out as an object; the refusal shows at its first
  // message.
  auto fifth = rig.open(box);
  EXPECT_EQ(fifth->on_message(req(1, "tunnel.hello")), "protocol_error");
  // Destroying a session gives its place back, even without on_end. The refused fifth is still
  // alive at this point and does not hold a place of its own.
  sessions.pop_back();
  auto next = rig.open(box);
  EXPECT_EQ(next->on_message(req(1, "tunnel.hello")), std::nullopt);
  // Another device's record, a flagged channel, an inactive device.
  auto stranger =
      rig.dispatcher->open(ChannelInfo{testing::device_n(9), 1, 1, 0}, DeviceRecord{rig.device, true}, box);
  EXPECT_EQ(stranger->on_message(req(1, "tunnel.hello")), "protocol_error");
  auto inactive =
      rig.dispatcher->open(ChannelInfo{rig.device, 1, 1, 0}, DeviceRecord{rig.device, false}, box);
  EXPECT_EQ(inactive->on_message(req(1, "tunnel.hello")), "protocol_error");
}

// Opens a session and completes the hello. The id 1000 leaves the small ids to the tests, and the
// hello's answer takes the first position in the outbox, so a test's own answers start at position
// 2.
std::unique_ptr<RpcConversation> greeted(Rig& rig, const std::shared_ptr<RecordingOutbox>& box) {
  auto session = rig.open(box);
  EXPECT_EQ(session->on_message(req(1000, "tunnel.hello")), std::nullopt);
  EXPECT_EQ(box->nth(1), ok(1000, R"({"hello":1})"));
  return session;
}

TEST(RpcDispatch, ACallOverItsTimeLimitIsAnsweredTimeout) {
  common::testing::LogCapture log("mirbex_tunnel::rpc", spdlog::level::debug);
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = greeted(rig, box);
  EXPECT_EQ(session->on_message(req(1, "session.stop")), std::nullopt);
  // Both conditions are needed: the method has started, and its time limit is asleep on the clock.
  // If the clock moved before that sleep began, the 30 seconds would be counted from the later
  // time and no timeout would come.
  ASSERT_TRUE(wait_until([&] { return rig.stop_gate->runs.load() == 1 && rig.clock->sleeping() == 1; }));
  // An id in flight is refused without disturbing the call.
  EXPECT_EQ(session->on_message(req(1, "tunnel.ping")), std::nullopt);
  EXPECT_EQ(box->nth(2), err(1, "bad_request", "the request is not valid"));
  rig.clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(box->nth(3), err(1, "timeout", "the desktop took too long"));
  EXPECT_TRUE(wait_until([&] { return log.contains("a remote call ran out of time"); }));
  // The audit record may arrive just after the answer is in the outbox, so it is polled for and
  // not read at once.
  EXPECT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "refused:timeout"; }));
}

TEST(RpcDispatch, IdempotentCallsReplayConflictAndWaitInProgress) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = greeted(rig, box);
  const std::string idem = R"(,"idem":"AAAAAAAAAAAAAAAAAAAAAA")";
  EXPECT_EQ(session->on_message(req(1, "session.send", std::string(R"(,"p":{"text":"hi"})") + idem)),
            std::nullopt);
  // Once the body runs, the key is claimed, so the next two requests are certain to meet a call in
  // progress.
  ASSERT_TRUE(wait_until([&] { return rig.send_gate->runs.load() == 1; }));
  EXPECT_EQ(session->on_message(req(2, "session.send", std::string(R"(,"p":{"text":"hi"})") + idem)),
            std::nullopt);
  EXPECT_EQ(box->nth(2),
            err(2, "in_progress", "the request is still being processed", R"(,"retry_ms":1000)"));
  // The same key with another text has another digest. The conflict is reported even while the
  // first call is still running.
  EXPECT_EQ(session->on_message(req(3, "session.send", std::string(R"(,"p":{"text":"other"})") + idem)),
            std::nullopt);
  EXPECT_EQ(box->nth(3), err(3, "idem_conflict", "the idempotency key was used for a different request"));
  rig.send_gate->open.set();
  // The first call's answer is only fourth in the outbox, after the hello and the two refusals
  // that overtook it.
  EXPECT_EQ(box->nth(4), ok(1, "\"sent\""));
  EXPECT_EQ(session->on_message(req(4, "session.send", std::string(R"(,"p":{"text":"hi"})") + idem)),
            std::nullopt);
  // The stored result comes back under the new request's id, 4, and not under the id that first
  // produced it.
  EXPECT_EQ(box->nth(5), ok(4, "\"sent\""));
  // The gate is open by now, so a second run would not be held up; it would show here as a count
  // of 2.
  EXPECT_EQ(rig.send_gate->runs.load(), 1);
  EXPECT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "replayed"; }));
}

TEST(RpcDispatch, ACommitSectionOutlivesTheTimeLimitAndIsSettledOnce) {
  // Declared before the rig, so it is destroyed after it and the store's database outlives the
  // calls that write to it.
  tunnel::testing::TunnelDb db;
  auto store = std::make_shared<SqliteIdempotency>(db.repo());
  Rig rig(store);
  auto box = std::make_shared<RecordingOutbox>();
  auto session = greeted(rig, box);
  const std::string send = req(1, "session.send", R"(,"p":{"text":"hi"},"idem":"AAAAAAAAAAAAAAAAAAAAAA")");
  EXPECT_EQ(session->on_message(send), std::nullopt);
  // The body has to be inside the section before the time limit passes, with the limit already
  // asleep on the clock; otherwise the answer below could be a timeout.
  ASSERT_TRUE(wait_until([&] { return rig.send_gate->runs.load() == 1 && rig.clock->sleeping() == 1; }));
  rig.clock->advance(std::chrono::seconds(30));
  // The body may still take effect, so the phone is told to ask again after a second and not that
  // the call failed.
  EXPECT_EQ(box->nth(2),
            err(1, "in_progress", "the request is still being processed", R"(,"retry_ms":1000)"));
  // Other calls go on while the body has not ended.
  EXPECT_EQ(session->on_message(req(2, "tunnel.ping")), std::nullopt);
  EXPECT_EQ(box->nth(3), ok(2, "\"pong\""));
  // Shutdown closes the sections; waiting for them runs out while the body runs.
  rig.dispatcher->close_sections();
  // The gate opens after the sections were closed, which shows that closing does not cut off a
  // body that is already running: it still ends as committed.
  rig.send_gate->open.set();
  ASSERT_TRUE(wait_until([&] { return rig.dispatcher->sections()->running() == 0; }));
  ASSERT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "committed"; }));
  // The retry replays what the section stored, also from a new run's store.
  const std::string retry = req(3, "session.send", R"(,"p":{"text":"hi"},"idem":"AAAAAAAAAAAAAAAAAAAAAA")");
  EXPECT_EQ(session->on_message(retry), std::nullopt);
  // Position 4 is the retry's answer. The first call was already answered with in_progress, so its
  // late result goes to the store and not to the outbox.
  EXPECT_EQ(box->nth(4), ok(3, "\"sent\""));
  EXPECT_EQ(rig.send_gate->runs.load(), 1);
}

TEST(RpcDispatch, RevocationDropsRunningCallsAndClosesTheSession) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = greeted(rig, box);
  EXPECT_EQ(session->on_message(req(1, "session.stop")), std::nullopt);
  // The call has to be running when the device is revoked, or there would be nothing to drop.
  ASSERT_TRUE(wait_until([&] { return rig.stop_gate->runs.load() == 1; }));
  rig.dispatcher->device_revoked(rig.device);
  ASSERT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "dropped"; }));
  EXPECT_EQ(session->on_message(req(2, "tunnel.ping")), "revoked");
  // Just the hello's answer is there: the dropped call and the refused ping put nothing in the
  // outbox.
  EXPECT_EQ(box->count(), 1u);
  // The first session object still exists, so the device is still present and the revocation
  // applies to a new session too.
  auto later = rig.open(box);
  EXPECT_EQ(later->on_message(req(1, "tunnel.hello")), "revoked");
}

// The revocation stays on the device's presence while a session or call of
// it is there; once nothing of it remains, the stored record decides (the
// channel layer refuses a revoked device at its handshake), and a phone
// paired again after its removal starts afresh.
TEST(RpcDispatch, ARevocationHoldsWhileTheDeviceIsPresentThenItsRecordDecides) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto running = greeted(rig, box);
  rig.dispatcher->device_revoked(rig.device);
  // This session is a temporary and is gone at the end of the line, so it does not prolong the
  // device's presence.
  EXPECT_EQ(rig.open(box)->on_message(req(1, "tunnel.hello")), "revoked");
  EXPECT_EQ(running->on_message(req(2, "tunnel.ping")), "revoked");
  // The session has to end and be destroyed before the device can be let go; the wait below would
  // otherwise run out.
  running->on_end();
  running.reset();
  // The hello's call lets the device go as its frame ends, which may come
  // just after its answer reached the outbox.
  ASSERT_TRUE(wait_until([&] { return !rig.dispatcher->devices()->counts(rig.device).has_value(); }));
  // Revoked while nothing of it runs: nothing is kept.
  rig.dispatcher->device_revoked(rig.device);
  EXPECT_FALSE(rig.dispatcher->devices()->counts(rig.device));
  auto revoked_record =
      rig.dispatcher->open(ChannelInfo{rig.device, 1, 1, 0}, DeviceRecord{rig.device, false}, box);
  // The reason is protocol_error and no longer "revoked": the refusal now comes from the inactive
  // record, not from a remembered revocation.
  EXPECT_EQ(revoked_record->on_message(req(1, "tunnel.hello")), "protocol_error");
  auto again = rig.open(box);
  EXPECT_EQ(again->on_message(req(1, "tunnel.hello")), std::nullopt);
  // The refused sessions wrote nothing, so the second item in the outbox is the answer to this new
  // hello.
  EXPECT_EQ(box->nth(2), ok(1, R"({"hello":1})"));
}

TEST(RpcDispatch, DetachedCallsOutliveTheEndOfTheirSession) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = greeted(rig, box);
  EXPECT_EQ(session->on_message(req(1, "session.stop")), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return rig.stop_gate->runs.load() == 1; }));
  // The session ends and its object is destroyed while the method still waits at the gate. The
  // answer reaches the outbox all the same, so the running call does not depend on the session
  // object.
  session->on_end();
  session.reset();
  rig.stop_gate->open.set();
  EXPECT_EQ(box->nth(2), ok(1, "\"late\""));
  EXPECT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "ok"; }));
}

std::string text_of(const OutgoingItem& item) {
  return item.held ? std::string(item.held->bytes.begin(), item.held->bytes.end()) : std::string();
}

TEST(RpcDispatch, ThroughTheChannelOutbox) {
  Rig rig;
  auto [outbox, outgoing] = Outbox::make(kSessionAnswers);
  auto session = rig.open_on(std::make_shared<ChannelOutbox>(outbox));
  EXPECT_EQ(session->on_message(req(1, "tunnel.hello")), std::nullopt);
  std::optional<OutgoingItem> item;
  // The answer is written on the rig's thread, so the outbox is polled until an item is ready.
  ASSERT_TRUE(wait_until([&] { return (item = outgoing.take_ready()).has_value(); }));
  EXPECT_EQ(text_of(*item), ok(1, R"({"hello":1})"));
  // Dropping the item gives its place back. The count below expects all the small places to be
  // free when the burst begins.
  item.reset();
  // A burst of refusals that nobody reads fills the small places; the
  // refusal that finds none ends the session.
  int refused = 0;
  std::optional<std::string> reason;
  // Each repeated hello is refused with a short answer that stays in the outbox. The bound of 100
  // just stops the loop if no refusal ever ends the session.
  for (std::uint32_t id = 10; !reason && id < 100; ++id) {
    reason = session->on_message(req(id, "tunnel.hello"));
    if (!reason) ++refused;
  }
  EXPECT_EQ(reason, "protocol_error");
  EXPECT_EQ(refused, static_cast<int>(kOutboxSmallPlaces));
}

TEST(RpcDispatch, AnswerSizesLanesAndLimits) {
  common::testing::LogCapture log({"mirbex_tunnel::rpc", "mirbex_tunnel::rpc::panics"});
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = greeted(rig, box);
  // The answer's bytes besides the text: {"id":2,"ok":true,"r":"","t":"res"}.
  const std::size_t frame = ok(2, "\"\"").size();
  EXPECT_EQ(
      session->on_message(req(2, "session.messages", R"(,"p":{"n":)" + std::to_string(512 - frame) + "}")),
      std::nullopt);
  EXPECT_EQ(box->nth(2).size(), 512u);
  EXPECT_EQ(
      session->on_message(req(3, "session.messages", R"(,"p":{"n":)" + std::to_string(513 - frame) + "}")),
      std::nullopt);
  EXPECT_EQ(box->nth(3).size(), 513u);
  // Index 0 is the hello. The edge lies between the two sizes: 512 bytes still travel in the small
  // lane and take nothing from the budget, while 513 bytes are charged in full.
  EXPECT_EQ(box->permits()[1], 0u);    // the small lane
  EXPECT_EQ(box->permits()[2], 513u);  // the device's budget
  // A result over 1 MiB is not sent; under a key its too_large is replayed.
  const std::string big = R"(,"p":{"n":1048577},"idem":"BBBBBBBBBBBBBBBBBBBBBA")";
  EXPECT_EQ(session->on_message(req(4, "approval.decide", big)), std::nullopt);
  EXPECT_EQ(box->nth(4), err(4, "too_large", "the result is too large"));
  EXPECT_TRUE(log.contains("a result over the message limit; not sent"));
  // The same key and parameters under a new id: the refusal was stored like a result, so the
  // method does not have to build the large text again.
  EXPECT_EQ(session->on_message(req(5, "approval.decide", big)), std::nullopt);
  EXPECT_EQ(box->nth(5), err(5, "too_large", "the result is too large"));
  EXPECT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "replayed"; }));
  // A second step that throws: internal, one line with its place, no message.
  EXPECT_EQ(session->on_message(req(6, "session.messages", R"(,"p":{"n":0})")), std::nullopt);
  // The reference differs from run to run, so the fixed start of the answer is compared and not
  // the whole.
  EXPECT_EQ(box->nth(6).find(R"({"e":{"code":"internal","msg":"internal error (ref )"), 0u);
  EXPECT_EQ(log.count("a remote call panicked file="), 1);
  EXPECT_TRUE(log.contains("rpc_dispatch_test.cpp"));
  EXPECT_FALSE(log.contains("the words of the failure"));
  EXPECT_EQ(log.count("cause=the method panicked"), 1);
  EXPECT_TRUE(wait_until([&] { return rig.audit->outcomes().back() == "refused:internal"; }));
}

}  // namespace
}  // namespace mirbex::tunnel::rpc
