// The HTTP/1.1 server over Beast's parser, with our own reply writer.
//
// Each worker thread runs one single-threaded io_context; a connection lives
// on one of them, so sockets and timers are typed with the io_context's own
// executor and nothing per connection needs a strand. Deadlines are lazy: one
// timer per connection, re-armed only when it fires before the stored
// deadline (or when a shorter deadline follows a longer one), so a request
// on a kept-alive connection costs no timer operation.
//
// A request is read in three steps, each driving Beast's parser over the
// connection's buffer with plain socket reads: waiting for its first bytes
// (the connection is idle then), the rest of the head, and the body, which is
// read only when the matched route will read it and only after the shared
// body memory budget has room for it. A body that stops arriving is cut off
// after the head's time, one that trickles after about its body time (it is
// judged by its rate, TransferPace). While it waits for a head or for more
// of a body, or lingers after its reply to drop a body nobody reads, a
// connection may be closed to admit a new one when the server is at its
// connection cap: nothing of the request has been acted on yet, or all of
// it has.

#include "mirbex/http/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <thread>

#include "chunked_body.hpp"
#include "connection_limits.hpp"
#include "log.hpp"
#include "mirbex/common/async/context_presence.hpp"
#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/prompt_slice.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/thread_name.hpp"
#include "mirbex/common/async/wait_within.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "request_checks.hpp"
#include "server_parts.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace mirbex::http::detail {

namespace {

constexpr std::size_t kDiscardLimit = 64 * 1024;  // bodies a route ignores are read and dropped up to this
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void on_deadline_timer(const std::shared_ptr<Conn>& conn, std::uint64_t generation, const error_code& ec) {
  if (generation != conn->generation) return;  // a newer wait replaced this one
  conn->armed_for = Clock::time_point::max();
  if (ec || conn->phase == Conn::Phase::Closed) return;
  const auto now = Clock::now();
  if (now >= conn->deadline) {
    // Over time: the pending read or write ends with an error and the
    // connection closes.
    close_socket(*conn);
    return;
  }
  arm(conn, conn->deadline == Clock::time_point::max() ? now + conn->recheck : conn->deadline);
}

}  // namespace

void arm(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
  conn->armed_for = at;
  conn->timer.expires_at(at);
  const auto generation = ++conn->generation;
  conn->timer.async_wait(
      [conn, generation](const error_code& ec) { on_deadline_timer(conn, generation, ec); });
}

namespace {

// Marks the connection closed however its coroutine ends.
struct ConnEnd {
  Conn& conn;
  ~ConnEnd() {
    conn.phase = Conn::Phase::Closed;
    conn.waiting_since.store(kNotWaiting);
    conn.socket = nullptr;
    stop_deadlines(conn);
  }
};

void split_target(Request& request) {
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/') {
    // Absolute form (http://host/path?query): keep only the path and query.
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    request.path.assign(target);
  } else {
    request.path.assign(target.substr(0, q));
    request.query.assign(target.substr(q + 1));
  }
}

