#include "mirbex/db/models/token_usage.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<TokenUsageRow, DbError> TokenUsageRow::from_row(const Row& row) {
  TokenUsageRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("conversation_id", r.conversation_id);
  read("provider_id", r.provider_id);
  read("provider_name", r.provider_name);
  read("model", r.model);
  read("input_tokens", r.input_tokens);
  read("output_tokens", r.output_tokens);
  read("cache_creation_tokens", r.cache_creation_tokens);
  read("cache_read_tokens", r.cache_read_tokens);
  read("created_at", r.created_at);
  return std::move(read).finish(std::move(r));
}

std::expected<TokenUsageSummaryRow, DbError> TokenUsageSummaryRow::from_row(const Row& row) {
  TokenUsageSummaryRow r;
  models::FieldReader read(row);
  read("provider_id", r.provider_id);
  read("provider_name", r.provider_name);
  read("model", r.model);
  read("input_tokens", r.input_tokens);
  read("output_tokens", r.output_tokens);
  read("cache_creation_tokens", r.cache_creation_tokens);
  read("cache_read_tokens", r.cache_read_tokens);
  read("requests", r.requests);
  read("last_used_at", r.last_used_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
