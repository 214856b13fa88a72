#pragma once
// What the files of the outgoing HTTP client share: a transfer's state, the
// driver of one io_context's multi handle, the client's core, and the
// helpers each part calls. One file per concern:
//
//   client.cpp           the public side: ClientResponse (reads, cancel) and
//                        HttpClient (send, fetch), error kind names
//   client_transfer.cpp  a transfer's end and its reader's wait, libcurl's
//                        errors, and its header and body callbacks
//   client_driver.cpp    the driver: libcurl's sockets in an epoll set of
//                        its own, input gathering, timers, idle limits,
//                        start, resume, abort and shutdown
//   client_core.cpp      the client's core: the driver of each io_context
//                        (or of its own event loop) and the easy handle of
//                        a request (checks, options, trusted roots)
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

#include <sys/epoll.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "curl_library.hpp"
#include "mirbex/common/async/context_presence.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/http/client.hpp"

namespace mirbex::http {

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
  std::chrono::steady_clock::time_point last_activity{};
  // Where the driver bounds the requests to a host: the host it counts in
  // ("https://host:443"), and while it waits for one of them to end, since
  // when.
  std::string host;
  bool waiting_for_host = false;
  std::chrono::steady_clock::time_point queued_at{};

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
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    // Whether the reader's context is still there: a waker on the driver's
    // thread lets go of the executor and the handler under its lock, so the
    // context cannot end in between, and touches neither once it has gone.
    std::shared_ptr<common::async::ContextPresence::State> presence;
  };
  std::optional<Waiter> waiter;

  ~State() {
    if (waiter) let_go_of_waiter();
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
    const auto presence = waiter->presence;
    std::lock_guard present(presence->mutex);
    // Declared after the lock: its executor is let go of before the lock is.
    auto w = std::move(*waiter);
    waiter.reset();
    if (presence->gone_here()) {
      // What refers to a context that has gone is kept, never freed into it.
      (void)new Waiter(std::move(w));
      return;
    }
    boost::asio::defer(w.executor,
                       [h = std::move(w.handler)]() mutable { std::move(h)(boost::system::error_code{}); });
  }

  // A reader that never came back for its change (its transfer dropped by the
  // driver): its handler and executor let go of as a waker would.
  void let_go_of_waiter() {
    const auto presence = waiter->presence;
    std::lock_guard present(presence->mutex);
    if (presence->gone_here()) {
      (void)new Waiter(std::move(*waiter));
    }
    waiter.reset();
  }
};

namespace client_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TransferState = ClientResponse::State;

// --- client_transfer.cpp

// Marks the transfer ended (with `error` unless it is empty) and wakes its reader.
void settle(TransferState& st, std::optional<ClientError> error);
// Completes once the transfer changed after the reader saw `seen` changes;
// operation_aborted when the awaiting coroutine is cancelled.
asio::awaitable<void> wait_change(std::shared_ptr<TransferState> st, std::uint64_t seen);
// The error of a transfer libcurl ended with `code`.
ClientError error_from_curl(TransferState& st, CURLcode code);
// libcurl's header and body callbacks; `user` is the TransferState.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_body(char* data, size_t size, size_t count, void* user);
const ClientError& shutdown_error();

// --- client_driver.cpp

