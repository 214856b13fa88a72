#include "log.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_config/shell.hpp"
#include "mirbex/engine_tools/workspace_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

namespace {
constexpr std::uint64_t kExecDefaultTimeoutMs = 120000;
constexpr std::uint64_t kExecMaxTimeoutMs = 600000;
// Per stream. The model sees the head and tail of far less; a command that
// prints without end is stopped here instead of at its time limit.
constexpr std::size_t kExecOutputCap = std::size_t{16} << 20;
// Whatever a command leaves running ends with it, so that an agent never
// takes a program for started that is already gone.
constexpr std::string_view kLeftoversEnded =
    "NOTE: the command left programs running in the background; they were ended with it.";
}  // namespace

std::string ExecCommandTool::description() const {
  return args::lines(
      {"Executes a shell command and returns its output.", "",
       "IMPORTANT: Do NOT use ExecCommand when a dedicated tool is available:",
       "- File search: use Glob (not find or ls)", "- Content search: use Grep (not grep or rg)",
       "- Read files: use Read (not cat, head, or tail)", "- Edit files: use Edit (not sed or awk)",
       "- Write files: use Write (not echo or cat with heredoc)", "", "# Instructions",
       "- Use absolute paths to avoid working directory confusion.",
       "- When issuing multiple independent commands, make parallel tool calls instead of chaining them. Use "
       "`&&` "
       "only when commands depend on each other.",
       "- You may specify an optional timeout in milliseconds (default 120000, max 600000).",
       "- Programs the command starts in the background (`server &`, nohup) end when the command does; a "
       "program that must keep running cannot be started here.",
       "", "# Git safety", "- Never force push, reset --hard, or use --no-verify unless explicitly asked.",
       "- Prefer creating new commits over amending existing ones."});
}

Json ExecCommandTool::input_schema() const {
  return args::object_schema(
      {{"cmd", "string", "The command to execute"},
       {"shell", "string",
        "Optional shell override: auto, powershell, pwsh, cmd, bash, zsh, sh, or an executable path"},
       {"timeout", "integer", "Timeout in milliseconds (default 120000, max 600000)"}},
      {"cmd"});
}

std::string ExecCommandTool::describe(const Json& input) const {
  const std::string* cmd = args::string_arg(input, "cmd");
  return "Execute: " + (cmd != nullptr ? common::text::truncate_utf8(*cmd, 80) : std::string());
}

boost::asio::awaitable<ToolOutput> ExecCommandTool::execute(Json input) const {
  const std::string* cmd = args::string_arg(input, "cmd");
  if (cmd == nullptr) co_return ToolOutput::failure(args::missing("cmd"));
  const std::string* shell_arg = args::string_arg(input, "shell");
  auto shell = engine_config::resolve_shell(shell_arg != nullptr ? std::optional<std::string_view>(*shell_arg)
                                                                 : std::nullopt);
  if (!shell.has_value()) co_return ToolOutput::failure("Invalid shell: " + shell.error().message());
  logger()->info("ExecCommandTool executing cwd={} shell_kind={} shell_path={}", cwd_.string(),
                 engine_config::shell_kind_name(shell->kind), shell->path);
  const std::uint64_t timeout_ms =
      std::min(args::count_arg(input, "timeout").value_or(kExecDefaultTimeoutMs), kExecMaxTimeoutMs);

  // Standard input is /dev/null; the time limit, or a cancelled turn, kills
  // the command's whole process group. A cancelled call ends as cancelled,
  // with no answer.
  common::ChildCommand child = engine_config::shell_command_builder(*shell, *cmd, false);
  child.cwd = cwd_.string();
  child.output_cap = kExecOutputCap;
  auto result = co_await common::run_captured(std::move(child), std::chrono::milliseconds(timeout_ms));
  if (!result.has_value()) {
    if (result.error().kind == common::ChildError::Kind::Cancelled) common::throw_cancelled();
    if (result.error().kind == common::ChildError::Kind::TimedOut) {
      co_return ToolOutput::failure("Command timed out after " + std::to_string(timeout_ms) + "ms");
    }
    if (result.error().kind == common::ChildError::Kind::OutputTooLarge) {
      const auto& kept = result.error().captured;
      co_return ToolOutput::failure("Command stopped: its " + result.error().message + "\nSTDOUT:\n" +
                                    common::text::utf8_lossy(kept.stdout_bytes) + "\nSTDERR:\n" +
                                    common::text::utf8_lossy(kept.stderr_bytes));
    }
    co_return ToolOutput::failure("Failed to execute command: " + result.error().message);
  }
  const int code = result->exit_status.value_or(-1);
  std::string text = "Exit code: " + std::to_string(code) + "\nSTDOUT:\n" +
                     common::text::utf8_lossy(result->stdout_bytes) + "\nSTDERR:\n" +
                     common::text::utf8_lossy(result->stderr_bytes);
  if (result->ended_leftovers) text += "\n" + std::string(kLeftoversEnded);
  co_return ToolOutput{std::move(text), code != 0};
}

}  // namespace mirbex::engine_tools
