#pragma once
// The structured record of a failed agent turn, sent to clients inside the
// agent stream's "error" event and kept with a conversation's error tips: a
// sentence for the user, what went wrong, whose side it lies on, and the next
// step the user can take. Only ever written, always into a JSON value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::agent_error {

// What went wrong. The prefix names the side a code belongs to: "MIRBEX_" this
// server, "USER_AGENT_" the agent tool the user chose, "USER_LLM_PROVIDER_"
// the model provider the user configured.
enum class AgentErrorCode : std::uint8_t {
  MirbexConversationBusy,
  MirbexStreamBroken,
  MirbexStateInconsistent,
  MirbexPermissionError,
  MirbexInternalError,
  WorkspacePathRuntimeUnavailable,
  UserAgentHandshakeFailed,
  UserAgentHandshakeTimeout,
  UserAgentAcpInitFailed,
  UserAgentProtocolMismatch,
  UserAgentNotInstalled,
  UserAgentStartupFailed,
  UserAgentDisconnected,
  UserAgentAuthRequired,
  UserAgentSessionNotFound,
  UserAgentNoPreviousSession,
  UserAgentCommandNotFound,
  UserAgentMissingEnv,
  UserAgentUnsupportedMethod,
  UserAgentInvalidParams,
  UserLlmProviderAuthFailed,
  UserLlmProviderPermissionDenied,
  UserLlmProviderBillingRequired,
  UserLlmProviderConfigError,
  UserLlmProviderModelNotFound,
  UserLlmProviderUnsupportedModel,
  UserLlmProviderEndpointNotFound,
  UserLlmProviderInvalidRequest,
  UserLlmProviderInvalidToolSchema,
  UserLlmProviderContextTooLarge,
  UserLlmProviderRateLimited,
  UserLlmProviderTimeout,
  UserLlmProviderNetworkError,
  UserLlmProviderEmptyResponse,
  UserLlmProviderGatewayError,
  UnknownUpstreamError,
};

// Whose side the failure lies on.
enum class AgentErrorOwnership : std::uint8_t { Mirbex, UserAgent, UserLlmProvider, UnknownUpstream };

// The action suggested to the user.
enum class AgentErrorResolutionKind : std::uint8_t {
  Retry,
  WaitForCurrentResponse,
  StartNewSession,
  ReconnectAgent,
  CheckAgentLogin,
  CheckAgentInstallation,
  CheckAgentVersion,
  CheckLocalCommand,
  CheckProviderCredentials,
  CheckProviderBilling,
  CheckProviderBaseUrl,
  ChangeModel,
  ReduceContext,
  SendFeedback,
};

// Where in the client the action is taken.
enum class AgentErrorResolutionTarget : std::uint8_t {
  ProviderSettings,
  AgentSettings,
  NewConversation,
  Feedback
};

struct AgentErrorResolution {
  AgentErrorResolutionKind kind = AgentErrorResolutionKind::Retry;
  std::optional<AgentErrorResolutionTarget> target;

  bool operator==(const AgentErrorResolution&) const = default;
};
MIRBEX_RECORD_DECL(AgentErrorResolution);

// Every member but `message` is left out when absent; `workspace_path` is
// written under the key "workspacePath".
struct AgentStreamErrorData {
  std::string message;
  std::optional<AgentErrorCode> code;
  std::optional<AgentErrorOwnership> ownership;
  std::optional<std::string> detail;
  std::optional<std::string> workspace_path;
  std::optional<bool> retryable;
  std::optional<bool> feedback_recommended;
  std::optional<AgentErrorResolution> resolution;

  // The record of a turn ended by the agent manager: the message alone.
  static AgentStreamErrorData message_only(std::string message);

  bool operator==(const AgentStreamErrorData&) const = default;
};
MIRBEX_RECORD_DECL(AgentStreamErrorData);