// How many reads of bodies gathered their input (client_gathered_reads()).
extern std::atomic<std::uint64_t> gathered_read_count;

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
    // While gathering: the bytes waiting at its last look (-1: unknown),
    // and how long after that look it looks again.
    int waiting = -1;
    std::chrono::microseconds look{};
    // A gathering found its input growing at every look up to its window's
    // end: its next gatherings take no looks, until the input pauses for a
    // window or a new transfer begins.
    bool steady = false;
    bool gone = false;
    Clock::time_point last_read{};
    // Reads that handed body bytes to the transfer on it, since it started.
    int body_reads = 0;
    std::optional<asio::steady_timer> gather;
  };

  Driver(asio::io_context& c, std::shared_ptr<std::atomic<std::size_t>> counter)
      : context(c), active(std::move(counter)), curl_timer(c), idle_timer(c), ready(std::in_place, c) {}

  ~Driver() {
    if (multi != nullptr) curl().multi_cleanup(multi);
  }

  asio::io_context& context;
  std::shared_ptr<std::atomic<std::size_t>> active;  // the client's count of running transfers

  std::mutex mu;
  CURLM* multi = nullptr;
  bool dead = false;  // shut down: the client or the io_context is gone
  // How long input that follows a read of a body may gather.
  std::chrono::microseconds read_gather{5000};
  std::optional<asio::steady_timer> curl_timer;
  std::optional<asio::steady_timer> idle_timer;
  bool idle_armed = false;
  // libcurl's sockets are listed, level-triggered, in an epoll set of the
  // driver's own, which the event loop watches as one descriptor: a socket
  // whose input is gathering is listed without EPOLLIN, so that its packets
  // wake nobody meanwhile. Kept in an optional, as the timers are, so that
  // shut_down lets go of it while its event loop is still there: a driver
  // is shared by the client and every response, and whichever goes last may
  // go after the loop.
  std::optional<asio::posix::stream_descriptor> ready;
  bool ready_waiting = false;
  bool body_noted = false;  // set by note_body during one socket action
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers;
  // The bound on the requests to one host (0: none), and of each host the
  // requests handed to libcurl and those waiting for one of them to end,
  // oldest first: a waiting request is not libcurl's yet, so no limit of
  // its transfer runs while it waits, only its own connection_wait.
  long host_bound = 0;
  struct HostLine {
    long running = 0;
    std::deque<std::shared_ptr<TransferState>> waiting;
  };
  std::unordered_map<std::string, HostLine> hosts;
  std::size_t waiting_for_hosts = 0;

  // `max_host_connections`, `read_gather`: HttpClient::Options' (0: no
  // bound).
  bool init(long max_host_connections, std::chrono::microseconds read_gather);

  // ---- libcurl's callbacks (inside curl calls, `mu` held) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);

  static int on_timer(CURLM*, long timeout_ms, void* user);

  // ---- under `mu` ----

  // Lists the socket with the events it waits for now; false when the set
  // refuses it.
  // A socket that waits for nothing (or gathers) is left out of the set:
  // listed, a closed connection would report EPOLLHUP at every look.
  bool list(Watch& watch);

  // Called before libcurl closes the socket.
  void forget(curl_socket_t fd);

  // The event loop watches the set only while a transfer runs: an idle
  // client (its cached connections still listed) leaves the io_context with
  // no work of its own, so a loop run until its work is done can end.
  void wait_ready();

  // Sockets are ready. Input that follows a socket's last read within
  // `read_gather` is left to gather until then and read in one go: a stream
  // that trickles in one event per packet costs a wake-up per pause rather
  // than per packet, while a reply that comes after a pause is read at once.
  // A gathering looks whether more came meanwhile, first kGatherLook after
  // it began and then twice as long after each look that found more: input
  // that stopped (a burst's last packet, the events that end an answer
  // right after its last text) is read at the first look that finds
  // nothing new, not held for the rest of the window. A look costs a wake
  // without a read, so only a stream that may be ending takes them: once
  // the input grew at every look of a window, the stream is steady and its
  // gatherings wait out the window with one wake each, until it pauses for
  // a window (then its next read comes at once) or a new transfer begins.
  // Only a stream gathers: the status, the headers and the first
  // kReadsBeforeGathering reads of a transfer's body are read at once, so a
  // model's first token (after the few events that open its answer) waits
  // for nothing.
  void on_ready(error_code ec);

  void start_gathering(const std::shared_ptr<Watch>& watch);

  // A socket's gathering look, or its window's end: read what came, unless
  // the input still grows and the window has time left.
  void on_gathered(const std::shared_ptr<Watch>& watch, error_code ec);

  // libcurl's action on a ready socket; counts the reads of a body.
  void act_on(Watch& watch, int action);

  // Ends the transfers libcurl finished.
  void collect_done();

  void finish(const std::shared_ptr<TransferState>& st, std::optional<ClientError> error);

  // No transfer runs: the waits on the set and the timers end, so that the
  // client holds no work on the io_context. libcurl sets its timer again
  // when the next transfer is added.
  void let_go_of_loop();

  // Hands the request to libcurl: its transfer (and its limits) begins;
  // false (and the request ended) when libcurl refused it.
  bool begin(const std::shared_ptr<TransferState>& st);

  // A request to `host` ended: the oldest one waiting for it begins.
  void release_host(const std::string& host);

  // Ends transfers that received nothing for their idle limit, and requests
  // that waited for a connection for their connection_wait, and waits for
  // the nearest deadline (at most a second).
  void check_idle();

  void arm_idle(std::chrono::milliseconds after);

  // ---- the client's side (any thread, `mu` not held) ----

  void start(const std::shared_ptr<TransferState>& st);

  void resume(const std::shared_ptr<TransferState>& st);

  void abort(const std::shared_ptr<TransferState>& st, ClientErrorKind reason);

  // Ends every transfer with Shutdown and lets go of the event loop: the
  // client or the io_context is going away. Idempotent.
  void shut_down();
};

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

struct HttpClient::Core {
  Options options;
  std::shared_ptr<std::atomic<std::size_t>> active = std::make_shared<std::atomic<std::size_t>>(0);

  std::mutex mu;  // guards everything below
  bool stopping = false;
  std::vector<std::shared_ptr<client_detail::Driver>> drivers;
  // For a coroutine whose executor is not an io_context's: an event loop
  // of the client's own, made on first need.
  std::unique_ptr<boost::asio::io_context> own;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> own_work;
  std::thread own_thread;

  ~Core() { stop(); }

  // The driver of the io_context behind `executor`; null once stopping.
  std::shared_ptr<client_detail::Driver> driver_for(const boost::asio::any_io_executor& executor);
  void stop();
  // Prepares the easy handle of a request; an error when the request is refused.
  std::optional<ClientError> prepare(client_detail::TransferState& st);
};

}  // namespace mirbex::http
