/*
 * Turns an McpError into the two forms its users need: one line of text from display(), and an
 * ApiError from to_api_error() that the HTTP handlers return. Both switch on kind, so a new kind
 * needs a case in each. The API side passes the bare text for most kinds and falls back on
 * display() for OAuth, database and JSON failures.
 */
#include "mirbex/mcp/error.hpp"

namespace mirbex::mcp {

std::string McpError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "MCP server not found: " + text;
    case Kind::NameConflict:
      return "MCP server name conflict: " + text;
    case Kind::InvalidEdit:
      return "Invalid MCP server edit: " + text;
    case Kind::InvalidTransport:
      return "Invalid transport configuration: " + text;
    case Kind::InvalidField:
      return text;
    case Kind::AgentCliNotInstalled:
      return "Agent CLI not installed: " + text;
    case Kind::AgentOperation:
      return "Agent operation failed: " + text;
    case Kind::ConnectionTest:
      return "Connection test failed: " + text;
    case Kind::OAuth:
    case Kind::OAuthServer:
      return "OAuth error: " + text;
    case Kind::Db:
      // A Db error carries the repository's own error, whose text wins; the plain text stands in
      // when that is not set.
      return db ? db->to_string() : text;
    case Kind::Json:
      return "JSON error: " + text;
  }
  return text;
}

common::ApiError McpError::to_api_error() const {
  switch (kind) {
    case Kind::NotFound:
      return common::ApiError::NotFound(text);
    case Kind::NameConflict:
      return common::ApiError::Conflict(text);
    case Kind::InvalidEdit:
    case Kind::InvalidTransport:
    case Kind::AgentCliNotInstalled:
      return common::ApiError::BadRequest(text);
    case Kind::InvalidField:
      return common::ApiError::InvalidField(field, text);
    case Kind::AgentOperation:
      return common::ApiError::Internal(text);
    case Kind::ConnectionTest:
      return common::ApiError::BadGateway(text);
    // OAuthServer reads the same as OAuth in display(), but is reported as a bad gateway instead
    // of an internal error.
    case Kind::OAuthServer:
      return common::ApiError::BadGateway(display());
    case Kind::OAuth:
    case Kind::Db:
    case Kind::Json:
      return common::ApiError::Internal(display());
  }
  return common::ApiError::Internal(display());
}

}  // namespace mirbex::mcp
