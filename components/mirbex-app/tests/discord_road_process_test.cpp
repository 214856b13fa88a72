// A Discord bot tried as a new user would, on the real mirbex-core
// executable: the REST API and the gateway are loopback stand-ins behind TLS
// with a test CA (trusted by the child through SSL_CERT_FILE, reached
// through MIRBEX_DISCORD_API_URL), the model service the engine's stand-in.
// Over loopback HTTP: the bot is enabled with its token and identifies on
// the gateway; an unknown user's first message gets a pairing code, approved
// on the desktop; a message becomes a turn of the built-in engine whose reply
// reaches the channel as a placeholder edited into the final text with its
// button labels; after a restart the bot identifies again and answers;
// disabled, it leaves the gateway; the server stops with nothing left.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/http/testing/ws_script.hpp"

namespace discord_road_process_tests {

using namespace std::chrono_literals;
using mirbex::Json;
using mirbex::app::testing::e2e::CoreServer;
using mirbex::app::testing::e2e::json_of;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::RequestBuilder;
using mirbex::http::testing::ScriptedConnection;
using mirbex::http::testing::ScriptedWsConnection;

const std::string kToken = "road.discord.SECRET";
const std::string kChannel = "900";

std::string reply_of(const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(mirbex::http::reason_phrase(status)) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

// Discord's REST API (version 10) and gateway for one bot. The gateway
// dispatches the messages the test queues as the bot's heartbeats come in;
// REST calls are recorded and answered as Discord does, as strictly: a
// content over 2,000 characters is refused (50035), an edit of a message the
// bot never posted too (404, 10008), and rate_limit() makes the next calls
// of a verb answer 429 with "retry_after" in seconds.
class DiscordStandIn {
 public:
  struct Call {
    std::string verb;
    std::string path;  // after "/api/v10/"
    Json body;
    int refused = 0;  // the status of a refusal (0: accepted)
  };

  // The next `times` calls of `verb` answer 429, retry after `seconds`.
  void rate_limit(const std::string& verb, int times, double seconds) {
    std::lock_guard hold(mutex_);
    limits_[verb] = {times, seconds};
  }

  explicit DiscordStandIn(const mirbex::http::testing::TestCa& ca)
      : rest_([this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }),
        gateway_([this](const RecordedRequest&, ScriptedWsConnection& conn) { play(conn); }),
        rest_tls_(ca, rest_.port()),
        gateway_tls_(ca, gateway_.port()) {}
  ~DiscordStandIn() {
    std::lock_guard hold(mutex_);
    closing_ = true;
  }

  std::string base() const { return rest_tls_.base(); }

  // A message of the test user in the bot's channel.
  void say(const std::string& text) {
    std::lock_guard hold(mutex_);
    const auto id = next_event_++;
    events_.push_back(Json{{"id", std::to_string(7000 + id)},
                           {"channel_id", kChannel},
                           {"content", text},
                           {"author", {{"id", "31337"}, {"username", "newuser"}}}});
  }

  std::vector<Call> calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  std::vector<Call> calls_from(std::size_t from) const {
    auto all = calls();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // The IDENTIFY payloads received.
  std::vector<Json> identifies() const {
    std::lock_guard hold(mutex_);
    std::vector<Json> out;
    for (const auto& f : frames_)
      if (f.value("op", -1) == 2) out.push_back(f);
    return out;
  }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string prefix = "/api/v10/";
    const std::string path = req.target.starts_with(prefix) ? req.target.substr(prefix.size()) : req.target;
    std::string id;
    std::optional<std::pair<int, Json>> refusal;
    {
      std::lock_guard hold(mutex_);
      calls_.push_back({req.method, path, req.body.empty() ? Json() : json_of(req.body)});
      if (path.starts_with("channels/")) refusal = judge(req.method, path, calls_.back().body);
      if (refusal) {
        calls_.back().refused = refusal->first;
      } else if (req.method == "POST") {
        id = std::to_string(next_message_++);
        posted_.insert(id);
      }
    }
    if (refusal) {
      conn.send(reply_of(refusal->second.dump(), refusal->first));
    } else if (req.headers.get("authorization").value_or("") != "Bot " + kToken) {
      conn.send(reply_of(R"({"message":"401: Unauthorized","code":0})"));
    } else if (path == "users/@me") {
      conn.send(reply_of(R"({"id":"42","username":"road_bot","bot":true})"));
    } else if (path == "gateway/bot") {
      conn.send(reply_of(Json{{"url", "wss://127.0.0.1:" + std::to_string(gateway_tls_.port())}}.dump()));
    } else if (req.method == "PATCH") {
      conn.send(reply_of(Json{{"id", path.substr(path.rfind('/') + 1)}}.dump()));
    } else {
      conn.send(reply_of(Json{{"id", id}}.dump()));
    }
  }

  // Discord's refusal of a message call (under the mutex), if any.
  std::optional<std::pair<int, Json>> judge(const std::string& verb, const std::string& path,
                                            const Json& body) {
    if (auto limit = limits_.find(verb); limit != limits_.end() && limit->second.first > 0) {
      --limit->second.first;
      return std::pair{429, Json{{"message", "You are being rate limited."},
                                 {"retry_after", limit->second.second},
                                 {"global", false}}};
    }
    if (mirbex::common::text::utf8_length(body.value("content", "")) > 2000)
      return std::pair{400, Json{{"message", "Invalid Form Body"}, {"code", 50035}}};
    if (verb == "PATCH" && !posted_.contains(path.substr(path.rfind('/') + 1)))
      return std::pair{404, Json{{"message", "Unknown Message"}, {"code", 10008}}};
    return std::nullopt;
  }

  // One gateway connection, driven by what the client sends: the IDENTIFY
  // (or RESUME) is answered with READY (or RESUMED), each heartbeat with its
  // acknowledgement followed by the messages queued since, and a close frame
  // with the closing handshake (the read answers it).
  void play(ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    if (!conn.send_text(R"({"op":10,"d":{"heartbeat_interval":1000}})")) return;
    long long seq = 1;
    for (;;) {
      const auto got = conn.read();
      if (got.kind != ScriptedWsConnection::Message::Kind::Text) return;
      const Json frame = json_of(got.data);
      const int op = frame.value("op", -1);
      std::deque<Json> batch;
      {
        std::lock_guard hold(mutex_);
        if (closing_) return;
        frames_.push_back(frame);
        if (op == 1) batch.swap(events_);
      }
      bool sent = true;
      if (op == 2) {
        sent = conn.send_text(
            Json{{"op", 0}, {"s", seq++}, {"t", "READY"}, {"d", {{"session_id", "road-session"}}}}.dump());
      } else if (op == 6) {
        sent = conn.send_text(Json{{"op", 0}, {"s", seq++}, {"t", "RESUMED"}, {"d", nullptr}}.dump());
      } else if (op == 1) {
        sent = conn.send_text(R"({"op":11})");
        while (sent && !batch.empty()) {
          sent = conn.send_text(
              Json{{"op", 0}, {"s", seq++}, {"t", "MESSAGE_CREATE"}, {"d", batch.front()}}.dump());
          if (sent) batch.pop_front();
        }
      }
      if (!sent) {
        // Not delivered: kept for the next connection.
        std::lock_guard hold(mutex_);
        events_.insert(events_.begin(), batch.begin(), batch.end());
        return;
      }
    }
  }

  mutable std::mutex mutex_;
  bool closing_ = false;
  long long next_event_ = 1;
  long long next_message_ = 5000;
  std::deque<Json> events_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<int, double>> limits_;  // verb: times left, retry seconds
  std::set<std::string> posted_;                          // ids of the messages posted
  std::vector<Json> frames_;                              // every gateway frame of the client
  mirbex::http::testing::ScriptedServer rest_;
  mirbex::http::testing::ScriptedWsServer gateway_;
  mirbex::http::testing::TlsFront rest_tls_;
  mirbex::http::testing::TlsFront gateway_tls_;
};

Json data_of(const mirbex::http::testing::Reply& reply) { return json_of(reply.body)["data"]; }

Json discord_entry(const CoreServer& server) {
  for (const auto& entry : data_of(server.send(RequestBuilder::get("/api/channel/plugins"))))
    if (entry.value("type", "") == "discord") return entry;
  return Json();
}

std::string calls_text(const DiscordStandIn& api, std::size_t from) {
  std::string out;
  for (const auto& c : api.calls_from(from)) out += c.verb + " " + c.path + " " + c.body.dump() + "\n";
  return out;
}

// The first call `verb path` from `from` on whose body `match` accepts: its
// index (-1 when none) and body.
template <class Match>
std::pair<long, Json> find_call(const DiscordStandIn& api, std::size_t from, const std::string& verb,
                                const std::string& path_prefix, Match match) {
  const auto calls = api.calls_from(from);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].verb == verb && calls[i].refused == 0 && calls[i].path.starts_with(path_prefix) &&
        match(calls[i].body))
      return {static_cast<long>(from + i), calls[i].body};
  return {-1, Json()};
}

