/*
 * Gives the Provider row record its column table, one name per entry from id to updated_at, for
 * code that reads or writes whole rows by that table.
 */
#include "mirbex/db/models/provider.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(Provider, MIRBEX_COLUMN(id), MIRBEX_COLUMN(platform), MIRBEX_COLUMN(name), MIRBEX_COLUMN(base_url),
           MIRBEX_COLUMN(api_key_encrypted), MIRBEX_COLUMN(models), MIRBEX_COLUMN(enabled),
           MIRBEX_COLUMN(capabilities), MIRBEX_COLUMN(context_limit), MIRBEX_COLUMN(model_protocols),
           MIRBEX_COLUMN(model_enabled), MIRBEX_COLUMN(model_health), MIRBEX_COLUMN(bedrock_config),
           MIRBEX_COLUMN(is_full_url), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

}  // namespace mirbex::db
