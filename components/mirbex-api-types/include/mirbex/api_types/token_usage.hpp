#pragma once
// The token usage of one turn, reported by an agent.

#include <cstdint>
#include <optional>
#include <string>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::token_usage {

// Body of POST /api/token-usage/record. Counts may be negative.
struct RecordTokenUsageRequest {
  std::string provider_id;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::optional<std::string> conversation_id;

  bool operator==(const RecordTokenUsageRequest&) const = default;
};
MIRBEX_RECORD_DECL(RecordTokenUsageRequest);

}  // namespace mirbex::api_types::token_usage
