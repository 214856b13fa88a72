#pragma once
// The entry to the managed Node.js runtime and launch-command resolution.
//
//   auto command = co_await ensure_runtime_command("npx");  // the managed npx
//   auto runtime = co_await ensure_node_runtime_with_reporter(&reporter);
//
// One process-wide cache slot keeps the last good runtime, validated again
// (three short children) on every use; a miss installs under the process-wide
// install lock, so concurrent first calls install once. "node", "npm" and
// "npx" are always served by the managed runtime; any other name is looked up
// on PATH and a path is used as written.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/runtime/node/types.hpp"

namespace mirbex::runtime::node_runtime {

boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>>
ensure_node_runtime_with_reporter(const NodeRuntimeProgressReporter* reporter);
boost::asio::awaitable<std::optional<ResolvedNodeRuntime>> cached_managed_runtime(
    const NodeRuntimeProgressReporter* reporter);
void emit_runtime_ready(const NodeRuntimeProgressReporter* reporter, const ResolvedNodeRuntime& runtime);
void log_runtime_selected(const ResolvedNodeRuntime& runtime);

// --- version queries

// Runs the command with "--version" appended, under a time limit.
boost::asio::awaitable<std::expected<SemVer, NodeRuntimeError>> command_version(ResolvedCommand command,
                                                                                std::string label);
std::expected<SemVer, NodeRuntimeError> parse_version_output(std::string_view output, std::string_view label);
boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_runtime(
    ResolvedNodeRuntime runtime, std::optional<std::uint64_t> required_major);

// --- launch commands

struct ExplicitPath {
  std::filesystem::path path;
  bool operator==(const ExplicitPath&) const = default;
};
struct PathLookup {
  std::string name;
  bool operator==(const PathLookup&) const = default;
};
struct NodeToolCommand {
  std::string command;
  NodeTool tool = NodeTool::Node;
  bool operator==(const NodeToolCommand&) const = default;
};
using RuntimeCommandProbe = std::variant<ExplicitPath, PathLookup, NodeToolCommand>;

RuntimeCommandProbe probe_runtime_command(std::string_view command);
boost::asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command_with_reporter(
    std::string command, const NodeRuntimeProgressReporter* reporter);
boost::asio::awaitable<std::expected<ResolvedCommand, NodeRuntimeError>> ensure_runtime_command(
    std::string command);

// --- doctor rows

struct DoctorRow {
  std::string name;
  std::string source;
  std::string detail;
  bool operator==(const DoctorRow&) const = default;
};
// Three rows (node, npm, npx); installs, starts and writes nothing.
std::vector<DoctorRow> doctor_snapshot();

}  // namespace mirbex::runtime::node_runtime
