// The outgoing HTTP client over libcurl's multi interface (client.hpp).
//
// libcurl is driven by the event loop of the io_context whose coroutine
// sends a request: its socket interface (curl_multi_socket_action) is told
// by Asio when a socket is ready and when its timer is due, so a read runs
// on a thread of that io_context and resumes the reader there, without a
// hand-off to another thread. Each io_context gets its own multi handle (a
// Driver, with its own connection cache); a mutex per driver serialises
// every call into it, since a runtime io_context runs several threads.
//
// A transfer's shared state (headers, the body buffer, the end) is guarded
// by its own mutex; its one reader waits for a change of it and is resumed
// through asio::defer, which queues the resumption on the current thread
// when that thread runs the reader's io_context.
//
// Lock order: a driver's mutex before a transfer's. Nothing that holds a
// driver's mutex resumes a reader inline or calls back into the client.

#include "mirbex/http/client.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "curl_library.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/http/client_counters.hpp"
#include "mirbex/http/trust_store.hpp"
#include "trust_store_impl.hpp"

namespace mirbex::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const char* client_error_kind_name(ClientErrorKind kind) noexcept {
  switch (kind) {
    case ClientErrorKind::InvalidRequest:
      return "invalid_request";
    case ClientErrorKind::Connect:
      return "connect";
    case ClientErrorKind::ConnectTimeout:
      return "connect_timeout";
    case ClientErrorKind::IdleTimeout:
      return "idle_timeout";
    case ClientErrorKind::Timeout:
      return "timeout";
    case ClientErrorKind::Tls:
      return "tls";
    case ClientErrorKind::Transfer:
      return "transfer";
    case ClientErrorKind::TooLarge:
      return "too_large";
    case ClientErrorKind::Cancelled:
      return "cancelled";
    case ClientErrorKind::Shutdown:
      return "shutdown";
  }
  return "transfer";
}

namespace client_detail {
struct Driver;
// Tells the driver that the socket action under way handed body bytes to a
// transfer (on_body, inside libcurl's call, the driver's mutex held).
void note_body(Driver* driver);
}  // namespace client_detail

struct ClientResponse::State {
  std::shared_ptr<client_detail::Driver> driver;
  ClientRequest request;

  // Owned by the driver once started (its mutex).
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  int collecting_status = 0;
  Headers collecting;
  Clock::time_point last_activity{};

  // Shared; guarded by `mu`.
  mutable std::mutex mu;
  bool headers_ready = false;
  int status = 0;
  Headers headers;
  std::string buffer;
  bool paused = false;
  bool cancelled = false;  // by cancel(): reads end with Cancelled, buffered bytes dropped
  bool done = false;
  std::optional<ClientError> error;
  // The reader's wait: the count of changes it saw, and its resumption.
  std::uint64_t changes = 0;
  std::uint64_t next_wait_id = 0;
  struct Waiter {
    std::uint64_t id = 0;
    asio::any_io_executor executor;
    asio::any_completion_handler<void(error_code)> handler;
  };
  std::optional<Waiter> waiter;

  ~State() {
    if (header_list != nullptr) curl().slist_free_all(header_list);
    if (easy != nullptr) curl().easy_cleanup(easy);
    // A long request (a model's whole conversation) is let go off the
    // reader's way: the reader drops the transfer right after its answer's
    // end, which is when its caller waits for that end.
    common::async::release_off_the_way(std::move(request.body));
  }

  // Under `mu`: counts a change and resumes a waiting reader (queued on its
  // executor, never run here).
  void changed_locked() {
    ++changes;
    if (!waiter) return;
    auto w = std::move(*waiter);
    waiter.reset();
    asio::defer(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(error_code{}); });
  }
};

using TransferState = ClientResponse::State;

namespace client_detail {

// Marks the transfer ended (with `error` unless it is empty) and wakes its reader.
void settle(TransferState& st, std::optional<ClientError> error) {
  std::lock_guard lock(st.mu);
  if (st.done) return;
  st.done = true;
  if (error) st.error = std::move(error);
  if (!st.headers_ready) {
    // A failure before the end of the headers leaves the status at 0.
    st.headers_ready = true;
    if (!st.error) {
      st.status = st.collecting_status;
      st.headers = std::move(st.collecting);
    }
  }
  st.changed_locked();
}

// Completes once the transfer changed after the reader saw `seen` changes;
// operation_aborted when the awaiting coroutine is cancelled.
struct ChangeInitiation {
  std::shared_ptr<TransferState> st;
  std::uint64_t seen;

