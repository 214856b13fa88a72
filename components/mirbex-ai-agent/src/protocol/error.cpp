/*
 * Builds the ACP error values, sorts JSON-RPC errors into them, and turns errors and close reasons
 * into text. An AcpError is a kind plus fields that matter only for some kinds: the factory
 * functions set the fields of their kind, and to_string and debug_text switch on the kind to read
 * them back. from_sdk is the way in for an error the agent answered with; it goes by the code
 * first and by the attached data after that. No state is shared between calls.
 */
#include "mirbex/ai_agent/protocol/error.hpp"

#include <fmt/format.h>

#include <array>

#include "mirbex/common/white_space.hpp"

namespace mirbex::ai_agent::protocol {

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly. The size check
// comes first because the loop indexes `b` by the length of `a`.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The whole text must match, and white space is not trimmed here: "Internal Error" is generic,
// "Internal error: disk full" is not.
bool is_generic_rpc_text(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kGeneric = {
      "parse error", "invalid request", "method not found", "invalid params", "internal error"};
  for (const auto generic : kGeneric) {
    if (equals_ascii_ci(text, generic)) return true;
  }
  return false;
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Line breaks and control characters
// pass through unchanged, which means the result is not always a valid JSON string.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// The three overloads write a set value as Some(...) and an empty one as None: 3 gives "Some(3)",
// and a string is quoted inside the brackets.
std::string optional_debug(const std::optional<std::int32_t>& value) {
  return value.has_value() ? fmt::format("Some({})", *value) : "None";
}
std::string optional_debug(const std::optional<std::string>& value) {
  return value.has_value() ? fmt::format("Some({})", debug_quote(*value)) : "None";
}
std::string optional_debug(const std::optional<Json>& value) {
  return value.has_value() ? fmt::format("Some({})", common::json::to_text(*value)) : "None";
}

// The rest of `text` after `prefix`, trimmed, when `text` is a string that
// starts with it and something follows.
std::optional<std::string> after_prefix(const Json& value, std::string_view key, std::string_view prefix) {
  const auto member = value.find(std::string(key));
  if (member == value.end() || !member->is_string()) return std::nullopt;
  const auto& text = member->get_ref<const std::string&>();
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto rest = common::trim_white_space(std::string_view(text).substr(prefix.size()));
  // A prefix with only white space behind it counts as no match, so no empty session id is
  // reported and the caller goes on to its next case.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::string debug_text(const RpcError& error) {
  return fmt::format("RpcError {{ code: {}, message: {}, data: {} }}", error.code, debug_quote(error.message),
                     optional_debug(error.data));
}

AcpError AcpError::spawn_failed(std::string message) {
  AcpError e{.kind = Kind::SpawnFailed};
  e.message = std::move(message);
  return e;
}
AcpError AcpError::startup_crash(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                 std::string stderr_text) {
  AcpError e{.kind = Kind::StartupCrash};
  e.exit_code = exit_code;
  e.signal = std::move(signal);
  e.stderr_text = std::move(stderr_text);
  return e;
}
AcpError AcpError::disconnected(std::optional<std::int32_t> exit_code, std::optional<std::string> signal,
                                std::string stderr_text) {
  // Both kinds carry the same three fields, so they are filled in there and only the kind is
  // changed.
  AcpError e = startup_crash(exit_code, std::move(signal), std::move(stderr_text));
  e.kind = Kind::Disconnected;
  return e;
}
AcpError AcpError::auth_required() { return AcpError{.kind = Kind::AuthRequired}; }
AcpError AcpError::session_not_found(std::string session_id) {
  AcpError e{.kind = Kind::SessionNotFound};
  e.session_id = std::move(session_id);
  return e;
}
AcpError AcpError::method_not_found(std::string method) {
  AcpError e{.kind = Kind::MethodNotFound};
  e.method = std::move(method);
  return e;
}
AcpError AcpError::invalid_params(std::string message) {
  AcpError e{.kind = Kind::InvalidParams};
  e.message = std::move(message);
  return e;
}
AcpError AcpError::agent_internal(std::string message, std::int32_t code, std::optional<Json> data) {
  AcpError e{.kind = Kind::AgentInternal};
  e.message = std::move(message);
  e.code = code;
  e.data = std::move(data);
  return e;
}
AcpError AcpError::not_connected() { return AcpError{.kind = Kind::NotConnected}; }
AcpError AcpError::init_timeout(std::uint64_t timeout_secs) {
  AcpError e{.kind = Kind::InitTimeout};
  e.timeout_secs = timeout_secs;
  return e;
}

// The order of the checks decides the result. The codes in the switch settle it without a look at
// the data; for the others, a session named in the data wins over the code. Thus kInvalidParams
// with the data {"error": "Session not found: s1"} becomes SessionNotFound for "s1", not
// InvalidParams.
AcpError AcpError::from_sdk(RpcError error, std::string_view method) {
  switch (error.code) {
    case kMethodNotFound:
      return method_not_found(std::string(method));
    case kAuthRequired:
      return auth_required();
    case kResourceNotFound:
    case -32001:
      // The agent names no session here: the method stands in for it.
      return session_not_found(std::string(method));
    default:
      break;
  }
  if (auto id = extract_session_not_found(error.data)) return session_not_found(std::move(*id));
  if (error.code == kInvalidParams) return invalid_params(std::move(error.message));
  // Whatever was not recognised keeps its code and data, so to_string can still show them.
  return agent_internal(std::move(error.message), error.code, std::move(error.data));
}

// Accepts the data as an object or as a string that itself holds JSON text, and brings both to one
// form before looking for the id.
std::optional<std::string> extract_session_not_found(const std::optional<Json>& data) {
  if (!data.has_value()) return std::nullopt;
  Json value;
  if (data->is_string()) {
    auto parsed = common::json::parse(data->get_ref<const std::string&>());
    if (!parsed.has_value()) return std::nullopt;
    value = std::move(*parsed);
  } else if (data->is_object()) {
    value = *data;
  }
  // Catches data of other types, for which `value` is still null, and strings whose JSON is not an
  // object, such as "[1]".
  if (!value.is_object()) return std::nullopt;
  // Two wordings under two keys are known; "error" is tried first and "details" only when it gives
  // no id.
  if (auto id = after_prefix(value, "error", "Session not found: ")) return id;
  return after_prefix(value, "details", "no rollout found for thread id ");
}

// Starts with its own space so that callers can append it directly, and is empty when neither
// value is known. Exit code 1 alone gives " (exit code 1)", a signal "SIGKILL" alone " (SIGKILL)".
std::string exit_suffix(std::optional<std::int32_t> exit_code, const std::optional<std::string>& signal) {
  if (exit_code.has_value() && signal.has_value())
    return fmt::format(" (exit code {}, {})", *exit_code, *signal);
  if (exit_code.has_value()) return fmt::format(" (exit code {})", *exit_code);
  if (signal.has_value()) return fmt::format(" ({})", *signal);
  return {};
}

// The standard error of a crashed or disconnected agent is left out here; debug_text includes it.
std::string AcpError::to_string() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "Failed to spawn agent process: " + message;
    case Kind::StartupCrash:
      return "Agent process exited before initialize handshake completed" + exit_suffix(exit_code, signal);
    case Kind::Disconnected:
      return "Agent process disconnected" + exit_suffix(exit_code, signal);
    case Kind::AuthRequired:
      return "Authentication required";
    case Kind::SessionNotFound:
      return "Session not found: " + session_id;
    case Kind::MethodNotFound:
      return "Method not supported: " + method;
    case Kind::InvalidParams:
      return "Invalid parameters: " + message;
    case Kind::AgentInternal: {
      // A blank or generic message tells the reader nothing, so the code takes its place:
      // "Internal error" with code -32603 becomes "Agent internal error (code -32603)". Any other
      // message is used trimmed and without its code.
      const auto trimmed = common::trim_white_space(message);
      std::string out = trimmed.empty() || is_generic_rpc_text(trimmed)
                            ? fmt::format("Agent internal error (code {})", code)
                            : std::string(trimmed);
      // The house writer writes every value, so the data always shows.
      if (data.has_value()) out += fmt::format(" ({})", common::json::to_text(*data));
      return out;
    }
    case Kind::NotConnected:
      return "ACP protocol not connected";
    case Kind::InitTimeout:
      return fmt::format("Initialize handshake timed out after {}s", timeout_secs);
  }
  // Each case above returns, so this is reached only with a value outside the enum.
  return {};
}