// Parses a request head straight into our Request: no intermediate Beast
// message. Bodies are read by the server itself (read_body). Beyond Beast's
// own checks, a head is refused when it has no Host (HTTP/1.1) or two of
// them (unless `refuse_repeated_host` is off: the request then goes on with
// every Host line for a layer to judge), or a Transfer-Encoding whose last
// coding is not chunked (its body has no end the server could find; reading
// on would take the body for the next request).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& request, bool refuse_repeated_host)
      : request_(request), refuse_repeated_host_(refuse_repeated_host) {}

  bool has_upgrade_field() const { return upgrade_field_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method_name.assign(method.data(), method.size());
    request_.method = http::parse_method(request_.method_name);
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    if (name == bhttp::field::upgrade) {
      upgrade_field_ = true;
    } else if (name == bhttp::field::host) {
      ++hosts_;
    } else if (name == bhttp::field::transfer_encoding) {
      transfer_encoding_.assign(value.data(), value.size());
      has_transfer_encoding_ = true;
    }
    request_.headers.add(std::string(name_string.data(), name_string.size()),
                         std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code& ec) override {
    if ((hosts_ > 1 && refuse_repeated_host_) || (hosts_ == 0 && request_.version >= 11)) {
      ec = bhttp::error::bad_value;
    } else if (has_transfer_encoding_ && !detail::last_coding_is_chunked(transfer_encoding_)) {
      ec = bhttp::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::string transfer_encoding_;  // the last Transfer-Encoding field
  unsigned hosts_ = 0;
  bool refuse_repeated_host_ = true;
  bool has_transfer_encoding_ = false;
  bool upgrade_field_ = false;
};

enum class HeadResult { Ready, Closed, Malformed, TooLarge };

// Reads one request head into `parser`. Unless bytes of it are buffered
// already, the connection first waits idle for them (the idle deadline, or
// the head deadline on a new connection); the rest of the head must arrive
// within the head deadline. Until the head is complete the connection counts
// as waiting, and may be closed to admit a new one.
asio::awaitable<HeadResult> read_head(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                                      beast::flat_buffer& buffer, RequestParser& parser, bool first) {
  const ServerOptions& options = state.options;
  struct Waiting {
    Conn& conn;
    ~Waiting() { conn.waiting_since.store(kNotWaiting, std::memory_order_relaxed); }
  } waiting{*conn};
  if (buffer.size() == 0) {
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
    conn->phase = Conn::Phase::Idle;
    const auto now = Clock::now();
    set_deadline_at(conn, now + (first ? options.header_timeout : options.idle_timeout));
    // A first request has been awaited since the accept (start_connection).
    if (!first || conn->waiting_since.load(std::memory_order_relaxed) == kNotWaiting)
      start_waiting(state, *conn, now);
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kTuple);
    if (ec) co_return HeadResult::Closed;
    buffer.commit(n);
  }
  conn->phase = Conn::Phase::Head;
  bool deadline_set = false;
  for (;;) {
    error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (!ec && parser.is_header_done()) co_return HeadResult::Ready;
    if (ec == bhttp::error::header_limit) co_return HeadResult::TooLarge;
    if (ec && ec != bhttp::error::need_more) co_return HeadResult::Malformed;
    if (!deadline_set) {
      const auto now = Clock::now();
      set_deadline_at(conn, now + options.header_timeout);
      // A pipelined head that is not all here yet waits from now on.
      if (conn->waiting_since.load(std::memory_order_relaxed) == kNotWaiting)
        start_waiting(state, *conn, now);
      deadline_set = true;
    }
    auto [rec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kTuple);
    // The peer left mid-head, or the deadline closed the socket: no reply.
    if (rec) co_return HeadResult::Closed;
    buffer.commit(n);
  }
}

// Waits until the body's memory, `hold`, has grown to between `least` and
// `wanted` bytes, before `deadline`; false when it has not by then. Waiting
// for memory is no stalled read, but the connection counts as waiting from
// now on (or from `since`, the time its body's pace has earned): at the cap
// it may be closed to admit a new one, which cancels the wait and ends the
// connection (nothing of the request has been acted on).
asio::awaitable<bool> wait_for_memory(Server::State& state, const std::shared_ptr<Conn>& conn,
                                      detail::MemoryHold& hold, std::size_t least, std::size_t wanted,
                                      Clock::time_point deadline, Clock::time_point since) {
  if (hold.try_grow_between(least, wanted)) co_return true;
  clear_deadline(*conn);
  struct Waiting {
    Conn& conn;
    ~Waiting() { conn.waiting_since.store(kNotWaiting, std::memory_order_relaxed); }
  } waiting{*conn};
  start_waiting(state, *conn, std::min(since, Clock::now()));
  co_return co_await hold.grow_between(least, wanted, deadline);
}

// What happens to a request body.
enum class BodyPlan {
  Read,     // the route reads it
  Discard,  // the route ignores it; small enough to read and drop, so the connection stays
  Leave,    // not read at all: the reply goes out and the connection closes
};

BodyPlan plan_body(const RouteContext& context, const Request& request,
                   const boost::optional<std::uint64_t>& length, bool expects_continue) {
  if (context.outcome() != RouteContext::Outcome::Matched) return BodyPlan::Leave;
  switch (context.body_use()) {
    case BodyUse::None:
      // A client waiting for "100 Continue" never gets one here; it may not
      // send the body at all, so the connection cannot stay.
      return length && *length <= kDiscardLimit && !expects_continue ? BodyPlan::Discard : BodyPlan::Leave;
    case BodyUse::Json: {
      const auto content_type = request.headers.get("content-type");
      if (!content_type || !is_json_content_type(*content_type)) return BodyPlan::Leave;
      break;
    }
    case BodyUse::Raw:
      break;
  }
  return request.body_too_large ? BodyPlan::Leave : BodyPlan::Read;
}

enum class BodyResult { Done, TooLarge, Malformed, Busy, Closed };

// Reads a request body of `length` bytes (none: chunked) at the `pace` it
// began with (its deadline: the body timeout from its start, longer while it
// keeps up the minimum rate), into request.body unless `keep` is false. A
// declared length was reserved by the caller; a chunked body's bytes are
// reserved in `hold` as it grows, and it may hold at most `limit` bytes.
//
// A body that stops arriving is cut off after the head's time (the
// header timeout) without a byte. While it waits for more of its bytes the
// connection counts as waiting, since the time its pace has earned (its last
// bytes when it kept up the rate, about its start when it trickles), and
// may be closed to admit a new one at the cap: nothing of the request has
// been acted on yet. So does one waiting for more memory (wait_for_memory).
asio::awaitable<BodyResult> read_body(Server::State& state, const std::shared_ptr<Conn>& conn, Socket& socket,
                                      beast::flat_buffer& buffer, Request& request, bool keep,
                                      detail::MemoryHold& hold, boost::optional<std::uint64_t> length,
                                      std::size_t limit, TransferPace& pace) {
  std::optional<detail::ChunkedDecoder> chunks;
  if (!length) chunks.emplace(limit);
  std::uint64_t left = length.value_or(0);
  std::string* out = keep ? &request.body : nullptr;
  for (;;) {
    if (buffer.size() > 0) {
      const std::string_view in(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!chunks) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        if (out) out->append(in.data(), n);
        buffer.consume(n);
        left -= n;
        if (left == 0) co_return BodyResult::Done;
      } else {
        // The body takes no more than its hold; data that does not fit waits
        // in the buffer until the hold has grown.
        std::size_t used = 0;
        const auto status = chunks->feed(in, used, out, out ? hold.size() - request.body.size() : in.size());
        buffer.consume(used);
        if (status == detail::ChunkedDecoder::Status::Done) co_return BodyResult::Done;
        if (status == detail::ChunkedDecoder::Status::TooLarge) co_return BodyResult::TooLarge;
        if (status == detail::ChunkedDecoder::Status::Malformed) co_return BodyResult::Malformed;
        if (used < in.size()) {
          // The decoder's chunk sizes keep the body within `limit`.
          const std::size_t want = detail::next_hold_size(hold.size(), kReadSize, limit);
          const bool room = co_await wait_for_memory(state, conn, hold, hold.size() + 1, want,
                                                     pace.deadline(), pace.earned());
          if (!room) co_return BodyResult::Busy;
          request.body.reserve(hold.size());
          continue;
        }
      }
    }
    const auto now = Clock::now();
    set_deadline_at(conn, std::min(pace.deadline(), now + state.options.header_timeout));
    if (buffer.capacity() < kReadSize) buffer.reserve(kReadSize);
    struct Waiting {
      Conn& conn;
      ~Waiting() { conn.waiting_since.store(kNotWaiting, std::memory_order_relaxed); }
    } waiting{*conn};
    start_waiting(state, *conn, std::min(pace.earned(), now));
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)), kTuple);
    conn->waiting_since.store(kNotWaiting, std::memory_order_relaxed);
    if (ec == asio::error::eof) co_return BodyResult::Malformed;  // the body was cut short
    if (ec) co_return BodyResult::Closed;
    buffer.commit(n);
    pace.moved(Clock::now(), n);
  }
}

