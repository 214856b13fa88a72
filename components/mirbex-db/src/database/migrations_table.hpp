#pragma once
// The bookkeeping table's definition, shared by the migration runner and the
// build's maker of the fresh database image (tools/make_fresh_image.cpp),
// which includes nothing else of the library.

#include <string_view>

namespace mirbex::db::detail {

inline constexpr std::string_view kCreateMigrationsTableSql =
    "CREATE TABLE IF NOT EXISTS _sqlx_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

}  // namespace mirbex::db::detail
