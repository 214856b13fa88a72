/*
 * Finds a quarnix executable or installs the pinned release of it. An install picks the asset for
 * the platform, tries the mirror and then the release address, and keeps the first body whose
 * SHA-256 digest matches. That body is written under a lock and renamed into a folder named after
 * the release tag, so a file found there counts as installed without being hashed again.
 * resolve_path only looks and also considers copies elsewhere, while the ensure functions look in
 * the install folder alone. Download sources and a digest override live in two shared cells.
 */
#include "mirbex/runtime/quarnix_runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cells.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/runtime/cache.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/runtime/platform.hpp"
#include "mirbex/runtime/resolver.hpp"
#include "pinned_downloads.hpp"

namespace mirbex::runtime::quarnix_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Both go to the single client that tries every source in turn.
constexpr std::chrono::seconds kQuarnixConnectLimit{20};
constexpr std::chrono::seconds kQuarnixRequestLimit{600};

SharedSetting<QuarnixSources>& quarnix_sources_cell() {
  static SharedSetting<QuarnixSources> cell;
  return cell;
}

// A digest that tests pin for their own executable.
SharedSetting<std::optional<std::string>>& pinned_digest_cell() {
  static SharedSetting<std::optional<std::string>> cell;
  return cell;
}

// The text reads "reason: path"; the third field stays empty because only checksum mismatches have
// an actual digest.
QuarnixRuntimeError quarnix_io(std::error_code ec, const fs::path& path) {
  return {QuarnixRuntimeError::Kind::Io, ec.message() + ": " + path.string(), {}};
}

// Writes the verified bytes into place under the install folder's lock:
// quarnix.partial, mode 0700, renamed to quarnix. An install that finished
// meanwhile is kept.
std::expected<fs::path, QuarnixRuntimeError> place_quarnix(const fs::path& dir, const std::string& bytes) {
  std::error_code ec;
  if (auto made = common::create_private_directories(dir); !made)
    return std::unexpected(quarnix_io(made.error().code(), dir));
  // The lock file is left behind after an install. Deleting it would let two processes lock two
  // different files of the same name.
  const fs::path lock_path = dir / ".install.lock";
  // O_NOFOLLOW refuses a link in place of the lock file. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and with it the lock.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected(quarnix_io(std::error_code(errno, std::system_category()), lock_path));
  struct LockRelease {
    int fd;
    ~LockRelease() { ::close(fd); }  // closing lets the lock go
  } release{lock};
  // This waits as long as another install holds the lock, so it belongs on a blocking thread. A
  // signal that interrupts the wait just starts it again.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR)
      return std::unexpected(quarnix_io(std::error_code(errno, std::system_category()), lock_path));
  }
  const fs::path final_path = dir / "quarnix";
  // Looked at again under the lock: another process may have finished the install while this one
  // was waiting.
  if (is_file_at(final_path)) return final_path;
  const fs::path partial = dir / "quarnix.partial";
  // An interrupted install may have left this file, and O_EXCL below would then fail. Holding the
  // lock means no other install is writing it.
  fs::remove(partial, ec);
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return std::unexpected(quarnix_io(std::error_code(errno, std::system_category()), partial));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // One write may take only part of the data: of 100 bytes it may accept 60, and the next round
    // then offers the remaining 40 from offset 60.
    const ssize_t n = ::write(out, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(out);
      return std::unexpected(quarnix_io(std::error_code(err, std::system_category()), partial));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name is not given to a file whose contents
  // have yet to reach the disk.
  if (::fsync(out) != 0 || ::close(out) != 0)
    return std::unexpected(quarnix_io(std::error_code(errno, std::system_category()), partial));
  // Done while the file still has its partial name, so whoever sees quarnix finds it complete and
  // executable.
  if (auto made = make_executable(partial); !made)
    return std::unexpected(QuarnixRuntimeError{QuarnixRuntimeError::Kind::Io, made.error().message(), {}});
  // Within one folder a rename is a single step: others see no file or the whole one.
  fs::rename(partial, final_path, ec);
  if (ec) return std::unexpected(quarnix_io(ec, final_path));
  return final_path;
}

}  // namespace

