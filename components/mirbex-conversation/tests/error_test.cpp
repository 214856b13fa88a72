// The conversation error: its texts, codes and conversions.

#include "mirbex/common/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/conversation/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::conversation {
namespace {

using ai_agent::AgentError;
using ai_agent::protocol::AcpError;
using E = ConversationError;

// Takes each error through its four outward forms: the display text, the code, the HTTP answer and
// the agent error. They differ on purpose in wording and detail, so a change to one form must not
// be copied blindly to the others. For example, not_found("c1") displays as "Conversation not
// found: c1", but clients and agents read "Conversation c1 not found".
TEST(ConversationErrorTable, TextCodeHttpAndAgentFormPerKind) {
  // The same body whatever the reason: "Database error: x" shows in the display text and the agent
  // error but does not reach the client.
  const std::string internal =
      R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})";
  // Shared by bad_gateway and acp, whose own texts are likewise kept out of the body.
  const std::string upstream =
      R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})";
  // One row of the table: the error and what each conversion must give for it.
  struct Case {
    E error;
    std::string display;
    // The result of error_code(), which need not equal the code inside the body: a timeout has
    // TIMEOUT here and GATEWAY_TIMEOUT there, an ACP error INTERNAL_ERROR here and BAD_GATEWAY
    // there.
    std::string code;
    int status;
    // Compared as text, so the order of the JSON keys counts too.
    std::string body;
    // Agent errors have fewer kinds, so some rows share one: unprocessable and
    // workspace_path_unavailable both turn into bad_request.
    AgentError agent;
  };
  // Rows to look at twice: forbidden hides its reason from the client but hands it to the agent;
  // archived shows only the reason, never the id; assistant_revoked without a conversation has the
  // scope "assistant" and no conversation_id key, and with one the scope "conversation" and the
  // key.
  const std::vector<Case> cases = {
      {E::not_found("c1"), "Conversation not found: c1", "NOT_FOUND", 404,
       R"({"success":false,"error":"Conversation c1 not found","code":"NOT_FOUND"})",
       AgentError::not_found("Conversation c1 not found")},
      {E::message_not_found("m1"), "Message not found: m1", "NOT_FOUND", 404,
       R"({"success":false,"error":"Message m1 not found","code":"NOT_FOUND"})",
       AgentError::not_found("Message m1 not found")},
      {E::artifact_not_found("a1"), "Artifact not found: a1", "NOT_FOUND", 404,
       R"({"success":false,"error":"Artifact a1 not found","code":"NOT_FOUND"})",
       AgentError::not_found("Artifact a1 not found")},
      {E::active_agent_not_found("c1"), "Active agent not found for conversation: c1", "NOT_FOUND", 404,
       R"({"success":false,"error":"No active agent for this conversation","code":"NOT_FOUND"})",
       AgentError::not_found("No active agent for this conversation")},
      {E::archived("c1", "retired agent"), "Conversation is archived: retired agent", "CONVERSATION_ARCHIVED",
       410, R"({"success":false,"error":"retired agent","code":"CONVERSATION_ARCHIVED"})",
       AgentError::conversation_archived("retired agent")},
      {E::bad_request("no text"), "Bad request: no text", "BAD_REQUEST", 400,
       R"({"success":false,"error":"no text","code":"BAD_REQUEST"})", AgentError::bad_request("no text")},
      {E::busy("conversation c1 is already running"),
       "Conversation is busy: conversation c1 is already running", "CONFLICT", 409,
       R"({"success":false,"error":"conversation c1 is already running","code":"CONFLICT"})",
       AgentError::conflict("conversation c1 is already running")},
      {E::forbidden("not yours"), "Forbidden: not yours", "FORBIDDEN", 403,
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})", AgentError::forbidden("not yours")},
      {E::not_found_reason("row gone"), "Not found: row gone", "NOT_FOUND", 404,
       R"({"success":false,"error":"row gone","code":"NOT_FOUND"})", AgentError::not_found("row gone")},
      {E::unauthorized("login"), "Unauthorized: login", "UNAUTHORIZED", 401,
       R"({"success":false,"error":"login","code":"UNAUTHORIZED"})", AgentError::unauthorized("login")},
      {E::rate_limited(), "Rate limited", "RATE_LIMITED", 429,
       R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})", AgentError::rate_limited()},
      {E::bad_gateway("llm down"), "Bad gateway: llm down", "BAD_GATEWAY", 502, upstream,
       AgentError::bad_gateway("llm down")},
      {E::timeout("slow"), "Request timeout: slow", "TIMEOUT", 504,
       R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})",
       AgentError::timeout("slow")},
      {E::unprocessable("odd"), "Unprocessable entity: odd", "UNPROCESSABLE_ENTITY", 422,
       R"({"success":false,"error":"odd","code":"UNPROCESSABLE_ENTITY"})", AgentError::bad_request("odd")},
      {E::internal("Database error: x"), "Internal error: Database error: x", "INTERNAL_ERROR", 500, internal,
       AgentError::internal("Database error: x")},
      {E::workspace_path_unavailable("/w"), "Workspace path is unavailable: /w", "WORKSPACE_PATH_UNAVAILABLE",
       400,
       R"({"success":false,"error":"Workspace path is unavailable.","code":"WORKSPACE_PATH_UNAVAILABLE","details":{"field":"workspace","operation":"create","workspace_path":"/w"}})",
       AgentError::bad_request("Workspace path is unavailable: /w")},
      {E::workspace_path_runtime_unavailable("/w"), "Workspace path is unavailable during execution: /w",
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", 400,
       R"({"success":false,"error":"Workspace path is unavailable at runtime.","code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","details":{"field":"workspace","operation":"runtime","workspace_path":"/w"}})",
       AgentError::workspace_path_runtime_unavailable("/w")},
      {E::acp(AcpError::auth_required()), "ACP error", "INTERNAL_ERROR", 502, upstream,
       AgentError::bad_gateway(AcpError::auth_required().to_string())},
      {E::assistant_revoked("as1"), "Assistant revoked: as1", "ASSISTANT_REVOKED", 409,
       R"({"success":false,"error":"This assistant was withdrawn from the marketplace. Review the reason before going on.","code":"ASSISTANT_REVOKED","details":{"assistant_id":"as1","scope":"assistant"}})",
       AgentError::conflict("Assistant revoked: as1")},
      {E::assistant_revoked("as1", "c1"), "Assistant revoked: as1", "ASSISTANT_REVOKED", 409,
       R"({"success":false,"error":"This assistant was withdrawn from the marketplace. Review the reason before going on.","code":"ASSISTANT_REVOKED","details":{"assistant_id":"as1","conversation_id":"c1","scope":"conversation"}})",
       AgentError::conflict("Assistant revoked: as1")},
      {E::assistant_removed("as1", "c1"), "Assistant removed: as1", "ASSISTANT_REMOVED", 409,
       R"({"success":false,"error":"This conversation is closed: its assistant was withdrawn from the marketplace and then removed.","code":"ASSISTANT_REMOVED","details":{"assistant_id":"as1","conversation_id":"c1","scope":"conversation"}})",
       AgentError::conflict("Assistant removed: as1")},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(c.error.debug_text());
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.error_code(), c.code);
    const common::ApiError api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.body_text(), c.body);
    EXPECT_EQ(c.error.to_agent_error(), c.agent);
  }
}

