// A Lark bot tried as a new user would, against the real mirbex-core
// executable: the Lark host points at a loopback stand-in of the Lark open
// platform (HTTP API and binary long connection, both behind TLS with a test
// CA the child trusts through SSL_CERT_FILE), the model provider at the
// stand-in model service. Over the server's HTTP API: a provider, the
// chat's agent and model, the plugin enabled with its credentials; in the
// chat: a pairing code, its approval over HTTP, a message whose reply is a
// card sent as a placeholder and updated in place, whose "New Session"
// button starts a fresh session; a restart restores the bot; disabling it
// closes the long connection; stopping leaves no process.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat_road_line.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/channel/plugins/lark/frame.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "platform_standin.hpp"

namespace lark_road_process_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace std::chrono_literals;
namespace ht = http::testing;
namespace lark = channel::plugins::lark;
using common::testing::wait_until;

// An "im.message.receive_v1" event of a private chat, in one data frame.
lark::PbFrame lark_message(const std::string& n, const std::string& text) {
  lark::PbFrame f;
  f.seq_id = 7;
  f.log_id = 8;
  f.service = 42;
  f.method = lark::kFrameMethodData;
  f.headers = {
      {"type", "event"}, {"message_id", "frame-" + n}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "tr"}};
  Json content{{"text", text}};
  Json event{{"schema", "2.0"},
             {"header", {{"event_id", "ev-" + n}, {"event_type", "im.message.receive_v1"}}},
             {"event",
              {{"sender", {{"sender_id", {{"open_id", "ou_newcomer"}}}, {"sender_type", "user"}}},
               {"message",
                {{"message_id", "om_in_" + n},
                 {"chat_id", "oc_chat"},
                 {"chat_type", "p2p"},
                 {"message_type", "text"},
                 {"content", content.dump()},
                 {"create_time", "1700000001500"}}}}}};
  f.payload = event.dump();
  return f;
}

// A press of a card button (its value `action`) on card `message_id`.
lark::PbFrame lark_card_press(const std::string& n, const std::string& action,
                              const std::string& message_id) {
  lark::PbFrame f = lark_message(n, "");
  f.headers[0].value = "card";
  f.payload = Json{
      {"operator", {{"open_id", "ou_newcomer"}}},
      {"action", {{"tag", "button"}, {"value", {{"action", action}}}}},
      {"open_message_id", message_id},
      {"open_chat_id",
       "oc_chat"}}.dump();
  return f;
}

// A frame for the long connection; the client answers it with its ack frame.
LineFrame lark_frame(const lark::PbFrame& frame) {
  auto ack = lark::encode_frame(lark::build_ack_frame(frame));
  return {lark::encode_frame(frame), true, [ack = std::move(ack)](const StandInLine::Msg& m) {
            return m.kind == StandInLine::Msg::Kind::Binary && m.data == ack;
          }};
}

struct Card {
  std::string method;
  std::string target;
  std::string text;  // the markdown element
  bool buttons = false;
  std::vector<std::string> actions;  // the buttons' values
};

// The cards the bot sent (POST) and updated (PATCH), in order.
std::vector<Card> cards_of(const channel::standin::PlatformStandIn& lark) {
  std::vector<Card> out;
  for (const auto& req : lark.requests()) {
    if (!req.target.starts_with("/open-apis/im/v1/messages")) continue;
    Card card{req.method, req.target, {}, false};
    const Json body = json_of(req.body);
    const Json inner = json_of(body.value("content", std::string()));
    for (const auto& element : inner.value("elements", Json::array())) {
      if (element.value("tag", "") == "markdown") card.text = element.value("content", "");
      if (element.value("tag", "") != "action") continue;
      for (const auto& button : element.value("actions", Json::array())) {
        card.buttons = true;
        card.actions.push_back(button.value("value", Json::object()).value("action", ""));
      }
    }
    out.push_back(std::move(card));
  }
  return out;
}

