#pragma once
// The data layer of the server start-up: runs after the ready line and before
// the services are built, and hands over the opened, migrated database.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "bootstrap/bootstrap_error.hpp"
#include "mirbex/db/database.hpp"

namespace mirbex::app {

// The database file of a data folder: <data_dir>/mirbex-backend.db.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Copies the legacy desktop database in when no database exists yet, then
// opens and migrates the database (with recovery from a corrupt file). Every
// failure is BOOTSTRAP_DATA_INIT_FAILED with the stage "data.legacy_db" or the
// database's own stage, and the field databasePath. The blocking file and SQL
// work runs on the blocking pool.
boost::asio::awaitable<std::expected<db::Database, BootstrapError>> init_data_layer(
    const std::filesystem::path& data_dir);

}  // namespace mirbex::app
