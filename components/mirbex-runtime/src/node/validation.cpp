// The layout of a Node.js install folder and its validation by running its
// programs for their versions.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mirbex/common/child_process.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/spawn.hpp"
#include "node_internal.hpp"

namespace mirbex::runtime::node_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Keeps "no search path" apart from an empty one: nullopt comes back only when PATH is unset and
// search_path() has nothing either.
std::optional<std::string> process_path_text() {
  if (std::getenv("PATH") == nullptr && common::search_path().empty()) return std::nullopt;
  return common::search_path();
}

std::expected<void, std::error_code> write_empty(const fs::path& path) {
  // O_TRUNC empties a file that already exists, so anything written to it since the last call is
  // lost.
  auto opened = common::open_private_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(opened.error().code());
  return {};
}

std::string exit_display(const common::ChildOutput& out) {
  if (out.exit_status) return fmt::format("exit status: {}", *out.exit_status);
  if (out.signal) return fmt::format("signal: {} ({})", *out.signal, ::strsignal(*out.signal));
  return "unknown exit status";
}

// How the program's run ended, after its name. A reaper killed from outside
// ends the program with it: that is said, not as the program's own end.
std::string end_display(const common::ChildOutput& out) {
  // With the reaper lost, an exit status or signal is added in brackets only if one was recorded;
  // otherwise exit_display would end the message with "unknown exit status".
  if (!out.reaper_lost) return "exited with " + exit_display(out);
  if (!out.exit_status && !out.signal) return "ended when its reaper was killed";
  return fmt::format("ended when its reaper was killed ({})", exit_display(out));
}

}  // namespace

namespace managed {

// Checks the install's layout, prepares its npm folders and settings files, and describes how to
// run its three programs. It starts no program and leaves runtime.version unset; validate_runtime
// fills that in. The folders and blank files are written before the programs are looked for, so a
// failed call may already have changed the root.
std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root_with_path(
    const fs::path& root, NodeRuntimeSource source, const std::optional<std::string>& inherited_path) {
  // Must come before the folders are made, or creating root/cache could bring a missing root into
  // being and hide that nothing is installed.
  if (!is_folder(root))
    return std::unexpected(node_error("managed node runtime directory missing: {}", quoted(root)));
  for (const auto& folder : {root / "cache", root / "tools" / "global", root / "tools" / "global" / "bin"}) {
    if (auto made = common::create_private_directories(folder); !made)
      return std::unexpected(NodeRuntimeError::io_system(made.error().code()));
  }
  for (const auto& file : {root / "blank_user_npmrc", root / "blank_global_npmrc"}) {
    if (auto written = write_empty(file); !written)
      return std::unexpected(NodeRuntimeError::io_system(written.error()));
  }
  ResolvedNodeRuntime runtime;
  runtime.root = root;
  runtime.source = source;
  runtime.node = root / "bin" / "node";
  if (!is_file(runtime.node))
    return std::unexpected(node_error("managed node executable missing: {}", quoted(runtime.node)));
  const fs::path scripts = root / "lib" / "node_modules" / "npm" / "bin";
  struct Entry {
    const char* name;
    const char* script;
    fs::path* program;
    std::vector<std::string>* args;
    const char* missing;
  };
  // Each entry points at the fields of `runtime` it fills, so one loop body serves npm and npx,
  // and npm's failure is reported first.
  for (const auto& e : {Entry{"npm", "npm-cli.js", &runtime.npm_program, &runtime.npm_args,
                              "managed npm entrypoint missing under {}"},
                        Entry{"npx", "npx-cli.js", &runtime.npx_program, &runtime.npx_args,
                              "managed npx entrypoint missing under {}"}}) {
    // is_file follows links, so a dangling bin/npm falls through to the script under lib.
    if (is_file(root / "bin" / e.name)) {
      *e.program = root / "bin" / e.name;
    } else if (is_file(scripts / e.script)) {
      *e.program = runtime.node;
      // The script becomes the first argument of node, so the command reads "root/bin/node
      // .../npm-cli.js" and later arguments follow it.
      e.args->push_back((scripts / e.script).string());
    } else {
      return std::unexpected(node_error(e.missing, quoted(root)));
    }
  }
  const std::string own[] = {(root / "bin").string(), (root / "tools" / "global" / "bin").string()};
  for (const auto& part : own) {
    // PATH has no way to escape a colon: a root "/data/a:b" would be read as the two folders
    // "/data/a" and "b/bin". The inherited text is not checked, as it is already a list.
    if (part.find(':') != std::string::npos)
      return std::unexpected(
          NodeRuntimeError::plain("failed to build PATH: path segment contains separator `:`"));
  }
  // The install's own folders come first, so a script that looks up "node" through PATH gets this
  // install's node before one of the system's. Programs that npm installs globally are found next.
  std::string path_value = own[0] + ":" + own[1];
  if (inherited_path) path_value += ":" + *inherited_path;
  // npm reads npm_config_* variables as settings. The two blank files take the place of the user's
  // and the machine's npmrc, and the cache and global prefix stay inside the root.
  runtime.env = {{"PATH", path_value},
                 {"npm_config_cache", (root / "cache").string()},
                 {"npm_config_userconfig", (root / "blank_user_npmrc").string()},
                 {"npm_config_globalconfig", (root / "blank_global_npmrc").string()},
                 {"npm_config_prefix", (root / "tools" / "global").string()}};
  return runtime;
}

std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root(const fs::path& root,
                                                                       NodeRuntimeSource source) {
  return runtime_from_root_with_path(root, source, process_path_text());
}

// `root` is taken by value because the coroutine uses it after suspending. `reporter` is only a
// pointer and is used again after the last await, so the caller must keep it alive until the
// result is there.
asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_managed_runtime(
    fs::path root, const NodeRuntimeProgressReporter* reporter) {
  emit_progress(reporter,
                progress_step(fmt::format("validating managed Node runtime under {}", root.string()),
                              RuntimeStatusPhase::Validating));
  std::optional<std::string> inherited;
  // With PATH unset and no search path pending, `inherited` stays empty and the programs get only
  // the install's own two folders.
  if (std::getenv("PATH") != nullptr || common::search_path_pending())
    inherited = co_await common::async_search_path();
  auto runtime = runtime_from_root_with_path(root, NodeRuntimeSource::Managed, inherited);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto validated = co_await validate_runtime(std::move(*runtime), kRequiredMajor);
  if (!validated) co_return std::unexpected(validation_error(std::move(validated.error()), reporter));
  co_return std::move(*validated);
}

}  // namespace managed

