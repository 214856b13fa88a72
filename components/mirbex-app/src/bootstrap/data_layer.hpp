#pragma once
// The data layer of the server start-up: runs once the listener is bound,
// before the ready line and before the services are built, and hands over
// the opened, migrated database.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>

#include "bootstrap/bootstrap_error.hpp"
#include "config/app_config.hpp"
#include "mirbex/db/database.hpp"

namespace mirbex::app {

// The database file of a data folder: <data_dir>/mirbex-backend.db.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Removes the entries an earlier version left in the data folder
// ("builtin-skills-view", "tmp", "agent-skills"): only folders, never
// following a symbolic link; anything else there is left alone. A failure is
// logged and the next entry is handled.
void remove_stale_data_dir_entries(const std::filesystem::path& data_dir);

// The built-in skills step (the stale entries are cleaned unless
// MIRBEX_BUILTIN_SKILLS_PATH names another folder), then copies the legacy
// desktop database in when no database exists yet, then opens and migrates
// the database (with recovery from a corrupt file). Every failure is
// BOOTSTRAP_DATA_INIT_FAILED with the stage "data.legacy_db" or the
// database's own stage, and the field databasePath. The blocking file and SQL
// work runs on the blocking pool.
boost::asio::awaitable<std::expected<db::Database, BootstrapError>> init_data_layer(const AppConfig& config);

}  // namespace mirbex::app