// The failures a send can end in, one per way the classification fills the
// record. Several share a code and differ in message or flags.
enum class AgentFailure : std::uint8_t {
  ConversationBusy,
  PermissionBlocked,
  InternalSendFailure,
  ProtocolConnectionLost,
  WorkspacePathUnavailable,
  HandshakeFailed,
  HandshakeTimeout,
  AcpInitFailed,
  ProtocolMismatch,
  NotInstalled,
  StartupFailed,
  NativeBinaryMissing,
  Disconnected,
  ProcessExited,
  McpServerDisconnected,
  AuthRequired,
  SessionNotFound,
  NoPreviousSession,
  CommandNotFound,
  MissingEnv,
  UnsupportedMethod,
  InvalidParams,
  ProviderAuthFailed,
  ProviderPermissionDenied,
  ProviderBillingRequired,
  ProviderConfigError,
  ProviderModelNotFound,
  ProviderUnsupportedModel,
  ProviderEndpointNotFound,
  ProviderInvalidRequest,
  ProviderInvalidToolSchema,
  ProviderContextTooLarge,
  ProviderRateLimited,
  ProviderTimeout,
  ProviderNetworkError,
  ProviderEmptyResponse,
  ProviderServerError,
  ProviderUnspecifiedError,
  UnknownUpstream,
};

// What a failure fills in.
struct AgentFailureInfo {
  AgentErrorCode code;
  AgentErrorOwnership ownership;
  std::string_view message;
  bool retryable;
  bool feedback_recommended;
  AgentErrorResolutionKind kind;
  std::optional<AgentErrorResolutionTarget> target;
};

const AgentFailureInfo& failure_info(AgentFailure failure);

// The record of `failure`: every member but `workspace_path` filled, `detail`
// as given (already cleaned for display).
AgentStreamErrorData error_data(AgentFailure failure, std::optional<std::string> detail = std::nullopt);

// The record of an agent that cannot run in `workspace_path`.
AgentStreamErrorData workspace_error_data(std::string workspace_path,
                                          std::optional<std::string> detail = std::nullopt);

// The side a code belongs to, by its prefix.
AgentErrorOwnership ownership_of(AgentErrorCode code);

// Diagnostic text for log lines (not JSON): the record's name, then its
// members by name, enumeration values by their member names, e.g.
// `AgentErrorResolution { kind: Retry, target: None }`.
std::string debug_text(const AgentErrorResolution& value);
std::string debug_text(const AgentStreamErrorData& value);

}  // namespace mirbex::api_types::agent_error

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::agent_error::AgentErrorCode> {
  using E = api_types::agent_error::AgentErrorCode;
  static constexpr std::string_view name = "AgentErrorCode";
  static constexpr EnumName<E> names[] = {
      {"MIRBEX_CONVERSATION_BUSY", E::MirbexConversationBusy},
      {"MIRBEX_STREAM_BROKEN", E::MirbexStreamBroken},
      {"MIRBEX_STATE_INCONSISTENT", E::MirbexStateInconsistent},
      {"MIRBEX_PERMISSION_ERROR", E::MirbexPermissionError},
      {"MIRBEX_INTERNAL_ERROR", E::MirbexInternalError},
      {"WORKSPACE_PATH_RUNTIME_UNAVAILABLE", E::WorkspacePathRuntimeUnavailable},
      {"USER_AGENT_HANDSHAKE_FAILED", E::UserAgentHandshakeFailed},
      {"USER_AGENT_HANDSHAKE_TIMEOUT", E::UserAgentHandshakeTimeout},
      {"USER_AGENT_ACP_INIT_FAILED", E::UserAgentAcpInitFailed},
      {"USER_AGENT_PROTOCOL_MISMATCH", E::UserAgentProtocolMismatch},
      {"USER_AGENT_NOT_INSTALLED", E::UserAgentNotInstalled},
      {"USER_AGENT_STARTUP_FAILED", E::UserAgentStartupFailed},
      {"USER_AGENT_DISCONNECTED", E::UserAgentDisconnected},
      {"USER_AGENT_AUTH_REQUIRED", E::UserAgentAuthRequired},
      {"USER_AGENT_SESSION_NOT_FOUND", E::UserAgentSessionNotFound},
      {"USER_AGENT_NO_PREVIOUS_SESSION", E::UserAgentNoPreviousSession},
      {"USER_AGENT_COMMAND_NOT_FOUND", E::UserAgentCommandNotFound},
      {"USER_AGENT_MISSING_ENV", E::UserAgentMissingEnv},
      {"USER_AGENT_UNSUPPORTED_METHOD", E::UserAgentUnsupportedMethod},
      {"USER_AGENT_INVALID_PARAMS", E::UserAgentInvalidParams},
      {"USER_LLM_PROVIDER_AUTH_FAILED", E::UserLlmProviderAuthFailed},
      {"USER_LLM_PROVIDER_PERMISSION_DENIED", E::UserLlmProviderPermissionDenied},
      {"USER_LLM_PROVIDER_BILLING_REQUIRED", E::UserLlmProviderBillingRequired},
      {"USER_LLM_PROVIDER_CONFIG_ERROR", E::UserLlmProviderConfigError},
      {"USER_LLM_PROVIDER_MODEL_NOT_FOUND", E::UserLlmProviderModelNotFound},
      {"USER_LLM_PROVIDER_UNSUPPORTED_MODEL", E::UserLlmProviderUnsupportedModel},
      {"USER_LLM_PROVIDER_ENDPOINT_NOT_FOUND", E::UserLlmProviderEndpointNotFound},
      {"USER_LLM_PROVIDER_INVALID_REQUEST", E::UserLlmProviderInvalidRequest},
      {"USER_LLM_PROVIDER_INVALID_TOOL_SCHEMA", E::UserLlmProviderInvalidToolSchema},
      {"USER_LLM_PROVIDER_CONTEXT_TOO_LARGE", E::UserLlmProviderContextTooLarge},
      {"USER_LLM_PROVIDER_RATE_LIMITED", E::UserLlmProviderRateLimited},
      {"USER_LLM_PROVIDER_TIMEOUT", E::UserLlmProviderTimeout},
      {"USER_LLM_PROVIDER_NETWORK_ERROR", E::UserLlmProviderNetworkError},
      {"USER_LLM_PROVIDER_EMPTY_RESPONSE", E::UserLlmProviderEmptyResponse},
      {"USER_LLM_PROVIDER_GATEWAY_ERROR", E::UserLlmProviderGatewayError},
      {"UNKNOWN_UPSTREAM_ERROR", E::UnknownUpstreamError},
  };
};

