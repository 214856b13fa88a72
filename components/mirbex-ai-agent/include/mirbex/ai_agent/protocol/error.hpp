#pragma once
// AcpError: the one error of everything that talks to an ACP agent process
// (starting it, the handshake, the connection and every request), and
// CloseReason: why an agent process was closed, with its text for users.
// Their texts are shown to users (as the detail of a failed send, or as the
// reason of a stopped agent), so they are fixed sentences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::protocol {

// A JSON-RPC error as the agent sent it (or as the peer made it when an
// answer cannot come any more).
struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
  bool operator==(const RpcError&) const = default;
};

// The JSON-RPC codes the peer tells apart.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kAuthRequired = -32000;
inline constexpr std::int32_t kResourceNotFound = -32002;

// Whether `text` is one of the texts JSON-RPC gives its own codes ("parse
// error", "internal error", ..., ignoring ASCII case): an agent that says no
// more than these has said nothing.
bool is_generic_rpc_text(std::string_view text);

// `text` in double quotes, with '"' and '\' escaped by a backslash, for
// the debug texts of errors and launch previews.
std::string debug_quote(std::string_view text);

// "RpcError { code: -32603, message: \"...\", data: None }", for logs only.
std::string debug_text(const RpcError& error);

struct AcpError {
  enum class Kind : std::uint8_t {
    SpawnFailed,      // message
    StartupCrash,     // exit_code, signal, stderr_text
    Disconnected,     // exit_code, signal, stderr_text
    AuthRequired,     //
    SessionNotFound,  // session_id
    MethodNotFound,   // method
    InvalidParams,    // message
    AgentInternal,    // message, code, data
    NotConnected,     //
    InitTimeout,      // timeout_secs
  };
  Kind kind = Kind::NotConnected;
  std::string message;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
  std::string stderr_text;  // carried for callers, never part of the text
  std::string session_id;
  std::string method;
  std::int32_t code = 0;
  std::optional<Json> data;
  std::uint64_t timeout_secs = 0;

  static AcpError spawn_failed(std::string message);
  static AcpError startup_crash(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                std::string stderr_text);
  static AcpError disconnected(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                               std::string stderr_text);
  static AcpError auth_required();
  static AcpError session_not_found(std::string session_id);
  static AcpError method_not_found(std::string method);
  static AcpError invalid_params(std::string message);
  static AcpError agent_internal(std::string message, std::int32_t code, std::optional<Json> data);
  static AcpError not_connected();
  static AcpError init_timeout(std::uint64_t timeout_secs);

  // The error the agent's JSON-RPC error `error` to a call of `method` is.
  static AcpError from_sdk(RpcError error, std::string_view method);

  // The text of the error (shown to users).
  std::string to_string() const;
  // The variant's name and its fields by name, for logs.
  std::string debug_text() const;

  bool operator==(const AcpError&) const = default;
};

// The session id inside the `data` of an agent's error that reports a
// session it no longer knows, in the two forms agents use.
std::optional<std::string> extract_session_not_found(const std::optional<Json>& data);

// " (exit code 1)", " (exit code 1, SIGKILL)", " (SIGKILL)" or "".
std::string exit_suffix(std::optional<std::int32_t> exit_code, const std::optional<std::string>& signal);

// Why an agent task is killed. UserCancelTimeout: a cancelled turn that did
// not end in time; its agent ends as a user cancel does.
enum class AgentKillReason : std::uint8_t {
  IdleTimeout,
  AgentErrorRecovery,
  TeamMcpRebuild,
  TeamDeleted,
  ConversationDeleted,
  UserCancel,
  Timeout,
  UserCancelTimeout,
};
std::string_view debug_name(AgentKillReason reason);

struct CloseReason {
  enum class Kind : std::uint8_t { Cancelled, Killed, ProcessExited, Custom };
  Kind kind = Kind::Cancelled;
  AgentKillReason kill_reason = AgentKillReason::Timeout;  // Killed
  std::string stderr_text;                                 // ProcessExited: the error line, or empty
  std::optional<std::string> signal;                       // ProcessExited
  std::optional<std::int32_t> exit_code;                   // ProcessExited
  std::string text;                                        // Custom

  std::string user_facing_message() const;
  bool operator==(const CloseReason&) const = default;
};

}  // namespace mirbex::ai_agent::protocol
