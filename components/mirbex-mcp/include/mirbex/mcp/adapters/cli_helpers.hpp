#pragma once
// What the agent-tool adapters share: running a tool's command under a time
// limit, reading its listing output, and reading and rewriting its
// configuration files.
//
// A command runs with standard input empty, NO_COLOR=1 and TERM=dumb, in a
// process group of its own. A run that passes its limit, or prints more than
// kCliOutputLimit bytes on one stream, is killed with its whole group. Its
// command line and output reach error texts (and so logs) with the secret
// values handed in, and the argument secrets known by name, masked.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/mcp/adapter.hpp"
#include "mirbex/mcp/error.hpp"

namespace mirbex::mcp::adapters {

inline constexpr std::chrono::seconds kListLimit{30};     // a listing or configuration-path command
inline constexpr std::chrono::seconds kChangeLimit{5};    // each add or remove command
inline constexpr std::size_t kCliOutputLimit = 8 << 20;   // bytes per output stream
inline constexpr std::size_t kConfigFileLimit = 8 << 20;  // bytes of a tool's configuration file

struct CliOutput {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced
  std::string stderr_text;
};

// Values that must not reach an error text in clear.
using Secrets = std::vector<std::string>;

// The secrets of a transport: environment and header values, the URL's
// password and sensitive query values, and the argument secrets.
Secrets secrets_of(const McpServerTransport& transport);

// Both streams whatever the exit status. AgentOperation "`prog` failed to
// start: {os error}", "`prog args` timed out after {n}s" or "`prog args`
// printed more than 8 MiB".
boost::asio::awaitable<McpResult<CliOutput>> run_cli(std::string program, std::vector<std::string> args,
                                                     std::chrono::milliseconds limit, Secrets secrets = {});
// The standard output of a run that exits with code 0; otherwise
// AgentOperation "`prog args` exited with {status}: {stderr, else stdout}".
boost::asio::awaitable<McpResult<std::string>> run_cli_strict(std::string program,
                                                              std::vector<std::string> args,
                                                              std::chrono::milliseconds limit,
                                                              Secrets secrets = {});

// The text without terminal control sequences (ESC "[" ... final letter,
// "@" or "~"; a lone ESC).
std::string strip_ansi(std::string_view text);
// The status without leading markers (white space, "!*-:[]" and the bullets
// and check marks tools print).
std::string normalize_detection_status(std::string_view text);
// "✓ name: target (kind) - status" lines, one server each ("✗" and "○"
// mark servers that are not connected); other lines are skipped.
std::vector<DetectedServer> parse_standard_list_output(std::string_view output);
// The servers of a standard listing on the standard output, or, when it has
// none, on the standard error (where some versions of the tools print it).
std::vector<DetectedServer> parse_standard_listing(const CliOutput& output);
// flag, "key=value" for each entry.
std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env, std::string_view flag);

// The output split into lines at line feeds (a CR before it dropped), each
// trimmed of white space.
std::vector<std::string_view> trimmed_lines(std::string_view text);
// True when the lower-cased output says that a removal happened
// ("removed", and when `or_not_found` also "not found").
bool reports_removal(std::string_view output, bool or_not_found);

// A tool's configuration file: none when it does not exist; its text when it
// is a regular file of at most kConfigFileLimit bytes. A link, anything
// other than a regular file, a longer file and a read failure are errors
// (the reason text). Runs on the blocking pool.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_config_file(
    std::filesystem::path path);
// Replaces the file whole: a temporary file beside it, then a rename (a link
// at the path is replaced, never followed). Creates missing folders when
// `create_dirs`. The error is the reason text; "failed to create dir: ..."
// when a folder cannot be made. Runs on the blocking pool.
struct ConfigWriteError {
  bool creating_dir = false;
  std::string reason;
};
boost::asio::awaitable<std::expected<void, ConfigWriteError>> write_config_file(std::filesystem::path path,
                                                                                std::string text);

// The same with the texts of the adapters that own a file: AgentOperation
// "failed to read {path}: {reason}", "failed to create dir: {reason}" and
// "failed to write {path}: {reason}".
boost::asio::awaitable<McpResult<std::optional<std::string>>> read_tool_file(std::filesystem::path path);
boost::asio::awaitable<McpResult<void>> write_tool_file(std::filesystem::path path, std::string text);

// The members of `object[key]` whose values are strings (none when it is not
// an object).
std::map<std::string, std::string> string_members(const Json& object, std::string_view key);

// Shared shape of the "is installed" check and the not-installed error.
McpError not_installed(std::string_view executable);
McpError agent_operation(std::string text);
bool command_installed(std::string_view executable);

// Pretty JSON as the tools' files are rewritten: two spaces per level,
// members in ascending order, no line feed at the end.
std::string pretty_json(const Json& value);

}  // namespace mirbex::mcp::adapters
