// What removed phones left behind and the always rules phones granted, as
// the management routes list and stop them: on a loopback server over a real
// database, with a scripted leftover port in place of the application's.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/tunnel/leftovers.hpp"
#include "mirbex/tunnel/routes.hpp"
#include "mirbex/tunnel/routes/leftovers.hpp"
#include "mirbex/tunnel/service.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using http::testing::Reply;
using http::testing::RequestBuilder;
using remote::AlwaysGrant;
using remote::AlwaysScope;
using remote::PortError;
using remote::PortTask;
using remote::RuleRevoked;

// serve() builds the admin token from this text and send() puts it in the header, so both must use
// the same constant.
const std::string kLeftoverKey = "leftover-key-0123456789-abcdefghijkl";

// The application's answers, scripted; every call is recorded.
class ScriptedLeftovers final : public remote::LeftoverPort {
 public:
  // Held by the port methods that touch the fields below. None of them suspends while holding it,
  // and that must stay so: a std::mutex has to be unlocked on the thread that locked it, and a
  // coroutine may resume on another.
  std::mutex mutex;
  // Pairs of session and turn that still run. running() filters by this set and stop_turn() takes
  // entries out of it.
  std::set<std::pair<std::string, std::string>> running_turns;
  // Sessions whose turns cannot be stopped. This is checked before the erase, so a failed stop
  // leaves the turn running.
  std::set<std::string> failing_stops;
  // Given for whichever device is asked about. disable_job() changes the entries in place, so a
  // later listing or stop sees the job as disabled.
  std::vector<remote::LeftJob> jobs;
  bool jobs_fail = false;
  // Holds each id that was asked for, even if the job is not found or already disabled, so a test
  // can prove that the port was not called for a job.
  std::set<std::string> disabled_calls;
  // (session, scope) in force; a rule taken back leaves it.
  std::set<std::pair<std::string, AlwaysScope>> in_force;
  // Fails the whole check, not single grants. The call is still counted.
  bool in_force_fails = false;
  // A rule without an entry here is answered with Revoked.
  std::map<std::pair<std::string, AlwaysScope>, RuleRevoked> revoke_answers;
  int in_force_calls = 0;
  int revoke_calls = 0;

  // Keeps the order of the request and leaves out turns that do not run, so any sorting seen in a
  // reply was done outside the port. The last field is what the routes show as auto_approve.
  PortTask<std::vector<remote::LeftTurn>> running(std::vector<remote::TurnRef> turns) override {
    std::lock_guard lock(mutex);
    std::vector<remote::LeftTurn> out;
    for (auto& t : turns) {
      if (running_turns.contains({t.session_id, t.turn_id}))
        out.push_back({t.session_id, t.turn_id, "title of " + t.session_id, true});
    }
    co_return out;
  }
  PortTask<std::vector<remote::TurnRef>> ended(std::vector<remote::TurnRef>) override {
    co_return std::vector<remote::TurnRef>{};
  }
  // The erase count makes the answer: true when the turn was running until now, false when it had
  // ended or was stopped before.
  PortTask<bool> stop_turn(std::string session_id, std::string turn_id) override {
    std::lock_guard lock(mutex);
    if (failing_stops.contains(session_id)) co_return std::unexpected(PortError::Internal);
    co_return running_turns.erase({session_id, turn_id}) == 1;
  }
  PortTask<std::vector<remote::LeftJob>> jobs_approved_by(DeviceId) override {
    std::lock_guard lock(mutex);
    if (jobs_fail) co_return std::unexpected(PortError::Internal);
    co_return jobs;
  }
  // True only when this call moves the job from enabled to disabled, so a second call for the same
  // job gives false.
  PortTask<bool> disable_job(std::string job_id) override {
    std::lock_guard lock(mutex);
    disabled_calls.insert(job_id);
    for (auto& job : jobs) {
      if (job.job_id == job_id && job.enabled) {
        job.enabled = false;
        co_return true;
      }
    }
    co_return false;
  }
  // Gives one flag for each grant, in the same order, since the flags carry no key to match them
  // by. Device and decision play no part: a rule is in force by session and scope.
  PortTask<std::vector<bool>> always_in_force(std::vector<AlwaysGrant> grants) override {
    std::lock_guard lock(mutex);
    ++in_force_calls;
    if (in_force_fails) co_return std::unexpected(PortError::Internal);
    std::vector<bool> flags;
    for (const auto& g : grants) flags.push_back(in_force.contains({g.session, g.scope}));
    co_return flags;
  }
  // Only the two revoked answers take the rule out of force. After NotVerified or NotInForce the
  // set is unchanged, so a later in-force check gives the same flag as before.
  PortTask<RuleRevoked> revoke_always(std::string session_id, AlwaysScope scope, std::uint64_t) override {
    std::lock_guard lock(mutex);
    ++revoke_calls;
    const auto answer = revoke_answers.find({session_id, scope});
    const RuleRevoked kind = answer != revoke_answers.end() ? answer->second : RuleRevoked::Revoked;
    if (kind == RuleRevoked::Revoked || kind == RuleRevoked::RevokedStillApproved)
      in_force.erase({session_id, scope});
    co_return kind;
  }
  PortTask<std::optional<std::string>> session_title(std::string session_id) override {
    co_return "title of " + session_id;
  }
};

