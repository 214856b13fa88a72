#include "mirbex/engine_config/shell.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::engine_config {

MIRBEX_RECORD(ShellConfig, field("default", &Self::default_).default_value(default_shell_default()));

namespace {

constexpr std::string_view kBashPaths[] = {"/bin/bash", "/usr/bin/bash"};
constexpr std::string_view kZshPaths[] = {"/bin/zsh"};
constexpr std::string_view kShPaths[] = {"/bin/sh"};
constexpr std::string_view kPwshPaths[] = {"/usr/local/bin/pwsh"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first executable regular file named `program` in a folder of the
// process's search path (the login shell's folders included).
std::optional<std::string> which(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::nullopt;
  return common::find_executable(program, common::search_path());
}

// Components of a path as a path reader counts them: the root, then each
// non-empty part; "." counts only in first place.
std::size_t component_count(std::string_view path) {
  std::size_t count = 0;
  if (!path.empty() && path.front() == '/') ++count;
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::string_view part =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!part.empty() && (part != "." || (first && count == 0))) ++count;
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return count;
}

bool is_bare_name(std::string_view value) {
  return component_count(value) <= 1 && (value.empty() || value.front() != '/') &&
         value.find('\\') == std::string_view::npos;
}

}  // namespace

std::string default_shell_default() { return "auto"; }

std::string_view shell_kind_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "bash";
    case ShellKind::Zsh:
      return "zsh";
    case ShellKind::Sh:
      return "sh";
    case ShellKind::PowerShell:
      return "powershell";
    case ShellKind::Cmd:
      return "cmd";
  }
  return "sh";
}

std::string ShellError::message() const {
  switch (kind) {
    case Kind::UnsupportedShell:
      return fmt::format(
          "unsupported shell '{}'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or a "
          "path to one "
          "of those executables",
          requested);
    case Kind::ShellUnavailable:
      return fmt::format("configured shell '{}' was recognized as {}, but no executable was found", requested,
                         kind_name);
    case Kind::PathUnavailable:
      return fmt::format("configured shell path '{}' does not exist or is not a file", requested);
  }
  return {};
}

std::optional<ShellKind> shell_kind_from_alias(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "bash") return ShellKind::Bash;
  if (lower == "zsh") return ShellKind::Zsh;
  if (lower == "sh") return ShellKind::Sh;
  if (lower == "pwsh" || lower == "powershell") return ShellKind::PowerShell;
  if (lower == "cmd") return ShellKind::Cmd;
  return std::nullopt;
}

std::optional<ShellKind> detect_shell_kind(std::string_view path) {
  const std::string text = common::text::utf8_lossy(path);
  const std::size_t sep = text.find_last_of("/\\");
  std::string name = ascii_lower(sep == std::string::npos ? text : text.substr(sep + 1));
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return shell_kind_from_alias(name);
}

std::vector<std::string> candidate_paths(std::string_view program, std::span<const std::string_view> fixed) {
  std::vector<std::string> out;
  if (auto hit = which(program)) out.push_back(std::move(*hit));
  for (const auto& f : fixed) out.emplace_back(f);
  return out;
}

std::optional<ResolvedShell> resolve_kind(ShellKind kind, std::optional<std::string_view> requested) {
  std::vector<std::string> candidates;
  if (!requested.has_value() || is_bare_name(*requested)) {
    switch (kind) {
      case ShellKind::Bash:
        candidates = candidate_paths("bash", kBashPaths);
        break;
      case ShellKind::Zsh:
        candidates = candidate_paths("zsh", kZshPaths);
        break;
      case ShellKind::Sh:
        candidates = candidate_paths("sh", kShPaths);
        break;
      case ShellKind::PowerShell:
        candidates = candidate_paths("pwsh", kPwshPaths);
        if (requested != "pwsh") {
          for (auto& p : candidate_paths("powershell", {})) candidates.push_back(std::move(p));
        }
        break;
      case ShellKind::Cmd:
        candidates = candidate_paths("cmd", {});
        break;
    }
  } else {
    candidates.emplace_back(*requested);
  }
  for (auto& c : candidates) {
    if (component_count(c) == 1 || is_regular_file(c)) return ResolvedShell{std::move(c), kind};
  }
  return std::nullopt;
}

ResolvedShell default_shell() {
  std::optional<ResolvedShell> found;
  if (const char* env = std::getenv("SHELL"); env != nullptr) {
    if (const auto kind = detect_shell_kind(env)) found = resolve_kind(*kind, std::nullopt);
  }
  for (const ShellKind kind : {ShellKind::Zsh, ShellKind::Bash, ShellKind::Sh}) {
    if (found.has_value()) break;
    found = resolve_kind(kind, std::nullopt);
  }
  ResolvedShell shell = found.value_or(ResolvedShell{"/bin/sh", ShellKind::Sh});
  logger()->debug("resolved default shell shell_path={} shell_kind={}", shell.path,
                  shell_kind_name(shell.kind));
  return shell;
}

std::expected<ResolvedShell, ShellError> resolve_shell(std::optional<std::string_view> requested) {
  const std::string_view value =
      requested.has_value() ? common::trim_white_space(*requested) : std::string_view();
  if (value.empty() || ascii_lower(value) == "auto") return default_shell();
  if (const auto kind = shell_kind_from_alias(value)) {
    if (auto found = resolve_kind(*kind, value)) return std::move(*found);
    logger()->warn("configured shell executable was not found requested_shell={} shell_kind={}", value,
                   shell_kind_name(*kind));
    return std::unexpected(ShellError{ShellError::Kind::ShellUnavailable, std::string(value),
                                      std::string(shell_kind_name(*kind))});
  }
  if (is_bare_name(value))
    return std::unexpected(ShellError{ShellError::Kind::UnsupportedShell, std::string(value), {}});
  const auto kind = detect_shell_kind(value);
  if (!kind.has_value())
    return std::unexpected(ShellError{ShellError::Kind::UnsupportedShell, std::string(value), {}});
  if (!is_regular_file(std::string(value))) {
    return std::unexpected(ShellError{ShellError::Kind::PathUnavailable, std::string(value), {}});
  }
  return ResolvedShell{std::string(value), *kind};
}

std::expected<ResolvedShell, ShellError> resolve_shell_config(const ShellConfig& config) {
  auto shell = resolve_shell(config.default_);
  if (shell.has_value()) {
    logger()->info("resolved configured shell shell_path={} shell_kind={}", shell->path,
                   shell_kind_name(shell->kind));
  }
  return shell;
}

std::vector<std::string> ResolvedShell::derive_exec_args(std::string_view command, bool login) const {
  switch (kind) {
    case ShellKind::Bash:
    case ShellKind::Zsh:
    case ShellKind::Sh:
      return {login ? "-lc" : "-c", std::string(command)};
    case ShellKind::PowerShell: {
      std::string script = "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}\n";
      script.append(command);
      if (login) return {"-Command", std::move(script)};
      return {"-NoProfile", "-Command", std::move(script)};
    }
    case ShellKind::Cmd:
      return {"/C", std::string(command)};
  }
  return {};
}

common::ChildCommand shell_command_builder(const ResolvedShell& shell, std::string_view command, bool login) {
  common::ChildCommand out;
  out.program = shell.path;
  out.args = shell.derive_exec_args(command, login);
  return out;
}

std::string render_shell_prompt(const ResolvedShell& shell) {
  const std::string_view name = shell_kind_name(shell.kind);
  return fmt::format("Default shell: {}\nShell path: {}\nShell syntax: {}", name,
                     common::text::utf8_lossy(shell.path), name);
}

}  // namespace mirbex::engine_config
