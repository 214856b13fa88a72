/*
 * Lists the columns of OAuthTokenRow; both tokens are plain columns, read like the others.
 */
#include "mirbex/db/models/oauth_token.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(OAuthTokenRow, MIRBEX_COLUMN(server_url), MIRBEX_COLUMN(access_token),
           MIRBEX_COLUMN(refresh_token), MIRBEX_COLUMN(token_type), MIRBEX_COLUMN(expires_at),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
