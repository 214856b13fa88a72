#pragma once
// The team MCP wire format: one JSON-RPC 2.0 message per frame of a 4-byte
// big-endian body length and the body (compact JSON, no delimiter between
// frames). The team MCP server speaks it on every accepted connection; the
// relay subcommands speak it on their own loopback TCP stream.
//
//   std::expected<std::string, IoError> body;
//   body = co_await read_frame(socket);                 // at most kMaxFrameBody bytes
//   auto request = parse_request(*body);                // or read_request(socket)
//   co_await write_response(socket, JsonRpcResponse::success(request->id, result));
//
// The operations are awaitable and generic over the stream: anything with
// Asio's async_read_some / async_write_some (a tcp::socket, a
// posix::stream_descriptor, an ssl stream). Errors never throw: they come
// back as an IoError whose kind callers tell apart (end of stream, invalid
// data, other, write zero, or the system's error).
//
// A frame's length is checked before anything is allocated. The body buffer
// then grows with what has arrived (first 64 KiB, doubling, never past the
// announced length), so a peer that announces a large frame and sends a few
// bytes costs a few bytes of memory, not the announced size.
//
// One reader and one writer at a time per stream (Asio's rule); a read and
// a write may run together.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::team::mcp {

// The largest body a reader accepts: 10 MiB, inclusive.
inline constexpr std::size_t kMaxFrameBody = std::size_t{10} * 1024 * 1024;

enum class IoErrorKind : std::uint8_t {
  UnexpectedEof,  // the stream ended before or inside a frame
  InvalidData,    // a length over the limit ("frame too large (>10MB)")
  Other,          // a body that is not the JSON-RPC message expected
  WriteZero,      // the writer took no bytes
  System,         // any other read or write failure, as the system reported it
};

// "unexpected_eof", "invalid_data", "other", "write_zero", "system".
std::string_view to_string(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  boost::system::error_code code;  // the system's error, when there was one

  // A read or write failure from Asio, by its kind.
  static IoError from_system(const boost::system::error_code& ec);
  static IoError too_large(std::size_t limit);
  bool operator==(const IoError& other) const { return kind == other.kind && message == other.message; }
};

// What a reader in progress has got so far; a watchdog of the connection
// reads it from another task to drop a frame begun and never finished. The
// reader only stores into it.
struct FrameProgress {
  // True from the first byte of a frame until its last.
  std::atomic<bool> in_frame{false};
  // Steady-clock time (nanoseconds since its epoch) of the last bytes read.
  std::atomic<std::int64_t> last_bytes_at{0};

  void touch(bool inside) {
    last_bytes_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
    in_frame.store(inside, std::memory_order_relaxed);
  }
};

