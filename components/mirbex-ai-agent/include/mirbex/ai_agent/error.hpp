#pragma once
// AgentError: the one error of the agent layer. Every operation of an agent
// task, of the task manager and of the agent builds that can fail returns it.
// Each kind carries a short message, except RateLimited (none) and Acp, which
// wraps the error of an ACP agent process unchanged.
//
// Its texts: to_string() is the display text used in logs and wherever a
// failure is kept as text ("Not found: <message>"); public_message() is what
// users may see (the message alone, or the AcpError's text). At the HTTP
// boundary agent_error_to_api_error() converts it, giving Acp errors fixed
// sentences per ACP kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/store_fault.hpp"

namespace mirbex::db {
class DbError;
}  // namespace mirbex::db

namespace mirbex::ai_agent {

class AgentError {
 public:
  enum class Kind : std::uint8_t {
    BadRequest,
    Unauthorized,
    Forbidden,
    NotFound,
    Conflict,
    BadGateway,
    Timeout,
    RateLimited,
    ConversationArchived,
    WorkspacePathRuntimeUnavailable,  // the message is the workspace path
    Internal,
    Acp,
  };

  static AgentError bad_request(std::string_view message);
  // A request field that cannot be taken: BadRequest with the fault's text,
  // told to the client with details.field.
  static AgentError invalid_field(std::string_view field, std::string_view message);
  static AgentError unauthorized(std::string_view message);
  static AgentError forbidden(std::string_view message);
  static AgentError not_found(std::string_view message);
  static AgentError conflict(std::string_view message);
  static AgentError bad_gateway(std::string_view message);
  static AgentError timeout(std::string_view message);
  static AgentError rate_limited();
  static AgentError conversation_archived(std::string_view message);
  static AgentError workspace_path_runtime_unavailable(std::string_view workspace_path);
  static AgentError internal(std::string_view message);
  // Internal whose cause is a store failure of `fault` (db::DbError's one
  // judgment): one that may pass answers 503 with a retry time, a full disk
  // 507, never with the store's text, which stays in `message` for the log.
  static AgentError internal(std::string_view message, common::StoreFault fault);
  // A failed store call: internal(`what` + the store's text, its fault).
  static AgentError store_failed(std::string_view what, const db::DbError& error);

  // Wraps the ACP error without change.
  AgentError(
      protocol::AcpError error);  // NOLINT(google-explicit-constructor): converts like the error it wraps

  Kind kind() const { return kind_; }
  // The kind's own text (empty for RateLimited and Acp).
  const std::string& message() const { return message_; }
  // The request field of invalid_field, else none.
  const std::optional<std::string>& field() const { return field_; }
  // The wrapped error of the Acp kind, else null.
  const protocol::AcpError* acp() const { return acp_ ? &*acp_ : nullptr; }
  // Whether an Internal error is a store failure that may pass, and of which
  // kind; None for every other error.
  common::StoreFault store_fault() const { return store_; }

  // "Not found: <message>", "Rate limited", the AcpError's text, ...
  std::string to_string() const;
  // The message alone, "Rate limited", or the AcpError's text.
  std::string public_message() const;
  // `NotFound("x")`, `RateLimited`, `Acp(<the AcpError's debug text>)`.
  std::string debug_text() const;

  bool operator==(const AgentError&) const = default;

 private:
  AgentError(Kind kind, std::string_view message) : kind_(kind), message_(message) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> field_;
  std::optional<protocol::AcpError> acp_;
  common::StoreFault store_ = common::StoreFault::None;
};

// The HTTP error of an agent-layer error: each kind to its status with the
// message kept; an Acp error to a fixed sentence per ACP kind, so that no
// agent's own text reaches the reply.
common::ApiError agent_error_to_api_error(AgentError error);

}  // namespace mirbex::ai_agent