// Covers how repository errors become conversation errors. Misses and conflicts that the
// repository itself declares keep their meaning, while SQL, migration and init failures become
// internal errors with a prefix telling where they came from.
TEST(ConversationErrorTable, FromDatabaseErrors) {
  struct Case {
    db::DbError from;
    E to;
  };
  // The text shows the second number of a SqlError: {19, 2067, ...} gives "(code: 2067)". A raw
  // UNIQUE failure stays internal; only DbError::conflict turns into busy.
  const std::vector<Case> cases = {
      {db::DbError(db::SqlError{19, 2067, "UNIQUE constraint failed: conversations.id"}),
       E::internal("Database error: (code: 2067) UNIQUE constraint failed: conversations.id")},
      {db::DbError(
           db::MigrateError{db::MigrateError::Kind::Execute, 4, db::SqlError{1, 1, "no such table: x"}}),
       E::internal("Migration error: while executing migration 4: (code: 1) no such table: x")},
      {db::DbError::not_found("row r1"), E::not_found_reason("row r1")},
      {db::DbError::conflict("taken"), E::busy("taken")},
      {db::DbError::init("read-only"), E::internal("Database init error: read-only")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(E(c.from), c.to) << c.from.debug();
  }
  // A repository conflict reaches clients as 409 with its own text, a
  // repository miss as 404 with its own text.
  EXPECT_EQ(E(db::DbError::conflict("taken")).to_api_error().body_text(),
            R"({"success":false,"error":"taken","code":"CONFLICT"})");
  EXPECT_EQ(E(db::DbError::not_found("row r1")).to_api_error().body_text(),
            R"({"success":false,"error":"row r1","code":"NOT_FOUND"})");
}

// A store failure that may pass keeps the store's judgment through the
// conversation's error, whatever its text: the route answers 503 with a
// retry time (507 for a full disk), never 500, and the chat road waits.
TEST(ConversationErrorTable, AStoreThatMayAnswerAgainIsNeverAnInternalError) {
  // The expected status is enough for a row, because the loop derives the retry time and the store
  // fault from it.
  struct Case {
    db::DbError from;
    int status;
  };
  // The last row is the counterexample: a broken constraint will not pass by waiting, so it stays
  // a 500 without a store fault.
  const std::vector<Case> cases = {
      {db::DbError(db::SqlError{15, 15, "locking protocol"}), 503},
      {db::DbError(db::SqlError{5, 5, "database is locked"}), 503},
      {db::DbError(db::SqlError{13, 13, "database or disk is full"}), 507},
      {db::DbError(db::SqlError{19, 2067, "UNIQUE constraint failed: t.x"}), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.debug());
    // Both ways to wrap a store error must agree: the plain conversion and store_failed, which
    // puts its own text in front. Four rows make eight errors.
    for (const E& error : {E(c.from), E::store_failed("conversation hold lookup failed: ", c.from)}) {
      const common::ApiError api = error.to_api_error();
      EXPECT_EQ(api.status(), c.status);
      // Only 503 invites a retry. A full disk answers 507 without a retry time, yet still counts
      // as a store fault in the next check.
      EXPECT_EQ(api.retry_after_seconds().has_value(), c.status == 503);
      EXPECT_EQ(error.store_fault() != common::StoreFault::None, c.status != 500);
      // The store's own wording, such as "(code: 5)", must not reach the client, and that holds
      // for the 500 row too.
      EXPECT_EQ(api.body_text().find("code: "), std::string::npos) << api.body_text();
    }
  }
}

// The way back from agent errors. It is not an exact inverse of to_agent_error, because an agent
// error carries a finished text and not the id it was made from.
TEST(ConversationErrorTable, FromAgentErrors) {
  struct Case {
    AgentError from;
    E to;
  };
  // not_found becomes not_found_reason: E::not_found("c1") sent to the agent form and back holds
  // the sentence "Conversation c1 not found", no longer the id. In the same way archived comes
  // back with an empty id, and conflict comes back as busy.
  const std::vector<Case> cases = {
      {AgentError::bad_request("b"), E::bad_request("b")},
      {AgentError::unauthorized("u"), E::unauthorized("u")},
      {AgentError::forbidden("f"), E::forbidden("f")},
      {AgentError::not_found("n"), E::not_found_reason("n")},
      {AgentError::conflict("c"), E::busy("c")},
      {AgentError::bad_gateway("g"), E::bad_gateway("g")},
      {AgentError::timeout("t"), E::timeout("t")},
      {AgentError::rate_limited(), E::rate_limited()},
      {AgentError::conversation_archived("old"), E::archived("", "old")},
      {AgentError::workspace_path_runtime_unavailable("/w"), E::workspace_path_runtime_unavailable("/w")},
      {AgentError::internal("i"), E::internal("i")},
      {AgentError(AcpError::session_not_found("s1")), E::acp(AcpError::session_not_found("s1"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(E(c.from), c.to) << c.from.debug_text();
  }
  // The ACP error is kept whole as the source; only the Acp kind has one.
  const E acp(AgentError(AcpError::session_not_found("s1")));
  // An ASSERT, since the next line reads through the pointer.
  ASSERT_NE(acp.source(), nullptr);
  EXPECT_EQ(*acp.source(), AcpError::session_not_found("s1"));
  // A kind without a source gives null, so callers have to check before they read it.
  EXPECT_EQ(E::internal("x").source(), nullptr);
  // An archived agent failure reaches clients as 410 with the agent's text.
  EXPECT_EQ(E(AgentError::conversation_archived("old")).to_api_error().body_text(),
            R"({"success":false,"error":"old","code":"CONVERSATION_ARCHIVED"})");
}

// The debug form shows the fields the display text leaves out, such as the id of an archived
// conversation. Texts are quoted, an absent conversation id is written None, and a kind without
// fields is just its name.
TEST(ConversationErrorTable, DebugTextNamesFields) {
  EXPECT_EQ(E::busy("x").debug_text(), R"(Busy { reason: "x" })");
  EXPECT_EQ(E::archived("c1", "r").debug_text(), R"(Archived { id: "c1", reason: "r" })");
  EXPECT_EQ(E::rate_limited().debug_text(), "RateLimited");
  EXPECT_EQ(E::assistant_revoked("a").debug_text(),
            R"(AssistantRevoked { assistant_id: "a", conversation_id: None })");
  // The inner part is taken from the ACP error itself, so this test pins the wrapping and not that
  // type's wording.
  EXPECT_EQ(E::acp(AcpError::not_connected()).debug_text(),
            "Acp(" + AcpError::not_connected().debug_text() + ")");
}

}  // namespace
}  // namespace mirbex::conversation
