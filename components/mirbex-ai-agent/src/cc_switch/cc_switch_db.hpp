#pragma once
// What the CC Switch readers share: reading a small text file, the
// read-only database connection and the provider row lookup.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mirbex::ai_agent::cc_switch {

// The settings files are small; a larger one is not read.
inline constexpr std::uintmax_t kMaxSettingsFileBytes = std::uintmax_t{4} * 1024 * 1024;

// The whole file as text; none when it cannot be read, is too large or is
// not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ReadOnlyDb = std::unique_ptr<sqlite3, SqliteCloser>;

// Opened with the read-only flag alone: the file is never created or written.
// The error text when it cannot be opened.
std::optional<ReadOnlyDb> open_read_only(const std::filesystem::path& path, std::string& error);

// The settings_config of the Claude provider with that id; none for no row,
// NULL or any statement error.
std::optional<std::string> provider_settings_config(sqlite3* db, const std::string& provider_id);

}  // namespace mirbex::ai_agent::cc_switch
