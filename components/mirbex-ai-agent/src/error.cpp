#include "mirbex/ai_agent/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "mirbex/db/error.hpp"

namespace mirbex::ai_agent {

using protocol::AcpError;

AgentError AgentError::bad_request(std::string_view message) { return {Kind::BadRequest, message}; }
AgentError AgentError::invalid_field(std::string_view field, std::string_view message) {
  AgentError e{Kind::BadRequest, message};
  e.field_ = std::string(field);
  return e;
}
AgentError AgentError::unauthorized(std::string_view message) { return {Kind::Unauthorized, message}; }
AgentError AgentError::forbidden(std::string_view message) { return {Kind::Forbidden, message}; }
AgentError AgentError::not_found(std::string_view message) { return {Kind::NotFound, message}; }
AgentError AgentError::conflict(std::string_view message) { return {Kind::Conflict, message}; }
AgentError AgentError::bad_gateway(std::string_view message) { return {Kind::BadGateway, message}; }
AgentError AgentError::timeout(std::string_view message) { return {Kind::Timeout, message}; }
AgentError AgentError::rate_limited() { return {Kind::RateLimited, {}}; }
AgentError AgentError::conversation_archived(std::string_view message) {
  return {Kind::ConversationArchived, message};
}
AgentError AgentError::workspace_path_runtime_unavailable(std::string_view workspace_path) {
  return {Kind::WorkspacePathRuntimeUnavailable, workspace_path};
}
AgentError AgentError::internal(std::string_view message) { return {Kind::Internal, message}; }
AgentError AgentError::internal(std::string_view message, common::StoreFault fault) {
  AgentError e{Kind::Internal, message};
  e.store_ = fault;
  return e;
}
AgentError AgentError::store_failed(std::string_view what, const db::DbError& error) {
  return internal(std::string(what) + error.to_string(), error.store_fault());
}

AgentError::AgentError(AcpError error) : kind_(Kind::Acp), acp_(std::move(error)) {}

namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;  // of the display text, before the message
};

KindText kind_text(AgentError::Kind kind) {
  using K = AgentError::Kind;
  switch (kind) {
    case K::BadRequest:
      return {"BadRequest", "Bad request: "};
    case K::Unauthorized:
      return {"Unauthorized", "Unauthorized: "};
    case K::Forbidden:
      return {"Forbidden", "Forbidden: "};
    case K::NotFound:
      return {"NotFound", "Not found: "};
    case K::Conflict:
      return {"Conflict", "Conflict: "};
    case K::BadGateway:
      return {"BadGateway", "Bad gateway: "};
    case K::Timeout:
      return {"Timeout", "Timeout: "};
    case K::RateLimited:
      return {"RateLimited", ""};
    case K::ConversationArchived:
      return {"ConversationArchived", "Conversation archived: "};
    case K::WorkspacePathRuntimeUnavailable:
      return {"WorkspacePathRuntimeUnavailable", "Workspace path is unavailable during execution: "};
    case K::Internal:
      return {"Internal", "Internal error: "};
    case K::Acp:
      return {"Acp", ""};
  }
  return {"Internal", "Internal error: "};
}

}  // namespace

std::string AgentError::to_string() const {
  if (kind_ == Kind::RateLimited) return "Rate limited";
  if (kind_ == Kind::Acp) return acp_->to_string();
  return fmt::format("{}{}", kind_text(kind_).prefix, message_);
}

std::string AgentError::public_message() const {
  if (kind_ == Kind::RateLimited) return "Rate limited";
  if (kind_ == Kind::Acp) return acp_->to_string();
  return message_;
}

std::string AgentError::debug_text() const {
  const auto name = kind_text(kind_).name;
  if (kind_ == Kind::RateLimited) return std::string(name);
  if (kind_ == Kind::Acp) return fmt::format("{}({})", name, acp_->debug_text());
  return fmt::format("{}({})", name, protocol::debug_quote(message_));
}

common::ApiError agent_error_to_api_error(AgentError error) {
  using K = AgentError::Kind;
  using common::ApiError;
  std::string message = error.message();
  switch (error.kind()) {
    case K::BadRequest:
      if (error.field()) return ApiError::InvalidField(*error.field(), std::move(message));
      return ApiError::BadRequest(std::move(message));
    case K::Unauthorized:
      return ApiError::Unauthorized(std::move(message));
    case K::Forbidden:
      return ApiError::Forbidden(std::move(message));
    case K::NotFound:
      return ApiError::NotFound(std::move(message));
    case K::Conflict:
      return ApiError::Conflict(std::move(message));
    case K::BadGateway:
      return ApiError::BadGateway(std::move(message));
    case K::Timeout:
      return ApiError::GatewayTimeout(std::move(message));
    case K::RateLimited:
      return ApiError::RateLimited();
    case K::ConversationArchived:
      return ApiError::ConversationArchived(std::move(message));
    case K::WorkspacePathRuntimeUnavailable:
      return ApiError::WorkspacePathRuntimeUnavailable(std::move(message));
    case K::Internal:
      if (error.store_fault() != common::StoreFault::None)
        return ApiError::StoreFailed(error.store_fault(), std::move(message));
      return ApiError::Internal(std::move(message));
    case K::Acp:
      break;
  }
  const AcpError& acp = *error.acp();
  switch (acp.kind) {
    case AcpError::Kind::AuthRequired:
      return ApiError::Unauthorized("Agent requires authentication");
    case AcpError::Kind::SessionNotFound:
      return ApiError::NotFound("Agent session was not found.");
    case AcpError::Kind::MethodNotFound:
      return ApiError::BadRequest("Agent method is not supported.");
    case AcpError::Kind::InvalidParams:
      return ApiError::BadRequest("Invalid ACP request parameters.");
    case AcpError::Kind::NotConnected:
      return ApiError::Internal("ACP protocol not connected");
    case AcpError::Kind::InitTimeout:
      return ApiError::BadGateway("Agent initialization timed out.");
    case AcpError::Kind::AgentInternal:
      return ApiError::BadGateway(fmt::format("Agent internal error (code {})", acp.code));
    case AcpError::Kind::SpawnFailed:
    case AcpError::Kind::StartupCrash:
    case AcpError::Kind::Disconnected:
      break;
  }
  return ApiError::BadGateway("Agent process is unavailable.");
}

}  // namespace mirbex::ai_agent
