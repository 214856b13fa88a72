#pragma once
// Inline shell commands of a skill text: a fenced block opened by three
// backticks and "!", or "!`command`" at the start of a line or after a space
// or tab. Their output replaces them before the agent sees the text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

struct ShellMatch {
  std::string pattern;  // the text that the output replaces
  std::string command;  // the command line
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const ShellMatch&) const = default;
};

struct ShellExecutionError {
  std::string pattern;
  std::string message;
  // "Shell command failed for pattern \"...\": ..."
  std::string to_string() const;
  bool operator==(const ShellExecutionError&) const = default;
};

// An inline command may run this long; then its process group is killed.
inline constexpr std::chrono::seconds kInlineCommandTimeout{60};
// Each of standard output and standard error is cut to this many bytes.
inline constexpr std::size_t kInlineOutputLimit = 256 * 1024;

// The commands of `text` in text order; none for MCP skills.
std::vector<ShellMatch> commands_to_run(std::string_view text, LoadedFrom loaded_from);
bool contains_shell_commands(std::string_view text, LoadedFrom loaded_from);
// Output, error (marked by a "[stderr]" line), or both.
std::string format_output(std::string_view out, std::string_view err);

// Runs one command line in the default shell in `cwd` for at most `limit`;
// its output as it replaces the command, or the failure. A cancelled caller
// has the command's group killed and ends with operation_aborted.
boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> run_inline_command(
    std::string command, std::string cwd, std::chrono::milliseconds limit = kInlineCommandTimeout);

}  // namespace mirbex::engine_skills