// Derives the id from a key the way stored_device() does, so the same byte names the same device
// in both. Tests pick a byte they have not stored to get a device that is gone.
DeviceId device_of(std::uint8_t b) {
  Bytes32 key{};
  key.fill(b);
  return device_id_of(key);
}

class LeftoverRoutesTest : public ::testing::Test {
 protected:
  // The service must exist before serve(), which copies its pointer into the router state.
  void SetUp() override {
    service = TunnelService::create(TunnelConfig{}, db.repo(),
                                    std::make_shared<realtime::BroadcastEventBus>(), rt.executor());
    serve(true);
  }
  // Stops the server while the runtime and the database still exist. The pointer is null if
  // binding failed in serve().
  void TearDown() override {
    if (server) rt.block_on(server->shutdown());
  }

  // May be called again within a test: it stops the old server first and binds a new one. Grants,
  // initiators and service are carried over, so what was recorded before stays visible. It must
  // return void, because ASSERT_TRUE leaves the function with a plain return.
  void serve(bool with_port) {
    if (server) rt.block_on(server->shutdown());
    // Starts out empty. Without the fulfil step the routes run as if the application had not
    // supplied its port yet.
    auto kept = std::make_shared<common::Late<remote::LeftoverPort>>();
    if (with_port) {
      ASSERT_TRUE(kept->fulfil(port));
    }
    remote = std::make_shared<RemoteLeftovers>(grants, initiators, kept);
    TunnelRouterState state{AdminToken::create(kLeftoverKey),
                            std::make_shared<WorkspaceCell>(),
                            std::make_shared<common::async::WriteGate>(),
                            rt.executor(),
                            service,
                            remote};
    auto router = std::make_shared<http::Router>();
    tunnel_routes(router->group(state), state);
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system pick a free port, so the real one has to be read back from the
    // endpoint once the server is bound.
    auto bound = http::Server::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server = std::move(*bound);
    server->start(router);
    http_port = server->local_endpoint().port();
  }

