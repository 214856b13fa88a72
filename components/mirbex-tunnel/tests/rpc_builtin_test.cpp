// The tunnel's own methods through the production dispatcher: hello first,
// ping, push registration reaching the registry and asking for a roster
// declaration, forget (answer, revocation close, settling), the remote
// names of a dispatcher without remote parts, and the device allowances.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>
#include <thread>

#include "mirbex/common/testing/step_clock.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/rpc/initiators.hpp"
#include "rpc_fakes.hpp"
#include "rpc_fixtures.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::rpc {
namespace builtin_test {
namespace {

using common::testing::wait_until;
using testing::RecordingAudit;
using testing::RecordingOutbox;
using tunnel::testing::run_to_end;

// The registry and the identity store are both built with this key over the same database.
common::DataKey data_key() {
  common::DataKey key{};
  key.fill(3);
  return key;
}

// A clock that moves only when told, well after its zero.
using common::testing::StepClock;
constexpr std::chrono::steady_clock::time_point kBuiltinClockStart{std::chrono::hours(10)};

// A dispatcher over a real database with one active device. One background thread runs the context
// while the test thread sends messages and waits, which is why the counters are atomic and the
// settling notes have a mutex.
struct Rig {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // The thread starts while the Rig is still being built. The work guard is declared before it, so
  // run() finds work and does not return at once.
  std::thread runner{[this] { io.run(); }};
  tunnel::testing::TunnelDb db;
  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(db.repo(), data_key());
  std::shared_ptr<IdentityStore> identity = std::make_shared<IdentityStore>(db.repo(), data_key());
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>(kBuiltinClockStart);
  std::shared_ptr<DeviceAllowances> allowances = std::make_shared<DeviceAllowances>(clock);
  std::shared_ptr<common::async::TaskGroup> tasks =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "builtin-test");
  // Counts the declarations that were accepted; one asked for while `link_up` is false is not
  // counted.
  std::atomic<int> declared{0};
  std::atomic<int> changed{0};
  std::atomic<bool> link_up{true};
  std::shared_ptr<Dispatcher> dispatcher;
  DeviceId device;

  // Guards `settled` and `closed_when_made`, which the settling callback writes and the tests read
  // from their own thread.
  std::mutex settled_mutex;
  std::vector<bool> settled;           // `delivered` of each settling, when the test settles
  std::vector<bool> closed_when_made;  // whether `watched` had its revocation close then
  std::shared_ptr<RecordingOutbox> watched;
  // An empty coroutine for the settling callback to return, so that the callback itself can be a
  // plain function whose body runs when it is called.
  static boost::asio::awaitable<void> settled_later() { co_return; }

