// The catalogue, the tool folders, the command of a resolved tool, errors,
// progress and the failure kind of a message.

#include "mirbex/runtime/acp_tool/types.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "acp_internal.hpp"
#include "cells.hpp"
#include "failure_words.hpp"
#include "mirbex/common/search_path.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/acp_tool/test_seams.hpp"
#include "mirbex/runtime/cache.hpp"

namespace mirbex::runtime::acp_tool_runtime {

namespace fs = std::filesystem;

namespace {

struct CatalogueEntry {
  std::string_view id;
  std::string_view display;
  std::string_view package;
  std::string_view version;
};

const CatalogueEntry& entry(ManagedAcpTool tool) {
  static const CatalogueEntry entries[] = {
      {"codex-acp", "Codex ACP", "@agentclientprotocol/codex-acp", "2.1.1"},
      {"claude-agent-acp", "Claude ACP", "@agentclientprotocol/claude-agent-acp", "0.86.0"},
  };
  return entries[tool == ManagedAcpTool::CodexAcp ? 0 : 1];
}

}  // namespace

std::string_view tool_id(ManagedAcpTool tool) { return entry(tool).id; }
std::string_view display_name(ManagedAcpTool tool) { return entry(tool).display; }
std::string_view npm_package(ManagedAcpTool tool) { return entry(tool).package; }
std::string_view pinned_version(ManagedAcpTool tool) { return entry(tool).version; }

std::optional<ManagedAcpTool> tool_from_id(std::string_view id) {
  for (const auto tool : kManagedAcpTools)
    if (tool_id(tool) == id) return tool;
  return std::nullopt;
}

AcpPlatformSpec platform_spec() {
#if defined(__aarch64__)
  return {"linux-arm64", "linux", "arm64", "aarch64-unknown-linux-musl"};
#else
  return {"linux-x64", "linux", "x64", "x86_64-unknown-linux-musl"};
#endif
}

ManagedAcpToolError ManagedAcpToolError::plain(std::string text) { return {text, text}; }
ManagedAcpToolError ManagedAcpToolError::io(std::error_code code) { return plain(code.message()); }

std::expected<fs::path, ManagedAcpToolError> tool_root(ManagedAcpTool tool, const AcpPlatformSpec& spec) {
  auto folder = cache::managed_acp_tool_root();
  if (!folder) return std::unexpected(ManagedAcpToolError::plain("runtime cache dir unavailable"));
  return *folder / tool_id(tool) / pinned_version(tool) / spec.platform_key;
}

fs::path package_root(const fs::path& folder, std::string_view package) {
  fs::path out = folder / "node_modules";
  std::size_t start = 0;
  for (;;) {
    const auto slash = package.find('/', start);
    out /= std::string(package.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

fs::path package_json_path(const fs::path& folder, std::string_view package) {
  return package_root(folder, package) / "package.json";
}

ResolvedCommand ResolvedManagedAcpTool::command(const ResolvedNodeRuntime& runtime) const {
  ResolvedCommand out{runtime.node.string(), {entrypoint.string()}, runtime.env};
  if (path_entries.empty()) return out;
  std::vector<std::string> folders;
  for (const auto& p : path_entries) folders.push_back(p.string());
  auto path_entry =
      std::find_if(out.env.begin(), out.env.end(), [](const auto& e) { return e.first == "PATH"; });
  std::optional<std::string> rest;
  if (path_entry != out.env.end()) {
    rest = path_entry->second;
  } else if (std::getenv("PATH") != nullptr || !common::search_path().empty()) {
    rest = common::search_path();
  }
  if (rest) {
    std::size_t start = 0;
    for (;;) {
      const auto colon = rest->find(':', start);
      folders.push_back(rest->substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // A folder holding the separator cannot be put into the list: the
    // environment stays as it is.
    if (folders[i].find(':') != std::string::npos) return out;
    if (i > 0) joined += ':';
    joined += folders[i];
  }
  if (path_entry != out.env.end()) {
    path_entry->second = std::move(joined);
  } else {
    out.env.emplace_back("PATH", std::move(joined));
  }
  return out;
}

void emit_progress(const ManagedAcpToolProgressReporter* reporter, ManagedAcpToolProgress progress) {
  if (reporter != nullptr && *reporter) (*reporter)(std::move(progress));
}

ManagedAcpToolProgress progress_step(std::string message, RuntimeStatusPhase phase) {
  ManagedAcpToolProgress p;
  p.message = std::move(message);
  p.phase = phase;
  return p;
}

FailureClass classify_failure(const ManagedAcpToolError& error) {
  using failure_words::has;
  using K = RuntimeFailureKind;
  const std::string text = failure_words::ascii_lower(error.words);
  if (has(text, "timed out")) return {K::Timeout, std::nullopt};
  if (auto status = failure_words::status_after_http(text)) return {K::HttpStatus, status};
  if (has(text, "unsupported")) return {K::UnsupportedPlatform, std::nullopt};
  if (has(text, "bundled managed") && has(text, "artifact missing"))
    return {K::BundledResourceMissing, std::nullopt};
  if (has(text, "bundled managed") &&
      (has(text, "artifact failed validation") || has(text, "artifact is invalid")))
    return {K::BundledResourceInvalid, std::nullopt};
  if (has(text, "checksum mismatch")) return {K::ChecksumMismatch, std::nullopt};
  if (has(text, "validate") || has(text, "entrypoint missing")) return {K::ValidationFailed, std::nullopt};
  if (has(text, "download") || has(text, "extract") || has(text, "connect failed") ||
      has(text, kRegistryUnreachable))
    return {K::DownloadFailed, std::nullopt};
  return {K::Unknown, std::nullopt};
}

bool is_publisher_failure(const ManagedAcpToolError& error) {
  const std::string text = failure_words::ascii_lower(error.words);
  if (failure_words::has(text, "no space left")) return false;
  if (failure_words::is_transfer_fault(text)) return true;
  using K = RuntimeFailureKind;
  switch (classify_failure(error).kind) {
    case K::Timeout:
    case K::HttpStatus:
    case K::ChecksumMismatch:
      return true;
    case K::DownloadFailed:
      // Not an archive of this machine's that cannot be unpacked.
      return !failure_words::has(text, "extract");
    default:
      return false;
  }
}

bool is_registry_unreachable(const ManagedAcpToolError& error) {
  return failure_words::has(failure_words::ascii_lower(error.words), kRegistryUnreachable);
}

ManagedAcpToolError report_failure(ManagedAcpToolError error,
                                   const ManagedAcpToolProgressReporter* reporter) {
  const auto cls = classify_failure(error);
  ManagedAcpToolProgress p;
  p.message = error.message;
  p.phase = RuntimeStatusPhase::Failed;
  p.failure_kind = cls.kind;
  p.http_status = cls.http_status;
  emit_progress(reporter, std::move(p));
  return error;
}

ManagedAcpToolSupport probe_managed_acp_tool_supported(ManagedAcpTool tool) {
  auto root = tool_root(tool, platform_spec());
  if (!root) return {false, root.error().message};
  return {true, fmt::format("managed {} artifact supported under {}", display_name(tool), root->string())};
}

// --- process results

std::string exit_code_text(const common::ChildOutput& out) {
  if (out.exit_status) return fmt::format("Some({})", *out.exit_status);
  return "None";
}

std::string failure_detail(const common::ChildOutput& out) {
  const std::string err(common::trim_white_space(common::text::utf8_lossy(out.stderr_bytes)));
  const std::string std_out(common::trim_white_space(common::text::utf8_lossy(out.stdout_bytes)));
  if (err.empty()) return std_out;
  if (std_out.empty()) return err;
  return err + "; stdout: " + std_out;
}

std::uint64_t whole_seconds(std::chrono::milliseconds limit) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// --- test seams

namespace {
SharedSetting<Seams>& seam_cell() {
  static SharedSetting<Seams> cell;
  return cell;
}
}  // namespace

Seams current_seams() { return seam_cell().get(); }

std::chrono::milliseconds npm_install_limit() {
  return current_seams().npm_install_limit.value_or(std::chrono::milliseconds(kNpmInstallLimit));
}
std::chrono::milliseconds npm_list_limit() {
  return current_seams().npm_list_limit.value_or(std::chrono::milliseconds(kNpmListLimit));
}
std::chrono::milliseconds smoke_limit() {
  return current_seams().smoke_limit.value_or(std::chrono::milliseconds(kSmokeTestLimit));
}
std::chrono::milliseconds lock_poll_interval() {
  return current_seams().lock_poll.value_or(std::chrono::milliseconds(200));
}

namespace test_seams {
void set_npm_install_limit(std::optional<std::chrono::milliseconds> limit) {
  seam_cell().update([&](Seams& s) { s.npm_install_limit = limit; });
}
void set_npm_list_limit(std::optional<std::chrono::milliseconds> limit) {
  seam_cell().update([&](Seams& s) { s.npm_list_limit = limit; });
}
void set_smoke_limit(std::optional<std::chrono::milliseconds> limit) {
  seam_cell().update([&](Seams& s) { s.smoke_limit = limit; });
}
void set_lock_poll_interval(std::optional<std::chrono::milliseconds> interval) {
  seam_cell().update([&](Seams& s) { s.lock_poll = interval; });
}
void set_locked_project_dir(std::optional<std::filesystem::path> dir) {
  seam_cell().update([&](Seams& s) { s.locked_project_dir = std::move(dir); });
}
void set_npm_cache_dir(std::optional<std::filesystem::path> dir) {
  seam_cell().update([&](Seams& s) { s.npm_cache_dir = std::move(dir); });
}
}  // namespace test_seams

}  // namespace mirbex::runtime::acp_tool_runtime
