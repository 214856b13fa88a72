#include "mirbex/api_types/token_usage.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::token_usage {

MIRBEX_RECORD(RecordTokenUsageRequest, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(model),
              MIRBEX_FIELD(input_tokens), MIRBEX_FIELD(output_tokens),
              MIRBEX_FIELD(cache_creation_tokens).default_value(),
              MIRBEX_FIELD(cache_read_tokens).default_value(), MIRBEX_FIELD(conversation_id).default_none());

}  // namespace mirbex::api_types::token_usage
