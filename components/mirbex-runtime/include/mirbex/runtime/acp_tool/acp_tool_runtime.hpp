#pragma once
// Installing, checking and activating the managed ACP bridge tools.
//
//   auto tool = co_await ensure_managed_acp_tool_with_reporter(ManagedAcpTool::ClaudeAcp, &reporter);
//   auto node = co_await node_runtime::ensure_node_runtime_with_reporter(nullptr);
//   ResolvedCommand cmd = tool->command(*node);
//
// A tool root holds an npm installation of the bridge package and
// "manifest.json" (the script to start and the folders to put in front of
// PATH). It is prepared in a staging folder: the project files kept in this
// tree for the pinned version (package.json and a lockfile with the integrity
// hash of every package) are written there and installed by `npm ci`, so no
// version range is resolved on a user's machine; the installation is proven
// (files, `npm ls`, a Node.js smoke load) before it is copied into place and
// proven again there. npm and the smoke load run under time limits, so a
// stalled npm never holds the install lock for long.
//
// Lock order: the process-wide install lock, then the install file lock
// "acp-tool-install.lock" in the managed ACP tools folder (so that two
// processes sharing a runtime folder prepare a tool once).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/runtime/acp_tool/types.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace mirbex::runtime::acp_tool_runtime {

using node_runtime::DoctorRow;

inline constexpr std::string_view kInstallLockName = "acp-tool-install.lock";
inline constexpr int kMaxInstallAttempts = 3;
inline constexpr std::chrono::seconds kSmokeTestLimit{20};
inline constexpr std::chrono::seconds kNpmInstallLimit{900};
inline constexpr std::chrono::seconds kNpmListLimit{120};

// --- the tool manifest and the installed package description

// manifest.json: the start script and the PATH folders, relative to the
// tool root, "/"-separated.
struct LocalArtifactManifest {
  std::string entrypoint;
  std::vector<std::string> path_entries;
  bool operator==(const LocalArtifactManifest&) const = default;
};
MIRBEX_RECORD_DECL(LocalArtifactManifest);
// Pretty-printed, two spaces, keys "entrypoint" then "path_entries".
std::string manifest_text(const LocalArtifactManifest& manifest);

// What is read of an installed package's package.json.
struct InstalledPackageJson {
  std::string name;
  std::optional<std::string> main;
  Json bin;
  Json exports;
};
MIRBEX_RECORD_DECL(InstalledPackageJson);
// Reads a package.json; "parse installed package manifest failed for ..."
// when it is not one (a key given twice included).
std::expected<InstalledPackageJson, ManagedAcpToolError> read_installed_package_json(
    const std::filesystem::path& path);

std::expected<std::string, std::string> resolve_package_bin_entry(std::string_view package, const Json& bin);
std::expected<LocalArtifactManifest, ManagedAcpToolError> build_local_artifact_manifest(
    ManagedAcpTool tool, const std::filesystem::path& root);
std::expected<void, ManagedAcpToolError> validate_bridge_entrypoint(const std::filesystem::path& root,
                                                                    const LocalArtifactManifest& manifest);
std::expected<void, ManagedAcpToolError> validate_platform_binary(ManagedAcpTool tool,
                                                                  const std::filesystem::path& root,
                                                                  const AcpPlatformSpec& spec);
// The platform binary's path under a tool root.
std::filesystem::path platform_binary_path(ManagedAcpTool tool, const std::filesystem::path& root,
                                           const AcpPlatformSpec& spec);
std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> validate_tool_root(
    ManagedAcpTool tool, const std::filesystem::path& root, const ManagedAcpToolProgressReporter* reporter);

// One row per tool (Codex ACP, then Claude ACP); installs, starts and writes
// nothing.
DoctorRow doctor_row(ManagedAcpTool tool);
std::vector<DoctorRow> doctor_snapshot();

// --- checks that run Node.js and npm

struct SmokeModule {
  std::filesystem::path path;
  bool operator==(const SmokeModule&) const = default;
};
struct SmokeScript {
  std::filesystem::path path;
  bool operator==(const SmokeScript&) const = default;
};
struct SmokeInvalid {
  std::string message;
  bool operator==(const SmokeInvalid&) const = default;
};
using SmokeTarget = std::variant<SmokeModule, SmokeScript, SmokeInvalid>;

SmokeTarget resolve_package_smoke_target(const std::filesystem::path& folder,
                                         const InstalledPackageJson& package);
// Loads the package's entry once with Node.js (within 20 s).
boost::asio::awaitable<std::expected<void, ManagedAcpToolError>> validate_package_smoke(
    ManagedAcpTool tool, std::filesystem::path folder, ResolvedNodeRuntime runtime);
// `npm ls --omit=dev --all` in the folder.
boost::asio::awaitable<std::expected<void, ManagedAcpToolError>> validate_dependency_tree(
    ManagedAcpTool tool, std::filesystem::path folder, std::filesystem::path npm_cache,
    ResolvedNodeRuntime runtime);

