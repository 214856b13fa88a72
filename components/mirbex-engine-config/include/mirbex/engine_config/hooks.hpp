#pragma once
// Hooks: shell commands run around the engine's tool calls. A pre-tool-use
// hook runs after a call was approved and before the tool, and stops the call
// unless it exits with status 0; a post-tool-use hook runs after the tool and
// its output is only logged.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/engine_config/shell.hpp"

namespace mirbex::engine_config {

struct HookDef {
  std::string name;
  std::vector<std::string> tool_match;  // patterns for the tool name; empty: every tool
  std::vector<std::string> file_match;  // patterns for the input's file_path; empty: no condition
  std::string command;                  // with ${NAME} placeholders
  std::uint64_t timeout_ms = 30000;
  bool operator==(const HookDef&) const = default;
};
MIRBEX_RECORD_DECL(HookDef);

struct HooksConfig {
  std::vector<HookDef> pre_tool_use;
  std::vector<HookDef> post_tool_use;
  std::vector<HookDef> stop;
  bool operator==(const HooksConfig&) const = default;
};
MIRBEX_RECORD_DECL(HooksConfig);

struct HookError {
  enum class Kind : std::uint8_t { Blocked, ExecutionFailed, Timeout, UnsafeValue, UnsafeQuoting };
  Kind kind = Kind::ExecutionFailed;
  std::string name;      // Blocked: the hook; UnsafeValue: the placeholder
  std::string text;      // Blocked: the output; ExecutionFailed: the message
  std::uint64_t ms = 0;  // Timeout

  static HookError blocked(std::string hook, std::string output) {
    return {Kind::Blocked, std::move(hook), std::move(output), 0};
  }
  static HookError execution_failed(std::string message) {
    return {Kind::ExecutionFailed, {}, std::move(message), 0};
  }
  static HookError timeout(std::uint64_t ms) { return {Kind::Timeout, {}, {}, ms}; }
  static HookError unsafe_value(std::string placeholder) {
    return {Kind::UnsafeValue, std::move(placeholder), {}, 0};
  }
  static HookError unsafe_quoting() { return {Kind::UnsafeQuoting, {}, {}, 0}; }

  std::string message() const;
  bool operator==(const HookError&) const = default;
};

using HookEnv = std::map<std::string, std::string>;

// Appends the entries of `source` whose name no entry of `target` has yet.
void merge_vec(std::vector<HookDef>& target, const std::vector<HookDef>& source);

// Whether `hook` applies to a call of `tool_name` with `tool_input`.
bool matches_tool(const HookDef& hook, std::string_view tool_name, const nlohmann::json& tool_input);

// TOOL_NAME, TOOL_INPUT and the input's string members file_path, command and
// pattern as TOOL_INPUT_FILE_PATH, TOOL_INPUT_COMMAND, TOOL_INPUT_PATTERN.
HookEnv build_env_vars(std::string_view tool_name, const nlohmann::json& tool_input);

// Rewrites the ${NAME} placeholders of `command` for `kind`: POSIX shells and
// PowerShell get references to the environment variables (never the values);
// cmd gets the values, which must be plain words.
std::expected<std::string, HookError> render_hook_command(std::string_view command, const HookEnv& env,
                                                          ShellKind kind);

struct HookOutput {
  std::string output;  // standard output and standard error joined by a line feed
  bool success = false;
};

// The output cap of a hook command, per stream.
inline constexpr std::size_t kHookOutputCap = std::size_t{4} << 20;

// Runs one command in the machine's default shell under a time limit. A
// command that gives more than kHookOutputCap bytes on a stream is killed
// with its group and ends as ExecutionFailed ("output passed <cap> bytes"). A
// cancelled caller has the command's process group killed and ends with
// Asio's operation_aborted, never with a HookError: a stopped turn reports no
// hook outcome.
boost::asio::awaitable<std::expected<HookOutput, HookError>> run_hook_command(std::string command,
                                                                              HookEnv env, std::string cwd,
                                                                              std::uint64_t timeout_ms);

// The hook set of one engine and the folder its commands run in.
class HookEngine {
 public:
  HookEngine(HooksConfig hooks, std::string cwd) : hooks_(std::move(hooks)), cwd_(std::move(cwd)) {}

  const HooksConfig& hooks() const { return hooks_; }
  const std::string& cwd() const { return cwd_; }

  // Adds the hooks of `other` (a skill's), each list by merge_vec.
  void merge_hooks(const HooksConfig& other);

  // The first failing pre-tool-use hook's error; none when the tool may run.
  // Both runs end with operation_aborted when their caller is cancelled.
  boost::asio::awaitable<std::optional<HookError>> run_pre_tool_use(std::string tool_name,
                                                                    nlohmann::json tool_input) const;
  // One line per post-tool-use hook that printed something or failed.
  boost::asio::awaitable<std::vector<std::string>> run_post_tool_use(std::string tool_name,
                                                                     nlohmann::json tool_input,
                                                                     std::string tool_output) const;

 private:
  HooksConfig hooks_;
  std::string cwd_;
};

}  // namespace mirbex::engine_config
