// The checks that run Node.js and npm on an installation: the smoke load of
// the package and npm's dependency tree.

#include <fmt/format.h>

#include "acp_internal.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"

namespace mirbex::runtime::acp_tool_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The module to import, as package.json gives it, with any leading "./" kept. "exports" is asked
// before "main": a string counts as it stands, and an object counts through its "." key, where
// "import" goes before "default". Only non-empty strings are taken, so nested condition objects or
// an "exports" with just "./sub" fall through to "main".
std::optional<std::string> module_entry(const InstalledPackageJson& package) {
  auto non_empty = [](const Json& v) -> std::optional<std::string> {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
  };
  const Json& exports = package.exports;
  if (exports.is_object()) {
    if (auto dot = exports.find("."); dot != exports.end()) {
      if (auto s = non_empty(*dot)) return s;
      if (dot->is_object()) {
        for (const char* condition : {"import", "default"})
          if (auto it = dot->find(condition); it != dot->end())
            if (auto s = non_empty(*it)) return s;
      }
    }
  } else if (auto s = non_empty(exports)) {
    return s;
  }
  if (package.main && !package.main->empty()) return package.main;
  return std::nullopt;
}

std::string_view without_dot_slash(std::string_view entry) {
  if (entry.starts_with("./")) entry.remove_prefix(2);
  return entry;
}

}  // namespace

// Chooses between importing the package and only parsing its command. Import runs a module's
// top-level code, so a module that is also the bin entry would start the tool itself. With main
// "./dist/index.js" and bin "dist/index.js" the two match once "./" is dropped, and the result is
// a SmokeScript.
SmokeTarget resolve_package_smoke_target(const fs::path& folder, const InstalledPackageJson& package) {
  const auto bin = resolve_package_bin_entry(package.name, package.bin);
  const fs::path package_folder = package_root(folder, package.name);
  if (const auto module = module_entry(package)) {
    if (!bin || without_dot_slash(*module) != without_dot_slash(*bin))
      return SmokeModule{package_folder / *module};
    return SmokeScript{package_folder / *bin};
  }
  if (bin) return SmokeScript{package_folder / *bin};
  // Reached only when there is neither a module nor a bin entry, so `bin` holds an error here.
  return SmokeInvalid{bin.error()};
}

asio::awaitable<std::expected<void, ManagedAcpToolError>> run_checked(spawn::Builder builder,
                                                                      std::string label,
                                                                      std::chrono::milliseconds limit,
                                                                      FailureReading read_failure) {
  // Both streams are piped because the failure paths below quote what the program printed.
  builder.stdout_mode(spawn::Stdio::Pipe).stderr_mode(spawn::Stdio::Pipe).output_cap(kCheckedOutputCap);
  std::expected<spawn::Output, spawn::Error> out;
  out = co_await builder.output_within(limit);
  if (!out) {
    switch (out.error().kind) {
      case spawn::Error::Kind::Cancelled:
        // Cancellation leaves as an exception, so no caller takes it for a failed check. The case
        // has no break and relies on this call not returning.
        common::throw_cancelled();
      case spawn::Error::Kind::TimedOut:
        co_return std::unexpected(
            acp_error("{} timed out after {}s", {own(label), own(std::to_string(whole_seconds(limit)))}));
      case spawn::Error::Kind::OutputTooLarge:
        co_return std::unexpected(acp_error("{} stopped: {}", {own(label), own(out.error().message)}));
      default:
        // The program is named: a launch that fails says what it tried.
        co_return std::unexpected(
            acp_error("{} failed: cannot start {}: {}",
                      {own(label), quoted(builder.command().program), own(out.error().message)}));
    }
  }
  if (out->success()) co_return std::expected<void, ManagedAcpToolError>{};
  // An empty `read_failure` is allowed, and both checks below pass none. When given, it may also
  // decline, and the general exit code message is used.
  if (read_failure) {
    if (auto known = read_failure(*out)) {
      acp_tool_logger()->warn("{} failed exit_code={} error={} output={}", label, exit_code_text(*out),
                              known->message, failure_detail(*out));
      // Moved only after the log line above has read its message.
      co_return std::unexpected(std::move(*known));
    }
  }
  co_return std::unexpected(acp_error("{} failed with exit code {}: {}",
                                      {own(label), own(exit_code_text(*out)), quoted(failure_detail(*out))}));
}

// Parameters are taken by value, since the coroutine's frame must own them across the wait. An
// unreadable package.json or an invalid target ends the check before Node.js is started.
asio::awaitable<std::expected<void, ManagedAcpToolError>> validate_package_smoke(
    ManagedAcpTool tool, fs::path folder, ResolvedNodeRuntime runtime) {
  auto package = read_installed_package_json(package_json_path(folder, npm_package(tool)));
  if (!package) co_return std::unexpected(std::move(package.error()));
  const SmokeTarget target = resolve_package_smoke_target(folder, *package);
  if (const auto* invalid = std::get_if<SmokeInvalid>(&target))
    co_return std::unexpected(ManagedAcpToolError::plain(invalid->message));
  auto builder = spawn::Builder::clean_cli(runtime.node.string());
  builder.current_dir(folder.string());
  if (const auto* script = std::get_if<SmokeScript>(&target)) {
    // Node's --check parses the script without running it.
    builder.arg("--check").arg(script->path.string());
  } else {
    // After -e, process.argv[1] is the first extra argument, here the module path added below.
    // pathToFileURL makes it a URL that import accepts, also for paths with spaces or a Windows
    // drive letter.
    builder.args(
        {"--input-type=module", "-e",
         "import { pathToFileURL } from 'node:url'; await import(pathToFileURL(process.argv[1]).href);"});
    builder.arg(std::get<SmokeModule>(target).path.string());
  }
  const std::string label = fmt::format("smoke test for managed {} package", display_name(tool));
  co_return co_await run_checked(std::move(builder), label, smoke_limit());
}

// npm ls exits with an error when a dependency is missing or does not fit its range, and
// run_checked turns that into the failure. --all walks the whole depth, and --omit=dev leaves out
// development packages.
asio::awaitable<std::expected<void, ManagedAcpToolError>> validate_dependency_tree(
    ManagedAcpTool tool, fs::path folder, fs::path npm_cache, ResolvedNodeRuntime runtime) {
  const ResolvedCommand npm = runtime.npm_command();
  auto builder = spawn::Builder::from_resolved(npm);
  builder.current_dir(folder.string());
  // Keeps npm's cache, and the logs it writes there, in the caller's folder instead of the user's
  // own cache.
  builder.env("npm_config_cache", npm_cache.string());
  builder.args({"ls", "--omit=dev", "--all"});
  const std::string label = fmt::format("validate managed {} dependency tree", display_name(tool));
  co_return co_await run_checked(std::move(builder), label, npm_list_limit());
}

}  // namespace mirbex::runtime::acp_tool_runtime
