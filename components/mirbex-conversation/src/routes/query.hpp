#pragma once
// The query record of a conversation route, read from the request's query
// string; a query string that does not decode into it is refused before any
// work.

#include <expected>
#include <utility>

#include "mirbex/common/error.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::conversation::routes {

template <class Q>
std::expected<Q, common::ApiError> query_of(const http::RouteContext& ctx) {
  auto query = common::record::read_query<Q>(ctx.request().query);
  if (!query) return std::unexpected(common::ApiError::BadRequest("Invalid query string."));
  return std::move(*query);
}

}  // namespace mirbex::conversation::routes
