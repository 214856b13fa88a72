#pragma once
// The token usage ledger: the usage of one turn reported by an agent, the
// stored rows, and their sums per provider and model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Query of GET /api/token-usage/records.
struct TokenUsageRecordsQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  bool operator==(const TokenUsageRecordsQuery&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsageRecordsQuery);

// Query of GET /api/token-usage/summary: the window of `created_at`, both
// bounds inclusive, a missing one open.
struct TokenUsageSummaryQuery {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;

  bool operator==(const TokenUsageSummaryQuery&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsageSummaryQuery);

// One stored row. Written only.
struct TokenUsageRecordItem {
  std::int64_t id = 0;
  std::string conversation_id;
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t created_at = 0;

  bool operator==(const TokenUsageRecordItem&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsageRecordItem);

// One page of rows, newest first, and the number of all rows.
struct TokenUsageRecordsResponse {
  std::vector<TokenUsageRecordItem> items;
  std::int64_t total = 0;

  bool operator==(const TokenUsageRecordsResponse&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsageRecordsResponse);

// The sums of one provider name and model. `total_tokens` counts input and
// output tokens, not the cache counts.
struct TokenUsageSummaryItem {
  std::string provider_id;  // the smallest among the summed rows
  std::string provider_name;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t requests = 0;
  std::int64_t last_used_at = 0;

  bool operator==(const TokenUsageSummaryItem&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsageSummaryItem);

// Ordered by `total_tokens`, largest first.
struct TokenUsageSummaryResponse {
  std::vector<TokenUsageSummaryItem> items;

  bool operator==(const TokenUsageSummaryResponse&) const = default;
};
MIRBEX_RECORD_DECL(TokenUsageSummaryResponse);

}  // namespace mirbex::api_types::token_usage
