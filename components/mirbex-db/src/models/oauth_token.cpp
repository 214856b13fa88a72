#include "mirbex/db/models/oauth_token.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<OAuthTokenRow, DbError> OAuthTokenRow::from_row(const Row& row) {
  OAuthTokenRow r;
  models::FieldReader read(row);
  read("server_url", r.server_url);
  read("access_token", r.access_token);
  read("refresh_token", r.refresh_token);
  read("token_type", r.token_type);
  read("expires_at", r.expires_at);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
