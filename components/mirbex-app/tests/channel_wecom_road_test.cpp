// The WeCom bot as a new user meets it, against the real executable: the
// bot's long connection goes to a loopback secure WebSocket stand-in (the
// test CA trusted by the server through SSL_CERT_FILE), the model service is
// the stand-in LLM. Enabled over HTTP, the bot subscribes; an unknown
// sender gets a pairing code, approved over HTTP; a message becomes a turn
// of the built-in engine streamed to the message's callback and closed by
// the last edit; after a restart the bot subscribes and answers again;
// disabled, and the server stops with nothing of it left running.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "support/platform_stand_in.hpp"

namespace channel_wecom_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;
using app::testing::e2e::CoreServer;
using app::testing::e2e::json_of;
using channel::testing::WsServerConn;
using channel::testing::WsStandIn;
using common::testing::wait_until;
using http::testing::RequestBuilder;
namespace ht = http::testing;

// The frame service: a subscription is answered with success, every command
// the bot sends is recorded and acknowledged, and the callbacks a test
// queues go out on the live connection.
class WecomStandIn {
 public:
  WecomStandIn()
      : ca_dir_("mirbex-wecom-road-ca"),
        ca_(ca_dir_.path),
        server_([this](WsServerConn& conn) { serve(conn); }),
        front_(ca_, server_.port()) {}
  ~WecomStandIn() {
    {
      std::lock_guard hold(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
  }

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(front_.port()); }
  std::string ca_file() const { return ca_.ca_file().string(); }

  // A text message from `user` in a one-to-one chat; its callback's req_id.
  std::string say(const std::string& user, const std::string& text) {
    std::string req_id;
    {
      std::lock_guard hold(mutex_);
      const auto n = ++said_;
      req_id = "cb-" + std::to_string(n);
      outgoing_.push_back(Json{{"cmd", "aibot_msg_callback"},
                               {"headers", {{"req_id", req_id}}},
                               {"body",
                                {{"msgid", "msg-" + std::to_string(n)},
                                 {"chatid", user},
                                 {"chattype", "single"},
                                 {"from", {{"userid", user}}},
                                 {"msgtype", "text"},
                                 {"text", {{"content", text}}}}}}
                              .dump());
    }
    wake_.notify_all();
    return req_id;
  }
  std::size_t subscriptions() {
    std::lock_guard hold(mutex_);
    return subscribed_.size();
  }
  std::vector<Json> subscribed() {
    std::lock_guard hold(mutex_);
    return subscribed_;
  }
  // The reply frames (cmd "aibot_respond_msg") to the callback `req_id`.
  std::vector<Json> replies_to(const std::string& req_id) {
    std::lock_guard hold(mutex_);
    std::vector<Json> out;
    for (const auto& frame : received_) {
      if (frame.value("cmd", "") == "aibot_respond_msg" && frame["headers"].value("req_id", "") == req_id)
        out.push_back(frame);
    }
    return out;
  }
  // The markdown messages (cmd "aibot_send_msg") to the one-to-one chat of `user`.
  std::vector<std::string> markdown_to(const std::string& user) {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (const auto& frame : received_) {
      if (frame.value("cmd", "") != "aibot_send_msg") continue;
      const auto& body = frame["body"];
      if (body.value("chatid", "") == user && body.value("chat_type", 0) == 1 &&
          body.value("msgtype", "") == "markdown")
        out.push_back(body["markdown"].value("content", ""));
    }
    return out;
  }
  // The content of the closing stream frame to `req_id` ("" while none).
  std::string finished_reply(const std::string& req_id) {
    for (const auto& frame : replies_to(req_id)) {
      const auto& stream = frame["body"]["stream"];
      if (stream.value("finish", false)) return stream.value("content", "");
    }
    return {};
  }
  std::string all_received() {
    std::lock_guard hold(mutex_);
    std::string out;
    for (const auto& frame : received_) out += frame.dump() + "\n";
    return out;
  }

 private:
  static std::string req_id_of(const Json& frame) {
    if (!frame.is_object() || !frame.contains("headers") || !frame["headers"].is_object()) return {};
    return frame["headers"].value("req_id", "");
  }

  void serve(WsServerConn& conn) {
    const auto first = conn.read_text();
    if (!first) return;
    const auto subscribe = json_of(*first);
    std::size_t generation = 0;
    std::deque<std::string> acks;  // of this connection; guarded by mutex_
    {
      std::lock_guard hold(mutex_);
      subscribed_.push_back(subscribe);
      generation = subscribed_.size();
      live_.insert(generation);
    }
    conn.send_text(
        Json{{"headers", {{"req_id", req_id_of(subscribe)}}}, {"errcode", 0}, {"errmsg", "ok"}}.dump());
    std::atomic<bool> ended{false};
    // One writer: the acknowledgements of this connection's commands, and
    // the queued callbacks while this is the newest open connection (the
    // bot's credential check subscribes on a connection of its own, and one
    // the server left may not have been seen to end yet).
    std::thread sender([&] {
      std::unique_lock hold(mutex_);
      for (;;) {
        const auto latest = [&] { return generation == *live_.rbegin() && !outgoing_.empty(); };
        wake_.wait(hold, [&] { return closing_ || ended.load() || !acks.empty() || latest(); });
        if (closing_ || ended.load()) return;
        auto& from = acks.empty() ? outgoing_ : acks;
        std::string frame = std::move(from.front());
        from.pop_front();
        hold.unlock();
        conn.send_text(frame);
        hold.lock();
      }
    });
    for (;;) {
      auto frame = conn.read();
      if (!frame || frame->opcode == 8) break;
      if (frame->opcode != 1) continue;
      auto json = json_of(frame->payload);
      {
        std::lock_guard hold(mutex_);
        received_.push_back(json);
        acks.push_back(
            Json{{"headers", {{"req_id", req_id_of(json)}}}, {"errcode", 0}, {"errmsg", "ok"}}.dump());
      }
      wake_.notify_all();
    }
    {
      std::lock_guard hold(mutex_);
      live_.erase(generation);
      ended.store(true);
    }
    wake_.notify_all();
    sender.join();
  }

  common::testing::TempDir ca_dir_;
  ht::TestCa ca_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  int said_ = 0;
  std::deque<std::string> outgoing_;
  std::vector<Json> subscribed_;
  std::set<std::size_t> live_;  // the connections still open, by subscription
  std::vector<Json> received_;
  WsStandIn server_;
  ht::TlsFront front_;
};

Json data_of(const ht::Reply& reply) { return json_of(reply.body)["data"]; }

Json wecom_row(const CoreServer& server) {
  for (const auto& row : data_of(server.send(RequestBuilder::get("/api/channel/plugins")))) {
    if (row.value("type", "") == "wecom") return row;
  }
  return {};
}

TEST(ChannelWecomRoad, EnablePairingStreamedTurnRestartDisableAndStop) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp{"mirbex-wecom-road"};
  WecomStandIn wecom;
  engine_agent::testing::StandInLlm llm;
  CoreServer server(tmp.path, {"MIRBEX_WECOM_WS_URL=" + wecom.url(), "SSL_CERT_FILE=" + wecom.ca_file()});
  ASSERT_NO_FATAL_FAILURE(server.start());

