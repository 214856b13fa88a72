#pragma once
// How the MCP client cuts what a server sends into messages, and the bounds
// it holds them to, so that a broken or hostile server cannot take the
// memory.
//
// A message (a line from a stdio server, an event of an event stream, the
// JSON body of a streamable HTTP answer) is held in memory up to
// kMcpMessageLimit bytes. A longer one is refused without ever being held
// whole: its start (at most kMcpCutKeep bytes, enough to find the id of an
// answer) is handed on marked as cut, the rest is dropped as it arrives, and
// reading goes on with the next message.
// JSON is read by the house reader, which refuses nesting deeper than 127
// levels. A refusal quotes at most kMcpQuoteLimit bytes of what it refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::engine_mcp {

inline constexpr std::size_t kMcpMessageLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kMcpQuoteLimit = 200;
inline constexpr std::size_t kMcpCutKeep = 64 * 1024;

// At most kMcpQuoteLimit bytes of the start of `text`, as UTF-8 (invalid
// bytes replaced), cut at a character boundary; "…" follows when it was cut.
std::string quote_prefix(std::string_view text);

// Splits a stream at a delimiter ("\n" for lines, "\n\n" for events),
// holding at most `limit` bytes of one piece; of a longer piece it hands on
// the first min(`limit`, kMcpCutKeep) bytes.
class DelimitedSplitter {
 public:
  struct Piece {
    std::string text;  // the piece without its delimiter; its start when cut
    bool cut = false;  // longer than the limit: the rest was (or will be) dropped
    bool operator==(const Piece&) const = default;
  };

  DelimitedSplitter(std::string delimiter, std::size_t limit);
  void feed(std::string_view bytes);
  // The next piece, if one is complete or has grown past the limit.
  std::optional<Piece> next();
  // What is buffered and not yet a piece (empty while a cut piece's rest is
  // being dropped).
  std::string_view buffered() const;

 private:
  std::string delimiter_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;     // where the next piece begins in buffer_
  std::size_t searched_ = 0;  // bytes from start_ known to hold no delimiter
  bool dropping_ = false;     // inside a cut piece: bytes are dropped up to its delimiter
};

}  // namespace mirbex::engine_mcp