class LarkRoadProcess : public ::testing::Test {
 protected:
  LarkRoadProcess()
      : ca(ca_dir.path),
        lark(ca),
        server(tmp.path, {"MIRBEX_LARK_HOST=" + lark.base(), "SSL_CERT_FILE=" + ca.ca_file().string()}) {
    lark.reply("POST /open-apis/auth/v3/tenant_access_token/internal",
               R"({"code":0,"msg":"ok","tenant_access_token":"t-road","expire":7200})");
    lark.reply("GET /open-apis/bot/v3/info",
               R"({"code":0,"msg":"ok","bot":{"app_name":"Road Bot","open_id":"ou_bot"}})");
    lark.reply("POST /callback/ws/endpoint",
               R"({"code":0,"msg":"ok","data":{"URL":")" + lark.ws_base() +
                   R"(/ws?device_id=1&service_id=42","ClientConfig":{"PingInterval":120}}})");
    lark.route("POST /open-apis/im/v1/messages", [this](const ht::RecordedRequest&) {
      std::lock_guard hold(mutex);
      return channel::standin::Reply{
          200, R"({"code":0,"msg":"ok","data":{"message_id":"om_)" + std::to_string(++sent) + R"("}})"};
    });
    for (int i = 1; i <= 40; ++i)
      lark.reply("PATCH /open-apis/im/v1/messages/om_" + std::to_string(i), R"({"code":0,"msg":"ok"})");
    lark.on_ws([this](const ht::RecordedRequest&, ht::ScriptedWsConnection& conn) { line.play(conn); });
  }

  // The cards from index `from` on, once one of them is an update with
  // buttons (the turn's final card); none in time.
  std::optional<std::vector<Card>> final_card_from(std::size_t from) {
    std::optional<std::vector<Card>> out;
    wait_until([&] {
      auto all = cards_of(lark);
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].method == "PATCH" && all[i].buttons) {
          out = std::vector<Card>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
          return true;
        }
      }
      return false;
    });
    return out;
  }

  ~LarkRoadProcess() override { line.release_all(); }

  // The id the stand-in gave the first card sent from index `from` on.
  std::string placeholder_of(std::size_t from) {
    const auto all = cards_of(lark);
    const auto posts_before = std::count_if(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from),
                                            [](const Card& c) { return c.method == "POST"; });
    return "om_" + std::to_string(posts_before + 1);
  }

  // A turn's cards (those from index `from` on): a placeholder sent, then
  // only updates of that one card.
  void expect_card_updated_in_place(const std::vector<Card>& turn, std::size_t from) {
    ASSERT_GE(turn.size(), 2U);
    EXPECT_EQ(turn[0].method, "POST");
    EXPECT_EQ(turn[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_EQ(turn[0].text, "⏳ Thinking...");
    const std::string placeholder = "/open-apis/im/v1/messages/" + placeholder_of(from);
    for (std::size_t i = 1; i < turn.size(); ++i) {
      EXPECT_EQ(turn[i].method, "PATCH") << i << " " << turn[i].text;
      EXPECT_EQ(turn[i].target, placeholder) << i;
    }
  }

  // A provider on the stand-in model service and the chat's agent (and its
  // model, unless `choose_model` is false); the bot enabled and connected.
  void enable_bot(bool choose_model) {
    const auto created = server.send(RequestBuilder::post("/api/providers")
                                         .json(Json{{"platform", "anthropic"},
                                                    {"name", "Stand-in"},
                                                    {"base_url", llm.base_url()},
                                                    {"api_key", "sk-road-key-1234"},
                                                    {"models", {"stand-in-model"}}}
                                                   .dump()));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string provider = json_of(created.body)["data"].value("id", "");
    Json settings{{"assistant.lark.agent", {{"agent_type", "mirbex"}}}};
    if (choose_model)
      settings["assistant.lark.defaultModel"] = {{"id", provider}, {"use_model", "stand-in-model"}};
    const auto prefs = server.send(RequestBuilder::put("/api/settings/client").json(settings.dump()));
    ASSERT_EQ(prefs.status, 200) << prefs.body;
    const auto enabled = server.send(
        RequestBuilder::post("/api/channel/plugins/enable")
            .json(
                R"({"plugin_id":"lark","config":{"credentials":{"app_id":"cli_road","app_secret":"road-secret"}}})"));
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    ASSERT_TRUE(wait_until([&] { return line.open(); })) << chat_plugin_state(server, "lark");
  }

  // (Before the stand-in: its connections use it until they end.)
  StandInLine line;
  common::testing::TempDir ca_dir{"mirbex-lark-road-ca"};
  ht::TestCa ca;
  channel::standin::PlatformStandIn lark;
  common::testing::TempDir tmp{"mirbex-lark-road"};
  engine_agent::testing::StandInLlm llm;
  CoreServer server;
  std::mutex mutex;
  int sent = 0;
};

TEST_F(LarkRoadProcess, ANewUserPairsChatsWithTheEngineAndTheBotSurvivesARestart) {
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(server.start());

  // A provider on the stand-in model service, the chat's agent and model;
  // enabled with its credentials: the bot is read, the long connection opened.
  ASSERT_NO_FATAL_FAILURE(enable_bot(true));
  EXPECT_TRUE(wait_until([&] { return chat_plugin_state(server, "lark") == "running/connected/enabled"; }))
      << chat_plugin_state(server, "lark");
  const auto token = lark.requests_to("/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token[0].body, R"({"app_id":"cli_road","app_secret":"road-secret"})");
  EXPECT_EQ(lark.requests_to("/open-apis/bot/v3/info").at(0).headers.get("authorization"), "Bearer t-road");

  // A stranger's first message: a pairing code in the chat, pending over HTTP.
  line.push(lark_frame(lark_message("1", "hello?")));
  ASSERT_TRUE(wait_until([&] { return !cards_of(lark).empty(); })) << chat_plugin_state(server, "lark");
  const auto welcome = cards_of(lark)[0];
  EXPECT_EQ(welcome.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  const auto pending = json_of(server.send(RequestBuilder::get("/api/channel/pairings")).body)["data"];
  ASSERT_EQ(pending.size(), 1U) << pending.dump();
  const std::string code = pending[0].value("code", "");
  EXPECT_EQ(pending[0].value("platform_user_id", ""), "ou_newcomer");
  ASSERT_EQ(code.size(), 6U);
  EXPECT_NE(welcome.text.find(code), std::string::npos) << welcome.text;
  EXPECT_NE(welcome.text.find("pairing code"), std::string::npos) << welcome.text;
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // The approved user's message: a turn of the built-in engine, its reply a
  // placeholder card updated in place, the last update with buttons.
  engine_agent::testing::ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  const auto before_turn = cards_of(lark).size();
  line.push(lark_frame(lark_message("2", "say hello")));
  const auto turn = final_card_from(before_turn);
  ASSERT_TRUE(turn) << cards_of(lark).size();
  expect_card_updated_in_place(*turn, before_turn);

  // The final card's "New Session" button pressed: a fresh session, told in
  // the chat.
  const auto& pressed = turn->back().actions;
  ASSERT_NE(std::ranges::find(pressed, "system:session.new"), pressed.end()) << pressed.size();
  const auto before_press = cards_of(lark).size();
  line.push(lark_frame(lark_card_press("p1", "system:session.new", placeholder_of(before_turn))));
  ASSERT_TRUE(wait_until([&] { return cards_of(lark).size() > before_press; }));
  const auto told = cards_of(lark)[before_press];
  EXPECT_EQ(told.method, "POST");
  EXPECT_TRUE(told.text.starts_with("New session created.")) << told.text;
  EXPECT_NE(turn->back().text.find("hello from the"), std::string::npos) << turn->back().text;
  EXPECT_NE(turn->back().text.find("engine"), std::string::npos) << turn->back().text;
  EXPECT_EQ(line.acks(), 3);  // every frame was acknowledged

  // A restart: the bot comes back by itself and answers again.
  line.release();
  server.stop();
  ASSERT_TRUE(wait_until([&] { return !line.open(); }));
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(wait_until([&] { return line.connections() == 2 && line.open(); }))
      << chat_plugin_state(server, "lark");
  EXPECT_TRUE(wait_until([&] { return chat_plugin_state(server, "lark") == "running/connected/enabled"; }))
      << chat_plugin_state(server, "lark");
  engine_agent::testing::ScriptedReply again;
  again.text = {"back ", "again"};
  llm.push(again);
  const auto before_again = cards_of(lark).size();
  line.push(lark_frame(lark_message("3", "still there?")));
  const auto second = final_card_from(before_again);
  ASSERT_TRUE(second) << cards_of(lark).size();
  expect_card_updated_in_place(*second, before_again);
  EXPECT_NE(second->back().text.find("back again"), std::string::npos) << second->back().text;

  // Disabled: the long connection closes and the plugin is off.
  line.release();
  const auto disabled =
      server.send(RequestBuilder::post("/api/channel/plugins/disable").json(R"({"plugin_id":"lark"})"));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(wait_until([&] { return !line.open(); }));
  EXPECT_NE(chat_plugin_state(server, "lark").find("/disabled"), std::string::npos)
      << chat_plugin_state(server, "lark");
  const int connections = line.connections();

  // Stopped: nothing of the server is left, and no connection was made again.
  const pid_t pid = server.pid();
  server.stop();
  EXPECT_TRUE(common::testing::wait_process_gone(pid, 10000));
  EXPECT_EQ(line.connections(), connections);
}

// With no model chosen for Lark chats, a paired user's image message is a
// turn of the engine on the desktop's default model, its text naming the
// image: no failed send in the chat.
TEST_F(LarkRoadProcess, AnImageWithNoModelChosenIsATurnOnTheDefaultModel) {
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_NO_FATAL_FAILURE(enable_bot(false));
  line.push(lark_frame(lark_message("1", "hello?")));
  ASSERT_TRUE(wait_until([&] { return !cards_of(lark).empty(); })) << chat_plugin_state(server, "lark");
  const auto pending = json_of(server.send(RequestBuilder::get("/api/channel/pairings")).body)["data"];
  ASSERT_EQ(pending.size(), 1U) << pending.dump();
  const auto approved = server.send(RequestBuilder::post("/api/channel/pairings/approve")
                                        .json(Json{{"code", pending[0].value("code", "")}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;

  engine_agent::testing::ScriptedReply reply;
  reply.text = {"a fine picture"};
  llm.push(reply);
  auto image = lark_message("2", "");
  Json event = json_of(image.payload);
  event["event"]["message"]["message_type"] = "image";
  event["event"]["message"]["content"] = Json{{"image_key", "img_v2_road"}}.dump();
  image.payload = event.dump();
  const auto before = cards_of(lark).size();
  line.push(lark_frame(image));
  const auto turn = final_card_from(before);
  ASSERT_TRUE(turn) << cards_of(lark).size();
  expect_card_updated_in_place(*turn, before);
  EXPECT_NE(turn->back().text.find("a fine picture"), std::string::npos) << turn->back().text;
  for (const auto& card : *turn) EXPECT_EQ(card.text.find("❌"), std::string::npos) << card.text;
  const auto requests = llm.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().body.value("model", ""), "stand-in-model");
  EXPECT_NE(requests.back().body.dump().find("[Image]"), std::string::npos) << requests.back().body.dump();
  line.release_all();
  server.stop();
}

}  // namespace lark_road_process_tests
