#pragma once
// A relay of our own for the link tests: a WebSocket server on a loopback
// port behind the TLS front of the test CA (its certificate names
// localhost), speaking the relay's side as the wire fixes it: "/tunnel" with
// the subprotocol it is told to choose, the Noise IN responder of the second
// implementation (reference_noise.hpp), the hello answer, and then whatever
// the test's script does with the connection.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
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

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

// One connection as the script sees it, after the hello was answered.
class RelaySide {
 public:
  RelaySide(websocket::stream<tcp::socket>& ws, reference::RefTransport& transport)
      : ws_(ws), t_(transport) {}

  void send_ctl(const std::string& text) { send_frame(2, t_.seal(reference::bytes_of(text))); }
  void send_frame(std::uint8_t type, const reference::Buf& body) {
    std::string f(1, static_cast<char>(type));
    f.append(body.begin(), body.end());
    send_raw(f);
  }
  void send_raw(const std::string& bytes, bool binary = true) {
    ws_.binary(binary);
    ws_.write(boost::asio::buffer(bytes));
  }
  // The next message: its bytes, or nothing when the connection ended.
  std::optional<std::string> recv_raw() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) close_code_ = static_cast<int>(ws_.reason().code);
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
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
  void close(std::uint16_t code, const std::string& reason) {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    drain(ws_.next_layer());
  }
  // Keeps the connection until the desktop has closed its side, so that the
  // front never answers the desktop's last bytes with a reset.
  static void drain(tcp::socket& socket) {
    beast::error_code ec;
    char buf[512];
    while (!ec) socket.read_some(boost::asio::buffer(buf), ec);
  }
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
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  websocket::stream<tcp::socket>& ws_;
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
    beast::error_code ec;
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
  void serve() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      accepted_ = true;
      if (ec || stopping_) return;
      try {
        handle(std::move(socket));
      } catch (const std::exception&) {
        // The desktop went away mid-script: the test sees it from its side.
      }
      ++connections_;
      finished_ = true;
    }
  }

  void handle(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(socket, buffer, req);
    {
      std::lock_guard hold(mutex_);
      target_ = std::string(req.target());
      for (const auto& field : req)
        seen_headers_[std::string(field.name_string())].push_back(std::string(field.value()));
    }
    if (script_.stall_upgrade) {
      RelaySide::drain(socket);
      return;
    }
    if (script_.refuse_status != 0) {
      beast::http::response<beast::http::string_body> res{
          static_cast<beast::http::status>(script_.refuse_status), 11};
      res.body() = "no";
      res.prepare_payload();
      beast::http::write(socket, res);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    const std::string chosen = script_.subprotocol;
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(beast::http::field::sec_websocket_protocol, chosen);
    }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    ws.read_message_max(1 << 20);
    ws.accept(req);
    if (chosen == "relay-tunnel.err") {
      beast::error_code ignored;
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(script_.version_close_code),
                                       script_.version_close_reason),
               ignored);
      RelaySide::drain(ws.next_layer());
      return;
    }
    if (chosen != "relay-tunnel.v0") return;

    // Message 1 of the IN handshake, and the relay's answer.
    reference::Buf ephemeral(32, 0);
    for (std::size_t i = 0; i < 32; ++i) ephemeral[i] = static_cast<std::uint8_t>(0x40 + i);
    reference::InResponder noise(reference::bytes_of(labels::kAuthPrologue), ephemeral);
    beast::flat_buffer in;
    ws.read(in);
    const std::string first = beast::buffers_to_string(in.data());
    if (first.size() != 65 || first[0] != 1 || !noise.read1(reference::Buf(first.begin() + 1, first.end())))
      return;
    if (script_.stall_auth || script_.auth_close_code != 0) {
      auth_seen_ = true;
      beast::error_code ignored;
      if (script_.auth_close_code != 0)
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(script_.auth_close_code), ""),
                 ignored);
      RelaySide::drain(ws.next_layer());
      return;
    }
    auto [message2, transport] = noise.write2();
    RelaySide side(ws, transport);
    side.set_index(connections_);
    side.send_frame(1, message2);
    auto hello = side.recv_ctl();
    if (!hello) return;
    {
      std::lock_guard hold(mutex_);
      hello_ = *hello;
    }
    Bytes32 desktop_key{};
    std::copy(noise.rs.begin(), noise.rs.end(), desktop_key.begin());
    DesktopId id = desktop_id_of(desktop_key);
    if (script_.answer_for_another_desktop) {
      Bytes32 other = id.bytes();
      other[0] ^= 1;
      id = DesktopId(other);
    }
    side.send_ctl(R"({"id":")" + id.text() + R"(","rid":1,"session_ttl_s":3600,"t":"ok")" +
                  script_.hello_extra + "}");
    if (script_.after_hello) script_.after_hello(side);
  }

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
