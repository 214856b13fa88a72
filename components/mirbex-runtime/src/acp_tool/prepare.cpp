// Preparing a tool with npm in a staging folder: the kept project files,
// `npm ci`, the checks, three attempts, the copy into the tool root and the
// checks there.

#include <fmt/format.h>

#include <algorithm>

#include "acp_internal.hpp"
#include "acp_tool/embedded_locks.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/managed_resources.hpp"

namespace mirbex::runtime::acp_tool_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kDevPackageJson =
    "{\n  \"name\": \"mirbex-managed-acp-dev\",\n  \"private\": true\n}";
constexpr std::string_view kLockfileLabel = "generate managed ACP local lockfile";
constexpr std::string_view kInstallLabel = "install managed ACP local artifact";
// How long npm waits for a connection or an idle socket of the registry
// (npm's own default is five minutes, with two retries after it).
constexpr std::string_view kNpmFetchTimeout = "--fetch-timeout=20000";

std::expected<void, ManagedAcpToolError> write_file(const fs::path& path, std::string_view content) {
  auto written = common::replace_private_file(path, content);
  if (!written) {
    const auto& e = written.error();
    if (e.kind == common::PrivateFileError::Kind::System)
      return std::unexpected(ManagedAcpToolError::io(std::error_code(e.error, std::system_category())));
    return std::unexpected(acp_error("{}", {quoted(e.to_string())}));
  }
  return {};
}

std::expected<void, ManagedAcpToolError> create_folder(const fs::path& folder) {
  if (auto made = common::create_private_directories(folder); !made)
    return std::unexpected(ManagedAcpToolError::io(made.error().code()));
  return {};
}

std::optional<std::string_view> embedded_file(const std::string& path) {
  for (std::size_t i = 0; i < detail::kEmbeddedLockCount; ++i)
    if (detail::kEmbeddedLocks[i].path == path) return detail::kEmbeddedLocks[i].bytes;
  return std::nullopt;
}

// npm's own words for a registry it could not reach: a refused or reset
// connection, a name that does not resolve, no route, a connection or an
// idle socket past npm's time limit.
bool registry_unreachable(const common::ChildOutput& out) {
  const std::string text =
      common::text::utf8_lossy(out.stderr_bytes) + common::text::utf8_lossy(out.stdout_bytes);
  for (const std::string_view code :
       {"ECONNREFUSED", "ECONNRESET", "ENOTFOUND", "EAI_AGAIN", "ENETUNREACH", "EHOSTUNREACH", "ETIMEDOUT",
        "ESOCKETTIMEDOUT", "ERR_SOCKET_TIMEOUT", "ECONNABORTED", "network request to"}) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

// npm's output without its fetch log (the "npm http " lines, asked for so
// that network errors can be read), as failure_detail gives it; the first
// fetch that failed stays, first, as the cause ("npm http fetch GET <url>
// attempt 1 failed with SELF_SIGNED_CERT_IN_CHAIN"): npm's own last words
// may not name it ("Exit handler never called!").
std::string detail_without_fetch_lines(const common::ChildOutput& out) {
  common::ChildOutput kept = out;
  kept.stderr_bytes.clear();
  std::string cause;
  std::string_view rest = out.stderr_bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with("npm http ")) {
      kept.stderr_bytes += line;
    } else if (cause.empty() && line.find(" failed with ") != std::string_view::npos) {
      cause = line;
    }
    rest.remove_prefix(line.size());
  }
  if (!cause.empty()) kept.stderr_bytes = cause + (cause.ends_with('\n') ? "" : "\n") + kept.stderr_bytes;
  return failure_detail(kept);
}

// The code npm's output names first ("npm error code E404" gives "E404"),
// empty when it names none.
std::string npm_error_code(std::string_view text) {
  constexpr std::string_view kCode = "npm error code ";
  const auto at = text.find(kCode);
  if (at == std::string_view::npos) return {};
  const auto from = at + kCode.size();
  const auto end = text.find_first_of(" \t\r\n:", from);
  return std::string(text.substr(from, end == std::string_view::npos ? text.size() - from : end - from));
}

// Whether one of npm's fetch lines says a request failed ("npm http fetch
// GET <url> attempt 1 failed with SELF_SIGNED_CERT_IN_CHAIN").
bool names_failed_fetch(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.starts_with("npm http fetch ") && line.find(" failed with ") != std::string_view::npos)
      return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// What npm says of the registry, in the words a failure's kind is read from
