#pragma once
// The pieces the chat roads against the real server share for the platforms
// whose intake is one long connection that acknowledges every frame (Lark,
// DingTalk): the connection of the stand-in, played one frame at a time; the
// plugin's state as the server's plugin list reports it; and the row's
// steps that follow that connection through a restart, disabling and the
// stop.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat_road.hpp"
#include "conversation_e2e.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/testing/ws_script.hpp"
#include "platform_standin.hpp"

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
// else the client sends meanwhile is passed over); with a window of n, up
// to n frames go out before their acknowledgements come, as a platform
// that pushes what arrives. Once the test lets a connection go, it reads
// on until the client closes it. A connection that is held with nothing to
// send reads nothing, so it sees the client's end only once let go: a test
// that waits for the end of a client that stopped or was turned off lets go
// whatever that client opened until then (`wait_closed`), a connection it
// opened while it stopped included.
class StandInLine {
 public:
  using Msg = http::testing::ScriptedWsConnection::Message;
  using Clock = std::chrono::steady_clock;

  void play(http::testing::ScriptedWsConnection& conn) {
    if (!conn.accept()) return;
    int mine = 0;
    {
      std::lock_guard hold(mutex_);
      mine = ++connections_;
      ++open_;
    }
    std::deque<LineFrame> in_flight;  // sent, not yet acknowledged, in the order sent
    Clock::time_point busy_from;
    for (;;) {
      std::vector<LineFrame> batch;
      {
        std::unique_lock lock(mutex_);
        if (in_flight.empty())
          changed_.wait(lock, [&] { return !outbox_.empty() || released_ >= mine || dropped_ >= mine; });
        if (in_flight.empty() && dropped_ >= mine) {
          lock.unlock();
          conn.drop();
          return finish();
        }
        if (in_flight.empty() && outbox_.empty()) break;
        while (!outbox_.empty() && in_flight.size() + batch.size() < window_) {
          batch.push_back(std::move(outbox_.front()));
          outbox_.pop_front();
        }
      }
      if (in_flight.empty() && !batch.empty()) busy_from = Clock::now();
      for (auto& frame : batch) {
        if (!(frame.binary ? conn.send_binary(frame.bytes) : conn.send_text(frame.bytes))) return drain(conn);
        in_flight.push_back(std::move(frame));
      }
      const auto reading = Clock::now();
      auto m = conn.read();
      if (m.kind == Msg::Kind::Closed || m.kind == Msg::Kind::Error) return finish();
      const auto read_at = Clock::now();
      const auto acked = std::ranges::find_if(in_flight, [&](const LineFrame& f) { return f.is_ack(m); });
      std::lock_guard hold(mutex_);
      waits_.waited_ms += std::chrono::duration<double, std::milli>(read_at - reading).count();
      if (acked == in_flight.end()) continue;
      in_flight.erase(acked);
      ++acks_;
      ++waits_.frames;
      if (in_flight.empty())
        waits_.busy_ms += std::chrono::duration<double, std::milli>(read_at - busy_from).count();
    }
    drain(conn);
  }

