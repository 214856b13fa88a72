#pragma once
// The logger of the database layer (one line, see mirbex/common/log.hpp) and
// key=value field formatting.

#include <string>
#include <string_view>

#include "mirbex/common/log.hpp"

namespace mirbex::db::detail {

inline const common::ComponentLogger logger{"mirbex_db::database"};

// " key=value" for a log line's fields; values with blanks or quotes are quoted.
std::string field(std::string_view key, std::string_view value);
std::string field(std::string_view key, long long value);

}  // namespace mirbex::db::detail
