/*
 * Turns team errors into text and into API errors. to_string joins the kind's fixed prefix and the
 * stored text, unless a database error is held, which then speaks for itself. to_api_error chooses
 * the answer by kind and passes on either that full text or the bare one.
 */
#include "mirbex/team/error.hpp"

namespace mirbex::team {

namespace {

std::string_view team_error_prefix(TeamError::Kind kind) {
  using K = TeamError::Kind;
  switch (kind) {
    case K::TeamNotFound:
      return "Team not found: ";
    case K::AgentNotFound:
      return "Agent not found: ";
    case K::TaskNotFound:
      return "Task not found: ";
    case K::InvalidRequest:
      return "Invalid request: ";
    case K::LeaderOnly:
      return "Leader-only action: ";
    case K::Forbidden:
      return "Forbidden: ";
    case K::SessionNotFound:
      return "Session not found: ";
    case K::BlockedTaskNotFound:
      return "Blocked task not found: ";
    case K::BackendNotAllowed:
      return "Backend not allowed: ";
    case K::AgentNameTaken:
      return "Agent name already taken: ";
    case K::WorkspacePathUnavailable:
      return "Workspace path is unavailable: ";
    case K::WorkspacePathRuntimeUnavailable:
      return "Workspace path is unavailable during execution: ";
    case K::Json:
      return "JSON error: ";
    case K::Database:
      break;
  }
  // Database gets no prefix, since to_string returns the held database error's text before it asks
  // for one.
  return {};
}

}  // namespace

std::string TeamError::to_string() const {
  if (db_) return db_->to_string();
  std::string out(team_error_prefix(kind_));
  out += text_;
  return out;
}

std::string AgentTurnExecutionError::to_string() const {
  // The parentheses matter: without them + would bind to the second literal alone, and a skipped
  // turn would lose its message.
  return (kind == Kind::Skipped ? "agent turn skipped: " : "agent turn failed: ") + message;
}

common::ApiError TeamError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::TeamNotFound:
    case Kind::AgentNotFound:
    case Kind::TaskNotFound:
    case Kind::SessionNotFound:
      return ApiError::NotFound(to_string());
    case Kind::InvalidRequest:
      // With a field known, the answer names it, so a client can tie the text to one input.
      if (field_) return ApiError::InvalidField(*field_, text_);
      return ApiError::BadRequest(text_);
    case Kind::BlockedTaskNotFound:
    case Kind::BackendNotAllowed:
      return ApiError::BadRequest(text_);
    case Kind::AgentNameTaken:
      return ApiError::BadRequest(to_string());
    case Kind::LeaderOnly:
    case Kind::Forbidden:
      return ApiError::Forbidden(to_string());
    case Kind::WorkspacePathUnavailable:
      return ApiError::WorkspacePathUnavailable(text_);
    case Kind::WorkspacePathRuntimeUnavailable:
      return ApiError::WorkspacePathRuntimeUnavailable(text_);
    case Kind::Database:
      // Relies on an error of kind Database holding db_.
      return db::db_error_to_api_error(*db_);
    case Kind::Json:
      break;
  }
  // Json errors end here as internal errors, prefix included.
  return ApiError::Internal(to_string());
}

}  // namespace mirbex::team