  // A device is first added as pending and then moved to active; with active false it stops
  // halfway, as a pairing that was not committed. Failures are reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  DeviceId stored_device(std::uint8_t b, bool active = true) {
    Bytes32 key{};
    key.fill(b);
    EXPECT_TRUE(rt.block_on(service->registry()->add_pending(key, "Phone", "Phone", "ios", "1.0")));
    const DeviceId id = device_id_of(key);
    if (active) {
      EXPECT_TRUE(
          rt.block_on(service->registry()->transition(id, DeviceState::Pending, DeviceState::Active)));
    }
    return id;
  }
  // Writes to two places that the routes compare: the grant record and the port's set of rules in
  // force. With holds false only the record is made, which gives a rule that has lapsed since. The
  // 1000 comes back as set_at in the replies.
  void grant(const DeviceId& device, const std::string& session, AlwaysScope scope, bool deny = false,
             bool holds = true) {
    grants->record(AlwaysGrant{session, device, 1000, 7, deny, scope});
    if (holds) port->in_force.insert({session, scope});
  }

  Reply send(RequestBuilder builder) const {
    return builder.header("x-mirbex-tunnel-admin", kLeftoverKey).send(http_port);
  }
  Reply leftovers(const DeviceId& device) const {
    return send(RequestBuilder::get("/api/tunnel/devices/" + device.text() + "/leftovers"));
  }
  Reply stop(const DeviceId& device, const std::string& body) const {
    return send(std::move(
        RequestBuilder::post("/api/tunnel/devices/" + device.text() + "/leftovers/stop").json(body)));
  }
  // The query is passed with its question mark and is not encoded here, so the tests decide on
  // each escape themselves.
  Reply rules(const std::string& query = "") const {
    return send(RequestBuilder::get("/api/tunnel/always-rules" + query));
  }
  Reply revoke(const std::string& body) const {
    return send(std::move(RequestBuilder::post("/api/tunnel/always-rules/revoke").json(body)));
  }
  // Error and code carry the same text. Tests compare the whole body, so an extra or reordered
  // field fails them too.
  static std::string refused(std::string_view code) {
    return R"({"success":false,"error":")" + std::string(code) + R"(","code":")" + std::string(code) +
           R"("})";
  }
  static std::string data(const std::string& json) { return R"({"success":true,"data":)" + json + "}"; }

  // Declared first so that it is destroyed last: the service and the server below run on its
  // executor.
  common::async::Runtime rt{2};
  testing::TunnelDb db;
  std::shared_ptr<TunnelService> service;
  std::shared_ptr<ScriptedLeftovers> port = std::make_shared<ScriptedLeftovers>();
  // Owned by the fixture and shared with each RemoteLeftovers that serve() builds, so a test can
  // look at the records after a request.
  std::shared_ptr<remote::AlwaysGrants> grants = std::make_shared<remote::AlwaysGrants>();
  rpc::TurnInitiators initiators;
  std::shared_ptr<RemoteLeftovers> remote;
  std::unique_ptr<http::Server> server;
  unsigned short http_port = 0;
};

TEST_F(LeftoverRoutesTest, ADeviceThatLeftNothingIsEmptyWhenStoredAndNotFoundWhenGone) {
  // An active device with nothing left gets empty lists, while an unknown one gets 404. Only the
  // registry makes the difference here.
  const DeviceId stored = stored_device(1);
  EXPECT_EQ(leftovers(stored).body, data(R"({"turns":[],"jobs":[],"rules":[],"failed":0})"));
  const DeviceId gone = device_of(2);
  const auto missing = leftovers(gone);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, refused("device_not_found"));
  EXPECT_EQ(stop(gone, R"({"turns":true,"jobs":true})").status, 404);

  // Not stored, but still running a turn: listed.
  initiators.started("s-1", "t-1", gone);
  // Two sources must agree before a turn is listed: the initiators say who started it, the port
  // says that it still runs.
  port->running_turns.insert({"s-1", "t-1"});
  EXPECT_EQ(
      leftovers(gone).body,
      data(R"({"turns":[{"session_id":"s-1","turn_id":"t-1","title":"title of s-1","auto_approve":true}],)"
           R"("jobs":[],"rules":[],"failed":0})"));
  // A default id is well formed but belongs to no device, hence 404. The text in the next request
  // cannot be read as an id and is refused as a bad request.
  EXPECT_EQ(leftovers(DeviceId{}).status, 404);
  EXPECT_EQ(send(RequestBuilder::get("/api/tunnel/devices/not-a-device/leftovers")).body,
            refused("invalid_request"));
}

