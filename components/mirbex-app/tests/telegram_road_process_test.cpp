// A Telegram bot tried as a new user would, on the real mirbex-core
// executable: the Bot API is a loopback stand-in behind TLS with a test CA
// (the child trusts it through SSL_CERT_FILE and reaches it through
// MIRBEX_TELEGRAM_API_URL), the model service the engine's stand-in. Over
// loopback HTTP: a provider is added, the bot enabled with its token; an
// unknown chat user's first message gets a pairing code, which the desktop
// user approves; a message becomes a turn of the built-in engine whose reply
// reaches the chat as a placeholder edited into the final text with its
// buttons; the "new session" button starts a fresh session; after a restart
// the bot is back and answers again; disabled, it stops; the server stops
// with nothing of it left.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace telegram_road_process_tests {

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

const std::string kToken = "123456:road-secret-token";
constexpr long long kChat = 5551234;

std::string reply_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// The Bot API of one bot: getUpdates is held open until the test queues an
// update (or a long-poll round ends empty); every other call is recorded and
// answered as Telegram does.
class BotApiStandIn {
 public:
  struct Call {
    std::string method;  // "sendMessage", "editMessageText", ...
    Json body;           // null for a call without a JSON body
  };

  explicit BotApiStandIn(const mirbex::http::testing::TestCa& ca)
      : server_([this](const RecordedRequest& req, ScriptedConnection& conn) { serve(req, conn); }),
        front_(ca, server_.port()) {}
  ~BotApiStandIn() {
    std::lock_guard hold(mutex_);
    closing_ = true;
  }

  std::string base() const { return front_.base(); }

  // A chat message of the test user.
  void say(const std::string& text) {
    std::lock_guard hold(mutex_);
    const auto id = next_update_++;
    updates_.push_back(Json{{"update_id", id},
                            {"message",
                             {{"message_id", 100 + id},
                              {"from", {{"id", kChat}, {"first_name", "New"}, {"last_name", "User"}}},
                              {"chat", {{"id", kChat}, {"type", "private"}}},
                              {"date", 1767000000},
                              {"text", text}}}});
  }
  // A press of a button carrying `data` on the bot's message `message_id`.
  void press(const std::string& data, long long message_id) {
    std::lock_guard hold(mutex_);
    const auto id = next_update_++;
    updates_.push_back(Json{{"update_id", id},
                            {"callback_query",
                             {{"id", "press-" + std::to_string(id)},
                              {"from", {{"id", kChat}, {"first_name", "New"}, {"last_name", "User"}}},
                              {"message",
                               {{"message_id", message_id},
                                {"chat", {{"id", kChat}, {"type", "private"}}},
                                {"date", 1767000000}}},
                              {"data", data}}}});
  }