  // Without an identity the desktop has no name to greet with, and hello fails. With
  // `own_settling` a forget only notes its settling here instead of going through the default one,
  // so the device row is not what such a test should look at.
  explicit Rig(bool with_identity = true, bool own_settling = false) {
    Bytes32 key{};
    key.fill(42);
    EXPECT_TRUE(run_to_end(registry->add_pending(key, "Phone", "Phone", "ios", "1.0")));
    device = device_id_of(key);
    // Goes straight to the table: add_pending leaves the device pending, and the tests need one
    // that is active and in the roster without going through a pairing.
    EXPECT_TRUE(db.database().execute(
        "UPDATE tunnel_devices SET status = 'active', in_roster = 1 WHERE device_id = ?", device.text()));
    if (with_identity) {
      EXPECT_TRUE(run_to_end(identity->enable()));
      EXPECT_TRUE(run_to_end(identity->set_desktop_name("Desk")));
    }
    auto deps = std::make_shared<TunnelMethodDeps>();
    deps->desktop_version = "9.1.0";
    deps->registry = registry;
    deps->identity = identity;
    deps->declare_roster = [this] {
      // Refuses before counting, so a test can tell a declaration that was made from one that has
      // to wait for the link.
      if (!link_up) return false;
      ++declared;
      return true;
    };
    deps->allowances = allowances;
    deps->on_change = [this] { ++changed; };
    deps->executor = io.get_executor();
    deps->tasks = tasks;
    deps->clock = clock;
    deps->streams = remote::DeviceStreams::make({io.get_executor(), tasks, clock});
    if (own_settling) {
      // Not a coroutine: what it notes, it notes when the settling is made.
      deps->settle_forgotten = [this](DeviceId, bool delivered) -> boost::asio::awaitable<void> {
        std::lock_guard hold(settled_mutex);
        settled.push_back(delivered);
        // Notes the state at the moment of the call. `watched` is null unless a test sets it, and
        // then false is noted.
        closed_when_made.push_back(watched && watched->revoked_close.load());
        return settled_later();
      };
    }
    // The audit of a dispatcher without remote parts is the log; the tests
    // read the records through their own one.
    dispatcher = Dispatcher::watched(io.get_executor(), production_table(deps, missing_remote()),
                                     Hooks{audit, std::make_shared<NoIdempotency>()}, nullptr,
                                     DispatcherOptions{clock});
  }
  static std::vector<std::shared_ptr<const Method>> missing_remote() {
    std::vector<std::shared_ptr<const Method>> out;
    for (const auto& spec : builtin::remote_specs()) out.push_back(std::make_shared<Missing>(spec));
    return out;
  }
  // The order matters. The shutdown runs on the context, so the thread must still be running;
  // dropping the guard then lets run() return, and only after that can join() finish. `stop` is a
  // named local because its coroutine reads the captured `this` from the lambda object.
  ~Rig() {
    auto stop = [this]() -> boost::asio::awaitable<void> {
      co_await tasks->shutdown(std::chrono::seconds(5));
    };
    run_on(stop());
    guard.reset();
    runner.join();
  }
  // Runs `work` on the context's thread and waits for it here. If it throws, the completion
  // handler swallows the exception, the flag stays false and the expectation fails.
  template <class T>
  void run_on(boost::asio::awaitable<T> work) {
    // Shared rather than a local, so the coroutine still has a valid flag if the wait gives up
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = [](boost::asio::awaitable<T> w,
                   std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
      co_await std::move(w);
      d->store(true);
    };
    boost::asio::co_spawn(io, body(std::move(work), done), [](std::exception_ptr) {});
    EXPECT_TRUE(wait_until([&] { return done->load(); }));
  }
  // Each call opens another session of the same device, which lets a test hold two side by side.
  std::unique_ptr<RpcConversation> open(const std::shared_ptr<RecordingOutbox>& box) {
    return dispatcher->open(ChannelInfo{device, 7, 1, 0}, DeviceRecord{device, true}, box);
  }
  std::optional<PushRegistration> push() { return run_to_end(registry->push_of(device)).value(); }
  // False also when the device has no row at all.
  bool in_roster() {
    auto row = run_to_end(db.repo()->get_device(device.text())).value();
    return row && row->in_roster;
  }
};

// `params` is pasted in as finished JSON, with no escaping. The text ends in the closing brace of
// the request, and RemoteNamesAnswerUnavailableWithoutRemoteParts relies on this to insert a
// field.
std::string req(std::uint32_t id, std::string_view method, std::string_view params = "") {
  std::string out = R"({"t":"req","id":)" + std::to_string(id) + R"(,"m":")" + std::string(method) + "\"";
  if (!params.empty()) out += R"(,"p":)" + std::string(params);
  return out + "}";
}
// Answers are compared as text, so the keys stand in the order the dispatcher writes them, which
// is alphabetical. `retry` is a ready piece of JSON with its leading comma, such as
// ,"retry_ms":20000.
std::string err(std::uint32_t id, std::string_view code, std::string_view msg, std::string_view retry = "") {
  return R"({"e":{"code":")" + std::string(code) + R"(","msg":")" + std::string(msg) + "\"" +
         std::string(retry) + R"(},"id":)" + std::to_string(id) + R"(,"ok":false,"t":"res"})";
}
std::string ok(std::uint32_t id, std::string_view r) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"r":)" + std::string(r) + R"(,"t":"res"})";
}
// bad_request, naming the parameter at fault where there is one.
std::string bad(std::uint32_t id, std::string_view field = "") {
  // The field sorts between "code" and "msg", so it cannot be appended through the `retry`
  // argument of err().
  if (field.empty()) return err(id, "bad_request", "the request is not valid");
  return R"({"e":{"code":"bad_request","field":")" + std::string(field) +
         R"(","msg":"the request is not valid"},"id":)" + std::to_string(id) + R"(,"ok":false,"t":"res"})";
}
// The epoch is random: shown as "E".
std::string masked(std::string s) {
  // Matches exactly 11 characters of the URL-safe base64 alphabet. An epoch of another form stays
  // unmasked and makes the comparison fail.
  return std::regex_replace(s, std::regex(R"("epoch":"[A-Za-z0-9_-]{11}")"), R"("epoch":"E")");
}
std::string masked_time(std::string s) {
  return std::regex_replace(s, std::regex(R"("time":[0-9]+)"), R"("time":T)");
}

