// Pairing, revoking and removing phones as the desktop client does it over
// loopback HTTP and /ws, against a relay of our own over TLS with the test
// CA that carries a phone of our own: the phone scans the QR text, the user
// types its code, the phone opens its session, and it is told when it is
// revoked.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "pairing_support.hpp"
#include "relay_standin.hpp"
#include "remote_phone.hpp"
#include "services/app_services.hpp"
#include "tunnel_in_process.hpp"

namespace {

using mirbex::Json;
using mirbex::app::testing::tunnel_code_of;
using mirbex::app::testing::tunnel_data_of;
using mirbex::app::testing::remote::PhoneRelay;
using mirbex::app::testing::remote::PhoneRoad;
using mirbex::common::testing::wait_until;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;
using mirbex::tunnel::testing::RelayScript;
using mirbex::tunnel::testing::RelaySide;
using mirbex::tunnel::testing::RelayStandIn;
namespace tunnel = mirbex::tunnel;

const std::string kAdmin = "tunnel-devices-key-0123456789-abcdefghijklm";
const std::string kDevicesLocal = "tunnel-devices-token-0123456789-abcdefgh";

// Whether "tunnel.stateChanged" reaches the client before its socket ends.
bool heard_state_change(mirbex::http::testing::WsClient& ws) {
  while (auto text = ws.receive()) {
    auto parsed = mirbex::common::json::parse(*text);
    if (parsed && (*parsed)["name"] == "tunnel.stateChanged") return true;
  }
  return false;
}

class TunnelDevicesTest : public mirbex::app::testing::TunnelInProcessTest {
 protected:
  TunnelDevicesTest() : TunnelInProcessTest("mirbex-tunnel-devices", kDevicesLocal, kAdmin) {
    RelayScript script;
    script.after_hello = [road = road](RelaySide& relay) { PhoneRelay{road}(relay); };
    relay.emplace(script);
    front.emplace(ca, relay->port());
    start("localhost:" + std::to_string(front->port()));
  }

  Json state() const { return tunnel_data_of(send(RequestBuilder::get("/api/tunnel/state"))); }
  Json devices() const { return tunnel_data_of(send(RequestBuilder::get("/api/tunnel/devices")))["items"]; }
  Json device(const std::string& id) const {
    for (const auto& item : devices())
      if (item["id"] == id) return item;
    return Json();
  }