// (its output itself is quoted, never read as words): a status the registry
// answered ("npm error code E404": "http 404"), a package other than the one
// the lockfile holds (EINTEGRITY: "checksum mismatch"), a fetch the network
// failed (a fetch line "... failed with <code>", a certificate that does not
// hold: "download failed"). Empty where npm names none of them, or names a
// fault of this machine (a full disk, a permission refused), whatever a
// fetch said before.
std::string registry_fault_words(const common::ChildOutput& out) {
  const std::string text =
      common::text::utf8_lossy(out.stderr_bytes) + "\n" + common::text::utf8_lossy(out.stdout_bytes);
  const std::string code = npm_error_code(text);
  for (const std::string_view local : {"ENOSPC", "EACCES", "EPERM", "EROFS", "EDQUOT"}) {
    if (code == local) return {};
  }
  if (code.size() == 4 && code[0] == 'E' &&
      std::all_of(code.begin() + 1, code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return " http " + code.substr(1);
  if (code == "EINTEGRITY") return " checksum mismatch";
  const bool certificate = code.find("CERT") != std::string::npos ||
                           code.find("SELF_SIGNED") != std::string::npos || code.starts_with("ERR_TLS") ||
                           code.starts_with("UNABLE_TO_");
  if (certificate || names_failed_fetch(text)) return " download failed";
  return {};
}

// npm gives up on a registry it cannot reach at once, without retries of
// its own, and says so; later preparations do not wait behind it. Any other
// failure reads as it would without the fetch log, and is the registry's or
// the network's when npm names such a fault (registry_fault_words).
std::optional<ManagedAcpToolError> read_install_failure(const common::ChildOutput& out) {
  if (registry_unreachable(out))
    return acp_error("{} failed: {}",
                     {own(std::string(kInstallLabel)), own(std::string(kRegistryUnreachable))});
  return acp_error("{} failed with exit code {}: {}{}", {own(std::string(kInstallLabel)),
                                                         own(exit_code_text(out)),
                                                         quoted(detail_without_fetch_lines(out)),
                                                         {std::string(), registry_fault_words(out)}});
}

// npm's dependency tree, then the smoke load.
asio::awaitable<std::expected<void, ManagedAcpToolError>> run_node_checks(ManagedAcpTool tool,
                                                                          fs::path folder, fs::path npm_cache,
                                                                          ResolvedNodeRuntime runtime) {
  std::expected<void, ManagedAcpToolError> tree;
  tree = co_await validate_dependency_tree(tool, folder, npm_cache, runtime);
  if (!tree) co_return tree;
  co_return co_await validate_package_smoke(tool, folder, runtime);
}

}  // namespace

std::expected<LockedProject, ManagedAcpToolError> locked_project(ManagedAcpTool tool) {
  const std::string id(tool_id(tool));
  LockedProject project;
  struct File {
    const char* name;
    std::string* into;
  };
  const auto dir = current_seams().locked_project_dir;
  for (const auto& [name, into] :
       {File{"package.json", &project.package_json}, File{"package-lock.json", &project.package_lock}}) {
    if (dir) {
      auto text = common::read_private_file(*dir / id / name, 16u << 20);
      if (!text)
        return std::unexpected(
            acp_error("{} failed: {}", {own(std::string(kLockfileLabel)), quoted(text.error().to_string())}));
      *into = std::move(*text);
      continue;
    }
    auto bytes = embedded_file(id + "/" + name);
    if (!bytes)
      return std::unexpected(
          acp_error("{} failed: no kept {} for {}", {own(std::string(kLockfileLabel)), own(name), own(id)}));
    *into = std::string(*bytes);
  }
  return project;
}

std::expected<void, ManagedAcpToolError> reset_directory(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ManagedAcpToolError::io(ec));
  return create_folder(folder);
}

std::expected<void, ManagedAcpToolError> write_dev_package_json(const fs::path& project) {
  return write_file(project / "package.json", kDevPackageJson);
}

std::expected<void, ManagedAcpToolError> write_locked_project(ManagedAcpTool tool, const fs::path& project) {
  auto kept = locked_project(tool);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (auto w = write_file(project / "package.json", kept->package_json); !w) return w;
  return write_file(project / "package-lock.json", kept->package_lock);
}