// Shows the kind with its fields; the doubled braces in the formats print as single ones, so a
// timeout of 30 gives "InitTimeout { timeout_secs: 30 }".
std::string AcpError::debug_text() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return fmt::format("SpawnFailed {{ message: {} }}", debug_quote(message));
    case Kind::StartupCrash:
    case Kind::Disconnected:
      return fmt::format("{} {{ exit_code: {}, signal: {}, stderr: {} }}",
                         kind == Kind::StartupCrash ? "StartupCrash" : "Disconnected",
                         optional_debug(exit_code), optional_debug(signal), debug_quote(stderr_text));
    case Kind::AuthRequired:
      return "AuthRequired";
    case Kind::SessionNotFound:
      return fmt::format("SessionNotFound {{ session_id: {} }}", debug_quote(session_id));
    case Kind::MethodNotFound:
      return fmt::format("MethodNotFound {{ method: {} }}", debug_quote(method));
    case Kind::InvalidParams:
      return fmt::format("InvalidParams {{ message: {} }}", debug_quote(message));
    case Kind::AgentInternal:
      return fmt::format("AgentInternal {{ message: {}, code: {}, data: {} }}", debug_quote(message), code,
                         optional_debug(data));
    case Kind::NotConnected:
      return "NotConnected";
    case Kind::InitTimeout:
      return fmt::format("InitTimeout {{ timeout_secs: {} }}", timeout_secs);
  }
  return {};
}

