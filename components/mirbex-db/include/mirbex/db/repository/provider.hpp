#pragma once
// The configured LLM providers (`providers`). The secrets of a provider's
// Bedrock settings are sealed on write and opened on read; the API key arrives
// encrypted by the provider service and is stored and returned as given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/tri_state.hpp"
#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/provider.hpp"

namespace mirbex::db {

struct CreateProviderParams {
  std::optional<std::string> id;  // "prov_" + UUID v7 when absent
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key_encrypted;
  std::string models;
  bool enabled = true;
  std::string capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<std::string> model_protocols;
  std::optional<std::string> model_enabled;
  std::optional<std::string> model_health;
  std::optional<std::string> bedrock_config;  // JSON, plaintext secrets or masks
  bool is_full_url = false;
};

// Absent fields keep the stored value; null writes NULL.
struct UpdateProviderParams {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_encrypted;
  std::optional<std::string> models;
  std::optional<bool> enabled;
  std::optional<std::string> capabilities;
  common::record::TriState<std::int64_t> context_limit;
  common::record::TriState<std::string> model_protocols;
  common::record::TriState<std::string> model_enabled;
  common::record::TriState<std::string> model_health;
  common::record::TriState<std::string> bedrock_config;  // masks handed back keep the stored keys
  std::optional<bool> is_full_url;
};

// NotFound texts are "Provider '{id}' not found".
class IProviderRepository {
 public:
  virtual ~IProviderRepository() = default;

  // Oldest first.
  virtual DbAwaitable<std::vector<Provider>> list() const = 0;
  virtual DbAwaitable<std::optional<Provider>> find_by_id(std::string id) const = 0;
  // The row as given (plaintext). Conflict "Provider with id '{id}' already exists".
  virtual DbAwaitable<Provider> create(CreateProviderParams params) const = 0;
  virtual DbAwaitable<Provider> update(std::string id, UpdateProviderParams params) const = 0;
  virtual DbAwaitable<void> remove(std::string id) const = 0;
};

}  // namespace mirbex::db
