/*
 * Gives token usage two records: one for stored rows and one for the rows of a summarising query.
 */
#include "mirbex/db/models/token_usage.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(TokenUsageRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(conversation_id), MIRBEX_COLUMN(provider_id),
           MIRBEX_COLUMN(provider_name), MIRBEX_COLUMN(model), MIRBEX_COLUMN(input_tokens),
           MIRBEX_COLUMN(output_tokens), MIRBEX_COLUMN(cache_creation_tokens),
           MIRBEX_COLUMN(cache_read_tokens), MIRBEX_COLUMN(created_at));

// Lacks id and conversation_id and adds requests and last_used_at, so it describes a query's
// result columns, and such a query has to name its columns the same way.
MIRBEX_QUERY_ROW(TokenUsageSummaryRow, MIRBEX_COLUMN(provider_id), MIRBEX_COLUMN(provider_name),
                 MIRBEX_COLUMN(model), MIRBEX_COLUMN(input_tokens), MIRBEX_COLUMN(output_tokens),
                 MIRBEX_COLUMN(cache_creation_tokens), MIRBEX_COLUMN(cache_read_tokens),
                 MIRBEX_COLUMN(requests), MIRBEX_COLUMN(last_used_at));

}  // namespace mirbex::db