namespace detail {

inline constexpr std::size_t kFirstBodyChunk = std::size_t{64} * 1024;

inline std::uint32_t decode_length(const std::array<unsigned char, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

inline std::array<unsigned char, 4> encode_length(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

// A larger buffer holding `body`'s bytes, allocated at exactly `size`.
inline void grow_to(std::string& body, std::size_t filled, std::size_t size) {
  std::string next;
  next.reserve(size);
  next.append(body, 0, filled);
  next.resize(size);
  body = std::move(next);
}

}  // namespace detail

// Reads one frame and returns its body. Partial reads are joined; a stream
// that ends before the last byte gives UnexpectedEof; a length over
// `max_body` gives InvalidData before any body byte is read. `progress`, when
// given, is told of every read.
template <class Stream>
boost::asio::awaitable<std::expected<std::string, IoError>> read_frame(Stream& stream,
                                                                       std::size_t max_body = kMaxFrameBody,
                                                                       FrameProgress* progress = nullptr) {
  namespace asio = boost::asio;
  std::expected<std::string, IoError> out;
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  boost::system::error_code ec;
  while (got < head.size()) {
    std::size_t n = 0;
    n = co_await stream.async_read_some(asio::buffer(head.data() + got, head.size() - got),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out = std::unexpected(IoError::from_system(ec));
      break;
    }
    got += n;
    if (progress != nullptr) progress->touch(true);
  }
  if (!out) {
    if (progress != nullptr) progress->in_frame.store(false, std::memory_order_relaxed);
    co_return out;
  }
  const std::size_t length = detail::decode_length(head);
  if (length > max_body) {
    if (progress != nullptr) progress->in_frame.store(false, std::memory_order_relaxed);
    out = std::unexpected(IoError::too_large(length > kMaxFrameBody ? kMaxFrameBody : max_body));
    co_return out;
  }
  std::string body;
  std::size_t filled = 0;
  while (filled < length) {
    if (filled == body.size()) {
      const std::size_t next = std::min(length, std::max(detail::kFirstBodyChunk, body.size() * 2));
      detail::grow_to(body, filled, next);
    }
    std::size_t n = 0;
    n = co_await stream.async_read_some(asio::buffer(body.data() + filled, body.size() - filled),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      out = std::unexpected(IoError::from_system(ec));
      break;
    }
    filled += n;
    if (progress != nullptr) progress->touch(filled < length);
  }
  if (progress != nullptr) progress->in_frame.store(false, std::memory_order_relaxed);
  if (out) out = std::move(body);
  co_return out;
}

// Writes the body's length and the body, both in full (one gather write).
template <class Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_frame(Stream& stream, std::string_view body) {
  namespace asio = boost::asio;
  std::expected<void, IoError> out;
  if (body.size() > UINT32_MAX) {
    out = std::unexpected(IoError{IoErrorKind::InvalidData, "frame body does not fit a 32-bit length", {}});
    co_return out;
  }
  const auto head = detail::encode_length(static_cast<std::uint32_t>(body.size()));
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  std::size_t n = 0;
  n = co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out = std::unexpected(IoError::from_system(ec));
  } else if (n != head.size() + body.size()) {
    out = std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer", {}});
  }
  co_return out;
}

// ---- JSON-RPC envelope ----

// A request as the server reads it. `id`: absent or null means none (a
// notification); anything but an unsigned 64-bit integer makes the message
// unreadable. `params`: absent or null means none. Other members are
// ignored; a member given twice makes the message unreadable.
struct JsonRpcRequest {
  std::string jsonrpc;  // any text; not examined
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<Json> params;
};
MIRBEX_RECORD_DECL(JsonRpcRequest);

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;  // left out when none
};
MIRBEX_RECORD_DECL(JsonRpcError);

// Written compact in this member order: "jsonrpc", "id" (null when none),
// then "result" or "error", exactly one of them.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<std::uint64_t> id, Json result);
  static JsonRpcResponse failure(std::optional<std::uint64_t> id, std::int64_t code, std::string message);
};
MIRBEX_RECORD_DECL(JsonRpcResponse);

// The error codes the server answers with.
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// The whole body as one request (white space around it allowed). A failure
// is an IoError of kind Other with the JSON reader's message.
std::expected<JsonRpcRequest, IoError> parse_request(std::string_view body);
// The response's compact text.
std::string serialize_response(const JsonRpcResponse& response);

template <class Stream>
boost::asio::awaitable<std::expected<JsonRpcRequest, IoError>> read_request(
    Stream& stream, std::size_t max_body = kMaxFrameBody, FrameProgress* progress = nullptr) {
  std::expected<JsonRpcRequest, IoError> out;
  std::expected<std::string, IoError> body;
  body = co_await read_frame(stream, max_body, progress);
  if (body) {
    out = parse_request(*body);
  } else {
    out = std::unexpected(std::move(body.error()));
  }
  co_return out;
}

template <class Stream>
boost::asio::awaitable<std::expected<void, IoError>> write_response(Stream& stream,
                                                                    const JsonRpcResponse& response) {
  const std::string text = serialize_response(response);
  std::expected<void, IoError> out;
  out = co_await write_frame(stream, text);
  co_return out;
}

}  // namespace mirbex::team::mcp
