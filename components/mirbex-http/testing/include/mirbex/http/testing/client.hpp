#pragma once
// A small blocking HTTP and WebSocket client for the loopback tests, and raw
// socket helpers for malformed input.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirbex::http::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;

  std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection. It carries "Host: 127.0.0.1" unless
// `headers` holds Host lines of its own (all of them are sent).
Reply send_request(unsigned short port, std::string method, std::string target, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {});

// A client connection kept open across requests.
class Connection {
 public:
  explicit Connection(unsigned short port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Reply request(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});
  // Writes bytes as they are.
  void write_raw(std::string_view bytes);
  // Stops sending (the server sees the end of the stream).
  void shutdown_send();
  // Reads one reply (status 0 when the connection ended first).
  Reply read_reply();
  // True when the server closed the connection (reads end of stream).
  bool closed_by_peer();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

// A WebSocket client connection.
class WsClient {
 public:
  WsClient(unsigned short port, std::string target);
  // With extra headers on the upgrade request.
  WsClient(unsigned short port, std::string target, std::vector<std::pair<std::string, std::string>> headers);
  ~WsClient();
  void send(const std::string& text);
  // Sends `text` as one message in frames of at most `frame_size` bytes;
  // false when the connection failed meanwhile.
  bool send_frames(const std::string& text, std::size_t frame_size);
  // Sends one frame of a text message; `last` ends the message.
  bool send_frame(std::string_view text, bool last);
  // The next text message; nothing when the connection ended.
  std::optional<std::string> receive();
  // The close code the server sent (0 when none arrived).
  std::uint16_t close_code() const;
  std::string close_reason() const;
  // A header of the server's handshake reply.
  std::optional<std::string> handshake_header(std::string_view name) const;
  void send_binary(const std::string& bytes);
  void close();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace mirbex::http::testing
