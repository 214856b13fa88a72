/*
 * Builds the conversation layer's error values and translates them at its borders: database and
 * agent errors come in, and API errors, agent errors, log text and stable code strings go out. The
 * factories pick a kind and fill an id slot, a reason slot or neither, and the later switches on
 * the kind read back exactly those slots, so a factory and its cases must change together. A few
 * extras travel beside the kind: a field name, a conversation id, an ACP payload and a store
 * fault. Converting to an agent error and back can lose detail, because several kinds merge on the
 * way out.
 */
#include "mirbex/conversation/error.hpp"

#include <fmt/core.h>

#include "mirbex/common/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::conversation {

using ai_agent::AgentError;
using ai_agent::protocol::AcpError;
using common::ApiError;
using K = ConversationError::Kind;

// The braces are positional: kind, then id, then reason. Both slots are strings, so swapping them
// still compiles and would show up as an empty id in the message.
ConversationError ConversationError::not_found(std::string id) { return {K::NotFound, std::move(id), {}}; }
ConversationError ConversationError::message_not_found(std::string id) {
  return {K::MessageNotFound, std::move(id), {}};
}
ConversationError ConversationError::artifact_not_found(std::string id) {
  return {K::ArtifactNotFound, std::move(id), {}};
}
ConversationError ConversationError::active_agent_not_found(std::string conversation_id) {
  return {K::ActiveAgentNotFound, std::move(conversation_id), {}};
}
// Unlike the other factories, this one fills both slots. The id appears in debug_text(), while
// to_string() and the conversions to API and agent errors use the reason alone.
ConversationError ConversationError::archived(std::string id, std::string reason) {
  return {K::Archived, std::move(id), std::move(reason)};
}
ConversationError ConversationError::bad_request(std::string reason) {
  return {K::BadRequest, {}, std::move(reason)};
}
// Shares the BadRequest kind with bad_request(), so error_code() and to_string() treat the two
// alike. The field name matters in to_api_error(), where its presence selects the field-specific
// answer.
ConversationError ConversationError::invalid_field(std::string field, std::string reason) {
  ConversationError e{K::BadRequest, {}, std::move(reason)};
  e.field_ = std::move(field);
  return e;
}
// The Forbidden counterpart of invalid_field(): same kind as forbidden(), told apart in
// to_api_error() by whether field_ is set.
ConversationError ConversationError::forbidden_because(std::string field, std::string reason) {
  ConversationError e{K::Forbidden, {}, std::move(reason)};
  e.field_ = std::move(field);
  return e;
}
ConversationError ConversationError::busy(std::string reason) { return {K::Busy, {}, std::move(reason)}; }
ConversationError ConversationError::forbidden(std::string reason) {
  return {K::Forbidden, {}, std::move(reason)};
}
// For a missing thing described by a finished sentence instead of an id. Its text passes unchanged
// into the API and agent errors, where NotFound would wrap an id as "Conversation X not found".
ConversationError ConversationError::not_found_reason(std::string reason) {
  return {K::NotFoundReason, {}, std::move(reason)};
}
ConversationError ConversationError::unauthorized(std::string reason) {
  return {K::Unauthorized, {}, std::move(reason)};
}
ConversationError ConversationError::rate_limited() { return {K::RateLimited, {}, {}}; }
ConversationError ConversationError::bad_gateway(std::string reason) {
  return {K::BadGateway, {}, std::move(reason)};
}
ConversationError ConversationError::timeout(std::string reason) {
  return {K::Timeout, {}, std::move(reason)};
}
ConversationError ConversationError::unprocessable(std::string reason) {
  return {K::Unprocessable, {}, std::move(reason)};
}
ConversationError ConversationError::internal(std::string reason) {
  return {K::Internal, {}, std::move(reason)};
}
// The path goes into the reason slot, not the id slot. The readers of both workspace path kinds,
// debug_text() included, take it from reason_.
ConversationError ConversationError::workspace_path_unavailable(std::string path) {
  return {K::WorkspacePathUnavailable, {}, std::move(path)};
}
ConversationError ConversationError::workspace_path_runtime_unavailable(std::string path) {
  return {K::WorkspacePathRuntimeUnavailable, {}, std::move(path)};
}
// Leaves id and reason empty, since the payload carries the detail. debug_text() and
// to_agent_error() dereference acp_ unchecked for this kind, so an Acp error must be built here
// and not from the bare kind.
ConversationError ConversationError::acp(AcpError error) {
  ConversationError e{K::Acp, {}, {}};
  e.acp_ = std::move(error);
  return e;
}
// The id slot holds the assistant's id here, not a conversation's. The conversation is optional
// because a revocation can be reported without one; assistant_removed() requires it.
ConversationError ConversationError::assistant_revoked(std::string assistant_id,
                                                       std::optional<std::string> conversation_id) {
  ConversationError e{K::AssistantRevoked, std::move(assistant_id), {}};
  e.conversation_id_ = std::move(conversation_id);
  return e;
}
ConversationError ConversationError::assistant_removed(std::string assistant_id,
                                                       std::string conversation_id) {
  ConversationError e{K::AssistantRemoved, std::move(assistant_id), {}};
  e.conversation_id_ = std::move(conversation_id);
  return e;
}

