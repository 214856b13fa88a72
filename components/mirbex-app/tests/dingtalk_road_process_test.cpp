// A DingTalk bot tried as a new user would, against the real mirbex-core
// executable: the DingTalk host points at a loopback stand-in of the
// DingTalk open platform (HTTP API and stream WebSocket, both behind TLS
// with a test CA the child trusts through SSL_CERT_FILE), the model
// provider at the stand-in model service. Over the server's HTTP API: a
// provider, the chat's agent and model, the plugin enabled with its
// credentials; in the chat: a pairing code, its approval over HTTP, a
// message whose reply is an AI card streamed and finalised with its
// buttons, whose "New Session" button starts a fresh session; a restart
// restores the bot; disabling it closes the stream; stopping leaves no
// process.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chat_road_line.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "platform_standin.hpp"

namespace dingtalk_road_process_tests {

using namespace mirbex;
using namespace mirbex::app::testing::e2e;
using namespace std::chrono_literals;
namespace ht = http::testing;
using common::testing::wait_until;

// A one-to-one chat message of the newcomer.
Json dt_message(const std::string& n, const std::string& text) {
  return Json{{"conversationId", "cid-1"},   {"msgId", "msg-" + n},     {"msgtype", "text"},
              {"text", {{"content", text}}}, {"senderId", "u-new"},     {"senderStaffId", "staff-new"},
              {"senderNick", "Newcomer"},    {"conversationType", "1"}, {"createAt", 1700000002999}};
}

// A CALLBACK frame of `topic` carrying `data`; the client acknowledges it
// with its message id.
LineFrame dt_callback(const std::string& topic, const std::string& message_id, const Json& data) {
  Json frame{{"type", "CALLBACK"},
             {"headers", {{"topic", topic}, {"messageId", message_id}, {"contentType", "application/json"}}},
             {"data", data.dump()}};
  return {frame.dump(), false, [message_id](const StandInLine::Msg& m) {
            if (m.kind != StandInLine::Msg::Kind::Text) return false;
            const Json ack = json_of(m.data);
            return ack.value("code", 0) == 200 &&
                   ack.value("headers", Json::object()).value("messageId", "") == message_id;
          }};
}

constexpr const char* kMessageTopic = "/v1.0/im/bot/messages/get";

// The AI card writes of the stand-in, in order: what each carried.
struct CardWrite {
  std::string method;
  std::string path;
  Json body;
};

std::vector<CardWrite> card_writes(const channel::standin::PlatformStandIn& dt) {
  std::vector<CardWrite> out;
  for (const auto& req : dt.requests()) {
    const auto path = req.target.substr(0, req.target.find('?'));
    if (!path.starts_with("/v1.0/card/") && !path.starts_with("/v1.0/robot/")) continue;
    out.push_back({req.method, path, json_of(req.body)});
  }
  return out;
}

// The text all card writes and robot messages carry, for finding a line.
std::string all_card_text(const channel::standin::PlatformStandIn& dt) {
  std::string out;
  for (const auto& w : card_writes(dt)) out += w.body.dump() + "\n";
  return out;
}

class DingtalkRoadProcess : public ::testing::Test {
 protected:
  DingtalkRoadProcess()
      : ca(ca_dir.path),
        dt(ca),
        server(tmp.path, {"MIRBEX_DINGTALK_HOST=" + dt.base(), "SSL_CERT_FILE=" + ca.ca_file().string()}) {
    dt.reply("POST /v1.0/oauth2/accessToken", R"({"accessToken":"dt-road","expireIn":7200})");
    dt.reply("POST /v1.0/im/robot/info", R"({"nick":"Road Bot","robotUserId":"robot-1"})");
    dt.reply("POST /v1.0/gateway/connections/open",
             R"({"endpoint":")" + dt.ws_base() + R"(/connect","ticket":"tk-road"})");
    dt.reply("POST /v1.0/card/instances", R"({"success":true})");
    dt.reply("POST /v1.0/card/instances/deliver", R"({"success":true,"result":[]})");
    dt.reply("PUT /v1.0/card/instances", R"({"success":true})");
    dt.reply("PUT /v1.0/card/streaming", R"({"success":true})");
    dt.reply("POST /v1.0/robot/groupMessages/send", R"({"processQueryKey":"pq-1"})");
    dt.reply("POST /v1.0/robot/oToMessages/batchSend", R"({"processQueryKey":"pq-2"})");
    dt.on_ws([this](const ht::RecordedRequest&, ht::ScriptedWsConnection& conn) { line.play(conn); });
  }
  ~DingtalkRoadProcess() override { line.release_all(); }

