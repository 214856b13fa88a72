// The embedded migration list: every script byte for byte with its SHA-384
// pinned (a changed byte would break every existing database), and a fresh
// database built from it through the start-up.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/migrate.hpp"
#include "mirbex/db/startup.hpp"

namespace mirbex::db {
namespace {
using common::testing::TempDir;
namespace fs = std::filesystem;

// Checks the embedded migration list from three sides: against a table of fixed versions,
// descriptions and digests, against the .sql files of the source tree, and by building a database
// from it. The table comparison goes by position, so entry i of the list must be entry i of the
// table, while the list may be longer. The comparison with the source files needs
// MIRBEX_SOURCE_DIR and is skipped without it. The last test starts up on one database file twice,
// and the second start must leave the bookkeeping rows as the first one left them.
struct Pinned {
  std::int64_t version;
  const char* description;
  // Written as 96 lowercase hex digits for the 48 bytes of the digest. It is compared as text with
  // checksum_hex(), so upper case would not match.
  const char* sha384;
};

// Changing an applied migration is never allowed: add a new one instead.
const Pinned kPinned[] = {
    {1, "initial schema",
     "f87edd961977906153bfdfccb4d7333c59ab70c972c28082b08c8b075c40e64c1211fdf575b4ef01fb184504177b6aef"},
    {2, "legacy data normalize",
     "d0080bf2a2bee0b1984da03dfa3d5f563017ace33274fe0b1eb269099fbd120d518cc3bfd7e518099153b8bc0a8b544d"},
    {3, "agent acp capabilities",
     "eed4f72584398f426b8db209fa939fb84eb85ddab5a5795f3fe3d83f7ebe13952a858d454d26b2640e59cd3118db1cb6"},
    {4, "update bun agent package versions",
     "9d2ef08b85bc4402633aceccc962a1443aaa1984e9a5f5bbcdd983449c589f9447dd19c0da5b38e0e9f8bc7e26240515"},
    {5, "fix real timestamps",
     "e0c264fe7d0dafefb513173a948a3653013cfdfb1e75992707ce6556ae21e758c74019ff088a9bd38f8c9ef4d6847be0"},
    {6, "provider is full url",
     "1ca5d5dc062c4fc71dacef4ccfc946ca6ed9c038e45f6a87e0720a7168a542ebcbb980ea0cef7f87debf2a5d5af68404"},
    {7, "mcp soft delete",
     "d63c3f3e630060e8671bd5dd61185e76b3498c8deaf65f92f96d15801e2cdcf374ab863a853ac853ddcf734bd29ca3c3"},
    {8, "builtin acp agents use npx",
     "d4a048d541b5fd9ef6627f50609551063ec5bfff26310c549d0211fd83712a9d761c6df36ce0e481e430e0f1dc2fa141"},
    {9, "builtin managed acp tools",
     "0e4778f4a99a61cbc228d0cf51853c5b07a3b39e77359862ff51451d3ee6b797d94d3bab1d1fdf682f66ad53f0f12c40"},
    {10, "hermes yolo id null",
     "c7f163efde92d08263ed1298b041222a37e4b6f8143985a8d9bad4e07e845479daf4461f4c9bc3aaa92615c6b171d5d1"},
    {11, "add openclaw acp agent",
     "394a004562db298f425ece7f926c5af704ce0a7d39c4cce03d928d7b6ddad0f5292113e2d080e8057e4b774a8f4e18bf"},
    {12, "assistant data unification",
     "d9b27c6dffc209ebc3975504996dd3211904bc30b40d8096ae9746da21c963d82b18724f8e846d47fad25bef6776ab7a"},
    {13, "fix cursor acp command",
     "85299a1b9bff754bfb1fd9331615b923d1cca0c00efc0d0fcc67c9304b4c77da005bb75ce6b0968bd5339d8f7b37e740"},
    {14, "rename internal agent to mirbex",
     "52a882d34c6fbbe4d580b88deb6eee6bf734c5a049906b11d2c475e0a11c48a4933aafffd3002d0a5c757b796a4eba2b"},
    {15, "cron jobs notify target",
     "862315d798aefdadda89ae028d6bd8b2b932ad5d2d318f203506c94e5bc5ffa8886a8dda77dd0feee7f425ba716237a2"},
    {16, "mirbex cli icon",
     "9f4781082011de7e7be3b7cc07a8fa5b3668a1ab9ca6a8a6596ca6eb82b689b97e2454ac9fe91625c07b6a9425317eec"},
    {17, "rename tolvrs agent type to mirbex",
     "298e05ed0c3b317a0019d1f62a7624834cb2b1bf72b54a21c305a8cf2744c5f5a16d6cd01133433282d20435d74b4be4"},
    {18, "rename zaredo source to mirbex",
     "f4d346c90ab1d95a15bc4f8d91578efe4e06f422c2ea3c336e2a43882c3f406b2bb0446a100cb3fdded7b292f5cf831e"},
    {19, "token usage",
     "07f8674044031bf581d7c8f66c035fff0dfb3fb68a460d4be47259299aeedb18784da5231f32300b5f3209b49aace0d0"},
    {20, "scrub session mcp secrets",
     "a7879fd3f9ace03e95c03f8fc316fd7cfcf637ba65c87746d58d47224cb22a97fd9c15714ef990bcc18c7f3b3911aa16"},
    {21, "agent auth state",
     "971858770b482d84473a33d637b9359b0ff9a7672cb5e5ae79b3248169d6f024797f515be26c3d0970989931f386bf1d"},
    {22, "neutral internal agent name",
     "250aa480038a11e26df33b319f4f7184af3f5f00452632bb14db2cebc3b02dba39dd554185d02a9b3b5ae5503f1ed95e"},
    {23, "refresh builtin acp agents",
     "2f86036927d4c27031773a532da12389b72f0572706a3202e4c41af3232a68bd9d9d08c078a8e3ed4fa8b8651d5c8fae"},
    {24, "assistant definition live unique indexes",
     "58bb7860858ffdf5c3bfde69863a1f2175f7c5c3f1ac16d420373b4562b8ac8386ddd5e2f8ded8e473a1c5adb74c2629"},
    {25, "tunnel endpoint",
     "c67083a5718ff832a5d7a2556df654a65b3ded24bc8e328b2f4d7d9a4a9c1827ff3a08f99d071dde4e8d6c89312748ba"},
    {26, "market installs",
     "f5180c11492cdb36afab3690ea58fb3598dfc21e40815e9e7fd903fc7197997394cd6397784891d7125bd9142e62621c"},
    {27, "market install rule locales",
     "429cb1fa5aaecb4c598bd757741e4dd4a099073d661424e70c4251dae1b46fe0bd0c20ff28f4c680f65e2e07a964f1c4"},
    {28, "market hold assistant uninstalled",
     "3b7f03ea0d125d7710f7152cefc01d692225630981df0b2d57c5f32838952f5a3b9490b37615a335e5f258ab9359984d"},
    {29, "turn state and job approver",
     "0b3325bd6bc2139f728bfc8cec9bcc3d9b556f14fcd77c5792c9af9f210afd4e9e5de1a885732528eb6822f3215852d9"},
    {30, "tunnel remote api",
     "b4ee76af2b2e92b21f1c83789678e1a89c76665c257a019afa892ad0ca1f96da9055db9efe178608bf52c54e86521e2a"},
    {31, "tunnel workspaces",
     "e2e71a4d8f08cc79c417b5cdc7e041cd861acfb268e6799961a88585d563e23d86fe7c2d3fb33b0b729ac48f1bb0f01e"},
    {32, "tunnel always and removal",
     "772ec70ddee3c19cb5bf0294a3f876f10b454d987ea57ac3a71be3a7071f42b36b3bbf7208b556aa9b906f23ac60797f"},
    {33, "messages page index",
     "9b713b497748598fbe2a8172c7d2a3dde8b3de3aa97be8414ec6f154f82a9712b7fcf4d67a5563de10a73e72b64fcffa"},
};

// The pinned migrations come first, in order and unchanged; a migration added
// later comes after them (so adding one breaks nothing here).
TEST(MigrateEmbedded, EveryMigrationHasItsPinnedChecksum) {
  const auto list = embedded_migrations();
  // Fatal on purpose: the loop below indexes the list up to the table's size and would read past
  // the end of a shorter list.
  ASSERT_GE(list.size(), std::size(kPinned));
  for (std::size_t i = 0; i < std::size(kPinned); ++i) {
    SCOPED_TRACE(kPinned[i].version);
    EXPECT_EQ(list[i].version, kPinned[i].version);
    EXPECT_EQ(list[i].description, kPinned[i].description);
    EXPECT_EQ(list[i].checksum_hex(), kPinned[i].sha384);
  }
  // Runs over the whole list, so entries added after the pinned ones are checked here too, though
  // no digest is fixed for them yet.
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    // The first entry has no predecessor, and i - 1 would wrap round for an unsigned 0. The
    // comparison is strict, so a version used twice fails as well as one out of order.
    if (i > 0) {
      EXPECT_GT(list[i].version, list[i - 1].version);
    }
    // The build-time digest is the digest of the embedded bytes.
    EXPECT_EQ(Migration::make(list[i].version, list[i].description, list[i].sql).checksum, list[i].checksum);
  }
}

TEST(MigrateEmbedded, ScriptsAreEmbeddedByteForByte) {
  const char* root = std::getenv("MIRBEX_SOURCE_DIR");
  // Without the variable there is no folder to compare with, so the test reports itself as skipped
  // and not as passed.
  if (root == nullptr) GTEST_SKIP() << "MIRBEX_SOURCE_DIR is not set";
  const fs::path dir = fs::path(root) / "components" / "mirbex-db" / "migrations";
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Files such as descriptions.txt are not migrations. They must not be counted, or the total at
    // the end would not match the list.
    if (e.path().extension() != ".sql") continue;
    ++files;
    // The first four characters are read in base 10, so a name starting with 0012 gives version
    // 12. A name that does not start with a number makes stoll throw, which fails the test.
    const auto version = std::stoll(e.path().filename().string().substr(0, 4));
    // Binary mode keeps line ends as they are in the file; a translated line end would change the
    // bytes and so the comparison.
    std::ifstream in(e.path(), std::ios::binary);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string and then fails the comparison below.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Catches a script with no entry of its version in the list; the loop alone would pass over
    // such a file without checking anything.
    bool found = false;
    for (const auto& m : embedded_migrations()) {
      if (m.version == version) {
        found = true;
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not both scripts in
        // full.
        EXPECT_TRUE(m.sql == bytes) << e.path();
      }
    }
    EXPECT_TRUE(found) << e.path();
  }
  // Covers the other direction: an embedded migration without a script makes the list longer than
  // the number of files.
  EXPECT_EQ(files, embedded_migrations().size());
}

