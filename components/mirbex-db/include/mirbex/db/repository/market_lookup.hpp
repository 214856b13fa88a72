#pragma once
// The marketplace install of an assistant, read on a connection that the
// caller holds (inside its own transaction, or a pooled one).

#include <expected>
#include <optional>
#include <string_view>

#include "mirbex/db/error.hpp"
#include "mirbex/db/models/market.hpp"

namespace mirbex::db {

class Connection;

// The `market_installs` row whose `assistant_key` is `assistant_key`, or none.
std::expected<std::optional<MarketInstallRow>, DbError> install_by_assistant_key(
    Connection& conn, std::string_view assistant_key);

}  // namespace mirbex::db
