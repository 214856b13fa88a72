#include "mirbex/db/models/client_preference.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<ClientPreference, DbError> ClientPreference::from_row(const Row& row) {
  ClientPreference r;
  models::FieldReader read(row);
  read("key", r.key);
  read("value", r.value);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
