#include "services/data_key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/private_files.hpp"

namespace mirbex::app {

namespace {

constexpr std::string_view kKeyFileName = "data-key";
// Domain separator of the key derivation. Never change it: existing data
// folders whose key was derived from the JWT secret depend on it.
constexpr std::string_view kDeriveLabel = "mirbex-core/data-key/1";
static_assert(kDeriveLabel.size() == 22);

const common::ComponentLogger config_logger{"mirbex_app::config"};

std::string os_error(int err) { return std::generic_category().message(err); }

// The first 32 bytes of the file and its full length, or why it could not
// be read (a link or anything but a regular file in its place included).
struct ReadResult {
  std::array<std::uint8_t, common::kDataKeyLength> head{};
  std::uint64_t length = 0;
  std::optional<common::PrivateFileError> error;
};

ReadResult read_key_bytes(const std::filesystem::path& path) {
  ReadResult r;
  auto fd = common::open_private_file(path, O_RDONLY);
  if (!fd) {
    r.error = std::move(fd.error());
    return r;
  }
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = common::PrivateFileError{common::PrivateFileError::Kind::System, path, errno};
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++r.length) {
      if (r.length < r.head.size()) r.head[r.length] = buf[static_cast<std::size_t>(i)];
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return r;
}

// Moves the temporary file to the key path unless a file is there already:
// 1 moved, 0 a file was there (the temporary is left), -1 failed (errno).
int move_into_place_once(const std::filesystem::path& tmp_path, const std::filesystem::path& key_path) {
  if (::renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, key_path.c_str(), RENAME_NOREPLACE) == 0) return 1;
  if (errno == EEXIST) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link never replaces.
  if (::link(tmp_path.c_str(), key_path.c_str()) != 0) return errno == EEXIST ? 0 : -1;
  ::unlink(tmp_path.c_str());
  return 1;
}

}  // namespace

namespace {

// write_key_file_once; `synced`: the file and the folder synced (else left
// to the caller's sync of the file system).
std::expected<bool, std::string> write_key_file(const std::filesystem::path& data_dir, const DataKey& key,
                                                bool synced) {
  const auto key_path = data_dir / kKeyFileName;
  if (auto made = common::create_private_directories(data_dir); !made)
    return std::unexpected(os_error(made.error().error));

  // "data-key.<id>.tmp", made exclusively: nothing planted under the name
  // is written through.
  auto temp = common::create_private_temp(data_dir, kKeyFileName);
  if (!temp) return std::unexpected(temp.error().to_string());  // nothing of ours to remove
  const auto tmp_path = temp->path;
  const int fd = temp->fd.release();

  auto fail = [&](std::string message, bool close_fd) -> std::expected<bool, std::string> {
    if (close_fd) ::close(fd);
    ::unlink(tmp_path.c_str());
    return std::unexpected(std::move(message));
  };

  std::size_t written = 0;
  while (written < key.size()) {
    const ssize_t n = ::write(fd, key.data() + written, key.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno), true);
    }
    if (n == 0) return fail("failed to write whole buffer", true);
    written += static_cast<std::size_t>(n);
  }
  if (synced && ::fsync(fd) != 0) return fail(os_error(errno), true);
  if (::close(fd) != 0) return fail(os_error(errno), false);
  // An existing key is never replaced: one that appeared since it was
  // looked for wins.
  const int moved = move_into_place_once(tmp_path, key_path);
  if (moved < 0) return fail(os_error(errno), false);
  if (moved == 0) {
    ::unlink(tmp_path.c_str());
    return false;
  }

  // Sync the folder so that the rename survives a crash.
  if (!synced) return true;
  if (auto folder = common::sync_directory(data_dir); !folder)
    return std::unexpected(os_error(folder.error().error));
  return true;
}

}  // namespace

std::expected<bool, std::string> write_key_file_once(const std::filesystem::path& data_dir,
                                                     const DataKey& key) {
  return write_key_file(data_dir, key, true);
}

std::optional<DataKey> read_data_key(const std::filesystem::path& data_dir) {
  return common::read_key_file(data_dir / kKeyFileName);
}

DataKey derive_encryption_key(std::string_view jwt_secret) {
  DataKey key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // SHA-256 cannot fail on valid input; a failure here means the library
  // itself is broken, which no caller could recover from.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, kDeriveLabel.data(), kDeriveLabel.size()) != 1 ||
      EVP_DigestUpdate(ctx, jwt_secret.data(), jwt_secret.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, key.data(), &len) != 1 || len != key.size()) {
    EVP_MD_CTX_free(ctx);
    std::fputs("SHA-256 unavailable\n", stderr);
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return key;
}