  void push(LineFrame frame) {
    {
      std::lock_guard hold(mutex_);
      outbox_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }
  // Up to `frames` frames go out before their acknowledgements (1: each
  // waits for the one before it to be acknowledged).
  void set_window(std::size_t frames) {
    {
      std::lock_guard hold(mutex_);
      window_ = std::max<std::size_t>(frames, 1);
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
  // The current connection is cut (no close frame), as a platform that
  // went down cuts it, once no frame waits for its acknowledgement.
  void drop() {
    {
      std::lock_guard hold(mutex_);
      dropped_ = connections_;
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
  // Whether a connection is open (any: one the client opened while another
  // was ending counts as well).
  bool open() const {
    std::lock_guard hold(mutex_);
    return open_ > 0;
  }
  // Waits until no connection is open, letting go every connection the
  // client opened until it went (call it once the client has stopped or
  // been turned off): whether every one ended.
  [[nodiscard]] bool wait_closed() {
    return common::testing::wait_until([&] {
      release();
      return !open();
    });
  }
  int acks() const {
    std::lock_guard hold(mutex_);
    return acks_;
  }
  road::AckWaits waits() const {
    std::lock_guard hold(mutex_);
    return waits_;
  }

 private:
  void drain(http::testing::ScriptedWsConnection& conn) {
    for (;;) {
      auto m = conn.read();
      if (m.kind == Msg::Kind::Closed || m.kind == Msg::Kind::Error) break;
    }
    finish();
  }
  void finish() {
    std::lock_guard hold(mutex_);
    --open_;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LineFrame> outbox_;
  std::size_t window_ = 1;
  int connections_ = 0;
  int released_ = 0;
  int dropped_ = 0;
  int acks_ = 0;
  road::AckWaits waits_;
  int open_ = 0;  // connections accepted and not yet ended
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

namespace mirbex::app::testing::e2e::road {

// A gateway's HTML error page in front of the platform's API.
inline channel::standin::Reply server_error_page() {
  return {502, "<html><head><title>502 Bad Gateway</title></head><body>502 Bad Gateway</body></html>",
          "text/html"};
}

// A platform whose HTTP API is a PlatformStandIn and whose intake is a
// StandInLine (the line goes last: the stand-in's connections use it until
// they end).
class LinePlatform : public ChatPlatform {
 public:
  explicit LinePlatform(const fs::path& ca_dir) : ca(ca_dir), api(ca) {
    api.on_ws([this](const http::testing::RecordedRequest&, http::testing::ScriptedWsConnection& conn) {
      line.play(conn);
    });
  }
  ~LinePlatform() override { line.release_all(); }

  std::string provider_platform() const override { return "anthropic"; }

  // Enabled: the long connection opened, the plugin connected.
  void expect_enabled(ChatRoad& road) override {
    ASSERT_TRUE(wait_until([&] { return line.open(); })) << chat_plugin_state(road.server, type());
    EXPECT_TRUE(wait_until([&] {
      return chat_plugin_state(road.server, type()) == "running/connected/enabled";
    })) << chat_plugin_state(road.server, type());
  }
  bool send_ahead(std::size_t frames) override {
    line.set_window(frames);
    return true;
  }
  std::optional<AckWaits> ack_waits() const override { return line.waits(); }
  bool keep_connections() override {
    api.keep_connections();
    return true;
  }
  // Down: every API call answered with the platform's server error (the
  // long connection's endpoint among them), the long connection cut.
  bool go_down(bool down) override {
    api.faults().go_down({"GET /", "POST /", "PUT /", "PATCH /", "DELETE /"}, down);
    if (down) line.drop();
    return true;
  }
  std::size_t answered_calls() const override { return api.accepted().size(); }
  void before_restart(ChatRoad&) override { line.release(); }
  void after_stop(ChatRoad&) override { ASSERT_TRUE(line.wait_closed()); }
  // The bot comes back by itself on a connection of its own.
  void expect_back(ChatRoad& road) override {
    ASSERT_TRUE(wait_until([&] { return line.connections() == 2 && line.open(); }))
        << chat_plugin_state(road.server, type());
    EXPECT_TRUE(wait_until([&] {
      return chat_plugin_state(road.server, type()) == "running/connected/enabled";
    })) << chat_plugin_state(road.server, type());
  }
  // Disabled: the long connection closes and the plugin is off.
  void before_disable(ChatRoad&) override { line.release(); }
  void expect_disabled(ChatRoad& road, const Json&) override {
    EXPECT_TRUE(line.wait_closed());
    EXPECT_NE(chat_plugin_state(road.server, type()).find("/disabled"), std::string::npos)
        << chat_plugin_state(road.server, type());
    connections_ = line.connections();
  }
  // Stopped: no connection was made again.
  void expect_gone(ChatRoad&) override { EXPECT_EQ(line.connections(), connections_); }

  StandInLine line;
  http::testing::TestCa ca;
  channel::standin::PlatformStandIn api;

 private:
  int connections_ = 0;
};

}  // namespace mirbex::app::testing::e2e::road