namespace {
// Maps by kind and folds Query, Migration and Init into Internal, with a prefix that keeps them
// apart in the text. A failed query thus reads "Internal error: Database error: ..." from
// to_string(). The store fault is not copied here; the constructor that calls this adds it.
ConversationError conversation_error_of_db(const db::DbError& error) {
  switch (error.kind()) {
    case db::DbError::Kind::Query:
      return ConversationError::internal("Database error: " + error.sql_error()->to_string());
    case db::DbError::Kind::Migration:
      return ConversationError::internal("Migration error: " + error.migrate_error()->to_string());
    case db::DbError::Kind::NotFound:
      return ConversationError::not_found_reason(error.text());
    // A database conflict becomes Busy, which leaves again as the CONFLICT code and as a conflict
    // in both outgoing conversions.
    case db::DbError::Kind::Conflict:
      return ConversationError::busy(error.text());
    case db::DbError::Kind::Init:
      return ConversationError::internal("Database init error: " + error.text());
  }
  return ConversationError::internal(error.to_string());
}

// Close to the inverse of to_agent_error(), but not exact. A revoked assistant, for example,
// leaves as an agent conflict and would come back here as Busy, with its ids surviving only inside
// the message text.
ConversationError conversation_error_of_agent(const AgentError& error) {
  using AK = AgentError::Kind;
  const std::string& m = error.message();
  switch (error.kind()) {
    case AK::BadRequest:
      return ConversationError::bad_request(m);
    case AK::Unauthorized:
      return ConversationError::unauthorized(m);
    case AK::Forbidden:
      return ConversationError::forbidden(m);
    case AK::NotFound:
      return ConversationError::not_found_reason(m);
    case AK::Conflict:
      return ConversationError::busy(m);
    case AK::BadGateway:
      return ConversationError::bad_gateway(m);
    case AK::Timeout:
      return ConversationError::timeout(m);
    case AK::RateLimited:
      // RateLimited has no text slot, so the agent's message is dropped.
      return ConversationError::rate_limited();
    case AK::ConversationArchived:
      // The agent error supplies a message but no conversation id, so the id stays empty and
      // debug_text() prints it that way.
      return ConversationError::archived({}, m);
    case AK::WorkspacePathRuntimeUnavailable:
      return ConversationError::workspace_path_runtime_unavailable(m);
    case AK::Internal:
      return ConversationError::internal(m);
    case AK::Acp:
      // Relies on an agent error of kind Acp carrying its payload, as the pointer-like result is
      // dereferenced without a test.
      return ConversationError::acp(*error.acp());
  }
  return ConversationError::internal(error.to_string());
}
}  // namespace

// A delegating constructor cannot initialise members as well, so the fault is set in the body. The
// helper takes the error by const reference, which leaves it intact to be read afterwards. The
// fault is kept whatever the kind, yet the conversions consult it for Internal alone: a NotFound
// from the database still answers as plain not found.
ConversationError::ConversationError(db::DbError error) : ConversationError(conversation_error_of_db(error)) {
  store_ = error.store_fault();
}

