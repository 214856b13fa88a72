/*
 * Runs a loopback WebSocket server that gives each connection a thread of its own, on which a
 * handler holds the whole conversation through a ScriptedWsConnection. The handler sees the
 * upgrade request first and calls accept() or refuse() before anything else. Plain calls block on
 * the socket, but read_or_woken() starts an asynchronous read that may outlast the call; while it
 * is under way, writes, pings and closes run as asynchronous operations on the same context.
 * wake() may come from another thread and ends such a wait.
 */
#include "mirbex/http/testing/ws_script.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace mirbex::http::testing {

// The mutex guards `fds` and `workers` and goes with `stopped`. `handler` is set before the accept
// thread starts and is called without a lock, possibly by several connections at once.
struct ScriptedWsServer::State {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> live{0};
  mutable std::mutex mutex;
  std::condition_variable stopped;
  std::vector<int> fds;
  std::vector<std::thread> workers;
  std::thread acceptor_thread;
};

namespace {

// `socket` moved onto `io`, so that the connection's thread alone runs its
// asynchronous reads and writes.
tcp::socket on_context(asio::io_context& io, tcp::socket socket) {
  tcp::socket out(io);
  beast::error_code ec;
  // assign() needs the protocol, which has to be asked before release() gives up the descriptor.
  // On a failure the returned socket is not open, so the first read on it fails and the connection
  // ends.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return out;
  const auto fd = socket.release(ec);
  if (!ec) out.assign(protocol, fd, ec);
  return out;
}

}  // namespace

// `pongs` and `woken` are shared with other threads and guarded by the mutex; the state of the
// read belongs to the connection's thread alone.
struct ScriptedWsConnection::Impl {
  ScriptedWsServer::State* server = nullptr;
  // The connection's own context, run only by its thread: a read that
  // read_or_woken() left waiting goes on while the handler writes.
  asio::io_context io;
  // Declared after `io`, on which it is built, so that it is also destroyed first.
  websocket::stream<tcp::socket> ws;
  beast::http::request<beast::http::string_body> request;
  mutable std::mutex mutex;
  std::vector<std::string> pongs;
  bool woken = false;  // under mutex
  // The read under way (started by read_or_woken()), and its message once
  // it came, until a read returns it.
  bool reading = false;
  beast::flat_buffer read_buffer;
  std::optional<Message> came;
  explicit Impl(tcp::socket socket) : ws(on_context(io, std::move(socket))) {}

  // Must be called with no read under way and no message left in `came`. The completion runs only
  // inside io.run_one(), thus on the connection's thread, and the buffer is a member because the
  // read outlives this call.
  void start_read() {
    reading = true;
    read_buffer.clear();
    ws.async_read(read_buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      Message out;
      if (ec) {
        out.kind = ec == websocket::error::closed ? Message::Kind::Closed : Message::Kind::Error;
      } else {
        out.kind = ws.got_binary() ? Message::Kind::Binary : Message::Kind::Text;
        out.data = beast::buffers_to_string(read_buffer.data());
      }
      came = std::move(out);
    });
  }
  // Runs the connection's handlers until `done` holds.
  template <class Done>
  void run_until(Done done) {
    while (!done()) {
      // A context that has run out of work counts as stopped, and run_one() would then return at
      // once without doing anything.
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }
  // An asynchronous operation started by `start` (given its completion),
  // run to its end: used while a read is under way, which a blocking call
  // beside it would disturb.
  template <class Start>
  beast::error_code run_op(Start start) {
    std::optional<beast::error_code> result;
    // Capturing `result` by reference holds because this call does not return before the
    // completion has run. The pack takes what the operations pass besides the error, such as the
    // byte count of a write.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    run_until([&] { return result.has_value(); });
    return *result;
  }
};

ScriptedWsConnection::ScriptedWsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing the socket makes the pending read complete with an error. Its completion uses the Impl,
// so it has to run before the Impl is freed.
ScriptedWsConnection::~ScriptedWsConnection() {
  if (!impl_ || !impl_->reading) return;
  // The read under way ends before the stream it reads goes.
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
  impl_->run_until([this] { return !impl_->reading; });
}