  template <class H>
  void operator()(H&& h) {
    asio::any_io_executor executor = asio::get_associated_executor(h);
    asio::any_completion_handler<void(error_code)> handler(std::forward<H>(h));
    std::lock_guard lock(st->mu);
    if (st->changes != seen) {
      asio::defer(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code{}); });
      return;
    }
    const std::uint64_t id = ++st->next_wait_id;
    // The slot is set before the waiter can be seen by a waker.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<TransferState> weak = st;
      slot.assign([weak, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto s = weak.lock();
        if (!s) return;
        std::optional<TransferState::Waiter> w;
        {
          std::lock_guard lock(s->mu);
          if (!s->waiter || s->waiter->id != id) return;
          w = std::move(s->waiter);
          s->waiter.reset();
        }
        asio::defer(w->executor,
                    [h = std::move(w->handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
      });
    }
    st->waiter.emplace(TransferState::Waiter{id, std::move(executor), std::move(handler)});
  }
};

asio::awaitable<void> wait_change(std::shared_ptr<TransferState> st, std::uint64_t seen) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      ChangeInitiation{std::move(st), seen}, asio::use_awaitable);
}

ClientError error_from_curl(TransferState& st, CURLcode code) {
  ClientErrorKind kind = ClientErrorKind::Transfer;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = ClientErrorKind::Connect;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // A peer that takes the connection and never completes the TLS
      // handshake is still being connected to: curl's connect limit ended it.
      curl_off_t connected = 0;
      curl().easy_getinfo(st.easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_off_t handshaken = 0;
      curl().easy_getinfo(st.easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      const char* scheme = nullptr;
      curl().easy_getinfo(st.easy, CURLINFO_SCHEME, &scheme);
      const bool tls =
          scheme != nullptr && (std::string_view(scheme) == "https" || std::string_view(scheme) == "HTTPS");
      kind = connected == 0 || (tls && handshaken == 0) ? ClientErrorKind::ConnectTimeout
                                                        : ClientErrorKind::Timeout;
      break;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = ClientErrorKind::Tls;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = ClientErrorKind::InvalidRequest;
      break;
    default:
      break;
  }
  std::string text = st.error_text[0] != '\0' ? st.error_text : curl().easy_strerror(code);
  ClientError error{kind, std::move(text)};
  if (kind == ClientErrorKind::ConnectTimeout) error.waited = st.request.connect_timeout;
  if (kind == ClientErrorKind::Timeout) error.waited = st.request.total_timeout;
  return error;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  st.last_activity = Clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    st.collecting.clear();
    st.collecting_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      st.collecting_status = status;
    }
    return n;
  }
  if (line.empty()) {
    const int status = st.collecting_status;
    if (status < 200) return n;  // 1xx: the real status follows
    if (st.request.max_redirects > 0 && status >= 300 && status < 400 && st.collecting.contains("location"))
      return n;  // libcurl follows it
    std::lock_guard lock(st.mu);
    st.headers_ready = true;
    st.status = status;
    st.headers = std::move(st.collecting);
    st.collecting = Headers{};
    st.changed_locked();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st.collecting.add(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  std::lock_guard lock(st.mu);
  if (!st.buffer.empty() && st.buffer.size() + n > st.request.buffer_limit) {
    st.paused = true;  // libcurl keeps these bytes and hands them over again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!st.headers_ready) {
    st.headers_ready = true;
    st.status = st.collecting_status;
    st.headers = std::move(st.collecting);
  }
  st.buffer.append(data, n);
  st.last_activity = Clock::now();
  st.changed_locked();
  note_body(st.driver.get());
  return n;
}

bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool valid_header_text(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// libcurl's hook into a new connection's TLS context: the shared store of
// trusted roots (libcurl was told to load none of its own).
CURLcode use_shared_roots(CURL*, void* ssl_ctx, void*) {
  detail::use_trusted_roots(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// How long the input of a socket that was read a moment ago may gather
// before it is read (see Driver::on_ready).
constexpr std::chrono::microseconds kReadGather{5000};
// How many reads of a body come at once before its input gathers: the
// events that open a model's answer and its first token.
constexpr int kReadsBeforeGathering = 8;

std::atomic<std::uint64_t> gathered_read_count{0};

const ClientError& shutdown_error() {
  static const ClientError error{ClientErrorKind::Shutdown, "the HTTP client has shut down"};
  return error;
}

// One multi handle driven by one io_context's event loop. Every member but
// `context` is guarded by `mu`; completion handlers hold the driver (and
// the socket they watch) and look at `dead` first.
struct Driver : std::enable_shared_from_this<Driver> {
  // A socket libcurl asked to watch.
  struct Watch {
    curl_socket_t fd = -1;
    int wanted = 0;            // CURL_POLL_IN, CURL_POLL_OUT or both
    std::uint32_t listed = 0;  // the events it is listed with in the driver's epoll set
    bool in_set = false;
    bool gathering = false;  // input left to gather until `gather` fires
    bool gone = false;
    Clock::time_point last_read{};
    // Reads that handed body bytes to the transfer on it, since it started.
    int body_reads = 0;
    std::optional<asio::steady_timer> gather;
  };

  Driver(asio::io_context& c, std::shared_ptr<std::atomic<std::size_t>> counter)
      : context(c), active(std::move(counter)), curl_timer(c), idle_timer(c), ready(c) {}

  ~Driver() {
    if (multi != nullptr) curl().multi_cleanup(multi);
  }

  asio::io_context& context;
  std::shared_ptr<std::atomic<std::size_t>> active;  // the client's count of running transfers

  std::mutex mu;
  CURLM* multi = nullptr;
  bool dead = false;  // shut down: the client or the io_context is gone
  std::optional<asio::steady_timer> curl_timer;
  std::optional<asio::steady_timer> idle_timer;
  bool idle_armed = false;
  // libcurl's sockets are listed, level-triggered, in an epoll set of the
  // driver's own, which the event loop watches as one descriptor: a socket
  // whose input is gathering is listed without EPOLLIN, so that its packets
  // wake nobody meanwhile.
  asio::posix::stream_descriptor ready;
  bool ready_waiting = false;
  bool body_noted = false;  // set by note_body during one socket action
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers;

  bool init() {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return false;
    ready.assign(set);
    multi = curl().multi_init();
    curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return multi != nullptr;
  }

  // ---- libcurl's callbacks (inside curl calls, `mu` held) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& d = *static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
      d.forget(fd);
      return 0;
    }
    auto& watch = d.watches[fd];
    if (!watch) {
      watch = std::make_shared<Watch>();
      watch->fd = fd;
    }
    watch->wanted = what;
    return d.list(*watch) ? 0 : -1;  // -1: libcurl fails the transfer
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& d = *static_cast<Driver*>(user);
    if (!d.curl_timer) return 0;
    if (timeout_ms < 0) {
      d.curl_timer->cancel();
      return 0;
    }
    d.curl_timer->expires_after(std::chrono::milliseconds(timeout_ms));
    d.curl_timer->async_wait([self = d.shared_from_this()](error_code ec) {
      if (ec) return;  // replaced or cancelled
      std::lock_guard lock(self->mu);
      if (self->dead) return;
      int running = 0;
      curl().multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
    return 0;
  }

  // ---- under `mu` ----

  // Lists the socket with the events it waits for now; false when the set
  // refuses it.
  // A socket that waits for nothing (or gathers) is left out of the set:
  // listed, a closed connection would report EPOLLHUP at every look.
  bool list(Watch& watch) {
    std::uint32_t events = 0;
    if ((watch.wanted & CURL_POLL_IN) != 0) events |= EPOLLIN;
    if ((watch.wanted & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
    if (watch.gathering) events = 0;
    if (events == 0) {
      if (watch.in_set) ::epoll_ctl(ready.native_handle(), EPOLL_CTL_DEL, watch.fd, nullptr);
      watch.in_set = false;
      return true;
    }
    if (watch.in_set && events == watch.listed) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = watch.fd;
    if (::epoll_ctl(ready.native_handle(), watch.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, watch.fd, &ev) !=
        0) {
      logger()->warn("HTTP client cannot watch a socket error={}", std::strerror(errno));
      return false;
    }
    watch.in_set = true;
    watch.listed = events;
    wait_ready();
    return true;
  }

  // Called before libcurl closes the socket.
  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->gone = true;
    it->second->gather.reset();
    if (it->second->in_set) ::epoll_ctl(ready.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
    watches.erase(it);
  }

  // The event loop watches the set only while a transfer runs: an idle
  // client (its cached connections still listed) leaves the io_context with
  // no work of its own, so a loop run until its work is done can end.
  void wait_ready() {
    if (ready_waiting || dead || transfers.empty()) return;
    ready_waiting = true;
    ready.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](error_code ec) { self->on_ready(ec); });
  }

  // Sockets are ready. Input that follows a socket's last read within
  // kReadGather is left to gather until then and read in one go: a stream
  // that trickles in one event per packet costs a wake-up per pause rather
  // than per packet, while a reply that comes after a pause is read at once.
  // Only a stream gathers: the status, the headers and the first
  // kReadsBeforeGathering reads of a transfer's body are read at once, so a
  // model's first token (after the few events that open its answer) waits
  // for nothing.
  void on_ready(error_code ec) {
    std::lock_guard lock(mu);
    ready_waiting = false;
    if (dead) return;
    if (ec) {
      // Let go when the last transfer ended; a transfer started since the
      // cancel still needs the set watched.
      if (ec == asio::error::operation_aborted) wait_ready();
      return;
    }
    epoll_event events[64];
    const int n = ::epoll_wait(ready.native_handle(), events, 64, 0);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const curl_socket_t fd = events[i].data.fd;
      auto it = watches.find(fd);
      if (it == watches.end()) continue;  // forgotten by an action on another socket
      const auto watch = it->second;
      if (watch->gathering) continue;
      const std::uint32_t got = events[i].events;
      int action = 0;
      if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) action |= CURL_CSELECT_IN;
      if ((got & EPOLLOUT) != 0) action |= CURL_CSELECT_OUT;
      if ((got & EPOLLERR) != 0) action |= CURL_CSELECT_ERR;
      if (action == CURL_CSELECT_IN && watch->body_reads >= kReadsBeforeGathering &&
          now - watch->last_read < kReadGather) {
        start_gathering(watch);
        continue;
      }
      if ((action & CURL_CSELECT_IN) != 0) watch->last_read = now;
      act_on(*watch, action);
    }
    collect_done();
    wait_ready();
  }

  void start_gathering(const std::shared_ptr<Watch>& watch) {
    gathered_read_count.fetch_add(1, std::memory_order_relaxed);
    watch->gathering = true;
    list(*watch);
    if (!watch->gather) watch->gather.emplace(context);
    watch->gather->expires_at(watch->last_read + kReadGather);
    watch->gather->async_wait(
        [self = shared_from_this(), watch](error_code ec) { self->on_gathered(watch, ec); });
  }

  // A socket's gathering pause is over: read what came.
  void on_gathered(const std::shared_ptr<Watch>& watch, error_code ec) {
    std::lock_guard lock(mu);
    if (dead || watch->gone || !watch->gathering) return;  // the pause ended with its socket
    watch->gathering = false;
    list(*watch);
    if (ec || (watch->wanted & CURL_POLL_IN) == 0) return;
    watch->last_read = Clock::now();
    act_on(*watch, CURL_CSELECT_IN);
    collect_done();
  }

  // libcurl's action on a ready socket; counts the reads of a body.
  void act_on(Watch& watch, int action) {
    body_noted = false;
    int running = 0;
    curl().multi_socket_action(multi, watch.fd, action, &running);
    // The watch may be gone (the socket closed inside the action); its
    // record is still ours.
    if (body_noted) ++watch.body_reads;
  }

  // Ends the transfers libcurl finished.
  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(msg->easy_handle);
      if (it == transfers.end()) continue;
      auto st = it->second;
      const CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        long status = 0;
        curl().easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
        if (st->collecting_status == 0) st->collecting_status = static_cast<int>(status);
        finish(st, std::nullopt);
      } else {
        finish(st, error_from_curl(*st, code));
      }
    }
  }

  void finish(const std::shared_ptr<TransferState>& st, std::optional<ClientError> error) {
    if (st->easy != nullptr && transfers.erase(st->easy) > 0) {
      curl().multi_remove_handle(multi, st->easy);
      active->fetch_sub(1);
      if (transfers.empty()) let_go_of_loop();
    }
    settle(*st, std::move(error));
  }

  // No transfer runs: the waits on the set and the timers end, so that the
  // client holds no work on the io_context. libcurl sets its timer again
  // when the next transfer is added.
  void let_go_of_loop() {
    error_code ignored;
    if (ready_waiting) ready.cancel(ignored);
    if (curl_timer) curl_timer->cancel();
    if (idle_timer) idle_timer->cancel();
    idle_armed = false;
  }

  // Ends transfers that received nothing for their idle limit and waits for
  // the nearest idle deadline (at most a second).
  void check_idle() {
    const auto now = Clock::now();
    auto next = std::chrono::milliseconds(1000);
    std::vector<std::shared_ptr<TransferState>> stalled;
    for (auto& [easy, st] : transfers) {
      {
        std::lock_guard lock(st->mu);
        if (st->paused) continue;  // the reader is behind: not the sender's stall
      }
      const auto limit = st->request.idle_timeout;
      if (limit.count() <= 0) continue;
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - st->last_activity);
      if (idle >= limit)
        stalled.push_back(st);
      else
        next = std::min(next, limit - idle);
    }
    for (auto& st : stalled) {
      finish(st, ClientError{ClientErrorKind::IdleTimeout,
                             fmt::format("no data received for {} ms", st->request.idle_timeout.count()),
                             st->request.idle_timeout});
    }
    arm_idle(next);
  }

  void arm_idle(std::chrono::milliseconds after) {
    if (transfers.empty() || dead) {
      idle_armed = false;
      return;
    }
    idle_armed = true;
    idle_timer->expires_after(std::max(after, std::chrono::milliseconds(1)));
    idle_timer->async_wait([self = shared_from_this()](error_code ec) {
      std::lock_guard lock(self->mu);
      if (ec || self->dead) return;
      self->check_idle();
    });
  }

  // ---- the client's side (any thread, `mu` not held) ----

  void start(const std::shared_ptr<TransferState>& st) {
    std::lock_guard lock(mu);
    if (dead) {
      settle(*st, shutdown_error());
      return;
    }
    st->last_activity = Clock::now();
    if (curl().multi_add_handle(multi, st->easy) != CURLM_OK) {
      settle(*st, ClientError{ClientErrorKind::Transfer, "the transfer could not be started"});
      return;
    }
    transfers.emplace(st->easy, st);
    active->fetch_add(1);
    // The new transfer's reply may come on a connection a stream ended on
    // a moment ago: its first reads are at once.
    for (auto& [fd, watch] : watches) watch->body_reads = 0;
    wait_ready();  // a reused connection is listed already
    if (!idle_armed) arm_idle(std::chrono::milliseconds(1000));
  }

  void resume(const std::shared_ptr<TransferState>& st) {
    std::lock_guard lock(mu);
    if (dead || !transfers.contains(st->easy)) return;
    st->last_activity = Clock::now();
    curl().easy_pause(st->easy, CURLPAUSE_CONT);  // may deliver held bytes at once
    collect_done();
  }

  void abort(const std::shared_ptr<TransferState>& st, ClientErrorKind reason) {
    std::lock_guard lock(mu);
    if (dead) return;
    finish(st, ClientError{reason, reason == ClientErrorKind::TooLarge ? "the response body is too large"
                                                                       : "the request was cancelled"});
  }

  // Ends every transfer with Shutdown and lets go of the event loop: the
  // client or the io_context is going away. Idempotent.
  void shut_down() {
    std::lock_guard lock(mu);
    if (dead) return;
    dead = true;
    std::vector<std::shared_ptr<TransferState>> rest;
    for (auto& [easy, st] : transfers) rest.push_back(st);
    for (auto& st : rest) finish(st, shutdown_error());
    while (!watches.empty()) forget(watches.begin()->first);
    curl_timer.reset();
    idle_timer.reset();
    if (multi != nullptr) curl().multi_cleanup(multi);
    multi = nullptr;
    error_code ignored;
    ready.close(ignored);  // the driver's own epoll set
  }
};

