#pragma once
// The whole system as a new user meets it: the real mirbex-core executable
// over folders of the test with every subsystem it has reachable, in local
// mode (the desktop client's per-launch token) or in normal mode after a
// login with a password, and the loopback stand-ins for what lies outside:
// the model service (the engine's StandInLlm; the ACP agent CLIs' own
// stand-in is made by the road that needs it), the speech service and a
// Telegram bot's API behind TLS with a test CA, the relay of remote control
// carrying one phone (remote_e2e.hpp's RemoteRelay, behind TLS with a CA of
// its own, both trusted by the server), and the fake office tool on the
// server's PATH. Each road is one test of the fixture, run in both
// modes:
//
//   TEST_P(WholeSystem, ...) {
//     const auto provider = add_provider();  // POST /api/providers
//     const auto id = engine_conversation(provider);
//     ...
//   }
//   INSTANTIATE_TEST_SUITE_P(Modes, WholeSystem, kModes, mode_name);
//
// Remote control: the server is given the relay's address and the
// management key (remote_control_env()); a road turns it on and pairs the
// phone (the management routes answer to that key, in either mode):
//
//   remote::enable_remote(*server);
//   remote::pair_phone(*server, phone);
//   const Json listed = phone.call("session.list", {{"limit", 20}});

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/process_tree.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_script.hpp"
#include "office_tool_stand_in.hpp"
#include "remote_e2e.hpp"
#include "telegram_stand_in.hpp"

namespace mirbex::app::testing::whole {

using namespace e2e;
namespace office = testing::office;
namespace telegram = e2e::telegram;
using common::testing::wait_until;
using engine_agent::testing::ScriptedReply;
using engine_agent::testing::ScriptedToolCall;
using engine_agent::testing::StandInLlm;

enum class Mode { Local, Normal };
inline const auto kModes = ::testing::Values(Mode::Local, Mode::Normal);
inline std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::Local ? "Local" : "Normal";
}

inline constexpr const char* kLocalToken = "whole-system-local-token-0123456789abcdef";
inline constexpr const char* kUsername = "admin";
inline constexpr const char* kPassword = "correct-horse-battery";
inline constexpr const char* kProviderKey = "sk-stand-in-0123456789";
inline constexpr const char* kDictated = "remind me to water the plants";

// The speech services: OpenAI's transcription endpoint, every request
// recorded and answered with kDictated; and Deepgram's live socket, which
// answers the first audio with a partial transcript ("remind me") and the
// end of the stream ("CloseStream") with kDictated as the final one, then
// closes.
class SpeechStandIn {
 public:
  struct Live {
    std::string target;
    std::string authorization;
    std::string audio;
    std::vector<std::string> texts;
  };

