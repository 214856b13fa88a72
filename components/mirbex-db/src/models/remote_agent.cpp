/*
 * Gives RemoteAgentRow its table of 17 columns, one name per entry, which lets whole-row code such
 * as an insert take the column list from the record itself.
 */
#include "mirbex/db/models/remote_agent.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(RemoteAgentRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(name), MIRBEX_COLUMN(protocol),
           MIRBEX_COLUMN(url), MIRBEX_COLUMN(auth_type), MIRBEX_COLUMN(auth_token),
           MIRBEX_COLUMN(allow_insecure), MIRBEX_COLUMN(avatar), MIRBEX_COLUMN(description),
           MIRBEX_COLUMN(device_id), MIRBEX_COLUMN(device_public_key), MIRBEX_COLUMN(device_private_key),
           MIRBEX_COLUMN(device_token), MIRBEX_COLUMN(status), MIRBEX_COLUMN(last_connected_at),
           MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
