// A Slack app tried as a new user would, on the real mirbex-core
// executable: the Web API and Socket Mode are loopback stand-ins behind TLS
// with a test CA (trusted by the child through SSL_CERT_FILE, reached
// through MIRBEX_SLACK_API_URL), the model service the engine's stand-in.
// Over loopback HTTP: the app is enabled with its two tokens and opens its
// socket; an unknown user's first message gets a pairing code, approved on
// the desktop; a message becomes a turn of the built-in engine whose reply
// reaches the channel as a placeholder updated into the final text with its
// button labels; every envelope is acknowledged; after a restart the app
// connects again and answers; disabled, then the server stops with nothing
// left.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/async/notify.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace slack_road_process_tests {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using mirbex::Json;
using mirbex::app::testing::e2e::CoreServer;
using mirbex::app::testing::e2e::json_of;
using mirbex::common::testing::wait_until;
using mirbex::engine_agent::testing::ScriptedReply;
using mirbex::engine_agent::testing::StandInLlm;
using mirbex::http::testing::RecordedRequest;
using mirbex::http::testing::RequestBuilder;
using mirbex::http::testing::ScriptedConnection;

const std::string kBotToken = "xoxb-road-SECRET";
const std::string kAppToken = "xapp-road-SECRET";
const std::string kChannel = "D900";