std::string QuarnixRuntimeError::message() const {
  switch (kind) {
    case Kind::UnsupportedPlatform:
      return fmt::format("no quarnix build is published for this platform ({})", text);
    case Kind::RuntimeRootUnavailable:
      return "quarnix runtime root unavailable";
    case Kind::Download:
      return fmt::format("download failed: {}", text);
    case Kind::ChecksumMismatch:
      return fmt::format("checksum mismatch: expected {}, got {}", text, actual);
    case Kind::Io:
      return fmt::format("io error: {}", text);
  }
  return text;
}

void set_quarnix_sources(QuarnixSources sources) { quarnix_sources_cell().set(std::move(sources)); }

namespace test_seams {
// Passing nullopt restores the digests from the pinned table.
void set_pinned_digest(std::optional<std::string> sha256) { pinned_digest_cell().set(std::move(sha256)); }
}  // namespace test_seams

std::optional<fs::path> install_dir() {
  auto root = cache::runtime_root();
  if (!root) return std::nullopt;
  // The tag in the path gives each release its own folder, so raising it leads to a new install
  // and leaves the old one alone.
  return *root / "quarnix" / kReleaseTag;
}

std::optional<fs::path> existing_install() {
  auto dir = install_dir();
  if (!dir) return std::nullopt;
  auto path = *dir / "quarnix";
  if (!is_file_at(path)) return std::nullopt;
  return path;
}

std::optional<fs::path> resolve_path() {
  // The command lookup comes first, so a quarnix the user already has is preferred to the one
  // installed here.
  if (auto found = resolver::resolve_command_path("quarnix")) return fs::path(*found);
  std::vector<fs::path> candidates;
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr)
    candidates.push_back(fs::path(local) / "Quarnix" / "quarnix.exe");
  if (const auto home = common::user_dirs::home()) candidates.push_back(*home / ".local" / "bin" / "quarnix");
  // Order matters: the first candidate that is a file is returned, and the managed install is the
  // last resort.
  for (auto& candidate : candidates) {
    if (is_file_at(candidate)) return candidate;
  }
  return existing_install();
}

// The namespace must be spelled out; without it the function would call itself.
std::optional<std::string> target_platform_key() { return runtime::target_platform_key(); }

std::optional<QuarnixAsset> asset_for(std::string_view key) {
  for (const auto& asset : pinned::kQuarnixAssets) {
    if (asset.key != key) continue;
    // An override applies to whichever asset the key selects; the file name still comes from the
    // table.
    if (auto pinned = pinned_digest_cell().get())
      return QuarnixAsset{std::string(asset.file), std::move(*pinned)};
    return QuarnixAsset{std::string(asset.file), std::string(pinned::sha256_of(asset.file))};
  }
  return std::nullopt;
}

std::vector<std::string> download_urls(std::string_view asset_file) {
  const QuarnixSources sources = quarnix_sources_cell().get();
  // The order is the order of the attempts: the release address is used when the mirror fails or
  // serves bytes that do not match.
  return {fmt::format("{}/{}/{}", sources.mirror_base, kReleaseTag, asset_file),
          fmt::format("{}/{}/{}", sources.release_base, kReleaseTag, asset_file)};
}

std::expected<void, QuarnixRuntimeError> verify_sha256(std::string_view bytes, std::string_view expected) {
  auto actual = sha256_hex(bytes);
  if (actual == expected) return {};
  return std::unexpected(QuarnixRuntimeError{QuarnixRuntimeError::Kind::ChecksumMismatch,
                                             std::string(expected), std::move(actual)});
}

std::expected<void, IoError> make_executable(const fs::path& path) {
  // chmod is not narrowed by the umask, so the mode is exactly 0700: the owner can run the file
  // and others have no access.
  if (::chmod(path.c_str(), 0700) != 0) {
    const std::error_code ec(errno, std::system_category());
    return std::unexpected(IoError{ec, ec.message() + ": " + path.string()});
  }
  return {};
}

