/*
 * Plays the relay's end of the tunnel for tests, with blocking calls and one connection at a time.
 * serve accepts a socket and gives it to handle, which records the upgrade request and then
 * follows the script: stall, refuse, close early, or complete the Noise handshake, answer the
 * hello and pass a RelaySide to the test's callback. What the desktop sent is stored under the
 * mutex, since a test may read it from another thread.
 */
#include "relay_standin.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mirbex::tunnel::testing {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct RelayConnection {
  websocket::stream<tcp::socket> ws;
};

// Throws when the write fails; during a script that ends the connection through the catch in
// serve.
void RelaySide::send_raw(const std::string& bytes, bool binary) {
  connection_.ws.binary(binary);
  connection_.ws.write(boost::asio::buffer(bytes));
}

std::optional<std::string> RelaySide::recv_raw() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  connection_.ws.read(buffer, ec);
  if (ec) {
    // The close code is kept only after a proper WebSocket close; a broken connection also gives
    // none but leaves close_code_ as it was.
    if (ec == websocket::error::closed) close_code_ = static_cast<int>(connection_.ws.reason().code);
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

void RelaySide::close(std::uint16_t code, const std::string& reason) {
  beast::error_code ec;
  connection_.ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  drain(connection_.ws.next_layer());
}

// Discards input until a read fails, end of stream included, so it blocks until the other side
// closes or the socket breaks.
void RelaySide::drain(tcp::socket& socket) {
  beast::error_code ec;
  char buf[512];
  while (!ec) socket.read_some(boost::asio::buffer(buf), ec);
}

tcp::socket& RelaySide::socket() { return connection_.ws.next_layer(); }

void RelayStandIn::serve() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    accepted_ = true;
    // stopping_ is looked at only once accept returns, so a blocked accept has to be woken before
    // the loop can end.
    if (ec || stopping_) return;
    try {
      handle(std::move(socket));
    } catch (const std::exception&) {
      // The desktop went away mid-script: the test sees it from its side.
    }
    // Counted after handle, even when it threw, so during handle connections_ is the zero-based
    // index of the current connection.
    ++connections_;
    finished_ = true;
  }
}

void RelayStandIn::handle(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> req;
  beast::http::read(socket, buffer, req);
  {
    // Held for this block alone, because the steps after it can block on the network for long.
    std::lock_guard hold(mutex_);
    target_ = std::string(req.target());
    for (const auto& field : req)
      seen_headers_[std::string(field.name_string())].push_back(std::string(field.value()));
  }
  if (script_.stall_upgrade) {
    // The request stays unanswered until the desktop gives up.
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
  RelayConnection connection{websocket::stream<tcp::socket>(std::move(socket))};
  auto& ws = connection.ws;
  const std::string chosen = script_.subprotocol;
  // Has to be set before accept, which sends the response it edits. With an empty subprotocol the
  // header is left out.
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(beast::http::field::sec_websocket_protocol, chosen);
  }));
  // Beast runs this callback from inside read calls, so pings are counted only while something
  // reads.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings_;
  });
  ws.read_message_max(1 << 20);
  ws.accept(req);
  // The upgrade has already succeeded here, so the desktop meets a WebSocket close code and not an
  // HTTP error.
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
  // The ephemeral key is the bytes 0x40 to 0x5f on each run, which keeps the handshake repeatable.
  for (std::size_t i = 0; i < 32; ++i) ephemeral[i] = static_cast<std::uint8_t>(0x40 + i);
  reference::InResponder noise(reference::bytes_of(labels::kAuthPrologue), ephemeral);
  beast::flat_buffer in;
  ws.read(in);
  const std::string first = beast::buffers_to_string(in.data());
  // One leading byte, then 64: the first IN message carries the ephemeral and the static public
  // key, 32 bytes each, in clear.
  if (first.size() != 65 || first[0] != 1 || !noise.read1(reference::Buf(first.begin() + 1, first.end())))
    return;
  if (script_.stall_auth || script_.auth_close_code != 0) {
    auth_seen_ = true;
    beast::error_code ignored;
    // With a zero close code nothing is sent, and the desktop waits for message 2 in vain.
    if (script_.auth_close_code != 0)
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(script_.auth_close_code), ""),
               ignored);
    RelaySide::drain(ws.next_layer());
    return;
  }
  auto [message2, transport] = noise.write2();
  RelaySide side(connection, transport);
  side.set_index(connections_);
  side.send_frame(1, message2);
  auto hello = side.recv_ctl();
  if (!hello) return;
  {
    std::lock_guard hold(mutex_);
    hello_ = *hello;
  }
  Bytes32 desktop_key{};
  // rs is the desktop's static key learned from message 1, so the id below is derived from the key
  // it really used.
  std::copy(noise.rs.begin(), noise.rs.end(), desktop_key.begin());
  DesktopId id = desktop_id_of(desktop_key);
  if (script_.answer_for_another_desktop) {
    Bytes32 other = id.bytes();
    // One flipped bit gives a well-formed id that belongs to a different desktop.
    other[0] ^= 1;
    id = DesktopId(other);
  }
  // hello_extra goes in just before the closing brace, so a non-empty one must begin with a comma
  // for the text to stay valid JSON.
  side.send_ctl(R"({"id":")" + id.text() + R"(","rid":1,"session_ttl_s":3600,"t":"ok")" +
                script_.hello_extra + "}");
  // The side and its connection are locals of this call, so the callback must not keep a reference
  // to the side after it returns.
  if (script_.after_hello) script_.after_hello(side);
}

}  // namespace mirbex::tunnel::testing