std::string reply_of(const std::string& body, int retry_after = -1) {
  const std::string status = retry_after < 0 ? "200 OK" : "429 Too Many Requests";
  const std::string header = retry_after < 0 ? "" : "retry-after: " + std::to_string(retry_after) + "\r\n";
  return "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\n" + header +
         "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// Slack's Web API and Socket Mode for one app. Each socket gets its hello,
// then the events the test queues as "events_api" envelopes; what the app
// sends back (the acknowledgements) is kept. As strict as Slack: an update
// of a message never posted is refused ("message_not_found"), and
// rate_limit() makes the next calls of a method answer HTTP 429 with
// Retry-After and "ratelimited".
class SlackStandIn {
 public:
  struct Call {
    std::string method;  // "chat.postMessage", ...
    std::string token;
    Json body;
    std::string refused;  // Slack's "error" of a refusal ("" when accepted)
  };

  // The next `times` calls of `method` answer 429, retry after `seconds`.
  void rate_limit(const std::string& method, int times, int seconds) {
    std::lock_guard hold(mutex_);
    limits_[method] = {times, seconds};
  }

  explicit SlackStandIn(const mirbex::http::testing::TestCa& ca)
      : web_([this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }),
        web_tls_(ca, web_.port()) {
    auto router = std::make_shared<mirbex::http::Router>();
    router->websocket("/link", [this](mirbex::http::WebSocketSession& ws) { return play(ws); });
    auto bound = mirbex::http::Server::bind(rt_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) throw std::runtime_error(bound.error().message());
    socket_ = std::move(*bound);
    socket_->start(router);
    socket_tls_ = std::make_unique<mirbex::http::testing::TlsFront>(ca, socket_->local_endpoint().port());
  }
  ~SlackStandIn() {
    socket_tls_.reset();
    rt_.block_on(socket_->shutdown());
  }

  std::string base() const { return web_tls_.base(); }

  // A direct message of the test user.
  void say(const std::string& text) {
    {
      std::lock_guard hold(mutex_);
      const auto n = next_event_++;
      events_.push_back(Json{{"type", "events_api"},
                             {"envelope_id", "env-" + std::to_string(n)},
                             {"accepts_response_payload", false},
                             {"payload",
                              {{"type", "event_callback"},
                               {"event",
                                {{"type", "message"},
                                 {"user", "U777"},
                                 {"channel", kChannel},
                                 {"channel_type", "im"},
                                 {"ts", "1767000000.000" + std::to_string(100 + n)},
                                 {"text", text}}}}}});
    }
    queued_.notify_one();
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
  std::vector<std::string> from_app() const {
    std::lock_guard hold(mutex_);
    return from_app_;
  }
  int sockets() const {
    std::lock_guard hold(mutex_);
    return sockets_;
  }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string method = req.target.substr(req.target.rfind('/') + 1);
    const std::string auth(req.headers.get("authorization").value_or(""));
    std::string ts;
    int retry_after = -1;
    {
      std::lock_guard hold(mutex_);
      calls_.push_back({method, auth, req.body.empty() ? Json() : json_of(req.body), ""});
      ts = "1767000001.00" + std::to_string(1000 + next_ts_++);
      auto& call = calls_.back();
      if (auto limit = limits_.find(method); limit != limits_.end() && limit->second.first > 0) {
        --limit->second.first;
        retry_after = limit->second.second;
        call.refused = "ratelimited";
      } else if (method == "chat.update" && !posted_.contains(call.body.value("ts", ""))) {
        call.refused = "message_not_found";
      } else if (method == "chat.postMessage") {
        posted_.insert(ts);
      }
    }
    const bool app_call = method == "apps.connections.open";
    std::string refused;
    {
      std::lock_guard hold(mutex_);
      refused = calls_.back().refused;
    }
    if (!refused.empty()) {
      conn.send(reply_of(Json{{"ok", false}, {"error", refused}}.dump(), retry_after));
    } else if (auth != "Bearer " + (app_call ? kAppToken : kBotToken)) {
      conn.send(reply_of(R"({"ok":false,"error":"invalid_auth"})"));
    } else if (method == "auth.test") {
      conn.send(reply_of(R"({"ok":true,"user_id":"UBOT","user":"road_bot","bot_id":"B1"})"));
    } else if (app_call) {
      conn.send(reply_of(
          Json{{"ok", true}, {"url", "wss://127.0.0.1:" + std::to_string(socket_tls_->port()) + "/link"}}
              .dump()));
    } else if (method == "chat.update") {
      conn.send(reply_of(Json{{"ok", true}, {"ts", json_of(req.body).value("ts", "")}}.dump()));
    } else {
      conn.send(reply_of(Json{{"ok", true}, {"ts", ts}}.dump()));
    }
  }

  // One socket: hello, then the queued envelopes as they come, while the
  // app's frames are read (a close frame ends both).
  boost::asio::awaitable<void> play(mirbex::http::WebSocketSession& ws) {
    {
      std::lock_guard hold(mutex_);
      ++sockets_;
    }
    std::string hello = R"({"type":"hello","num_connections":1})";
    auto said = co_await ws.send_text(std::move(hello));
    if (!said) co_return;
    co_await (read_app(ws) || dispatch(ws));
  }
  boost::asio::awaitable<void> read_app(mirbex::http::WebSocketSession& ws) {
    for (;;) {
      std::expected<std::string, mirbex::http::WsError> text;
      text = co_await ws.receive_text();
      if (!text) co_return;
      std::lock_guard hold(mutex_);
      from_app_.push_back(*text);
    }
  }
  boost::asio::awaitable<void> dispatch(mirbex::http::WebSocketSession& ws) {
    for (;;) {
      co_await queued_.notified();
      std::deque<Json> batch;
      {
        std::lock_guard hold(mutex_);
        batch.swap(events_);
      }
      while (!batch.empty()) {
        std::string text = batch.front().dump();
        auto sent = co_await ws.send_text(std::move(text));
        if (!sent) {
          // A socket the app has left: the rest waits for the next one.
          {
            std::lock_guard hold(mutex_);
            events_.insert(events_.begin(), batch.begin(), batch.end());
          }
          queued_.notify_one();
          co_return;
        }
        batch.pop_front();
      }
    }
  }

  mutable std::mutex mutex_;
  long long next_event_ = 1;
  long long next_ts_ = 1;
  int sockets_ = 0;
  std::deque<Json> events_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<int, int>> limits_;  // method: times left, retry seconds
  std::set<std::string> posted_;                       // ts of the messages posted
  std::vector<std::string> from_app_;
  mirbex::common::async::Notify queued_;
  mirbex::common::async::Runtime rt_{1};
  mirbex::http::testing::ScriptedServer web_;
  mirbex::http::testing::TlsFront web_tls_;
  std::unique_ptr<mirbex::http::Server> socket_;
  std::unique_ptr<mirbex::http::testing::TlsFront> socket_tls_;
};

Json data_of(const mirbex::http::testing::Reply& reply) { return json_of(reply.body)["data"]; }

Json slack_entry(const CoreServer& server) {
  for (const auto& entry : data_of(server.send(RequestBuilder::get("/api/channel/plugins"))))
    if (entry.value("type", "") == "slack") return entry;
  return Json();
}

std::string calls_text(const SlackStandIn& api, std::size_t from) {
  std::string out;
  for (const auto& c : api.calls_from(from))
    out += c.method + " " + c.body.dump() + (c.refused.empty() ? "" : " REFUSED " + c.refused) + "\n";
  return out;
}

template <class Match>
std::pair<long, Json> find_call(const SlackStandIn& api, std::size_t from, const std::string& method,
                                Match match) {
  const auto calls = api.calls_from(from);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].method == method && calls[i].refused.empty() && match(calls[i].body))
      return {static_cast<long>(from + i), calls[i].body};
  return {-1, Json()};
}

// The final update of a reply from call `from` on: the one that carries the
// button labels (null when none came).
Json wait_final_update(const SlackStandIn& api, std::size_t from) {
  Json found;
  wait_until([&] {
    found = find_call(api, from, "chat.update", [](const Json& b) {
              return b.value("text", "").find("\n\n[") != std::string::npos;
            }).second;
    return !found.is_null();
  });
  return found;
}

