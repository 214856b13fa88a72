/*
 * Runs real shell scripts as lifecycle hooks in temporary folders and checks the returned error,
 * the log lines and what the scripts leave on disk. Tests of single hooks go through run_hook,
 * which drives execute_hook to its end and hands back its result. Scripts report through files
 * such as env.txt in the extension folder, so a test reads these only after the hook has returned.
 * The last test passes a whole list of extensions to run_deactivation_hooks instead.
 */
#include "mirbex/extension/lifecycle.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "ext_fixture.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/process.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace mirbex::extension {
namespace {

using common::testing::LogCapture;
using common::testing::run_to_end;
using common::testing::ScopedEnv;
using common::testing::TempDir;
using namespace std::chrono_literals;

// Blocks until the hook has ended. The extension name is fixed to demo, which the expected error
// texts and log lines rely on; the folder name plays no part in them.
std::expected<void, ExtensionError> run_hook(const std::filesystem::path& folder, const std::string& path,
                                             LifecycleHookKind kind = LifecycleHookKind::Activate,
                                             HookLimits limits = {}) {
  return run_to_end(execute_hook(folder.string(), path, kind, "demo", limits));
}

TEST(LifecycleHooks, OutcomesOfRealScripts) {
  TempDir tmp;
  const auto ext = tmp.path / "demo";
  // own.txt is named without a path, so the script succeeds only when the extension folder is its
  // working directory.
  testing::write_text_file(ext / "ok.sh", "#!/bin/sh\ntest -f own.txt\n", true);
  testing::write_text_file(ext / "own.txt", "x");
  // The words are padded with spaces and a newline on purpose: the error text is expected trimmed,
  // while the log line keeps the output as printed.
  testing::write_text_file(ext / "fail.sh", "#!/bin/sh\nprintf '  some words \\n' >&2\nexit 3\n", true);
  // $$ is the shell itself, so the hook dies by a signal and has no exit code. The message then
  // carries the word signal in place of the number.
  testing::write_text_file(ext / "signal.sh", "#!/bin/sh\necho ended >&2\nkill -TERM $$\n", true);
  // Written without the execute permission. The file exists, so the hook gets as far as the
  // executing log line and fails only when it is started.
  testing::write_text_file(ext / "plain.sh", "#!/bin/sh\nexit 0\n", false);
  LogCapture log("mirbex_extension::lifecycle", spdlog::level::info);

  EXPECT_TRUE(run_hook(ext, "ok.sh").has_value());
  EXPECT_TRUE(log.contains("lifecycle hook completed successfully extension=demo hook=onActivate"));

  auto failed = run_hook(ext, "fail.sh", LifecycleHookKind::Install);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "Lifecycle hook 'onInstall' failed for extension 'demo': exit code 3: some words");
  EXPECT_TRUE(log.contains("exit_code=3 stderr=  some words \n"));

  auto signalled = run_hook(ext, "signal.sh");
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().display(),
            "Lifecycle hook 'onActivate' failed for extension 'demo': exit code signal: ended");

  // Dropped because ok.sh logged the same executing line, which would satisfy the check below
  // without this run.
  log.clear();
  auto not_executable = run_hook(ext, "plain.sh");
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error().kind(), ExtensionError::Kind::HookFailed);
  EXPECT_NE(not_executable.error().display().find("Permission denied"), std::string::npos);
  EXPECT_TRUE(log.contains("executing lifecycle hook extension=demo hook=onActivate"));

  log.clear();
  auto missing = run_hook(ext, "nope.sh");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Lifecycle hook script not found: " + (ext / "nope.sh").string());
  EXPECT_TRUE(log.contains("lifecycle hook script not found, skipping"));
  // A missing script is noticed before a start is tried. The log calls it skipped, but the caller
  // still gets an error.
  EXPECT_FALSE(log.contains("executing lifecycle hook"));
}