constexpr std::string_view kHello = R"({"app_version":"2.0","lang":"en-US","platform":"ios"})";
// The answer to a first hello after masking, with the name and version that Rig sets. "next_seq"
// is 1 and "resumed" false because the stream is new.
const std::string kGreeting =
    R"({"api":1,"desktop_name":"Desk","desktop_version":"9.1.0","epoch":"E","limits":{"max_subs":8,"replay_bytes":4194304,"replay_events":2000,"retention_s":600},"next_seq":1,"resumed":false,"session_ttl_s":3600})";

struct Case {
  std::string in;
  std::string out;
};

// Sends the cases one at a time and expects each to leave the session open and add one answer.
// Counting starts at what the box already holds, so several tables can follow each other on one
// box.
void run_table(std::unique_ptr<RpcConversation>& session, RecordingOutbox& box,
               const std::vector<Case>& cases) {
  std::size_t n = box.count();
  for (const auto& c : cases) {
    EXPECT_EQ(session->on_message(c.in), std::nullopt) << c.in;
    EXPECT_EQ(masked_time(masked(box.nth(++n))), c.out) << c.in;
  }
}

TEST(RpcBuiltin, HelloFirstThenPing) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  // The closing brace is left off on purpose: the cases below append "resume" or an unknown key
  // and close the object themselves.
  const std::string hello_fields = R"({"app_version":"2.0","lang":"en-US","platform":"ios")";
  // A refused hello does not use up the one that is allowed: 3 to 14 fail and 15 is still
  // accepted, while 16 comes too late. The language "en_US" fails for its underscore and the 36
  // letters for their length. In request 13 the number is 2 to the power 53, one above the largest
  // integer that is exact in every JSON reader using doubles. An unknown key inside "resume" is
  // refused without naming a field, unlike one at the top level.
  run_table(
      session, *box,
      {
          {req(1, "tunnel.ping"), err(1, "not_allowed", "not allowed in this state")},
          {req(2, "push.unregister"), err(2, "not_allowed", "not allowed in this state")},
          {req(3, "tunnel.hello", R"({"lang":"en","platform":"ios"})"), bad(3, "app_version")},
          {req(4, "tunnel.hello", R"({"app_version":"1","lang":"en"})"), bad(4, "platform")},
          {req(5, "tunnel.hello", R"({"app_version":"1","lang":"en","platform":"web"})"), bad(5, "platform")},
          {req(6, "tunnel.hello", R"({"app_version":"1","lang":"en_US","platform":"ios"})"), bad(6, "lang")},
          {req(7, "tunnel.hello",
               R"({"app_version":"1","lang":")" + std::string(36, 'a') + R"(","platform":"ios"})"),
           bad(7, "lang")},
          {req(8, "tunnel.hello", hello_fields + R"(,"resume":"x"})"), bad(8, "resume")},
          {req(9, "tunnel.hello", hello_fields + R"(,"resume":null})"), bad(9, "resume")},
          {req(10, "tunnel.hello", hello_fields + R"(,"resume":{"epoch":"abc"}})"),
           bad(10, "resume.last_seq")},
          {req(11, "tunnel.hello", hello_fields + R"(,"resume":{"last_seq":1}})"), bad(11, "resume.epoch")},
          {req(12, "tunnel.hello", hello_fields + R"(,"resume":{"epoch":"a","last_seq":1,"x":1}})"), bad(12)},
          {req(13, "tunnel.hello", hello_fields + R"(,"resume":{"epoch":"a","last_seq":9007199254740992}})"),
           bad(13, "resume.last_seq")},
          {req(14, "tunnel.hello", hello_fields + R"(,"x":1})"), bad(14, "x")},
          {req(15, "tunnel.hello", kHello), ok(15, kGreeting)},
          {req(16, "tunnel.hello", kHello), err(16, "not_allowed", "not allowed in this state")},
          {req(17, "tunnel.ping"), ok(17, R"({"time":T})")},
          {req(18, "tunnel.ping", R"({"x":1})"), bad(18, "x")},
          {req(19, "push.unregister", R"({"x":1})"), bad(19, "x")},
          {req(20, "tunnel.forget", R"({"x":1})"), bad(20, "x")},
      });
  // The language was recorded.
  EXPECT_EQ(run_to_end(rig.registry->lang_of(rig.device)).value(), "en-US");
  // The records count from 0, so index 14 is request 15. Refused requests have records too, which
  // is what keeps the two in step.
  EXPECT_EQ(rig.audit->kept()[14].method, "tunnel.hello");
  EXPECT_EQ(rig.audit->kept()[14].access, Access::Write);
  EXPECT_EQ(rig.audit->kept()[16].access, Access::Read);
}

