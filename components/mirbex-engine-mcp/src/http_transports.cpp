/*
 * Carries JSON-RPC messages over HTTP in two ways. The streamable transport posts a request and
 * reads the answer from that POST's own response, either one JSON body or an event stream, and
 * sends back the session id the server last gave. The SSE transport first opens a long-lived GET
 * stream, learns from it the URL to post to, and starts one reader task that passes answers to
 * waiting requests through a response table shared with the transport. There a request has to be
 * entered in the table before it is posted, and the reader ends all waiting requests when the
 * stream ends.
 */
#include "mirbex/engine_mcp/http_transports.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "incoming.hpp"
#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_mcp/framing.hpp"
#include "response_table.hpp"

namespace mirbex::engine_mcp {

namespace asio = boost::asio;

namespace {

// Tabs and visible ASCII only.
bool visible_ascii(std::string_view value) {
  // An empty value passes, since all_of holds for an empty range. Line breaks, DEL (127) and bytes
  // from 128 up fail.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

asio::awaitable<McpResult<JsonRpcResponse>> read_event_stream_answer(McpHttpResponse& response,
                                                                     std::uint64_t id) {
  // Notifications and requests of the server, answers to other requests and
  // refused events may come first; an error answer without an id answers
  // this POST, since nothing else can have been sent on it.
  SseEventSplitter splitter;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk.has_value())
      co_return std::unexpected(McpError::transport("SSE read error: " + chunk.error()));
    if (!chunk->has_value()) break;
    splitter.feed(**chunk);
    while (auto event = splitter.next_event()) {
      const SseEvent parsed = parse_sse_event(event->text);
      // An event without data carries no message and is skipped, but one that was cut goes on even
      // then, so that its loss is not passed over in silence.
      if (parsed.data.empty() && !event->cut) continue;
      IncomingMessage message = sort_incoming(parsed.data, event->cut);
      if (message.kind == IncomingMessage::Kind::Refused) {
        logger()->warn("mcp message refused error={}", message.refusal);
        // Only a refusal that names this request ends the wait. Any other is logged and reading
        // goes on, as the answer may still follow.
        if (message.refused_id == id) co_return std::unexpected(McpError::transport(message.refusal));
        continue;
      }
      if (message.kind != IncomingMessage::Kind::Answer) continue;
      const bool unnamed_error = !message.answer.id.has_value() && message.answer.error.has_value();
      // An empty id never equals a number, so a result without an id is passed over. With id 7, an
      // answer to 6 is skipped, and an answer to 7 or an error without an id is returned.
      if (message.answer.id == id || unnamed_error) co_return response_or_error(std::move(message.answer));
    }
  }
  co_return std::unexpected(McpError::transport("SSE stream ended without JSON-RPC response"));
}

asio::awaitable<McpResult<JsonRpcResponse>> read_json_answer(McpHttpResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk.has_value())
      co_return std::unexpected(McpError::transport("Read response body failed: " + chunk.error()));
    if (!chunk->has_value()) break;
    // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 100
    // and 90 bytes held, a chunk of 10 is taken and one of 11 is refused before it is appended.
    if ((*chunk)->size() > kMcpMessageLimit - body.size()) {
      co_return std::unexpected(McpError::transport("Read response body failed: the body is longer than " +
                                                    std::to_string(kMcpMessageLimit) + " bytes"));
    }
    body.append(**chunk);
  }
  // Decoded only once the body is whole, so that a character split between two chunks is not
  // replaced.
  const std::string text = common::text::utf8_lossy(body);
  auto parsed = read_response(text);
  if (!parsed.has_value()) {
    co_return std::unexpected(McpError::transport("Parse JSON response failed: " + parsed.error() +
                                                  " \u2014 raw: " + quote_prefix(text)));
  }
  co_return response_or_error(std::move(*parsed));
}

}  // namespace

std::string http_status_text(const McpHttpResponse& response) {
  // Gives "404 Not Found", or just "404" when there is no reason phrase.
  const std::string reason = response.reason();
  return std::to_string(response.status()) + (reason.empty() ? "" : " " + reason);
}

// ---- streamable HTTP ----

McpHttpRequest StreamableHttpTransport::build_request(std::string body) const {
  McpHttpRequest out{"POST", url_, headers_, std::move(body)};
  out.headers.emplace_back("Content-Type", "application/json");
  // Both types are named because request() can read either form of answer.
  out.headers.emplace_back("Accept", "application/json, text/event-stream");
  // Requests may overlap, and one may be storing a new session id while another is being built.
  std::lock_guard lock(session_mutex_);
  if (session_id_.has_value()) out.headers.emplace_back("Mcp-Session-Id", *session_id_);
  return out;
}

