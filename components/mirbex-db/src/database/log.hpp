#pragma once
// The logger of the database layer and key=value field formatting.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace mirbex::db::detail {

// The logger "mirbex_db::database", registered with spdlog (created with the
// default logger's sinks on first use).
spdlog::logger& log();

// " key=value" for a log line's fields; values with blanks or quotes are quoted.
std::string field(std::string_view key, std::string_view value);
std::string field(std::string_view key, long long value);

}  // namespace mirbex::db::detail