// Produces an Internal error that names the failed step and keeps the store fault, whatever kind
// the database error had. A missing row reported this way is therefore not turned into a not-found
// answer. No separator is inserted, so `what` has to end with its own, such as ": ".
ConversationError ConversationError::store_failed(std::string_view what, const db::DbError& error) {
  ConversationError e = internal(std::string(what) + error.to_string());
  e.store_ = error.store_fault();
  return e;
}

ConversationError::ConversationError(AgentError error) : ConversationError(conversation_error_of_agent(error)) {
  // Only Internal agent errors pass their fault on, matching the one kind for which to_api_error()
  // and to_agent_error() read it.
  if (kind() == Kind::Internal) store_ = error.store_fault();
}

// The returned views point at string literals, so they stay valid after the error is gone.
// debug_text() uses these names as the leading word of its output.
std::string_view kind_name(K kind) {
  switch (kind) {
    case K::NotFound:
      return "NotFound";
    case K::MessageNotFound:
      return "MessageNotFound";
    case K::ArtifactNotFound:
      return "ArtifactNotFound";
    case K::ActiveAgentNotFound:
      return "ActiveAgentNotFound";
    case K::Archived:
      return "Archived";
    case K::BadRequest:
      return "BadRequest";
    case K::Busy:
      return "Busy";
    case K::Forbidden:
      return "Forbidden";
    case K::NotFoundReason:
      return "NotFoundReason";
    case K::Unauthorized:
      return "Unauthorized";
    case K::RateLimited:
      return "RateLimited";
    case K::BadGateway:
      return "BadGateway";
    case K::Timeout:
      return "Timeout";
    case K::Unprocessable:
      return "Unprocessable";
    case K::Internal:
      return "Internal";
    case K::WorkspacePathUnavailable:
      return "WorkspacePathUnavailable";
    case K::WorkspacePathRuntimeUnavailable:
      return "WorkspacePathRuntimeUnavailable";
    case K::Acp:
      return "Acp";
    case K::AssistantRevoked:
      return "AssistantRevoked";
    case K::AssistantRemoved:
      return "AssistantRemoved";
  }
  return "Internal";
}

// Readable one-line text. RateLimited and Acp give fixed phrases, so the ACP detail has to come
// from debug_text() or to_agent_error().
std::string ConversationError::to_string() const {
  switch (kind_) {
    case K::NotFound:
      return "Conversation not found: " + id_;
    case K::MessageNotFound:
      return "Message not found: " + id_;
    case K::ArtifactNotFound:
      return "Artifact not found: " + id_;
    case K::ActiveAgentNotFound:
      return "Active agent not found for conversation: " + id_;
    case K::Archived:
      return "Conversation is archived: " + reason_;
    case K::BadRequest:
      return "Bad request: " + reason_;
    case K::Busy:
      return "Conversation is busy: " + reason_;
    case K::Forbidden:
      return "Forbidden: " + reason_;
    case K::NotFoundReason:
      return "Not found: " + reason_;
    case K::Unauthorized:
      return "Unauthorized: " + reason_;
    case K::RateLimited:
      return "Rate limited";
    case K::BadGateway:
      return "Bad gateway: " + reason_;
    case K::Timeout:
      return "Request timeout: " + reason_;
    case K::Unprocessable:
      return "Unprocessable entity: " + reason_;
    case K::Internal:
      return "Internal error: " + reason_;
    case K::WorkspacePathUnavailable:
      return "Workspace path is unavailable: " + reason_;
    case K::WorkspacePathRuntimeUnavailable:
      return "Workspace path is unavailable during execution: " + reason_;
    case K::Acp:
      return "ACP error";
    case K::AssistantRevoked:
      return "Assistant revoked: " + id_;
    case K::AssistantRemoved:
      return "Assistant removed: " + id_;
  }
  // Reached only if kind_ holds none of the listed values; the result is then an empty string.
  return {};
}

