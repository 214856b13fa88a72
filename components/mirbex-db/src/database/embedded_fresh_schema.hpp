#pragma once
// The schema a new database gets in one step (generated at build time from
// components/mirbex-db/fresh by mirbex_embed_files): "schema.sql", the
// tables, indexes, triggers and rows the migrations leave in an empty
// database, and the checksums of the migrations it stands for.

#include <cstddef>
#include <string_view>

namespace mirbex::db::detail {

struct EmbeddedFreshSchemaFile {
  std::string_view path;  // relative to the folder
  std::string_view bytes;
};

// In ascending byte order of their paths.
extern const EmbeddedFreshSchemaFile* const kEmbeddedFreshSchemaFiles;
extern const std::size_t kEmbeddedFreshSchemaFileCount;

}  // namespace mirbex::db::detail
