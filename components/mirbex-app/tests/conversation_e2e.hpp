#pragma once
// The whole conversation flow as a client meets it: the real mirbex-core
// executable over a data and work folder of the test, in normal mode with a
// session secret, reached over loopback HTTP and its "/ws" event socket.
//
//   CoreServer server(tmp.path);
//   server.start();
//   EventSocket events(server.port(), server.token());
//   const auto id = server.create_conversation(R"({"type":"mirbex",...})");
//   const auto sent = server.send_message(id, R"({"content":"hi"})");
//   auto done = events.wait_for("turn.completed", id);
//
// Rows the API has no route for yet (a provider, a second user) are written
// straight into the server's database, as another process would.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/on_cpus.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "services/data_key.hpp"

namespace mirbex::app::testing::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::RequestBuilder;

inline constexpr const char* kE2eSecret = "conversation-e2e-test-secret";
inline constexpr const char* kDefaultUser = "system_default_user";

inline Json json_of(const std::string& text) { return common::json::parse(text).value_or(Json()); }

// The items of `all` from index `from` on (none past its end).
template <class T>
std::vector<T> tail_from(std::vector<T> all, std::size_t from) {
  if (from >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

// Waits until `find` gives something that is not null: that (null when
// nothing came in time).
inline Json wait_found(const std::function<Json()>& find) {
  Json found;
  common::testing::wait_until([&] {
    found = find();
    return !found.is_null();
  });
  return found;
}

// The "/ws" event socket of one session token, read by a thread of its own
// into a list that tests wait on. Server frames are read as the protocol
// has them (unmasked, possibly fragmented); pings are answered.
class EventSocket {
 public:
  // `extra_headers`: further header lines of the upgrade request, each
  // ending in "\r\n".
  EventSocket(unsigned short port, const std::string& token, const std::string& extra_headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    write_all("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
              token + "\r\n" + extra_headers + "\r\n");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!read_some(deadline)) return;
    }
    const auto end = buffer_.find("\r\n\r\n");
    upgraded_ = buffer_.starts_with("HTTP/1.1 101");
    buffer_.erase(0, end + 4);
    if (upgraded_) reader_ = std::thread([this] { read_loop(); });
  }
  ~EventSocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  EventSocket(const EventSocket&) = delete;
  EventSocket& operator=(const EventSocket&) = delete;

  bool upgraded() const { return upgraded_; }

  // Every message received so far from index `from` on, parsed
  // ({"name":..., "data":...}).
  std::vector<Json> messages(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    if (from >= messages_.size()) return {};
    return {messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()};
  }
  // When each message of messages(from) arrived: the end of the read that
  // completed it.
  std::vector<std::chrono::steady_clock::time_point> arrivals(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    if (from >= arrivals_.size()) return {};
    return {arrivals_.begin() + static_cast<std::ptrdiff_t>(from), arrivals_.end()};
  }
  // How many messages have been received.
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // The messages named `name` whose data carries `conversation_id`.
  std::vector<Json> of(const std::string& name, const std::string& conversation_id) const {
    std::vector<Json> out;
    for (auto& m : messages())
      if (m.value("name", "") == name && m["data"].is_object() &&
          m["data"].value("conversation_id", "") == conversation_id)
        out.push_back(std::move(m));
    return out;
  }

  // The `n`-th (from 1) message named `name` of the conversation, counted
  // from the message at index `from` (null when none came in time). Each
  // message is looked at once, and the waiter is woken only by a message of
  // that name: a long run of events costs the waiting thread nothing.
  Json wait_for(const std::string& name, const std::string& conversation_id,
                std::chrono::milliseconds limit = 60s, int n = 1, std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    waiting_.push_back(name);
    Json found;
    std::size_t next = from;
    int seen = 0;
    arrived_.wait_for(lock, limit, [&] {
      for (; next < messages_.size(); ++next) {
        const auto& m = messages_[next];
        if (m.value("name", "") == name && m["data"].is_object() &&
            m["data"].value("conversation_id", "") == conversation_id && ++seen == n) {
          found = m;
          return true;
        }
      }
      return closed_;
    });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), name));
    return found;
  }

 private:
  void write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    last_read_ = std::chrono::steady_clock::now();
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // One whole frame from the buffer: its opcode, final flag and payload.
  bool take_frame(int& opcode, bool& fin, std::string& payload) {
    if (buffer_.size() < 2) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    fin = (b[0] & 0x80) != 0;
    opcode = b[0] & 0x0f;
    std::size_t len = b[1] & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (buffer_.size() < 4) return false;
      len = (std::size_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (buffer_.size() < 10) return false;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
      at = 10;
    }
    if (buffer_.size() < at + len) return false;
    payload = buffer_.substr(at, len);
    buffer_.erase(0, at + len);
    return true;
  }
  // A masked control frame of this client (zero mask key).
  void send_control(int opcode, const std::string& payload) {
    std::string frame = {
        static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    write_all(frame + payload);
  }
  void read_loop() {
    std::string message;
    for (;;) {
      int opcode = 0;
      bool fin = false;
      std::string payload;
      while (!take_frame(opcode, fin, payload)) {
        if (stop_) return finish();
        if (!read_some(std::chrono::steady_clock::now() + 100ms)) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return finish();
        }
      }
      if (opcode == 0x8) return finish();
      if (opcode == 0x9) {
        send_control(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      message += payload;
      if (!fin) continue;
      Json parsed = json_of(message);
      message.clear();
      const std::string name = parsed.is_object() ? parsed.value("name", "") : std::string();
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(parsed));
      arrivals_.push_back(last_read_);
      if (std::find(waiting_.begin(), waiting_.end(), name) != waiting_.end()) arrived_.notify_all();
    }
  }
  void finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string buffer_;
  std::chrono::steady_clock::time_point last_read_{};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Json> messages_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  mutable std::vector<std::string> waiting_;  // the names waited for, one per waiter
  bool closed_ = false;
  std::thread reader_;
};