asio::awaitable<std::expected<LocalArtifactManifest, ManagedAcpToolError>>
install_and_verify_staged_artifact_once(ManagedAcpTool tool, AcpPlatformSpec platform, fs::path project,
                                        fs::path npm_cache, ResolvedNodeRuntime runtime) {
  using Result = std::expected<LocalArtifactManifest, ManagedAcpToolError>;
  if (auto reset = reset_directory(project); !reset) co_return std::unexpected(std::move(reset.error()));
  if (auto cache = create_folder(npm_cache); !cache) co_return std::unexpected(std::move(cache.error()));
  if (auto dev = write_dev_package_json(project); !dev) co_return std::unexpected(std::move(dev.error()));
  // The lockfile is the one kept for the pinned version, never resolved
  // here: npm ci then installs exactly the packages and hashes it lists.
  if (auto locked = write_locked_project(tool, project); !locked)
    co_return std::unexpected(std::move(locked.error()));
  const ResolvedCommand npm = runtime.npm_command();
  auto install = spawn::Builder::from_resolved(npm);
  install.current_dir(project.string());
  install.env("npm_config_cache", npm_cache.string());
  install.args({"ci", "--omit=dev", "--ignore-scripts", "--include=optional", "--fund=false", "--audit=false",
                "--os"});
  install.arg(platform.npm_os).arg("--cpu").arg(platform.npm_cpu);
  // npm's fetch lines name the network error of each request (its final
  // error alone may not: "Exit handler never called!").
  install.arg("--fetch-retries=0").arg(std::string(kNpmFetchTimeout)).arg("--loglevel=http");
  const std::string label(kInstallLabel);
  std::expected<void, ManagedAcpToolError> installed;
  installed = co_await run_checked(std::move(install), label, npm_install_limit(), read_install_failure);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto manifest = build_local_artifact_manifest(tool, project);
  if (!manifest) co_return Result(std::unexpected(std::move(manifest.error())));
  if (auto entry = validate_bridge_entrypoint(project, *manifest); !entry)
    co_return std::unexpected(std::move(entry.error()));
  if (auto binary = validate_platform_binary(tool, project, platform); !binary)
    co_return std::unexpected(std::move(binary.error()));
  std::expected<void, ManagedAcpToolError> proven;
  proven = co_await run_node_checks(tool, project, npm_cache, runtime);
  if (!proven) co_return std::unexpected(std::move(proven.error()));
  co_return std::move(*manifest);
}

asio::awaitable<std::expected<LocalArtifactManifest, ManagedAcpToolError>> install_and_verify_staged_artifact(
    ManagedAcpTool tool, AcpPlatformSpec platform, fs::path project, fs::path npm_cache,
    ResolvedNodeRuntime runtime, const ManagedAcpToolProgressReporter* reporter) {
  for (int attempt = 1;; ++attempt) {
    std::expected<LocalArtifactManifest, ManagedAcpToolError> result;
    result = co_await install_and_verify_staged_artifact_once(tool, platform, project, npm_cache, runtime);
    // Another attempt would meet the same unreachable registry.
    if (result || attempt == kMaxInstallAttempts || is_registry_unreachable(result.error())) co_return result;
    acp_tool_logger()->warn(
        "managed ACP artifact install attempt failed; retrying tool={} version={} platform={} attempt={} "
        "max_attempts={} error={}",
        tool_id(tool), pinned_version(tool), platform.platform_key, attempt, kMaxInstallAttempts,
        result.error().message);
    emit_progress(reporter, progress_step(fmt::format("managed {} install attempt {}/{} failed, retrying",
                                                      display_name(tool), attempt, kMaxInstallAttempts),
                                          RuntimeStatusPhase::Extracting));
  }
}

asio::awaitable<std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>> prepare_local_tool_source_to_root(
    ManagedAcpTool tool, AcpPlatformSpec platform, const ManagedAcpToolProgressReporter* reporter,
    fs::path staging, fs::path target, ResolvedNodeRuntime runtime) {
  const fs::path project = staging / "project";
  const fs::path npm_cache = current_seams().npm_cache_dir.value_or(staging / "npm-cache");
  std::expected<LocalArtifactManifest, ManagedAcpToolError> manifest;
  manifest =
      co_await install_and_verify_staged_artifact(tool, platform, project, npm_cache, runtime, reporter);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  if (auto written = write_file(project / "manifest.json", manifest_text(*manifest)); !written)
    co_return std::unexpected(std::move(written.error()));
  if (auto copied = managed_resources::materialize_directory(project, target); !copied)
    co_return std::unexpected(ManagedAcpToolError::plain(copied.error().message()));
  auto resolved = validate_tool_root(tool, target, nullptr);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::expected<void, ManagedAcpToolError> proven;
  proven = co_await run_node_checks(tool, target, npm_cache, runtime);
  if (!proven) co_return std::unexpected(std::move(proven.error()));
  acp_tool_logger()->info(
      "prepared managed ACP tool under local runtime resources tool={} version={} platform={} target_root={}",
      tool_id(tool), pinned_version(tool), platform.platform_key, target.string());
  co_return std::move(*resolved);
}

asio::awaitable<std::expected<void, ManagedAcpToolError>> prepare_local_tool_source(
    ManagedAcpTool tool, AcpPlatformSpec platform, const ManagedAcpToolProgressReporter* reporter,
    fs::path staging, fs::path target, ResolvedNodeRuntime runtime) {
  std::expected<ResolvedManagedAcpTool, ManagedAcpToolError> prepared;
  prepared = co_await prepare_local_tool_source_to_root(
      tool, std::move(platform), reporter, std::move(staging), std::move(target), std::move(runtime));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return std::expected<void, ManagedAcpToolError>{};
}

}  // namespace mirbex::runtime::acp_tool_runtime