TEST(MigrateEmbedded, FreshDatabaseHasTheWholeSchema) {
  TempDir dir;
  auto db = init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(db) << db.error().to_string();
  // -1 when there is no row, -2 when the first column is not an integer.
  auto count = [&](const char* sql) -> std::int64_t {
    // The result has two layers: a failed call gives -2 and an empty optional gives -1. No COUNT
    // can return either, so an error cannot pass for a count.
    auto r = db->query_scalar<std::int64_t>(sql);
    return r ? r->value_or(-1) : -2;
  };
  // At least the 35 tables and 59 named indexes of the pinned migrations
  // (migrations_schema_test checks each by name), the bookkeeping table and
  // SQLite's sequence table; later migrations may add more.
  EXPECT_GE(
      count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT IN ('_sqlx_migrations', "
            "'sqlite_sequence')"),
      35);
  // SQLite creates this table by itself once a table with AUTOINCREMENT is created, so finding it
  // shows that a script declared one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'"), 1);
  // The excluded names are those SQLite gives to the indexes it makes for UNIQUE and PRIMARY KEY
  // constraints.
  EXPECT_GE(
      count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
      59);
  const auto migrations = static_cast<std::int64_t>(embedded_migrations().size());
  // A SHA-384 digest has 384 / 8 = 48 bytes. The count must be exact, so one row that is marked
  // failed or holds a digest of another length is enough to fail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM _sqlx_migrations WHERE success = 1 AND length(checksum) = 48"),
            migrations);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'system_default_user' AND username = 'admin'"), 1);
  // A violation would return a row that starts with the table's name, which is text and gives -2.
  // The check matters because migrations run with foreign keys off.
  EXPECT_EQ(count("PRAGMA foreign_key_check"), -1);  // no row: no violation

  // A second start on the up-to-date file applies and records nothing.
  const auto rows_before = count("SELECT SUM(execution_time) FROM _sqlx_migrations");
  // Closed first, so that the second start opens the file anew and does not share it with this
  // handle.
  db->close();
  auto again = init_database_staged(dir.path / "mirbex-backend.db");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(
      again->query_scalar<std::int64_t>("SELECT SUM(execution_time) FROM _sqlx_migrations")->value_or(-1),
      rows_before);
  // The sum alone would not notice an added row whose execution time is 0, so the rows are counted
  // too.
  EXPECT_EQ(again->query_scalar<std::int64_t>("SELECT COUNT(*) FROM _sqlx_migrations")->value_or(-1),
            migrations);
}

}  // namespace
}  // namespace mirbex::db
