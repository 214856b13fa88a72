/*
 * Describes User twice: as a table row with every listed column, and as a record with fewer
 * fields.
 */
#include "mirbex/db/models/user.hpp"

#include "mirbex/common/record_impl.hpp"
#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(User, MIRBEX_COLUMN(id), MIRBEX_COLUMN(username), MIRBEX_COLUMN(email),
           MIRBEX_COLUMN(password_hash), MIRBEX_COLUMN(avatar_path), MIRBEX_COLUMN(jwt_secret),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at), MIRBEX_COLUMN(last_login));

// password_hash and jwt_secret are columns above but not fields here, which keeps them out of the
// record's field list.
MIRBEX_RECORD(User, MIRBEX_FIELD(id), MIRBEX_FIELD(username), MIRBEX_FIELD(email), MIRBEX_FIELD(avatar_path),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at), MIRBEX_FIELD(last_login));

}  // namespace mirbex::db
