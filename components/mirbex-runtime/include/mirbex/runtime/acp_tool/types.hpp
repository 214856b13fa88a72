#pragma once
// The managed ACP bridge tools: the catalogue of the two pinned npm packages
// that run the Claude and Codex agents, where each lives under the runtime
// folder, a tool that passed validation and the command that starts it, the
// one error type, progress records and the failure kind clients see.
//
//   auto root = tool_root(ManagedAcpTool::CodexAcp, platform_spec());
//   ResolvedCommand cmd = resolved.command(node_runtime);  // node <entrypoint>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirbex/api_types/runtime.hpp"
#include "mirbex/runtime/node/types.hpp"
#include "mirbex/runtime/resolved_command.hpp"

namespace mirbex::runtime::acp_tool_runtime {

using api_types::runtime::RuntimeFailureKind;
using api_types::runtime::RuntimeStatusPhase;
using node_runtime::ResolvedNodeRuntime;

// In this order (also the order of doctor rows).
enum class ManagedAcpTool : std::uint8_t { CodexAcp, ClaudeAcp };
inline constexpr std::array<ManagedAcpTool, 2> kManagedAcpTools = {ManagedAcpTool::CodexAcp,
                                                                   ManagedAcpTool::ClaudeAcp};

std::string_view tool_id(ManagedAcpTool tool);       // "codex-acp", "claude-agent-acp"
std::string_view display_name(ManagedAcpTool tool);  // "Codex ACP", "Claude ACP"
std::string_view npm_package(ManagedAcpTool tool);   // "@agentclientprotocol/codex-acp"
std::string_view pinned_version(ManagedAcpTool tool);
// The tool whose id is `id`, if any.
std::optional<ManagedAcpTool> tool_from_id(std::string_view id);

// The platform record of this build.
struct AcpPlatformSpec {
  std::string platform_key;   // "linux-x64": tool folder level, platform binary package
  std::string npm_os;         // "linux"
  std::string npm_cpu;        // "x64"
  std::string target_triple;  // folder of the Codex binary: "x86_64-unknown-linux-musl"
  bool operator==(const AcpPlatformSpec&) const = default;
};
AcpPlatformSpec platform_spec();

// The one error of the module. `message` is shown as it is; the failure
// kind is read from `words`, the message without the paths and outside
// texts (npm's output) it quotes, and with the fault read from those where
// one is (the status npm says the registry answered).
struct ManagedAcpToolError {
  std::string message;
  std::string words;

  const std::string& display() const { return message; }
  static ManagedAcpToolError plain(std::string text);
  // The system's text of an input/output error.
  static ManagedAcpToolError io(std::error_code code);
};

// <managed ACP tools folder>/<tool id>/<version>/<platform key>; fails with
// "runtime cache dir unavailable" without a runtime root.
std::expected<std::filesystem::path, ManagedAcpToolError> tool_root(ManagedAcpTool tool,
                                                                    const AcpPlatformSpec& spec);
// <folder>/node_modules/<package name pieces>, and its package.json.
std::filesystem::path package_root(const std::filesystem::path& folder, std::string_view package);
std::filesystem::path package_json_path(const std::filesystem::path& folder, std::string_view package);

// A tool root that passed validation (made by validate_tool_root only).
struct ResolvedManagedAcpTool {
  std::string version;
  std::filesystem::path root;
  std::filesystem::path entrypoint;
  std::vector<std::filesystem::path> path_entries;
  ManagedAcpTool tool = ManagedAcpTool::CodexAcp;

  // `node <entrypoint>` with the runtime's environment, the tool's path
  // entries put in front of its PATH. Callers append the agent's arguments.
  ResolvedCommand command(const ResolvedNodeRuntime& runtime) const;
};

struct ManagedAcpToolProgress {
  std::string message;
  std::optional<std::uint16_t> http_status;  // only with failure kind HttpStatus
  RuntimeStatusPhase phase = RuntimeStatusPhase::Validating;
  std::optional<RuntimeFailureKind> failure_kind;  // only in phase Failed
};

// Called inline, in step order, on whichever thread runs the operation.
// Operations take it as an optional borrowed pointer.
using ManagedAcpToolProgressReporter = std::function<void(ManagedAcpToolProgress)>;

void emit_progress(const ManagedAcpToolProgressReporter* reporter, ManagedAcpToolProgress progress);
ManagedAcpToolProgress progress_step(std::string message, RuntimeStatusPhase phase);

struct FailureClass {
  RuntimeFailureKind kind = RuntimeFailureKind::Unknown;
  std::optional<std::uint16_t> http_status;
  bool operator==(const FailureClass&) const = default;
};
FailureClass classify_failure(const ManagedAcpToolError& error);
// Whether the failure is the publisher's or the network's (no answer, a
// status that is not a success, a transfer cut short, a certificate that
// does not hold, a digest that does not match); not this machine's.
bool is_publisher_failure(const ManagedAcpToolError& error);
// Reports the error in phase Failed with its failure kind; gives it back.
ManagedAcpToolError report_failure(ManagedAcpToolError error, const ManagedAcpToolProgressReporter* reporter);

struct ManagedAcpToolSupport {
  bool supported = false;
  std::string detail;
};
// Whether the tool can be provided at all; looks at no disk.
ManagedAcpToolSupport probe_managed_acp_tool_supported(ManagedAcpTool tool);

}  // namespace mirbex::runtime::acp_tool_runtime