TEST(RpcBuiltin, AResumeAskedOfAFreshStreamIsAGap) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  std::string gap = kGreeting;
  // Inserted before "limits" to keep the keys in alphabetical order. The rest of the greeting is
  // unchanged: the client gets a new epoch and "resumed" stays false.
  gap.replace(gap.find(R"("limits")"), 0, R"("gap_reason":"no_state",)");
  run_table(
      session, *box,
      {{req(1, "tunnel.hello",
            R"({"app_version":"2.0","lang":"en-US","platform":"ios","resume":{"epoch":"old","last_seq":4}})"),
        ok(1, gap)}});
}

TEST(RpcBuiltin, HelloWithoutIdentityIsInternalAndLeavesTheSessionUngreeted) {
  Rig rig(false);
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  // The failure is answered and the session stays open. The reference in the message differs from
  // call to call, hence the pattern of eight hex digits instead of a fixed text.
  EXPECT_EQ(session->on_message(req(1, "tunnel.hello", kHello)), std::nullopt);
  EXPECT_TRUE(std::regex_match(
      box->nth(1),
      std::regex(
          R"re(\{"e":\{"code":"internal","msg":"internal error \(ref [0-9a-f]{8}\)"\},"id":1,"ok":false,"t":"res"\})re")))
      << box->nth(1);
  // Another hello is admitted; still no identity.
  EXPECT_EQ(session->on_message(req(2, "tunnel.hello", kHello)), std::nullopt);
  // Had the failed hello counted as a greeting, this answer would be "not_allowed" like the second
  // hello in HelloFirstThenPing.
  EXPECT_NE(box->nth(2).find(R"("code":"internal")"), std::string::npos);
}

TEST(RpcBuiltin, RemoteNamesAnswerUnavailableWithoutRemoteParts) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  std::vector<Case> cases{{req(1, "tunnel.hello", kHello), ok(1, kGreeting)}};
  std::uint32_t id = 2;
  for (const auto& spec : builtin::remote_specs()) {
    // Methods marked idempotent are sent with an idempotency key, so that the answer comes from
    // the missing method and not from a complaint about the request.
    const std::string idem = spec.idempotent ? R"(,"idem":"AAAAAAAAAAAAAAAAAAAAAA")" : "";
    std::string in = req(id, spec.name);
    // Puts the key just before the closing brace that req() wrote.
    in.insert(in.size() - 1, idem);
    cases.push_back({in, err(id, "unavailable", "not available for this object")});
    ++id;
  }
  // One hello and 16 remote methods. Adding or removing a remote method changes this number.
  ASSERT_EQ(cases.size(), 17u);
  run_table(session, *box, cases);
}

TEST(RpcBuiltin, ProductionDispatcherHasTheBuiltinsAndMissingRemoteMethods) {
  Rig rig;
  // Only the identity and the registry are set: building a table needs no more than that, since no
  // method is called here.
  auto deps = std::make_shared<TunnelMethodDeps>();
  deps->identity = rig.identity;
  deps->registry = rig.registry;
  auto table = production_table(deps, Rig::missing_remote());
  for (std::string_view name :
       {"tunnel.hello", "tunnel.ping", "push.register", "push.unregister", "tunnel.forget"})
    EXPECT_NE(table->find(name), nullptr) << name;
  EXPECT_TRUE(table->find("session.send")->idempotent);
  EXPECT_TRUE(table->find("session.send")->detached);
  // An empty list of remote methods is rejected when the table is built, not when a name is first
  // asked for. production_dispatcher accepts having no remote parts.
  EXPECT_ANY_THROW(production_table(deps, {}));
  EXPECT_NE(production_dispatcher(rig.io.get_executor(), deps, std::nullopt), nullptr);
}