// The reason's numeric value is the index and is not checked, so the names must follow the order
// of AgentKillReason and a new reason needs an entry here.
std::string_view debug_name(AgentKillReason reason) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "IdleTimeout",         "AgentErrorRecovery", "TeamMcpRebuild", "TeamDeleted",
      "ConversationDeleted", "UserCancel",         "Timeout",        "UserCancelTimeout"};
  return kNames[static_cast<std::size_t>(reason)];
}

// For a killed agent the text depends on the reason, and both user-cancel reasons share one
// sentence. For an exited process, exit code 1 with the error output "boom" gives "Agent process
// exited (exit code 1): boom".
std::string CloseReason::user_facing_message() const {
  switch (kind) {
    case Kind::Cancelled:
      return "Conversation cancelled";
    case Kind::Killed:
      switch (kill_reason) {
        case AgentKillReason::IdleTimeout:
          return "Agent killed: idle timeout";
        case AgentKillReason::AgentErrorRecovery:
          return "Agent killed: error recovery";
        case AgentKillReason::TeamMcpRebuild:
          return "Agent killed: team MCP rebuild";
        case AgentKillReason::TeamDeleted:
          return "Agent killed: team deleted";
        case AgentKillReason::ConversationDeleted:
          return "Agent killed: conversation deleted";
        case AgentKillReason::UserCancel:
        case AgentKillReason::UserCancelTimeout:
          return "Conversation cancelled; agent restarted";
        case AgentKillReason::Timeout:
          return "Agent killed";
      }
      // Reached only when the reason is outside the enum; without it control would fall into the
      // ProcessExited case.
      return "Agent killed";
    case Kind::ProcessExited:
      if (stderr_text.empty()) return "Agent process exited" + exit_suffix(exit_code, signal);
      return "Agent process exited" + exit_suffix(exit_code, signal) + ": " + stderr_text;
    case Kind::Custom:
      return text;
  }
  return {};
}

}  // namespace mirbex::ai_agent::protocol