// mirbex-core over one data and work folder, started, stopped and killed at
// will; requests go out as a browser session sends them (session token,
// CSRF cookie and header).
class CoreServer {
 public:
  // `args`: further command-line arguments (say "--local").
  explicit CoreServer(fs::path root, std::vector<std::string> env = {}, std::vector<std::string> args = {})
      : data_(root / "data"), work_(root / "work"), env_(std::move(env)), args_(std::move(args)) {
    env_.push_back(std::string("JWT_SECRET=") + kE2eSecret);
  }

  // Each start from now on runs the server on `cpus` (by default on those
  // of the thread that starts it): a benchmark keeps its own threads and
  // stand-ins off the CPUs it measures the server on.
  void run_on(const cpu_set_t& cpus) { cpus_ = cpus; }

  void start() {
    std::vector<std::string> args{"--port", "0", "--data-dir", data_.string(), "--work-dir", work_.string()};
    args.insert(args.end(), args_.begin(), args_.end());
    {
      // (A process starts on the CPUs of the thread that starts it, and so
      // does all it starts in turn.)
      const mirbex::common::testing::OnCpus on_cpus(cpus_);
      child_ = std::make_unique<Child>(std::move(args), env_);
    }
    ended_ = false;
    const auto line = child_->read_line_starting("MIRBEX_CORE_LISTENING");
    if (!line) {
      FAIL() << "no ready line";
    }
    port_ = port_of(*line);
    ASSERT_NE(port_, 0) << *line;
    // A local-mode server admits only requests addressed to it by host and port.
    // Its requests carry the per-launch token of the environment, as the
    // desktop client sends it.
    std::vector<std::pair<std::string, std::string>> headers;
    local_headers_.clear();
    if (std::ranges::find(args_, "--local") != args_.end()) {
      headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
      const std::string name = "MIRBEX_LOCAL_API_TOKEN=";
      for (const auto& entry : env_)
        if (entry.starts_with(name))
          local_headers_ = {headers[0], {"x-mirbex-local-token", entry.substr(name.size())}};
    }
    ASSERT_TRUE(wait_healthy(port_, headers));
  }
  // SIGTERM, as the desktop client stops it. Its agents' processes may still
  // be ending when it is gone (an agent CLI's own child writing its session
  // file on the way out): they are waited for, a while, so that nothing
  // writes into the test's folders once the test removes them. (Not
  // killed: a test may look for what outlived the stop.)
  void stop() {
    const auto children = mirbex::common::testing::found_processes(descendants(child_->pid()));
    child_->signal(SIGTERM);
    // (The server's own bounds end it far sooner.)
    EXPECT_EQ(child_->wait_exit(60s), 0) << "the server's output:\n" << child_->unread_output();
    ended_ = true;
    for (const auto& process : children) process.wait_gone(10000);
    if (on_end_) on_end_();
  }
  // SIGKILL, as a crash or the OOM killer ends it: its own children (agent
  // CLIs) are left running, as they would be; the destructor ends them.
  void kill() {
    for (auto& process : mirbex::common::testing::found_processes(descendants(child_->pid())))
      orphans_.push_back(std::move(process));
    child_->signal(SIGKILL);
    child_->wait_exit();
    ended_ = true;
    if (on_end_) on_end_();
  }
  // Run once the server has ended by stop() or kill(), before they return
  // (a test's stand-ins taking in what it sent before its end, say).
  void on_end(std::function<void()> hook) { on_end_ = std::move(hook); }
  // A server still running is killed (as the Child goes), and what it and a
  // killed one started is ended and waited for: nothing of them may write
  // into the test's folders once the test removes them.
  // (Each is held as the process it was when found: by the time it is
  // killed here its pid may name another test's program.)
  ~CoreServer() {
    std::vector<mirbex::common::testing::FoundProcess> left = std::move(orphans_);
    if (child_ && !ended_)
      for (auto& process : mirbex::common::testing::found_processes(descendants(child_->pid())))
        left.push_back(std::move(process));
    child_.reset();
    mirbex::common::testing::kill_found(left);
  }
  CoreServer(const CoreServer&) = delete;
  CoreServer& operator=(const CoreServer&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // `sig` to the server alone (held from its start); false once it has ended.
  bool signal(int sig) { return child_->signal(sig); }
  const fs::path& data() const { return data_; }
  const fs::path& work() const { return work_; }

  // A session token of `user_id`.
  static std::string token_of(const std::string& user_id = kDefaultUser) {
    return *auth::JwtService(kE2eSecret).sign(user_id, "admin");
  }

  // The headers of a local-mode server's requests (none in normal mode).
  const std::vector<std::pair<std::string, std::string>>& local_headers() const { return local_headers_; }

  Reply send(RequestBuilder request, const std::string& token = token_of()) const {
    for (const auto& [name, value] : local_headers_) request.header(name, value);
    return request.bearer(token)
        .header("Cookie", "mirbex-csrf-token=t")
        .header("x-csrf-token", "t")
        .send(port_);
  }

  // POST /api/conversations; the new conversation's id ("" on failure).
  std::string create_conversation(const std::string& body, const std::string& token = token_of()) const {
    const auto reply = send(RequestBuilder::post("/api/conversations").json(body), token);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json_of(reply.body)["data"].value("id", "");
  }
  Reply send_message(const std::string& id, const std::string& body,
                     const std::string& token = token_of()) const {
    return send(RequestBuilder::post("/api/conversations/" + id + "/messages").json(body), token);
  }
  Reply cancel(const std::string& id, const std::string& turn_id) const {
    return send(
        RequestBuilder::post("/api/conversations/" + id + "/cancel").json(Json{{"turn_id", turn_id}}.dump()));
  }
  // The stored messages of a conversation, oldest first.
  Json messages(const std::string& id, const std::string& token = token_of()) const {
    const auto reply =
        send(RequestBuilder::get("/api/conversations/" + id + "/messages?order=asc&page_size=100"), token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply.body)["data"]["items"];
  }

  // ---- rows written straight into the database (no route serves them) ----

  // A provider row pointed at `base_url` serving `models` (a JSON array),
  // its key sealed with the data folder's key as the server seals it; its id.
  std::string add_provider(const std::string& platform, const std::string& base_url,
                           const std::string& models = R"(["stand-in-model"])") const {
    const auto key = read_data_key(data_);
    if (!key) {
      ADD_FAILURE() << "no data key in " << data_;
      return {};
    }
    db::CreateProviderParams params;
    params.platform = platform;
    params.name = "stand-in " + platform;
    params.base_url = base_url;
    params.api_key_encrypted = *common::encrypt_string("stand-in-key", *key);
    params.models = models;
    common::async::Runtime rt(1);
    auto row = rt.block_on(db::SqliteProviderRepository(database(), *key).create(std::move(params)));
    EXPECT_TRUE(row.has_value()) << row.error().to_string();
    return row ? row->id : std::string();
  }
  // A second account; its user id.
  std::string add_user(const std::string& username) const {
    common::async::Runtime rt(1);
    auto user =
        rt.block_on(db::SqliteUserRepository(database()).create_user(username, "not-a-password-hash"));
    EXPECT_TRUE(user.has_value()) << user.error().to_string();
    return user ? user->id : std::string();
  }
  // The turn record of a conversation's row: "running|last|outcome", each
  // empty when not set.
  std::string turn_record(const std::string& id) const {
    auto text = database().query_scalar<std::string>(
        "SELECT coalesce(running_turn_id, '') || '|' || coalesce(last_turn_id, '') || '|' || "
        "coalesce(last_turn_outcome, '') FROM conversations WHERE id = ?",
        id);
    if (!text) {
      ADD_FAILURE() << text.error().to_string();
      return "no row";
    }
    const std::optional<std::string>& value = *text;
    return value ? *value : std::string("no row");
  }

  // The processes below `pid`, read from /proc.
  static std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) {
        out.push_back(child);
        const auto below = descendants(child);
        out.insert(out.end(), below.begin(), below.end());
      }
    }
    return out;
  }

  // The server's database, opened beside it.
  db::Database database() const {
    auto db = db::Database::open(data_ / "mirbex-backend.db");
    if (!db) throw std::runtime_error("database: " + db.error().to_string());
    return *db;
  }

 private:
  fs::path data_;
  fs::path work_;
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::unique_ptr<Child> child_;
  std::optional<cpu_set_t> cpus_;
  unsigned short port_ = 0;
  std::vector<mirbex::common::testing::FoundProcess> orphans_;
  std::vector<std::pair<std::string, std::string>> local_headers_;
  bool ended_ = false;  // stopped or killed, and reaped: its pid may name another process
  std::function<void()> on_end_;
};