TEST(RpcBuiltin, PushRegistrationReachesTheRegistryAndAsksForADeclaration) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  // A key of 32 bytes is 256 bits and takes 43 characters of 6 bits. The 42 characters in request
  // 7 carry only 252 bits and are refused.
  const std::string key43 = std::string(42, 'A') + "A";  // 32 zero bytes
  run_table(session, *box,
            {
                {req(1, "tunnel.hello", kHello), ok(1, kGreeting)},
                {req(2, "push.unregister"), ok(2, "{}")},
                {req(3, "push.register", R"({"provider":"Apns","token":"t"})"), bad(3, "provider")},
                {req(4, "push.register", R"({"provider":"apns","token":"a b"})"), bad(4, "token")},
                {req(5, "push.register", R"({"provider":"apns","token":"t","env":"dev"})"), bad(5, "env")},
                {req(6, "push.register", R"({"provider":"apns","token":"t","kid":256})"), bad(6, "kid")},
                {req(7, "push.register",
                     R"({"provider":"apns","token":"t","key":")" + std::string(42, 'A') + R"("})"),
                 bad(7, "key")},
                {req(8, "push.register", R"({"token":"t"})"), bad(8, "provider")},
                {req(9, "push.register",
                     R"({"env":"prod","key":")" + key43 + R"(","kid":3,"provider":"apns","token":"tok-1"})"),
                 ok(9, "{}")},
            });
  // The key and "kid" of request 9 are not part of what is compared here. Request 10 differs from
  // it in just those two and still counts as the same registration.
  EXPECT_EQ(rig.push(), (PushRegistration{"apns", "tok-1", "prod"}));
  EXPECT_EQ(rig.declared.load(), 1);
  // The same registration again: unchanged, no token used, no declaration.
  run_table(session, *box,
            {{req(10, "push.register", R"({"env":"prod","kid":9,"provider":"apns","token":"tok-1"})"),
              ok(10, "{}")},
             {req(11, "push.register", R"({"provider":"apns","token":"tok-2"})"), ok(11, "{}")},
             {req(12, "push.unregister"), ok(12, "{}")},
             {req(13, "push.register", R"({"provider":"apns","token":"tok-3"})"),
              err(13, "too_many_requests", "too many requests", R"(,"retry_ms":20000)")}});
  // Request 12 removed the registration, and the refused request 13 must not have stored its
  // token.
  EXPECT_EQ(rig.push(), std::nullopt);
  // Requests 9, 11 and 12 each changed the registration and asked for one declaration. The clock
  // stands still meanwhile, so the next change, 13, finds no token and is told to wait the full 20
  // seconds.
  EXPECT_EQ(rig.declared.load(), 3);
  const auto outcomes = rig.audit->outcomes();
  // Indexes are one below the request ids: 1 is the unregister with nothing registered, 9 the
  // repeated registration, 12 the refused one.
  EXPECT_EQ(outcomes[1], "unchanged");
  EXPECT_EQ(outcomes[9], "unchanged");
  EXPECT_EQ(outcomes[12], "refused:too_many_requests");
  // A token back after 20 seconds; without a link the declaration waits.
  rig.clock->advance(std::chrono::seconds(20));
  rig.link_up = false;
  run_table(session, *box, {{req(14, "push.register", R"({"provider":"fcm","token":"x"})"), ok(14, "{}")}});
  // The registration is stored even though the declaration was turned down; the count stays at 3.
  EXPECT_EQ(rig.push(), (PushRegistration{"fcm", "x", std::nullopt}));
  EXPECT_EQ(rig.declared.load(), 3);
  // Before the link is set up there is no supervisor to ask.
  EXPECT_FALSE(declare_through([] { return std::optional<Supervisor>(); })());
  // An empty source function is treated like a missing supervisor and is not called.
  EXPECT_FALSE(declare_through({})());
}

