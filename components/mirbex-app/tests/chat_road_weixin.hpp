#pragma once
// The Weixin row of the chat roads: the bot API and its QR-login endpoints
// are an HTTPS stand-in reached through MIRBEX_WEIXIN_API_URL. The QR login
// over the login route gives the credentials the bot is enabled with; the
// bot long-polls with its token; a reply is sent back whole; a token the
// service refuses stops the bot with the reason.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chat_road.hpp"
#include "mirbex/http/testing/scripted_server.hpp"
#include "mirbex/http/testing/tls_front.hpp"

namespace mirbex::app::testing::e2e::weixin {

namespace ht = http::testing;

inline std::string path_of(const ht::RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

inline std::string json_reply(const std::string& body, bool keep = false) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + (keep ? "\r\n\r\n" : "\r\nconnection: close\r\n\r\n") + body;
}

// A server error of the bot API: its JSON error (HTTP 500), or a gateway's
// HTML page (HTTP 502).
inline std::string server_error(bool html) {
  const std::string body = html ? "<html><head><title>502 Bad Gateway</title></head><body>502 Bad "
                                  "Gateway</body></html>"
                                : R"({"ret":-1,"errcode":-1,"errmsg":"system error"})";
  return std::string(html ? "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/html"
                          : "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json") +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// The Weixin bot API on 127.0.0.1 over TLS: the QR login (scanned on the
// first status poll, confirmed on the next), a long poll that hands out the
// messages a test queues (an empty answer after a while, as the platform's
// own long poll does), and sends that are recorded and accepted.
class WeixinStandIn {
 public:
  static constexpr const char* kAccount = "bot-acc-1@im.bot";
  static constexpr const char* kToken = "bot-token-secret";
  // A second account of the same service, logged in with its own token.
  static constexpr const char* kOtherAccount = "bot-acc-2@im.bot";
  static constexpr const char* kOtherToken = "bot-token-other";

  explicit WeixinStandIn(const fs::path& ca_dir)
      : ca_(ca_dir),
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

  // A message as given, handed out by the next poll.
  void say_raw(Json message) {
    {
      std::lock_guard hold(mutex_);
      queued_.push_back(std::move(message));
    }
    wake_.notify_all();
  }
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

  // The connections stay open for the bot's next requests, as the
  // platform's servers keep them (by default each answer closes its
  // connection, so each call opens and secures one anew).
  void keep_connections() { keep_.store(true); }
  // The faults of the sends (FaultPlan; the verb "sendmessage", each send a
  // reply's), each answered in the bot API's words and kept as refused: a
  // storm, a send down or a failed one by turns its JSON server error and a
  // gateway's HTML page, a refused one -14 (the session expired, as the
  // service answers a token it no longer takes), a rate limit over the
  // frequency limit (its non-zero ret and errcode, no retry time).
  channel::testing::FaultPlan& faults() { return faults_; }
  // The next `times` sends are refused as over the frequency limit.
  void refuse_sends(int times) { faults_.rate_limit("sendmessage", times, 0); }
  // While set, every send is refused so.
  void limit_sends(bool limit) {
    faults_.rate_limit("sendmessage", limit ? std::numeric_limits<int>::max() : 0, 0);
  }
  // While set, every send is answered -14.
  void expire_sends(bool expire) { faults_.refuse_finals(expire); }
  void storm(std::chrono::milliseconds length, int at_least = 0) {
    faults_.storm({"sendmessage"}, length, at_least);
  }
  // Every send is answered `late` after it came (zero: at once), as a
  // platform under load answers; the QR login's endpoints answer at once.
  void answer_sends_late(std::chrono::milliseconds late) { late_ms_.store(late.count()); }
  int storm_answered() const { return faults_.storm_answered(); }
  // The sends the service accepted: those judged and not refused (a send is
  // recorded as it comes, a moment before it is judged: until then it is
  // neither, or a reader would take a send about to be refused for one
  // taken).
  std::vector<ht::RecordedRequest> sends() const {
    auto out = requests("/ilink/bot/sendmessage");
    std::lock_guard hold(mutex_);
    std::erase_if(out, [&](const ht::RecordedRequest& r) {
      return !judged_.contains(r.body) || refused_.contains(r.body);
    });
    return out;
  }
  // The context token of the latest message said ("ctx-<n>").
  std::string latest_context() const {
    std::lock_guard hold(mutex_);
    return "ctx-" + std::to_string(said_);
  }
  // Every text send in the order it came: to whom, what, with which context
  // token, whether it was refused, and the bot token it came with.
  struct Send {
    std::string to;
    std::string text;
    std::string context;
    bool refused = false;
    std::string token;
  };
  std::vector<Send> sends_in_order() const {
    const auto all = requests("/ilink/bot/sendmessage");
    std::lock_guard hold(mutex_);
    std::vector<Send> out;
    for (const auto& r : all) {
      if (!judged_.contains(r.body)) continue;  // (not yet told taken or refused)
      const auto body = json_of(r.body);
      for (const auto& item : body["msg"]["item_list"])
        if (item.contains("text_item"))
          out.push_back({body["msg"].value("to_user_id", ""), item["text_item"].value("text", ""),
                         body["msg"].value("context_token", ""), refused_.contains(r.body), token_of(r)});
    }
    return out;
  }
  std::vector<ht::RecordedRequest> requests(std::string_view path) const {
    std::vector<ht::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (path_of(r) == path) out.push_back(r);
    }
    return out;
  }
  // The texts sent, in order, each with the user it went to.
  std::vector<std::pair<std::string, std::string>> texts() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : sends()) {
      const auto body = json_of(r.body);
      for (const auto& item : body["msg"]["item_list"])
        if (item.contains("text_item"))
          out.emplace_back(body["msg"].value("to_user_id", ""), item["text_item"].value("text", ""));
    }
    return out;
  }
  // The texts sent to `user`, in order.
  std::vector<std::string> texts_to(const std::string& user) const {
    std::vector<std::string> out;
    for (auto& r : sends()) {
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
    const bool keep = keep_.load();
    // (A send's fault is judged as it comes, so that one answered late
    // counts as refused from then on.)
    const auto fault = path == "/ilink/bot/sendmessage" ? take_fault(r.body) : std::nullopt;
    if (const auto late = std::chrono::milliseconds(late_ms_.load());
        path == "/ilink/bot/sendmessage" && late.count() > 0) {
      std::unique_lock hold(mutex_);
      wake_.wait_for(hold, late, [&] { return closing_; });
    }
    if (path == "/ilink/bot/get_bot_qrcode") {
      conn.send(
          json_reply(R"({"qrcode":"ticket-1","qrcode_img_content":"https://qr.example/ticket-1"})", keep));
    } else if (path == "/ilink/bot/get_qrcode_status") {
      const bool first = status_polls_++ == 0;
      conn.send(json_reply(first ? std::string(R"({"status":"scaned"})")
                                 : Json{{"status", "confirmed"},
                                        {"ilink_bot_id", kAccount},
                                        {"bot_token", kToken},
                                        {"baseurl", base()}}
                                       .dump(),
                           keep));
    } else if (path == "/ilink/bot/getupdates" && token_of(r) != kToken && token_of(r) != kOtherToken) {
      // A token the service no longer accepts.
      conn.send(json_reply(R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})", keep));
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
      conn.send(json_reply(reply.dump(), keep));
    } else if (fault) {
      using Kind = channel::testing::Fault::Kind;
      const Kind kind = fault->kind;
      if (kind == Kind::RefusedFinal) {
        conn.send(json_reply(R"({"ret":-14,"errcode":-14,"errmsg":"session timeout"})", keep));
      } else if (kind == Kind::RateLimited) {
        conn.send(json_reply(R"({"ret":-2,"errcode":-2,"errmsg":"frequency limit"})", keep));
      } else {
        conn.send(server_error(fault->html));
        return;
      }
    } else {
      conn.send(json_reply(R"({"ret":0})", keep));
    }
    if (keep) conn.keep_alive();
  }

  // The bot token a request came with ("" without one).
  static std::string token_of(const ht::RecordedRequest& r) {
    const auto auth = r.headers.get("authorization");
    if (!auth || !auth->starts_with("Bearer ")) return {};
    return std::string(auth->substr(7));
  }
  // The fault the send of `body` meets, if any (kept as refused then).
  std::optional<channel::testing::Fault> take_fault(const std::string& body) {
    std::lock_guard hold(mutex_);
    auto fault = faults_.judge("sendmessage", true);
    judged_.insert(body);
    if (fault) refused_.insert(body);
    return fault;
  }

  ht::TestCa ca_;
  mutable std::mutex mutex_;
  std::set<std::string> refused_;  // the bodies of the sends refused (a storm's too)
  std::set<std::string> judged_;   // the bodies of the sends judged (refused or not)
  channel::testing::FaultPlan faults_;
  std::condition_variable wake_;
  bool closing_ = false;
  int said_ = 0;
  std::deque<Json> queued_;
  std::atomic<int> status_polls_{0};
  std::atomic<bool> keep_{false};
  std::atomic<long long> late_ms_{0};
  ht::ScriptedServer server_;
  ht::TlsFront front_;
};

// GET /api/channel/weixin/login read as a client reads server-sent events,
// until the stream ends (after its last event) or `limit` has passed; the
// whole text. (`qr_at`, when given: set to the moment the QR code's event
// had come.)
inline std::string read_login_stream(unsigned short port, const std::string& token,
                                     std::optional<std::chrono::steady_clock::time_point>* qr_at = nullptr,
                                     std::chrono::seconds limit = 60s) {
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
    if (qr_at != nullptr && !*qr_at && all.find("event: qr\n") != std::string::npos)
      *qr_at = std::chrono::steady_clock::now();
  }
  ::close(fd);
  return all;
}

// The data of the first event `name` in a server-sent event text.
inline Json event_data(const std::string& stream, const std::string& name) {
  const auto at = stream.find("event: " + name + "\ndata: ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 14;
  return json_of(stream.substr(from, stream.find('\n', from) - from));
}

}  // namespace mirbex::app::testing::e2e::weixin

namespace mirbex::app::testing::e2e::road {

class WeixinPlatform final : public ChatPlatform {
 public:
  using StandIn = weixin::WeixinStandIn;
  explicit WeixinPlatform(const fs::path& ca_dir) : weixin(ca_dir) {}

  std::string type() const override { return "weixin"; }
  std::vector<std::string> env() const override {
    return {"MIRBEX_WEIXIN_API_URL=" + weixin.base(), "MIRBEX_WEIXIN_CDN_URL=" + weixin.base() + "/c2c",
            "SSL_CERT_FILE=" + weixin.ca_file()};
  }
  // The QR login: the code, its scan, then the bot's credentials.
  Json credentials(ChatRoad& road) override {
    const auto stream = weixin::read_login_stream(road.server.port(), CoreServer::token_of());
    EXPECT_NE(stream.find("text/event-stream"), std::string::npos) << stream;
    const auto qr_at = stream.find("event: qr\n");
    const auto scanned_at = stream.find("event: scanned\n");
    const auto done_at = stream.find("event: done\n");
    EXPECT_NE(done_at, std::string::npos) << stream;
    EXPECT_LT(qr_at, scanned_at);
    EXPECT_LT(scanned_at, done_at);
    EXPECT_EQ(weixin::event_data(stream, "qr")["qrcodeData"], "https://qr.example/ticket-1");
    done_ = weixin::event_data(stream, "done");
    EXPECT_EQ(done_.value("accountId", ""), StandIn::kAccount) << stream;
    EXPECT_EQ(done_.value("botToken", ""), StandIn::kToken);
    EXPECT_EQ(done_.value("baseUrl", ""), weixin.base());
    EXPECT_EQ(weixin.requests("/ilink/bot/get_qrcode_status").size(), 2U);
    return with_token(done_.value("botToken", ""));
  }
  std::string user_id_of(int user) const override {
    return user == 0 ? std::string(kUser) : "wxid_user" + std::to_string(user);
  }
  std::vector<std::string> first_reply() const override { return {"hello ", "from the ", "engine"}; }

  std::string chat_key(int, int user) const override { return user_id_of(user); }
  // Weixin's chats are one-to-one: the chat is the sender's.
  void say_in(int, int user, const std::string& text) override { weixin.say(user_id_of(user), text); }
  std::size_t mark() const override { return weixin.texts().size(); }
  bool keep_connections() override {
    weixin.keep_connections();
    return true;
  }
  std::vector<std::string> texts_from(std::size_t from) const override {
    std::vector<std::string> out;
    for (auto& [to, text] : tail_from(weixin.texts(), from)) out.push_back(std::move(text));
    return out;
  }
  bool sends_whole() const override { return true; }
  // The next two replies are refused as over the frequency limit.
  bool push_back_replies() override {
    weixin.refuse_sends(2);
    return true;
  }
  // Every send refused as of an expired login.
  bool hold_finals(bool refuse) override {
    weixin.expire_sends(refuse);
    return true;
  }
  std::size_t finals_mark() const override { return weixin.sends_in_order().size(); }
  // Every text sent is a whole reply, but the notice a slow turn gets.
  // Each shows where it was taken: the order of the sends the service took.
  std::vector<SentFinal> sent_finals(std::size_t from) const override {
    std::vector<SentFinal> out;
    const auto all = weixin.sends_in_order();
    long long taken = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& send = all[i];
      const long long place = send.refused ? -1 : taken++;
      if (i >= from && send.text != kSlowNotice)
        out.push_back({send.to, send.text, send.refused ? FinalAnswer::Refused : FinalAnswer::Taken, place});
    }
    return out;
  }
  bool fail_finals(bool fail) override {
    weixin.faults().fail_finals(fail);
    return true;
  }
  bool fail_sends(bool fail) override {
    weixin.faults().go_down({"sendmessage"}, fail);
    return true;
  }
  bool storm_sends(std::chrono::milliseconds length) override {
    weixin.storm(length, 2);
    return true;
  }
  int storm_answered() const override { return weixin.storm_answered(); }
  // A message without a sender or items.
  void say_unreadable() override { weixin.say_raw(Json{{"msg_id", 7}}); }
  // Every text but the notice a slow turn gets is a whole reply.
  ReplyTally tally(std::size_t from) const override {
    ReplyTally out;
    for (const auto& [to, text] : tail_from(weixin.texts(), from)) {
      if (text.starts_with("❌")) out.errors.push_back(text);
      if (text == kSlowNotice) continue;
      out.final_message(to);
    }
    // A refused reply is sent again, with its user's latest context token
    // (a newer one than the refused send's when more came from them since):
    // a refusal, or a run of them, is made good by a later accepted send of
    // the same text to the same user. (How many replies each chat got is
    // the caller's to count.)
    std::map<std::pair<std::string, std::string>, bool> owed;
    for (const auto& send : weixin.sends_in_order()) owed[{send.to, send.text}] = send.refused;
    for (const auto& [send, refused] : owed) out.lost_replies += refused ? 1 : 0;
    return out;
  }
  // A reply is sent whole: the first text from `from` on besides the notice
  // a slow turn gets.
  std::optional<FinalReply> final_reply(std::size_t from) override {
    std::optional<FinalReply> out;
    wait_until([&] {
      for (const auto& text : texts_from(from))
        if (text != kSlowNotice) out = FinalReply{text, Json()};
      return out.has_value();
    });
    return out;
  }

  // Enabled with them, the bot polls the API with its token.
  void expect_enabled(ChatRoad& road) override {
    ASSERT_TRUE(data_of(road.enabled).value("success", false)) << road.enabled.body;
    ASSERT_TRUE(wait_until([&] { return !weixin.requests("/ilink/bot/getupdates").empty(); }));
    const auto first_poll = weixin.requests("/ilink/bot/getupdates").front();
    EXPECT_EQ(first_poll.headers.get("authorization"), std::string("Bearer ") + StandIn::kToken);
    const auto row = plugin_entry(road.server, "weixin");
    EXPECT_TRUE(row.value("enabled", false)) << row.dump();
    EXPECT_TRUE(row.value("has_token", false)) << row.dump();
  }
  void expect_first_reply(ChatRoad&, std::size_t, const FinalReply& reply) override {
    EXPECT_EQ(reply.text, "hello from the engine");
    for (const auto& send : weixin.requests("/ilink/bot/sendmessage"))
      EXPECT_EQ(send.headers.get("authorization"), std::string("Bearer ") + StandIn::kToken);
  }
  void after_stop(ChatRoad&) override { polls_ = weixin.requests("/ilink/bot/getupdates").size(); }
  // Restored: it polls again, with the token it was enabled with, read back
  // from its sealed row.
  void expect_back(ChatRoad&) override {
    ASSERT_TRUE(wait_until([&] { return weixin.requests("/ilink/bot/getupdates").size() > polls_; }));
    EXPECT_EQ(weixin.requests("/ilink/bot/getupdates").back().headers.get("authorization"),
              std::string("Bearer ") + StandIn::kToken);
  }
  // A token the service refuses: the bot stops polling and its row says why.
  void after_turn_after_restart(ChatRoad& road, std::size_t, const FinalReply& reply) override {
    EXPECT_EQ(reply.text, "back again");
    const auto refused = road.enable(with_token("expired-token"));
    ASSERT_EQ(refused.status, 200) << refused.body;
    Json in_error;
    EXPECT_TRUE(wait_until([&] {
      in_error = plugin_entry(road.server, "weixin");
      return in_error.value("status", "") == "error";
    })) << in_error.dump();
    EXPECT_EQ(in_error.value("last_error", ""),
              "WeChat bot token refused: getupdates errcode -14: session timeout");
  }
  // Each answer went out once, in order, besides the notice a slow turn gets.
  void expect_disabled(ChatRoad&, const Json&) override {
    std::vector<std::string> answers;
    for (const auto& t : weixin.texts_to(kUser))
      if (t != kSlowNotice) answers.push_back(t);
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_TRUE(answers[0].starts_with("Welcome! To use this bot, you need authorization.")) << answers[0];
    EXPECT_EQ(answers[1], "hello from the engine");
    EXPECT_EQ(answers[2], "back again");
  }
  void expect_gone(ChatRoad& road) override {
    EXPECT_TRUE(CoreServer::descendants(road.server.pid()).empty());
  }

  static constexpr const char* kUser = "wxid_newuser01";
  static constexpr const char* kSlowNotice = "🤔 正在处理,请稍候…";
  weixin::WeixinStandIn weixin;

 private:
  Json with_token(const std::string& token) const {
    return {{"account_id", done_.value("accountId", "")},
            {"bot_token", token},
            {"baseUrl", done_.value("baseUrl", "")}};
  }
  Json done_;
  std::size_t polls_ = 0;
};

}  // namespace mirbex::app::testing::e2e::road
