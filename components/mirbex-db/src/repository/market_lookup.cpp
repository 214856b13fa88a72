#include "mirbex/db/repository/market_lookup.hpp"

#include "mirbex/db/connection.hpp"
#include "repository/market_statements.hpp"

namespace mirbex::db {

std::expected<std::optional<MarketInstallRow>, DbError> install_by_assistant_key(
    Connection& conn, std::string_view assistant_key) {
  return conn.fetch_optional(MIRBEX_SELECT_MARKET_INSTALLS " WHERE assistant_key = ?",
                             &MarketInstallRow::from_row, assistant_key);
}

}  // namespace mirbex::db