TEST(SlackRoadProcess, ANewUserPairsTalksToTheEngineAndTheAppComesBackAfterARestart) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp("mirbex-slack-road");
  mirbex::http::testing::TestCa ca(tmp.path / "ca");
  SlackStandIn api(ca);
  StandInLlm llm;
  CoreServer server(tmp.path,
                    {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_SLACK_API_URL=" + api.base()});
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
  const auto prefs = server.send(
      RequestBuilder::put("/api/settings/client")
          .json(Json{{"assistant.slack.agent", {{"agent_type", "mirbex"}}},
                     {"assistant.slack.defaultModel", {{"id", provider_id}, {"use_model", "stand-in-model"}}}}
                    .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;

  // Enabled with both tokens: the bot token checked, the socket opened with the app token.
  const auto enabled = server.send(
      RequestBuilder::post("/api/channel/plugins/enable")
          .json(Json{{"plugin_id", "slack"},
                     {"config", {{"credentials", {{"bot_token", kBotToken}, {"app_token", kAppToken}}}}}}
                    .dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(json_of(enabled.body).value("success", false)) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return api.sockets() == 1; })) << calls_text(api, 0);
  EXPECT_EQ(api.calls()[0].method, "auth.test");
  const Json running = slack_entry(server);
  EXPECT_EQ(running.value("status", ""), "running") << running.dump();
  const std::string plugin_id = running.value("plugin_id", "");
  ASSERT_FALSE(plugin_id.empty()) << running.dump();

  // An unknown user: a pairing code in the channel, approved on the desktop.
  api.say("hello?");
  Json code_message;
  ASSERT_TRUE(wait_until([&] {
    code_message = find_call(api, 0, "chat.postMessage", [](const Json&) { return true; }).second;
    return !code_message.is_null();
  })) << calls_text(api, 0);
  EXPECT_EQ(code_message.value("channel", ""), kChannel);
  const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
  ASSERT_TRUE(pending.is_array() && pending.size() == 1) << pending.dump();
  const std::string code = pending[0].value("code", "");
  ASSERT_EQ(code.size(), 6u) << pending.dump();
  EXPECT_NE(code_message.value("text", "").find(code), std::string::npos) << code_message.dump();
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // A turn of the built-in engine: a placeholder updated into the reply with
  // the labels of its buttons.
  ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  const auto before_turn = api.calls().size();
  api.say("say hello");
  const Json final_update = wait_final_update(api, before_turn);
  ASSERT_FALSE(final_update.is_null()) << calls_text(api, before_turn);
  EXPECT_TRUE(final_update.value("text", "").starts_with("hello from the *engine*\n\n["))
      << final_update.dump();
  const auto [placeholder_at, placeholder] =
      find_call(api, before_turn, "chat.postMessage", [](const Json&) { return true; });
  ASSERT_GE(placeholder_at, 0);
  EXPECT_EQ(placeholder.value("text", ""), "⏳ Thinking...") << placeholder.dump();
  EXPECT_EQ(llm.request_count(), 1u);
  // Both envelopes acknowledged by their ids.
  ASSERT_TRUE(wait_until([&] { return api.from_app().size() >= 2; }));
  EXPECT_EQ(json_of(api.from_app()[0]), (Json{{"envelope_id", "env-1"}}));
  EXPECT_EQ(json_of(api.from_app()[1]), (Json{{"envelope_id", "env-2"}}));

  // Restarted: restored, connected afresh, answering again, also when Slack
  // pushes back: the placeholder and the updates are refused as rate
  // limited, each waited out, and the final text arrives.
  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(wait_until([&] { return api.sockets() == 2; }));
  api.rate_limit("chat.postMessage", 1, 1);
  api.rate_limit("chat.update", 2, 1);
  ScriptedReply again;
  again.text = {"back again"};
  llm.push(again);
  const auto before_again = api.calls().size();
  api.say("are you back?");
  const Json again_update = wait_final_update(api, before_again);
  ASSERT_FALSE(again_update.is_null()) << calls_text(api, before_again);
  EXPECT_TRUE(again_update.value("text", "").starts_with("back again\n\n[")) << again_update.dump();
  const auto since_restart = api.calls_from(before_again);
  EXPECT_EQ(std::count_if(since_restart.begin(), since_restart.end(),
                          [](const auto& c) { return c.refused == "ratelimited"; }),
            3)
      << calls_text(api, before_again);

  // Disabled, then stopped: nothing of the server outlives it.
  const auto disabled = server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", plugin_id}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(data_of(disabled).value("success", false)) << disabled.body;
  const Json off = slack_entry(server);
  EXPECT_FALSE(off.value("enabled", true)) << off.dump();
  EXPECT_EQ(off.value("status", ""), "stopped") << off.dump();
  const auto pid = server.pid();
  const auto helpers = CoreServer::descendants(pid);
  server.stop();
  EXPECT_NE(::kill(pid, 0), 0);
  for (const pid_t helper : helpers)
    EXPECT_TRUE(mirbex::common::testing::wait_process_gone(helper, 20000)) << helper;
}

}  // namespace slack_road_process_tests
