// The fresh image: a new database in one step, written out as a file of
// its packed form, read back to tell a whole one from a torn one (or one
// another build wrote), and taken by the runner's completing commit.
#include "database/fresh_image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "database/embedded_fresh_image.hpp"
#include "database/embedded_fresh_schema.hpp"
#include "database/fresh_image_format.hpp"
#include "database/migrations_table.hpp"
#include "database/pool.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::db {
namespace fs = std::filesystem;

// ---------------------------------------------------------------- fresh schema

std::string migrations_digest(std::span<const Migration> migrations) {
  std::vector<const Migration*> ordered;
  for (const auto& m : migrations) ordered.push_back(&m);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });
  std::string lines;
  for (const Migration* m : ordered) lines += fmt::format("{} {}\n", m->version, m->checksum_hex());
  std::array<std::uint8_t, 48> digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA512_CTX context;
  SHA384_Init(&context);
  SHA384_Update(&context, lines.data(), lines.size());
  SHA384_Final(digest.data(), &context);
#pragma GCC diagnostic pop
  return common::text::hex_encode(digest);
}

const FreshSchema& fresh_schema() {
  static const FreshSchema schema = [] {
    FreshSchema read;
    for (std::size_t i = 0; i < detail::kEmbeddedFreshSchemaFileCount; ++i) {
      if (detail::kEmbeddedFreshSchemaFiles[i].path == "schema.sql")
        read.sql = detail::kEmbeddedFreshSchemaFiles[i].bytes;
    }
    constexpr std::string_view kStamp = "SHA-384 of their versions and checksums: ";
    const auto at = read.sql.find(kStamp);
    if (at != std::string_view::npos) {
      const auto begin = at + kStamp.size();
      auto end = read.sql.find('\n', begin);
      if (end == std::string_view::npos) end = read.sql.size();
      read.digest = std::string(read.sql.substr(begin, end - begin));
    }
    return read;
  }();
  return schema;
}

namespace {

// Whether `digest` is that of `migrations`. A start asks it of the embedded
// list several times: its digest is worked out once.
bool is_digest_of(std::string_view digest, std::span<const Migration> migrations) {
  const auto embedded = embedded_migrations();
  if (migrations.data() == embedded.data() && migrations.size() == embedded.size()) {
    static const std::string kept = migrations_digest(embedded);
    return digest == kept;
  }
  return digest == migrations_digest(migrations);
}

}  // namespace

bool fresh_schema_stands_for(std::span<const Migration> migrations) {
  const auto& schema = fresh_schema();
  return !schema.sql.empty() && !schema.digest.empty() && is_digest_of(schema.digest, migrations);
}

namespace {

// The compiled-in image, read once; nothing when the program holds none
// that reads whole.
const std::optional<detail::FreshImage>& embedded_fresh_image() {
  static const std::optional<detail::FreshImage> image = []() -> std::optional<detail::FreshImage> {
    for (std::size_t i = 0; i < detail::kEmbeddedFreshImageFileCount; ++i) {
      if (detail::kEmbeddedFreshImageFiles[i].path == "schema.image")
        return detail::read_fresh_image(detail::kEmbeddedFreshImageFiles[i].bytes);
    }
    return std::nullopt;
  }();
  return image;
}

}  // namespace

bool fresh_image_stands_for(std::span<const Migration> migrations) {
  const auto& image = embedded_fresh_image();
  return image && is_digest_of(image->digest, migrations);
}

std::expected<bool, int> write_fresh_image_file(int fd, std::span<const Migration> migrations) {
  if (!fresh_image_stands_for(migrations)) return false;
  const auto& image = *embedded_fresh_image();
  // Each page's kept bytes and the zeros after them, gathered into as few
  // writes as the system takes (most pages are nearly all zeros).
  static char zeros[65536];
  std::vector<iovec> parts;
  parts.reserve(image.pages.size() * 2);
  for (const auto page : image.pages) {
    if (!page.empty()) parts.push_back({const_cast<char*>(page.data()), page.size()});
    if (page.size() < image.page_size) parts.push_back({zeros, image.page_size - page.size()});
  }
  for (std::size_t at = 0; at < parts.size();) {
    const auto count = static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data() + at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      auto& part = parts[at];
      const std::size_t taken = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      left -= taken;
      if (part.iov_len == 0) ++at;
    }
  }
  return true;
}

