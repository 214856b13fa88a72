#pragma once
// A WebSocket server on 127.0.0.1 whose every connection is played by a test
// function, for stand-ins of platforms that talk over a WebSocket (binary
// frames included): the handler sees the upgrade request, decides whether to
// accept it (or to hold the handshake unanswered), then reads and writes
// whole messages in the order the test wants.
//
//   ScriptedWsServer server([](const RecordedRequest& req, ScriptedWsConnection& conn) {
//     if (!conn.accept()) return;
//     conn.send_binary(frame);
//     auto reply = conn.read();            // Text, Binary, Closed or Error
//     conn.close(1000);
//   });
//   ... websocket_connect(server.url("/ws?ticket=t"), options) ...
//
// Each connection runs on its own thread; reads block until a message comes,
// the peer goes, or the server is destroyed (which ends every handler). A
// handler that must also send what another thread hands it while it waits
// for the peer (a gateway that pushes events as they happen) reads with
// read_or_woken() and is woken by wake():
//
//   for (;;) {
//     auto got = conn.read_or_woken();       // from another thread: conn.wake()
//     if (got.kind == Message::Kind::Woken) { conn.send_text(next_event()); continue; }
//     ...
//   }

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/http/testing/scripted_server.hpp"

namespace mirbex::http::testing {

class ScriptedWsConnection {
 public:
  struct Message {
    enum class Kind { Text, Binary, Closed, Error, Woken } kind = Kind::Error;
    std::string data;
  };
  struct Impl;
  explicit ScriptedWsConnection(std::unique_ptr<Impl> impl);
  ~ScriptedWsConnection();

  // Completes the opening handshake; false when the peer went.
  bool accept();
  // Answers the upgrade with this status and body instead, and ends.
  void refuse(int status, std::string_view body);
  // Leaves the handshake unanswered until the server is destroyed.
  void hold();
  Message read();
  // The next message, or Woken as soon as wake() was called since the last
  // Woken: a message that comes meanwhile is not lost, the next read (of
  // either kind) returns it, and a message already read comes before Woken.
  Message read_or_woken();
  // Wakes read_or_woken(); from any thread, while the connection lives.
  void wake();
  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool ping(std::string_view payload);
  // A proper close with this code; reads on until the peer's answer.
  void close(std::uint16_t code);
  // Drops the TCP connection without a close frame.
  void drop();
  // Payloads of the pongs received so far (seen while reading).
  std::vector<std::string> pongs() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class ScriptedWsServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, ScriptedWsConnection&)>;
  explicit ScriptedWsServer(Handler handler);
  ~ScriptedWsServer();
  ScriptedWsServer(const ScriptedWsServer&) = delete;
  ScriptedWsServer& operator=(const ScriptedWsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::size_t connections() const;
  // Handlers still running.
  std::size_t live() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace mirbex::http::testing
