// The PATH of the user's login shell, asked for before the runtime exists.

#include "bootstrap/login_path.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace {

// The signals 1 to 31 (bits 0 to 30) among those a process noted as
// ignored ("SigIgn:" and a hexadecimal mask, from /proc). The C library's
// own real-time signals (32 and 33) are left ignored in every child it
// spawns and are not counted.
std::optional<unsigned long long> ignored_standard_signals(const std::filesystem::path& noted) {
  std::ifstream in(noted);
  std::string label;
  std::string mask;
  if (!(in >> label >> mask) || label != "SigIgn:") return std::nullopt;
  return std::stoull(mask, nullptr, 16) & 0x7FFFFFFFull;
}

// The server ignores SIGPIPE; the login shell it asks must not inherit that
// (nor any other disposition): it notes the signals it ignores and answers
// with a PATH of its own, which comes first.
TEST(LoginShellPath, TheLoginShellSeesDefaultSignalDispositionsAndItsPathComesFirst) {
  mirbex::common::testing::TempDir dir("mirbex-login-path");
  const auto ignored = dir.path / "ignored";
  const auto shell = dir.path / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\n"
                       << "grep '^SigIgn:' /proc/$$/status > '" << ignored.string() << "'\n"
                       << "printf %s /from/login/shell:/usr/bin\n";
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  mirbex::common::testing::ScopedEnv env;
  env.set("SHELL", shell.string());
  env.set("PATH", "/usr/bin:/bin");
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  const std::string path = mirbex::app::enhance_process_path();
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(path, "/from/login/shell:/usr/bin:/bin");
  EXPECT_EQ(ignored_standard_signals(ignored), 0u);
}

}  // namespace
