// Remote control as the desktop client drives it over loopback HTTP and
// /ws: the state, enable, rename, the device list, the audit trail,
// disable and reset, against a relay of our own over TLS with the test CA
// (or a port nobody listens on), and the same state after a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "relay_standin.hpp"
#include "services/app_services.hpp"
#include "tunnel_in_process.hpp"

namespace {

namespace fs = std::filesystem;
using mirbex::Json;
using mirbex::app::testing::tunnel_code_of;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;
using mirbex::tunnel::testing::RelayScript;
using mirbex::tunnel::testing::RelaySide;
using mirbex::tunnel::testing::RelayStandIn;
namespace tunnel = mirbex::tunnel;

// Two separate credentials: the key is what start() gets in the table test, where a missing or
// short one turns every answer checked into a 401, while kLocal travels as the
// x-mirbex-local-token header of the /ws handshake.
const std::string kServiceKey = "tunnel-admin-key-0123456789-abcdefghijklm";
const std::string kLocal = "tunnel-service-token-0123456789-abcdefgh";

// The "data" of an answer that must succeed.
Json ok_data_of(const Reply& reply) {
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
  // return void. A failure is recorded with the body and the caller carries on.
  EXPECT_EQ(reply.status, 200) << reply.body;
  return mirbex::app::testing::tunnel_data_of(reply);
}

// A relay that accepts every link and answers every request "ok".
RelayScript accepting() {
  RelayScript script;
  script.after_hello = [](RelaySide& relay) {
    relay.answer_requests([](const Json& request) { return RelaySide::ok(request); });
  };
  return script;
}

class TunnelServiceTest : public mirbex::app::testing::TunnelInProcessTest {
 protected:
  TunnelServiceTest() : TunnelInProcessTest("mirbex-tunnel-service", kLocal, kServiceKey) {}

  // The relay must exist before the front, which forwards to the relay's port. The address
  // returned is the front's, so the server under test speaks TLS to it.
  std::string relay_address() {
    relay.emplace(accepting());
    front.emplace(ca, relay->port());
    return "localhost:" + std::to_string(front->port());
  }
  static std::string unreachable_address() {
    std::uint16_t port = 0;
    {
      // The probe lives only inside this block: it takes a free port, and its end gives the port
      // back. The number is then one where a connection is refused, which the last test expects as
      // the link's failure.
      RelayStandIn probe(RelayScript{});
      port = probe.port();
    }
    return "localhost:" + std::to_string(port);
  }

  Json state() const { return ok_data_of(send(RequestBuilder::get("/api/tunnel/state"))); }
  bool wait_link(const std::string& kind) const {
    // Asks the server afresh on each try, because the link changes in the background after the
    // request that caused it was answered.
    return mirbex::common::testing::wait_until([&] { return state()["link"]["state"] == kind; });
  }

  void add_audit(const std::string& device_ref, int n) const {
    // The rows go straight into the repository, past the server, on a runtime of their own, since
    // this is no coroutine and has to block on each insert. With n = 3 the times are 1000, 1001
    // and 1002.
    mirbex::common::async::Runtime rt(1);
    auto r = repo();
    for (int i = 0; i < n; ++i) {
      mirbex::db::TunnelAuditInsert record;
      record.device_ref = device_ref;
      record.method = "session.list";
      record.access = "read";
      record.outcome = "ok";
      record.at_ms = 1000 + i;
      EXPECT_TRUE(rt.block_on(r->audit_insert(record)));
    }
  }