// A request held by a hung child: a connection test of an MCP server that
// never answers (it writes its pid to `pid_file`, then sleeps), sent on a
// thread of its own; it waits until the server stops.
inline std::future<Reply> hold_a_request_on_a_hung_mcp_server(const CoreServer& server,
                                                              const fs::path& pid_file) {
  const Json transport = {
      {"type", "stdio"},
      {"command", "/bin/sh"},
      {"args", Json::array({"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 600"})}};
  const Json body = {{"name", "silent"}, {"transport", transport}};
  return std::async(std::launch::async, [&server, text = body.dump()] {
    return server.send(RequestBuilder::post("/api/mcp/test-connection").json(text));
  });
}

// The concatenated text of the "message.stream" events of a conversation.
inline std::string streamed_text(const EventSocket& events, const std::string& id) {
  std::string text;
  for (const auto& m : events.of("message.stream", id)) {
    const auto& data = m["data"];
    if (data.value("type", "") != "content" || data.value("replace", false) || !data.contains("data"))
      continue;
    const auto& payload = data["data"];
    if (payload.is_string())
      text += payload.get<std::string>();
    else if (payload.is_object() && payload.contains("content") && payload["content"].is_string())
      text += payload["content"].get<std::string>();
  }
  return text;
}

// The text of the reply rows stored for a conversation (on the left), in
// order, as the session `token` reads them.
inline std::string stored_reply_text(const CoreServer& server, const std::string& id,
                                     const std::string& token = CoreServer::token_of()) {
  std::string text;
  for (const auto& item : server.messages(id, token)) {
    if (item.value("type", "") != "text" || item.value("position", "") == "right") continue;
    Json content = item["content"];
    if (content.is_string()) content = json_of(content.get<std::string>());
    if (content.is_object() && content.contains("content")) text += content["content"].get<std::string>();
  }
  return text;
}

