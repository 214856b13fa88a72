#pragma once
// The error of every fallible team operation, and the error of the agent-turn
// execution port.
//
// A TeamError displays as its kind's prefix followed by its text
// ("Agent not found: s-1"); a database error displays as the DbError itself,
// a JSON error as "JSON error: " followed by the reader's message. A DbError
// converts implicitly, so repository failures propagate unchanged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::team {

class TeamError {
 public:
  enum class Kind {
    TeamNotFound,
    AgentNotFound,
    TaskNotFound,
    InvalidRequest,
    LeaderOnly,
    Forbidden,
    SessionNotFound,
    BlockedTaskNotFound,
    BackendNotAllowed,
    AgentNameTaken,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
    Database,
    Json,
  };

  TeamError(db::DbError error)  // NOLINT(google-explicit-constructor): propagated like the DbError
      : kind_(Kind::Database), db_(std::move(error)) {}

  static TeamError team_not_found(std::string text) { return {Kind::TeamNotFound, std::move(text)}; }
  static TeamError agent_not_found(std::string text) { return {Kind::AgentNotFound, std::move(text)}; }
  static TeamError task_not_found(std::string text) { return {Kind::TaskNotFound, std::move(text)}; }
  static TeamError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
  // An invalid request whose fault is in the request field `field` (a
  // dotted path with indexes: "agents[1].name"): its reply names it as
  // details, as the other routes' field refusals do.
  static TeamError invalid_field(std::string field, std::string text) {
    TeamError error(Kind::InvalidRequest, std::move(text));
    error.field_ = std::move(field);
    return error;
  }
  static TeamError leader_only(std::string text) { return {Kind::LeaderOnly, std::move(text)}; }
  static TeamError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static TeamError session_not_found(std::string text) { return {Kind::SessionNotFound, std::move(text)}; }
  static TeamError blocked_task_not_found(std::string text) {
    return {Kind::BlockedTaskNotFound, std::move(text)};
  }
  static TeamError backend_not_allowed(std::string text) {
    return {Kind::BackendNotAllowed, std::move(text)};
  }
  static TeamError agent_name_taken(std::string text) { return {Kind::AgentNameTaken, std::move(text)}; }
  static TeamError workspace_path_unavailable(std::string text) {
    return {Kind::WorkspacePathUnavailable, std::move(text)};
  }
  static TeamError workspace_path_runtime_unavailable(std::string text) {
    return {Kind::WorkspacePathRuntimeUnavailable, std::move(text)};
  }
  // A JSON read or write error: `text` is the reader's message.
  static TeamError json(std::string text) { return {Kind::Json, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The text after the prefix (empty for Database).
  const std::string& text() const noexcept { return text_; }
  // The request field at fault, for an invalid request that names one.
  const std::optional<std::string>& field() const noexcept { return field_; }
  // The database error of Database; nullptr otherwise.
  const db::DbError* db_error() const noexcept { return db_ ? &*db_ : nullptr; }

  // "Agent not found: s-1", the DbError's own display, "JSON error: ...".
  std::string to_string() const;
  // The HTTP reply: the not-found kinds 404 with the whole display ("Team
  // not found: {id}": a bare id names no cause); the request kinds 400 with
  // the text alone, and the field as details when one is named ("Agent name
  // already taken: {name}" keeps its prefix); LeaderOnly and Forbidden 403
  // "Forbidden."; the two workspace
  // kinds their own codes carrying the path; a database error by the
  // database table; a JSON error 500.
  common::ApiError to_api_error() const;

 private:
  TeamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::string> field_;
  std::optional<db::DbError> db_;
};

template <class T>
using TeamResult = std::expected<T, TeamError>;

// The failure of AgentTurnExecutionPort::run_agent_turn: "agent turn skipped: "
// or "agent turn failed: " followed by the text.
struct AgentTurnExecutionError {
  enum class Kind { Skipped, Failed };

  Kind kind = Kind::Failed;
  std::string message;

  static AgentTurnExecutionError skipped(std::string text) { return {Kind::Skipped, std::move(text)}; }
  static AgentTurnExecutionError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

  std::string to_string() const;
  bool operator==(const AgentTurnExecutionError&) const = default;
};

}  // namespace mirbex::team