std::optional<std::string> StreamableHttpTransport::session_id() const {
  std::lock_guard lock(session_mutex_);
  return session_id_;
}

asio::awaitable<McpResult<JsonRpcResponse>> StreamableHttpTransport::request(JsonRpcRequest request) {
  if (!request.id.has_value()) co_return std::unexpected(McpError::transport("Request must have an id"));
  auto sent = co_await http_->send(build_request(request.to_text()));
  if (!sent.has_value())
    co_return std::unexpected(McpError::transport("HTTP request failed: " + sent.error()));
  McpHttpResponse& response = **sent;
  if (response.status() < 200 || response.status() > 299) {
    co_return std::unexpected(
        McpError::transport("HTTP request returned status: " + http_status_text(response)));
  }
  // Taken from the headers before the body is read, so the id is kept even if the answer turns out
  // to be an error. A response without the header leaves the earlier id in place. The value is
  // checked because it is sent back as a header line.
  if (auto session = response.header("mcp-session-id"); session.has_value() && visible_ascii(*session)) {
    // The lock ends with this block, before the reads below suspend the coroutine.
    std::lock_guard lock(session_mutex_);
    session_id_ = std::move(*session);
  }
  const auto content_type = response.header("content-type");
  // A substring search, so that "text/event-stream; charset=utf-8" matches too. A missing or
  // unprintable content type is read as JSON.
  if (content_type.has_value() && visible_ascii(*content_type) &&
      content_type->find("text/event-stream") != std::string::npos) {
    co_return co_await read_event_stream_answer(response, *request.id);
  }
  co_return co_await read_json_answer(response);
}

asio::awaitable<McpResult<void>> StreamableHttpTransport::notify(JsonRpcRequest notification) {
  // Success means that a response came back; its status and body are not looked at.
  auto sent = co_await http_->send(build_request(notification.to_text()));
  if (!sent.has_value())
    co_return std::unexpected(McpError::transport("Notification request failed: " + sent.error()));
  co_return McpResult<void>{};
}

// Answers are read within request() itself, so there is no reader task to stop or wait for.
asio::awaitable<McpResult<void>> StreamableHttpTransport::close() { co_return McpResult<void>{}; }

// ---- SSE ----

struct SseTransport::Table {
  ResponseTable responses;
  // Set by the transport and read by the reader task, which may run on another thread. The reader
  // shares ownership of the table, so it can still read this after the transport is gone.
  std::atomic<bool> stopped{false};
};

namespace {

// Hands the answers on the stream to the waiting requests until the stream
// ends; then no answer can come any more.
asio::awaitable<void> sse_reader(std::shared_ptr<SseTransport::Table> table,
                                 std::unique_ptr<McpHttpResponse> stream, SseEventSplitter splitter) {
  // A destructor, so that waiting requests are failed however the reader is left, by a
  // cancellation or an exception as well as by the end of the stream. The coroutine's own table
  // pointer keeps the reference valid until then.
  struct EndResponses {
    ResponseTable& responses;
    ~EndResponses() { responses.end(McpError::transport("Response channel closed unexpectedly")); }
  } ending{table->responses};
  for (;;) {
    // Events are drained before the first read, because the splitter handed over by open() may
    // already hold some that came in the same chunk as the endpoint.
    while (auto event = splitter.next_event()) {
      const SseEvent parsed = parse_sse_event(event->text);
      // An event without a name counts as "message", the default of server-sent events.
      if (!parsed.event.empty() && parsed.event != "message") continue;
      if (parsed.data.empty() && !event->cut) continue;
      table->responses.take(sort_incoming(parsed.data, event->cut));
    }
    auto chunk = co_await stream->next_chunk();
    // A read error, the end of the stream and a stopped transport all leave the same way, through
    // the guard above.
    if (!chunk.has_value() || !chunk->has_value() || table->stopped) break;
    splitter.feed(**chunk);
  }
}

}  // namespace