// A socket that upgrades to "/ws" with a small receive buffer and then
// never reads: a client that stopped reading.
class SilentSocket {
 public:
  SilentSocket(unsigned short port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
        token + "\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

 private:
  int fd_ = -1;
};

// The stored message (of `type`, when given) whose content holds `needle`
// (null when none does).
inline Json stored_with(const Json& items, const std::string& needle, const std::string& type = {}) {
  if (!items.is_array()) return Json();
  for (const auto& item : items)
    if ((type.empty() || item.value("type", "") == type) &&
        item["content"].dump().find(needle) != std::string::npos)
      return item;
  return Json();
}

// A turn that failed as the client sees it: one "turn.completed" with the
// outcome "error" within `limit`, after an error tip on the stream (whose
// source is `source`, when given).
inline void expect_failed_turn(const EventSocket& events, const std::string& id,
                               std::chrono::milliseconds limit, const std::string& source = {}) {
  auto done = events.wait_for("turn.completed", id, limit);
  ASSERT_TRUE(done.is_object()) << "no turn.completed";
  EXPECT_EQ(done["data"]["outcome"], "error") << done.dump();
  bool tip = false;
  for (const auto& m : events.of("message.stream", id)) {
    const auto& d = m["data"];
    const bool error_tip = d.value("type", "") == "tips" && d["data"].is_object() &&
                           d["data"].value("type", "") == "error" &&
                           (source.empty() || d["data"].value("source", "") == source);
    tip = tip || error_tip || (source.empty() && d.value("type", "") == "error");
  }
  EXPECT_TRUE(tip) << "no error tip" << (source.empty() ? "" : " from " + source);
}

// Restarts the server and reads the conversation back as a client does: the
// user's message stored as sent under the send's `msg_id`, on the right; the
// agent's answer as text on the left.
inline void restart_and_expect_history(CoreServer& server, const std::string& id, const Json& msg_id,
                                       const std::string& user_text, const std::string& answer_text) {
  server.stop();
  ASSERT_NO_FATAL_FAILURE(server.start());
  const auto items = server.messages(id);
  auto user = stored_with(items, user_text);
  ASSERT_TRUE(user.is_object()) << items.dump();
  EXPECT_EQ(user["position"], "right");
  EXPECT_EQ(user["id"], msg_id);
  auto answer = stored_with(items, answer_text, "text");
  ASSERT_TRUE(answer.is_object()) << items.dump();
  EXPECT_EQ(answer["position"], "left");
}

}  // namespace mirbex::app::testing::e2e
