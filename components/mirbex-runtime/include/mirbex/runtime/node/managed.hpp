#pragma once
// Installing the pinned Node.js release under the runtime folder: its layout
// and validation, the install file lock, the bundled copy, the download
// sources, the download with its retry, the checksum and the unpacking, and
// the failure kinds read from error messages.
//
// Lock order: the process-wide install lock (node_runtime.hpp), then the
// install file lock "node-runtime-install.lock" in the Node root.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/runtime/file_lock.hpp"
#include "mirbex/runtime/node/types.hpp"
#include "mirbex/runtime/platform.hpp"

namespace mirbex::runtime::http_client {
class DownloadClient;
}

namespace mirbex::runtime::node_runtime::managed {

inline constexpr std::string_view kNodeVersion = "24.11.0";
inline constexpr std::uint64_t kRequiredMajor = 22;
inline constexpr std::string_view kMirrorVariable = "MIRBEX_NODE_MIRROR_BASE";
inline constexpr std::string_view kInstallLockName = "node-runtime-install.lock";

// The archive of this build's platform.
struct PlatformSpec {
  std::string_view platform;           // "linux-x64"
  std::string_view archive_extension;  // "tar.gz"
  std::string sha256;                  // the pinned digest; empty when not confirmed

  std::string directory_name() const;  // node-v24.11.0-linux-x64
  std::string official_download_url() const;
};

PlatformSpec platform_spec();

struct ManagedNodeDownloadSource {
  std::string url;
  std::optional<std::string> sha256;  // a source without one is refused
  std::string label;                  // "mirror", or the official host name
};

// The https mirror of MIRBEX_NODE_MIRROR_BASE (when usable), then the
// official site.
std::vector<ManagedNodeDownloadSource> download_sources(const PlatformSpec& spec);

// Where the digest of an archive the build pins none for comes from: the
// release folder's SHASUMS256.txt on the official site, never a mirror's.
std::string checksum_list_url();
// The digest SHASUMS256.txt gives the archive (mirbex/runtime/platform.hpp).
using ::mirbex::runtime::listed_digest;
// Whether a download can be checked: the build pins the archive's digest,
// or its publisher's checksum list is read over https.
bool download_checkable(const PlatformSpec& spec);
std::filesystem::path archive_download_path(const std::filesystem::path& root, const PlatformSpec& spec);
std::expected<http_client::DownloadClient, NodeRuntimeError> build_http_client();

// --- layout and validation

std::expected<ResolvedNodeRuntime, NodeRuntimeError> runtime_from_root(const std::filesystem::path& root,
                                                                       NodeRuntimeSource source);
// Runs node, npm and npx with "--version" (each under a time limit); requires
// node 22 or later. The record comes back with the source Managed.
boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> validate_managed_runtime(
    std::filesystem::path root, const NodeRuntimeProgressReporter* reporter);

// --- failures

struct FailureClass {
  RuntimeFailureKind kind = RuntimeFailureKind::Unknown;
  std::optional<std::uint16_t> status_code;
  bool operator==(const FailureClass&) const = default;
};
FailureClass classify_error(const NodeRuntimeError& error);
// Whether the failure is the publisher's: no answer, a status that is not a
// success, a body cut short or not matching its digest; not this machine's
// (a full disk, an archive that cannot be unpacked, a binary that fails).
bool is_publisher_failure(const NodeRuntimeError& error);
NodeRuntimeError install_error(NodeRuntimeError error, const NodeRuntimeProgressReporter* reporter);
NodeRuntimeError validation_error(NodeRuntimeError error, const NodeRuntimeProgressReporter* reporter);
NodeRuntimeError combined_retry_error(NodeRuntimeError first, NodeRuntimeError retry,
                                      const NodeRuntimeProgressReporter* reporter);
// The text of a failed operation of the download client, by its kind.
struct ClientFailure {
  bool timed_out = false;
  bool silent = false;  // nothing received: no connection, no handshake or no byte within its limit
  bool connect = false;
  std::chrono::milliseconds waited{0};  // how long was waited, for `timed_out` and `silent`
  std::optional<int> status;
  std::string text;
};
NodeRuntimeError request_error(std::string_view stage, std::string_view url, const ClientFailure& failure);
NodeRuntimeError timeout_error(std::string_view stage, std::string_view url, std::chrono::milliseconds limit);
// A publisher that sent nothing for `waited` (the silence limit when zero):
// "... the publisher did not answer (nothing received for 20 s)".
NodeRuntimeError silent_publisher_error(std::string_view stage, std::string_view url,
                                        std::chrono::milliseconds waited = std::chrono::milliseconds(0));
bool is_silent_publisher(const NodeRuntimeError& error);

// --- verification and unpacking (blocking; run them on the blocking pool)

std::expected<void, NodeRuntimeError> verify_archive_checksum(const std::filesystem::path& path,
                                                              std::string_view expected);
std::expected<void, NodeRuntimeError> extract_tar_gz(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination);
std::expected<void, NodeRuntimeError> extract_zip(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination);
// The archive's top folder `folder` unpacked (zip or tar.gz) into a private
// folder beside it, then moved to <root>/<folder>, replacing what was there.
// A refused or failed unpacking, a full disk included, leaves nothing of it
// in `root`. A write that fails ends it; on a full disk the error says "no
// space left on the device holding ...".
std::expected<void, NodeRuntimeError> extract_folder_into(const std::filesystem::path& archive, bool zip,
                                                          const std::filesystem::path& root,
                                                          const std::string& folder);

// --- download

std::string download_progress_message(std::string_view url, std::uint64_t written,
                                      std::optional<std::uint64_t> length);
boost::asio::awaitable<std::expected<void, NodeRuntimeError>> install_archive_with_retry(
    std::filesystem::path root, PlatformSpec spec, const NodeRuntimeProgressReporter* reporter);

// --- install lock and orchestration

std::filesystem::path install_lock_path(const std::filesystem::path& folder);

// Holds the install file lock (flock, exclusive) while it lives.
class InstallLockGuard : public FileLock {
 public:
  // Waits for the lock without holding a thread: a refused request is
  // reported once as "waiting_for_lock" and retried on a timer; cancelling
  // the caller ends the wait.
  static boost::asio::awaitable<std::expected<InstallLockGuard, std::error_code>> acquire(
      std::filesystem::path path, const NodeRuntimeProgressReporter* reporter);

 private:
  explicit InstallLockGuard(FileLock lock) : FileLock(std::move(lock)) {}
};

// Copies the bundled Node.js into the install folder and validates it there
// (mode "bundled"); nothing when there is no bundled candidate.
boost::asio::awaitable<std::expected<std::optional<ResolvedNodeRuntime>, NodeRuntimeError>>
activate_local_runtime_source(std::filesystem::path node_root, PlatformSpec spec,
                              const NodeRuntimeProgressReporter* reporter);

boost::asio::awaitable<std::expected<ResolvedNodeRuntime, NodeRuntimeError>>
install_and_validate_with_reporter(const NodeRuntimeProgressReporter* reporter);

// --- probes without side effects

struct ManagedRuntimeSupport {
  std::string message;
  bool supported = false;
};
ManagedRuntimeSupport probe_support();
std::optional<ResolvedNodeRuntime> probe_preferred_local_runtime();
// The managed install under the runtime root when its three programs are
// there (never run, never written).
std::optional<ResolvedNodeRuntime> probe_installed_runtime();

}  // namespace mirbex::runtime::node_runtime::managed
