// The Weixin bot as a new user meets it, against the real executable: the
// bot API and its QR-login endpoints are a loopback HTTPS stand-in (the test
// CA trusted by the server through SSL_CERT_FILE), the model service the
// stand-in LLM. The QR login over the login route gives the credentials the
// bot is enabled with; an unknown sender gets a pairing code, approved over
// HTTP; a message becomes a turn of the built-in engine whose reply is sent
// back; after a restart the bot polls and answers again; disabled, and the
// server stops with nothing of it left running.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversation_e2e.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace channel_weixin_road_tests {

using namespace mirbex;
using namespace std::chrono_literals;
using app::testing::e2e::CoreServer;
using app::testing::e2e::json_of;
using common::testing::wait_until;
using http::testing::RequestBuilder;
namespace ht = http::testing;

std::string path_of(const ht::RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

std::string json_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// The Weixin bot API on 127.0.0.1 over TLS: the QR login (scanned on the
// first status poll, confirmed on the next), a long poll that hands out the
// messages a test queues (an empty answer after a while, as the platform's
// own long poll does), and sends that are recorded and accepted.
class WeixinStandIn {
 public:
  static constexpr const char* kAccount = "bot-acc-1@im.bot";
  static constexpr const char* kToken = "bot-token-secret";

  WeixinStandIn()
      : ca_dir_("mirbex-weixin-road-ca"),
        ca_(ca_dir_.path),
        server_([this](const ht::RecordedRequest& r, ht::ScriptedConnection& conn) { answer(r, conn); }),
        front_(ca_, server_.port()) {}
  ~WeixinStandIn() {
    {
      std::lock_guard hold(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
  }

  std::string base() const { return front_.base(); }
  std::string ca_file() const { return ca_.ca_file().string(); }

  // A text from `user` the next poll hands out.
  void say(const std::string& user, const std::string& text) {
    {
      std::lock_guard hold(mutex_);
      const auto n = ++said_;
      Json message{{"from_user_id", user},
                   {"context_token", "ctx-" + std::to_string(n)},
                   {"msg_id", "msg-" + std::to_string(n)},
                   {"message_type", 1},
                   {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", text}}}}})}};
      queued_.push_back(std::move(message));
    }
    wake_.notify_all();
  }

  std::vector<ht::RecordedRequest> requests(std::string_view path) const {
    std::vector<ht::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (path_of(r) == path) out.push_back(r);
    }
    return out;
  }
  // The texts sent to `user`, in order.
  std::vector<std::string> texts_to(const std::string& user) const {
    std::vector<std::string> out;
    for (auto& r : requests("/ilink/bot/sendmessage")) {
      const auto body = json_of(r.body);
      if (body["msg"].value("to_user_id", "") != user) continue;
      for (const auto& item : body["msg"]["item_list"]) {
        if (item.contains("text_item")) out.push_back(item["text_item"].value("text", ""));
      }
    }
    return out;
  }

 private:
  void answer(const ht::RecordedRequest& r, ht::ScriptedConnection& conn) {
    const auto path = path_of(r);
    if (path == "/ilink/bot/get_bot_qrcode") {
      conn.send(json_reply(R"({"qrcode":"ticket-1","qrcode_img_content":"https://qr.example/ticket-1"})"));
    } else if (path == "/ilink/bot/get_qrcode_status") {
      const bool first = status_polls_++ == 0;
      conn.send(json_reply(first ? std::string(R"({"status":"scaned"})")
                                 : Json{{"status", "confirmed"},
                                        {"ilink_bot_id", kAccount},
                                        {"bot_token", kToken},
                                        {"baseurl", base()}}
                                       .dump()));
    } else if (path == "/ilink/bot/getupdates" &&
               r.headers.get("authorization") != std::string("Bearer ") + kToken) {
      // A token the service no longer accepts.
      conn.send(json_reply(R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})"));
    } else if (path == "/ilink/bot/getupdates") {
      std::unique_lock hold(mutex_);
      wake_.wait_for(hold, 2s, [&] { return closing_ || !queued_.empty(); });
      Json reply{{"ret", 0}, {"get_updates_buf", "cursor-" + std::to_string(said_)}};
      reply["msgs"] = Json::array();
      while (!queued_.empty()) {
        reply["msgs"].push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      hold.unlock();
      conn.send(json_reply(reply.dump()));
    } else {
      conn.send(json_reply(R"({"ret":0})"));
    }
  }

  common::testing::TempDir ca_dir_;
  ht::TestCa ca_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  int said_ = 0;
  std::deque<Json> queued_;
  std::atomic<int> status_polls_{0};
  ht::ScriptedServer server_;
  ht::TlsFront front_;
};

// GET /api/channel/weixin/login read as a client reads server-sent events,
// until the stream ends (after its last event); the whole text.
std::string read_login_stream(unsigned short port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  const std::string request =
      "GET /api/channel/weixin/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAccept: text/event-stream\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return all;
}

// The data of the first event `name` in a server-sent event text.
Json event_data(const std::string& stream, const std::string& name) {
  const auto at = stream.find("event: " + name + "\ndata: ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 14;
  return json_of(stream.substr(from, stream.find('\n', from) - from));
}

Json data_of(const ht::Reply& reply) { return json_of(reply.body)["data"]; }

// The row of the Weixin bot in GET /api/channel/plugins.
Json weixin_row(const CoreServer& server) {
  const auto reply = server.send(RequestBuilder::get("/api/channel/plugins"));
  for (const auto& row : data_of(reply)) {
    if (row.value("type", "") == "weixin") return row;
  }
  return {};
}

bool has_text(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(ChannelWeixinRoad, QrLoginEnablePairingTurnRestartDisableAndStop) {
  ::signal(SIGPIPE, SIG_IGN);
  common::testing::TempDir tmp{"mirbex-weixin-road"};
  WeixinStandIn weixin;
  engine_agent::testing::StandInLlm llm;
  CoreServer server(
      tmp.path, {"MIRBEX_WEIXIN_API_URL=" + weixin.base(), "MIRBEX_WEIXIN_CDN_URL=" + weixin.base() + "/c2c",
                 "SSL_CERT_FILE=" + weixin.ca_file()});
  ASSERT_NO_FATAL_FAILURE(server.start());

  // A provider on the stand-in model service, and the bot's agent and model.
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
          .json(Json{{"assistant.weixin.agent", {{"agent_type", "mirbex"}}},
                     {"assistant.weixin.defaultModel", {{"id", provider}, {"use_model", "stand-in-model"}}}}
                    .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;

  // The QR login: the code, its scan, then the bot's credentials.
  const auto stream = read_login_stream(server.port(), CoreServer::token_of());
  ASSERT_NE(stream.find("text/event-stream"), std::string::npos) << stream;
  const auto qr_at = stream.find("event: qr\n");
  const auto scanned_at = stream.find("event: scanned\n");
  const auto done_at = stream.find("event: done\n");
  ASSERT_NE(done_at, std::string::npos) << stream;
  EXPECT_LT(qr_at, scanned_at);
  EXPECT_LT(scanned_at, done_at);
  EXPECT_EQ(event_data(stream, "qr")["qrcodeData"], "https://qr.example/ticket-1");
  const auto done = event_data(stream, "done");
  ASSERT_EQ(done.value("accountId", ""), WeixinStandIn::kAccount) << stream;
  EXPECT_EQ(done.value("botToken", ""), WeixinStandIn::kToken);
  EXPECT_EQ(done.value("baseUrl", ""), weixin.base());
  EXPECT_EQ(weixin.requests("/ilink/bot/get_qrcode_status").size(), 2U);

  // Enabled with them, the bot polls the API with its token.
  const auto enabled = server.send(RequestBuilder::post("/api/channel/plugins/enable")
                                       .json(Json{{"plugin_id", "weixin"},
                                                  {"config",
                                                   {{"credentials",
                                                     {{"account_id", done["accountId"]},
                                                      {"bot_token", done["botToken"]},
                                                      {"baseUrl", done["baseUrl"]}}}}}}
                                                 .dump()));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(data_of(enabled).value("success", false)) << enabled.body;
  ASSERT_TRUE(wait_until([&] { return !weixin.requests("/ilink/bot/getupdates").empty(); }, 60s));
  const auto first_poll = weixin.requests("/ilink/bot/getupdates").front();
  EXPECT_EQ(first_poll.headers.get("authorization"), std::string("Bearer ") + WeixinStandIn::kToken);
  const auto row = weixin_row(server);
  EXPECT_TRUE(row.value("enabled", false)) << row.dump();
  EXPECT_TRUE(row.value("has_token", false)) << row.dump();

  // An unknown sender's first message gets a pairing code, approved over HTTP.
  const std::string user = "wxid_newuser01";
  weixin.say(user, "hello?");
  ASSERT_TRUE(wait_until([&] { return !weixin.texts_to(user).empty(); }, 60s));
  const auto pending = data_of(server.send(RequestBuilder::get("/api/channel/pairings")));
  ASSERT_EQ(pending.size(), 1U) << pending.dump();
  const std::string code = pending[0].value("code", "");
  EXPECT_EQ(pending[0].value("platform_user_id", ""), user);
  EXPECT_TRUE(has_text(weixin.texts_to(user), code)) << weixin.texts_to(user)[0];
  const auto approved =
      server.send(RequestBuilder::post("/api/channel/pairings/approve").json(Json{{"code", code}}.dump()));
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(data_of(approved).value("success", false)) << approved.body;
  EXPECT_EQ(data_of(approved).value("message", ""), "Pairing approved") << approved.body;
  EXPECT_EQ(data_of(server.send(RequestBuilder::get("/api/channel/users"))).size(), 1U);

  // A message is a turn of the built-in engine; its reply is sent to the chat.
  engine_agent::testing::ScriptedReply reply;
  reply.text = {"hello ", "from the ", "engine"};
  llm.push(reply);
  weixin.say(user, "say hello");
  ASSERT_TRUE(wait_until([&] { return has_text(weixin.texts_to(user), "hello from the engine"); }, 60s))
      << weixin.texts_to(user).size();
  for (const auto& send : weixin.requests("/ilink/bot/sendmessage")) {
    EXPECT_EQ(send.headers.get("authorization"), std::string("Bearer ") + WeixinStandIn::kToken);
  }

  // A restart restores the bot: it polls again and answers the paired user.
  server.stop();
  const auto polls_before = weixin.requests("/ilink/bot/getupdates").size();
  ASSERT_NO_FATAL_FAILURE(server.start());
  ASSERT_TRUE(
      wait_until([&] { return weixin.requests("/ilink/bot/getupdates").size() > polls_before; }, 60s));
  // (with the token it was enabled with, read back from its sealed row)
  EXPECT_EQ(weixin.requests("/ilink/bot/getupdates").back().headers.get("authorization"),
            std::string("Bearer ") + WeixinStandIn::kToken);
  engine_agent::testing::ScriptedReply again;
  again.text = {"back ", "again"};
  llm.push(again);
  weixin.say(user, "still there?");
  ASSERT_TRUE(wait_until([&] { return has_text(weixin.texts_to(user), "back again"); }, 60s))
      << weixin.texts_to(user).size();

  // A token the service refuses: the bot stops polling and its row says why.
  const auto refused = server.send(RequestBuilder::post("/api/channel/plugins/enable")
                                       .json(Json{{"plugin_id", "weixin"},
                                                  {"config",
                                                   {{"credentials",
                                                     {{"account_id", done["accountId"]},
                                                      {"bot_token", "expired-token"},
                                                      {"baseUrl", done["baseUrl"]}}}}}}
                                                 .dump()));
  ASSERT_EQ(refused.status, 200) << refused.body;
  Json in_error;
  EXPECT_TRUE(wait_until(
      [&] {
        in_error = weixin_row(server);
        return in_error.value("status", "") == "error";
      },
      60s))
      << in_error.dump();
  EXPECT_EQ(in_error.value("last_error", ""),
            "WeChat bot token refused: getupdates errcode -14: session timeout");

  // Disabled: the row says so; the server then stops with nothing left.
  const auto disabled = server.send(
      RequestBuilder::post("/api/channel/plugins/disable").json(Json{{"plugin_id", "weixin"}}.dump()));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  ASSERT_TRUE(data_of(disabled).value("success", false)) << disabled.body;
  const auto off = weixin_row(server);
  EXPECT_FALSE(off.value("enabled", true)) << off.dump();
  // Each answer went out once, in order, besides the notice a slow turn gets.
  std::vector<std::string> answers;
  for (const auto& t : weixin.texts_to(user)) {
    if (t != "🤔 正在处理,请稍候…") answers.push_back(t);
  }
  ASSERT_EQ(answers.size(), 3U);
  EXPECT_TRUE(answers[0].starts_with("Welcome! To use this bot, you need authorization.")) << answers[0];
  EXPECT_EQ(answers[1], "hello from the engine");
  EXPECT_EQ(answers[2], "back again");
  const pid_t pid = server.pid();
  server.stop();
  EXPECT_TRUE(CoreServer::descendants(pid).empty());
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace channel_weixin_road_tests