void note_body(Driver* driver) {
  if (driver != nullptr) driver->body_noted = true;
}

// Shuts down the drivers of an io_context when it is destroyed, before its
// event loop goes: the io_context's services end in reverse order of
// creation, and this one is made after the timers' service.
struct DriverService : asio::execution_context::service {
  static inline asio::execution_context::id id;  // NOLINT: Asio's service identity
  explicit DriverService(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  void add(const std::shared_ptr<Driver>& driver) {
    std::lock_guard lock(mu);
    std::erase_if(drivers, [](const std::weak_ptr<Driver>& d) { return d.expired(); });
    drivers.push_back(driver);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<Driver>> all;
    {
      std::lock_guard lock(mu);
      all.swap(drivers);
    }
    for (auto& weak : all)
      if (auto d = weak.lock()) d->shut_down();
  }

  std::mutex mu;
  std::vector<std::weak_ptr<Driver>> drivers;
};

}  // namespace client_detail

using namespace client_detail;

namespace {

// The io_context that runs `executor` (itself or through a strand), or null.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* plain = executor.target<IoExecutor>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>())
    return &strand->get_inner_executor().context();
  // A task's strand wraps the type-erased executor it was made from.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace

struct HttpClient::Core {
  Options options;
  std::shared_ptr<std::atomic<std::size_t>> active = std::make_shared<std::atomic<std::size_t>>(0);

