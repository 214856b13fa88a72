#pragma once
// The migration scripts compiled into the program (generated at build time
// from components/mirbex-db/migrations).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirbex::db::detail {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  std::array<std::uint8_t, 48> checksum;  // SHA-384 of the script's bytes
};

// In ascending version order.
extern const EmbeddedMigration* const kEmbeddedMigrations;
extern const std::size_t kEmbeddedMigrationCount;

}  // namespace mirbex::db::detail
