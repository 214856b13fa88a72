#pragma once
// Marketplace lookups on a connection the caller holds: the market repository
// runs them on a pooled connection, the conversation repository inside its own
// work (an open transaction, or the read of a conversation with its hold).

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

// The conversation's hold that is not acknowledged yet, or none.
std::expected<std::optional<MarketConversationHoldRow>, DbError> open_hold_of(
    Connection& conn, std::string_view conversation_id);

}  // namespace mirbex::db
