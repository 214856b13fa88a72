#pragma once
// The migration files compiled into the program (generated at build time
// from components/mirbex-db/migrations by mirbex_embed_files): the scripts
// "NNNN_<name>.sql" (NNNN: the version) and "descriptions.txt", one
// "<version>\t<description>" line per script.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/db/migrate.hpp"

namespace mirbex::db::detail {

struct EmbeddedMigrationFile {
  std::string_view path;  // relative to the folder
  std::string_view bytes;
};

// In ascending byte order of their paths.
extern const EmbeddedMigrationFile* const kEmbeddedMigrationFiles;
extern const std::size_t kEmbeddedMigrationFileCount;

// The migrations the files hold, in ascending version order, each with the
// SHA-384 digest of its script; the text of the first fault when a script's
// name is not "NNNN_<letters, digits, _>.sql", two scripts share a version,
// a script has no description, or no descriptions file is given.
std::expected<std::vector<Migration>, std::string> migrations_from_files(
    std::span<const EmbeddedMigrationFile> files);

}  // namespace mirbex::db::detail
