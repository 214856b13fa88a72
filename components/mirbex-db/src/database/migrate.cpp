// The migrations: the embedded, checksummed list (or one read from files),
// the runner with its bookkeeping table and its retries, the staged run of a
// start, and the schema repair and reconciling that run before it.
#include "mirbex/db/migrate.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "database/embedded_migrations.hpp"
#include "database/fresh_image.hpp"
#include "database/log.hpp"
#include "database/migrations_table.hpp"
#include "database/pool.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::db {
namespace {

constexpr std::int64_t kReconciledMcpVersion = 7;

// The legacy normalisation rebuilds these tables by copying their rows with
// insert-or-ignore: a row that still breaks a constraint of the new definition
// (a NULL id, a schedule_kind or created_by outside its list, a repeated id)
// stays behind in the dropped table. The SQL is pinned by its checksum, so the
// runner counts the rows of each table before and after it, inside the same
// transaction, and reports what was left behind.
constexpr std::int64_t kLegacyNormalizeVersion = 2;
constexpr std::string_view kLegacyRebuiltTables[] = {
    "messages",   "assistant_sessions", "conversations", "teams",     "mailbox",
    "team_tasks", "assistant_plugins",  "remote_agents", "cron_jobs",
};

const std::string kCreateMigrationsTable(detail::kCreateMigrationsTableSql);
static_assert(detail::kCreateMigrationsTableSql.substr(std::string_view("CREATE TABLE IF NOT EXISTS ").size(),
                                                       kMigrationsTable.size()) == kMigrationsTable);

// Columns that later data rewrites depend on and that old databases may lack.
struct RepairColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
constexpr RepairColumn kRepairColumns[] = {
    {"cron_jobs", "skill_content", "TEXT"},
    {"cron_jobs", "description", "TEXT"},
    {"conversations", "pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"conversations", "pinned_at", "INTEGER"},
    {"teams", "agents_version", "TEXT NOT NULL DEFAULT '1.0.0'"},
};

// Quotes an identifier of our own fixed lists for use in DDL.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

const Migration* find_version(std::span<const Migration> migrations, std::int64_t version) {
  for (const auto& m : migrations) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

MigrateError bookkeeping_error(DbError e) {
  MigrateError m{MigrateError::Kind::Bookkeeping, 0, std::nullopt};
  if (const SqlError* s = e.sql_error()) {
    m.cause = *s;
  } else {
    m.cause = SqlError{0, 0, e.to_string()};
  }
  return m;
}

std::optional<SqlError> cause_of(const DbError& e) {
  if (const SqlError* s = e.sql_error()) return *s;
  return SqlError{0, 0, e.to_string()};
}

std::expected<bool, DbError> count_above_zero(Connection& conn, std::string_view sql, std::string_view a,
                                              std::optional<std::string_view> b = std::nullopt) {
  auto n = b ? conn.query_scalar<std::int64_t>(sql, a, *b) : conn.query_scalar<std::int64_t>(sql, a);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0) > 0;
}

// True for the embedded legacy normalisation (by version and checksum, so a
// migration list built for a test that reuses the version is left alone).
bool is_legacy_normalize(const Migration& m) {
  if (m.version != kLegacyNormalizeVersion) return false;
  const Migration* embedded = find_version(embedded_migrations(), kLegacyNormalizeVersion);
  return embedded != nullptr && embedded->checksum == m.checksum;
}

struct TableCount {
  std::string_view table;
  std::int64_t rows = 0;
};

// The row counts of the tables that exist among `tables`. The counts only
// serve a warning: a table that cannot be counted is left out.
std::vector<TableCount> count_rows(Connection& conn, std::span<const std::string_view> tables) {
  std::vector<TableCount> out;
  for (std::string_view table : tables) {
    auto exists = table_exists(conn, table);
    if (!exists || !*exists) continue;
    auto n = conn.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", quote_ident(table)));
    if (n && n->has_value()) out.push_back({table, **n});
  }
  return out;
}

void warn_dropped_rows(std::int64_t version, const std::vector<TableCount>& before,
                       const std::vector<TableCount>& after) {
  for (const auto& b : before) {
    const auto a =
        std::find_if(after.begin(), after.end(), [&](const TableCount& c) { return c.table == b.table; });
    if (a == after.end() || a->rows >= b.rows) continue;
    detail::logger()->warn(
        "Migration left rows behind that could not be copied into the rebuilt table{}{}{}{}",
        detail::field("version", static_cast<long long>(version)), detail::field("table", b.table),
        detail::field("dropped", static_cast<long long>(b.rows - a->rows)),
        detail::field("kept", static_cast<long long>(a->rows)));
  }
}

std::expected<void, DbError> execute_on(const Database& db, const std::string& sql) {
  return db.with_connection([&](Connection& c) { return c.execute_script(sql); });
}

// The columns of the tables that the start-up repairs, read in one query (a
// query per table and column would cost a statement and a connection
// hand-out each, at every start): each table that exists, with the names of
// its columns.
using RepairedTables = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

std::expected<RepairedTables, DbError> repaired_tables(const Database& db) {
  // The MCP server table and every table of kRepairColumns, as a JSON array.
  mirbex::Json names = mirbex::Json::array({"mcp_servers"});
  for (const auto& rc : kRepairColumns) {
    if (std::find(names.begin(), names.end(), rc.table) == names.end()) names.push_back(rc.table);
  }
  return db.with_connection([list = names.dump()](Connection& c) -> std::expected<RepairedTables, DbError> {
    RepairedTables tables;
    auto read = c.for_each(
        "SELECT m.name AS table_name, p.name AS column_name FROM sqlite_master AS m, "
        "pragma_table_info(m.name) AS p WHERE m.type = 'table' AND m.name IN (SELECT value FROM "
        "json_each(?))",
        [&tables](const Row& row) -> std::expected<void, DbError> {
          auto table = row.get<std::string>("table_name");
          if (!table) return std::unexpected(std::move(table.error()));
          auto column = row.get<std::string>("column_name");
          if (!column) return std::unexpected(std::move(column.error()));
          tables[std::move(*table)].insert(std::move(*column));
          return {};
        },
        std::string_view(list));
    if (!read) return std::unexpected(std::move(read.error()));
    return tables;
  });
}

bool has_column(const RepairedTables& tables, std::string_view table, std::string_view column) {
  const auto found = tables.find(table);
  return found != tables.end() && found->second.contains(column);
}

}  // namespace

// ---------------------------------------------------------------- Migration

Migration Migration::make(std::int64_t version, std::string description, std::string sql) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  m.sql = std::move(sql);
  // The digest's own routines rather than OpenSSL's EVP interface: its first
  // use sets up the algorithm providers and their name tables (some
  // milliseconds), and the checksums of the embedded migrations are worked
  // out at every start, on the way to serving, where nothing else needs them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA512_CTX context;
  SHA384_Init(&context);
  SHA384_Update(&context, m.sql.data(), m.sql.size());
  SHA384_Final(m.checksum.data(), &context);
#pragma GCC diagnostic pop
  return m;
}