  std::vector<Call> calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.method == method ? 1 : 0;
    return n;
  }
  // The calls after the first `from`.
  std::vector<Call> calls_from(std::size_t from) const {
    auto all = calls();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // Every request target seen, for the token check.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  // getUpdates requests held open right now.
  int polls_open() const {
    std::lock_guard hold(mutex_);
    return polls_open_;
  }

 private:
  void serve(const RecordedRequest& req, ScriptedConnection& conn) {
    const std::string prefix = "/bot" + kToken + "/";
    if (!req.target.starts_with(prefix)) {
      conn.send(reply_of(R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
      return;
    }
    const std::string method = req.target.substr(prefix.size(), req.target.find('?') - prefix.size());
    long long message_id = 0;
    {
      std::lock_guard hold(mutex_);
      calls_.push_back({method, req.body.empty() ? Json() : json_of(req.body)});
      if (method == "getUpdates") calls_.back().body = Json{{"target", req.target.substr(prefix.size())}};
      message_id = method == "sendMessage" ? next_message_++ : 0;
    }
    if (method == "getUpdates") {
      poll(req.target, conn);
    } else if (method == "getMe") {
      conn.send(reply_of(
          R"({"ok":true,"result":{"id":42,"is_bot":true,"first_name":"Road","username":"road_bot"}})"));
    } else if (method == "sendMessage" || method == "editMessageText") {
      const Json sent = json_of(req.body);
      const long long id = message_id != 0 ? message_id : sent.value("message_id", 0LL);
      conn.send(reply_of(Json{{"ok", true},
                              {"result",
                               {{"message_id", id},
                                {"chat", {{"id", kChat}, {"type", "private"}}},
                                {"date", 1767000001},
                                {"text", sent.value("text", "")}}}}
                             .dump()));
    } else {
      conn.send(reply_of(R"({"ok":true,"result":true})"));
    }
  }

  // A long poll as the Bot API answers it: the updates from the request's
  // offset on (those before it are confirmed and forgotten) at once, else
  // held until one is queued, the poller lets go, or a round of the long
  // poll ends empty. An answer that never arrived is given again.
  void poll(const std::string& target, ScriptedConnection& conn) {
    const auto at = target.find("offset=");
    const long long offset = at == std::string::npos ? 0 : std::stoll(target.substr(at + 7));
    std::unique_lock hold(mutex_);
    std::erase_if(updates_, [&](const Json& u) { return u["update_id"].get<long long>() < offset; });
    ++polls_open_;
    const auto round_end = std::chrono::steady_clock::now() + 20s;
    while (updates_.empty() && !closing_ && std::chrono::steady_clock::now() < round_end) {
      hold.unlock();
      const bool gone = conn.wait_peer_closed(50ms);
      hold.lock();
      if (gone) {
        --polls_open_;
        return;
      }
    }
    Json batch = Json::array();
    for (const auto& u : updates_) batch.push_back(u);
    --polls_open_;
    hold.unlock();
    conn.send(reply_of(Json{{"ok", true}, {"result", batch}}.dump()));
  }

  mutable std::mutex mutex_;
  bool closing_ = false;
  int polls_open_ = 0;
  long long next_update_ = 1000;
  long long next_message_ = 1;
  std::deque<Json> updates_;
  std::vector<Call> calls_;
  mirbex::http::testing::ScriptedServer server_;
  mirbex::http::testing::TlsFront front_;
};

Json data_of(const mirbex::http::testing::Reply& reply) { return json_of(reply.body)["data"]; }

// The "telegram" entry of the plugin list.
Json telegram_entry(const CoreServer& server) {
  for (const auto& entry : data_of(server.send(RequestBuilder::get("/api/channel/plugins"))))
    if (entry.value("type", "") == "telegram") return entry;
  return Json();
}

// The index and body of the first call `method` from `from` on for which
// `match` holds (index -1 when none).
template <class Match>
std::pair<long, Json> find_call(const BotApiStandIn& api, std::size_t from, const std::string& method,
                                Match match) {
  const auto calls = api.calls_from(from);
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].method == method && match(calls[i].body))
      return {static_cast<long>(from + i), calls[i].body};
  return {-1, Json()};
}

// Waits for the final edit of a reply (the edit that carries buttons) from
// call `from` on; its body (null when none came).
Json wait_final_edit(const BotApiStandIn& api, std::size_t from) {
  Json found;
  wait_until([&] {
    found = find_call(api, from, "editMessageText", [](const Json& b) {
              return b.contains("reply_markup");
            }).second;
    return !found.is_null();
  });
  return found;
}

// The calls from `from` on, one a line, for failure messages.
std::string calls_text(const BotApiStandIn& api, std::size_t from) {
  std::string out;
  for (const auto& c : api.calls_from(from)) out += c.method + " " + c.body.dump() + "\n";
  return out;
}

// The callback data of the first button whose data holds `needle`.
std::string button_data(const Json& edit, const std::string& needle) {
  for (const auto& row : edit["reply_markup"].value("inline_keyboard", Json::array()))
    for (const auto& button : row) {
      const auto data = button.value("callback_data", "");
      if (data.find(needle) != std::string::npos) return data;
    }
  return {};
}

