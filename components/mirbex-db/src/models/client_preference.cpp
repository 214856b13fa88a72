/*
 * Lists the three columns of ClientPreference for its row table.
 */
#include "mirbex/db/models/client_preference.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(ClientPreference, MIRBEX_COLUMN(key), MIRBEX_COLUMN(value), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