  // Optional, so that a test which needs no relay starts none. Members are destroyed in reverse
  // order, so the front goes before the relay it forwards to.
  std::optional<RelayStandIn> relay;
  std::optional<mirbex::http::testing::TlsFront> front;
};

TEST_F(TunnelServiceTest, WithoutAUsableRelayOrKeyTheStateAndRefusalsSayWhy) {
  struct Case {
    std::optional<std::string> relay;
    std::optional<std::string> key;
    int state_status;
    std::string reason;  // of the state, or the code of its refusal
    std::string enable_code;
  };
  // The first two rows have a good key and an unusable relay: the state answers 200 and carries
  // the reason. The last two have a good relay address and no usable key: the state itself is
  // refused with 401.
  const std::vector<Case> cases = {
      {std::nullopt, kServiceKey, 200, "no_relay_host", "no_relay_host"},
      {"bad host!", kServiceKey, 200, "bad_relay_host", "bad_relay_host"},
      {"relay.example:443", std::nullopt, 401, "tunnel_admin_required", "tunnel_admin_required"},
      {"relay.example:443", "short", 401, "tunnel_admin_required", "tunnel_admin_required"},
  };
  for (const auto& c : cases) {
    // The key is part of the trace because the last two rows share their reason and would
    // otherwise look alike in a failure.
    SCOPED_TRACE(c.reason + (c.key ? *c.key : "none"));
    start(c.relay, c.key);
    const Reply got = send(RequestBuilder::get("/api/tunnel/state"));
    ASSERT_EQ(got.status, c.state_status) << got.body;
    if (c.state_status == 200) {
      // Compared as raw text, so the order of the fields is held as well as their values. The text
      // stops right before the revision's number, which the test does not fix.
      const std::string prefix = R"({"success":true,"data":{"available":false,"unavailable_reason":")" +
                                 c.reason +
                                 R"(","enabled":false,"desktop_name":"","key_unreadable":false,)"
                                 R"("link":{"state":"off"},"pairing":{"state":"idle"},"device_count":0,)"
                                 R"("roster_count":0,"roster":{"state":"pending"},"revision":)";
      EXPECT_EQ(got.body.substr(0, prefix.size()), prefix);
    } else {
      EXPECT_EQ(tunnel_code_of(got), c.reason);
    }
    const Reply enabled = post("/api/tunnel/enable", R"({"desktop_name":"Desk"})");
    EXPECT_EQ(tunnel_code_of(enabled), c.enable_code) << enabled.body;
    // Pairing and the roster need a usable relay; the reason is the answer.
    EXPECT_EQ(tunnel_code_of(post("/api/tunnel/pairing/start")), c.enable_code);
    EXPECT_EQ(tunnel_code_of(post("/api/tunnel/roster/retry")), c.enable_code);
    if (c.state_status == 200) {
      // What needs no relay still answers: nothing to cancel, confirm or revoke.
      EXPECT_EQ(ok_data_of(post("/api/tunnel/pairing/cancel"))["pairing"]["state"], "idle");
      // The answer is "no_pairing" rather than a complaint about the code, as no pairing is open
      // for it to match.
      EXPECT_EQ(tunnel_code_of(post("/api/tunnel/pairing/confirm", R"({"code":"123456"})")), "no_pairing");
      EXPECT_EQ(tunnel_code_of(post("/api/tunnel/pairing/deny")), "no_pairing");
      EXPECT_EQ(post("/api/tunnel/devices/revoke-all").body,
                R"({"success":true,"data":{"revoked":0,"discarded":0,"failed":0}})");
    }
    // The devices and the audit trail are read without remote control.
    if (c.state_status == 200) {
      EXPECT_EQ(send(RequestBuilder::get("/api/tunnel/devices")).body,
                R"({"success":true,"data":{"items":[]}})");
      EXPECT_EQ(send(RequestBuilder::get("/api/tunnel/audit")).body,
                R"({"success":true,"data":{"items":[],"has_more":false}})");
    }
  }
}