  std::mutex mu;  // guards everything below
  bool stopping = false;
  std::vector<std::shared_ptr<Driver>> drivers;
  // For a coroutine whose executor is not an io_context's: an event loop
  // of the client's own, made on first need.
  std::unique_ptr<asio::io_context> own;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> own_work;
  std::thread own_thread;

  ~Core() { stop(); }

  // The driver of the io_context behind `executor`; null once stopping.
  std::shared_ptr<Driver> driver_for(const asio::any_io_executor& executor) {
    auto* context = io_context_of(executor);
    std::lock_guard lock(mu);
    if (stopping) return nullptr;
    if (context == nullptr) {
      if (!own) {
        own = std::make_unique<asio::io_context>(1);
        own_work.emplace(own->get_executor());
        own_thread = std::thread([c = own.get()] {
          pthread_setname_np(pthread_self(), "mirbex-http-cli");
          c->run();
        });
      }
      context = own.get();
    }
    std::erase_if(drivers, [](const std::shared_ptr<Driver>& d) {
      std::lock_guard dl(d->mu);
      return d->dead;
    });
    for (auto& d : drivers)
      if (&d->context == context) return d;
    auto driver = std::make_shared<Driver>(*context, active);
    if (!driver->init()) {
      logger()->warn("HTTP client cannot start its event set error={}", std::strerror(errno));
      driver->shut_down();
    }
    // After the timers: their service (and the event loop) outlives this one.
    asio::use_service<DriverService>(*context).add(driver);
    drivers.push_back(driver);
    return driver;
  }

