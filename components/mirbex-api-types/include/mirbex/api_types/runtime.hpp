#pragma once
// Preparing the managed runtimes (Node.js and the managed ACP bridge tools):
// the bodies that ask for a preparation ahead of need and the progress payload
// of the "runtime.statusChanged" event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::runtime {

// The kind of client object on whose behalf a runtime is prepared.
enum class RuntimeStatusScopeKind : std::uint8_t { Conversation, Mcp, CustomAgent };

// What is being prepared.
enum class RuntimeResourceKind : std::uint8_t { Node, AcpTool };

// The step a preparation has reached.
enum class RuntimeStatusPhase : std::uint8_t {
  WaitingForLock,
  Downloading,
  Extracting,
  Validating,
  Ready,
  Failed
};

// Why a preparation failed.
enum class RuntimeFailureKind : std::uint8_t {
  Timeout,
  DownloadFailed,
  HttpStatus,
  ChecksumMismatch,
  ValidationFailed,
  UnsupportedPlatform,
  BundledResourceMissing,
  BundledResourceInvalid,
  Unknown,
};

// The object that waits for the runtime: a conversation, an MCP server or a
// custom agent, by its identifier.
struct RuntimeStatusScope {
  RuntimeStatusScopeKind kind = RuntimeStatusScopeKind::Conversation;
  std::string id;

  bool operator==(const RuntimeStatusScope&) const = default;
};
MIRBEX_RECORD_DECL(RuntimeStatusScope);

// Body of POST /api/system/ensure-node-runtime.
struct EnsureNodeRuntimeRequest {
  RuntimeStatusScope scope;

  bool operator==(const EnsureNodeRuntimeRequest&) const = default;
};
MIRBEX_RECORD_DECL(EnsureNodeRuntimeRequest);

// Body of POST /api/system/ensure-managed-acp-tool; the route judges
// `tool_id` ("claude-agent-acp" or "codex-acp").
struct EnsureManagedAcpToolRequest {
  RuntimeStatusScope scope;
  std::string tool_id;

  bool operator==(const EnsureManagedAcpToolRequest&) const = default;
};
MIRBEX_RECORD_DECL(EnsureManagedAcpToolRequest);

// Data of one "runtime.statusChanged" event; the optional members are left
// out when absent.
struct RuntimeStatusPayload {
  RuntimeResourceKind resource = RuntimeResourceKind::Node;
  std::optional<std::string> resource_id;  // the tool, for "acp_tool"
  RuntimeStatusScope scope;
  RuntimeStatusPhase phase = RuntimeStatusPhase::WaitingForLock;
  std::optional<RuntimeFailureKind> failure_kind;
  std::optional<std::string> message;
  std::optional<std::uint16_t> status_code;  // HTTP status of a failed download

  bool operator==(const RuntimeStatusPayload&) const = default;
};
MIRBEX_RECORD_DECL(RuntimeStatusPayload);

}  // namespace mirbex::api_types::runtime

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::runtime::RuntimeStatusScopeKind> {
  using E = api_types::runtime::RuntimeStatusScopeKind;
  static constexpr std::string_view name = "RuntimeStatusScopeKind";
  static constexpr EnumName<E> names[] = {
      {"conversation", E::Conversation}, {"mcp", E::Mcp}, {"custom_agent", E::CustomAgent}};
};

template <>
struct EnumInfo<api_types::runtime::RuntimeResourceKind> {
  using E = api_types::runtime::RuntimeResourceKind;
  static constexpr std::string_view name = "RuntimeResourceKind";
  static constexpr EnumName<E> names[] = {{"node", E::Node}, {"acp_tool", E::AcpTool}};
};

template <>
struct EnumInfo<api_types::runtime::RuntimeStatusPhase> {
  using E = api_types::runtime::RuntimeStatusPhase;
  static constexpr std::string_view name = "RuntimeStatusPhase";
  static constexpr EnumName<E> names[] = {{"waiting_for_lock", E::WaitingForLock},
                                          {"downloading", E::Downloading},
                                          {"extracting", E::Extracting},
                                          {"validating", E::Validating},
                                          {"ready", E::Ready},
                                          {"failed", E::Failed}};
};

template <>
struct EnumInfo<api_types::runtime::RuntimeFailureKind> {
  using E = api_types::runtime::RuntimeFailureKind;
  static constexpr std::string_view name = "RuntimeFailureKind";
  static constexpr EnumName<E> names[] = {{"timeout", E::Timeout},
                                          {"download_failed", E::DownloadFailed},
                                          {"http_status", E::HttpStatus},
                                          {"checksum_mismatch", E::ChecksumMismatch},
                                          {"validation_failed", E::ValidationFailed},
                                          {"unsupported_platform", E::UnsupportedPlatform},
                                          {"bundled_resource_missing", E::BundledResourceMissing},
                                          {"bundled_resource_invalid", E::BundledResourceInvalid},
                                          {"unknown", E::Unknown}};
};

}  // namespace mirbex::common::record
