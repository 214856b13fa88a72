#include "mirbex/ai_agent/routes/token_usage_routes.hpp"

#include <algorithm>
#include <cstdint>

#include "mirbex/api_types/response.hpp"
#include "mirbex/api_types/token_usage.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::ai_agent {

namespace tu = api_types::token_usage;
using http::Result;
using http::RouteContext;
using TokenUsageState = TokenUsageRouterState;

namespace {

constexpr std::int64_t kDefaultPageSize = 20;
constexpr std::int64_t kMaxPageSize = 100;

// Counts are never negative once stored; sums of huge ones stop at the
// largest value instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

common::ApiError invalid_token() { return common::ApiError::Unauthorized("Invalid internal token"); }

asio::awaitable<http::Response> require_internal_token(std::shared_ptr<const std::string> token,
                                                       http::Request& request, http::Next next) {
  if (!has_internal_token(request, *token)) co_return http::error_reply(invalid_token());
  co_return co_await next(request);
}

asio::awaitable<Result<api_types::Unit>> record(TokenUsageState state, RouteContext& ctx,
                                                tu::RecordTokenUsageRequest body) {
  if (!has_internal_token(ctx.request(), *state.internal_token)) co_return std::unexpected(invalid_token());
  if (common::trim_white_space(body.model).empty())
    co_return std::unexpected(common::ApiError::BadRequest("model is required"));

  // The provider's name when it is known; its id otherwise.
  std::string provider_name = body.provider_id;
  if (state.providers) {
    auto found = co_await state.providers->find_by_id(body.provider_id);
    if (found && *found) provider_name = (*found)->name;
  }
  db::InsertTokenUsageParams row;
  row.conversation_id = body.conversation_id.value_or("");
  row.provider_id = std::move(body.provider_id);
  row.provider_name = std::move(provider_name);
  row.model = std::move(body.model);
  row.input_tokens = std::max<std::int64_t>(body.input_tokens, 0);
  row.output_tokens = std::max<std::int64_t>(body.output_tokens, 0);
  row.cache_creation_tokens = std::max<std::int64_t>(body.cache_creation_tokens, 0);
  row.cache_read_tokens = std::max<std::int64_t>(body.cache_read_tokens, 0);
  auto inserted = co_await state.repository->insert(std::move(row));
  if (!inserted)
    co_return std::unexpected(
        common::ApiError::Internal("Failed to record token usage: " + inserted.error().to_string()));
  co_return api_types::Unit{};
}

asio::awaitable<Result<tu::TokenUsageRecordsResponse>> records(TokenUsageState state, RouteContext& ctx) {
  auto query = common::record::read_query<tu::TokenUsageRecordsQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Invalid query string."));
  const std::int64_t limit =
      query->limit ? std::clamp<std::int64_t>(*query->limit, 1, kMaxPageSize) : kDefaultPageSize;
  const std::int64_t offset = query->offset && *query->offset > 0 ? *query->offset : 0;
  auto page = co_await state.repository->list(limit, offset);
  if (!page)
    co_return std::unexpected(
        common::ApiError::Internal("Failed to load token usage records: " + page.error().to_string()));
  tu::TokenUsageRecordsResponse reply;
  reply.total = page->second;
  reply.items.reserve(page->first.size());
  for (auto& row : page->first) {
    reply.items.push_back(tu::TokenUsageRecordItem{
        row.id, std::move(row.conversation_id), std::move(row.provider_id), std::move(row.provider_name),
        std::move(row.model), row.input_tokens, row.output_tokens, row.cache_creation_tokens,
        row.cache_read_tokens, row.created_at});
  }
  co_return reply;
}

asio::awaitable<Result<tu::TokenUsageSummaryResponse>> summary(TokenUsageState state, RouteContext& ctx) {
  auto query = common::record::read_query<tu::TokenUsageSummaryQuery>(ctx.request().query);
  if (!query) co_return std::unexpected(common::ApiError::BadRequest("Invalid query string."));
  auto groups = co_await state.repository->summary(query->start, query->end);
  if (!groups)
    co_return std::unexpected(
        common::ApiError::Internal("Failed to load token usage summary: " + groups.error().to_string()));
  tu::TokenUsageSummaryResponse reply;
  reply.items.reserve(groups->size());
  for (auto& g : *groups) {
    reply.items.push_back(tu::TokenUsageSummaryItem{
        std::move(g.provider_id), std::move(g.provider_name), std::move(g.model), g.input_tokens,
        g.output_tokens, g.cache_creation_tokens, g.cache_read_tokens,
        saturating_add(g.input_tokens, g.output_tokens), g.requests, g.last_used_at});
  }
  co_return reply;
}

}  // namespace

bool has_internal_token(const http::Request& request, const std::string& token) {
  const auto given = request.headers.get(kInternalTokenHeader);
  return given && !given->empty() && common::constant_time_eq(*given, token);
}

void token_usage_routes(http::StateGroup<TokenUsageRouterState> group) {
  group.get("/api/token-usage/summary", summary).get("/api/token-usage/records", records);
}

void token_usage_internal_routes(http::StateGroup<TokenUsageRouterState> group,
                                 std::shared_ptr<const std::string> internal_token) {
  group.post("/api/token-usage/record", record)
      .layer([token = std::move(internal_token)](http::Request& request, http::Next next) {
        return require_internal_token(token, request, next);
      });
}

}  // namespace mirbex::ai_agent