  // The final update of an AI card (flowStatus "3") among the writes from
  // index `from` on, once there is one.
  std::optional<CardWrite> finalised_from(std::size_t from) {
    std::optional<CardWrite> out;
    wait_until([&] {
      const auto all = card_writes(dt);
      for (std::size_t i = from; i < all.size(); ++i) {
        const auto params =
            all[i].body.value("cardData", Json::object()).value("cardParamMap", Json::object());
        if (all[i].method == "PUT" && all[i].path == "/v1.0/card/instances" &&
            params.value("flowStatus", "") == "3") {
          out = all[i];
          return true;
        }
      }
      return false;
    });
    return out;
  }

  // A turn's card (writes from index `from` on): created in progress,
  // delivered to the newcomer, streamed, finalised; its track id.
  std::string expect_streamed_card(std::size_t from, const CardWrite& final_write) {
    const auto all = card_writes(dt);
    const std::string track = final_write.body.value("outTrackId", "");
    EXPECT_FALSE(track.empty());
    bool created = false, delivered = false, streamed = false;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].body.value("outTrackId", "") != track) continue;
      if (all[i].method == "POST" && all[i].path == "/v1.0/card/instances") created = true;
      if (all[i].path == "/v1.0/card/instances/deliver") {
        delivered = true;
        EXPECT_EQ(all[i].body.value("openSpaceId", ""), "dtv1.card//IM_ROBOT.staff-new");
      }
      if (all[i].path == "/v1.0/card/streaming") streamed = true;
    }
    EXPECT_TRUE(created && delivered && streamed) << all_card_text(dt);
    return track;
  }

  // (Before the stand-in: its connections use it until they end.)
  StandInLine line;
  common::testing::TempDir ca_dir{"mirbex-dingtalk-road-ca"};
  ht::TestCa ca;
  channel::standin::PlatformStandIn dt;
  common::testing::TempDir tmp{"mirbex-dingtalk-road"};
  engine_agent::testing::StandInLlm llm;
  CoreServer server;
};

