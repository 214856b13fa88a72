// A transfer's end and its reader's wait, the errors libcurl ends it with,
// and libcurl's header and body callbacks (client_parts.hpp).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_parts.hpp"

namespace mirbex::http::client_detail {

// The first end wins: later calls see `done` and change nothing, so an abort and libcurl's own
// completion may both arrive here. `headers_ready` is set even on failure, since a reader waiting
// for the headers would otherwise not learn that none will come.
void settle(TransferState& st, std::optional<ClientError> error) {
  std::lock_guard lock(st.mu);
  if (st.done) return;
  st.done = true;
  if (error) st.error = std::move(error);
  if (!st.headers_ready) {
    // A failure before the end of the headers leaves the status at 0.
    st.headers_ready = true;
    // Without an error, a response can still be unpublished here: on_header holds back a redirect
    // it expects libcurl to follow, and if the transfer ends there with no body, that redirect's
    // status and headers become the result.
    if (!st.error) {
      st.status = st.collecting_status;
      st.headers = std::move(st.collecting);
    }
  }
  st.changed_locked();
}

struct ChangeInitiation {
  std::shared_ptr<TransferState> st;
  std::uint64_t seen;

  template <class H>
  void operator()(H&& h) {
    asio::any_io_executor executor = asio::get_associated_executor(h);
    asio::any_completion_handler<void(error_code)> handler(std::forward<H>(h));
    std::lock_guard lock(st->mu);
    // Comparing under the mutex closes the gap between the reader's last look and this wait. A
    // reader that saw 4 changes when the count is now 5 is resumed straight away; if the count is
    // still 4, it is stored as the waiter. The resumption is deferred because `st->mu` is held
    // here and the reader may lock it.
    if (st->changes != seen) {
      asio::defer(executor, [handler = std::move(handler)]() mutable { std::move(handler)(error_code{}); });
      return;
    }
    // The id ties a cancellation to this one wait, so a late cancel cannot take the waiter of a
    // later wait on the same transfer.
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
          // Whoever takes the waiter out under the mutex completes it, so the handler runs once
          // even when a change and a cancel race. Moving from an optional leaves it engaged, hence
          // the reset.
          w = std::move(s->waiter);
          s->waiter.reset();
        }
        // (The cancel comes on the reader's own context, which is there.)
        asio::defer(w->executor,
                    [h = std::move(w->handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
      });
    }
    // Fetched before the next statement moves `executor` away.
    auto presence = common::async::presence_of(executor);
    st->waiter.emplace(
        TransferState::Waiter{id, std::move(executor), std::move(handler), std::move(presence)});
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
      // libcurl may report the scheme in upper or lower case. The TLS test matters because a plain
      // HTTP transfer has a handshake time of 0 even when it is connected.
      const bool tls =
          scheme != nullptr && (std::string_view(scheme) == "https" || std::string_view(scheme) == "HTTPS");
      // Past the whole-transfer limit it is that limit, however far it got.
      curl_off_t elapsed_us = 0;
      curl().easy_getinfo(st.easy, CURLINFO_TOTAL_TIME_T, &elapsed_us);
      const auto limit = st.request.total_timeout;
      // With a total limit of 30000 ms, 30000400 us elapsed gives 30000 >= 30000, a Timeout even
      // if no connection was made; at 5000000 us the same unconnected transfer is a
      // ConnectTimeout. A limit of 0 never counts as reached.
      const bool whole = limit.count() > 0 && elapsed_us / 1000 >= limit.count();
      kind = !whole && (connected == 0 || (tls && handshaken == 0)) ? ClientErrorKind::ConnectTimeout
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

// Called with one header line at a time, not null-terminated. Each path returns `n`, because
// libcurl fails the transfer on any other count. `collecting` is the driver's side and is filled
// without `st.mu`; only publishing it takes the lock.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  st.last_activity = Clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new response, so headers of an interim answer or a followed
    // redirect don't mix with the final ones. For "HTTP/1.1 200 OK" the digits after the first
    // space give 200.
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
    // A 302 with a location is held back while redirects are allowed; without a location, or with
    // `max_redirects` at 0, it is published as the answer.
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
  // An empty buffer takes a chunk of any size; otherwise one larger than the limit could never be
  // delivered. With a limit of 16384 and 10000 bytes buffered, a chunk of 8000 pauses the
  // transfer. Pausing wakes nobody: the reader already has bytes to take.
  if (!st.buffer.empty() && st.buffer.size() + n > st.request.buffer_limit) {
    st.paused = true;  // libcurl keeps these bytes and hands them over again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  // Body bytes can arrive while on_header still holds the headers back, so they are published
  // first and a reader never sees a body without its status.
  if (!st.headers_ready) {
    st.headers_ready = true;
    st.status = st.collecting_status;
    st.headers = std::move(st.collecting);
  }
  st.buffer.append(data, n);
  st.last_activity = Clock::now();
  st.changed_locked();
  // The driver's mutex is already held around libcurl's call, so taking `st.mu` inside it keeps
  // the lock order.
  note_body(st.driver.get());
  return n;
}

const ClientError& shutdown_error() {
  static const ClientError error{ClientErrorKind::Shutdown, "the HTTP client has shut down"};
  return error;
}

}  // namespace mirbex::http::client_detail