TEST(RpcBuiltin, ForgetAnswersThenClosesThenSettles) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  auto other_box = std::make_shared<RecordingOutbox>();
  auto other = rig.open(other_box);
  // Gives the forget a push registration and, with the next line, an allowance entry to clear
  // away; both are checked to be gone afterwards.
  ASSERT_TRUE(run_to_end(rig.registry->set_push(rig.device, PushRegistration{"apns", "t", std::nullopt})));
  ASSERT_TRUE(rig.allowances->take_create(rig.device));
  EXPECT_EQ(rig.allowances->pairs(), 1u);
  run_table(session, *box,
            {{req(1, "tunnel.hello", kHello), ok(1, kGreeting)}, {req(2, "tunnel.forget"), ok(2, "{}")}});
  // The close and the settling happen on the context's thread after the answer, so the test has to
  // wait for them.
  EXPECT_TRUE(wait_until([&] { return box->revoked_close.load(); }));
  EXPECT_TRUE(wait_until([&] { return !rig.in_roster(); }));
  // The declaration is asked for once the device is out of the roster.
  EXPECT_TRUE(wait_until([&] { return rig.declared.load() == 1; }));
  EXPECT_EQ(rig.changed.load(), 1);
  EXPECT_EQ(rig.allowances->pairs(), 0u);
  // The row is kept and marked revoked, with its push data cleared, rather than deleted.
  auto row = run_to_end(rig.db.repo()->get_device(rig.device.text())).value().value();
  EXPECT_EQ(row.status, "revoked");
  EXPECT_FALSE(row.push_provider.has_value());
  // The forgetting session drops what comes later; the others close.
  EXPECT_EQ(session->on_message(req(3, "tunnel.ping")), std::nullopt);
  // For a closing session on_message returns the reason. The forgetting session returned nullopt
  // just before, because its own close was already queued.
  EXPECT_EQ(other->on_message(req(1, "tunnel.hello", kHello)), "revoked");
  // The greeting and the answer to forget: the late ping got no answer, only a "dropped" record.
  EXPECT_EQ(box->count(), 2u);
  const auto outcomes = rig.audit->outcomes();
  EXPECT_EQ(outcomes[1], "ok");
  EXPECT_EQ(outcomes[2], "dropped");
}

TEST(RpcBuiltin, AForgetWhoseAnswerIsNotDeliveredIsSettledOnceAllTheSame) {
  Rig rig(true, true);
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  run_table(session, *box, {{req(1, "tunnel.hello", kHello), ok(1, kGreeting)}});
  // From here on the box takes no more, so the answer to forget cannot be delivered.
  box->closed = true;
  EXPECT_EQ(session->on_message(req(2, "tunnel.forget")), std::nullopt);
  // Copies the list under the lock, as the callback may write to it from the other thread.
  auto settled = [&] {
    std::lock_guard hold(rig.settled_mutex);
    return rig.settled;
  };
  EXPECT_TRUE(wait_until([&] { return !settled().empty(); }));
  // The forget is settled although its answer was lost, and the callback learns this through
  // `delivered` being false.
  EXPECT_EQ(settled(), std::vector<bool>{false});
  EXPECT_FALSE(box->revoked_close.load());
  EXPECT_EQ(box->count(), 1u);
  // Later sessions of the device are refused; nothing is settled twice.
  auto box2 = std::make_shared<RecordingOutbox>();
  auto again = rig.open(box2);
  EXPECT_EQ(again->on_message(req(1, "tunnel.hello", kHello)), "revoked");
  EXPECT_EQ(settled(), std::vector<bool>{false});
}

// The settling is made (and registers what it waits for) before the
// session's revocation close is queued.
TEST(RpcBuiltin, AForgetsSettlingIsMadeBeforeTheRevocationCloseIsQueued) {
  Rig rig(true, true);
  auto box = std::make_shared<RecordingOutbox>();
  // Set before any message is sent, so the callback finds it in place when the settling is made.
  rig.watched = box;
  auto session = rig.open(box);
  run_table(session, *box,
            {{req(1, "tunnel.hello", kHello), ok(1, kGreeting)}, {req(2, "tunnel.forget"), ok(2, "{}")}});
  EXPECT_TRUE(wait_until([&] { return box->revoked_close.load(); }));
  // Declared after the Rig and so released before the Rig shuts its tasks down.
  std::lock_guard hold(rig.settled_mutex);
  EXPECT_EQ(rig.settled, std::vector<bool>{true});
  // The close has been queued by now, but had not been when the settling was made. The reverse
  // order would note true.
  EXPECT_EQ(rig.closed_when_made, std::vector<bool>{false});
}

