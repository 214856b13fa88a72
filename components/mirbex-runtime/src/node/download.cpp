// The pinned archive of this platform, its download sources and the download
// itself: source after source, two attempts, a per-read limit, progress, the
// checksum and the unpacking into the Node root.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "mirbex/common/async/first_to_end.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/platform.hpp"
#include "mirbex/runtime/signal_leftovers.hpp"
#include "node_internal.hpp"

namespace mirbex::runtime::node_runtime::managed {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kConnectLimit{20};
constexpr std::chrono::seconds kRequestLimit{600};
// A read of the body that gets nothing for this long ends the download
// (http_client::silence_limit(): 30 s unless a test sets it).
std::chrono::milliseconds read_limit() {
  return current_seams().read_limit.value_or(http_client::silence_limit());
}
constexpr std::uint64_t kProgressStep = 5ull * 1024 * 1024;
constexpr int kMaxAttempts = 2;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Removes the download file when the download ends, however it ends: a
// failure, a success once unpacked, or a cancellation (the server's stop)
// that unwinds the download in the middle of a read.
// A signal that ends a command in the middle of it removes it as well
// (signal_leftovers.hpp).
class DownloadFileGuard {
 public:
  explicit DownloadFileGuard(fs::path file) : file_(std::move(file)), at_termination_(file_) {}
  DownloadFileGuard(const DownloadFileGuard&) = delete;
  DownloadFileGuard& operator=(const DownloadFileGuard&) = delete;
  ~DownloadFileGuard() { remove_quietly(file_); }