  void stop() {
    std::vector<std::shared_ptr<Driver>> all;
    std::thread thread;
    {
      std::lock_guard lock(mu);
      stopping = true;
      all.swap(drivers);
      own_work.reset();
      thread = std::move(own_thread);
    }
    for (auto& d : all) d->shut_down();
    if (thread.joinable()) thread.join();
    own.reset();
  }

  // Prepares the easy handle of a request; an error when the request is refused.
  std::optional<ClientError> prepare(TransferState& st) {
    auto& req = st.request;
    if (!valid_method(req.method)) return ClientError{ClientErrorKind::InvalidRequest, "invalid method"};
    if (!(req.url.starts_with("http://") || req.url.starts_with("https://")) || !valid_header_text(req.url))
      return ClientError{ClientErrorKind::InvalidRequest, "the URL must be an http or https URL"};
    for (const auto& [name, value] : req.headers) {
      if (name.empty() || name.find(':') != std::string::npos || !valid_header_text(name) ||
          !valid_header_text(value))
        return ClientError{ClientErrorKind::InvalidRequest, "invalid header field"};
    }
    CURL* easy = curl().easy_init();
    if (easy == nullptr) return ClientError{ClientErrorKind::Transfer, "the transfer could not be created"};
    st.easy = easy;
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, st.error_text);
    if (curl().easy_setopt(easy, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
      return ClientError{ClientErrorKind::InvalidRequest, "the URL could not be parsed"};
    const char* protocols = req.https_only ? "https" : "http,https";
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (req.max_redirects > 0) {
      curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    }
    if (req.method == "GET" && req.body.empty()) {
      curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (!req.body.empty() || req.method == "POST") {
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      }
      if (req.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    bool has_content_type = false;
    for (const auto& [name, value] : req.headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      st.header_list = curl().slist_append(st.header_list, line.c_str());
    }
    // libcurl would add a form content type and wait for "100 Continue".
    if (!has_content_type && !req.body.empty())
      st.header_list = curl().slist_append(st.header_list, "Content-Type:");
    st.header_list = curl().slist_append(st.header_list, "Expect:");
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, st.header_list);
    curl().easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<long>(req.connect_timeout.count(), 1)));
    if (req.total_timeout.count() > 0)
      curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
    if (options.ca_file || options.ca_path) {
      if (options.ca_file) curl().easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
      if (options.ca_path) curl().easy_setopt(easy, CURLOPT_CAPATH, options.ca_path->c_str());
    } else {
      // The process's shared store instead of libcurl reading the bundle
      // for every new connection.
      curl().easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl().easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_roots);
    }
    curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    return std::nullopt;
  }
};