TEST(LifecycleHooks, NothingRunsOutsideTheExtensionFolder) {
  TempDir tmp;
  const auto ext = tmp.path / "demo";
  const auto marker = tmp.path / "ran";
  // The script would create the marker if it ever ran. An error result alone would not show that
  // nothing was executed.
  testing::write_text_file(tmp.path / "outside.sh", "#!/bin/sh\ntouch " + marker.string() + "\n", true);
  std::filesystem::create_directories(ext / "sub");
  std::filesystem::create_symlink(tmp.path / "outside.sh", ext / "link.sh");
  testing::write_text_file(ext / "inner.sh", "#!/bin/sh\nexit 0\n", true);
  std::filesystem::create_symlink(ext / "inner.sh", ext / "sub/inner-link.sh");

  // Covers climbing out with .., an absolute path, a link whose target lies outside, a subfolder
  // and the extension folder itself. The last two stay inside but are not scripts.
  for (const std::string& path : {std::string("../outside.sh"), (tmp.path / "outside.sh").string(),
                                 std::string("link.sh"), std::string("sub"), std::string(".")}) {
    auto result = run_hook(ext, path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind(), ExtensionError::Kind::HookFailed) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A link that stays inside the folder runs.
  EXPECT_TRUE(run_hook(ext, "sub/inner-link.sh").has_value());
}

TEST(LifecycleHooks, AHookPastItsLimitIsKilledWithItsGrandchildren) {
  TempDir tmp;
  const auto ext = tmp.path / "demo";
  // Neither the hook nor its grandchild ends by itself while the test runs:
  // the run returning at all shows that the limit ended them.
  testing::write_text_file(ext / "slow.sh", "#!/bin/sh\nsleep 3600 &\necho $! > grandchild.pid\nsleep 3600\n",
                           true);
  LogCapture log("mirbex_extension::lifecycle", spdlog::level::warn);
  HookLimits limits;
  // The limit must leave the shell time to write grandchild.pid, which is read below. The messages
  // give it in seconds: 1000ms becomes 1s.
  limits.activate = 1000ms;
  auto result = run_hook(ext, "slow.sh", LifecycleHookKind::Activate, limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Lifecycle hook 'onActivate' timed out after 1s for extension 'demo'");
  EXPECT_TRUE(log.contains("lifecycle hook timed out extension=demo hook=onActivate timeout_secs=1"));
  const std::string pid_text = testing::read_text_file(ext / "grandchild.pid");
  // stoi throws on empty text, so the test stops here if the script never wrote the pid.
  ASSERT_FALSE(pid_text.empty());
  // Killing only the shell would leave the background sleep running for an hour, so the test waits
  // for that process to vanish as well.
  EXPECT_TRUE(common::testing::wait_process_gone(static_cast<pid_t>(std::stoi(pid_text))));
}

// A hook printing without end, on either stream, under the default limits:
// it ends at the output cap, as a failure of its own (not the time limit's),
// and neither it nor its grandchild is left running.
TEST(LifecycleHooks, AHookPrintingWithoutEndIsKilledAtTheOutputCap) {
  for (const std::string redirect : {"", " >&2"}) {
    TempDir tmp;
    const auto ext = tmp.path / "demo";
    // The shell writes the pid of its background child and then its own, before the flood begins.
    // The stream below reads them in the same order.
    testing::write_text_file(
        ext / "loud.sh", "#!/bin/sh\nsleep 3600 &\necho $! $$ > family.pid\nyes endless" + redirect + "\n",
        true);
    LogCapture log("mirbex_extension::lifecycle", spdlog::level::warn);
    auto result = run_hook(ext, "loud.sh", LifecycleHookKind::Activate);
    ASSERT_FALSE(result.has_value()) << redirect;
    // 4194304 bytes are 4 MiB, or 4 times 1024 times 1024.
    EXPECT_EQ(result.error().display(),
              "Lifecycle hook 'onActivate' failed for extension 'demo': output passed 4194304 bytes");
    EXPECT_TRUE(
        log.contains("lifecycle hook output too large extension=demo hook=onActivate cap_bytes=4194304"));
    EXPECT_FALSE(log.contains("timed out"));
    std::istringstream pids(testing::read_text_file(ext / "family.pid"));
    pid_t grandchild = 0;
    pid_t hook = 0;
    ASSERT_TRUE(pids >> grandchild >> hook);
    EXPECT_TRUE(common::testing::wait_process_gone(grandchild)) << redirect;
    EXPECT_TRUE(common::testing::wait_process_gone(hook)) << redirect;
  }
}

TEST(LifecycleHooks, CleanEnvironmentWithoutTheServersSecrets) {
  TempDir tmp;
  ScopedEnv env;
  env.set("JWT_SECRET", "do-not-leak");
  env.set("NODE_OPTIONS", "--inspect");
  env.set("EXT_HOOK_VISIBLE", "yes");
  const auto ext = tmp.path / "demo";
  testing::write_text_file(ext / "env.sh", "#!/bin/sh\nenv > env.txt\n", true);
  ASSERT_TRUE(run_hook(ext, "env.sh").has_value());
  // The secret is searched by its value, so it would be found under another variable name too.
  // EXT_HOOK_VISIBLE must come through, which shows that the environment is filtered and not
  // emptied. NO_COLOR and TERM are expected with these values although the test never sets them.
  const std::string seen = testing::read_text_file(ext / "env.txt");
  EXPECT_EQ(seen.find("do-not-leak"), std::string::npos);
  EXPECT_EQ(seen.find("NODE_OPTIONS"), std::string::npos);
  EXPECT_NE(seen.find("NO_COLOR=1"), std::string::npos);
  EXPECT_NE(seen.find("TERM=dumb"), std::string::npos);
  EXPECT_NE(seen.find("EXT_HOOK_VISIBLE=yes"), std::string::npos);
}

TEST(LifecycleHooks, HookPaths) {
  // An empty path counts as no hook, just like an absent one.
  LifecycleHooks hooks{"", std::nullopt, "a.sh", "d.sh"};
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHookKind::Install), std::nullopt);
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHookKind::Uninstall), std::nullopt);
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHookKind::Activate), "a.sh");
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHookKind::Deactivate), "d.sh");
}

TEST(LifecycleHooks, DeactivationPassGoesOnAfterAFailure) {
  TempDir tmp;
  LogCapture log("mirbex_extension::registry", spdlog::level::warn);
  std::vector<LoadedExtension> list;
  // The failing hook comes first, so second proves that the pass went on. The script of disabled
  // would work if it were run; its missing file shows that it was left out.
  for (const char* name : {"first", "disabled", "second"}) {
    LoadedExtension e;
    e.manifest.name = name;
    e.directory = (tmp.path / name).string();
    e.state.enabled = std::string_view(name) != "disabled";
    e.manifest.lifecycle = LifecycleHooks{std::nullopt, std::nullopt, std::nullopt, "off.sh"};
    // Both ran files are created relative to the working directory, so each lands in the folder of
    // its own extension.
    testing::write_text_file(
        tmp.path / name / "off.sh",
        std::string_view(name) == "first" ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\ntouch ran\n", true);
    list.push_back(std::move(e));
  }
  run_to_end(run_deactivation_hooks(list, HookLimits{}));
  EXPECT_EQ(log.count("onDeactivate hook failed during hot reload extension=first"), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp.path / "second/ran"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "disabled/ran"));
}

}  // namespace
}  // namespace mirbex::extension