// --- preparation with npm

// The project files kept for the pinned version of a tool: package.json (the
// starting object plus the exact dependency) and npm's lockfile.
struct LockedProject {
  std::string package_json;
  std::string package_lock;
};
std::expected<LockedProject, ManagedAcpToolError> locked_project(ManagedAcpTool tool);

std::expected<void, ManagedAcpToolError> reset_directory(const std::filesystem::path& folder);
std::expected<void, ManagedAcpToolError> write_dev_package_json(const std::filesystem::path& project);
// Writes the kept package.json and lockfile into the project.
std::expected<void, ManagedAcpToolError> write_locked_project(ManagedAcpTool tool,
                                                              const std::filesystem::path& project);

boost::asio::awaitable<std::expected<LocalArtifactManifest, ManagedAcpToolError>>
install_and_verify_staged_artifact_once(ManagedAcpTool tool, AcpPlatformSpec platform,
                                        std::filesystem::path project, std::filesystem::path npm_cache,
                                        ResolvedNodeRuntime runtime);
boost::asio::awaitable<std::expected<LocalArtifactManifest, ManagedAcpToolError>>
install_and_verify_staged_artifact(ManagedAcpTool tool, AcpPlatformSpec platform,
                                   std::filesystem::path project, std::filesystem::path npm_cache,
                                   ResolvedNodeRuntime runtime,
                                   const ManagedAcpToolProgressReporter* reporter);
boost::asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
prepare_local_tool_source_to_root(ManagedAcpTool tool, AcpPlatformSpec platform,
                                  const ManagedAcpToolProgressReporter* reporter,
                                  std::filesystem::path staging, std::filesystem::path target,
                                  ResolvedNodeRuntime runtime);
boost::asio::awaitable<std::expected<void, ManagedAcpToolError>> prepare_local_tool_source(
    ManagedAcpTool tool, AcpPlatformSpec platform, const ManagedAcpToolProgressReporter* reporter,
    std::filesystem::path staging, std::filesystem::path target, ResolvedNodeRuntime runtime);

// --- ensuring a tool at run time

// The tool root, validated; else the bundled copy (mode "bundled") or an npm
// preparation, under the install locks. Every failure after the fast path
// has been reported (phase "failed") before it is returned.
boost::asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
ensure_managed_acp_tool_with_reporter(ManagedAcpTool tool, const ManagedAcpToolProgressReporter* reporter);

// The command that starts the tool's bridge, for the agent layer: ensures
// the tool (progress and failures to `reporter`) and the managed Node.js
// runtime ("prepare managed Node runtime: ..." when it cannot be had, also
// reported), then `node <entrypoint>` with the runtime's environment and the
// tool's folders in front of PATH. Append the agent's own arguments.
boost::asio::awaitable<std::expected<ResolvedCommand, ManagedAcpToolError>> ensure_managed_acp_tool_command(
    ManagedAcpTool tool, const ManagedAcpToolProgressReporter* reporter);

// Nothing when there is no bundled copy.
std::expected<std::optional<ResolvedManagedAcpTool>, ManagedAcpToolError> activate_local_tool_source(
    ManagedAcpTool tool, const AcpPlatformSpec& platform, const std::filesystem::path& target,
    const ManagedAcpToolProgressReporter* reporter);
boost::asio::awaitable<std::expected<void, ManagedAcpToolError>> maybe_prepare_local_runtime_tool_source(
    ManagedAcpTool tool, AcpPlatformSpec platform, const ManagedAcpToolProgressReporter* reporter);
// <managed ACP tools folder>/.staging/<id>-<version>-<key>-<nanoseconds>.
std::expected<std::filesystem::path, ManagedAcpToolError> prepare_staging_root(
    ManagedAcpTool tool, const AcpPlatformSpec& platform);

// Removes the staging folders that earlier preparations in this runtime
// folder left (a server killed while npm ran), under the install locks; only
// the entries of <managed ACP tools folder>/.staging. The number removed.
// Touches nothing when there are none.
boost::asio::awaitable<std::size_t> remove_staging_left_by_earlier_runs();

// --- bundles

std::filesystem::path bundle_tool_root(const std::filesystem::path& bundle, ManagedAcpTool tool,
                                       const AcpPlatformSpec& platform);
std::filesystem::path bundle_prepare_staging_root(ManagedAcpTool tool, const AcpPlatformSpec& platform,
                                                  const std::filesystem::path& bundle);
// Prepares the tool with npm straight into <bundle>/acp/...; no lock, no
// progress. The files of the staging folder that a failure names (npm's
// log) are copied into `kept_logs` first, and the failure names the copies.
boost::asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>>
prepare_managed_acp_tool_to_root(std::filesystem::path bundle, ManagedAcpTool tool,
                                 std::filesystem::path kept_logs);

}  // namespace mirbex::runtime::acp_tool_runtime
