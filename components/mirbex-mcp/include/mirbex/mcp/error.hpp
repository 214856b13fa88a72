#pragma once
// The error of the MCP server service and its HTTP form.
//
//   variant               display text                          HTTP
//   NotFound              "MCP server not found: {}"            404, the text alone
//   NameConflict          "MCP server name conflict: {}"        409, the text alone
//   InvalidEdit           "Invalid MCP server edit: {}"         400, the text alone
//   InvalidTransport      "Invalid transport configuration: {}" 400, the text alone
//   InvalidField          the text alone                        400, the text, details.field
//   AgentCliNotInstalled  "Agent CLI not installed: {}"         400, the text alone
//   AgentOperation        "Agent operation failed: {}"          500
//   ConnectionTest        "Connection test failed: {}"          502
//   OAuth                 "OAuth error: {}"                     500
//   OAuthServer           "OAuth error: {}"                     502 (what the
//                         authorization server sent cannot be used)
//   Db                    the database error's own text         500
//   Json                  "JSON error: {}"                      500
//
// A client sees the generic texts of 500 and 502; the rest reaches the log only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/common/error.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::mcp {

struct McpError {
  enum class Kind : std::uint8_t {
    NotFound,
    NameConflict,
    InvalidEdit,
    InvalidTransport,
    InvalidField,
    AgentCliNotInstalled,
    AgentOperation,
    ConnectionTest,
    OAuth,
    OAuthServer,
    Db,
    Json,
  };
  Kind kind = Kind::NotFound;
  std::string text;               // every kind but Db
  std::optional<db::DbError> db;  // Db
  std::string field;              // InvalidField: the request field at fault

  static McpError NotFound(std::string text) { return {Kind::NotFound, std::move(text), {}}; }
  static McpError NameConflict(std::string text) { return {Kind::NameConflict, std::move(text), {}}; }
  static McpError InvalidEdit(std::string text) { return {Kind::InvalidEdit, std::move(text), {}}; }
  static McpError InvalidTransport(std::string text) { return {Kind::InvalidTransport, std::move(text), {}}; }
  static McpError InvalidField(common::bounds::Fault fault) {
    return {Kind::InvalidField, std::move(fault.text), {}, std::move(fault.field)};
  }
  static McpError AgentCliNotInstalled(std::string text) {
    return {Kind::AgentCliNotInstalled, std::move(text), {}};
  }
  static McpError AgentOperation(std::string text) { return {Kind::AgentOperation, std::move(text), {}}; }
  static McpError OAuth(std::string text) { return {Kind::OAuth, std::move(text), {}}; }
  static McpError OAuthServer(std::string text) { return {Kind::OAuthServer, std::move(text), {}}; }
  static McpError Json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static McpError Db(db::DbError error) { return {Kind::Db, {}, std::move(error)}; }

  std::string display() const;
  common::ApiError to_api_error() const;
};

template <class T>
using McpResult = std::expected<T, McpError>;

}  // namespace mirbex::mcp