// Structured text for diagnosis, showing the slots the kind uses under their meaning, for example
// "Archived { id: ..., reason: ... }". The doubled braces in the format strings are fmt's escape
// for a literal brace.
std::string ConversationError::debug_text() const {
  using ai_agent::protocol::debug_quote;
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case K::NotFound:
    case K::MessageNotFound:
    case K::ArtifactNotFound:
      return fmt::format("{} {{ id: {} }}", name, debug_quote(id_));
    case K::ActiveAgentNotFound:
      return fmt::format("{} {{ conversation_id: {} }}", name, debug_quote(id_));
    case K::Archived:
      return fmt::format("{} {{ id: {}, reason: {} }}", name, debug_quote(id_), debug_quote(reason_));
    case K::RateLimited:
      return std::string(name);
    case K::WorkspacePathUnavailable:
    case K::WorkspacePathRuntimeUnavailable:
      return fmt::format("{} {{ path: {} }}", name, debug_quote(reason_));
    case K::Acp:
      return fmt::format("Acp({})", acp_->debug_text());
    case K::AssistantRevoked:
      return fmt::format(
          "{} {{ assistant_id: {}, conversation_id: {} }}", name, debug_quote(id_),
          conversation_id_ ? "Some(" + debug_quote(*conversation_id_) + ")" : std::string("None"));
    case K::AssistantRemoved:
      return fmt::format("{} {{ assistant_id: {}, conversation_id: {} }}", name, debug_quote(id_),
                         debug_quote(conversation_id_.value_or("")));
    // Covers the kinds whose sole text is a reason, such as Busy, Timeout and Internal. A new kind
    // that stores an id needs its own case above, or its id would be left out silently.
    default:
      return fmt::format("{} {{ reason: {} }}", name, debug_quote(reason_));
  }
}

// Coarser than the kind: the five not-found kinds share one code, and field-specific errors keep
// the code of their plain form.
std::string_view ConversationError::error_code() const {
  switch (kind_) {
    case K::NotFound:
    case K::MessageNotFound:
    case K::ArtifactNotFound:
    case K::ActiveAgentNotFound:
    case K::NotFoundReason:
      return "NOT_FOUND";
    case K::Archived:
      return "CONVERSATION_ARCHIVED";
    case K::BadRequest:
      return "BAD_REQUEST";
    case K::Busy:
      return "CONFLICT";
    case K::Forbidden:
      return "FORBIDDEN";
    case K::Unauthorized:
      return "UNAUTHORIZED";
    case K::RateLimited:
      return "RATE_LIMITED";
    case K::BadGateway:
      return "BAD_GATEWAY";
    case K::Timeout:
      return "TIMEOUT";
    case K::Unprocessable:
      return "UNPROCESSABLE_ENTITY";
    case K::Internal:
    case K::Acp:
      return "INTERNAL_ERROR";
    case K::WorkspacePathUnavailable:
      return "WORKSPACE_PATH_UNAVAILABLE";
    case K::WorkspacePathRuntimeUnavailable:
      return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
    case K::AssistantRevoked:
      return "ASSISTANT_REVOKED";
    case K::AssistantRemoved:
      return "ASSISTANT_REMOVED";
  }
  return "INTERNAL_ERROR";
}

