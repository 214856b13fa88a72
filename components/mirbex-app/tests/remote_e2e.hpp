#pragma once
// Remote control as a new user meets it, on the real mirbex-core
// executable: the server links to a relay of our own (behind a TLS front of
// the test CA, trusted through SSL_CERT_FILE in the server's environment),
// the user turns remote control on, allows a workspace and pairs a phone of
// our own, which then speaks the remote methods over its session channel.
//
//   RemoteRelay relay(tmp.path / "relay");
//   CoreServer server(tmp.path, relay.server_env());
//   server.start();
//   enable_remote(server);
//   const auto workspace = allow_workspace(server, project_dir);
//   const auto device = pair_phone(server, *relay.phone);
//   PhoneRoad& phone = *relay.phone;
//   const Json listed = phone.call("session.list", {{"limit", 20}});
//   const Json sub = phone.call("sub.open", {{"topic", "session"}, {"session_id", id}});
//   const Json sent = phone.call("session.send", {{"session_id", id}, {"text", "hi"}}, true);
//   const Json end = phone.wait_event("turn.end", id);
//
// Or as a fixture: `class MyRoad : public RemoteServerTest` with
// MyRoad() : RemoteServerTest("mirbex-my-road") {} and start_paired() in
// SetUp; it has tmp, relay, server, phone and device.
//
// The management routes are called as the desktop client calls them: the
// session token and CSRF pair of CoreServer::send plus the management key
// header. After a restart (server.stop(), server.start()) the server links
// again and the paired phone opens a new session, asking to resume its
// event stream: phone.wait_session(2).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "relay_standin.hpp"
#include "remote_phone.hpp"

namespace mirbex::app::testing::remote {

namespace fs = std::filesystem;
using e2e::CoreServer;
using e2e::json_of;
using http::testing::Reply;
using http::testing::RequestBuilder;
using tunnel::testing::RelayScript;
using tunnel::testing::RelayStandIn;

// The management key of the servers of these tests.
inline constexpr const char* kRemoteAdminKey = "remote-e2e-management-key-0123456789-abcdefgh";

// The relay stand-in behind its TLS front, carrying one phone. A test keeps
// it longer than the server that links to it (declared before it), so that
// the relay's last link ends with the server.
class RemoteRelay {
 public:
  // `folder`: where the test CA is made.
  explicit RemoteRelay(const fs::path& folder) : ca_(folder, "localhost") {
    RelayScript script;
    script.after_hello = [road = phone](RelaySide& relay) { PhoneRelay{road}(relay); };
    relay_.emplace(std::move(script));
    front_.emplace(ca_, relay_->port());
  }
  RemoteRelay(const RemoteRelay&) = delete;
  RemoteRelay& operator=(const RemoteRelay&) = delete;

  // The relay's address as the server is told it.
  std::string address() const { return "localhost:" + std::to_string(front_->port()); }
  // The environment a server needs to link through this relay: the CA, the
  // relay's address and the management key.
  std::vector<std::string> server_env() const {
    return {"SSL_CERT_FILE=" + ca_.ca_file().string(), "MIRBEX_RELAY_HOST=" + address(),
            std::string("MIRBEX_TUNNEL_ADMIN_TOKEN=") + kRemoteAdminKey};
  }
  RelayStandIn& relay() { return *relay_; }

  std::shared_ptr<PhoneRoad> phone = std::make_shared<PhoneRoad>();