 private:
  fs::path file_;
  RemovedAtTermination at_termination_;
};

ClientFailure client_failure(const http::ClientError& error) {
  using K = http::ClientErrorKind;
  ClientFailure f;
  f.text = error.message;
  f.silent = http_client::is_silent_publisher(error);
  f.timed_out = error.kind == K::Timeout || error.kind == K::ConnectTimeout;
  f.connect = error.kind == K::Connect || error.kind == K::Tls;
  f.waited = error.waited;
  return f;
}

// A failed write of the download; a full disk names the device's folder.
NodeRuntimeError write_error(int code, const fs::path& file) {
  if (code == ENOSPC || code == EDQUOT)
    return node_error("download failed: no space left on the device holding {} (writing {})",
                      quoted(file.parent_path()), quoted(file.filename()));
  return NodeRuntimeError::io_system(std::error_code(code, std::system_category()));
}

[[noreturn]] void rethrow_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// The next piece of a body within the per-read limit (empty: its end); a
// cancelled read ends cancelled.
asio::awaitable<std::expected<std::string, NodeRuntimeError>> next_body_chunk(
    http::ClientResponse& response, const char* stage, const std::string& url,
    std::chrono::milliseconds limit) {
  std::optional<std::expected<std::string, http::ClientError>> read;
  auto reading = common::async::keeping(response.next_chunk(), read);
  bool in_time = false;
  in_time = co_await common::async::within(nullptr, limit, std::move(reading));
  if (!in_time) co_return std::unexpected(timeout_error(stage, url, limit));
  if (!*read) {
    if (read->error().kind == http::ClientErrorKind::Cancelled) rethrow_cancelled();
    // A body that stops is this read's time limit passing, whichever of the
    // two noticed it first.
    if (http_client::is_silent_publisher(read->error()))
      co_return std::unexpected(timeout_error(stage, url, limit));
    co_return std::unexpected(request_error(stage, url, client_failure(read->error())));
  }
  co_return std::move(**read);
}

asio::awaitable<std::expected<void, NodeRuntimeError>> stream_archive_to_file(
    http::ClientResponse& response, const fs::path& file, const std::string& url,
    const NodeRuntimeProgressReporter* reporter) {
  // The download is the user's alone, as every file of the data folder.
  auto opened = common::open_private_file(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened)
    co_return std::unexpected(
        NodeRuntimeError::io_system(std::error_code(opened.error().error, std::system_category())));
  const common::UniqueFd out = std::move(*opened);
  std::optional<std::uint64_t> length;
  if (auto value = response.headers().get("content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec == std::errc() && end == value->data() + value->size()) length = n;
  }
  std::uint64_t written = 0;
  std::uint64_t threshold = kProgressStep;
  const auto limit = read_limit();
  for (;;) {
    std::expected<std::string, NodeRuntimeError> chunk;
    chunk = co_await next_body_chunk(response, "read archive body", url, limit);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    if (auto done = common::write_fully(out.get(), *chunk); !done)
      co_return std::unexpected(write_error(done.error(), file));
    const auto previous = written;
    written += chunk->size();
    if (previous == 0 || written >= threshold) {
      emit_progress(reporter, progress_step(download_progress_message(url, written, length),
                                            RuntimeStatusPhase::Downloading));
      while (written >= threshold) threshold += kProgressStep;
    }
  }
  if (::fsync(out.get()) != 0) co_return std::unexpected(write_error(errno, file));
  co_return std::expected<void, NodeRuntimeError>{};
}

constexpr std::size_t kChecksumListCap = 256 * 1024;

// The body of a checksum list, read whole under the per-read limit, at most
// kChecksumListCap bytes.
asio::awaitable<std::expected<std::string, NodeRuntimeError>> read_checksum_list(
    http::ClientResponse& response, const std::string& url) {
  std::string body;
  const auto limit = read_limit();
  for (;;) {
    std::expected<std::string, NodeRuntimeError> chunk;
    chunk = co_await next_body_chunk(response, "read checksum list", url, limit);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    if (body.size() + chunk->size() > kChecksumListCap)
      co_return std::unexpected(node_error("download checksum list failed for {}: larger than {} bytes",
                                           quoted(url), kChecksumListCap));
    body.append(chunk->data(), chunk->size());
  }
  co_return body;
}

// The digest the publisher lists for the archive. The list is read from the
// official site over verified https, never from a mirror: a mirror may
// serve the archive, not the digest it is checked against.
asio::awaitable<std::expected<std::string, NodeRuntimeError>> published_digest(
    const http_client::DownloadClient& client, const PlatformSpec& spec) {
  const std::string url = checksum_list_url();
  const std::string file = fmt::format("{}.{}", spec.directory_name(), spec.archive_extension);
  if (!url.starts_with("https://"))
    co_return std::unexpected(node_error("managed node download source has no pinned checksum: {}",
                                         quoted(spec.official_download_url())));
  auto response = co_await client.get(url, true);
  if (!response) {
    if (response.error().kind == http::ClientErrorKind::Cancelled) rethrow_cancelled();
    co_return std::unexpected(request_error("download checksum list", url, client_failure(response.error())));
  }
  if (response->status() < 200 || response->status() > 299) {
    ClientFailure status;
    status.status = response->status();
    co_return std::unexpected(request_error("download checksum list", url, status));
  }
  auto list = co_await read_checksum_list(*response, url);
  if (!list) co_return std::unexpected(std::move(list.error()));
  auto digest = listed_digest(*list, file);
  if (!digest)
    co_return std::unexpected(
        node_error("managed node download source has no pinned checksum: {} (not listed in {})",
                   quoted(spec.official_download_url()), quoted(url)));
  managed_logger()->info("managed node runtime digest read from the publisher's list file={} list={}", file,
                         url);
  co_return std::move(*digest);
}

asio::awaitable<std::expected<void, NodeRuntimeError>> fetch_and_verify(
    const http_client::DownloadClient& client, ManagedNodeDownloadSource source, fs::path file,
    const NodeRuntimeProgressReporter* reporter) {
  // A source without a pinned digest is never downloaded: nothing
  // unverified reaches the disk, let alone runs.
  if (!source.sha256 || !is_pinned_digest(*source.sha256))
    co_return std::unexpected(
        node_error("managed node download source has no pinned checksum: {}", quoted(source.url)));
  auto response = co_await client.get(source.url);
  if (!response) {
    if (response.error().kind == http::ClientErrorKind::Cancelled) rethrow_cancelled();
    co_return std::unexpected(
        request_error("download archive", source.url, client_failure(response.error())));
  }
  if (response->status() >= 400 && response->status() <= 599) {
    ClientFailure status;
    status.status = response->status();
    co_return std::unexpected(request_error("download archive", source.url, status));
  }
  auto streamed = co_await stream_archive_to_file(*response, file, source.url, reporter);
  if (!streamed) {
    remove_quietly(file);
    co_return streamed;
  }
  emit_progress(reporter,
                progress_step("verifying managed Node artifact checksum", RuntimeStatusPhase::Validating));
  auto check = [&] { return verify_archive_checksum(file, *source.sha256); };
  auto verified = co_await common::async::run_blocking(check);
  if (!verified) {
    remove_quietly(file);
    co_return verified;
  }
  co_return std::expected<void, NodeRuntimeError>{};
}

asio::awaitable<std::expected<void, NodeRuntimeError>> install_archive(
    fs::path root, PlatformSpec spec, const NodeRuntimeProgressReporter* reporter) {
  // An address the user set that cannot be used is refused aloud, never
  // passed over for the official site.
  for (const auto variable : {kOfficialVariable, kMirrorVariable}) {
    if (variable == kOfficialVariable && current_seams().official_base) continue;
    if (auto refused = unusable_base(std::string(variable).c_str())) {
      managed_logger()->error("managed node runtime download refused: {}", *refused);
      co_return std::unexpected(node_error("download refused: {}", quoted(*refused)));
    }
  }
  auto client = build_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A digest the build pins always wins; without one, every source is
  // checked against the publisher's own list.
  if (spec.sha256.empty()) {
    auto digest = co_await published_digest(*client, spec);
    if (!digest) co_return std::unexpected(std::move(digest.error()));
    spec.sha256 = std::move(*digest);
  }
  auto sources = download_sources(spec);
  const fs::path install_dir = root / spec.directory_name();
  const fs::path file = archive_download_path(root, spec);
  if (entry_exists(install_dir)) remove_quietly(install_dir);
  if (entry_exists(file)) remove_quietly(file);
  const DownloadFileGuard download_goes(file);
  std::optional<NodeRuntimeError> last;
  const ManagedNodeDownloadSource* selected = nullptr;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& source = sources[i];
    if (entry_exists(file)) remove_quietly(file);
    emit_progress(reporter, progress_step(fmt::format("downloading managed Node runtime from {}", source.url),
                                          RuntimeStatusPhase::Downloading));
    managed_logger()->info(
        "managed node runtime download source selected version={} platform={} source={} url={}", kNodeVersion,
        spec.platform, source.label, source.url);
    auto fetched = co_await fetch_and_verify(*client, source, file, reporter);
    if (fetched) {
      selected = &source;
      break;
    }
    if (i + 1 < sources.size())
      managed_logger()->warn(
          "managed node runtime source failed; trying next source source={} url={} error={}", source.label,
          source.url, fetched.error().message);
    last = std::move(fetched.error());
  }
  if (selected == nullptr) co_return std::unexpected(std::move(*last));
  managed_logger()->info("managed node runtime archive verified source={} url={}", selected->label,
                         selected->url);
  emit_progress(reporter, progress_step(fmt::format("extracting managed Node runtime into {}", root.string()),
                                        RuntimeStatusPhase::Extracting));
  std::expected<void, NodeRuntimeError> unpacked;
  if (spec.archive_extension == "tar.gz" || spec.archive_extension == "zip") {
    auto unpack = [&] {
      return extract_folder_into(file, spec.archive_extension == "zip", root, spec.directory_name());
    };
    unpacked = co_await common::async::run_blocking(unpack);
  } else {
    unpacked =
        std::unexpected(node_error("unsupported archive extension: {}", std::string(spec.archive_extension)));
  }
  // Refused or not, the download goes: nothing half-done stays behind.
  remove_quietly(file);
  if (!unpacked) {
    managed_logger()->error("managed node runtime archive refused root={} error={}", root.string(),
                            unpacked.error().message);
    co_return unpacked;
  }
  co_return std::expected<void, NodeRuntimeError>{};
}

}  // namespace

