/*
 * Looks up one marketplace install by its assistant key, or one conversation's open hold, using
 * the shared SELECT texts so the columns match what from_row reads.
 */
#include "mirbex/db/repository/market_lookup.hpp"

#include "mirbex/db/connection.hpp"
#include "repository/market_statements.hpp"

namespace mirbex::db {

std::expected<std::optional<MarketInstallRow>, DbError> install_by_assistant_key(
    Connection& conn, std::string_view assistant_key) {
  return conn.fetch_optional(MIRBEX_SELECT_MARKET_INSTALLS " WHERE assistant_key = ?",
                             &MarketInstallRow::from_row, assistant_key);
}

std::expected<std::optional<MarketConversationHoldRow>, DbError> open_hold_of(Connection& conn,
                                                                              std::string_view conversation_id) {
  // Acknowledged holds do not match. The literal starts with a blank because the SELECT text
  // before it ends in the table name.
  return conn.fetch_optional(MIRBEX_SELECT_MARKET_HOLDS " WHERE conversation_id = ? AND acknowledged_at IS NULL",
                             &MarketConversationHoldRow::from_row, conversation_id);
}

}  // namespace mirbex::db