ApiError ConversationError::to_api_error() const {
  switch (kind_) {
    case K::NotFound:
      return ApiError::NotFound(fmt::format("Conversation {} not found", id_));
    case K::MessageNotFound:
      return ApiError::NotFound(fmt::format("Message {} not found", id_));
    case K::ArtifactNotFound:
      return ApiError::NotFound(fmt::format("Artifact {} not found", id_));
    case K::ActiveAgentNotFound:
      return ApiError::NotFound("No active agent for this conversation");
    case K::NotFoundReason:
      return ApiError::NotFound(reason_);
    case K::Archived:
      return ApiError::ConversationArchived(reason_);
    case K::BadRequest:
      // Without a field the error falls through to the plain bad request on the next line.
      if (field_) return ApiError::InvalidField(*field_, reason_);
      return ApiError::BadRequest(reason_);
    case K::Busy:
      return ApiError::Conflict(reason_);
    case K::Forbidden:
      // The arguments run reason first, then field, the reverse of InvalidField above. Both are
      // strings, so a mix-up would compile.
      if (field_) return ApiError::ForbiddenBecause(reason_, *field_);
      return ApiError::Forbidden(reason_);
    case K::Unauthorized:
      return ApiError::Unauthorized(reason_);
    case K::RateLimited:
      return ApiError::RateLimited();
    case K::BadGateway:
      return ApiError::BadGateway(reason_);
    case K::Timeout:
      return ApiError::GatewayTimeout(reason_);
    case K::Unprocessable:
      return ApiError::UnprocessableEntity(reason_);
    case K::Internal:
      // With a fault recorded, the answer carries it alongside the reason; None means the failure
      // did not come from the store.
      if (store_ != common::StoreFault::None) return ApiError::StoreFailed(store_, reason_);
      return ApiError::Internal(reason_);
    case K::WorkspacePathUnavailable:
      return ApiError::WorkspacePathUnavailable(reason_);
    case K::WorkspacePathRuntimeUnavailable:
      return ApiError::WorkspacePathRuntimeUnavailable(reason_);
    case K::Acp:
      // The fixed text keeps the payload's detail out of the API answer, while to_agent_error()
      // passes that detail along.
      return ApiError::BadGateway("Agent protocol error");
    case K::AssistantRevoked:
      return ApiError::AssistantRevoked(id_, conversation_id_);
    case K::AssistantRemoved:
      return ApiError::AssistantRemoved(id_, conversation_id_.value_or(""));
  }
  return ApiError::Internal(to_string());
}

// Used where a conversation failure has to travel as an agent error. The field name and the
// separate assistant and conversation ids have no place there; what remains of them is in the
// message.
AgentError ConversationError::to_agent_error() const {
  switch (kind_) {
    case K::NotFound:
      return AgentError::not_found(fmt::format("Conversation {} not found", id_));
    case K::MessageNotFound:
      return AgentError::not_found(fmt::format("Message {} not found", id_));
    case K::ArtifactNotFound:
      return AgentError::not_found(fmt::format("Artifact {} not found", id_));
    case K::ActiveAgentNotFound:
      return AgentError::not_found("No active agent for this conversation");
    case K::NotFoundReason:
      return AgentError::not_found(reason_);
    case K::Archived:
      return AgentError::conversation_archived(reason_);
    case K::BadRequest:
    // Unprocessable merges into bad request, so converting back yields BadRequest.
    case K::Unprocessable:
      return AgentError::bad_request(reason_);
    case K::Busy:
      return AgentError::conflict(reason_);
    case K::Forbidden:
      return AgentError::forbidden(reason_);
    case K::Unauthorized:
      return AgentError::unauthorized(reason_);
    case K::RateLimited:
      return AgentError::rate_limited();
    case K::BadGateway:
      return AgentError::bad_gateway(reason_);
    case K::Timeout:
      return AgentError::timeout(reason_);
    case K::Internal:
      // Hands the store fault over with the message, and the constructor taking an AgentError
      // picks it up again for Internal, so it survives the round trip.
      return AgentError::internal(reason_, store_);
    case K::WorkspacePathUnavailable:
      // The prefix is added because the bad-request kind no longer says the text is a path: "/x"
      // becomes "Workspace path is unavailable: /x". The runtime variant below keeps its own kind
      // and passes the bare path.
      return AgentError::bad_request("Workspace path is unavailable: " + reason_);
    case K::WorkspacePathRuntimeUnavailable:
      return AgentError::workspace_path_runtime_unavailable(reason_);
    case K::Acp:
      return AgentError::bad_gateway(acp_->to_string());
    case K::AssistantRevoked:
      return AgentError::conflict("Assistant revoked: " + id_);
    case K::AssistantRemoved:
      return AgentError::conflict("Assistant removed: " + id_);
  }
  return AgentError::internal(to_string());
}

}  // namespace mirbex::conversation