std::string Migration::checksum_hex() const { return common::text::hex_encode(checksum); }

// ---------------------------------------------------------------- embedded list

std::span<const Migration> embedded_migrations() {
  static const std::vector<Migration> list = [] {
    auto read = detail::migrations_from_files(
        std::span(detail::kEmbeddedMigrationFiles, detail::kEmbeddedMigrationFileCount));
    if (!read) {
      // The build embedded a folder no release could run: nothing to recover.
      std::fprintf(stderr, "the embedded migrations are malformed: %s\n", read.error().c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return list;
}

namespace detail {

std::expected<std::vector<Migration>, std::string> migrations_from_files(
    std::span<const EmbeddedMigrationFile> files) {
  constexpr std::string_view kDescriptions = "descriptions.txt";
  std::map<std::int64_t, std::string> descriptions;
  bool described = false;
  for (const auto& file : files) {
    if (file.path != kDescriptions) continue;
    described = true;
    std::string_view rest = file.bytes;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto tab = line.find('\t');
      if (tab == 0 || tab == std::string_view::npos || tab + 1 == line.size()) continue;
      std::int64_t version = 0;
      const auto digits = line.substr(0, tab);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), version).ptr !=
          digits.data() + digits.size())
        continue;
      descriptions[version] = std::string(line.substr(tab + 1));
    }
  }
  if (!described) return std::unexpected(std::string("no ") + std::string(kDescriptions));
  std::vector<Migration> out;
  for (const auto& file : files) {
    if (file.path == kDescriptions) continue;
    const std::string_view name = file.path;
    const bool well_named =
        name.size() > 9 && name.ends_with(".sql") && name[4] == '_' &&
        std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
        std::all_of(name.begin() + 5, name.end() - 4, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
    if (!well_named)
      return std::unexpected(fmt::format("migration file name must be NNNN_<name>.sql: {}", name));
    std::int64_t version = 0;
    std::from_chars(name.data(), name.data() + 4, version);
    if (std::any_of(out.begin(), out.end(), [&](const Migration& m) { return m.version == version; }))
      return std::unexpected(fmt::format("two migration files for version {}", version));
    // Without a line in descriptions.txt: the file's name after the version,
    // its underscores as spaces (what every listed description is), so that
    // a new migration is one file.
    std::string described_as;
    if (const auto description = descriptions.find(version); description != descriptions.end()) {
      described_as = description->second;
    } else {
      described_as = std::string(name.substr(5, name.size() - 9));
      std::replace(described_as.begin(), described_as.end(), '_', ' ');
    }
    out.push_back(Migration::make(version, std::move(described_as), std::string(file.bytes)));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- runner

std::expected<void, MigrateError> run_migrator(Connection& conn, std::span<const Migration> migrations,
                                               NewDatabase how, const FreshSeed& seed) {
  if (how == NewDatabase::FreshSchema) {
    auto image = take_fresh_image(conn, migrations, seed);
    if (!image) return std::unexpected(bookkeeping_error(std::move(image.error())));
    if (*image) return {};
  }
  if (how == NewDatabase::FreshSchema && fresh_schema_stands_for(migrations)) {
    auto fresh = take_fresh_schema(conn, migrations, seed);
    if (!fresh) return std::unexpected(bookkeeping_error(std::move(fresh.error())));
    if (*fresh) return {};
  }
  if (auto r = conn.execute_script(kCreateMigrationsTable); !r)
    return std::unexpected(bookkeeping_error(r.error()));

  auto dirty = conn.query_scalar<std::int64_t>(
      fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable));
  if (!dirty) return std::unexpected(bookkeeping_error(dirty.error()));
  if (dirty->has_value())
    return std::unexpected(MigrateError{MigrateError::Kind::Dirty, **dirty, std::nullopt});

  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  auto listed =
      conn.for_each(fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable),
                    [&](const Row& row) -> std::expected<void, DbError> {
                      auto version = row.get<std::int64_t>("version");
                      if (!version) return std::unexpected(std::move(version.error()));
                      auto checksum = row.get<std::vector<std::uint8_t>>("checksum");
                      if (!checksum) return std::unexpected(std::move(checksum.error()));
                      applied.emplace(*version, std::move(*checksum));
                      return {};
                    });
  if (!listed) return std::unexpected(bookkeeping_error(listed.error()));

  for (const auto& [version, checksum] : applied) {
    if (find_version(migrations, version) == nullptr) {
      return std::unexpected(MigrateError{MigrateError::Kind::VersionMissing, version, std::nullopt});
    }
  }

  std::vector<const Migration*> ordered;
  for (const auto& m : migrations) ordered.push_back(&m);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });

  const std::string insert_sql = fmt::format(
      "INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
      kMigrationsTable);
  const std::string update_sql =
      fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable);

  // A new database (nothing applied, nothing in it but the bookkeeping
  // table) takes them all in one transaction, each migration under a
  // savepoint of its own: one commit instead of two a migration, and a
  // migration that fails is undone alone, the ones before it committed, as
  // when each is its own transaction. Otherwise (also a database an older
  // program left without bookkeeping, whose rebuilds of its rows would all
  // wait in the log for one commit) each is its own transaction, its
  // running time recorded once it is committed.
  bool at_once = applied.empty();
  if (at_once) {
    auto other =
        count_above_zero(conn, "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name <> ?", kMigrationsTable);
    if (!other) return std::unexpected(bookkeeping_error(other.error()));
    at_once = !*other;
  }
  std::optional<Transaction> whole;
  if (at_once) {
    auto tx = Transaction::begin(conn, TransactionMode::Immediate);
    if (!tx) return std::unexpected(bookkeeping_error(tx.error()));
    whole.emplace(std::move(*tx));
  }
  struct Counted {
    std::int64_t version;
    std::vector<TableCount> before;
    std::vector<TableCount> after;
  };
  std::vector<Counted> counts;
  // Ends the failed migration: under one transaction, its savepoint is
  // undone and the ones before it are committed.
  const auto fail = [&](MigrateError error) -> std::expected<void, MigrateError> {
    if (whole) {
      if (conn.execute_script("ROLLBACK TO migration; RELEASE migration;") && whole->commit()) {
        for (const auto& c : counts) warn_dropped_rows(c.version, c.before, c.after);
      }
    }
    return std::unexpected(std::move(error));
  };
  for (const Migration* m : ordered) {
    if (auto it = applied.find(m->version); it != applied.end()) {
      if (!std::equal(it->second.begin(), it->second.end(), m->checksum.begin(), m->checksum.end())) {
        return std::unexpected(MigrateError{MigrateError::Kind::VersionMismatch, m->version, std::nullopt});
      }
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    std::optional<Transaction> own;
    if (!at_once) {
      auto tx = Transaction::begin(conn, TransactionMode::Immediate);
      if (!tx) return std::unexpected(bookkeeping_error(tx.error()));
      own.emplace(std::move(*tx));
    } else if (auto r = conn.execute_script("SAVEPOINT migration"); !r) {
      return std::unexpected(bookkeeping_error(r.error()));
    }
    const bool counted = is_legacy_normalize(*m);
    std::vector<TableCount> rows_before;
    if (counted) rows_before = count_rows(conn, kLegacyRebuiltTables);
    if (auto r = conn.execute_script(m->sql); !r) {
      if (own) (void)own->rollback();
      return fail(MigrateError{MigrateError::Kind::Execute, m->version, cause_of(r.error())});
    }
    std::vector<TableCount> rows_after;
    if (counted) rows_after = count_rows(conn, kLegacyRebuiltTables);
    if (auto r = conn.execute(insert_sql, m->version, m->description,
                              std::span<const std::uint8_t>(m->checksum.data(), m->checksum.size()));
        !r) {
      if (own) (void)own->rollback();
      return fail(bookkeeping_error(r.error()));
    }
    if (own) {
      if (auto r = own->commit(); !r) return std::unexpected(bookkeeping_error(r.error()));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count();
    if (auto r = conn.execute(update_sql, static_cast<std::int64_t>(elapsed), m->version); !r) {
      return fail(bookkeeping_error(r.error()));
    }
    if (at_once) {
      if (auto r = conn.execute_script("RELEASE migration"); !r) return fail(bookkeeping_error(r.error()));
      if (counted) counts.push_back(Counted{m->version, std::move(rows_before), std::move(rows_after)});
    } else if (counted) {
      warn_dropped_rows(m->version, rows_before, rows_after);
    }
  }
  if (whole) {
    if (auto r = whole->commit(); !r) return std::unexpected(bookkeeping_error(r.error()));
  }
  for (const auto& c : counts) warn_dropped_rows(c.version, c.before, c.after);
  return {};
}

bool is_migrations_table_unique_conflict(const MigrateError& error) {
  const std::string needle = fmt::format("UNIQUE constraint failed: {}.version", kMigrationsTable);
  return error.to_string().find(needle) != std::string::npos;
}

// ---------------------------------------------------------------- schema repair

std::expected<bool, DbError> table_exists(Connection& conn, std::string_view table) {
  return count_above_zero(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                          table);
}

std::expected<bool, DbError> column_exists(Connection& conn, std::string_view table,
                                           std::string_view column) {
  return count_above_zero(conn, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
}

std::expected<void, DbError> record_reconciled_mcp_migration(const Database& db,
                                                             std::span<const Migration> migrations) {
  const Migration* m = find_version(migrations, kReconciledMcpVersion);
  if (m == nullptr) return {};
  if (auto r = execute_on(db, kCreateMigrationsTable); !r) return r;
  auto present = db.query_scalar<std::int64_t>(
      fmt::format("SELECT COUNT(*) FROM {} WHERE version = ? AND success = 1", kMigrationsTable), m->version);
  if (!present) return std::unexpected(std::move(present.error()));
  if (present->value_or(0) > 0) return {};
  auto inserted = db.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, "
                                         "execution_time) VALUES (?, ?, TRUE, ?, 0)",
                                         kMigrationsTable),
                             m->version, m->description,
                             std::span<const std::uint8_t>(m->checksum.data(), m->checksum.size()));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  detail::logger()->info("Recorded reconciled MCP schema migration {}", m->version);
  return {};
}