namespace {

std::string unreadable_text(const std::string& shown, const common::PrivateFileError& error) {
  std::string why =
      error.kind == common::PrivateFileError::Kind::System ? os_error(error.error) : error.reason();
  return fmt::format(
      "the data key file {} cannot be read: {}; the backend does not start, because replacing it "
      "would make every stored credential unreadable",
      shown, why);
}

std::string wrong_length_text(const std::string& shown, std::uint64_t length) {
  return fmt::format(
      "the data key file {} is {} bytes long, not 32; the backend does not start, because replacing it would "
      "make every stored credential unreadable: restore it from a backup; or move it away, and the next "
      "start "
      "derives a new one from the current JWT secret. The stored credentials then read only if this file had "
      "been derived from that same secret (an installation older than the file, whose password and JWT "
      "secret "
      "have not changed since); after a password change or a JWT secret rotation, or in an installation that "
      "began with this file (its key was random), they must be entered again",
      shown, length);
}

// The key `key_path` holds, or why it cannot be used; nothing when the file
// does not exist.
std::expected<std::optional<DataKey>, DataKeyError> existing_key(const std::filesystem::path& key_path,
                                                                 bool seen_before) {
  const std::string shown = key_path.string();
  auto existing = read_key_bytes(key_path);
  if (!existing.error) {
    if (existing.length == common::kDataKeyLength) {
      DataKey key;
      std::copy(existing.head.begin(), existing.head.end(), key.begin());
      OPENSSL_cleanse(existing.head.data(), existing.head.size());
      return key;
    }
    OPENSSL_cleanse(existing.head.data(), existing.head.size());
    return std::unexpected(DataKeyError{wrong_length_text(shown, existing.length)});
  }
  OPENSSL_cleanse(existing.head.data(), existing.head.size());
  if (!existing.error->not_found())
    return std::unexpected(DataKeyError{unreadable_text(shown, *existing.error)});
  if (seen_before) {
    // Something holds the name, yet it cannot be opened.
    return std::unexpected(DataKeyError{fmt::format(
        "the data key file {} exists but cannot be opened; the backend does not start, because replacing "
        "it would make every stored credential unreadable",
        shown)});
  }
  return std::optional<DataKey>{};
}

std::expected<DataKey, DataKeyError> new_key(bool is_new_install, std::string_view jwt_secret) {
  DataKey key;
  if (!is_new_install) return derive_encryption_key(jwt_secret);
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          DataKeyError{fmt::format("failed to make a random data key: {}", os_error(errno))});
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

}  // namespace

std::expected<void, std::string> write_key_beside_fresh_image(const std::filesystem::path& data_dir,
                                                              const std::optional<std::string>& configured) {
  const bool derived = configured && !configured->empty();
  auto key = new_key(!derived, derived ? std::string_view(*configured) : std::string_view());
  if (!key) return std::unexpected(std::move(key.error().message));
  auto written = write_key_file(data_dir, *key, false);
  OPENSSL_cleanse(key->data(), key->size());
  const std::string shown = (data_dir / kKeyFileName).string();
  if (!written)
    return std::unexpected(fmt::format("failed to write the data key file {}: {}", shown, written.error()));
  if (*written)
    config_logger()->info(
        "data key file written (random in a new installation, else from the current JWT secret) path={} "
        "random={}",
        shown, !derived);
  return {};
}

std::expected<ChosenDataKey, DataKeyError> choose_data_key(const std::filesystem::path& data_dir,
                                                           bool is_new_install, std::string_view jwt_secret) {
  auto existing = existing_key(data_dir / kKeyFileName, false);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return ChosenDataKey{**existing, false};
  auto key = new_key(is_new_install, jwt_secret);
  if (!key) return std::unexpected(std::move(key.error()));
  return ChosenDataKey{*key, true};
}

std::expected<DataKey, DataKeyError> load_data_key(const std::filesystem::path& data_dir, bool is_new_install,
                                                   std::string_view jwt_secret) {
  const auto key_path = data_dir / kKeyFileName;
  const std::string shown = key_path.string();

  // The file is read at most twice: a second time only when another writer
  // put a key in place while this one was writing its own.
  for (int attempt = 1;; ++attempt) {
    auto existing = existing_key(key_path, attempt > 1);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return **existing;
    auto key = new_key(is_new_install, jwt_secret);
    if (!key) return std::unexpected(std::move(key.error()));
    auto written = write_key_file_once(data_dir, *key);
    if (!written) {
      OPENSSL_cleanse(key->data(), key->size());
      return std::unexpected(
          DataKeyError{fmt::format("failed to write the data key file {}: {}", shown, written.error())});
    }
    if (*written) {
      config_logger()->info(
          "data key file written (random in a new installation, else from the current JWT secret) path={} "
          "random={}",
          shown, is_new_install);
      return *key;
    }
    // Another writer put a key there first: that file is the key.
    OPENSSL_cleanse(key->data(), key->size());
  }
}

boost::asio::awaitable<void> save_data_key(std::filesystem::path data_dir, DataKey key,
                                           std::shared_ptr<common::async::DurableWrite> saved,
                                           KeyFileWriter writer) {
  const common::async::DurableWriter writing(saved,
                                             "the server stopped before the data key file was written");
  if (!writer) writer = write_key_file_once;
  const std::string shown = (data_dir / kKeyFileName).string();
  auto write = [&] {
    auto written = writer(data_dir, key);
    std::optional<DataKey> found;
    // A key that took the name meanwhile is used only when it is this one.
    if (written && !*written) found = read_data_key(data_dir);
    std::expected<void, std::string> outcome;
    if (!written)
      outcome =
          std::unexpected(fmt::format("failed to write the data key file {}: {}", shown, written.error()));
    else if (!*written && (!found || CRYPTO_memcmp(found->data(), key.data(), key.size()) != 0))
      outcome = std::unexpected(fmt::format(
          "the data key file {} was written by another process meanwhile; the backend does not go on with "
          "a key that is not the stored one",
          shown));
    if (found) OPENSSL_cleanse(found->data(), found->size());
    return outcome;
  };
  auto outcome = co_await common::async::run_blocking(write);
  OPENSSL_cleanse(key.data(), key.size());
  if (!outcome) {
    config_logger()->error("{} code=BOOTSTRAP_SERVICE_INIT_FAILED stage=services.init", outcome.error());
    saved->fail(std::move(outcome.error()));
    co_return;
  }
  config_logger()->info(
      "data key file written (random in a new installation, else from the current JWT secret) path={} "
      "random=true",
      shown);
  saved->succeed();
}

}  // namespace mirbex::app
