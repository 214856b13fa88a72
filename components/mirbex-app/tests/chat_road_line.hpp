#pragma once
// The pieces the chat roads against the real server share: the long
// connection of a platform stand-in, played one frame at a time, and the
// plugin's state as the server's plugin list reports it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "conversation_e2e.hpp"
#include "mirbex/http/testing/ws_script.hpp"

namespace mirbex::app::testing::e2e {

// One frame of the platform, and how the client's acknowledgement of it
// looks.
struct LineFrame {
  std::string bytes;
  bool binary = false;
  std::function<bool(const http::testing::ScriptedWsConnection::Message&)> is_ack;
};

// A stand-in's long connection: frames the test queues go out one at a
// time, each followed by the client's acknowledgement (counted; whatever
// else the client sends meanwhile is passed over); once the test lets a
// connection go, it reads on until the client closes it.
class StandInLine {
 public:
  using Msg = http::testing::ScriptedWsConnection::Message;

  void play(http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    int mine = 0;
    {
      std::lock_guard hold(mutex_);
      mine = ++connections_;
      open_ = true;
    }
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !outbox_.empty() || released_ >= mine; });
      if (outbox_.empty()) break;
      LineFrame frame = std::move(outbox_.front());
      outbox_.pop_front();
      lock.unlock();
      const bool sent = frame.binary ? conn.send_binary(frame.bytes) : conn.send_text(frame.bytes);
      if (!sent) break;
      bool acked = false;
      while (!acked) {
        auto m = conn.read();
        if (m.kind == Msg::Kind::Closed || m.kind == Msg::Kind::Error) return finish();
        acked = frame.is_ack(m);
      }
      std::lock_guard hold(mutex_);
      ++acks_;
    }
    for (;;) {
      auto m = conn.read();
      if (m.kind == Msg::Kind::Closed || m.kind == Msg::Kind::Error) break;
    }
    finish();
  }

  void push(LineFrame frame) {
    {
      std::lock_guard hold(mutex_);
      outbox_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }
  // The current connection reads on until the client goes.
  void release() {
    {
      std::lock_guard hold(mutex_);
      released_ = connections_;
    }
    changed_.notify_all();
  }
  // Every connection, now and later, reads on until the client goes (the
  // test is ending).
  void release_all() {
    {
      std::lock_guard hold(mutex_);
      released_ = std::numeric_limits<int>::max();
      outbox_.clear();
    }
    changed_.notify_all();
  }
  int connections() const {
    std::lock_guard hold(mutex_);
    return connections_;
  }
  bool open() const {
    std::lock_guard hold(mutex_);
    return open_;
  }
  int acks() const {
    std::lock_guard hold(mutex_);
    return acks_;
  }

 private:
  void finish() {
    std::lock_guard hold(mutex_);
    open_ = false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LineFrame> outbox_;
  int connections_ = 0;
  int released_ = 0;
  int acks_ = 0;
  bool open_ = false;
};

// "<status>[/connected]/<enabled|disabled>" of plugin `id` in the server's
// plugin list.
inline std::string chat_plugin_state(const CoreServer& server, const std::string& id) {
  const auto reply = server.send(RequestBuilder::get("/api/channel/plugins"));
  const Json all = json_of(reply.body);
  for (const auto& plugin : all["data"]) {
    if (plugin.value("plugin_id", "") != id) continue;
    return plugin.value("status", "") + (plugin.value("connected", false) ? "/connected" : "") +
           (plugin.value("enabled", false) ? "/enabled" : "/disabled");
  }
  return "absent: " + reply.body;
}

}  // namespace mirbex::app::testing::e2e