TEST_F(DingtalkRoadProcess, ANewUserPairsChatsWithTheEngineAndTheBotSurvivesARestart) {
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_NO_FATAL_FAILURE(server.start());

  // A provider on the stand-in model service, and the chat's agent and model.
  const auto created = server.send(RequestBuilder::post("/api/providers")
                                       .json(Json{{"platform", "anthropic"},
                                                  {"name", "Stand-in"},
                                                  {"base_url", llm.base_url()},
                                                  {"api_key", "sk-road-key-1234"},
                                                  {"models", {"stand-in-model"}}}
                                                 .dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string provider = json_of(created.body)["data"].value("id", "");
  const auto prefs = server.send(
      RequestBuilder::put("/api/settings/client")
          .json(Json{{"assistant.dingtalk.agent", {{"agent_type", "mirbex"}}},
                     {"assistant.dingtalk.defaultModel", {{"id", provider}, {"use_model", "stand-in-model"}}}}
                    .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;

  // Enabled with its credentials: the bot is read, the stream registered
  // and opened.
  const auto enabled = server.send(RequestBuilder::post("/api/channel/plugins/enable")
                                       .json(R"({"plugin_id":"dingtalk","config":{"credentials":)"
                                             R"({"client_id":"ding-road","client_secret":"road-secret"}}})"));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return line.open(); })) << chat_plugin_state(server, "dingtalk");
  EXPECT_TRUE(wait_until([&] {
    return chat_plugin_state(server, "dingtalk") == "running/connected/enabled";
  })) << chat_plugin_state(server, "dingtalk");
  const auto opened = dt.ws_requests();
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].target, "/connect?ticket=tk-road");
  const auto registered = dt.requests_to("/v1.0/gateway/connections/open");
  ASSERT_EQ(registered.size(), 1U);
  EXPECT_NE(registered[0].body.find(R"("clientId":"ding-road")"), std::string::npos) << registered[0].body;

  // A stranger's first message: a pairing code in the chat, pending over HTTP.
  line.push(dt_callback(kMessageTopic, "cb-1", dt_message("1", "hello?")));
  const auto pending_code = [&] {
    const Json pending = json_of(server.send(RequestBuilder::get("/api/channel/pairings")).body)["data"];
    return pending.size() == 1 ? pending[0].value("code", "") : std::string();
  };
  ASSERT_TRUE(wait_until([&] { return !pending_code().empty(); }));
  const std::string code = pending_code();
  ASSERT_EQ(code.size(), 6U);
  EXPECT_EQ(json_of(server.send(RequestBuilder::get("/api/channel/pairings")).body)["data"][0].value(
                "platform_user_id", ""),
            "staff-new");
  ASSERT_TRUE(wait_until([&] { return all_card_text(dt).find(code) != std::string::npos; }))
      << all_card_text(dt);
  EXPECT_NE(all_card_text(dt).find("pairing code"), std::string::npos) << all_card_text(dt);
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // The approved user's message: a turn of the built-in engine, its reply an
  // AI card streamed and finalised with its buttons.
  engine_agent::testing::ScriptedReply reply;
  reply.text = {"hello ", "from the ", "**engine**"};
  llm.push(reply);
  const auto before_turn = card_writes(dt).size();
  line.push(dt_callback(kMessageTopic, "cb-2", dt_message("2", "say hello")));
  const auto finished = finalised_from(before_turn);
  ASSERT_TRUE(finished) << all_card_text(dt);
  const auto track = expect_streamed_card(before_turn, *finished);
  const auto params = finished->body["cardData"]["cardParamMap"];
  EXPECT_NE(params.value("msgContent", "").find("hello from the"), std::string::npos) << params.dump();
  std::vector<std::string> buttons;
  for (const auto& b : params.value("actions", Json::array())) buttons.push_back(b.value("action", ""));
  ASSERT_NE(std::ranges::find(buttons, "system:session.new"), buttons.end()) << params.dump();

  // Its "New Session" button pressed: a fresh session, told in the chat.
  const auto before_press = card_writes(dt).size();
  line.push(dt_callback("/v1.0/card/instances/callback", "cb-3",
                        Json{{"userId", "staff-new"},
                             {"outTrackId", track},
                             {"content", Json{{"action", "system:session.new"}}.dump()}}));
  ASSERT_TRUE(wait_until([&] {
    const auto all = card_writes(dt);
    for (std::size_t i = before_press; i < all.size(); ++i)
      if (all[i].body.dump().find("New session created.") != std::string::npos) return true;
    return false;
  })) << all_card_text(dt);
  EXPECT_EQ(line.acks(), 3);  // every callback was acknowledged

  // A restart: the bot comes back by itself and answers again.
  line.release();
  server.stop();
  ASSERT_TRUE(wait_until([&] { return !line.open(); }));
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(wait_until([&] { return line.connections() == 2 && line.open(); }))
      << chat_plugin_state(server, "dingtalk");
  EXPECT_TRUE(wait_until([&] {
    return chat_plugin_state(server, "dingtalk") == "running/connected/enabled";
  })) << chat_plugin_state(server, "dingtalk");
  engine_agent::testing::ScriptedReply again;
  again.text = {"back ", "again"};
  llm.push(again);
  const auto before_again = card_writes(dt).size();
  line.push(dt_callback(kMessageTopic, "cb-4", dt_message("4", "still there?")));
  const auto second = finalised_from(before_again);
  ASSERT_TRUE(second) << all_card_text(dt);
  expect_streamed_card(before_again, *second);
  EXPECT_NE(second->body["cardData"]["cardParamMap"].value("msgContent", "").find("back again"),
            std::string::npos)
      << second->body.dump();

  // Disabled: the stream closes and the plugin is off.
  line.release();
  const auto disabled =
      server.send(RequestBuilder::post("/api/channel/plugins/disable").json(R"({"plugin_id":"dingtalk"})"));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(wait_until([&] { return !line.open(); }));
  EXPECT_NE(chat_plugin_state(server, "dingtalk").find("/disabled"), std::string::npos)
      << chat_plugin_state(server, "dingtalk");
  const int connections = line.connections();

  // Stopped: nothing of the server is left, and no stream was opened again.
  const pid_t pid = server.pid();
  server.stop();
  EXPECT_TRUE(common::testing::wait_process_gone(pid, 10000));
  EXPECT_EQ(line.connections(), connections);
}

}  // namespace dingtalk_road_process_tests