// A phone whose pairing is not committed is no stored device: what it left
// (here a rule of an earlier pairing of the same key, deleted since) is
// listed and stopped; with nothing left it is not found.
TEST_F(LeftoverRoutesTest, APendingDeviceCountsAsNotStored) {
  const DeviceId pending = stored_device(7, false);
  EXPECT_EQ(leftovers(pending).body, refused("device_not_found"));
  EXPECT_EQ(stop(pending, R"({"turns":true,"jobs":true,"rules":true})").body, refused("device_not_found"));

  // The rule and the turn sit in different sessions, so neither can be found by way of the other.
  grant(pending, "s-a", AlwaysScope::Exec);
  initiators.started("s-b", "t-1", pending);
  port->running_turns.insert({"s-b", "t-1"});
  EXPECT_EQ(
      leftovers(pending).body,
      data(R"({"turns":[{"session_id":"s-b","turn_id":"t-1","title":"title of s-b","auto_approve":true}],)"
           R"("jobs":[],"rules":[{"session_id":"s-a","title":"title of s-a","scope":"exec",)"
           R"("decision":"allow_always","set_at":1000}],"failed":0})"));
  EXPECT_EQ(stop(pending, R"({"turns":true,"jobs":true,"rules":true})").body,
            data(R"({"turns":1,"jobs":0,"rules":1,"failed":0})"));
  EXPECT_TRUE(grants->of_device(pending).empty());
  // With the turn stopped and the rule forgotten nothing holds the device up any more, and it is
  // not found again, as at the start.
  EXPECT_EQ(leftovers(pending).status, 404);
}

TEST_F(LeftoverRoutesTest, EverythingIsListedInOrderAndStoppedOnceEachKindAsked) {
  const DeviceId phone = stored_device(1);
  const DeviceId other = stored_device(2);
  // Started as s-b, then s-a, but expected as s-a, then s-b: the listing must not depend on the
  // order of starting.
  initiators.started("s-b", "t-2", phone);
  initiators.started("s-a", "t-1", phone);
  initiators.started("s-c", "t-3", phone);  // ended already
  initiators.started("s-o", "t-o", other);
  port->running_turns = {{"s-a", "t-1"}, {"s-b", "t-2"}, {"s-o", "t-o"}};
  // A disabled job is listed too, with a null next run, but a stop does not count it. That is why
  // stopping both kinds below gives jobs 1 and not 2.
  port->jobs = {{"j-1", "daily", true, 5000}, {"j-2", "weekly", false, std::nullopt}};
  grant(phone, "s-a", AlwaysScope::Edit);
  grant(phone, "s-b", AlwaysScope::Exec, true);
  grant(phone, "s-gone", AlwaysScope::Info, false, false);  // no longer in force
  grant(other, "s-o", AlwaysScope::Edit);

  EXPECT_EQ(
      leftovers(phone).body,
      data(R"({"turns":[{"session_id":"s-a","turn_id":"t-1","title":"title of s-a","auto_approve":true},)"
           R"({"session_id":"s-b","turn_id":"t-2","title":"title of s-b","auto_approve":true}],)"
           R"("jobs":[{"job_id":"j-1","name":"daily","enabled":true,"next_run_at":5000},)"
           R"({"job_id":"j-2","name":"weekly","enabled":false,"next_run_at":null}],)"
           R"("rules":[{"session_id":"s-a","title":"title of s-a","scope":"edit","decision":"allow_always",)"
           R"("set_at":1000},{"session_id":"s-b","title":"title of s-b","scope":"exec",)"
           R"("decision":"deny_always","set_at":1000}],"failed":0})"));
  // The rule no longer in force is forgotten by the listing.
  EXPECT_EQ(grants->of_device(phone).size(), 2U);

  // Turns and jobs only: the rules stay.
  EXPECT_EQ(stop(phone, R"({"turns":true,"jobs":true})").body,
            data(R"({"turns":2,"jobs":1,"rules":0,"failed":0})"));
  EXPECT_EQ(port->disabled_calls, std::set<std::string>{"j-1"});  // the disabled job is left alone
  // The array form is positional: turns, jobs, rules. Two rules are left by now, one allowing and
  // one denying, since the listing has already dropped s-gone.
  EXPECT_EQ(stop(phone, R"([false,false,true])").body, data(R"({"turns":0,"jobs":0,"rules":2,"failed":0})"));
  EXPECT_TRUE(grants->of_device(phone).empty());
  // A second stop finds nothing left.
  EXPECT_EQ(stop(phone, R"({"turns":true,"jobs":true,"rules":true})").body,
            data(R"({"turns":0,"jobs":0,"rules":0,"failed":0})"));

  // The other device's things are untouched.
  EXPECT_TRUE(port->running_turns.contains({"s-o", "t-o"}));
  EXPECT_EQ(grants->of_device(other).size(), 1U);
}