TEST(RpcBuiltin, ForgetWithNothingToForgetIsUnchangedAndSettlesNothing) {
  Rig rig;
  auto box = std::make_shared<RecordingOutbox>();
  auto session = rig.open(box);
  run_table(session, *box, {{req(1, "tunnel.hello", kHello), ok(1, kGreeting)}});
  // Changed beneath the open session: the device is no longer active, so forget finds nothing to
  // revoke. "in_roster" is untouched, which the check further down relies on.
  ASSERT_TRUE(rig.db.database().execute("UPDATE tunnel_devices SET status = 'pending' WHERE device_id = ?",
                                        rig.device.text()));
  // Forget still answers with success, and the ping after it shows that the session goes on as
  // before.
  run_table(session, *box,
            {{req(2, "tunnel.forget"), ok(2, "{}")}, {req(3, "tunnel.ping"), ok(3, R"({"time":T})")}});
  EXPECT_FALSE(box->revoked_close.load());
  EXPECT_TRUE(rig.in_roster());
  EXPECT_EQ(rig.changed.load(), 0);
  EXPECT_EQ(rig.audit->outcomes()[1], "unchanged");
}

TEST(RpcAllowances, BucketsRefuseWhatADeviceMayNotDo) {
  auto clock = std::make_shared<StepClock>(kBuiltinClockStart);
  DeviceAllowances allowances(clock);
  const DeviceId a = testing::device_n(1);
  const DeviceId b = testing::device_n(2);
  EXPECT_TRUE(allowances.take_read_bytes(a, 4'194'304));
  // The bucket was emptied by one take of its whole capacity. A single byte is back within a
  // millisecond, and the wait is given as 1, not 0.
  EXPECT_EQ(allowances.take_read_bytes(a, 1).error(), RpcError::with_retry(ErrorCode::TooManyRequests, 1));
  // More than the whole capacity never fits.
  const auto never = allowances.take_read_bytes(b, 4'194'305);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, ErrorCode::TooManyRequests);
  // No waiting would help here, so the hint is enormous: 10 to the power 12 milliseconds is over
  // 31 years.
  EXPECT_GT(never.error().retry_ms.value_or(0), 1'000'000'000'000u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(allowances.take_create(a)) << i;
  // Ten creates a minute come to one every 6 seconds, and with the clock standing still the wait
  // is the full 6000 ms.
  EXPECT_EQ(allowances.take_create(a).error(), RpcError::with_retry(ErrorCode::TooManyRequests, 6000));
  clock->advance(std::chrono::seconds(6));
  EXPECT_TRUE(allowances.take_create(a));
  // The device that only asked too much is full again already.
  EXPECT_EQ(allowances.pairs(), 1u);
  // Full again after a minute: dropped at the next take of any device.
  clock->advance(std::chrono::seconds(60));
  // The create at 6 seconds left the bucket of `a` empty, and 60 seconds at one per 6 seconds
  // bring back all ten. A full bucket holds nothing worth keeping, so this take discards it.
  EXPECT_TRUE(allowances.take_create(b));
  EXPECT_EQ(allowances.pairs(), 1u);  // b's, a's went
  allowances.forget_device(b);
  EXPECT_EQ(allowances.pairs(), 0u);
}

