// The outgoing HTTP client over libcurl's multi interface (client.hpp): the
// public side. How it is driven is told in client_parts.hpp.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_parts.hpp"
#include "mirbex/http/client_counters.hpp"
#include "mirbex/http/trust_store.hpp"

namespace mirbex::http {

namespace asio = boost::asio;
using client_detail::shutdown_error;
using client_detail::TransferState;
using client_detail::wait_change;

// The switch has no default label, so a compiler can warn when a new kind lacks a name; the last
// return serves values outside the enum.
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
    case ClientErrorKind::ConnectionWait:
      return "connection_wait";
  }
  return "transfer";
}

// ---- ClientResponse ---------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
// The transfer held so far is cancelled first, since nobody could read it afterwards. Without the
// self-check, assigning a response to itself would cancel it.
ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
// Dropping a response before its body has ended aborts the transfer. For a finished or moved-from
// response this does nothing.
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

// The state's lock is released before the driver is called: the driver takes its own lock first
// and a state's lock inside it (check_idle), so holding this one here would reverse the order and
// could deadlock.
void ClientResponse::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // A finished transfer keeps its buffer, so its last bytes can still be read.
    if (state_->done) return;
    state_->cancelled = true;
    state_->buffer.clear();
  }
  state_->driver->abort(state_, ClientErrorKind::Cancelled);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::next_chunk() {
  // The coroutine's own reference keeps the state alive while it is suspended, even if the
  // response is moved from or destroyed meanwhile.
  auto st = state_;
  if (!st) co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "no transfer"});
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::unique_lock lock(st->mu);
      if (st->cancelled)
        co_return std::unexpected(ClientError{ClientErrorKind::Cancelled, "the request was cancelled"});
      // Buffered bytes go out before done is looked at, so data that came ahead of a failure is
      // delivered and the error follows on the next call.
      if (!st->buffer.empty()) {
        std::string out;
        out.swap(st->buffer);
        // The flag is cleared under the lock, but the driver is resumed after it is released:
        // resuming takes the driver's lock and may deliver held bytes at once.
        const bool resume = std::exchange(st->paused, false);
        lock.unlock();
        if (resume) st->driver->resume(st);
        co_return out;
      }
      if (st->done) {
        if (st->error) co_return std::unexpected(*st->error);
        // An empty string means the end of the body; the branch above returns just non-empty ones,
        // so the two cannot be confused.
        co_return std::string();
      }
      // Read under the same lock as the checks above, so a change made between the unlock and the
      // wait shows as a different count.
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
    // Checked before appending: with a limit of 10 and 8 bytes held, a chunk of 3 fails and a
    // chunk of 2 still fits.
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

// The drivers share this counter. It includes requests still queued for a connection to their
// host.
std::size_t HttpClient::active_transfers() const { return core_->active->load(); }

std::uint64_t client_gathered_reads() { return client_detail::gathered_read_count.load(); }

// Prepares the transfer, hands it to the driver of the caller's io_context and waits until the
// headers are in. The body is left to the returned response.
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
  // Must come before start: the handle is not in a multi handle yet, so no callback can touch the
  // state while it is being filled in.
  if (auto refused = core_->prepare(*st)) co_return std::unexpected(std::move(*refused));
  st->driver->start(st);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->headers_ready) {
        // A failure after a status has arrived still gives the caller a response; the error then
        // comes from next_chunk, behind the bytes already buffered.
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

// An error while reading the body discards the status and headers too; a caller that needs them
// regardless has to use send.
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
