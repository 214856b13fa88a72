#include "mirbex/engine_config/shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace mirbex::engine_config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A folder for PATH holding executables of the given names.
std::string fake_bin(const TempDir& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const std::string path = dir.write(std::string("bin/") + name, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_directories(dir.path() / "bin");
  return (dir.path() / "bin").string();
}

std::string resolved(const std::expected<ResolvedShell, ShellError>& r) {
  return r.has_value() ? std::string(shell_kind_name(r->kind)) + " " + r->path
                       : "error: " + r.error().message();
}

TEST(ShellKind, AliasesAndPaths) {
  EXPECT_EQ(shell_kind_from_alias("PwSh"), ShellKind::PowerShell);
  EXPECT_EQ(shell_kind_from_alias("powershell"), ShellKind::PowerShell);
  EXPECT_EQ(shell_kind_from_alias("ZSH"), ShellKind::Zsh);
  EXPECT_EQ(shell_kind_from_alias(""), std::nullopt);
  EXPECT_EQ(shell_kind_from_alias("fish"), std::nullopt);
  EXPECT_EQ(detect_shell_kind("C:\\Tools\\BASH.EXE"), ShellKind::Bash);
  EXPECT_EQ(detect_shell_kind("/usr/local/bin/pwsh"), ShellKind::PowerShell);
  EXPECT_EQ(detect_shell_kind("/bin/"), std::nullopt);
  EXPECT_EQ(detect_shell_kind(".exe"), std::nullopt);
  EXPECT_EQ(detect_shell_kind("/bin/fish"), std::nullopt);
}

TEST(ResolveShell, RequestedValues) {
  TempDir dir;
  const std::string bin = fake_bin(dir, {"powershell", "fish"});
  ScopedEnv env;
  env.set("PATH", bin);
  env.set("SHELL", "/bin/bash");
  ASSERT_TRUE(std::filesystem::exists("/bin/zsh")) << "zsh comes with the setup script";
  const std::string fish = bin + "/fish";
  const struct {
    std::optional<std::string> requested;
    std::string expected;
  } cases[] = {
      {"  ZSH ", "zsh /bin/zsh"},
      {"/bin/zsh", "zsh /bin/zsh"},
      {"powershell", "powershell " + bin + "/powershell"},
      {"PWSH", "powershell " + bin + "/powershell"},
      {"pwsh", "error: configured shell 'pwsh' was recognized as powershell, but no executable was found"},
      {"cmd", "error: configured shell 'cmd' was recognized as cmd, but no executable was found"},
      {"fish",
       "error: unsupported shell 'fish'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or "
       "a path "
       "to one of those executables"},
      {fish,
       "error: unsupported shell '" + fish +
           "'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or a path to one of those "
           "executables"},
      {"/nowhere/zsh", "error: configured shell path '/nowhere/zsh' does not exist or is not a file"},
      {"/bin",
       "error: unsupported shell '/bin'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or "
       "a "
       "path to one of those executables"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved(resolve_shell(c.requested)), c.expected) << c.requested.value_or("-");
  // "auto" in any case, an empty or absent value: the default shell.
  const std::string fallback = resolved(default_shell());
  for (const std::optional<std::string>& auto_value :
       {std::optional<std::string>("AuTo"), std::optional<std::string>(""), std::optional<std::string>(" "),
        std::optional<std::string>()}) {
    EXPECT_EQ(resolved(resolve_shell(auto_value)), fallback);
  }
}

TEST(DefaultShell, FollowsShellThenZshBashSh) {
  TempDir dir;
  const std::string bin = fake_bin(dir, {"bash", "zsh"});
  ScopedEnv env;
  env.set("PATH", bin);
  const struct {
    std::optional<std::string> shell;
    std::string expected;
  } cases[] = {
      // The kind's list, not the variable's own path.
      {"/opt/elsewhere/bash", "bash " + bin + "/bash"},
      {"/usr/bin/fish", "zsh " + bin + "/zsh"},
      {std::nullopt, "zsh " + bin + "/zsh"},
      {"/bin/sh", "sh /bin/sh"},
  };
  for (const auto& c : cases) {
    env.set("SHELL", c.shell);
    EXPECT_EQ(resolved(default_shell()), c.expected) << c.shell.value_or("(unset)");
  }
}

TEST(ResolvedShell, ArgumentsAndPrompt) {
  const std::string script =
      "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}\necho hi";
  EXPECT_EQ((ResolvedShell{"/bin/zsh", ShellKind::Zsh}.derive_exec_args("echo hi", false)),
            (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ((ResolvedShell{"/bin/sh", ShellKind::Sh}.derive_exec_args("echo hi", true)),
            (std::vector<std::string>{"-lc", "echo hi"}));
  EXPECT_EQ((ResolvedShell{"pwsh", ShellKind::PowerShell}.derive_exec_args("echo hi", false)),
            (std::vector<std::string>{"-NoProfile", "-Command", script}));
  EXPECT_EQ((ResolvedShell{"pwsh", ShellKind::PowerShell}.derive_exec_args("echo hi", true)),
            (std::vector<std::string>{"-Command", script}));
  EXPECT_EQ((ResolvedShell{"cmd", ShellKind::Cmd}.derive_exec_args("dir", true)),
            (std::vector<std::string>{"/C", "dir"}));
  const common::ChildCommand cmd = shell_command_builder({"/bin/bash", ShellKind::Bash}, "ls", false);
  EXPECT_EQ(cmd.program, "/bin/bash");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "ls"}));
  EXPECT_EQ(render_shell_prompt({"/bin/zsh", ShellKind::Zsh}),
            "Default shell: zsh\nShell path: /bin/zsh\nShell syntax: zsh");
}

}  // namespace
}  // namespace mirbex::engine_config