  const auto created = server.send(RequestBuilder::post("/api/providers")
                                       .json(Json{{"platform", "openai"},
                                                  {"name", "Stand-in"},
                                                  {"base_url", llm.base_url() + "/v1"},
                                                  {"api_key", "sk-stand-in-0123456789"},
                                                  {"models", {"stand-in-model"}}}
                                                 .dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string provider = data_of(created).value("id", "");
  const auto prefs = server.send(
      RequestBuilder::put("/api/settings/client")
          .json(Json{{"assistant.wecom.agent", {{"agent_type", "mirbex"}}},
                     {"assistant.wecom.defaultModel", {{"id", provider}, {"use_model", "stand-in-model"}}}}
                    .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;

  // Enabled with the bot's id and secret, the bot subscribes with them:
  // once to check them, then on its long connection.
  const auto enabled =
      server.send(RequestBuilder::post("/api/channel/plugins/enable")
                      .json(Json{{"plugin_id", "wecom"},
                                 {"config", {{"credentials", {{"bot_id", "bot-7"}, {"secret", "s3cret"}}}}}}
                                .dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(data_of(enabled).value("success", false)) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return wecom.subscriptions() >= 2; }, 60s));
  for (const auto& subscribe : wecom.subscribed()) {
    EXPECT_EQ(subscribe.value("cmd", ""), "aibot_subscribe");
    EXPECT_EQ(subscribe["body"], (Json{{"bot_id", "bot-7"}, {"secret", "s3cret"}}));
  }
  EXPECT_TRUE(wecom_row(server).value("enabled", false));

  // An unknown sender's first message gets a pairing code (a message with
  // buttons: markdown to the chat).
  const std::string user = "zhangsan";
  wecom.say(user, "hello?");
  ASSERT_TRUE(wait_until([&] { return !wecom.markdown_to(user).empty(); }, 60s)) << wecom.all_received();
  const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
  ASSERT_EQ(pending.size(), 1U) << pending.dump();
  const std::string code = pending[0].value("code", "");
  EXPECT_EQ(pending[0].value("platform_user_id", ""), user);
  const auto welcome = wecom.markdown_to(user)[0];
  EXPECT_TRUE(welcome.starts_with("Welcome! To use this bot, you need authorization.")) << welcome;
  EXPECT_NE(welcome.find(code), std::string::npos) << welcome;
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(data_of(approved).value("success", false)) << approved.body;

  // A turn: streamed to the message's callback, closed by the last edit.
  engine_agent::testing::ScriptedReply reply;
  reply.text = {"hello ", "from the ", "engine"};
  llm.push(reply);
  const auto ask = wecom.say(user, "say hello");
  ASSERT_TRUE(wait_until([&] { return !wecom.finished_reply(ask).empty(); }, 60s)) << wecom.all_received();
  EXPECT_TRUE(wecom.finished_reply(ask).starts_with("hello from the engine")) << wecom.finished_reply(ask);
  const auto frames = wecom.replies_to(ask);
  ASSERT_GE(frames.size(), 2U);
  EXPECT_EQ(frames[0]["body"]["stream"].value("content", ""), "⏳ Thinking...");
  EXPECT_FALSE(frames[0]["body"]["stream"].value("finish", true));
  for (const auto& frame : frames) {
    EXPECT_EQ(frame["body"].value("msgtype", ""), "stream");
    EXPECT_EQ(frame["body"]["stream"].value("id", ""), frames[0]["body"]["stream"].value("id", "-"));
  }
  EXPECT_TRUE(frames.back()["body"]["stream"].value("finish", false)) << wecom.all_received();

  // A restart restores the bot: it subscribes again and answers.
  server.stop();
  const auto before = wecom.subscriptions();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(wait_until([&] { return wecom.subscriptions() >= before + 2; }, 60s));
  engine_agent::testing::ScriptedReply again;
  again.text = {"back ", "again"};
  llm.push(again);
  const auto later = wecom.say(user, "still there?");
  ASSERT_TRUE(wait_until([&] { return !wecom.finished_reply(later).empty(); }, 60s))
      << wecom.all_received() << app::testing::backend_log_text(server.data() / "logs");
  EXPECT_TRUE(wecom.finished_reply(later).starts_with("back again")) << wecom.finished_reply(later);

  const auto disabled = server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", "wecom"}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  ASSERT_TRUE(data_of(disabled).value("success", false)) << disabled.body;
  EXPECT_FALSE(wecom_row(server).value("enabled", true));
  const pid_t pid = server.pid();
  server.stop();
  EXPECT_TRUE(CoreServer::descendants(pid).empty());
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace channel_wecom_road_tests