namespace {

// The repair of the MCP server table over its columns as `tables` holds them.
std::expected<void, DbError> reconcile_mcp_server_schema(const Database& db, const RepairedTables& tables,
                                                         std::span<const Migration> migrations) {
  if (!tables.contains(std::string_view("mcp_servers"))) return {};
  const bool s = has_column(tables, "mcp_servers", "status");
  const bool l = has_column(tables, "mcp_servers", "last_test_status");
  const bool d = has_column(tables, "mcp_servers", "deleted_at");

  // The table still has the form migration 7 expects: let the migration run.
  if (s && !l && !d) return {};

  if (s && !l && d) {
    if (auto r = execute_on(db, "ALTER TABLE mcp_servers RENAME COLUMN status TO last_test_status"); !r)
      return r;
    detail::logger()->info("Renamed mcp_servers.status to last_test_status");
  } else if (!l) {
    if (auto r = execute_on(db,
                            "ALTER TABLE mcp_servers ADD COLUMN last_test_status TEXT NOT NULL DEFAULT "
                            "'disconnected'");
        !r) {
      return r;
    }
    detail::logger()->info("Added missing column mcp_servers.last_test_status");
  }
  if (!d) {
    if (auto r = execute_on(db, "ALTER TABLE mcp_servers ADD COLUMN deleted_at INTEGER"); !r) return r;
    detail::logger()->info("Added missing column mcp_servers.deleted_at");
  }
  if (auto r =
          execute_on(db, "CREATE INDEX IF NOT EXISTS idx_mcp_servers_deleted_at ON mcp_servers(deleted_at)");
      !r) {
    return r;
  }
  return record_reconciled_mcp_migration(db, migrations);
}

}  // namespace