bool expects_continue(const Request& request) {
  if (request.version < 11) return false;  // HTTP/1.0 clients know no interim replies
  const auto expect = request.headers.get("expect");
  return expect && iequals(*expect, "100-continue");
}

// Gives the memory of a large body back once the request is done.
void drop_body(Request& request, detail::MemoryHold& hold) {
  if (request.body.capacity() > kKeptBufferBytes) {
    std::string().swap(request.body);
  } else {
    request.body.clear();
  }
  hold.release();
}

}  // namespace

namespace {

// How a connection's requests ended: the connection is done, or the last
// one was upgraded to a WebSocket.
enum class Served { Done, Upgraded };

// The connection's requests, read, handled and answered one after the
// other until it is done or upgraded. A coroutine of its own, so that what
// it holds (the parser, the route, the reply, the refusals) is gone while
// the upgraded connection runs: the connection's frame, which an open
// WebSocket keeps, holds only what the connection keeps across requests.
// An upgrade let through leaves its reply in `upgraded`, its WebSocket
// counted.
asio::awaitable<Served> serve_requests(const StatePtr& state, const std::shared_ptr<Conn>& conn,
                                       Socket& socket, beast::flat_buffer& buffer, std::string& head,
                                       Request& request, const Router& router,
                                       std::optional<Response>& upgraded) {
  const ServerOptions& options = state->options;
  Response refusal;
  bool first = true;
  for (;;) {
    if (state->draining.load()) break;
    request.clear();
    RequestParser parser(request, options.refuse_repeated_host);
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(boost::none);  // bodies are read by read_body, under the route's limit
    const auto head_result = co_await read_head(*state, conn, socket, buffer, parser, first);
    first = false;
    if (head_result == HeadResult::Closed) break;
    if (head_result != HeadResult::Ready) {
      conn->phase = Conn::Phase::Busy;
      refusal = head_result == HeadResult::TooLarge ? header_too_large() : bad_request();
      co_await refuse(*state, conn, socket, buffer, head, 11, std::move(refusal), options.write_timeout);
      break;
    }
    conn->phase = Conn::Phase::Busy;

    split_target(request);
    request.websocket_upgrade = parser.has_upgrade_field() && asks_websocket_upgrade(request);
    RouteContext context = router.match(request.method, request.path);
    bool keep_alive = parser.keep_alive() && !conn->answer_once;
    bool linger = false;
    detail::MemoryHold hold(state->budget);

    if (!parser.is_done()) {
      const auto length = parser.content_length();
      const std::size_t limit = context.body_limit();
      if (length && *length > limit) request.body_too_large = true;
      const bool wants_continue = expects_continue(request);
      const BodyPlan plan = plan_body(context, request, length, wants_continue);
      if (plan == BodyPlan::Leave) {
        keep_alive = false;
        linger = true;
      } else {
        const auto start = Clock::now();
        TransferPace pace(start, options.body_timeout, options.min_transfer_rate);
        if (plan == BodyPlan::Read && length) {
          const auto bytes = static_cast<std::size_t>(*length);
          conn->phase = Conn::Phase::Body;
          const bool room =
              co_await wait_for_memory(*state, conn, hold, bytes, bytes, pace.deadline(), start);
          if (!room) {
            refusal = server_busy();
            co_await refuse(*state, conn, socket, buffer, head, request.version, std::move(refusal),
                            options.write_timeout);
            break;
          }
          request.body.reserve(static_cast<std::size_t>(*length));
        }
        if (plan == BodyPlan::Read && wants_continue) {
          set_deadline(conn, options.write_timeout);
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
          if (wec) break;
        }
        conn->phase = Conn::Phase::Body;
        const BodyResult body = co_await read_body(*state, conn, socket, buffer, request,
                                                   plan == BodyPlan::Read, hold, length, limit, pace);
        conn->phase = Conn::Phase::Busy;
        if (body == BodyResult::Closed) break;
        if (body == BodyResult::Malformed || body == BodyResult::Busy) {
          refusal = body == BodyResult::Busy ? server_busy() : bad_request();
          co_await refuse(*state, conn, socket, buffer, head, request.version, std::move(refusal),
                          options.write_timeout);
          break;
        }
        if (body == BodyResult::TooLarge) {
          request.body_too_large = true;
          drop_body(request, hold);
          keep_alive = false;
          linger = true;
        }
      }
    }

    clear_deadline(*conn);  // the handler takes the time it needs
    Response response;
    try {
      response = co_await router.handle(request, context);
    } catch (const std::exception& e) {
      logger()->error("request failed outside its handler path={} error={}", request.path, e.what());
      response = normalize_boundary_error_response(Response::empty(500));
    }
    drop_body(request, hold);

    if (response.upgrade && response.status == 101 && request.websocket_upgrade) {
      if (!conn->answer_once && take_websocket(*state)) {
        upgraded.emplace(std::move(response));
        co_return Served::Upgraded;
      }
      // Past the cap: the handler (and what it holds for the connection)
      // goes with the reply it made.
      logger()->debug("websocket upgrade refused: at the cap limit={}", state->websocket_limit.load());
      response = websockets_full(state->websocket_limit.load());
      keep_alive = false;
    }
    if (response.status == 101 || response.status < 100 || response.status > 999)
      response = normalize_boundary_error_response(Response::empty(500));
    if (response.stream) {
      const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
      if (request.method == Method::Head || bodiless) {
        response.stream.reset();
      } else {
        co_await write_streamed(conn, socket, buffer, head, request.version, std::move(response),
                                options.write_timeout);
        break;
      }
    }

    if (state->draining.load()) keep_alive = false;
    // A handler that answers "Connection: close" ends the connection.
    if (const auto connection = response.headers.get("connection");
        connection && iequals(*connection, "close"))
      keep_alive = false;
    const bool head_only = request.method == Method::Head;
    auto wec = co_await write_response(conn, socket, head, request.version, head_only, response, keep_alive,
                                       options.write_timeout);
    if (wec) break;
    if (!state->first_reply.is_set()) state->first_reply.set();
    if (linger) {
      co_await linger_close(*state, conn, socket, buffer);
      break;
    }
    if (!keep_alive) break;
  }
  co_return Served::Done;
}

}  // namespace