bool ScriptedWsConnection::accept() {
  beast::error_code ec;
  impl_->ws.read_message_max(std::size_t{64} * 1024 * 1024);
  // Beast calls this from within a read, so pongs are recorded only while the handler reads. The
  // copy is needed because the payload is a view.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard hold(impl->mutex);
    impl->pongs.emplace_back(payload);
  });
  impl_->ws.accept(impl_->request, ec);
  return !ec;
}

// Answers the upgrade with a plain HTTP/1.1 reply (the 11) in place of accept(). prepare_payload()
// sets the content length, so the client knows where the body ends.
void ScriptedWsConnection::refuse(int status, std::string_view body) {
  beast::http::response<beast::http::string_body> reply{static_cast<beast::http::status>(status), 11};
  reply.body() = std::string(body);
  reply.set(beast::http::field::content_type, "application/json");
  reply.prepare_payload();
  beast::error_code ec;
  beast::http::write(impl_->ws.next_layer(), reply, ec);
}

// Leaves the connection open, with nothing read or written, until the server is destroyed.
void ScriptedWsConnection::hold() {
  auto* state = impl_->server;
  std::unique_lock lock(state->mutex);
  state->stopped.wait(lock, [state] { return state->stopping.load(); });
}

ScriptedWsConnection::Message ScriptedWsConnection::read() {
  // A read left by read_or_woken() is finished here and not doubled, since a stream allows one
  // read at a time and its message would otherwise be lost.
  if (impl_->reading || impl_->came) {
    impl_->run_until([this] { return impl_->came.has_value(); });
    Message out = std::move(*impl_->came);
    impl_->came.reset();
    return out;
  }
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  Message out;
  if (ec) {
    out.kind = ec == websocket::error::closed ? Message::Kind::Closed : Message::Kind::Error;
    return out;
  }
  out.kind = impl_->ws.got_binary() ? Message::Kind::Binary : Message::Kind::Text;
  out.data = beast::buffers_to_string(buffer.data());
  return out;
}

// Returns the next message, or Woken after a wake(). On Woken the read stays under way and the
// next call of either read function takes it up, so no message is lost.
ScriptedWsConnection::Message ScriptedWsConnection::read_or_woken() {
  if (!impl_->reading && !impl_->came) impl_->start_read();
  for (;;) {
    // A message goes before a wake-up: if both are there, this call returns the message and the
    // next one returns Woken.
    if (impl_->came) {
      Message out = std::move(*impl_->came);
      impl_->came.reset();
      return out;
    }
    {
      std::lock_guard hold(impl_->mutex);
      if (impl_->woken) {
        impl_->woken = false;
        return Message{.kind = Message::Kind::Woken, .data = {}};
      }
    }
    if (impl_->io.stopped()) impl_->io.restart();
    impl_->io.run_one();
  }
}

void ScriptedWsConnection::wake() {
  {
    std::lock_guard hold(impl_->mutex);
    // Several calls before the flag is taken give a single Woken. The flag is set before the post,
    // so the loop finds it when run_one() returns; a wake() made before the wait began is not lost
    // either.
    if (std::exchange(impl_->woken, true)) return;
  }
  // Ends the run_one() that read_or_woken() may be waiting in.
  asio::post(impl_->io, [] {});
}

namespace {

// Expects the caller to have set text or binary on the stream. A read that completes during the
// asynchronous write leaves its message in `came` for the next read.
bool write_message(ScriptedWsConnection::Impl& impl, std::string_view data) {
  const auto buffer = asio::buffer(data.data(), data.size());
  beast::error_code ec;
  if (impl.reading) {
    ec = impl.run_op([&](auto done) { impl.ws.async_write(buffer, std::move(done)); });
  } else {
    impl.ws.write(buffer, ec);
  }
  return !ec;
}

}  // namespace

bool ScriptedWsConnection::send_text(std::string_view text) {
  impl_->ws.text(true);
  return write_message(*impl_, text);
}

bool ScriptedWsConnection::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  return write_message(*impl_, bytes);
}

