#pragma once
// The server's search path, widened once at start-up: the pinned bun's
// folder, the per-user tool folders (~/.bun/bin, ~/.cargo/bin, ~/go/bin,
// ~/.deno/bin, ~/.local/bin, ~/.volta/bin, the bin folders of ~/.nvm's Node
// versions), the inherited PATH in its order, the folders only the user's
// login shell knows, and the bundle's Python.
//
// The login shell may take seconds, so the start-up does not wait for it:
// start_process_path_enhancement (called while the process has one thread)
// defers the search path (mirbex/common/search_path.hpp), starts the shell
// on the blocking pool and goes on. Whoever needs the search path (children,
// command lookups, the agent environment) waits for it, at most about the
// probe's 3 s limit. The environment block is never written: the widened
// text lives in the search path.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::runtime::shell_env {

inline constexpr std::chrono::milliseconds kLoginShellLimit{3000};

// What the merge starts from.
struct PathInputs {
  std::string inherited;                                    // the inherited PATH ("" when unset)
  std::optional<std::string> login;                         // the login shell's PATH
  std::optional<std::filesystem::path> bun_dir;             // the pinned bun's folder
  std::vector<std::filesystem::path> extra_bins;            // per-user tool folders that exist
  std::optional<std::filesystem::path> bundled_python_bin;  // the bundle's Python
};

// The merged folders, first occurrence kept (paths compared component by
// component, so /usr/bin and /usr/bin/ are one), empty entries dropped,
// joined with ":". When a folder holds ":" no usable PATH can be written and
// the inherited PATH is kept.
std::string merge_paths(const PathInputs& inputs);

// Two paths the same component by component ("/usr/bin" and "/usr//bin/").
bool same_path(std::string_view a, std::string_view b);

// The per-user tool folders under `home` that exist, in their order (the
// ~/.nvm version folders in descending byte order of their paths).
std::vector<std::filesystem::path> extra_bin_dirs(const std::optional<std::filesystem::path>& home);

// One run of the login shell `shell` ("-l", "-c", a command printing PATH
// between markers), in the environment `env` (as it is: nothing inherited),
// for at most `limit`; `stop` (polled) abandons it. Every end kills the
// shell's process group. Events go to `events` ("level message fields").
struct LoginShellRequest {
  std::optional<std::string> shell;  // $SHELL
  std::map<std::string, std::string> env;
  std::function<bool()> stop;
  std::chrono::milliseconds limit = kLoginShellLimit;
};
struct LoggedLine {
  int level = 0;  // spdlog::level::level_enum
  std::string text;
};
std::optional<std::string> login_shell_path(const LoginShellRequest& request,
                                            std::vector<LoggedLine>& events);

// The outcome of the start-up widening.
struct Enhancement {
  std::string path;  // the new search path
  bool login = false;
  std::size_t extra_bin_count = 0;
  bool bun_injected = false;
  bool bundled_python = false;
  std::size_t original_len = 0;
  std::vector<LoggedLine> events;  // the probe's and the merge's events, not yet logged
};

// Starts the widening (once per process); call while the process has one
// thread, after the managed-resources mode and the runtime root are set.
// `stop` is polled while the shell runs: when it holds, the shell is killed
// and the inherited folders are kept.
void start_process_path_enhancement(std::function<bool()> stop = {});

// Calls `fn` with the outcome once it is known: at once when it is, else on
// the thread that finishes the probe.
void when_enhanced(std::function<void(const Enhancement&)> fn);

// Logs the outcome's events (target mirbex_runtime::shell_env).
void log_enhancement(const Enhancement& outcome);

// Starts the widening when nobody has, waits for it and gives the new
// search path (for runs that need it at once, such as the subcommands).
std::string enhance_process_path();

// Abandons a probe still running (its shell is killed) and waits for it to
// end; for the end of the process.
void stop_process_path_enhancement();

namespace testing_seam {
// Stops a running probe and forgets the widening and the search path, so
// that a test can start it again (tests only).
void reset();
}  // namespace testing_seam

}  // namespace mirbex::runtime::shell_env
