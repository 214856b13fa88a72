/*
 * Binds the token usage requests, queries and replies to their keys; a field's place in its list
 * is also its place when the record comes as a JSON array or is written as text.
 */
#include "mirbex/api_types/token_usage.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::token_usage {

// Only the four unmarked fields are required. The array `["p","m",10,20]` is enough: both cache
// counts then read as 0 and conversation_id as none, which is written back as null because it is
// not marked to be omitted.
MIRBEX_RECORD(RecordTokenUsageRequest, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(model),
              MIRBEX_FIELD(input_tokens), MIRBEX_FIELD(output_tokens),
              MIRBEX_FIELD(cache_creation_tokens).default_value(),
              MIRBEX_FIELD(cache_read_tokens).default_value(), MIRBEX_FIELD(conversation_id).default_none());

MIRBEX_RECORD(TokenUsageRecordsQuery, MIRBEX_FIELD(limit).default_none(),
              MIRBEX_FIELD(offset).default_none());

MIRBEX_RECORD(TokenUsageSummaryQuery, MIRBEX_FIELD(start).default_none(), MIRBEX_FIELD(end).default_none());

MIRBEX_RECORD(TokenUsageRecordItem, MIRBEX_FIELD(id), MIRBEX_FIELD(conversation_id),
              MIRBEX_FIELD(provider_id), MIRBEX_FIELD(provider_name), MIRBEX_FIELD(model),
              MIRBEX_FIELD(input_tokens), MIRBEX_FIELD(output_tokens), MIRBEX_FIELD(cache_creation_tokens),
              MIRBEX_FIELD(cache_read_tokens), MIRBEX_FIELD(created_at));

MIRBEX_RECORD(TokenUsageRecordsResponse, MIRBEX_FIELD(items), MIRBEX_FIELD(total));

MIRBEX_RECORD(TokenUsageSummaryItem, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(provider_name),
              MIRBEX_FIELD(model), MIRBEX_FIELD(input_tokens), MIRBEX_FIELD(output_tokens),
              MIRBEX_FIELD(cache_creation_tokens), MIRBEX_FIELD(cache_read_tokens),
              MIRBEX_FIELD(total_tokens), MIRBEX_FIELD(requests), MIRBEX_FIELD(last_used_at));

MIRBEX_RECORD(TokenUsageSummaryResponse, MIRBEX_FIELD(items));

}  // namespace mirbex::api_types::token_usage
