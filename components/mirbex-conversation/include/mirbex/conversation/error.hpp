#pragma once
// ConversationError: the one error of the conversation component. Every
// operation of the conversation service, its routes, its runtime state and its
// session context builder that can fail returns it.
//
// It converts from the database error and the agent layer's error, into the
// HTTP error at the route boundary (to_api_error) and into the agent layer's
// error when a failed send is reported as an agent failure (to_agent_error).
// error_code() is the short public code written into log records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/ai_agent/protocol/error.hpp"
#include "mirbex/common/store_fault.hpp"

namespace mirbex::common {
class ApiError;
}
namespace mirbex::db {
class DbError;
}

namespace mirbex::conversation {

class ConversationError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,                         // id
    MessageNotFound,                  // id
    ArtifactNotFound,                 // id
    ActiveAgentNotFound,              // conversation_id
    Archived,                         // id, reason
    BadRequest,                       // reason
    Busy,                             // reason
    Forbidden,                        // reason
    NotFoundReason,                   // reason
    Unauthorized,                     // reason
    RateLimited,                      //
    BadGateway,                       // reason
    Timeout,                          // reason
    Unprocessable,                    // reason
    Internal,                         // reason
    WorkspacePathUnavailable,         // path
    WorkspacePathRuntimeUnavailable,  // path
    Acp,                              // the AcpError
    AssistantRevoked,                 // assistant_id, optional conversation_id
    AssistantRemoved,                 // assistant_id, conversation_id
  };

  static ConversationError not_found(std::string id);
  static ConversationError message_not_found(std::string id);
  static ConversationError artifact_not_found(std::string id);
  static ConversationError active_agent_not_found(std::string conversation_id);
  static ConversationError archived(std::string id, std::string reason);
  static ConversationError bad_request(std::string reason);
  // A request field that cannot be taken: BadRequest with the fault's text,
  // told to the client with details.field.
  static ConversationError invalid_field(std::string field, std::string reason);
  static ConversationError busy(std::string reason);
  static ConversationError forbidden(std::string reason);
  // Forbidden whose cause the client is told (details.cause, and the field
  // that makes it so as details.field); the reply's text stays "Forbidden.".
  static ConversationError forbidden_because(std::string field, std::string reason);
  static ConversationError not_found_reason(std::string reason);
  static ConversationError unauthorized(std::string reason);
  static ConversationError rate_limited();
  static ConversationError bad_gateway(std::string reason);
  static ConversationError timeout(std::string reason);
  static ConversationError unprocessable(std::string reason);
  static ConversationError internal(std::string reason);
  static ConversationError workspace_path_unavailable(std::string path);
  static ConversationError workspace_path_runtime_unavailable(std::string path);
  static ConversationError acp(ai_agent::protocol::AcpError error);
  static ConversationError assistant_revoked(std::string assistant_id,
                                             std::optional<std::string> conversation_id = std::nullopt);
  static ConversationError assistant_removed(std::string assistant_id, std::string conversation_id);

  // Repository failures: Query, Migration and Init become Internal with their
  // text prefixed, NotFound becomes NotFoundReason, Conflict becomes Busy. A
  // failure the store judges may pass keeps that (store_fault).
  ConversationError(
      db::DbError error);  // NOLINT(google-explicit-constructor): propagated like the error it converts
  // A repository failure told with what failed: Internal with `what` and the
  // store's text, keeping whether it may pass.
  static ConversationError store_failed(std::string_view what, const db::DbError& error);
  // Agent-layer failures, kind for kind (NotFound -> NotFoundReason,
  // Conflict -> Busy, ConversationArchived -> Archived with an empty id).
  ConversationError(ai_agent::AgentError error);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // The id of NotFound, MessageNotFound, ArtifactNotFound and Archived; the
  // conversation id of ActiveAgentNotFound; the assistant id of the two
  // assistant kinds; empty otherwise.
  const std::string& id() const { return id_; }
  // The reason of the reason-carrying kinds and the path of the two workspace
  // kinds; empty otherwise.
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return reason_; }
  const std::string& assistant_id() const { return id_; }
  // The request field of invalid_field and forbidden_because, else none.
  const std::optional<std::string>& field() const { return field_; }
  const std::optional<std::string>& conversation_id() const { return conversation_id_; }
  // The wrapped ACP error of the Acp kind (its source), else null.
  const ai_agent::protocol::AcpError* source() const { return acp_ ? &*acp_ : nullptr; }
  // Whether the store's failure behind this error may pass (a lock held, a
  // full disk): the same call may be tried again; the route answers 503 or
  // 507, not 500.
  common::StoreFault store_fault() const { return store_; }

  // "Conversation not found: <id>", "Conversation is busy: <reason>", "ACP error", ...
  std::string to_string() const;
  // The variant name with its named fields, e.g. `Busy { reason: "x" }`.
  std::string debug_text() const;
  // "NOT_FOUND", "CONFLICT", "TIMEOUT", ... for log records.
  std::string_view error_code() const;

  // The HTTP error of the route boundary: status and code per kind; the
  // texts of 500 and 502 replies stay in logs.
  common::ApiError to_api_error() const;
  // The agent layer's error reporting this failure; Acp becomes BadGateway
  // with the ACP error's text.
  ai_agent::AgentError to_agent_error() const;

  bool operator==(const ConversationError&) const = default;

 private:
  ConversationError(Kind kind, std::string id, std::string reason)
      : kind_(kind), id_(std::move(id)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string id_;
  std::string reason_;
  std::optional<std::string> conversation_id_;
  std::optional<std::string> field_;
  std::optional<ai_agent::protocol::AcpError> acp_;
  common::StoreFault store_ = common::StoreFault::None;
};

// The variant's name ("NotFound", "Busy", ...).
std::string_view kind_name(ConversationError::Kind kind);

}  // namespace mirbex::conversation