  explicit SpeechStandIn(const http::testing::TestCa& ca)
      : server_([](const http::testing::RecordedRequest&, http::testing::ScriptedConnection& conn) {
          const std::string body = Json{{"text", kDictated}}.dump();
          conn.send("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
        }),
        front_(ca, server_.port()),
        live_server_([this](const http::testing::RecordedRequest& req,
                            http::testing::ScriptedWsConnection& conn) { play_live(req, conn); }),
        live_front_(ca, live_server_.port()) {}
  std::string base() const { return front_.base(); }
  std::string live_base() const { return live_front_.base(); }
  std::vector<http::testing::RecordedRequest> requests() const { return server_.requests(); }
  Live live() const {
    std::lock_guard hold(mutex_);
    return live_;
  }

 private:
  static std::string results(bool final, const std::string& transcript) {
    return Json{{"type", "Results"},
                {"is_final", final},
                {"channel", {{"alternatives", {{{"transcript", transcript}}}}}}}
        .dump();
  }
  void play_live(const http::testing::RecordedRequest& req, http::testing::ScriptedWsConnection& conn) {
    {
      std::lock_guard hold(mutex_);
      live_.target = req.target;
      live_.authorization = std::string(req.headers.get("authorization").value_or(""));
    }
    if (!conn.accept()) return;
    bool first = true;
    for (;;) {
      auto m = conn.read();
      using Kind = http::testing::ScriptedWsConnection::Message::Kind;
      if (m.kind == Kind::Closed || m.kind == Kind::Error) return;
      std::lock_guard hold(mutex_);
      if (m.kind == Kind::Binary) {
        live_.audio += m.data;
        if (std::exchange(first, false)) conn.send_text(results(false, "remind me"));
        continue;
      }
      live_.texts.push_back(m.data);
      if (m.data == R"({"type":"CloseStream"})") {
        conn.send_text(results(true, kDictated));
        conn.close(1000);
        return;
      }
    }
  }

  http::testing::ScriptedServer server_;
  http::testing::TlsFront front_;
  mutable std::mutex mutex_;
  Live live_;
  http::testing::ScriptedWsServer live_server_;
  http::testing::TlsFront live_front_;
};

// The command lines of the processes below `pid` ("" for one that ended
// meanwhile), read from /proc.
inline std::vector<std::pair<pid_t, std::string>> command_lines_below(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const pid_t below : CoreServer::descendants(pid)) {
    std::string line = common::process_tree::read_proc_file("/proc/" + std::to_string(below) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.emplace_back(below, std::move(line));
  }
  return found;
}

// Whether a process below the server runs with `needle` in its command line.
inline bool running_below(const CoreServer& server, const std::string& needle) {
  for (const auto& [pid, line] : command_lines_below(server.pid()))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// The processes of the session (process group) `group` still alive, not
// counting zombies waiting for their reaper.
inline std::vector<pid_t> alive_in_group(pid_t group) {
  std::vector<pid_t> alive;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = common::process_tree::read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    // After ")": state, ppid, pgrp.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') alive.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return alive;
}

class WholeSystem : public ::testing::TestWithParam<Mode> {
 protected:
  WholeSystem() : tmp("mirbex-whole-system"), ca(tmp.path / "ca"), bot(ca), speech(ca) {
    root = fs::canonical(tmp.path);
    home = root / "home";
    bin = root / "bin";
    office_logs = root / "office-logs";
    temp = root / "tmp";
    for (const auto& d : {home, temp}) fs::create_directories(d);
    office::install_fake_office_tool(bin, office_logs, root / "office-site");
  }

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<CoreServer>(
        root, environment(), local() ? std::vector<std::string>{"--local"} : std::vector<std::string>{});
    if (local()) {
      ASSERT_NO_FATAL_FAILURE(server->start());
    } else {
      ASSERT_NO_FATAL_FAILURE(log_in());
    }
    ASSERT_NO_FATAL_FAILURE(connect_events());
  }

  bool local() const { return GetParam() == Mode::Local; }

  // Remote control: the relay's address, the management key and the relay's
  // CA file.
  virtual std::vector<std::string> remote_control_env() const { return relay.server_env(); }

  // The server's environment. Its SSL_CERT_FILE names one file of every CA
  // it is to trust: the stand-ins' and any that remote_control_env() names.
  std::vector<std::string> environment() const {
    const std::string cert_file = "SSL_CERT_FILE=";
    std::string trusted = office::read_file(ca.ca_file());
    std::vector<std::string> remote;
    for (auto& entry : remote_control_env()) {
      if (entry.starts_with(cert_file)) {
        trusted += office::read_file(entry.substr(cert_file.size()));
      } else {
        remote.push_back(std::move(entry));
      }
    }
    const fs::path bundle = root / "trusted-cas.pem";
    office::put_file(bundle, trusted);
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "SHELL=/bin/sh",
                                    "TMPDIR=" + temp.string(),
                                    "XDG_CACHE_HOME=" + (root / "cache").string(),
                                    "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin",
                                    cert_file + bundle.string(),
                                    "MIRBEX_TELEGRAM_API_URL=" + bot.base(),
                                    "MIRBEX_OPENAI_API_URL=" + speech.base(),
                                    "MIRBEX_DEEPGRAM_API_URL=" + speech.live_base()};
    if (local()) env.push_back(std::string("MIRBEX_LOCAL_API_TOKEN=") + kLocalToken);
    for (auto& entry : remote) env.push_back(std::move(entry));
    return env;
  }

  // A web login as a new user gets one: the desktop client (a local-mode
  // start over the same folders) sets the password, then the server runs in
  // normal mode and the login form answers a session token.
  void log_in() {
    {
      std::vector<std::string> env = environment();
      env.push_back(std::string("MIRBEX_LOCAL_API_TOKEN=") + kLocalToken);
      CoreServer desktop(root, env, {"--local"});
      ASSERT_NO_FATAL_FAILURE(desktop.start());
      const auto set = desktop.send(
          RequestBuilder::post("/api/webui/change-password").json(Json{{"new_password", kPassword}}.dump()));
      ASSERT_EQ(set.status, 200) << set.body;
      desktop.stop();
    }
    ASSERT_NO_FATAL_FAILURE(server->start());
    auto login = [&](const std::string& password) {
      return RequestBuilder::post("/login")
          .header("Cookie", "mirbex-csrf-token=t")
          .header("x-csrf-token", "t")
          .json(Json{{"username", kUsername}, {"password", password}}.dump())
          .send(server->port());
    };
    const auto wrong = login("not-it");
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    const auto reply = login(kPassword);
    ASSERT_EQ(reply.status, 200) << reply.body;
    session = json_of(reply.body).value("token", "");
    ASSERT_FALSE(session.empty()) << reply.body;
    // Nothing of the session works without it.
    EXPECT_EQ(RequestBuilder::get("/api/conversations").send(server->port()).status, 401);
  }

