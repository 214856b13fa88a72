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
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "support/telegram_html.hpp"
#include "telegram_stand_in.hpp"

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
using namespace mirbex::app::testing::e2e::telegram;

Json data_of(const mirbex::http::testing::Reply& reply) { return json_of(reply.body)["data"]; }

// The "telegram" entry of the plugin list.
Json telegram_entry(const CoreServer& server) {
  for (const auto& entry : data_of(server.send(RequestBuilder::get("/api/channel/plugins"))))
    if (entry.value("type", "") == "telegram") return entry;
  return Json();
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

// A provider and the model the Telegram chats use, as the settings page sets them.
void add_provider(const CoreServer& server, const StandInLlm& llm) {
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
}

// The bot enabled with its token.
mirbex::http::testing::Reply enable_bot(const CoreServer& server) {
  return server.send(
      RequestBuilder::post("/api/channel/plugins/enable")
          .json(
              Json{{"plugin_id", "telegram"}, {"config", {{"credentials", {{"token", kBotToken}}}}}}.dump()));
}

// The Bot API stand-in, the model service's stand-in and the server that
// reaches both, in a folder of the test.
struct TelegramRoad {
  explicit TelegramRoad(const std::string& name)
      : tmp(name),
        ca(tmp.path / "ca"),
        api(ca),
        server(tmp.path,
               {"SSL_CERT_FILE=" + ca.ca_file().string(), "MIRBEX_TELEGRAM_API_URL=" + api.base()}) {
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The server started with a provider, the bot enabled (the answer in `enabled`).
  void bring_up() {
    ASSERT_NO_FATAL_FAILURE(server.start());
    ASSERT_NO_FATAL_FAILURE(add_provider(server, llm));
    enabled = enable_bot(server);
  }
  mirbex::common::testing::TempDir tmp;
  mirbex::http::testing::TestCa ca;
  BotApiStandIn api;
  StandInLlm llm;
  CoreServer server;
  mirbex::http::testing::Reply enabled;
};

TEST(TelegramRoadProcess, ANewUserPairsTalksToTheEngineAndTheBotComesBackAfterARestart) {
  TelegramRoad road("mirbex-telegram-road");
  BotApiStandIn& api = road.api;
  StandInLlm& llm = road.llm;
  CoreServer& server = road.server;
  // Enabled with its token: the token is checked and the bot polls.
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  const auto& enabled = road.enabled;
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
  // the user still paired. The reply above is complete once the server has
  // crossed it off its open replies (after the final edit reached the chat);
  // a stop before that would rightly mark it interrupted at the next start.
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(server.data() / "channel-open-replies.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto open = mirbex::common::json::parse(text);
    return open && open->is_array() && open->empty();
  }));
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
  for (const auto& target : api.targets())
    EXPECT_TRUE(target.starts_with("/bot" + kBotToken + "/")) << target;
}