bool ScriptedWsConnection::ping(std::string_view payload) {
  beast::error_code ec;
  // Holds at most 125 bytes, the limit for the payload of a control frame.
  const websocket::ping_data data(payload.data(), payload.size());
  if (impl_->reading) {
    ec = impl_->run_op([&](auto done) { impl_->ws.async_ping(data, std::move(done)); });
  } else {
    impl_->ws.ping(data, ec);
  }
  return !ec;
}

// Sends the close frame and waits for the peer's answer. With a read under way, its outcome stays
// in `came`, so a following read still reports how the connection ended.
void ScriptedWsConnection::close(std::uint16_t code) {
  beast::error_code ec;
  if (impl_->reading) {
    // The read under way takes the peer's answer.
    ec = impl_->run_op(
        [&](auto done) { impl_->ws.async_close(websocket::close_reason(code), std::move(done)); });
    impl_->run_until([this] { return !impl_->reading; });
    return;
  }
  impl_->ws.close(websocket::close_reason(code), ec);
}

// Ends the TCP connection without a close frame, so the peer sees it break off. A read under way
// completes with an error the next time the context runs.
void ScriptedWsConnection::drop() {
  beast::error_code ignored;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->ws.next_layer().close(ignored);
}

std::vector<std::string> ScriptedWsConnection::pongs() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->pongs;
}

namespace {

// Runs one connection from its upgrade request to the handler's return. The handler gets the
// request before any reply is sent, so it can choose its answer by target or headers.
void ws_script_serve(ScriptedWsServer::State& state, tcp::socket socket) {
  const int fd = socket.native_handle();
  struct Leave {
    ScriptedWsServer::State& state;
    int fd;
    // Runs on every way out, the early return after a failed read included, so that live() falls
    // back for each connection counted on accept.
    ~Leave() {
      std::lock_guard hold(state.mutex);
      std::erase(state.fds, fd);
      --state.live;
    }
  } leave{state, fd};
  auto impl = std::make_unique<ScriptedWsConnection::Impl>(std::move(socket));
  impl->server = &state;
  beast::flat_buffer buffer;
  beast::error_code ec;
  beast::http::read(impl->ws.next_layer(), buffer, impl->request, ec);
  if (ec) return;
  RecordedRequest recorded;
  recorded.method = std::string(impl->request.method_string());
  recorded.target = std::string(impl->request.target());
  for (const auto& field : impl->request)
    recorded.headers.add(std::string(field.name_string()), std::string(field.value()));
  ScriptedWsConnection conn(std::move(impl));
  state.handler(recorded, conn);
}

}  // namespace

ScriptedWsServer::ScriptedWsServer(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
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
      // Tested first, so that the destructor's wake-up connection ends the loop and is neither
      // counted nor served.
      if (state->stopping.load()) return;
      if (ec) continue;
      // What a handler writes leaves at once, however small, as a
      // platform's server pushes its frames (no Nagle's algorithm against
      // the peer's delayed acknowledgement).
      socket.set_option(tcp::no_delay(true), ec);
      ++state->connections;
      // Raised before the worker starts, as the worker lowers it when it ends and the count must
      // not pass below zero.
      ++state->live;
      std::lock_guard hold(state->mutex);
      state->fds.push_back(socket.native_handle());
      state->workers.emplace_back(
          [state, s = std::move(socket)]() mutable { ws_script_serve(*state, std::move(s)); });
    }
  });
}

// Wakes the handlers first, those in a read through the shutdown and those in hold() through the
// condition variable. A handler that waits for something else has to return by itself, or the
// joins below do not end.
ScriptedWsServer::~ScriptedWsServer() {
  {
    std::lock_guard hold(state_->mutex);
    state_->stopping = true;
    for (int fd : state_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->stopped.notify_all();
  {
    // accept() blocks, so a connection to the server's own port is what makes the accept thread
    // look at `stopping`.
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
  }
  state_->acceptor_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard hold(state_->mutex);
    // Swapped out so that the joins run without the mutex, which each worker needs in order to
    // end.
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string ScriptedWsServer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t ScriptedWsServer::connections() const { return state_->connections.load(); }
std::size_t ScriptedWsServer::live() const { return state_->live.load(); }

}  // namespace mirbex::http::testing