TEST_F(LeftoverRoutesTest, FailuresAreCountedAndTheRestIsStillDone) {
  const DeviceId phone = stored_device(1);
  initiators.started("s-a", "t-1", phone);
  initiators.started("s-b", "t-2", phone);
  port->running_turns = {{"s-a", "t-1"}, {"s-b", "t-2"}};
  // s-a is the session that fails, so stopping s-b shows that one failure does not end the run.
  port->failing_stops = {"s-a"};
  port->jobs_fail = true;
  grant(phone, "s-a", AlwaysScope::Edit);
  grant(phone, "s-b", AlwaysScope::Exec);
  // The two answers differ in what happens to the record, though neither counts as a rule stopped.
  // NotVerified is a failure and keeps it; NotInForce means there was nothing to take back, so the
  // record goes without counting as failed.
  port->revoke_answers[{"s-a", AlwaysScope::Edit}] = RuleRevoked::NotVerified;
  port->revoke_answers[{"s-b", AlwaysScope::Exec}] = RuleRevoked::NotInForce;

  const auto listed = leftovers(phone);
  // A job list that cannot be read shows as an empty list plus one failure; the reply does not
  // turn into an error.
  EXPECT_NE(listed.body.find(R"("jobs":[],)"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(R"("failed":1})"), std::string::npos) << listed.body;
  // One turn is stopped, s-b. The three failures are the turn in s-a, the job list that could not
  // be read and the rule in s-a that could not be verified.
  EXPECT_EQ(stop(phone, R"({"turns":true,"jobs":true,"rules":true})").body,
            data(R"({"turns":1,"jobs":0,"rules":0,"failed":3})"));
  // The rule that could not be verified stays recorded; the one not in force
  // is gone.
  const auto left = grants->of_device(phone);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].session, "s-a");

  // The in-force check failing: one failure, nothing forgotten.
  port->in_force_fails = true;
  // The job list works again and no turn runs, so the single failure expected below can only come
  // from the in-force check.
  port->jobs_fail = false;
  port->running_turns.clear();
  EXPECT_EQ(leftovers(phone).body, data(R"({"turns":[],"jobs":[],"rules":[],"failed":1})"));
  EXPECT_EQ(grants->of_device(phone).size(), 1U);
}

TEST_F(LeftoverRoutesTest, WithoutThePortRecordedRulesCountAsUnread) {
  // Replaces the server from SetUp with one that has no port. The grants recorded next still reach
  // it through the shared record.
  serve(false);
  const DeviceId phone = device_of(5);
  grant(phone, "s-a", AlwaysScope::Edit);
  grant(phone, "s-b", AlwaysScope::Exec);
  // Without the port neither rule can be checked, so each recorded one counts as a failure: two
  // rules, failed 2. The stop below gives the same count and takes nothing back.
  EXPECT_EQ(leftovers(phone).body, data(R"({"turns":[],"jobs":[],"rules":[],"failed":2})"));
  EXPECT_EQ(stop(phone, R"({"turns":true,"jobs":true,"rules":true})").body,
            data(R"({"turns":0,"jobs":0,"rules":0,"failed":2})"));
  // With no record at all the missing port makes no difference, and the device is simply not
  // found.
  EXPECT_EQ(leftovers(device_of(6)).status, 404);
  // The rule list needs the port once a grant is recorded.
  EXPECT_EQ(rules().body, refused("internal"));
  // The session filter comes before the port is needed. No grant is recorded for s-none, so the
  // list is empty even though the unfiltered one fails.
  EXPECT_EQ(rules("?session_id=s-none").body, data(R"({"items":[]})"));
}