 private:
  http::testing::TestCa ca_;
  std::optional<RelayStandIn> relay_;
  std::optional<http::testing::TlsFront> front_;
};

// ---- the management routes ----

inline Reply manage(const CoreServer& server, RequestBuilder request) {
  return server.send(std::move(request.header("x-mirbex-tunnel-admin", kRemoteAdminKey)));
}
inline Reply manage_post(const CoreServer& server, const std::string& path, const std::string& body = "") {
  auto request = RequestBuilder::post(path);
  if (!body.empty()) request.json(body);
  return manage(server, std::move(request));
}
// The "data" of a management answer (null when there is none).
inline Json data_of(const Reply& reply) {
  const Json parsed = json_of(reply.body);
  return parsed.is_object() && parsed.contains("data") ? parsed["data"] : Json();
}
// The refusal code of an answer ("" when there is none).
inline std::string code_of(const Reply& reply) {
  const Json parsed = json_of(reply.body);
  return parsed.is_object() ? parsed.value("code", "") : std::string();
}
inline Json remote_state(const CoreServer& server) {
  return data_of(manage(server, RequestBuilder::get("/api/tunnel/state")));
}
// Remote control turned on under the desktop name `name`.
inline void enable_remote(const CoreServer& server, const std::string& name = "Desk") {
  const Reply enabled = manage_post(server, "/api/tunnel/enable", Json{{"desktop_name", name}}.dump());
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_EQ(data_of(enabled)["enabled"], true) << enabled.body;
}
// `path` allowed as a workspace of the phones; its id ("" on failure).
inline std::string allow_workspace(const CoreServer& server, const fs::path& path) {
  const Reply added = manage_post(server, "/api/tunnel/workspaces", Json{{"path", path.string()}}.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  return data_of(added).value("id", "");
}
// The device item of `id` in the device list (null when it is not listed).
inline Json device_item(const CoreServer& server, const std::string& id) {
  const Json listed = data_of(manage(server, RequestBuilder::get("/api/tunnel/devices")));
  if (listed.contains("items"))
    for (const auto& item : listed["items"])
      if (item.value("id", "") == id) return item;
  return Json();
}

// Pairs `phone` as the user does it: a pairing window, the phone scans the
// QR text the desktop shows, the user confirms the code the phone shows.
// Returns once the phone's first session is greeted; its device id ("" on
// failure). Remote control must be on.
inline std::string pair_phone(const CoreServer& server, PhoneRoad& phone) {
  const Reply started = manage_post(server, "/api/tunnel/pairing/start");
  EXPECT_EQ(started.status, 200) << started.body;
  const Json window = data_of(started);
  if (!window.contains("qr_text") || !window["qr_text"].is_string()) {
    ADD_FAILURE() << "no QR text: " << started.body;
    return "";
  }
  if (!phone.scan(window["qr_text"].get<std::string>())) {
    ADD_FAILURE() << "the phone cannot read the QR text " << window.dump();
    return "";
  }
  const std::string code = phone.wait_code();
  if (code.empty()) {
    ADD_FAILURE() << "the phone shows no code; " << remote_state(server).dump();
    return "";
  }
  EXPECT_TRUE(common::testing::wait_until(
      [&] { return remote_state(server)["pairing"]["state"] == "awaiting_code"; }));
  const Reply confirmed = manage_post(server, "/api/tunnel/pairing/confirm", Json{{"code", code}}.dump());
  EXPECT_EQ(data_of(confirmed)["result"], "accepted") << confirmed.body;
  if (!phone.wait_session(1)) {
    ADD_FAILURE() << "the phone's session never came up; " << remote_state(server).dump();
    return "";
  }
  return phone.phone.device().text();
}

// A provider added as the user adds it (POST /api/providers) on `base_url`
// serving `model`; its id ("" on failure).
inline std::string add_provider_as_user(const CoreServer& server, const std::string& base_url,
                                        const std::string& platform = "anthropic",
                                        const std::string& model = "stand-in-model") {
  const Reply created = server.send(RequestBuilder::post("/api/providers")
                                        .json(Json{{"platform", platform},
                                                   {"name", "Stand-in"},
                                                   {"base_url", base_url},
                                                   {"api_key", "sk-remote-e2e-1234"},
                                                   {"models", {model}}}
                                                  .dump()));
  EXPECT_EQ(created.status, 201) << created.body;
  return json_of(created.body)["data"].value("id", "");
}

// The "r" of a successful answer of the phone (null, with a failure, when
// the call failed).
inline Json result_of(const Json& answer) {
  if (!answer.is_object() || answer.value("ok", false) != true) {
    ADD_FAILURE() << "the call failed: " << answer.dump();
    return Json();
  }
  return answer["r"];
}
// The error code of a failed answer ("" when it did not fail).
inline std::string error_of(const Json& answer) {
  if (!answer.is_object() || answer.value("ok", true) || !answer["e"].is_object()) return "";
  return answer["e"].value("code", "");
}

// The text the "message.delta" events of `session_id` (from event index
// `from` on) build, each delta written at its offset of its message, the
// messages in the order their first delta came.
inline std::string delta_text(PhoneRoad& phone, const std::string& session_id, std::size_t from = 0) {
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& e : phone.events_from(from)) {
    if (e.value("k", "") != "message.delta" || PhoneRoad::session_of(e) != session_id) continue;
    const Json& d = e["d"];
    if (!d.is_object() || !d.contains("text") || !d["text"].is_string()) continue;
    const std::string id = d.value("message_id", "");
    auto it = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.first == id; });
    if (it == messages.end()) it = messages.insert(messages.end(), {id, std::string()});
    const auto offset = static_cast<std::size_t>(d.value("offset", std::uint64_t{it->second.size()}));
    const std::string& text = d["text"].get_ref<const std::string&>();
    if (offset > it->second.size()) it->second.resize(offset, '?');
    it->second.replace(offset, std::min(text.size(), it->second.size() - offset), text);
  }
  std::string out;
  for (const auto& m : messages) out += m.second;
  return out;
}

// The set-up the remote roads share: the real server in a folder of its
// own (its HOME the folder's "home", made empty), linked to a relay
// stand-in that carries one phone. A fixture calls start_paired() from its
// SetUp, or in its test (a test that runs again in a private network).
class RemoteServerTest : public ::testing::Test {
 protected:
  // `folder`: the prefix of the test's folder; `env`: more of the server's
  // environment ("NAME=value").
  explicit RemoteServerTest(std::string_view folder, std::vector<std::string> env = {})
      : tmp(folder),
        relay(tmp.path / "relay"),
        server(tmp.path, with_relay(relay, tmp.path, std::move(env))) {
    fs::create_directories(home());
  }
  fs::path home() const { return tmp.path / "home"; }

  // The server started, remote control on and the phone paired.
  void start_paired() {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_NO_FATAL_FAILURE(enable_remote(server));
    device = pair_phone(server, phone);
    ASSERT_FALSE(device.empty());
  }

  common::testing::TempDir tmp;
  RemoteRelay relay;
  CoreServer server;
  PhoneRoad& phone = *relay.phone;
  std::string device;  // the phone's id, once paired

 private:
  static std::vector<std::string> with_relay(const RemoteRelay& relay, const fs::path& folder,
                                             std::vector<std::string> env) {
    auto all = relay.server_env();
    all.push_back("HOME=" + (folder / "home").string());
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }
};

}  // namespace mirbex::app::testing::remote