std::expected<void, DbError> reconcile_mcp_server_schema(const Database& db,
                                                         std::span<const Migration> migrations) {
  auto tables = repaired_tables(db);
  if (!tables) return std::unexpected(std::move(tables.error()));
  return reconcile_mcp_server_schema(db, *tables, migrations);
}

std::expected<void, DbError> ensure_schema_columns(const Database& db,
                                                   std::span<const Migration> migrations) {
  auto tables = repaired_tables(db);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (auto r = reconcile_mcp_server_schema(db, *tables, migrations); !r) return r;
  for (const auto& rc : kRepairColumns) {
    if (!tables->contains(rc.table)) continue;
    if (has_column(*tables, rc.table, rc.column)) continue;
    auto r = execute_on(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", quote_ident(rc.table),
                                        quote_ident(rc.column), rc.definition));
    if (!r) return r;
    detail::logger()->info("Added missing column {}.{}", rc.table, rc.column);
  }
  return {};
}

// ---------------------------------------------------------------- retry and alignment

std::expected<bool, DbError> align_reconciled_mcp_migration_checksum(Connection& conn,
                                                                     std::span<const Migration> migrations) {
  auto s = column_exists(conn, "mcp_servers", "status");
  if (!s) return std::unexpected(std::move(s.error()));
  auto l = column_exists(conn, "mcp_servers", "last_test_status");
  if (!l) return std::unexpected(std::move(l.error()));
  auto d = column_exists(conn, "mcp_servers", "deleted_at");
  if (!d) return std::unexpected(std::move(d.error()));
  if (*s || !*l || !*d) return false;
  const Migration* m = find_version(migrations, kReconciledMcpVersion);
  if (m == nullptr) return false;
  auto changed =
      conn.execute(fmt::format("UPDATE {} SET checksum = ? WHERE version = ?", kMigrationsTable),
                   std::span<const std::uint8_t>(m->checksum.data(), m->checksum.size()), m->version);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

std::expected<void, DbError> run_migrations_with_retry(Connection& conn,
                                                       std::span<const Migration> migrations, NewDatabase how,
                                                       const FreshSeed& seed) {
  auto first = run_migrator(conn, migrations, how, seed);
  if (first) return {};
  const MigrateError& err = first.error();
  if (is_migrations_table_unique_conflict(err)) {
    detail::logger()->warn("Concurrent migrator detected (UNIQUE conflict on {}); retrying",
                           kMigrationsTable);
    auto again = run_migrator(conn, migrations, how, seed);
    if (!again) return std::unexpected(DbError(std::move(again.error())));
    return {};
  }
  if (err.kind == MigrateError::Kind::VersionMismatch && err.version == kReconciledMcpVersion) {
    auto aligned = align_reconciled_mcp_migration_checksum(conn, migrations);
    if (!aligned) {
      // Every failure of the alignment is reported as a query error.
      if (aligned.error().is_query()) return std::unexpected(std::move(aligned.error()));
      return std::unexpected(DbError::query(aligned.error().to_string()));
    }
    if (*aligned) {
      detail::logger()->warn("Aligned checksum for reconciled MCP migration {}; retrying",
                             kReconciledMcpVersion);
      auto again = run_migrator(conn, migrations, how, seed);
      if (!again) return std::unexpected(DbError(std::move(again.error())));
      return {};
    }
  }
  return std::unexpected(DbError(std::move(first.error())));
}

std::expected<void, DatabaseInitError> run_migrations_staged(const Database& db,
                                                             std::span<const Migration> migrations,
                                                             NewDatabase how, const FreshSeed& seed) {
  // A pending fresh image is what the migrations make; the repair would
  // first record a bookkeeping row of its own.
  bool pending_image = false;
  if (how == NewDatabase::FreshSchema && fresh_image_stands_for(migrations)) {
    auto pending =
        db.with_connection([&](Connection& c) { return holds_pending_fresh_image(c, migrations); });
    if (!pending) return std::unexpected(DatabaseInitError{std::move(pending.error()), stage::kMigration});
    pending_image = *pending;
  }
  if (auto r = pending_image ? std::expected<void, DbError>() : ensure_schema_columns(db, migrations); !r) {
    return std::unexpected(DatabaseInitError{std::move(r.error()), stage::kSchemaRepair});
  }
  auto conn = detail::acquire(db);
  if (!conn) return std::unexpected(DatabaseInitError{std::move(conn.error()), stage::kMigration});
  // Table rebuilds (create, copy, drop, rename) must neither cascade deletes
  // into child tables nor rewrite their references; SQLite ignores the
  // foreign-key setting inside a transaction, so it is set here, before the
  // runner opens its transactions.
  // (The setting of its commits' syncs is put back too: the completion of a
  // fresh image commits without one.)
  auto synced = conn->get().query_scalar<std::int64_t>("PRAGMA synchronous");
  if (!synced) return std::unexpected(DatabaseInitError{std::move(synced.error()), stage::kMigration});
  const std::string restore =
      fmt::format("PRAGMA foreign_keys = ON; PRAGMA legacy_alter_table = OFF; PRAGMA synchronous = {};",
                  synced->value_or(2));
  if (auto r = conn->get().execute_script("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON;"); !r) {
    auto restored = conn->get().execute_script(restore);
    if (!restored) conn->discard();
    return std::unexpected(DatabaseInitError{std::move(r.error()), stage::kMigration});
  }
  auto result = run_migrations_with_retry(conn->get(), migrations, how, seed);
  if (auto r = conn->get().execute_script(restore); !r) {
    // Never give a connection without foreign-key enforcement back to the pool.
    conn->discard();
    return std::unexpected(DatabaseInitError{std::move(r.error()), stage::kMigration});
  }
  conn = std::unexpected(DbError::query(""));  // gives the connection back
  if (!result) {
    const MigrateError* m = result.error().migrate_error();
    const bool newer = m != nullptr && m->kind == MigrateError::Kind::VersionMissing;
    return std::unexpected(
        DatabaseInitError{std::move(result.error()), newer ? stage::kNewerThanApp : stage::kMigration});
  }
  return {};
}

std::expected<void, DatabaseInitError> run_migrations_staged(const Database& db) {
  return run_migrations_staged(db, embedded_migrations());
}

}  // namespace mirbex::db