  void connect_events() {
    events = std::make_unique<EventSocket>(
        server->port(), session, local() ? std::string("x-mirbex-local-token: ") + kLocalToken + "\r\n" : "");
    ASSERT_TRUE(events->upgraded());
  }

  // Stopped and started again over the same folders, the client back on "/ws".
  void restart() {
    server->stop();
    ASSERT_NO_FATAL_FAILURE(server->start());
    ASSERT_NO_FATAL_FAILURE(connect_events());
  }

  Reply send(RequestBuilder request) const { return server->send(std::move(request), session); }
  Json data_of(RequestBuilder request) const { return json_of(send(std::move(request)).body)["data"]; }

  // A provider on the engine's stand-in, added as the settings page adds
  // one; its id.
  std::string add_provider() const { return add_provider(llm, "stand-in-model"); }
  // The same on another stand-in, serving `model`.
  std::string add_provider(const StandInLlm& service, const std::string& model) const {
    const auto reply = send(RequestBuilder::post("/api/providers")
                                .json(Json{{"platform", "openai"},
                                           {"name", "Stand-in " + model},
                                           {"base_url", service.base_url() + "/v1"},
                                           {"api_key", kProviderKey},
                                           {"models", {model}}}
                                          .dump()));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json_of(reply.body)["data"].value("id", "");
  }

  // A conversation with the built-in engine on `provider`; its id.
  std::string engine_conversation(const std::string& provider, const std::string& name = "whole") const {
    return server->create_conversation(
        Json{{"type", "mirbex"},
             {"name", name},
             {"model", {{"provider_id", provider}, {"model", "stand-in-model"}}},
             {"extra", Json::object()}}
            .dump(),
        session);
  }
  // A scheduled job of the built-in engine on `provider` that sends
  // `message` into the conversation `id`, as the desktop creates it.
  static Json engine_job(const std::string& name, Json schedule, const std::string& message,
                         const std::string& id, const std::string& provider) {
    return {
        {"name", name},
        {"schedule", std::move(schedule)},
        {"message", message},
        {"conversation_id", id},
        {"agent_type", "mirbex"},
        {"created_by", "user"},
        {"execution_mode", "existing"},
        {"agent_config",
         {{"backend", provider}, {"name", "engine"}, {"model_id", "stand-in-model"}, {"mode", "default"}}}};
  }
  Reply send_message(const std::string& id, const std::string& content) const {
    return server->send_message(id, Json{{"content", content}}.dump(), session);
  }
  Json messages(const std::string& id) const { return server->messages(id, session); }
  // The conversation's workspace folder, as its record has it.
  fs::path workspace_of(const std::string& id) const {
    return data_of(RequestBuilder::get("/api/conversations/" + id))["extra"].value("workspace", "");
  }

  // The first tool permission put to the user in a conversation, from the
  // event at index `from` on (null when none came).
  Json permission_asked(const std::string& id, std::size_t from = 0,
                        std::chrono::milliseconds limit = 60s) const {
    Json asked;
    wait_until(
        [&] {
          for (const auto& m : events->messages(from))
            if (m.value("name", "") == "message.stream" && m["data"].is_object() &&
                m["data"].value("conversation_id", "") == id &&
                m["data"].value("type", "") == "acp_permission")
              asked = m["data"];
          return asked.is_object();
        },
        limit);
    return asked;
  }
  // The user's answer `value` to a permission card (the engine's cards
  // carry the call's id, an ACP agent's the id of its tool call).
  Reply answer_permission(const std::string& id, const Json& asked, const std::string& value) const {
    const auto& data = asked["data"];
    std::string call_id = data.value("call_id", "");
    if (call_id.empty() && data.contains("tool_call")) call_id = data["tool_call"].value("tool_call_id", "");
    return send(RequestBuilder::post("/api/conversations/" + id + "/confirmations/" + call_id + "/confirm")
                    .json(Json{{"msg_id", asked["msg_id"]}, {"data", {{"value", value}}}}.dump()));
  }

  common::testing::TempDir tmp;
  fs::path root, home, bin, office_logs, temp;
  http::testing::TestCa ca;
  telegram::BotApiStandIn bot;
  SpeechStandIn speech;
  StandInLlm llm;
  // Outlives the server, so that the relay's last link ends with it.
  remote::RemoteRelay relay{tmp.path / "relay"};
  remote::PhoneRoad& phone = *relay.phone;
  std::unique_ptr<CoreServer> server;
  std::string session = CoreServer::token_of();  // replaced by the login's in normal mode
  std::unique_ptr<EventSocket> events;
};

}  // namespace mirbex::app::testing::whole
