#pragma once
// The desktop client's preferences (`client_preferences`): a key/value store
// whose keys the client chooses and whose values are text, as a rule JSON.
//
// The values of a few keys carry secrets inside their JSON (the keys with a
// shape, see secret_shapes.hpp). Those slots are stored sealed, returned
// opened, and a mask handed back by a client keeps the stored secret; every
// other value is stored and returned unchanged. Masking for display is the
// caller's business (mask_preference in secret_masks.hpp).
//
// Every operation fails with DbError::Query when the database or the decoding
// of a row fails; the further failures are named at each operation.

#include <string>
#include <utility>
#include <vector>

#include "mirbex/db/awaitable.hpp"
#include "mirbex/db/models/client_preference.hpp"

namespace mirbex::db {

class IClientPreferenceRepository {
 public:
  virtual ~IClientPreferenceRepository() = default;

  // Every preference, opened, in ascending key order.
  virtual DbAwaitable<std::vector<ClientPreference>> get_all() const = 0;
  // The preferences of the keys that exist, opened, in ascending key order
  // whatever the order of `keys`. An empty list reads nothing.
  virtual DbAwaitable<std::vector<ClientPreference>> get_by_keys(std::vector<std::string> keys) const = 0;
  // Creates or replaces every (key, value) pair, in the order given, in one
  // transaction with one `updated_at` for all: either every pair is stored or
  // none is. A key given twice ends with its later value. Fails further with
  // the DbError::Init of a secret that cannot be sealed. An empty list writes
  // nothing.
  virtual DbAwaitable<void> upsert_batch(std::vector<std::pair<std::string, std::string>> pairs) const = 0;
  // Removes the rows of these keys; absent keys are ignored. An empty list
  // deletes nothing.
  virtual DbAwaitable<void> delete_keys(std::vector<std::string> keys) const = 0;
};

}  // namespace mirbex::db
