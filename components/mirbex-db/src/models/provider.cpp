#include "mirbex/db/models/provider.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<Provider, DbError> Provider::from_row(const Row& row) {
  Provider r;
  models::FieldReader read(row);
  read("id", r.id);
  read("platform", r.platform);
  read("name", r.name);
  read("base_url", r.base_url);
  read("api_key_encrypted", r.api_key_encrypted);
  read("models", r.models);
  read("enabled", r.enabled);
  read("capabilities", r.capabilities);
  read("context_limit", r.context_limit);
  read("model_protocols", r.model_protocols);
  read("model_enabled", r.model_enabled);
  read("model_health", r.model_health);
  read("bedrock_config", r.bedrock_config);
  read("is_full_url", r.is_full_url);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