asio::awaitable<void> run_connection(StatePtr state, std::shared_ptr<Conn> conn, Socket socket) {
  ConnEnd end{*conn};
  const std::shared_ptr<const Router> router = state->router;
  conn->socket = &socket;
  beast::flat_buffer buffer;
  std::string head;  // reply heads, reused
  Request request;
  {
    error_code ec;
    request.remote = socket.remote_endpoint(ec);
  }
  request.headers.reserve(16);
  std::optional<Response> upgraded;
  const Served served =
      co_await serve_requests(state, conn, socket, buffer, head, request, *router, upgraded);
  if (served == Served::Upgraded) {
    struct Slot {
      Server::State& state;
      ~Slot() { release_websocket(state); }
    } slot{*state};
    if (buffer.size() == 0) buffer.shrink_to_fit();
    std::string().swap(head);
    co_await run_websocket(state, conn, socket, request, std::move(*upgraded));
    co_return;
  }
  conn->phase = Conn::Phase::Closed;
  conn->socket = nullptr;
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace mirbex::http::detail

namespace mirbex::http {

namespace {

constexpr std::chrono::seconds kForcedCloseWait{5};

asio::awaitable<bool> wait_closed(detail::StatePtr state, std::chrono::steady_clock::duration limit) {
  bool closed = false;
  closed = co_await common::async::wait_within(state->all_closed, limit);
  co_return closed;
}

}  // namespace

// The worker threads and their io_contexts; with two workers or more, one
// more thread and io_context of its own for the accept loop.
//
// Why the accept loop has a thread of its own: the I/O layer keeps the
// bookkeeping of every socket it was given (a few hundred bytes each) in a
// pool that it never frees, and that bookkeeping is allocated on the thread
// that accepts. On a worker, it lands between the blocks of that worker's
// own connections, and once a crowd of them has gone it pins nearly all of
// that memory in the process (some 20 MB after 10,000 WebSockets). On a
// thread that serves no connection, the pool lies in one piece.
struct Server::Workers {
  Workers(unsigned n, std::string thread_name) : served(n) {
    const unsigned all = n >= 2 ? n + 1 : n;
    contexts.reserve(all);
    for (unsigned i = 0; i < all; ++i) {
      // Its one thread runs what its connections race: no strand needed.
      // The sockets' own bookkeeping keeps its lock: the accept loop's thread
      // registers each accepted socket with this worker's reactor (above),
      // while this thread runs the I/O of the others.
      contexts.push_back(std::make_unique<asio::io_context>(1));
      common::async::mark_run_by_one_thread(*contexts.back());
      // A context makes its reactor (an epoll, an eventfd and a timerfd) on
      // the first socket or timer it is given. Made here, at bind, so that a
      // worker taking its first connection while descriptors run out cannot
      // fail to make it there.
      asio::steady_timer reactor_now(*contexts.back());
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    threads.reserve(all);
    for (unsigned i = 0; i < all; ++i) {
      std::string name = i < n ? thread_name : thread_name.substr(0, 11) + "-acc";
      threads.emplace_back([this, ctx = contexts[i].get(), name = std::move(name)] {
        common::async::name_this_thread(name.c_str());
        // (A worker answers at once when it wakes, not after what else
        // holds its CPU: prompt_slice.hpp.)
        (void)common::async::ask_prompt_slice();
        for (;;) {
          try {
            ctx->run();
            break;
          } catch (const std::exception& e) {
            // A handler let an exception escape: log it and keep the thread.
            logger()->error("server worker handler failed error={}", e.what());
          } catch (...) {
            logger()->error("server worker handler failed error=unknown exception");
          }
        }
        {
          std::lock_guard lock(mutex);
          ++finished;
        }
        done.notify_all();
      });
    }
  }

  // The workers' executors.
  std::vector<detail::Executor> executors() const {
    std::vector<detail::Executor> out;
    for (unsigned i = 0; i < served; ++i) out.push_back(contexts[i]->get_executor());
    return out;
  }

  // Where the accept loop runs: its own context, or the only worker's.
  detail::Executor accept_executor() const { return contexts.back()->get_executor(); }

  unsigned served;  // contexts that serve connections, the first ones

  // Lets the threads end once their io_contexts run out of work, waiting at
  // most `limit`; then stops what is left and joins every thread.
  void finish(detail::Clock::duration limit) {
    guards.clear();
    {
      std::unique_lock lock(mutex);
      if (!done.wait_for(lock, limit, [this] { return finished == threads.size(); })) {
        logger()->warn("server work did not end in time; stopping the workers");
        for (auto& ctx : contexts) {
          if (!ctx->stopped()) stuck.push_back(ctx.get());
        }
      }
    }
    for (auto* ctx : stuck) ctx->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  ~Workers() {
    // A context stopped with work outstanding may still be reached by that
    // work (a blocking job that resumes a handler): it is left allocated
    // rather than freed under it.
    // The others are destroyed here, gone for every other thread first
    // (context_presence.hpp).
    for (auto& ctx : contexts) {
      if (std::find(stuck.begin(), stuck.end(), ctx.get()) != stuck.end())
        (void)ctx.release();
      else
        common::async::end_presence(*ctx);
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<detail::Executor>> guards;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::vector<asio::io_context*> stuck;
};

Server::Server(std::shared_ptr<State> state, std::unique_ptr<Workers> workers)
    : state_(std::move(state)), workers_(std::move(workers)) {}

Server::~Server() {
  if (!state_->draining.exchange(true)) {
    detail::close_acceptor(state_);
    detail::close_connections(state_, true);
  }
  workers_->finish(kForcedCloseWait);
  // What a stopped worker left behind goes before its io_context.
  {
    std::lock_guard lock(state_->mutex);
    state_->conns.clear();
  }
  state_->acceptor.reset();
  state_->trim.destroy_timer();
  workers_.reset();
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(asio::any_io_executor,
                                                                     const tcp::endpoint& endpoint,
                                                                     ServerOptions options) {
  return bind(endpoint, options);
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(const tcp::endpoint& endpoint,
                                                                     ServerOptions options) {
  const unsigned threads =
      options.threads == 0 ? common::async::Runtime::default_thread_count() : options.threads;
  auto workers = std::make_unique<Workers>(threads, options.thread_name);
  detail::return_large_blocks_to_the_system();
  auto state = std::make_shared<State>(workers->executors(), workers->accept_executor(), options);
  error_code ec;
  detail::Acceptor& acceptor = *state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state->local = acceptor.local_endpoint(ec);
  if (ec) {
    state->acceptor.reset();
    workers->finish(kForcedCloseWait);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return std::unique_ptr<Server>(new Server(std::move(state), std::move(workers)));
}

tcp::endpoint Server::local_endpoint() const { return state_->local; }

unsigned Server::thread_count() const { return static_cast<unsigned>(state_->executors.size()); }

void Server::start(std::shared_ptr<const Router> router) {
  if (state_->started.load()) return;
  state_->router = std::move(router);
  const ServerOptions& options = state_->options;
  state_->connection_limit = options.max_connections != 0
                                 ? options.max_connections
                                 : detail::connection_limit_for(detail::open_file_limit());
  state_->websocket_limit = options.max_websockets != 0
                                ? options.max_websockets
                                : detail::websocket_limit_for(state_->connection_limit.load());
  if (state_->started.exchange(true)) return;
  asio::co_spawn(state_->accept_executor, detail::accept_loop(state_), [](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        logger()->error("accept loop failed error={}", e.what());
      }
    }
  });
}

namespace {
asio::awaitable<void> first_reply_of(std::shared_ptr<Server::State> state) {
  co_await state->first_reply.wait();
}
}  // namespace

// (The state is taken when the call is made: the wait may outlive the call.)
asio::awaitable<void> Server::first_reply_written() const { return first_reply_of(state_); }

asio::awaitable<void> Server::shutdown() {
  auto state = state_;
  if (state->draining.exchange(true)) {
    co_await state->all_closed.wait();
    co_return;
  }
  detail::close_acceptor(state);
  if (state->started.load()) co_await state->accept_stopped.wait();
  {
    std::lock_guard lock(state->mutex);
    if (state->conns.empty() && state->starting.empty()) state->all_closed.set();
  }
  detail::close_connections(state, false);
  const bool closed = co_await wait_closed(state, state->options.shutdown_grace);
  if (closed) co_return;
  logger()->warn("requests still running after the shutdown grace period; closing their connections");
  detail::close_connections(state, true);
  const bool closed_when_forced = co_await wait_closed(state, kForcedCloseWait);
  if (!closed_when_forced) logger()->warn("connections did not close in time");
}

std::size_t Server::connection_count() const { return state_->count(); }

std::size_t Server::peer_waiting_count() const {
  std::lock_guard lock(state_->mutex);
  const auto waiting = std::count_if(state_->conns.begin(), state_->conns.end(), [](const auto& conn) {
    return conn->waiting_since.load() != detail::kNotWaiting;
  });
  return static_cast<std::size_t>(waiting) + state_->starting.size();
}

std::size_t Server::connection_limit() const { return state_->connection_limit.load(); }

std::size_t Server::websocket_limit() const { return state_->websocket_limit.load(); }

std::size_t Server::websocket_count() const { return state_->websockets.load(); }

std::size_t Server::body_memory_in_use() const { return state_->budget.in_use(); }

std::size_t Server::body_memory_waiters() const { return state_->budget.waiting(); }

}  // namespace mirbex::http