TEST(TelegramRoadProcess, ANewUserPairsTalksToTheEngineAndTheBotComesBackAfterARestart) {
  ::signal(SIGPIPE, SIG_IGN);
  mirbex::common::testing::TempDir tmp("mirbex-telegram-road");
  mirbex::http::testing::TestCa ca(tmp.path / "ca");
  BotApiStandIn api(ca);
  StandInLlm llm;
  CoreServer server(tmp.path,
                    {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_TELEGRAM_API_URL=" + api.base()});
  ASSERT_NO_FATAL_FAILURE(server.start());

  // A provider and the model the Telegram chats use, as the settings page sets them.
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
                                     .json(Json{{"assistant.telegram.agent", {{"agent_type", "mirbex"}}},
                                                {"assistant.telegram.defaultModel",
                                                 {{"id", provider_id}, {"use_model", "stand-in-model"}}}}
                                               .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;

  // Enabled with its token: the token is checked and the bot polls.
  const auto enabled = server.send(
      RequestBuilder::post("/api/channel/plugins/enable")
          .json(Json{{"plugin_id", "telegram"}, {"config", {{"credentials", {{"token", kToken}}}}}}.dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(json_of(enabled.body).value("success", false)) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return api.count("getUpdates") == 1; }));
  EXPECT_EQ(api.calls()[0].method, "getMe");
  // The first poll carries no offset; the next ones confirm what came.
  EXPECT_EQ(api.calls()[1].body, (Json{{"target", "getUpdates?timeout=25"}}));
  const Json running = telegram_entry(server);
  EXPECT_EQ(running.value("status", ""), "running") << running.dump();
  EXPECT_TRUE(running.value("enabled", false)) << running.dump();
  EXPECT_TRUE(running.value("has_token", false)) << running.dump();
  const std::string plugin_id = running.value("plugin_id", "");
  ASSERT_FALSE(plugin_id.empty()) << running.dump();

  // An unknown user's first message: a pairing code in the chat, pending on
  // the desktop, approved there.
  api.say("hello?");
  Json code_message;
  ASSERT_TRUE(wait_until([&] {
    code_message = find_call(api, 0, "sendMessage", [](const Json&) { return true; }).second;
    return !code_message.is_null();
  }));
  EXPECT_TRUE(wait_until([&] {
    return find_call(api, 0, "getUpdates", [](const Json& b) {
             return b == Json{{"target", "getUpdates?timeout=25&offset=1001"}};
           }).first >= 0;
  })) << calls_text(api, 0);
  const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
  ASSERT_TRUE(pending.is_array() && pending.size() == 1) << pending.dump();
  const std::string code = pending[0].value("code", "");
  ASSERT_EQ(code.size(), 6u) << pending.dump();
  EXPECT_EQ(code_message.value("chat_id", Json()).dump().find(std::to_string(kChat)) != std::string::npos,
            true)
      << code_message.dump();
  EXPECT_NE(code_message.value("text", "").find(code), std::string::npos) << code_message.dump();
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;
  const auto users = data_of(server.send(RequestBuilder::get("/api/channel/users")));
  ASSERT_TRUE(users.is_array() && users.size() == 1) << users.dump();

  // A message: a turn of the built-in engine, the reply a placeholder edited
  // into the final text with its buttons.
  ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  const auto before_turn = api.calls().size();
  api.say("say hello");
  const Json final_edit = wait_final_edit(api, before_turn);
  ASSERT_FALSE(final_edit.is_null()) << api.calls().size();
  EXPECT_EQ(final_edit.value("text", ""), "hello from the <b>engine</b>") << final_edit.dump();
  EXPECT_EQ(final_edit.value("parse_mode", ""), "HTML") << final_edit.dump();
  const auto [placeholder_at, placeholder] =
      find_call(api, before_turn, "sendMessage", [](const Json&) { return true; });
  ASSERT_GE(placeholder_at, 0);
  EXPECT_EQ(placeholder.value("text", ""), "⏳ Thinking...") << placeholder.dump();
  ASSERT_EQ(llm.request_count(), 1u);
  const auto sessions = data_of(server.send(RequestBuilder::get("/api/channel/sessions")));
  ASSERT_TRUE(sessions.is_array() && sessions.size() == 1) << sessions.dump();
  const Json first_conversation = sessions[0].value("conversation_id", Json());
  ASSERT_TRUE(first_conversation.is_string()) << sessions.dump();

  // The "new session" button of the reply: a fresh session, whose next
  // message gets a conversation of its own.
  const std::string new_session = button_data(final_edit, "new");
  ASSERT_FALSE(new_session.empty()) << final_edit.dump();
  const auto before_press = api.calls().size();
  api.press(new_session, final_edit.value("message_id", 0LL));
  ASSERT_TRUE(wait_until([&] {
    return find_call(api, before_press, "answerCallbackQuery", [](const Json&) { return true; }).first >= 0 &&
           find_call(api, before_press, "sendMessage", [](const Json& b) {
             return b.value("text", "").starts_with("New session created.");
           }).first >= 0;
  })) << api.calls().size();
  ScriptedReply second;
  second.text = {"a fresh start"};
  llm.push(second);
  const auto before_second = api.calls().size();
  api.say("and now?");
  const Json second_edit = wait_final_edit(api, before_second);
  ASSERT_FALSE(second_edit.is_null());
  EXPECT_EQ(second_edit.value("text", ""), "a fresh start");
  const auto fresh = data_of(server.send(RequestBuilder::get("/api/channel/sessions")));
  ASSERT_TRUE(fresh.is_array() && fresh.size() == 1) << fresh.dump();
  EXPECT_TRUE(fresh[0].value("conversation_id", Json()).is_string()) << fresh.dump();
  EXPECT_NE(fresh[0].value("conversation_id", Json()), first_conversation) << fresh.dump();

  // Restarted: the bot is restored from its sealed row and answers again,
  // the user still paired.
  server.stop();
  const auto before_restart = api.calls().size();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(wait_until([&] {
    return find_call(api, before_restart, "getUpdates", [](const Json& b) {
             return b == Json{{"target", "getUpdates?timeout=25"}};
           }).first >= 0;
  })) << calls_text(api, before_restart);
  EXPECT_EQ(api.calls_from(before_restart).front().method, "getMe");
  EXPECT_EQ(telegram_entry(server).value("status", ""), "running");
  ScriptedReply third;
  third.text = {"back again"};
  llm.push(third);
  const auto before_third = api.calls().size();
  api.say("are you back?");
  const Json third_edit = wait_final_edit(api, before_third);
  ASSERT_FALSE(third_edit.is_null()) << calls_text(api, before_third)
                                     << mirbex::app::testing::backend_log_text(server.data() / "logs");
  EXPECT_EQ(third_edit.value("text", ""), "back again");

  // Disabled: stopped and stored so; the poll is let go.
  const auto disabled = server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", plugin_id}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(data_of(disabled).value("success", false)) << disabled.body;
  const Json off = telegram_entry(server);
  EXPECT_FALSE(off.value("enabled", true)) << off.dump();
  EXPECT_EQ(off.value("status", ""), "stopped") << off.dump();
  EXPECT_TRUE(wait_until([&] { return api.polls_open() == 0; }));

  // Stopped: the process exits cleanly and nothing it started (its helper
  // processes included) outlives it; the token travelled in no place but the
  // Bot API's own paths.
  const auto pid = server.pid();
  const auto helpers = CoreServer::descendants(pid);
  server.stop();
  EXPECT_NE(::kill(pid, 0), 0);
  for (const pid_t helper : helpers)
    EXPECT_TRUE(mirbex::common::testing::wait_process_gone(helper, 20000)) << helper;
  for (const auto& target : api.targets()) EXPECT_TRUE(target.starts_with("/bot" + kToken + "/")) << target;
}

}  // namespace telegram_road_process_tests