TEST_F(LeftoverRoutesTest, StopBodiesAreReadStrictly) {
  const DeviceId phone = stored_device(1);
  // Turns and jobs are required and must be real booleans, while rules may be left out. An array
  // therefore has two or three entries; one or four are refused. Unknown and repeated keys are
  // refused as well.
  const std::pair<std::string, int> cases[] = {
      {R"({"turns":true,"jobs":false})", 200},
      {R"({"turns":false,"jobs":false,"rules":false})", 200},
      {R"([true,false])", 200},
      {R"([true,false,true])", 200},
      {R"({"turns":true})", 400},
      {R"({"jobs":true})", 400},
      {R"({"turns":true,"jobs":true,"extra":1})", 400},
      {R"({"turns":true,"turns":false,"jobs":true})", 400},
      {R"({"turns":1,"jobs":true})", 400},
      {R"({"turns":true,"jobs":null})", 400},
      {R"([true])", 400},
      {R"([true,false,true,false])", 400},
      {R"([true,"no"])", 400},
      {R"("turns")", 400},
      {R"(not json)", 400},
  };
  for (const auto& [body, status] : cases) EXPECT_EQ(stop(phone, body).status, status) << body;
  EXPECT_EQ(stop(phone, R"({"turns":true,"jobs":true})").body,
            data(R"({"turns":0,"jobs":0,"rules":0,"failed":0})"));
  // The id is checked before the body.
  EXPECT_EQ(send(std::move(RequestBuilder::post("/api/tunnel/devices/x/leftovers/stop").json("[]"))).body,
            refused("invalid_request"));
}

TEST_F(LeftoverRoutesTest, TheRuleListShowsRulesInForceAndForgetsTheOthers) {
  EXPECT_EQ(rules().body, data(R"({"items":[]})"));
  // With no grant recorded there is nothing to check, so the port is not called.
  EXPECT_EQ(port->in_force_calls, 0);
  const DeviceId phone = device_of(3);
  grant(phone, "s-a", AlwaysScope::Edit);
  grant(phone, "s-b", AlwaysScope::Mcp, true);
  grant(phone, "s-c", AlwaysScope::Info, false, false);
  // The rule list shows the first eight characters of the id, not the full text. The phone itself
  // is not stored, and its rules are listed all the same.
  const std::string ref = phone.text().substr(0, 8);
  EXPECT_EQ(rules().body,
            data(R"({"items":[{"session_id":"s-a","scope":"edit","decision":"allow_always",)"
                 R"("device_ref":")" +
                 ref +
                 R"(","set_at":1000},{"session_id":"s-b","scope":"mcp","decision":"deny_always",)"
                 R"("device_ref":")" +
                 ref + R"(","set_at":1000}]})"));
  EXPECT_TRUE(grants->of_session("s-c").empty());
  // A query parameter that is not known is ignored here, unlike an extra key in a request body.
  EXPECT_EQ(rules("?session_id=s-b&other=1").body,
            data(R"({"items":[{"session_id":"s-b","scope":"mcp","decision":"deny_always","device_ref":")" +
                 ref + R"(","set_at":1000}]})"));
  // This list has no failed count to put the problem in, so the whole request fails, where the
  // leftovers listing would still answer.
  port->in_force_fails = true;
  EXPECT_EQ(rules().body, refused("internal"));
  port->in_force_fails = false;

  // A session id may have up to 120 characters. Both %20 and + are refused, as are an empty value,
  // a repeated parameter and an escape that is cut off. The last query shows that valid escapes
  // are decoded: s%2Da becomes s-a.
  const std::pair<std::string, int> queries[] = {
      {"?session_id=" + std::string(120, 'a'), 200},
      {"?session_id=" + std::string(121, 'a'), 400},
      {"?session_id=a%20b", 400},
      {"?session_id=a+b", 400},
      {"?session_id=", 400},
      {"?session_id=a&session_id=b", 400},
      {"?session_id=a%2", 400},
      {"?session_id=s%2Da", 200},
  };
  for (const auto& [query, status] : queries) EXPECT_EQ(rules(query).status, status) << query;
}