// Replies near Telegram's limit and under its rate limits, on the strict
// stand-in: every length from just under to well over the limit arrives
// whole and balanced with its buttons; 429s on the placeholder, the
// streaming edits and the final edit are waited out and the final text
// arrives; markup Telegram cannot read arrives as the plain text.
TEST(TelegramRoadProcess, RepliesNearTheLimitAndUnderRateLimitsArriveWhole) {
  namespace tg_html = mirbex::channel::testing::telegram_html;
  TelegramRoad road("mirbex-telegram-replies");
  BotApiStandIn& api = road.api;
  StandInLlm& llm = road.llm;
  CoreServer& server = road.server;
  ASSERT_NO_FATAL_FAILURE(road.bring_up());
  ASSERT_EQ(road.enabled.status, 200) << road.enabled.body;
  api.say("hello?");
  std::string code;
  ASSERT_TRUE(wait_until([&] {
    const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
    if (pending.is_array() && pending.size() == 1) code = pending[0].value("code", "");
    return !code.empty();
  }));
  ASSERT_EQ(
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()))
          .status,
      200);

  // One turn whose reply is `text` in pieces: its final message.
  const auto turn = [&](const std::string& text) {
    ScriptedReply reply;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t size = mirbex::common::text::utf8_prefix(text.substr(at), 1500).size();
      reply.text.push_back(text.substr(at, size));
      at += size;
    }
    llm.push(reply);
    const auto before = api.calls().size();
    api.say("once more");
    // The reply's placeholder, then its final message.
    long placeholder_at = -1;
    wait_until([&] {
      placeholder_at = find_call(api, before, "sendMessage", [](const Json& b) {
                         return b.value("text", "") == "⏳ Thinking...";
                       }).first;
      return placeholder_at >= 0;
    });
    const std::size_t from =
        placeholder_at < 0 ? api.calls().size() : static_cast<std::size_t>(placeholder_at);
    return std::pair{before, wait_final_reply(api, from)};
  };

  // Source lengths whose formatted reply shows from about 3,900 to about
  // 4,300 UTF-16 units.
  for (const std::size_t units : {5050, 5150, 5250, 5300, 5350, 5450, 5600}) {
    SCOPED_TRACE(units);
    const std::string source = tg_html::html_heavy_source(units);
    const auto [before, final_message] = turn(source);
    ASSERT_FALSE(final_message.is_null()) << calls_text(api, before);
    EXPECT_EQ(final_message.value("parse_mode", ""), "HTML");
    const auto shown = tg_html::read(final_message.value("text", ""), true);
    ASSERT_TRUE(shown) << shown.error();
    // The start of the reply, whole or cut with "...".
    EXPECT_TRUE(shown->shown.starts_with("Here is the plan & the <b>code</b>:"))
        << shown->shown.substr(0, 80);
    EXPECT_TRUE(api.refusals().empty()) << calls_text(api, before);
  }

  // Rate limits: the placeholder twice, then every edit twice (streaming
  // edits are skipped meanwhile, the final edit waits): the final text comes.
  api.rate_limit("sendMessage", 2, 1);
  api.rate_limit("editMessageText", 2, 1);
  {
    const auto [before, final_message] = turn("**limited** but whole");
    ASSERT_FALSE(final_message.is_null()) << calls_text(api, before);
    EXPECT_EQ(final_message.value("text", ""), "<b>limited</b> but whole");
    EXPECT_EQ(api.refusals().size(), 4u) << calls_text(api, before);
  }

  // Markup Telegram cannot read (the formatter's bold and italic cross):
  // refused, then the text as written, the reason in the log.
  {
    const auto refused_before = api.refusals().size();
    const auto [before, final_message] = turn("**a _b** c_ d");
    ASSERT_FALSE(final_message.is_null()) << calls_text(api, before);
    EXPECT_EQ(final_message.value("text", ""), "**a _b** c_ d");
    EXPECT_FALSE(final_message.contains("parse_mode"));
    EXPECT_GT(api.refusals().size(), refused_before);
    EXPECT_NE(mirbex::app::testing::backend_log_text(server.data() / "logs")
                  .find("formatted reply refused, sending it as plain text"),
              std::string::npos);
  }

  // A refused token: the plugin in error says why.
  const auto refused = server.send(
      RequestBuilder::post("/api/channel/plugins/enable")
          .json(Json{{"plugin_id", "telegram"}, {"config", {{"credentials", {{"token", "999:wrong"}}}}}}
                    .dump()));
  ASSERT_EQ(refused.status, 200) << refused.body;
  const Json in_error = telegram_entry(server);
  EXPECT_EQ(in_error.value("status", ""), "error") << in_error.dump();
  EXPECT_EQ(in_error.value("last_error", ""), "Plugin connection failed: Telegram getMe failed: Unauthorized")
      << in_error.dump();
  server.stop();
}

}  // namespace telegram_road_process_tests