// ---- ClientResponse ---------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
ClientResponse::~ClientResponse() { cancel(); }

int ClientResponse::status() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->status;
}

const Headers& ClientResponse::headers() const {
  static const Headers none;
  return state_ ? state_->headers : none;  // set once, before send() returned
}

void ClientResponse::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->cancelled = true;
    state_->buffer.clear();
  }
  state_->driver->abort(state_, ClientErrorKind::Cancelled);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::next_chunk() {
  auto st = state_;
  if (!st) co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "no transfer"});
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(st->mu);
      if (st->cancelled)
        co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
      if (!st->buffer.empty()) {
        std::string out;
        out.swap(st->buffer);
        const bool resume = std::exchange(st->paused, false);
        lock.unlock();
        if (resume) st->driver->resume(st);
        co_return out;
      }
      if (st->done) {
        if (st->error) co_return std::unexpected(*st->error);
        co_return std::string();
      }
      seen = st->changes;
    }
    try {
      co_await wait_change(st, seen);
    } catch (const boost::system::system_error&) {
      st->driver->abort(st, ClientErrorKind::Cancelled);
      co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
    }
  }
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::read_all(std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return body;
    if (body.size() + chunk->size() > limit) {
      if (state_) state_->driver->abort(state_, ClientErrorKind::TooLarge);
      co_return std::unexpected(
          ClientError{ClientErrorKind::TooLarge, fmt::format("the response body exceeds {} bytes", limit)});
    }
    body += *chunk;
  }
}

