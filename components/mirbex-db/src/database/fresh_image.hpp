#pragma once
// A new database in one step instead of every migration: the fresh schema
// and the fresh image made from it, and what a start does with them.
//
//   the fresh schema      fresh_schema(), its digest, whether it stands for
//                         a list of migrations
//   the image             its packed form (fresh_image_format.hpp,
//                         shared with its build-time maker,
//                         tools/make_fresh_image.cpp), written out as a file,
//                         read back to tell a whole one from a torn one
//   a data folder's file  write_fresh_image (a new data folder's database),
//                         must_write_image_again (a torn one at the next start)
//   the completing commit take_fresh_image (the runner's step over a written
//                         image), take_fresh_schema (over an empty database)
//
// The migration runner (migrate.hpp) takes these steps for a new database;
// the start-up (startup.hpp) writes the file.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "mirbex/db/connection.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/migrate.hpp"

namespace mirbex::db {

// ---- the fresh schema

// The fresh schema (components/mirbex-db/fresh/schema.sql, compiled in): the
// tables, indexes, triggers and rows the embedded migrations leave in an
// empty database, made from them and checked against them by the tests,
// and the digest of the migrations it stands for (its line "-- migrations:
// N, SHA-384 of their versions and checksums: <hex>"). Parsing SQLite's
// schema once instead of the migrations' 43 ALTER TABLEs, each of which
// parses the whole schema again, is most of a new data folder's start.
struct FreshSchema {
  std::string_view sql;
  std::string digest;  // lower-case hex; empty when the file names none
};
const FreshSchema& fresh_schema();
// The digest a fresh schema records of `migrations`: SHA-384 of their
// "<version> <checksum hex>\n" lines, in ascending version order.
std::string migrations_digest(std::span<const Migration> migrations);
bool fresh_schema_stands_for(std::span<const Migration> migrations);

// ---- the image

// The fresh database image: the file the fresh schema's definitions and the
// bookkeeping table's leave in an empty database, made at build time with
// the program's own SQLite (components/mirbex-db/tools/make_fresh_image.cpp)
// and compiled in, with the digest of the migrations it stands for and the
// fresh schema's rows. Its header marks it pending (application_id and
// user_version): its rows are not written yet. A start on a new data folder
// writes the file out instead of running the definitions (SQLite parsing and
// executing some 150 of them with a reread of the schema table after each
// was most of such a start); the runner then writes the rows, a bookkeeping
// row each and the seed, and clears the mark, in one commit.
bool fresh_image_stands_for(std::span<const Migration> migrations);
// Writes the image's file, every page whole, to `fd` when the image stands
// for `migrations` (false when it does not); the errno of a failed write.
std::expected<bool, int> write_fresh_image_file(int fd, std::span<const Migration> migrations);
// How a database file stands to the image, as its own bytes show it (read
// from `fd`, without its log): the pending image whole; the pending image
// torn (its first page is the image's, the rest differs: a start cut short
// before the image it wrote reached the disk); the pending image of another
// build (marked pending, of other migrations); or no pending image.
enum class FreshImageFile { Whole, Torn, OtherBuilds, NotPending };
std::expected<FreshImageFile, int> read_fresh_image_file(int fd);
// Whether the database on `conn` is the fresh image of `migrations` with
// its rows not written yet.
std::expected<bool, DbError> holds_pending_fresh_image(Connection& conn,
                                                       std::span<const Migration> migrations);

// ---- a data folder's file

// Writes the fresh image of `migrations` as the database file at
// `database_path`, where nothing is; false when a file appeared there
// meanwhile (that one is used). Run under the start-up lock.
std::expected<bool, DbError> write_fresh_image(const std::filesystem::path& database_path,
                                               std::span<const Migration> migrations);
// Whether the database file is a pending fresh image to write again (torn,
// or another build's). `after_first_read` (tests) runs once the file's
// header was first read: where another connection copies the log into the
// file meanwhile.
bool must_write_image_again(const std::filesystem::path& database_path,
                            const std::function<void()>& after_first_read = {});

// ---- the completing commit (steps of the runner)

// A database that holds nothing (or only an empty bookkeeping table) takes
// the fresh schema, its bookkeeping rows and `seed` in one commit; false
// when it holds something.
std::expected<bool, DbError> take_fresh_schema(Connection& conn, std::span<const Migration> migrations,
                                               const FreshSeed& seed);
// A pending fresh image of `migrations` takes its rows, its bookkeeping
// rows and `seed` and loses its marks in one commit; false when the
// database is no pending image of `migrations`. The image is synced before
// the commit; the commit itself waits for no sync of the log (a crash that
// loses it leaves the image whole and pending, completed again by the next
// start): it reaches the disk with the next commit that syncs the log.
std::expected<bool, DbError> take_fresh_image(Connection& conn, std::span<const Migration> migrations,
                                              const FreshSeed& seed);

}  // namespace mirbex::db
