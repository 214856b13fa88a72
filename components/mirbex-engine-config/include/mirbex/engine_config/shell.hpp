#pragma once
// Which shell runs the engine's command lines, and how it is called: the five
// kinds with their aliases, the machine's default shell, a shell named in the
// configuration ("auto", an alias or a path), the arguments that make each
// kind run one command line, and the system-prompt lines naming the shell.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::engine_config {

enum class ShellKind : std::uint8_t { Bash, Zsh, Sh, PowerShell, Cmd };

// "bash", "zsh", "sh", "powershell", "cmd".
std::string_view shell_kind_name(ShellKind kind);

struct ResolvedShell {
  std::string path;  // the executable
  ShellKind kind = ShellKind::Sh;

  // The arguments that run `command` in this shell.
  std::vector<std::string> derive_exec_args(std::string_view command, bool login) const;
  bool operator==(const ResolvedShell&) const = default;
};

// The [shell] section: `default` names "auto", an alias or a path.
struct ShellConfig {
  std::string default_ = "auto";
  bool operator==(const ShellConfig&) const = default;
};
MIRBEX_RECORD_DECL(ShellConfig);

std::string default_shell_default();  // "auto"

struct ShellError {
  enum class Kind : std::uint8_t { UnsupportedShell, ShellUnavailable, PathUnavailable };
  Kind kind = Kind::UnsupportedShell;
  std::string requested;
  std::string kind_name;  // ShellUnavailable only

  std::string message() const;
  bool operator==(const ShellError&) const = default;
};

// The kind named by an alias (ASCII letters in any case).
std::optional<ShellKind> shell_kind_from_alias(std::string_view name);
// The kind named by a path's file name ("/usr/bin/BASH.exe" is bash).
std::optional<ShellKind> detect_shell_kind(std::string_view path);
// The search-path hit for `program` (when there is one) followed by `fixed`.
std::vector<std::string> candidate_paths(std::string_view program, std::span<const std::string_view> fixed);
// The first existing executable of `kind`, or of the requested path.
std::optional<ResolvedShell> resolve_kind(ShellKind kind, std::optional<std::string_view> requested);
// The shell named by SHELL, else zsh, bash or sh, else "/bin/sh". Never fails.
ResolvedShell default_shell();
std::expected<ResolvedShell, ShellError> resolve_shell(std::optional<std::string_view> requested);
std::expected<ResolvedShell, ShellError> resolve_shell_config(const ShellConfig& config);

// The command that runs `command` in `shell`; the caller adds the working
// folder, environment and time limit.
common::ChildCommand shell_command_builder(const ResolvedShell& shell, std::string_view command, bool login);

// "Default shell: zsh\nShell path: /bin/zsh\nShell syntax: zsh".
std::string render_shell_prompt(const ResolvedShell& shell);

}  // namespace mirbex::engine_config