TEST(RpcAllowances, TwoFileJobsAtOnceAndForgettingLetsRunningOnesFinish) {
  boost::asio::io_context io;
  common::async::TaskGroup group(io.get_executor(), "places");
  DeviceAllowances allowances;
  const DeviceId a = testing::device_n(1);
  std::vector<Permit> held;
  // Moves the permit into `held`, so the place stays taken after the coroutine has ended. The
  // lambda captures by reference and must outlive the coroutines it starts.
  auto take = [&](int* flag) -> boost::asio::awaitable<void> {
    Permit p;
    p = co_await allowances.wait_file_job_place(a);
    if (flag != nullptr) ++*flag;
    held.push_back(std::move(p));
  };
  int first = 0;
  int second = 0;
  int waiting = 0;
  group.spawn(take(&first), "place");
  group.spawn(take(&second), "place");
  group.spawn(take(&waiting), "place");
  // poll() runs what is ready and returns, so no thread is needed. It can leave the context
  // stopped, hence a restart before each one.
  io.restart();
  io.poll();
  // The third job is suspended until a place is free.
  EXPECT_EQ(first + second, 2);
  EXPECT_EQ(waiting, 0);
  // Counts devices with an entry, not places taken: two permits are out, for one device.
  EXPECT_EQ(allowances.places(), 1u);
  // Assigning an empty permit gives the old one back, which wakes the waiting job at the next
  // poll.
  held.front() = Permit{};
  io.restart();
  io.poll();
  EXPECT_EQ(waiting, 1);
  // Forgotten while two jobs hold places: they keep them, a new job starts
  // from a fresh entry.
  allowances.forget_device(a);
  EXPECT_EQ(allowances.places(), 0u);
  int fresh = 0;
  group.spawn(take(&fresh), "place");
  io.restart();
  io.poll();
  // Two older permits are still held, yet this job did not have to wait: the places of the
  // forgotten entry do not count against the new one.
  EXPECT_EQ(fresh, 1);
  // These include permits from the forgotten entry, which must still be able to end after it is
  // gone.
  held.clear();
  group.cancel_all();
  io.restart();
  io.poll();
}

TEST(RpcInitiators, TurnsSlotsAndRegistrations) {
  TurnInitiators turns;
  const DeviceId a = testing::device_n(1);
  const DeviceId b = testing::device_n(2);
  turns.started("s1", "t1", a);
  turns.started("s1", "t2", b);
  turns.started("s2", "t1", a);
  // "t1" occurs in both sessions, so a turn is identified by its session and its own id together.
  // The turn of `b` in "s1" is left out.
  EXPECT_EQ(turns.of(a), (std::vector<std::pair<std::string, std::string>>{{"s1", "t1"}, {"s2", "t1"}}));
  // Two turns running and one slot reserved: the limit of 3 is reached.
  auto slot = TurnSlot::reserve(turns, a, 3);
  ASSERT_TRUE(slot);
  // A reserved slot counts before its turn has an id; otherwise two requests at once could both
  // pass the limit.
  EXPECT_FALSE(TurnSlot::reserve(turns, a, 3));
  // The result is a temporary, so the slot is released at the end of the statement.
  EXPECT_TRUE(TurnSlot::reserve(turns, b, 3));  // given back at once
  {
    // A registration that is not kept ends its record.
    Registered dropped = std::move(*slot).register_turn("s3", "t9");
    EXPECT_TRUE(turns.has_session("s3"));
    // Registering turns the slot into a running turn without freeing the place in between, so the
    // count stays at 3.
    EXPECT_FALSE(TurnSlot::reserve(turns, a, 3));
  }
  EXPECT_FALSE(turns.has_session("s3"));
  auto again = TurnSlot::reserve(turns, a, 3);
  ASSERT_TRUE(again);
  // keep() lets the record outlive the temporary registration. Without it the turn would vanish at
  // the end of this line, as "t9" did.
  std::move(*again).register_turn("s3", "t10").keep();
  // Returns the device that started the turn and removes the record, which also leaves "s3"
  // without turns.
  EXPECT_EQ(turns.ended("s3", "t10"), a);
  EXPECT_FALSE(turns.has_session("s3"));
  // A dropped slot gives its place back.
  { auto held = TurnSlot::reserve(turns, a, 3); }
  EXPECT_TRUE(TurnSlot::reserve(turns, a, 3));
  EXPECT_EQ(turns.ended("s1", "t1"), a);
  // Neither an unknown turn in a known session nor an unknown session is an error; both give
  // nullopt.
  EXPECT_EQ(turns.ended("s1", "nope"), std::nullopt);
  EXPECT_EQ(turns.ended("nope", "t1"), std::nullopt);
  // Takes the remaining turn of `b` with it, so its list is empty below although that turn was not
  // reported as ended.
  turns.forget_session("s1");
  EXPECT_FALSE(turns.has_session("s1"));
  EXPECT_EQ(turns.of(b), (std::vector<std::pair<std::string, std::string>>{}));
}

}  // namespace
}  // namespace builtin_test
}  // namespace mirbex::tunnel::rpc
