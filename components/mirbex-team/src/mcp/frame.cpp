/*
 * Turns JSON-RPC text into request records and response records back into text, and gives I/O
 * failures a kind and a message. The MIRBEX_RECORD lines tie members to their JSON keys, which
 * parse_request and serialize_response rely on. A response is built through success or failure, so
 * that it carries either a result or an error.
 */
#include "mirbex/team/mcp/frame.hpp"

#include <fmt/format.h>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::team::mcp {

MIRBEX_RECORD(JsonRpcRequest, MIRBEX_FIELD(jsonrpc), MIRBEX_FIELD(id), MIRBEX_FIELD(method),
              MIRBEX_FIELD(params));

MIRBEX_RECORD(JsonRpcError, MIRBEX_FIELD(code), MIRBEX_FIELD(message), MIRBEX_FIELD(data).omit_when_none());

MIRBEX_RECORD(JsonRpcResponse, MIRBEX_FIELD(jsonrpc), MIRBEX_FIELD(id), MIRBEX_FIELD(result).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none());

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::UnexpectedEof:
      return "unexpected_eof";
    case IoErrorKind::InvalidData:
      return "invalid_data";
    case IoErrorKind::Other:
      return "other";
    case IoErrorKind::WriteZero:
      return "write_zero";
    case IoErrorKind::System:
      return "system";
  }
  return "other";
}

IoError IoError::from_system(const boost::system::error_code& ec) {
  // End of file gets a kind of its own, so that a reader can tell a peer that hung up from other
  // faults; ec is kept in both cases.
  if (ec == boost::asio::error::eof) return {IoErrorKind::UnexpectedEof, "unexpected end of file", ec};
  return {IoErrorKind::System, ec.message(), ec};
}

IoError IoError::too_large(std::size_t limit) {
  // Only the default limit has a fixed text; a limit of 4096, say, gives "frame too large (>4096
  // bytes)".
  if (limit == kMaxFrameBody) return {IoErrorKind::InvalidData, "frame too large (>10MB)", {}};
  return {IoErrorKind::InvalidData, fmt::format("frame too large (>{} bytes)", limit), {}};
}

JsonRpcResponse JsonRpcResponse::success(std::optional<std::uint64_t> id, Json result) {
  JsonRpcResponse response;
  response.id = id;
  response.result = std::move(result);
  return response;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<std::uint64_t> id, std::int64_t code,
                                         std::string message) {
  JsonRpcResponse response;
  response.id = id;
  response.error = JsonRpcError{code, std::move(message), std::nullopt};
  return response;
}

std::expected<JsonRpcRequest, IoError> parse_request(std::string_view body) {
  auto request = common::record::read_text<JsonRpcRequest>(body);
  // Text that can't be read as a request is Other, not InvalidData, the kind too_large uses.
  if (!request) return std::unexpected(IoError{IoErrorKind::Other, std::move(request.error().message), {}});
  return std::move(*request);
}

std::string serialize_response(const JsonRpcResponse& response) {
  std::string out;
  out.reserve(128);
  common::record::write_text(out, response);
  return out;
}

}  // namespace mirbex::team::mcp
