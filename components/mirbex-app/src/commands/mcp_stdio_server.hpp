#pragma once
// The MCP server side of the two stdio tool servers (mcp-team-stdio,
// mcp-guide-stdio): JSON-RPC 2.0 messages of one line each on standard input
// and output, answering "initialize" (tools capability only), "ping",
// "tools/list" (sorted by name) and "tools/call".
//
// - A call runs as a task of its own, so calls overlap and a long one holds
//   up nothing; its answer is written when it ends. "notifications/cancelled"
//   stops the named call, which then gets no answer.
// - A call whose arguments do not fit the tool's record, or that names no
//   tool of the table, is refused with -32602 and forwards nothing; an
//   unknown method gets -32601, text that is no JSON -32700, a message that
//   is no request -32600 (id null when it has none).
// - At most kStdioCallLimit calls run at once; reading waits while that
//   many do.
// - Lines are held up to `line_limit` bytes; a longer one is refused (-32600,
//   id null) and dropped as it arrives. The house JSON reader reads them
//   (nesting is capped).
// - The end of the input, or a failed write on the output, ends serving at
//   once: calls still running are cancelled (their connections closed) and
//   get no answer.
//
// The tool table is asked for anew at each use; the server keeps no state
// between calls but the calls in flight.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/process_report.hpp"
#include "mirbex/common/json.hpp"
#include "services/stdio_tools.hpp"

namespace mirbex::app {

inline constexpr std::size_t kStdioLineLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kStdioCallLimit = 64;

// Carries out one call (tool name, arguments object) and gives its MCP tool
// result; it never fails (a failure is a result with "isError").
using StdioToolCall = std::function<boost::asio::awaitable<Json>(std::string, Json)>;

struct StdioServeOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::size_t line_limit = kStdioLineLimit;
};

// Puts a descriptor of its own for `fd` into `descriptor` (closed with it);
// false when that fails.
bool open_stdio_descriptor(boost::asio::posix::stream_descriptor& descriptor, int fd);

// Serves until the input ends or the output fails (both a normal end).
// MCP_STDIO_SERVE_FAILED when the descriptors cannot be used.
boost::asio::awaitable<std::expected<void, CliBoundaryError>> serve_mcp_stdio(std::string subcommand,
                                                                              StdioToolRouter router,
                                                                              StdioToolCall call,
                                                                              StdioServeOptions options);

// A subcommand's whole serving: 0 once the input ended, or the failure.
boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_stdio_tool_server(std::string subcommand,
                                                                                   StdioToolRouter router,
                                                                                   StdioToolCall call);

}  // namespace mirbex::app
