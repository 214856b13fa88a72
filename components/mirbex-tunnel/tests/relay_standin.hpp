#pragma once
// A relay of our own for the link tests: a WebSocket server on a loopback
// port behind the TLS front of the test CA (its certificate names
// localhost), speaking the relay's side as the wire fixes it: "/tunnel" with
// the subprotocol it is told to choose, the Noise IN responder of the second
// implementation (reference_noise.hpp), the hello answer, and then whatever
// the test's script does with the connection.
//
// The WebSocket and HTTP work is compiled once, in
// testing/src/relay_standin.cpp (mirbex_tunnel_testing), not in every test
// that starts a stand-in.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "reference_noise.hpp"

namespace mirbex::tunnel::testing {

using boost::asio::ip::tcp;

// The WebSocket connection of one RelaySide (relay_standin.cpp).
struct RelayConnection;

// One connection as the script sees it, after the hello was answered.
class RelaySide {
 public:
  RelaySide(RelayConnection& connection, reference::RefTransport& transport)
      : connection_(connection), t_(transport) {}

  void send_ctl(const std::string& text) { send_frame(2, t_.seal(reference::bytes_of(text))); }
  void send_frame(std::uint8_t type, const reference::Buf& body) {
    std::string f(1, static_cast<char>(type));
    f.append(body.begin(), body.end());
    send_raw(f);
  }
  void send_raw(const std::string& bytes, bool binary = true);
  // The next message: its bytes, or nothing when the connection ended.
  std::optional<std::string> recv_raw();
  // The next control message's text (other frames are returned as they are in `other`).
  std::optional<std::string> recv_ctl() {
    auto raw = recv_raw();
    if (!raw) return std::nullopt;
    return open_ctl(*raw);
  }
  // The text of a control frame read with recv_raw (nothing for another
  // frame). Control frames must be opened in the order they came.
  std::optional<std::string> open_ctl(const std::string& raw) {
    if (raw.empty() || raw[0] != 2) return std::nullopt;
    auto opened = t_.open(reference::Buf(raw.begin() + 1, raw.end()));
    if (!opened) return std::nullopt;
    return std::string(opened->begin(), opened->end());
  }
  void close(std::uint16_t code, const std::string& reason);
  // Keeps the connection until the desktop has closed its side, so that the
  // front never answers the desktop's last bytes with a reset.
  static void drain(tcp::socket& socket);
  int close_code() const { return close_code_; }
  // Which connection this is (0 for the first).
  std::size_t index() const { return index_; }
  void set_index(std::size_t index) { index_ = index; }

  // Answers control requests until the desktop goes: `answer` gets each
  // request and gives the answer's text (empty: none). Other frames are
  // skipped; `on_idle` runs after each answer.
  void answer_requests(const std::function<std::string(const Json&)>& answer) {
    for (;;) {
      auto raw = recv_raw();
      if (!raw) return;
      if (raw->empty() || (*raw)[0] != 2) continue;
      auto opened = t_.open(reference::Buf(raw->begin() + 1, raw->end()));
      if (!opened) return;
      auto request = Json::parse(std::string(opened->begin(), opened->end()), nullptr, false);
      if (request.is_discarded()) return;
      const std::string reply = answer(request);
      if (!reply.empty()) send_ctl(reply);
    }
  }
  // An "ok" or "err" answer to `request`.
  static std::string ok(const Json& request) {
    return R"({"t":"ok","rid":)" + std::to_string(request.value("rid", 0u)) + "}";
  }
  static std::string err(const Json& request, const std::string& code) {
    return R"({"t":"err","rid":)" + std::to_string(request.value("rid", 0u)) + R"(,"code":")" + code +
           R"("})";
  }
  // The TCP connection under the WebSocket.
  tcp::socket& socket();

 private:
  RelayConnection& connection_;
  reference::RefTransport& t_;
  int close_code_ = 0;
  std::size_t index_ = 0;
};

struct RelayScript {
  int refuse_status = 0;       // answer the upgrade with this status instead
  bool stall_upgrade = false;  // never answer the upgrade
  // After the first handshake message: close with this code (4001, 4002...),
  // or with stall_auth answer nothing at all.
  std::uint16_t auth_close_code = 0;
  bool stall_auth = false;
  std::string subprotocol = "relay-tunnel.v0";  // chosen (empty: none)
  // With "relay-tunnel.err": the close that follows.
  std::uint16_t version_close_code = 4000;
  std::string version_close_reason = R"({"min":2,"max":3})";
  bool answer_for_another_desktop = false;
  std::string hello_extra = R"(,"limits":{"max_devices":3})";
  std::function<void(RelaySide&)> after_hello;  // then the connection closes (no close frame)
};

class RelayStandIn {
 public:
  explicit RelayStandIn(RelayScript script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~RelayStandIn() {
    stopping_ = true;
    // The stand-in waits in accept for the next connection: reach it once.
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    if (thread_.joinable()) thread_.join();
  }
  // Connections accepted so far.
  std::size_t connections() const { return connections_; }
  std::uint16_t port() const { return port_; }

  // What the desktop sent, recorded as it came.
  std::vector<std::string> upgrade_headers(const std::string& name) const {
    std::lock_guard hold(mutex_);
    return seen_headers_.contains(name) ? seen_headers_.at(name) : std::vector<std::string>{};
  }
  std::string target() const {
    std::lock_guard hold(mutex_);
    return target_;
  }
  std::string hello_text() const {
    std::lock_guard hold(mutex_);
    return hello_;
  }
  bool finished() const { return finished_; }
  int pings() const { return pings_; }
  // With stall_auth: the desktop's first handshake message came.
  bool auth_seen() const { return auth_seen_; }

 private:
  // One connection at a time, each through the whole script, until the
  // stand-in goes.
  void serve();
  void handle(tcp::socket socket);

  RelayScript script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> auth_seen_{false};
  std::atomic<int> pings_{0};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> seen_headers_;
  std::string target_;
  std::string hello_;
};

}  // namespace mirbex::tunnel::testing
