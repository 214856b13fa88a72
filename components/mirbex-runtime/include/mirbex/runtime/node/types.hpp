#pragma once
// The records of the managed Node.js runtime: a resolved install, the
// commands it hands out, its one error type and the progress reports of its
// long-running steps.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mirbex/api_types/runtime.hpp"
#include "mirbex/runtime/resolved_command.hpp"

namespace mirbex::runtime::node_runtime {

using api_types::runtime::RuntimeFailureKind;
using api_types::runtime::RuntimeStatusPhase;

// A semantic version (2.0.0): three numbers, an optional pre-release and
// build part (empty when absent).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  std::string to_string() const;  // 24.11.0, 1.0.0-rc.1+b5
  bool operator==(const SemVer&) const = default;
};

enum class NodeRuntimeSource : std::uint8_t { Bundled, Managed };
const char* source_text(NodeRuntimeSource source);  // "bundled", "managed"

enum class NodeTool : std::uint8_t { Node, Npm, Npx };
const char* tool_debug_name(NodeTool tool);  // "Node", "Npm", "Npx"

// One usable Node.js install.
struct ResolvedNodeRuntime {
  std::filesystem::path root;
  SemVer version;
  std::filesystem::path node;
  std::filesystem::path npm_program;
  std::vector<std::string> npm_args;
  std::filesystem::path npx_program;
  std::vector<std::string> npx_args;
  std::vector<std::pair<std::string, std::string>> env;
  NodeRuntimeSource source = NodeRuntimeSource::Managed;

  ResolvedCommand npm_command() const;
  ResolvedCommand npx_command() const;
};

// The command that runs `tool` with `runtime`; node carries no environment
// entries, npm and npx carry all of the runtime's.
ResolvedCommand tool_command(NodeTool tool, const ResolvedNodeRuntime& runtime);

// The error of the managed runtime: one message, displayed as it is. The
// failure kind clients see is read from the message's words (`words`: the
// message with the values it quotes left out: paths, addresses, and outside
// texts other than the download client's error text), never from what it
// quotes.
struct NodeRuntimeError {
  std::string message;
  std::string words;

  const std::string& display() const { return message; }

  // A message that is all our own words.
  static NodeRuntimeError plain(std::string text);
  // The system's text of an input/output error.
  static NodeRuntimeError io_system(std::error_code code);
};

// A value quoted in a message: shown, never classified.
struct Quoted {
  std::string text;
};
Quoted quoted(const std::filesystem::path& path);
Quoted quoted(std::string text);

namespace detail {
struct ErrorPart {
  std::string shown;
  std::string words;
};
inline ErrorPart error_part(const Quoted& q) { return {q.text, {}}; }
inline ErrorPart error_part(const NodeRuntimeError& e) { return {e.message, e.words}; }
inline ErrorPart error_part(const char* own) { return {own, own}; }
inline ErrorPart error_part(const std::string& own) { return {own, own}; }
inline ErrorPart error_part(std::uint64_t n) { return {std::to_string(n), std::to_string(n)}; }
inline ErrorPart error_part(int n) { return {std::to_string(n), std::to_string(n)}; }
NodeRuntimeError format_error(const char* frame, const std::vector<ErrorPart>& parts);
}  // namespace detail

// Fills each "{}" of `frame` with a part: a Quoted value (shown only), a
// nested error (its words kept), own text or a number.
template <class... Parts>
NodeRuntimeError node_error(const char* frame, const Parts&... parts) {
  return detail::format_error(frame, {detail::error_part(parts)...});
}

struct NodeRuntimeProgress {
  std::optional<std::string> message;
  std::optional<std::uint16_t> status_code;
  RuntimeStatusPhase phase = RuntimeStatusPhase::Validating;
  std::optional<RuntimeFailureKind> failure_kind;
};

// Called inline on whichever thread runs the flow; must be usable from any
// thread. Flows take it as an optional borrowed pointer.
using NodeRuntimeProgressReporter = std::function<void(NodeRuntimeProgress)>;

void emit_progress(const NodeRuntimeProgressReporter* reporter, NodeRuntimeProgress progress);
// A record with a message and a phase only.
NodeRuntimeProgress progress_step(std::string message, RuntimeStatusPhase phase);

}  // namespace mirbex::runtime::node_runtime