std::expected<http_client::DownloadClient, NodeRuntimeError> build_http_client() {
  auto client = http_client::build_http_client(kConnectLimit, kRequestLimit);
  if (!client) return std::unexpected(NodeRuntimeError::plain(client.error()));
  return std::move(*client);
}

std::string download_progress_message(std::string_view url, std::uint64_t written,
                                      std::optional<std::uint64_t> length) {
  constexpr std::uint64_t kMb = 1024 * 1024;
  if (length && *length != 0)
    return fmt::format("downloading managed Node runtime from {} ({}MB / {}MB)", url, written / kMb,
                       *length / kMb);
  return fmt::format("downloading managed Node runtime from {} ({}MB)", url, written / kMb);
}

asio::awaitable<std::expected<void, NodeRuntimeError>> install_archive_with_retry(
    fs::path root, PlatformSpec spec, const NodeRuntimeProgressReporter* reporter) {
  for (int attempt = 1;; ++attempt) {
    auto installed = co_await install_archive(root, spec, reporter);
    if (installed) co_return installed;
    // A publisher that did not answer is not asked again: the failure comes
    // after the silence limit, not after every attempt's.
    if (attempt >= kMaxAttempts || is_silent_publisher(installed.error()))
      co_return std::unexpected(install_error(std::move(installed.error()), reporter));
    managed_logger()->warn(
        "managed node runtime install attempt failed; retrying attempt={} max_attempts={} error={} root={}",
        attempt, kMaxAttempts, installed.error().message, root.string());
  }
}

}  // namespace mirbex::runtime::node_runtime::managed
