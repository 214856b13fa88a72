#pragma once
// mcp-bridge: relays an agent tool's MCP messages between standard input and
// output and the team endpoint's loopback port. On standard input and output
// a message is one JSON-RPC line, as MCP clients write them; towards the
// endpoint it is one length-prefixed frame. The bridge adds the slot's token
// and id to each "initialize" and passes everything else through, written
// again as compact JSON; answers are passed on unread, one per line.
//
// A line over kMaxFrameBody bytes, a line that is no JSON, or input that ends
// inside a line ends the bridge with its failure; so does a failed read or
// write on either side. The end of standard input or of the connection ends
// it with status 0, whatever is still under way the other way.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "bootstrap/process_report.hpp"
#include "commands/cmd_team_stdio.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::app {

using BridgeEnv = TeamStdioEnv;

// Sets params.auth_token and params.slot_id of a request object (adding an
// empty "params" when there is none); a value that is not an object, or
// whose "params" is not one, stays as it is.
void inject_auth(Json& message, std::string_view token, std::string_view slot_id);

struct BridgeStdio {
  int input_fd = 0;
  int output_fd = 1;
};

// The bridge on the given descriptors (the standard ones for the
// subcommand).
boost::asio::awaitable<std::expected<int, CliBoundaryError>> bridge_stdio(BridgeEnv env, BridgeStdio stdio);

boost::asio::awaitable<std::expected<int, CliBoundaryError>> run_mcp_bridge();

}  // namespace mirbex::app
