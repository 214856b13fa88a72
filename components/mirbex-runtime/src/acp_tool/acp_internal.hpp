#pragma once
// Shared pieces of the managed ACP tools' sources: the logger, the values
// tests may replace, error texts with quoted parts, and how a child's end is
// written into a message.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/runtime/acp_tool/types.hpp"

namespace mirbex::runtime::acp_tool_runtime {

inline const common::ComponentLogger acp_tool_logger{"mirbex_runtime::acp_tool_runtime"};

struct Seams {
  std::optional<std::chrono::milliseconds> npm_install_limit;
  std::optional<std::chrono::milliseconds> npm_list_limit;
  std::optional<std::chrono::milliseconds> smoke_limit;
  std::optional<std::chrono::milliseconds> lock_poll;
  std::optional<std::filesystem::path> locked_project_dir;
  std::optional<std::filesystem::path> npm_cache_dir;
};
Seams current_seams();

std::chrono::milliseconds npm_install_limit();
std::chrono::milliseconds npm_list_limit();
std::chrono::milliseconds smoke_limit();
std::chrono::milliseconds lock_poll_interval();

// A part of an error text: shown always, counted among the words only when
// it is the module's own text (not a path or outside output).
using ErrorPart = node_runtime::detail::ErrorPart;
inline ErrorPart own(std::string text) { return {text, text}; }
inline ErrorPart quoted(std::string text) { return {std::move(text), {}}; }
inline ErrorPart quoted(const std::filesystem::path& path) { return {path.string(), {}}; }
inline ErrorPart nested(const ManagedAcpToolError& e) { return {e.message, e.words}; }
// Fills each "{}" of `frame` with the next part.
inline ManagedAcpToolError acp_error(const char* frame, const std::vector<ErrorPart>& parts) {
  auto filled = node_runtime::detail::format_error(frame, parts);
  return {std::move(filled.message), std::move(filled.words)};
}

// The words of a preparation that failed because npm could not reach the
// package registry ("download_failed").
inline constexpr std::string_view kRegistryUnreachable = "the package registry cannot be reached";
bool is_registry_unreachable(const ManagedAcpToolError& error);

// "Some(<code>)" for an exit code, "None" for a signal.
std::string exit_code_text(const common::ChildOutput& out);
// Standard error and output, decoded and trimmed: "<err>; stdout: <out>"
// when both have text, else whichever has text.
std::string failure_detail(const common::ChildOutput& out);

// Whole seconds of a limit, for messages.
std::uint64_t whole_seconds(std::chrono::milliseconds limit);

}  // namespace mirbex::runtime::acp_tool_runtime

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "mirbex/runtime/spawn.hpp"

namespace mirbex::runtime::acp_tool_runtime {

// Runs a prepared child to its end within `limit` and judges it: a time-out
// gives "{label} timed out after {n}s", a failure to start or collect the
// system's text, an unsuccessful end "{label} failed with exit code {code}:
// {detail}", more than kCheckedOutputCap bytes on a stream "{label} stopped:
// output passed {cap} bytes". A cancelled caller is cancelled.
// npm's install log and a smoke load's output: only quoted on failure.
// With `read_failure`, an unsuccessful end whose output it recognises gives
// its error instead, and the output goes to the log only.
inline constexpr std::size_t kCheckedOutputCap = std::size_t{16} << 20;
using FailureReading = std::function<std::optional<ManagedAcpToolError>(const common::ChildOutput&)>;
boost::asio::awaitable<std::expected<void, ManagedAcpToolError>> run_checked(
    spawn::Builder builder, std::string label, std::chrono::milliseconds limit,
    FailureReading read_failure = {});

}  // namespace mirbex::runtime::acp_tool_runtime
