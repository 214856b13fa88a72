/*
 * Runs a loopback WebSocket server that echoes messages, except for text messages that command a
 * certain behaviour, such as a close with a given code, a frame cut short or silence. An accept
 * thread starts one blocking thread per connection, and they all share one State. The last request
 * and the last close code are kept for the whole server, so a later connection overwrites them.
 * The destructor has to wake threads blocked in accept, in a read or in the mute wait before it
 * joins them.
 */
#include "mirbex/http/testing/ws_peer.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace mirbex::http::testing {

// The mutex guards `last`, `live` and `workers`, and goes with the condition variable. `options`
// is read without it, as it is set before the first thread starts and not changed after.
struct WsPeer::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> close_code{0};
  std::atomic<std::size_t> connections{0};
  mutable std::mutex mutex;
  std::condition_variable stopped;
  RecordedRequest last;
  std::vector<int> live;
  std::vector<std::thread> workers;
  std::thread acceptor_thread;
};

namespace {

// Turns "03e8" into the two bytes 0x03 0xe8. An odd last digit is dropped, and stoi() throws on a
// pair that does not start like a hex number.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

void serve(WsPeer::State& state, tcp::socket socket) {
  beast::error_code ec;
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Leaves the list of live descriptors before the socket closes (its number
  // may be reused at once).
  struct Leave {
    WsPeer::State& state;
    int fd;
    ~Leave() {
      std::lock_guard hold(state.mutex);
      std::erase(state.live, fd);
    }
  } leave{state, ws.next_layer().native_handle()};
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  beast::http::read(ws.next_layer(), buffer, request, ec);
  // A connection that closes without sending a request ends here and leaves last_request() as it
  // was.
  if (ec) return;
  {
    std::lock_guard hold(state.mutex);
    state.last = RecordedRequest{};
    state.last.method = std::string(request.method_string());
    state.last.target = std::string(request.target());
    for (const auto& field : request) state.last.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  // Adds the configured headers to the upgrade reply. The subprotocol is sent whether or not the
  // client offered it; insert() keeps repeated names, where set() would replace them.
  auto decorate = [&state](websocket::response_type& reply) {
    if (!state.options.subprotocol.empty())
      reply.set(beast::http::field::sec_websocket_protocol, state.options.subprotocol);
    for (const auto& [name, value] : state.options.reply_headers) reply.insert(name, value);
  };
  ws.set_option(websocket::stream_base::decorator(decorate));
  // Raises the limit for an incoming message to 64 MiB, above Beast's default of 16 MiB.
  ws.read_message_max(std::size_t{64} * 1024 * 1024);
  ws.accept(request, ec);
  if (ec) return;
  // Writes past the WebSocket layer, so frames can go out that the library would not build. A
  // failed write shows up in the next read.
  auto raw = [&ws](std::string_view bytes) {
    beast::error_code ignored;
    asio::write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), ignored);
  };
  for (;;) {
    // read() appends to the buffer, so without this a message would start with the one before it.
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) state.close_code = static_cast<std::uint16_t>(ws.reason().code);
      return;
    }
    const bool binary = ws.got_binary();
    const std::string message = beast::buffers_to_string(buffer.data());
    if (!binary && message.starts_with("close:")) {
      // For "close:4001:bye" the second colon is at 10, which gives the code 4001 and the reason
      // "bye". Without it, `colon` is npos, the count passed to substr() is huge and the code runs
      // to the end of the message.
      const auto colon = message.find(':', 6);
      const auto code = static_cast<std::uint16_t>(std::stoi(message.substr(6, colon - 6)));
      const std::string reason = colon == std::string::npos ? std::string() : message.substr(colon + 1);
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
      continue;  // reads on until the client's answer
    }
    if (!binary && message.starts_with("raw-close:")) {
      // "raw-close:03e8" sends the bytes 88 02 03 e8: a final close frame, its length and the code
      // 1000. The length has one byte, and 125 is the most a control frame may carry.
      const std::string payload = unhex(std::string_view(message).substr(10));
      std::string frame{static_cast<char>(0x88), static_cast<char>(payload.size())};
      raw(frame + payload);
      continue;
    }
    if (!binary && message == "cut") {
      // Announces a final text frame of 255 bytes (126 says that a 16-bit length follows) but
      // sends only 10, then closes the socket without a close frame.
      raw(std::string{static_cast<char>(0x81), static_cast<char>(126), 0, static_cast<char>(255)} +
          std::string(10, 'x'));
      beast::error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().close(ignored);
      return;
    }
    // "big:300000" is answered with a text message of 300000 letters, so a short message can ask
    // for a long reply.
    if (!binary && message.starts_with("big:")) {
      ws.text(true);
      ws.write(asio::buffer(std::string(std::stoul(message.substr(4)), 'b')), ec);
      if (ec) return;
      continue;
    }
    if (!binary && message == "mute") {
      // Keeps the socket open but neither reads nor writes until the destructor sets `stopping`,
      // so the client meets silence and not a closed connection.
      std::unique_lock hold(state.mutex);
      state.stopped.wait(hold, [&state] { return state.stopping.load(); });
      return;
    }
    // The stream keeps its message type between writes, so it is set to that of the echoed message
    // each time.
    ws.binary(binary);
    ws.write(asio::buffer(message), ec);
    if (ec) return;
  }
}

}  // namespace

WsPeer::WsPeer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(any.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(any);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  state_->acceptor_thread = std::thread([state = state_.get()] {
    for (;;) {
      tcp::socket socket(state->io);
      beast::error_code ec;
      state->acceptor.accept(socket, ec);
      // Tested before the error and before counting, so that the destructor's own wake-up
      // connection ends the loop and does not show in connections().
      if (state->stopping.load()) return;
      if (ec) continue;
      ++state->connections;
      std::lock_guard hold(state->mutex);
      // Listed before its worker starts, and before the socket is moved away, so that the worker's
      // removal at its end always finds the entry.
      state->live.push_back(socket.native_handle());
      state->workers.emplace_back([state, s = std::move(socket)]() mutable { serve(*state, std::move(s)); });
    }
  });
}

WsPeer::~WsPeer() {
  {
    std::lock_guard hold(state_->mutex);
    // Set under the mutex: a muted worker then either sees it in its test or is already waiting
    // when notify_all() comes.
    state_->stopping = true;
    // Wakes the threads blocked in a read of a live connection.
    for (int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped.notify_all();
  {
    // Wakes the accepting thread with a connection of its own.
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
  }
  // After this join nothing adds to `workers`. They are swapped out and joined without the mutex,
  // because each takes it to leave the list.
  state_->acceptor_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard hold(state_->mutex);
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string WsPeer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

RecordedRequest WsPeer::last_request() const {
  std::lock_guard hold(state_->mutex);
  return state_->last;
}

std::uint16_t WsPeer::last_close_code() const { return state_->close_code.load(); }
std::size_t WsPeer::connections() const { return state_->connections.load(); }

}  // namespace mirbex::http::testing