// ---- HttpClient -------------------------------------------------------------

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : core_(std::make_shared<Core>()) {
  // Without either, connections verify against the process's shared store,
  // which follows SSL_CERT_FILE and SSL_CERT_DIR itself.
  core_->options = std::move(options);
}

HttpClient::~HttpClient() { core_->stop(); }

std::size_t HttpClient::active_transfers() const { return core_->active->load(); }

std::uint64_t client_gathered_reads() { return client_detail::gathered_read_count.load(); }

asio::awaitable<std::expected<ClientResponse, ClientError>> HttpClient::send(ClientRequest request) {
  auto st = std::make_shared<TransferState>();
  st->request = std::move(request);
  if (st->request.buffer_limit == 0) st->request.buffer_limit = 1;
  // libcurl is loaded by the first request, not with the program.
  if (const auto& library = load_curl(); !library)
    co_return std::unexpected(ClientError{ClientErrorKind::Transfer, library.error()});
  // The trusted roots are read before the connection needs them: libcurl
  // asks for them inside its socket action, on the event loop.
  if (st->request.url.starts_with("https://") && !core_->options.ca_file && !core_->options.ca_path)
    co_await prepare_trusted_roots();
  st->driver = core_->driver_for(co_await asio::this_coro::executor);
  if (!st->driver) co_return std::unexpected(shutdown_error());
  if (auto refused = core_->prepare(*st)) co_return std::unexpected(std::move(*refused));
  st->driver->start(st);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->headers_ready) {
        if (st->done && st->error && st->status == 0) co_return std::unexpected(*st->error);
        break;
      }
      seen = st->changes;
    }
    try {
      co_await wait_change(st, seen);
    } catch (const boost::system::system_error&) {
      st->driver->abort(st, ClientErrorKind::Cancelled);
      co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
    }
  }
  co_return ClientResponse(std::move(st));
}

asio::awaitable<std::expected<ClientReply, ClientError>> HttpClient::fetch(ClientRequest request,
                                                                           std::size_t body_limit) {
  auto response = co_await send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->read_all(body_limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  ClientReply reply;
  reply.status = response->status();
  reply.headers = response->headers();
  reply.body = std::move(*body);
  co_return reply;
}

}  // namespace mirbex::http