std::expected<SemVer, NodeRuntimeError> parse_version_output(std::string_view output,
                                                             std::string_view label) {
  // Node prints "v22.1.0" and a newline, npm prints the bare number; both end as plain digits and
  // dots for parse_semver, which accepts neither white space nor a leading "v".
  std::string_view text = common::trim_white_space(output);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto parsed = parse_semver(text);
  if (!parsed)
    return std::unexpected(node_error("{} returned non-semver version output '{}': {}", std::string(label),
                                      quoted(std::string(text)), quoted(parsed.error())));
  return std::move(*parsed);
}

asio::awaitable<std::expected<SemVer, NodeRuntimeError>> command_version(ResolvedCommand command,
                                                                         std::string label) {
  auto builder = spawn::Builder::from_resolved(command);
  builder.stdout_mode(spawn::Stdio::Pipe).stderr_mode(spawn::Stdio::Pipe);
  // Read once, so the limit named in a timeout message is the one the query ran with, even if a
  // test changes the setting meanwhile.
  const auto limit = version_query_limit();
  auto out = co_await spawn::query_version(std::move(builder), limit);
  if (!out) {
    switch (out.error().kind) {
      case spawn::Error::Kind::Cancelled:
        // Cancellation does not become a NodeRuntimeError. This case has no return of its own and
        // relies on throw_cancelled() not coming back.
        common::throw_cancelled();
      case spawn::Error::Kind::TimedOut:
        // Whole seconds only, rounded down: a limit of 1500 ms is reported as "1s".
        co_return std::unexpected(node_error(
            "{} --version timed out after {}s", label,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
      case spawn::Error::Kind::OutputTooLarge:
        co_return std::unexpected(node_error("{} --version stopped: {}", label, out.error().message));
      default:
        co_return std::unexpected(
            node_error("{} failed to start ({}): {}", label, quoted(command.program), out.error().message));
    }
  }
  if (!out->success()) co_return std::unexpected(node_error("{} {}", label, end_display(*out)));
  std::string text = std::move(out->stdout_bytes);
  // Output that is not UTF-8 is handled as empty, so parse_semver refuses it and the raw bytes
  // never reach the error text.
  if (!common::text::is_valid_utf8(text)) text.clear();
  co_return parse_version_output(text, label);
}

// Runs the three programs one after another and stops at the first failure. Node goes first
// because npm and npx run on it: a broken or too old node is then reported as such, not as an npm
// fault.
asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_runtime(
    ResolvedNodeRuntime runtime, std::optional<std::uint64_t> required_major) {
  // Each command and label is named before it is awaited: GCC 12 rule 1
  // (task.hpp).
  ResolvedCommand node_command{runtime.node.string(), {}, {}};
  std::string label = "node";
  auto node_version = co_await command_version(std::move(node_command), std::move(label));
  if (!node_version) co_return std::unexpected(std::move(node_version.error()));
  // Only the major number counts, as a lower bound: with 20 required, 18.19.0 fails while 20.0.0
  // and 22.1.0 pass. Without a required major any version that parses is accepted.
  if (required_major && node_version->major < *required_major)
    co_return std::unexpected(
        node_error("node version {} is below required major {}", node_version->to_string(), *required_major));
  ResolvedCommand npm = runtime.npm_command();
  label = "npm";
  auto npm_version = co_await command_version(std::move(npm), std::move(label));
  if (!npm_version) co_return std::unexpected(std::move(npm_version.error()));
  ResolvedCommand npx = runtime.npx_command();
  label = "npx";
  auto npx_version = co_await command_version(std::move(npx), std::move(label));
  if (!npx_version) co_return std::unexpected(std::move(npx_version.error()));
  // Only node's version is kept; those of npm and npx merely prove that the programs start and
  // answer.
  runtime.version = std::move(*node_version);
  co_return runtime;
}

}  // namespace mirbex::runtime::node_runtime