asio::awaitable<std::expected<fs::path, QuarnixRuntimeError>> ensure_installed() {
  if (auto existing = existing_install()) co_return *existing;
  auto key = target_platform_key();
  // Two cases give the same kind of error: no key for this machine, reported by its build name,
  // and a key without an asset, reported by the key.
  if (!key)
    co_return std::unexpected(
        QuarnixRuntimeError{QuarnixRuntimeError::Kind::UnsupportedPlatform, build_platform_name(), {}});
  auto asset = asset_for(*key);
  if (!asset)
    co_return std::unexpected(QuarnixRuntimeError{QuarnixRuntimeError::Kind::UnsupportedPlatform, *key, {}});
  auto urls = download_urls(asset->file);
  co_return co_await ensure_installed_from(std::move(*asset), std::move(urls));
}

asio::awaitable<std::expected<fs::path, QuarnixRuntimeError>> ensure_installed_from(
    QuarnixAsset asset, std::vector<std::string> urls) {
  // Repeated here because this function can be called directly, with an asset and addresses of the
  // caller's choice.
  if (auto existing = existing_install()) co_return *existing;
  auto dir = install_dir();
  if (!dir)
    co_return std::unexpected(QuarnixRuntimeError{QuarnixRuntimeError::Kind::RuntimeRootUnavailable, {}, {}});
  // Tested before any request, as without a digest no body could be accepted anyway.
  if (!is_pinned_digest(asset.sha256)) {
    co_return std::unexpected(
        QuarnixRuntimeError{QuarnixRuntimeError::Kind::Download,
                            fmt::format("refusing {}: no pinned SHA-256 digest", asset.file),
                            {}});
  }
  quarnix_logger()->info("installing pinned quarnix version={} platform={}", kReleaseTag,
                         target_platform_key().value_or(""));
  auto client = http_client::build_plain_http_client(kQuarnixConnectLimit, kQuarnixRequestLimit);
  if (!client)
    co_return std::unexpected(QuarnixRuntimeError{QuarnixRuntimeError::Kind::Download, client.error(), {}});
  std::optional<std::string> verified;
  // Returned as it stands if the address list is empty; otherwise each failed source replaces it,
  // so the caller learns of the last failure.
  QuarnixRuntimeError last{QuarnixRuntimeError::Kind::Download, "no download source", {}};
  for (const auto& url : urls) {
    auto response = co_await client->get(url);
    if (!response || response->status() < 200 || response->status() > 299) {
      std::string error =
          response ? http_client::status_error_text(response->status(), url)
                   : fmt::format("error sending request for url ({}): {}", url, response.error().message);
      quarnix_logger()->debug("quarnix source unreachable url={} error={}", url, error);
      last = {QuarnixRuntimeError::Kind::Download, std::move(error), {}};
      continue;
    }
    // The cap bounds what a source can make this process hold in memory, because the body is not
    // hashed until it is complete.
    auto body = co_await response->read_all(http_client::kPinnedDownloadCap);
    if (!body) {
      last = {QuarnixRuntimeError::Kind::Download, body.error().message, {}};
      continue;
    }
    // Every source is held to the same digest, so a stale or damaged copy on one costs only the
    // move to the next.
    if (auto checked = verify_sha256(*body, asset.sha256); !checked) {
      quarnix_logger()->warn("quarnix download failed verification, trying next source url={}", url);
      last = checked.error();
      continue;
    }
    verified = std::move(*body);
    break;
  }
  if (!verified) co_return std::unexpected(std::move(last));
  // The references stay valid because the coroutine, which owns both values, waits for the
  // blocking work to end.
  auto place = [&dir, &verified] { return place_quarnix(*dir, *verified); };
  co_return co_await common::async::run_blocking(place);
}

}  // namespace mirbex::runtime::quarnix_runtime