std::expected<FreshImageFile, int> read_fresh_image_file(int fd) {
  const auto& image = embedded_fresh_image();
  std::string page(image ? image->page_size : 100, '\0');
  // Page i of the file, as much of it as there is; the errno of a failure.
  const auto read_page = [&](std::size_t i) -> std::expected<std::size_t, int> {
    std::size_t got = 0;
    while (got < page.size()) {
      const ssize_t n =
          ::pread(fd, page.data() + got, page.size() - got, static_cast<off_t>(i * page.size() + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  const auto same = [&](std::size_t i, std::size_t got) {
    const auto kept = image->pages[i];
    return got == page.size() && std::string_view(page).substr(0, kept.size()) == kept &&
           page.find_first_not_of('\0', kept.size()) == std::string::npos;
  };
  auto first = read_page(0);
  if (!first) return std::unexpected(first.error());
  // The marks: user_version and application_id, big-endian at 60 and 68 of
  // the header.
  const auto field = [&page](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(page[at + i]);
    return static_cast<std::int32_t>(value);
  };
  constexpr std::size_t kHeaderSize = 100;
  if (*first < kHeaderSize || !page.starts_with(std::string_view("SQLite format 3\0", 16)) ||
      field(68) != detail::kFreshImagePendingId)
    return FreshImageFile::NotPending;
  if (!image || field(60) != detail::fresh_image_pending_marker(image->digest))
    return FreshImageFile::OtherBuilds;
  if (!same(0, *first)) return FreshImageFile::Torn;
  for (std::size_t i = 1; i < image->pages.size(); ++i) {
    auto got = read_page(i);
    if (!got) return std::unexpected(got.error());
    if (!same(i, *got)) return FreshImageFile::Torn;
  }
  // Nothing after the last page.
  char more = 0;
  const ssize_t after = ::pread(fd, &more, 1, static_cast<off_t>(image->pages.size() * image->page_size));
  if (after < 0) return std::unexpected(errno);
  return after == 0 ? FreshImageFile::Whole : FreshImageFile::Torn;
}

std::expected<bool, DbError> holds_pending_fresh_image(Connection& conn,
                                                       std::span<const Migration> migrations) {
  if (!fresh_image_stands_for(migrations)) return false;
  auto version = conn.query_scalar<std::int64_t>("PRAGMA user_version");
  if (!version) return std::unexpected(std::move(version.error()));
  if (version->value_or(0) != detail::fresh_image_pending_marker(embedded_fresh_image()->digest))
    return false;
  auto id = conn.query_scalar<std::int64_t>("PRAGMA application_id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (id->value_or(0) != detail::kFreshImagePendingId) return false;
  auto kept = table_exists(conn, kMigrationsTable);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return false;
  auto rows = conn.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", kMigrationsTable));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->value_or(0) == 0;
}

// ---------------------------------------------------------------- a new database in one step

namespace {

// Whether nothing is in the database but, from an earlier start, an empty
// bookkeeping table.
std::expected<bool, DbError> holds_nothing(Connection& conn) {
  auto others = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE tbl_name <> ?",
                                                kMigrationsTable);
  if (!others) return std::unexpected(std::move(others.error()));
  if (others->value_or(0) > 0) return false;
  auto kept = table_exists(conn, kMigrationsTable);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return true;
  auto rows = conn.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", kMigrationsTable));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return rows->value_or(0) == 0;
}

// What a new database holds besides its definitions and rows: a
// bookkeeping row for each of `migrations` (its running time 0: none ran on
// its own) and the seed.
std::expected<void, DbError> write_fresh_bookkeeping(Connection& conn, std::span<const Migration> migrations,
                                                     const FreshSeed& seed) {
  const std::string insert = fmt::format(
      "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, 0)",
      kMigrationsTable);
  for (const auto& m : migrations) {
    if (auto r = conn.execute(insert, m.version, m.description,
                              std::span<const std::uint8_t>(m.checksum.data(), m.checksum.size()));
        !r)
      return std::unexpected(std::move(r.error()));
  }
  if (seed) {
    if (auto r = seed(conn); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace

// A database that holds nothing takes the fresh schema (where it stands for
// `migrations`): the bookkeeping table, what the migrations leave in an
// empty database, the bookkeeping rows and the seed, in one transaction, so
// one commit; a failure leaves the database as it was. False when the
// database holds something.
std::expected<bool, DbError> take_fresh_schema(Connection& conn, std::span<const Migration> migrations,
                                               const FreshSeed& seed) {
  auto empty = holds_nothing(conn);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty) return false;
  auto tx = Transaction::begin(conn, TransactionMode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Another process may have been first.
  empty = holds_nothing(conn);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty) return false;
  if (auto r = conn.execute_script(detail::kCreateMigrationsTableSql); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = conn.execute_script(fresh_schema().sql); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_fresh_bookkeeping(conn, migrations, seed); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return true;
}

namespace {

// Whether the log beside the database of `conn` holds nothing yet (as SQLite
// leaves it before the first commit into it); false when it cannot be told.
bool log_is_empty(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (name == nullptr || *name == '\0') return false;
  struct stat st {};
  const std::string log = std::string(name) + "-wal";
  if (::lstat(log.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// Syncs the database file of `conn` (its data) through SQLite's own handle
// of it: a descriptor of our own, once closed, would drop the locks the
// process holds on the file (POSIX record locks are the process's, whatever
// descriptor took them).
std::expected<void, DbError> sync_main_file(Connection& conn) {
  sqlite3_file* file = nullptr;
  if (const int rc = sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
      rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr)
    return std::unexpected(DbError::init("the database has no file to sync"));
  if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY); rc != SQLITE_OK)
    return std::unexpected(DbError(conn.last_error(rc)));
  return {};
}

// Syncs the image of `conn` before the completing commit: the file alone,
// or, when files are to be written beside it (`beside`), those files and
// then the file system that holds the database, once.
std::expected<void, DbError> sync_image(Connection& conn,
                                        const std::function<std::expected<void, DbError>()>& beside) {
  if (!beside) return sync_main_file(conn);
  if (auto written = beside(); !written) return written;
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (name == nullptr || *name == '\0')
    return std::unexpected(DbError::init("the database has no file to sync"));
  const fs::path folder = fs::path(name).parent_path();
  if (auto synced = common::sync_file_system(folder); !synced)
    return std::unexpected(DbError::init(synced.error().to_string()));
  return {};
}

}  // namespace

// A database written from the fresh image of `migrations` and still pending
// gets what the image leaves out: the fresh schema's rows (stamped with the
// time they are written, as running them stamps them), the bookkeeping rows
// and the seed, and loses its marks, in one transaction; a failure leaves
// it pending. False when the database is no pending image of `migrations`.
std::expected<bool, DbError> take_fresh_image(Connection& conn, std::span<const Migration> migrations,
                                              const FreshSeed& seed) {
  auto pending = holds_pending_fresh_image(conn, migrations);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return false;
  // Its commit waits for no sync of the log: a crash that loses it leaves
  // the image whole and pending, which the next start completes again; the
  // log reaches the disk with the next commit that syncs it, before anything
  // acknowledged is stored. Into a new log, not even its header is synced
  // for it (the start-up lock keeps every other start from writing to the
  // log meanwhile). (Set outside the transaction, as SQLite wants.)
  auto deferred = detail::DeferredSync::begin(conn, log_is_empty(conn));
  if (!deferred) return std::unexpected(std::move(deferred.error()));
  auto tx = Transaction::begin(conn, TransactionMode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Another process may have been first.
  pending = holds_pending_fresh_image(conn, migrations);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return false;
  // The image is on the disk before anything in the log refers to it (the
  // start that wrote it began the sync as soon as it was written). What is
  // written beside it (the start's data key) goes with it: one sync of the
  // file system holds the image's data and name and those files' data and
  // names, where a sync of each file and of the folder would wait for the
  // disk once for each.
  if (auto r = sync_image(conn, seed.beside_image); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn.execute_script(embedded_fresh_image()->rows); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = write_fresh_bookkeeping(conn, migrations, seed); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = conn.execute_script("PRAGMA user_version = 0; PRAGMA application_id = 0"); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = deferred->end(); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// ---------------------------------------------------------------- the image as a data folder's file

namespace {

std::string io_error_text(int error) {
  const std::error_code ec(error, std::generic_category());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Removes what an earlier start cut short while writing the image left
// beside `database_path`: private temporary files of its name. Run under the
// start-up lock, which every start writing one holds.
void remove_leftover_images(const fs::path& database_path) {
  const std::string stem = database_path.filename().string() + ".";
  std::error_code ec;
  const fs::path dir = database_path.parent_path().empty() ? fs::path(".") : database_path.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<name>.<unique id>.tmp", as create_private_temp names them.
    constexpr std::size_t kIdAndSuffix = 36 + 4;
    if (name.size() != stem.size() + kIdAndSuffix || !name.starts_with(stem) ||
        !common::is_private_temp_name(name))
      continue;
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

// Writes the fresh image of `migrations` as the database file at
// `database_path`, where nothing is: into a private temporary file of the
// folder, moved to the database's name unless a file appeared there
// meanwhile (false: that one is used), so that the name only ever shows the
// whole image. Its way to the disk begins at once (the kernel writes it out
// while the pool opens it and reads its schema); the runner syncs it,
// through SQLite's own descriptor, before anything in the log refers to it.
// (Our descriptor is closed first: closing one of ours once SQLite has the
// file open would drop the locks the process holds on it.) A start cut short
// before the image reached the disk can leave it torn under its name: the
// next start finds it by its header and writes it again
// (prepare_private_database). The name is made durable by the image's
// sync of the file system where files are written beside the image
// (FreshSeed::beside_image), else by the folder's sync that SQLite makes
// with the first commit into the new log beside it, as the name of a
// database file created empty is.
std::expected<bool, DbError> write_fresh_image(const fs::path& database_path,
                                               std::span<const Migration> migrations) {
  remove_leftover_images(database_path);
  const fs::path dir = database_path.parent_path().empty() ? fs::path(".") : database_path.parent_path();
  auto temp = common::create_private_temp(dir, database_path.filename().string());
  if (!temp) return std::unexpected(DbError::init(temp.error().to_string()));
  const fs::path temp_path = temp->path;
  const auto failed = [&](std::string_view what, int error) -> std::expected<bool, DbError> {
    temp->fd.reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(
        DbError::init(fmt::format("could not {} {}: {}", what, temp_path.string(), io_error_text(error))));
  };
  if (auto written = write_fresh_image_file(temp->fd.get(), migrations); !written || !*written)
    return failed("write", written ? EINVAL : written.error());
  (void)::sync_file_range(temp->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(temp->fd.release()) != 0) return failed("close", errno);
  // Never over a file another start put there meanwhile.
  int error = 0;
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, database_path.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    // A file system without the no-replace rename: a hard link never replaces.
    if (error == EINVAL || error == ENOSYS)
      error = ::link(temp_path.c_str(), database_path.c_str()) == 0 ? 0 : errno;
    ::unlink(temp_path.c_str());
  }
  if (error == EEXIST) return false;
  if (error != 0)
    return std::unexpected(DbError::init(fmt::format("could not move {} to {}: {}", temp_path.string(),
                                                     database_path.string(), io_error_text(error))));
  return true;
}

// Whether the database file at `database_path` is a pending fresh image to
// write again: torn (a start cut short before the image it wrote reached the
// disk) or another build's. Its own header marks it pending, so nothing was
// ever committed to it, unless its log holds the commit that completed it
// (which clears the mark): with a log beside it, the header SQLite reads
// through the log decides. (A torn image never has a log: the runner
// syncs the image before the log gets anything.)
//
// The file and the log are looked at one after the other, and another
// connection (another process's, or one of this process still closing)
// may be copying the log into the file meanwhile: what it copied in first
// makes the completed file look torn, and it removes or empties the log
// only once the file holds all of it. So a file read as pending with no log
// beside it is read once more, and only that second read, the file as the
// log left it, counts.
bool must_write_image_again(const fs::path& database_path, const std::function<void()>& after_first_read) {
  // (Read before SQLite opens the file in this process.)
  const auto pending = [&database_path]() -> std::optional<FreshImageFile> {
    auto file = common::open_private_file(database_path, O_RDONLY);
    if (!file) return std::nullopt;
    auto read = read_fresh_image_file(file->get());
    if (!read || *read == FreshImageFile::Whole || *read == FreshImageFile::NotPending) return std::nullopt;
    return *read;
  };
  const auto read = pending();
  if (after_first_read) after_first_read();
  if (!read) return false;
  std::error_code ec;
  const auto log = fs::path(database_path.string() + "-wal");
  if (!fs::exists(log, ec) || fs::file_size(log, ec) == 0) return pending().has_value();
  if (*read == FreshImageFile::Torn) return false;
  ConnectOptions o;
  o.path = database_path;
  o.read_only = true;
  o.create_if_missing = false;
  o.wal = false;
  o.foreign_keys = false;
  o.statement_cache_capacity = 0;
  auto conn = Connection::open(o);
  if (!conn) return false;
  auto id = conn->query_scalar<std::int64_t>("PRAGMA application_id");
  return id && id->value_or(0) == detail::kFreshImagePendingId;
}

}  // namespace mirbex::db