  // Without a device the link comes up only while a window is open.
  void enable() {
    ASSERT_EQ(tunnel_data_of(post("/api/tunnel/enable", R"({"desktop_name":"Desk"})"))["enabled"], true);
  }
  // Opens a window and hands the phone its QR text; the phone then waits for its code.
  std::string open_and_scan() {
    const Reply started = post("/api/tunnel/pairing/start");
    EXPECT_EQ(started.status, 200) << started.body;
    const Json window = tunnel_data_of(started);
    EXPECT_TRUE(started.body.starts_with(R"({"success":true,"data":{"qr_text":")")) << started.body;
    EXPECT_GT(window["expires_at_ms"].get<std::int64_t>(), 0);
    EXPECT_TRUE(road->scan(window["qr_text"].get<std::string>()));
    const std::string code = road->wait_code();
    EXPECT_FALSE(code.empty());
    EXPECT_TRUE(wait_until([&] { return state()["pairing"]["state"] == "awaiting_code"; }));
    return code;
  }

  // Pairs the road's phone and waits until its session is up; its id.
  std::string pair_phone() {
    enable();
    const std::string code = open_and_scan();
    EXPECT_EQ(post("/api/tunnel/pairing/confirm", R"({"code":")" + code + R"("})").body,
              R"({"success":true,"data":{"result":"accepted"}})");
    const std::string id = road->phone.device().text();
    EXPECT_TRUE(wait_until([&] { return road->read([](PhoneRoad& r) { return r.session_up; }); }));
    EXPECT_TRUE(wait_until([&] { return device(id)["connected"] == true; }));
    return id;
  }

  std::shared_ptr<PhoneRoad> road = std::make_shared<PhoneRoad>();
  std::optional<RelayStandIn> relay;
  std::optional<mirbex::http::testing::TlsFront> front;
};

TEST_F(TunnelDevicesTest, PairRenameListRevokeRemoveRevokeAllAndDisable) {
  auto ws = std::make_unique<mirbex::http::testing::WsClient>(
      server->port(), "/ws",
      std::vector<std::pair<std::string, std::string>>{
          {"Host", "127.0.0.1:" + std::to_string(server->port())}, {"x-mirbex-local-token", kDevicesLocal}});
  ws->send(R"({"name":"hello","data":{}})");
  ASSERT_TRUE(ws->receive().has_value());
  enable();

  // Pairing: the QR text, the phone waits, a wrong code, then the right one.
  const std::string code = open_and_scan();
  const Json waiting = state()["pairing"];
  EXPECT_EQ(waiting["platform"], "android");
  EXPECT_EQ(waiting["attempts_left"], 3);
  const std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(post("/api/tunnel/pairing/confirm", R"({"code":")" + wrong + R"("})").body,
            R"({"success":true,"data":{"result":"wrong","attempts_left":2}})");
  EXPECT_EQ(post("/api/tunnel/pairing/confirm", R"({"code":")" + code + R"("})").body,
            R"({"success":true,"data":{"result":"accepted"}})");
  const std::string id = road->phone.device().text();
  const Json finished = state()["pairing"];
  EXPECT_EQ(finished["state"], "finished");
  EXPECT_EQ(finished["outcome"], "accepted");
  EXPECT_EQ(finished["device_id"], id);
  ASSERT_TRUE(wait_until([&] { return !road->read([](PhoneRoad& r) { return r.pair_answer; }).is_null(); }));
  EXPECT_EQ(road->read([](PhoneRoad& r) { return r.pair_answer["r"]["result"]; }), "accepted")
      << road->read([](PhoneRoad& r) { return r.pair_answer.dump(); });
  // With no phone waiting, confirm and deny have nothing to act on.
  EXPECT_EQ(tunnel_code_of(post("/api/tunnel/pairing/confirm", R"({"code":"1"})")), "no_pairing");
  EXPECT_EQ(tunnel_code_of(post("/api/tunnel/pairing/deny")), "no_pairing");
  EXPECT_EQ(tunnel_data_of(post("/api/tunnel/pairing/clear"))["pairing"]["state"], "idle");

  // The phone's session: it shows as connected; a new name; the list.
  ASSERT_TRUE(wait_until([&] { return road->read([](PhoneRoad& r) { return r.session_up; }); }));
  ASSERT_TRUE(wait_until([&] { return device(id)["connected"] == true; }));
  const std::string path = "/api/tunnel/devices/" + id;
  EXPECT_EQ(
      tunnel_data_of(send(std::move(RequestBuilder::patch(path).json(R"({"name":"Ann's phone"})"))))["name"],
      "Ann's phone");
  EXPECT_EQ(state()["device_count"], 1);
  EXPECT_EQ(devices().size(), 1u);

  // Revoked: the phone is told, acknowledges, and leaves the roster.
  const Json revoked = tunnel_data_of(post(path + "/revoke"));
  EXPECT_EQ(revoked["status"], "revoked");
  EXPECT_EQ(revoked["name"], "Ann's phone");
  ASSERT_TRUE(wait_until([&] { return !road->read([](PhoneRoad& r) { return r.notices; }).empty(); }));
  EXPECT_EQ(road->read([](PhoneRoad& r) { return r.notices.front(); }), "revoked");
  // (Its row leaves the roster as the phone acknowledges; its session ends
  // a moment later, when the phone's connection has closed.)
  ASSERT_TRUE(wait_until([&] {
    const Json row = device(id);
    return row["declared"] == false && row["connected"] == false;
  })) << device(id).dump();
  EXPECT_EQ(device(id)["removable"], true);
  // Revoking it again changes nothing.
  EXPECT_EQ(tunnel_data_of(post(path + "/revoke"))["status"], "revoked");
  // Removed: its row forgotten.
  EXPECT_EQ(send(RequestBuilder::del(path)).body, R"({"success":true,"data":{"removed":true}})");
  EXPECT_EQ(tunnel_code_of(send(RequestBuilder::del(path))), "device_not_found");
  EXPECT_TRUE(devices().empty());

  // Revoke all: a pending phone discarded, two active ones revoked.
  add_phone(0x41, false);
  const auto first = add_phone(0x42);
  const auto second = add_phone(0x43);
  EXPECT_EQ(post("/api/tunnel/devices/revoke-all").body,
            R"({"success":true,"data":{"revoked":2,"discarded":1,"failed":0}})");
  EXPECT_EQ(post("/api/tunnel/devices/revoke-all").body,
            R"({"success":true,"data":{"revoked":0,"discarded":0,"failed":0}})");
  // Neither was connected: revoke-and-remove takes one out untold, force-remove the other.
  const Json untold = tunnel_data_of(post("/api/tunnel/devices/" + first.text() + "/revoke-and-remove"));
  EXPECT_EQ(untold["outcome"], "removed");
  EXPECT_EQ(untold["device"]["removed_by"], "user");
  EXPECT_EQ(untold["device"]["declared"], false);
  const Reply forced = post("/api/tunnel/devices/" + second.text() + "/force-remove");
  EXPECT_EQ(tunnel_data_of(forced)["removed_by"], "user");
  // Again: the same item (the relay may have taken the new roster meanwhile).
  Json again = tunnel_data_of(post("/api/tunnel/devices/" + second.text() + "/force-remove"));
  Json first_item = tunnel_data_of(forced);
  again.erase("removal_pending");
  first_item.erase("removal_pending");
  EXPECT_EQ(again, first_item);
  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/devices/" + second.text())).status, 200);

  // The clients heard of the changes; disable lets the link go.
  EXPECT_TRUE(heard_state_change(*ws));
  EXPECT_EQ(tunnel_data_of(post("/api/tunnel/disable"))["enabled"], false);
  ASSERT_TRUE(wait_until([&] { return state()["link"]["state"] == "off"; }));
}

// The paired phone is greeted on its event stream and reads its sessions
// through the application's session port.
TEST_F(TunnelDevicesTest, APairedPhoneIsGreetedAndListsItsSessions) {
  road->read([](PhoneRoad& r) { return r.list_after_hello = true; });
  pair_phone();
  ASSERT_TRUE(wait_until([&] { return !road->read([](PhoneRoad& r) { return r.list_answer; }).is_null(); }));
  const Json hello = road->read([](PhoneRoad& r) { return r.hello_answer; });
  EXPECT_EQ(hello["ok"], true) << hello.dump();
  EXPECT_TRUE(hello["r"]["epoch"].is_string()) << hello.dump();
  EXPECT_EQ(hello["r"]["next_seq"], 1) << hello.dump();
  EXPECT_EQ(hello["r"]["desktop_name"], "Desk") << hello.dump();
  const Json listed = road->read([](PhoneRoad& r) { return r.list_answer; });
  EXPECT_EQ(listed["id"], 2) << listed.dump();
  EXPECT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["r"]["items"], Json::array()) << listed.dump();
  EXPECT_EQ(listed["r"]["has_more"], false) << listed.dump();
}

TEST_F(TunnelDevicesTest, RefusalsOfTheDeviceAndPairingRoutes) {
  const auto pending = add_phone(0x51, false);
  const auto active = add_phone(0x52);
  const std::string unknown = std::string(42, 'A') + "E";  // 43 characters, no such device
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  const std::string base = "/api/tunnel/devices/";
  std::vector<Case> cases;
  for (const std::string& bad : {std::string(44, 'A'), std::string(42, 'A') + "=", std::string(42, 'A') + "+",
                                 std::string(42, 'A') + "/x", std::string(42, 'A')}) {
    for (const std::string route : {"/revoke", "/force-remove", "/revoke-and-remove"})
      cases.push_back({"POST", base + bad + route, "", bad.find('/') != std::string::npos ? 404 : 400,
                       bad.find('/') != std::string::npos ? "" : "invalid_request"});
  }
  cases.push_back({"DELETE", base + std::string(44, 'A'), "", 400, "invalid_request"});
  for (const std::string route : {"/revoke", "/revoke-and-remove"})
    cases.push_back({"POST", base + unknown + route, "", 404, "device_not_found"});
  cases.push_back({"POST", base + unknown + "/force-remove", "", 404, "device_not_found"});
  cases.push_back({"DELETE", base + unknown, "", 404, "device_not_found"});
  cases.push_back({"POST", base + pending.text() + "/revoke", "", 404, "device_not_found"});
  cases.push_back({"POST", base + pending.text() + "/revoke-and-remove", "", 404, "device_not_found"});
  cases.push_back({"POST", base + pending.text() + "/force-remove", "", 409, "device_not_removable"});
  cases.push_back({"POST", base + active.text() + "/force-remove", "", 409, "device_not_removable"});
  cases.push_back({"DELETE", base + active.text(), "", 409, "device_not_removable"});
  // Pairing with no phone waiting.
  cases.push_back({"POST", "/api/tunnel/pairing/confirm", R"({"code":"1","x":1})", 400, "invalid_request"});
  cases.push_back({"POST", "/api/tunnel/pairing/confirm", R"({"code":1})", 400, "invalid_request"});
  cases.push_back(
      {"POST", "/api/tunnel/pairing/confirm", R"({"code":"1","code":"2"})", 400, "invalid_request"});
  cases.push_back({"POST", "/api/tunnel/pairing/confirm", R"({})", 400, "invalid_request"});
  cases.push_back({"POST", "/api/tunnel/pairing/confirm", std::string(4097, ' '), 413, ""});
  cases.push_back({"POST", "/api/tunnel/pairing/confirm", R"({"code":")" + std::string(65, '1') + R"("})",
                   409, "no_pairing"});
  cases.push_back({"POST", "/api/tunnel/pairing/deny", "", 409, "no_pairing"});
  for (const auto& c : cases) {
    RequestBuilder builder =
        c.method == "DELETE" ? RequestBuilder::del(c.path) : RequestBuilder::post(c.path);
    if (!c.body.empty()) builder.json(c.body);
    const Reply got = send(std::move(builder));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << got.body;
    if (!c.code.empty()) {
      EXPECT_EQ(tunnel_code_of(got), c.code) << c.method << " " << c.path;
    }
  }
  // Nothing changed.
  EXPECT_EQ(device(active.text())["status"], "active");
  // Cancel, clear and the roster retry answer without a window.
  EXPECT_EQ(tunnel_data_of(post("/api/tunnel/pairing/cancel"))["pairing"]["state"], "idle");
  EXPECT_EQ(tunnel_data_of(post("/api/tunnel/pairing/clear"))["pairing"]["state"], "idle");
  EXPECT_EQ(post("/api/tunnel/roster/retry").body, R"({"success":true,"data":{}})");
}

TEST_F(TunnelDevicesTest, OneDeviceRemovedTwiceAtOnceIsRevokedOnceAndBothAnswerTheSame) {
  const auto id = add_phone(0x61);
  const std::string path = "/api/tunnel/devices/" + id.text() + "/revoke-and-remove";
  auto one = std::async(std::launch::async, [&] { return post(path); });
  auto two = std::async(std::launch::async, [&] { return post(path); });
  const Reply a = one.get();
  const Reply b = two.get();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(tunnel_data_of(a)["outcome"], "removed");
  EXPECT_EQ(tunnel_data_of(a)["device"]["status"], "revoked");
  EXPECT_EQ(tunnel_data_of(a)["device"]["removed_by"], "user");
}

TEST_F(TunnelDevicesTest, RevokeAllDuringPairingEndsTheWaitingPhonesPairing) {
  enable();
  const std::string code = open_and_scan();
  const Reply all = post("/api/tunnel/devices/revoke-all");
  EXPECT_EQ(all.body, R"({"success":true,"data":{"revoked":0,"discarded":0,"failed":0}})");
  // The pause ended the waiting phone's pairing; it never became a device.
  const Json pairing = state()["pairing"];
  EXPECT_EQ(pairing["state"], "finished");
  EXPECT_EQ(pairing["outcome"], "cancelled");
  const Reply confirmed = post("/api/tunnel/pairing/confirm", R"({"code":")" + code + R"("})");
  EXPECT_EQ(tunnel_code_of(confirmed), "no_pairing") << confirmed.body;
  // A new window opens once the revocation is over.
  const Reply started = post("/api/tunnel/pairing/start");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(devices().empty());
  EXPECT_EQ(state()["device_count"], 0);
}

TEST_F(TunnelDevicesTest, RevokeAndRemoveOfAConnectedPhoneThatAcknowledgesIsNotified) {
  const std::string id = pair_phone();
  const Reply reply = post("/api/tunnel/devices/" + id + "/revoke-and-remove");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = tunnel_data_of(reply);
  EXPECT_EQ(answer["outcome"], "notified");
  EXPECT_EQ(answer["device"]["status"], "revoked");
  EXPECT_EQ(answer["device"]["declared"], false);
  EXPECT_FALSE(answer["device"].contains("removed_by"));
  EXPECT_EQ(road->read([](PhoneRoad& r) { return r.notices; }), std::vector<std::string>{"revoked"});
  EXPECT_EQ(send(RequestBuilder::del("/api/tunnel/devices/" + id)).status, 200);
}

// The phone is told but never acknowledges: the first removal waits for it
// (6 s) while the second joins it; both answer that it was removed untold.
TEST_F(TunnelDevicesTest, APhoneThatNeverAcknowledgesIsRemovedOnceForTwoRequests) {
  const std::string id = pair_phone();
  {
    std::lock_guard hold(road->mutex);
    road->acknowledge = false;
  }
  const std::string path = "/api/tunnel/devices/" + id + "/revoke-and-remove";
  auto one = std::async(std::launch::async, [&] { return post(path); });
  ASSERT_TRUE(wait_until([&] { return !road->read([](PhoneRoad& r) { return r.notices; }).empty(); }));
  auto two = std::async(std::launch::async, [&] { return post(path); });
  const Reply a = one.get();
  const Reply b = two.get();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(tunnel_data_of(a)["outcome"], "removed");
  EXPECT_EQ(tunnel_data_of(b)["outcome"], "removed");
  EXPECT_EQ(tunnel_data_of(a)["device"]["removed_by"], "user");
  EXPECT_EQ(tunnel_data_of(a)["device"]["declared"], false);
  // Told once.
  EXPECT_EQ(road->read([](PhoneRoad& r) { return r.notices; }), std::vector<std::string>{"revoked"});
}

// A client that drops its request: the revocation ends, and the clients hear of it.
TEST_F(TunnelDevicesTest, ARevocationWhoseClientWentAwayEndsAndIsAnnounced) {
  const auto id = add_phone(0x71);
  auto ws = std::make_unique<mirbex::http::testing::WsClient>(
      server->port(), "/ws",
      std::vector<std::pair<std::string, std::string>>{
          {"Host", "127.0.0.1:" + std::to_string(server->port())}, {"x-mirbex-local-token", kDevicesLocal}});
  ws->send(R"({"name":"hello","data":{}})");
  ASSERT_TRUE(ws->receive().has_value());
  {
    mirbex::http::testing::Connection client(server->port());
    client.write_raw("POST /api/tunnel/devices/" + id.text() + "/revoke HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(server->port()) + "\r\nx-mirbex-local-token: " + kDevicesLocal +
                     "\r\nx-mirbex-tunnel-admin: " + kAdmin + "\r\nContent-Length: 0\r\n\r\n");
  }  // gone before the answer is read
  ASSERT_TRUE(wait_until([&] { return device(id.text())["status"] == "revoked"; }));
  EXPECT_TRUE(heard_state_change(*ws));
}

}  // namespace
