// The message routes: a page of a conversation's messages, one message, and
// the keyword search over all of the user's messages.

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/routes.hpp"
#include "mirbex/http/typed_route.hpp"
#include "routes/query.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::ListMessagesQuery;
using api_types::conversation::SearchMessagesQuery;
using http::Result;
using http::RouteContext;
using routes::query_of;
using State = ConversationRouterState;

// Only decodes the query and translates errors; the page size limit, the defaults and the
// ownership check are applied by the service.
asio::awaitable<Result<common::PaginatedResult<MessageResponse>>> list_msg(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  auto query = query_of<ListMessagesQuery>(ctx);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto& user = auth::require_user(ctx);
  auto page = co_await state.service->list_messages(user.user_id, std::move(id), std::move(*query));
  if (!page) co_return std::unexpected(page.error().to_api_error());
  co_return std::move(*page);
}

// Both path ids go to the service: the conversation id settles ownership, the message id picks the
// message.
asio::awaitable<Result<MessageResponse>> get_msg(State state, RouteContext& ctx) {
  std::string id = ctx.param("id");
  std::string message_id = ctx.param("messageId");
  const auto& user = auth::require_user(ctx);
  auto message = co_await state.service->get_message(user.user_id, std::move(id), std::move(message_id));
  if (!message) co_return std::unexpected(message.error().to_api_error());
  co_return std::move(*message);
}

asio::awaitable<Result<common::PaginatedResult<MessageSearchItem>>> search_messages(State state,
                                                                                    RouteContext& ctx) {
  auto query = query_of<SearchMessagesQuery>(ctx);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto& user = auth::require_user(ctx);
  // There is no conversation id in this request, so the user id is what limits the search.
  auto page = co_await state.service->search_messages(user.user_id, std::move(*query));
  if (!page) co_return std::unexpected(page.error().to_api_error());
  // A search hit carries its conversation, so the session MCP servers in it are masked before the
  // page goes to a Client caller; other caller kinds get the items as the service built them. The
  // loop edits the items in place and must run before the page is moved out.
  if (auth::caller_kind(ctx.request()) == auth::CallerKind::Client) {
    for (auto& item : page->items) mask_session_mcp_servers(item.conversation);
  }
  co_return std::move(*page);
}

}  // namespace

void message_routes(http::StateGroup<ConversationRouterState> group) {
  // The search has a path of its own because under /api/conversations/{id}/messages/ the word
  // search would also fit {messageId}.
  group.get("/api/conversations/{id}/messages", list_msg)
      .get("/api/conversations/{id}/messages/{messageId}", get_msg)
      .get("/api/messages/search", search_messages);
}

}  // namespace mirbex::conversation