TEST_F(LeftoverRoutesTest, TakingARuleBackByItsAnswer) {
  const DeviceId phone = device_of(4);
  // This one denies, the others allow, so the first successful revoke below covers a deny rule.
  grant(phone, "s-edit", AlwaysScope::Edit, true);
  grant(phone, "s-still", AlwaysScope::Exec);
  grant(phone, "s-unsure", AlwaysScope::Exec);
  grant(phone, "s-stale", AlwaysScope::Info);
  port->revoke_answers[{"s-still", AlwaysScope::Exec}] = RuleRevoked::RevokedStillApproved;
  port->revoke_answers[{"s-unsure", AlwaysScope::Exec}] = RuleRevoked::NotVerified;
  port->revoke_answers[{"s-stale", AlwaysScope::Info}] = RuleRevoked::NotInForce;

  // Bad requests and a category the conversation holds no rule of: the port
  // is not asked.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"session_id":"s-edit","scope":"EDIT"})", "invalid_request"},
      {R"({"session_id":"s-edit","scope":" edit"})", "invalid_request"},
      {R"({"session_id":"s-edit"})", "invalid_request"},
      {R"({"session_id":"s-edit","scope":"edit","x":1})", "invalid_request"},
      {R"({"session_id":"s-edit","scope":"edit","scope":"edit"})", "invalid_request"},
      {R"({"session_id":"s edit","scope":"edit"})", "invalid_request"},
      {R"({"session_id":"s-edit","scope":"exec"})", "rule_not_found"},
  };
  // The last case is well formed, but s-edit has a rule for edit and none for exec. The record
  // alone settles that, so it too must leave the port's call count at zero.
  for (const auto& [body, code] : bad) EXPECT_EQ(revoke(body).body, refused(code)) << body;
  EXPECT_EQ(port->revoke_calls, 0);

  // A deny-always rule is taken back like an allow-always one.
  EXPECT_EQ(revoke(R"({"session_id":"s-edit","scope":"edit"})").body,
            data(R"({"revoked":true,"still_unasked":false})"));
  EXPECT_TRUE(grants->of_session("s-edit").empty());
  // The rule is gone, yet still_unasked tells the caller that such actions go on without a
  // question. It is a success with a warning, not a failure.
  EXPECT_EQ(revoke(R"({"session_id":"s-still","scope":"exec"})").body,
            data(R"({"revoked":true,"still_unasked":true})"));
  const auto unsure = revoke(R"({"session_id":"s-unsure","scope":"exec"})");
  EXPECT_EQ(unsure.status, 409);
  EXPECT_EQ(unsure.body, refused("revoke_not_verified"));
  EXPECT_EQ(grants->of_session("s-unsure").size(), 1U);
  // NotVerified left the rule in force at the port and the record in place, so it is still listed
  // and can be taken back later.
  EXPECT_NE(rules().body.find("s-unsure"), std::string::npos);
  // The caller gets the same answer as for a rule that was never recorded, but here the port was
  // asked and the outdated record is dropped.
  const auto stale = revoke(R"({"session_id":"s-stale","scope":"info"})");
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(stale.body, refused("rule_not_found"));
  EXPECT_TRUE(grants->of_session("s-stale").empty());
}

}  // namespace
}  // namespace mirbex::tunnel
