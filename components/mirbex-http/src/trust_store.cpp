// One store of trusted roots for every TLS client of the process.

#include "mirbex/http/trust_store.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "trust_store_impl.hpp"

namespace mirbex::http {

namespace {

// The largest CA file read (the system's bundle is some 200 KB): a larger
// one would take its size several times over in memory and seconds to
// decode, while the stop waits for it.
constexpr std::uint64_t kCaFileLimit = std::uint64_t{16} << 20;

// What the store is built from: the two variables as the process has them
// and what the CA file they name is on disk.
struct TrustSettings {
  std::optional<std::string> file_variable;
  std::optional<std::string> dir_variable;
  bool file_exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const TrustSettings&) const = default;
};

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

TrustSettings current_settings() {
  TrustSettings s;
  s.file_variable = variable(X509_get_default_cert_file_env());
  s.dir_variable = variable(X509_get_default_cert_dir_env());
  const std::string file = s.file_variable ? *s.file_variable : std::string(X509_get_default_cert_file());
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    s.file_exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  return s;
}

std::size_t count_roots(X509_STORE* store) {
  std::size_t count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

struct Shared {
  std::mutex mutex;  // guards everything below; held while the store is built
  std::optional<TrustSettings> settings;
  X509_STORE* store = nullptr;  // one reference of ours
  std::size_t roots = 0;
  std::uint64_t builds = 0;
};

// Never destroyed: a connection may still be made while the process exits.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

struct Held {
  X509_STORE* store = nullptr;  // a reference of the caller's, or null
  std::size_t roots = 0;
};

// The roots of the store when it is built for the current settings.
std::optional<std::size_t> current_roots() {
  const TrustSettings now = current_settings();
  Shared& s = shared();
  std::lock_guard hold(s.mutex);
  if (s.store == nullptr || s.settings != now) return std::nullopt;
  return s.roots;
}

// The CA file's certificates and revocation lists added to `store`. The
// file is opened without waiting (a named pipe or a device never holds the
// reader) and read only when it is a regular file within the size limit;
// otherwise it gives nothing and a warning names it. A missing file gives
// nothing silently (no root is what the count says).
void load_ca_file(X509_STORE* store, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    logger()->warn(
        "trust store refused: the CA file is not a regular file; its certificates are not used file={}",
        file);
    return;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kCaFileLimit) {
    logger()->warn(
        "trust store refused: the CA file is larger than {} bytes; its certificates are not used file={} "
        "size={}",
        kCaFileLimit, file, static_cast<std::uint64_t>(st.st_size));
    return;
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew past the limit while it was read is refused as well.
  if (got > kCaFileLimit) {
    logger()->warn(
        "trust store refused: the CA file is larger than {} bytes; its certificates are not used file={}",
        kCaFileLimit, file);
    return;
  }
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(got));
  if (bio == nullptr) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

// The store of the current settings: the CA file (SSL_CERT_FILE, else the
// system's bundle) and the hashed folder (SSL_CERT_DIR, else the system's),
// as OpenSSL's default paths give them.
X509_STORE* build_store(const TrustSettings& settings) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  load_ca_file(store,
               settings.file_variable ? *settings.file_variable : std::string(X509_get_default_cert_file()));
  if (X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()); folder != nullptr)
    X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  // Certificates that do not decode and a missing folder leave errors on the
  // thread's queue; they are no failure here.
  ERR_clear_error();
  return store;
}

Held current_store() {
  TrustSettings now = current_settings();
  Shared& s = shared();
  std::lock_guard hold(s.mutex);
  if (s.store == nullptr || s.settings != now) {
    X509_STORE* built = build_store(now);
    if (built == nullptr) return {};
    if (s.store != nullptr) X509_STORE_free(s.store);
    s.store = built;
    s.roots = count_roots(built);
    s.settings = std::move(now);
    ++s.builds;
  }
  X509_STORE_up_ref(s.store);
  return {s.store, s.roots};
}

}  // namespace

namespace detail {

std::size_t use_trusted_roots(SSL_CTX* ctx) {
  const Held held = current_store();
  if (held.store == nullptr) return 0;
  SSL_CTX_set1_cert_store(ctx, held.store);
  X509_STORE_free(held.store);
  return held.roots;
}

}  // namespace detail

std::size_t trusted_root_count() {
  const Held held = current_store();
  if (held.store != nullptr) X509_STORE_free(held.store);
  return held.roots;
}

boost::asio::awaitable<std::size_t> prepare_trusted_roots() {
  if (const auto roots = current_roots()) co_return *roots;
  auto build = [] { return trusted_root_count(); };
  co_return co_await common::async::run_blocking(build);
}

std::uint64_t trust_store_builds() {
  Shared& s = shared();
  std::lock_guard hold(s.mutex);
  return s.builds;
}

}  // namespace mirbex::http
