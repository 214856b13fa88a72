// The pinned archive of this platform and where it comes from, and the
// probes that look at it without installing, starting or writing anything
// (the doctor rows). Kept apart from the download, so that a program that
// only probes links neither libcurl nor libarchive.

#include <fmt/format.h>

#include <cstdlib>

#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/managed_resources.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"
#include "mirbex/runtime/platform.hpp"
#include "node_internal.hpp"
#include "pinned_digests.hpp"

namespace mirbex::runtime::node_runtime::managed {

namespace fs = std::filesystem;

namespace {

std::string official_base() {
  if (auto seam = current_seams().official_base) return *seam;
  if (auto base = https_base(std::getenv(std::string(kOfficialVariable).c_str()))) return *base;
  return std::string(kOfficialBase);
}

std::string official_label() {
  const auto base = official_base();
  auto host = std::string_view(base);
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  return std::string(host);
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string PlatformSpec::directory_name() const {
  return fmt::format("node-v{}-{}", kNodeVersion, platform);
}

std::string PlatformSpec::official_download_url() const {
  return fmt::format("{}/dist/v{}/{}.{}", official_base(), kNodeVersion, directory_name(), archive_extension);
}

PlatformSpec platform_spec() {
  // The digest is the build's pin of the archive's file name, as the
  // distribution site's SHASUMS256.txt lists it; without one the install
  // reads that list first, so nothing unverified is ever unpacked.
  PlatformSpec spec{"linux-x64", "tar.gz", {}};
  spec.sha256 =
      std::string(pinned::sha256_of(fmt::format("{}.{}", spec.directory_name(), spec.archive_extension)));
  if (auto digest = current_seams().pinned_digest) spec.sha256 = *digest;
  return spec;
}

std::vector<ManagedNodeDownloadSource> download_sources(const PlatformSpec& spec) {
  std::vector<ManagedNodeDownloadSource> sources;
  std::optional<std::string> digest;
  if (!spec.sha256.empty()) digest = spec.sha256;
  if (auto base = https_base(std::getenv(std::string(kMirrorVariable).c_str())))
    sources.push_back(
        {fmt::format("{}/dist/v{}/{}.{}", *base, kNodeVersion, spec.directory_name(), spec.archive_extension),
         digest, "mirror"});
  sources.push_back({spec.official_download_url(), digest, official_label()});
  return sources;
}

std::string checksum_list_url() {
  return fmt::format("{}/dist/v{}/SHASUMS256.txt", official_base(), kNodeVersion);
}

bool download_checkable(const PlatformSpec& spec) {
  return !spec.sha256.empty() || official_base().starts_with("https://");
}

fs::path archive_download_path(const fs::path& root, const PlatformSpec& spec) {
  return root / fmt::format("{}.download", spec.directory_name());
}

// --- probes

ManagedRuntimeSupport probe_support() {
  const PlatformSpec spec = platform_spec();
  // Only the x86-64 Linux build of Node.js is fetched: any other machine
  // would get a Node.js it cannot run.
#if defined(__linux__) && defined(__x86_64__)
  // An address of the user's that every install refuses (plain http) is said
  // here too, never shown as a supported download.
  for (const auto variable : {kOfficialVariable, kMirrorVariable}) {
    if (variable == kOfficialVariable && current_seams().official_base) continue;
    if (auto refused = unusable_base(std::string(variable).c_str()))
      return {fmt::format("managed node runtime download refused: {} (only https addresses are used; set an "
                          "https address or unset it)",
                          *refused),
              false};
  }
  if (!download_checkable(spec))
    return {fmt::format("managed node runtime not available: no checksum to verify the download against ({})",
                        spec.platform),
            false};
  return {fmt::format("managed node runtime supported ({})", spec.platform), true};
#else
  return {
      fmt::format("managed node runtime not available for this machine (only {} is provided)", spec.platform),
      false};
#endif
}

namespace {

// The runtime whose three programs are in `root`/bin, from `source`.
std::optional<ResolvedNodeRuntime> runtime_in(const fs::path& root, NodeRuntimeSource source) {
  if (!is_folder(root)) return std::nullopt;
  const fs::path bin = root / "bin";
  if (!is_file(bin / "node") || !exists_following(bin / "npm") || !exists_following(bin / "npx"))
    return std::nullopt;
  ResolvedNodeRuntime runtime;
  runtime.root = root;
  runtime.node = bin / "node";
  runtime.npm_program = bin / "npm";
  runtime.npx_program = bin / "npx";
  runtime.source = source;
  return runtime;
}

}  // namespace

std::optional<ResolvedNodeRuntime> probe_preferred_local_runtime() {
  const auto name = platform_spec().directory_name();
  for (const auto& root : managed_resources::resource_roots()) {
    const fs::path candidate = root.path / "node" / name;
    if (is_folder(candidate)) return runtime_in(candidate, NodeRuntimeSource::Bundled);
  }
  return std::nullopt;
}

std::optional<ResolvedNodeRuntime> probe_installed_runtime() {
  const auto root = cache::node_runtime_root();
  if (!root) return std::nullopt;
  return runtime_in(*root / platform_spec().directory_name(), NodeRuntimeSource::Managed);
}

}  // namespace mirbex::runtime::node_runtime::managed

namespace mirbex::runtime::node_runtime {

// --- doctor rows

std::vector<DoctorRow> doctor_snapshot() {
  // What "node", "npm" and "npx" run: the bundled copy, else the managed
  // install of the data folder once it is there, else what a first use
  // would download.
  auto runtime = managed::probe_preferred_local_runtime();
  if (!runtime) runtime = managed::probe_installed_runtime();
  if (runtime) {
    const std::string label = source_text(runtime->source);
    return {{"node", label, runtime->node.string()},
            {"npm", label, runtime->npm_program.string()},
            {"npx", label, runtime->npx_program.string()}};
  }
  const auto support = managed::probe_support();
  return {{"node", "managed", support.message},
          {"npm", "managed", support.message},
          {"npx", "managed", support.message}};
}

}  // namespace mirbex::runtime::node_runtime
