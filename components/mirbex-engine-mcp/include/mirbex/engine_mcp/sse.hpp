#pragma once
// Server-sent events as the MCP HTTP transports read them: the stream's
// bytes decoded as one UTF-8 text (a character split between chunks arrives
// whole, invalid sequences become U+FFFD), lines ending in LF or CR LF,
// events ending at an empty line and held to kMcpMessageLimit bytes (framing.hpp), and the
// "endpoint" event of the SSE transport.

#include <optional>
#include <string>
#include <string_view>

#include "mirbex/engine_mcp/framing.hpp"
#include "mirbex/engine_mcp/transport.hpp"

namespace mirbex::engine_mcp {

// The scheme, "://" and the authority of `url` (the whole URL when it has no
// "://"; a URL without a path is returned whole).
std::string extract_base_url(std::string_view url);

struct SseEvent {
  std::string event;  // empty when the event has no "event:" line
  std::string data;   // the "data:" lines, trimmed, joined by line feeds
  bool operator==(const SseEvent&) const = default;
};

// One event's text, without the blank line that ends it.
SseEvent parse_sse_event(std::string_view text);

// Splits a byte stream into event texts; an event longer than `limit` is
// handed on cut (its start) and the rest of it dropped.
class SseEventSplitter {
 public:
  explicit SseEventSplitter(std::size_t limit = kMcpMessageLimit) : events_("\n\n", limit) {}
  void feed(std::string_view bytes);
  // The next event's text, if one is complete or has grown past the limit.
  std::optional<DelimitedSplitter::Piece> next_event() { return events_.next(); }
  // What is buffered and not yet an event.
  std::string_view buffered() const { return events_.buffered(); }

 private:
  std::string pending_bytes_;  // the start of a character split by a chunk boundary
  bool pending_cr_ = false;    // the chunk ended in CR: its LF may come next
  DelimitedSplitter events_;
};

// Whether two URLs have the same origin as the URL standard defines it, for
// http and https: the scheme and the host compared without case (the host
// after percent-decoding, IDNA and IPv4 shorthand), a default port equal to
// none, user names and passwords not counted. URLs of other schemes have
// no such origin and never match.
bool same_http_origin(std::string_view a, std::string_view b);

// The URL that messages are posted to, from the "endpoint" event's data: the
// data itself when it is an absolute URL, else the stream's base followed by
// it. An endpoint on another origin than the stream's is refused, so that the
// configured header lines never go to a host the server chose.
McpResult<std::string> resolve_sse_endpoint(std::string_view stream_url, std::string_view data);

}  // namespace mirbex::engine_mcp