// The final edit of a reply from call `from` on: the edit that carries the
// button labels (null when none came).
Json wait_final_edit(const DiscordStandIn& api, std::size_t from) {
  Json found;
  wait_until([&] {
    found = find_call(api, from, "PATCH", "channels/" + kChannel + "/messages/", [](const Json& b) {
              return b.value("content", "").find("\n\n[") != std::string::npos;
            }).second;
    return !found.is_null();
  });
  return found;
}

TEST(DiscordRoadProcess, ANewUserPairsTalksToTheEngineAndTheBotComesBackAfterARestart) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp("mirbex-discord-road");
  mirbex::http::testing::TestCa ca(tmp.path / "ca");
  DiscordStandIn api(ca);
  StandInLlm llm;
  CoreServer server(tmp.path,
                    {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_DISCORD_API_URL=" + api.base()});
  ASSERT_NO_FATAL_FAILURE(server.start());

  const auto provider = server.send(RequestBuilder::post("/api/providers")
                                        .json(Json{{"platform", "openai"},
                                                   {"name", "Stand-in"},
                                                   {"base_url", llm.base_url() + "/v1"},
                                                   {"api_key", "sk-stand-in-0123456789"},
                                                   {"models", {"stand-in-model"}}}
                                                  .dump()));
  ASSERT_EQ(provider.status, 201) << provider.body;
  const std::string provider_id = data_of(provider)["id"];
  const auto prefs = server.send(RequestBuilder::put("/api/settings/client")
                                     .json(Json{{"assistant.discord.agent", {{"agent_type", "mirbex"}}},
                                                {"assistant.discord.defaultModel",
                                                 {{"id", provider_id}, {"use_model", "stand-in-model"}}}}
                                               .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;

  // Enabled with its token: checked, then the gateway is identified with it.
  const auto enabled = server.send(
      RequestBuilder::post("/api/channel/plugins/enable")
          .json(
              Json{{"plugin_id", "discord"}, {"config", {{"credentials", {{"bot_token", kToken}}}}}}.dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(json_of(enabled.body).value("success", false)) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return api.identifies().size() == 1; })) << calls_text(api, 0);
  EXPECT_EQ(api.identifies()[0]["op"], 2);
  EXPECT_EQ(api.identifies()[0]["d"]["token"], kToken);
  EXPECT_EQ(api.calls()[0].path, "users/@me");
  const Json running = discord_entry(server);
  EXPECT_EQ(running.value("status", ""), "running") << running.dump();
  const std::string plugin_id = running.value("plugin_id", "");
  ASSERT_FALSE(plugin_id.empty()) << running.dump();

  // An unknown user: a pairing code in the channel, approved on the desktop.
  api.say("hello?");
  Json code_message;
  ASSERT_TRUE(wait_until([&] {
    code_message = find_call(api, 0, "POST", "channels/" + kChannel + "/messages", [](const Json&) {
                     return true;
                   }).second;
    return !code_message.is_null();
  })) << calls_text(api, 0);
  const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
  ASSERT_TRUE(pending.is_array() && pending.size() == 1) << pending.dump();
  const std::string code = pending[0].value("code", "");
  ASSERT_EQ(code.size(), 6u) << pending.dump();
  EXPECT_NE(code_message.value("content", "").find(code), std::string::npos) << code_message.dump();
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // A turn of the built-in engine: a placeholder edited into the reply with
  // the labels of its buttons.
  ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  const auto before_turn = api.calls().size();
  api.say("say hello");
  const Json final_edit = wait_final_edit(api, before_turn);
  ASSERT_FALSE(final_edit.is_null()) << calls_text(api, before_turn);
  EXPECT_TRUE(final_edit.value("content", "").starts_with("hello from the **engine**\n\n["))
      << final_edit.dump();
  const auto [placeholder_at, placeholder] = find_call(
      api, before_turn, "POST", "channels/" + kChannel + "/messages", [](const Json&) { return true; });
  ASSERT_GE(placeholder_at, 0);
  EXPECT_EQ(placeholder.value("content", ""), "⏳ Thinking...") << placeholder.dump();
  EXPECT_EQ(llm.request_count(), 1u);

  // Restarted: restored, identified afresh, answering again.
  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(wait_until([&] { return api.identifies().size() == 2; }));
  EXPECT_EQ(api.identifies()[1]["op"], 2);
  ScriptedReply again;
  again.text = {"back again"};
  llm.push(again);
  const auto before_again = api.calls().size();
  api.say("are you back?");
  const Json again_edit = wait_final_edit(api, before_again);
  ASSERT_FALSE(again_edit.is_null()) << calls_text(api, before_again);
  EXPECT_TRUE(again_edit.value("content", "").starts_with("back again\n\n[")) << again_edit.dump();

  // One turn whose reply is `pieces`, asked by `said`: its final edit.
  const auto turn = [&](std::vector<std::string> pieces, const std::string& said) {
    ScriptedReply reply;
    reply.text = std::move(pieces);
    llm.push(reply);
    const auto before = api.calls().size();
    api.say(said);
    Json edit = wait_final_edit(api, before);
    EXPECT_FALSE(edit.is_null()) << calls_text(api, before);
    return edit;
  };

  // Pushed back: the placeholder and the final edit are refused twice each
  // (the client's own retry and the relay's), then arrive.
  api.rate_limit("POST", 2, 0.05);
  api.rate_limit("PATCH", 2, 0.05);
  const Json limited_edit = turn({"limited ", "but whole"}, "and under a limit?");
  EXPECT_TRUE(limited_edit.value("content", "").starts_with("limited but whole\n\n[")) << limited_edit.dump();

  // A reply near the limit keeps its button labels; the text gives way.
  const Json near_edit = turn({std::string(1990, 'a')}, "a long one");
  const std::string near_text = near_edit.value("content", "");
  EXPECT_LE(mirbex::common::text::utf8_length(near_text), 2000u);
  EXPECT_TRUE(near_text.ends_with("➕ New Session]")) << near_text.substr(near_text.size() - 80);
  EXPECT_TRUE(near_text.starts_with(std::string(1900, 'a')));

  // Disabled, then stopped: nothing of the server outlives it.
  const auto disabled = server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", plugin_id}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(data_of(disabled).value("success", false)) << disabled.body;
  const Json off = discord_entry(server);
  EXPECT_FALSE(off.value("enabled", true)) << off.dump();
  EXPECT_EQ(off.value("status", ""), "stopped") << off.dump();
  const auto pid = server.pid();
  const auto helpers = CoreServer::descendants(pid);
  server.stop();
  EXPECT_NE(::kill(pid, 0), 0);
  for (const pid_t helper : helpers)
    EXPECT_TRUE(mirbex::common::testing::wait_process_gone(helper, 20000)) << helper;
}

}  // namespace discord_road_process_tests