TEST_F(TunnelServiceTest, EnableRenameListAuditDisableResetAndRestart) {
  const std::string address = relay_address();
  start(address);
  // The socket is opened before anything is changed, so that the event caused by enable cannot be
  // missed.
  auto ws = std::make_unique<mirbex::http::testing::WsClient>(
      server->port(), "/ws",
      std::vector<std::pair<std::string, std::string>>{
          {"Host", "127.0.0.1:" + std::to_string(server->port())}, {"x-mirbex-local-token", kLocal}});
  ws->send(R"({"name":"hello","data":{}})");
  // Waiting for the first frame back makes sure that the server has taken the hello before the
  // test goes on.
  ASSERT_TRUE(ws->receive().has_value());
  // Read before the phone is added and remote control is enabled; the event must carry a greater
  // revision than this one.
  const std::uint64_t before = state()["revision"].get<std::uint64_t>();

  // The phone is added before enable, which is why the answer to enable already counts one device.
  const tunnel::DeviceId phone = add_phone(1);
  const Json enabled = ok_data_of(post("/api/tunnel/enable", R"({"desktop_name":"  Desk  "})"));
  EXPECT_EQ(enabled["available"], true);
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["desktop_name"], "Desk");
  const std::string desktop = enabled["desktop_id_short"].get<std::string>();
  EXPECT_EQ(desktop.size(), 8u);
  EXPECT_EQ(enabled["device_count"], 1);
  // The clients hear of it, and read a later revision.
  bool told = false;
  // Other frames may come first, so they are skipped until the right name turns up. If the socket
  // ends before that, receive() gives nothing, the loop stops and told stays false.
  while (auto text = ws->receive()) {
    auto parsed = mirbex::common::json::parse(*text);
    if (parsed && (*parsed)["name"] == "tunnel.stateChanged") {
      EXPECT_GT((*parsed)["data"]["revision"].get<std::uint64_t>(), before);
      told = true;
      break;
    }
  }
  EXPECT_TRUE(told);
  // Enable answers before the link is up. The reset further down needs an online link to clear the
  // relay, so the test stops here if it never comes.
  ASSERT_TRUE(wait_link("online"));
  EXPECT_EQ(state()["max_devices"], 3);

  // The device list and a new name.
  const Json listed = ok_data_of(send(RequestBuilder::get("/api/tunnel/devices")));
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], phone.text());
  EXPECT_EQ(listed["items"][0]["status"], "active");
  EXPECT_EQ(listed["items"][0]["declared"], true);
  const std::string path = "/api/tunnel/devices/" + phone.text();
  const Json renamed =
      ok_data_of(send(std::move(RequestBuilder::patch(path).json(R"({"name":" Ann's phone "})"))));
  // The outer space is trimmed and the apostrophe kept.
  EXPECT_EQ(renamed["name"], "Ann's phone");
  struct Refused {
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  // One character too few: 42 fail the check of the id's form with 400, whereas 43 pass it and
  // reach the lookup, which finds no such device and answers 404.
  const std::string short_id = std::string(42, 'A');
  // An unknown field, a name that is blank once trimmed and a name of 65 characters are each
  // refused as a whole, so the phone keeps the name given above.
  const std::vector<Refused> refused = {
      {path, R"({"name":"x","extra":1})", 400, "invalid_request"},
      {path, R"({"name":"   "})", 400, "invalid_request"},
      {path, R"({"name":")" + std::string(65, 'a') + R"("})", 400, "invalid_request"},
      {"/api/tunnel/devices/" + short_id, R"({"name":"x"})", 400, "invalid_request"},
      {"/api/tunnel/devices/" + std::string(43, 'A'), R"({"name":"x"})", 404, "device_not_found"},
  };
  for (const auto& r : refused) {
    const Reply got = send(std::move(RequestBuilder::patch(r.path).json(r.body)));
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.body << " " << got.body;
    EXPECT_EQ(tunnel_code_of(got), r.code);
  }

  // Audit pages and their bounds.
  add_audit(phone.text().substr(0, 8), 3);
  const Json first = ok_data_of(send(RequestBuilder::get("/api/tunnel/audit?limit=2")));
  // Three rows and a limit of 2: the first page holds two and says that more follow.
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["has_more"], true);
  // The audit rows were written with only the first 8 characters of the device id. The name is
  // found from those, and it is the new one.
  EXPECT_EQ(first["items"][0]["device_name"], "Ann's phone");
  EXPECT_FALSE(first["items"][0].contains("path"));
  EXPECT_TRUE(first["items"][0]["flag"].is_null());
  // The last id of a page is the bound for the next. The bound itself is left out, so of three
  // rows exactly one remains and has_more turns false.
  const std::int64_t last = first["items"][1]["id"].get<std::int64_t>();
  const Json second =
      ok_data_of(send(RequestBuilder::get("/api/tunnel/audit?limit=2&before=" + std::to_string(last))));
  EXPECT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["has_more"], false);
  // A valid bound with no row below it gives an empty page, not an error.
  EXPECT_EQ(ok_data_of(send(RequestBuilder::get("/api/tunnel/audit?before=1")))["items"].size(), 0u);
  // 200 is the largest limit taken; 201 is among the refusals that follow, together with zero,
  // negative and non-numeric values, an unknown parameter and a repeated one.
  EXPECT_EQ(send(RequestBuilder::get("/api/tunnel/audit?limit=200")).status, 200);
  for (const std::string query :
       {"limit=0", "limit=201", "limit=-1", "limit=x", "before=0", "before=-5", "foo=1", "limit=2&limit=3"}) {
    const Reply got = send(RequestBuilder::get("/api/tunnel/audit?" + query));
    EXPECT_EQ(got.status, 400) << query;
    EXPECT_EQ(tunnel_code_of(got), "invalid_request") << query;
  }

  // Disable lets the link go; enable brings it back.
  const Json disabled = ok_data_of(post("/api/tunnel/disable"));
  EXPECT_EQ(disabled["enabled"], false);
  // Disabling keeps the desktop's identity; only a reset replaces it.
  EXPECT_EQ(disabled["desktop_id_short"], desktop);
  // The old link must be seen to go first, or the wait for "online" after enable could be met by
  // the link that is on its way out.
  ASSERT_TRUE(wait_link("off"));
  // Enabled without a body, so no name is sent. The stored "Desk" survives this and the reset, as
  // the state after the restart shows.
  EXPECT_EQ(ok_data_of(post("/api/tunnel/enable"))["enabled"], true);
  ASSERT_TRUE(wait_link("online"));

  // Reset: the device gone, a new desktop id, the old link gone.
  const Json reset = ok_data_of(post("/api/tunnel/reset"));
  // The one phone added at the start is what gets revoked. The relay could be told because the
  // link was online; the test with an unreachable relay gets relay_cleared false.
  EXPECT_EQ(reset["reset"]["revoked"], 1);
  EXPECT_EQ(reset["reset"]["new_key"], true);
  EXPECT_EQ(reset["reset"]["relay_cleared"], true);
  EXPECT_EQ(reset["reset"]["old_link_released"], true);
  EXPECT_EQ(reset["reset"]["state_included"], true);
  // A reset replaces the key and drops the devices but leaves remote control switched on.
  EXPECT_EQ(reset["enabled"], true);
  EXPECT_EQ(reset["device_count"], 0);
  const std::string renewed = reset["desktop_id_short"].get<std::string>();
  EXPECT_NE(renewed, desktop);
  EXPECT_EQ(ok_data_of(send(RequestBuilder::get("/api/tunnel/devices")))["items"].size(), 0u);

  // A restart finds the same state.
  ws.reset();
  start(address);
  const Json again = state();
  EXPECT_EQ(again["enabled"], true);
  EXPECT_EQ(again["desktop_name"], "Desk");
  EXPECT_EQ(again["desktop_id_short"], renewed);
  EXPECT_EQ(again["device_count"], 0);
  // The desktop id is stored and survives the restart, while the instance belongs to one run of
  // the server and must change.
  EXPECT_NE(again["instance"], reset["instance"]);
  // Eight random bytes in base64url without padding.
  for (const Json& seen : {again, reset})
    EXPECT_THAT(seen["instance"].get<std::string>(), ::testing::MatchesRegex("[A-Za-z0-9_-]{11}"));
}

TEST_F(TunnelServiceTest, AnUnreachableRelayLeavesTheLinkWaitingAndTwoResetsBothComplete) {
  // A reset waits for the link to come online before it tells the relay;
  // the link only ever waits here, so the reset gives that up at once.
  tunnel::ResetLimits limits;
  limits.online = std::chrono::milliseconds(0);
  reset_limits = std::make_shared<const tunnel::ResetLimits>(limits);
  start(unreachable_address());
  // The only device there is, so the two resets below have exactly one revocation to share between
  // them.
  add_phone(2);
  const Json enabled = ok_data_of(post("/api/tunnel/enable"));
  EXPECT_EQ(enabled["desktop_name"], "");
  // The link goes between waiting and dialling again: what it says while
  // it waits is read from one state.
  Json waiting;
  // The whole state is kept in the outer variable, so the checks after the wait read the very
  // answer that matched. A fresh request could find the link dialling again. The failure is read
  // with a default because it may be absent from the link.
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] {
    waiting = state();
    return waiting["link"]["state"] == "waiting" && waiting["link"].value("failure", "") == "refused";
  }));
  EXPECT_EQ(waiting["link"]["reason"], "retrying") << waiting.dump();
  const std::string desktop = waiting["desktop_id_short"].get<std::string>();

  // launch::async gives each request its own thread, so neither waits for the other's answer
  // before it is sent. Without that policy the calls could be deferred and run one after the other
  // at get().
  auto one = std::async(std::launch::async, [&] { return post("/api/tunnel/reset"); });
  auto two = std::async(std::launch::async, [&] { return post("/api/tunnel/reset"); });
  const Json a = ok_data_of(one.get());
  const Json b = ok_data_of(two.get());
  // One of them revoked the phone; both replaced the key, neither reached
  // the relay.
  EXPECT_EQ(a["reset"]["revoked"].get<int>() + b["reset"]["revoked"].get<int>(), 1);
  for (const Json* r : {&a, &b}) {
    EXPECT_EQ((*r)["reset"]["new_key"], true);
    EXPECT_EQ((*r)["reset"]["relay_cleared"], false);
    EXPECT_EQ((*r)["device_count"], 0);
  }
  // Compared with the id from before both resets, since either of them may have finished last.
  EXPECT_NE(state()["desktop_id_short"], desktop);
}

}  // namespace