template <>
struct EnumInfo<api_types::agent_error::AgentErrorOwnership> {
  using E = api_types::agent_error::AgentErrorOwnership;
  static constexpr std::string_view name = "AgentErrorOwnership";
  static constexpr EnumName<E> names[] = {{"mirbex", E::Mirbex},
                                          {"user_agent", E::UserAgent},
                                          {"user_llm_provider", E::UserLlmProvider},
                                          {"unknown_upstream", E::UnknownUpstream}};
};

template <>
struct EnumInfo<api_types::agent_error::AgentErrorResolutionKind> {
  using E = api_types::agent_error::AgentErrorResolutionKind;
  static constexpr std::string_view name = "AgentErrorResolutionKind";
  static constexpr EnumName<E> names[] = {
      {"retry", E::Retry, false, "Retry"},
      {"wait_for_current_response", E::WaitForCurrentResponse, false, "WaitForCurrentResponse"},
      {"start_new_session", E::StartNewSession, false, "StartNewSession"},
      {"reconnect_agent", E::ReconnectAgent, false, "ReconnectAgent"},
      {"check_agent_login", E::CheckAgentLogin, false, "CheckAgentLogin"},
      {"check_agent_installation", E::CheckAgentInstallation, false, "CheckAgentInstallation"},
      {"check_agent_version", E::CheckAgentVersion, false, "CheckAgentVersion"},
      {"check_local_command", E::CheckLocalCommand, false, "CheckLocalCommand"},
      {"check_provider_credentials", E::CheckProviderCredentials, false, "CheckProviderCredentials"},
      {"check_provider_billing", E::CheckProviderBilling, false, "CheckProviderBilling"},
      {"check_provider_base_url", E::CheckProviderBaseUrl, false, "CheckProviderBaseUrl"},
      {"change_model", E::ChangeModel, false, "ChangeModel"},
      {"reduce_context", E::ReduceContext, false, "ReduceContext"},
      {"send_feedback", E::SendFeedback, false, "SendFeedback"},
  };
};

template <>
struct EnumInfo<api_types::agent_error::AgentErrorResolutionTarget> {
  using E = api_types::agent_error::AgentErrorResolutionTarget;
  static constexpr std::string_view name = "AgentErrorResolutionTarget";
  static constexpr EnumName<E> names[] = {{"provider_settings", E::ProviderSettings},
                                          {"agent_settings", E::AgentSettings},
                                          {"new_conversation", E::NewConversation},
                                          {"feedback", E::Feedback}};
};

}  // namespace mirbex::common::record
