#pragma once
// The lookup of a marketplace install by the key of the assistant it created,
// on a connection the caller holds: the market repository runs it on a pooled
// connection, the conversation repository inside its own open transaction.

#include <expected>
#include <optional>
#include <string_view>

#include "mirbex/db/error.hpp"
#include "mirbex/db/models/market.hpp"

namespace mirbex::db {

class Connection;

// The install whose `assistant_key` is `assistant_key` (at most one: the key is
// unique among installs), or none.
std::expected<std::optional<MarketInstallRow>, DbError> install_by_assistant_key(
    Connection& conn, std::string_view assistant_key);

}  // namespace mirbex::db