asio::awaitable<McpResult<std::unique_ptr<SseTransport>>> SseTransport::open(
    std::shared_ptr<McpHttpPort> http, std::string url, HttpHeaderLines headers) {
  // The URL and headers are copied, as both are needed again below: the URL to resolve the
  // endpoint, the headers for later POSTs.
  McpHttpRequest get{"GET", url, headers, {}};
  get.headers.emplace_back("Accept", "text/event-stream");
  auto sent = co_await http->send(std::move(get));
  if (!sent.has_value())
    co_return std::unexpected(McpError::transport("SSE connection failed: " + sent.error()));
  std::unique_ptr<McpHttpResponse> stream = std::move(*sent);
  if (stream->status() < 200 || stream->status() > 299) {
    co_return std::unexpected(
        McpError::transport("SSE connection returned status: " + http_status_text(*stream)));
  }
  SseEventSplitter splitter;
  std::optional<std::string> endpoint;
  while (!endpoint.has_value()) {
    while (auto event = splitter.next_event()) {
      // A cut event may hold only part of a URL, so it is not used as the endpoint.
      if (event->cut) continue;
      const SseEvent parsed = parse_sse_event(event->text);
      if (parsed.event != "endpoint") continue;
      auto resolved = resolve_sse_endpoint(url, parsed.data);
      // A refused endpoint fails the connection at once instead of waiting for another one.
      if (!resolved.has_value()) co_return std::unexpected(resolved.error());
      endpoint = std::move(*resolved);
      // Stops at the first endpoint and leaves any later events in the splitter for the reader.
      break;
    }
    if (endpoint.has_value()) break;
    auto chunk = co_await stream->next_chunk();
    if (!chunk.has_value())
      co_return std::unexpected(McpError::transport("SSE read error: " + chunk.error()));
    if (!chunk->has_value())
      co_return std::unexpected(McpError::transport("No endpoint event received from SSE"));
    splitter.feed(**chunk);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto transport = std::unique_ptr<SseTransport>(
      new SseTransport(executor, std::move(http), std::move(*endpoint), std::move(headers)));
  // The reader takes over both the stream and the splitter with its buffered bytes; with a fresh
  // splitter, messages that followed the endpoint in the same chunk would be lost.
  transport->tasks_.spawn(sse_reader(transport->table_, std::move(stream), std::move(splitter)),
                          "mcp-sse-reader");
  co_return transport;
}

SseTransport::SseTransport(const asio::any_io_executor& executor, std::shared_ptr<McpHttpPort> http,
                           std::string endpoint, HttpHeaderLines headers)
    : http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      headers_(std::move(headers)),
      table_(std::make_shared<Table>()),
      tasks_(executor, "mcp-sse") {}

SseTransport::~SseTransport() {
  // The reader stops with the transport (the group cancels it): nothing can
  // wait on it any more.
  table_->stopped = true;
}

McpHttpRequest SseTransport::post_request(std::string body) const {
  McpHttpRequest out{"POST", endpoint_, headers_, std::move(body)};
  out.headers.emplace_back("Content-Type", "application/json");
  return out;
}

asio::awaitable<McpResult<JsonRpcResponse>> SseTransport::request(JsonRpcRequest request) {
  if (!request.id.has_value()) co_return std::unexpected(McpError::transport("Request must have an id"));
  const std::uint64_t id = *request.id;
  // Entered before the POST, because the answer may arrive on the stream before the POST itself
  // returns.
  auto slot = table_->responses.add(co_await asio::this_coro::executor, id);
  if (!slot.has_value()) co_return std::unexpected(slot.error());
  auto sent = co_await http_->send(post_request(request.to_text()));
  if (!sent.has_value()) {
    // Nobody will wait for this id now, so its entry is taken out again; the same holds for a
    // refused status below.
    table_->responses.remove(id, *slot);
    co_return std::unexpected(McpError::transport("POST request failed: " + sent.error()));
  }
  if ((*sent)->status() < 200 || (*sent)->status() > 299) {
    table_->responses.remove(id, *slot);
    co_return std::unexpected(McpError::transport("POST returned status: " + http_status_text(**sent)));
  }
  // Lets go of the POST's response without reading its body, since the answer comes on the stream
  // and may take long.
  sent->reset();
  co_return co_await table_->responses.wait(id, std::move(*slot));
}

asio::awaitable<McpResult<void>> SseTransport::notify(JsonRpcRequest notification) {
  // Without an id there is no answer to wait for, so nothing is entered in the table.
  auto sent = co_await http_->send(post_request(notification.to_text()));
  if (!sent.has_value())
    co_return std::unexpected(McpError::transport("Notification POST failed: " + sent.error()));
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<void>> SseTransport::close() {
  // Set before the shutdown, so that a reader that still receives a chunk stops instead of
  // handling it. The wait is bounded and its outcome ignored, so closing succeeds even if the
  // reader is slow to end.
  table_->stopped = true;
  (void)co_await tasks_.shutdown(kMcpCloseLimit);
  co_return McpResult<void>{};
}

}  // namespace mirbex::engine_mcp
