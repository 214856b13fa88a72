// The routes of /api/channel for the people behind the chats: pending
// pairing codes and their approval or rejection, authorised users and their
// revocation, chat sessions, and the settings sync that clears them.

#include <fmt/format.h>

#include <utility>

#include "mirbex/api_types/channel.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/error.hpp"
#include "mirbex/db/repository/channel.hpp"
#include "mirbex/http/typed_route.hpp"
#include "routes_parts.hpp"

namespace mirbex::channel {

namespace {

namespace asio = boost::asio;
namespace ach = api_types::channel;
using http::Result;
using http::RouteContext;
using State = ChannelRouterState;

// The success answer of the routes below: the message is set and the error is absent. Failures do
// not pass through here; they leave a handler as an ApiError.
ach::BridgeResponse people_ok(std::string message) { return {true, std::move(message), std::nullopt}; }

// Reads the rows straight from the repository, so a failure is a DbError and is mapped by
// db_error_to_api_error, unlike the handlers that go through a service or the session manager.
asio::awaitable<Result<std::vector<ach::PairingRequestResponse>>> get_pending_pairings(State state,
                                                                                       RouteContext&) {
  std::expected<std::vector<db::PairingCodeRow>, db::DbError> rows;
  rows = co_await state.channel_repo->get_pending_pairings();
  if (!rows) co_return std::unexpected(db::db_error_to_api_error(rows.error()));
  // Read once, so that all rows are judged against the same instant.
  const std::int64_t now = common::now_ms();
  std::vector<ach::PairingRequestResponse> out;
  for (auto& row : *rows) {
    // The query may still return codes whose time has run out. A code is expired from expires_at
    // itself on: with expires_at 1000 it is listed at 999 and left out at 1000.
    if (row.expires_at <= now) continue;
    out.push_back({std::move(row.code), std::move(row.platform_user_id), std::move(row.platform_type),
                   std::move(row.display_name), row.requested_at, row.expires_at});
  }
  co_return out;
}

// The answer only confirms the approval; the user row that the service returns is not passed on.
// An unknown code becomes a not-found answer, an expired or already processed one a bad request,
// as channel_error_to_api_error maps them.
asio::awaitable<Result<ach::BridgeResponse>> approve_pairing(State state, RouteContext&,
                                                             ach::ApprovePairingRequest body) {
  ChannelResult<db::AssistantUserRow> user;
  user = co_await state.pairing_service->approve_pairing(std::move(body.code));
  if (!user) co_return std::unexpected(channel_error_to_api_error(user.error()));
  co_return people_ok("Pairing approved");
}

// Same path as approve_pairing and the same error mapping, but the service has no row to give
// back.
asio::awaitable<Result<ach::BridgeResponse>> reject_pairing(State state, RouteContext&,
                                                            ach::RejectPairingRequest body) {
  ChannelResult<void> done;
  done = co_await state.pairing_service->reject_pairing(std::move(body.code));
  if (!done) co_return std::unexpected(channel_error_to_api_error(done.error()));
  co_return people_ok("Pairing rejected");
}

// Lists the rows as the repository returns them, with no filter of its own. The rows are local to
// this call, so their strings are moved into the answer.
asio::awaitable<Result<std::vector<ach::ChannelUserResponse>>> get_authorized_users(State state,
                                                                                    RouteContext&) {
  std::expected<std::vector<db::AssistantUserRow>, db::DbError> rows;
  rows = co_await state.channel_repo->get_all_users();
  if (!rows) co_return std::unexpected(db::db_error_to_api_error(rows.error()));
  std::vector<ach::ChannelUserResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    out.push_back({std::move(row.id), std::move(row.platform_user_id), std::move(row.platform_type),
                   std::move(row.display_name), row.authorized_at, row.last_active});
  }
  co_return out;
}

asio::awaitable<Result<ach::BridgeResponse>> revoke_user_route(State state, RouteContext&,
                                                               ach::RevokeUserRequest body) {
  ChannelResult<void> cleaned;
  // Sessions go first. If their cleanup fails, the user is still there and the request can be
  // repeated; with the user deleted first, a failed cleanup would leave sessions whose user is
  // gone.
  cleaned = co_await state.session_manager->cleanup_user_sessions(body.user_id);
  if (!cleaned) co_return std::unexpected(channel_error_to_api_error(cleaned.error()));
  std::expected<void, db::DbError> deleted;
  // When this fails after the cleanup, the user stays authorised without the cleaned sessions, and
  // a repeated request finishes the work.
  deleted = co_await state.channel_repo->delete_user(body.user_id);
  // Revoking a user nobody knows leaves the same state as revoking one.
  if (!deleted && !deleted.error().is_not_found())
    co_return std::unexpected(db::db_error_to_api_error(deleted.error()));
  co_return people_ok("User revoked");
}

asio::awaitable<Result<std::vector<ach::ChannelSessionResponse>>> get_active_sessions(State state,
                                                                                      RouteContext&) {
  ChannelResult<std::vector<db::AssistantSessionRow>> rows;
  // Asked of the session manager and not of the repository, so the error is a ChannelError and
  // needs the other mapping function.
  rows = co_await state.session_manager->get_active_sessions();
  if (!rows) co_return std::unexpected(channel_error_to_api_error(rows.error()));
  std::vector<ach::ChannelSessionResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    out.push_back({std::move(row.id), std::move(row.user_id), std::move(row.agent_type),
                   std::move(row.conversation_id), std::move(row.workspace), std::move(row.chat_id),
                   row.created_at, row.last_activity});
  }
  co_return out;
}

asio::awaitable<Result<ach::BridgeResponse>> sync_channel_settings(State state, RouteContext&,
                                                                   ach::SyncChannelSettingsRequest body) {
  // Checked before anything is cleared, so that a mistyped platform costs nobody a session. The
  // type that is found is not used further. The refusal quotes the value through quoted_start and
  // does not paste it in raw.
  if (!plugin_type_from_str(body.platform))
    co_return std::unexpected(
        common::ApiError::BadRequest("Invalid platform: " + common::text::quoted_start(body.platform)));
  ChannelResult<std::uint64_t> cleared;
  cleared = co_await state.session_manager->clear_all_sessions();
  if (!cleared) co_return std::unexpected(channel_error_to_api_error(cleared.error()));
  co_return people_ok("Sessions cleared for " + body.platform);
}

}  // namespace

// Takes the group by reference because channel_routes registers its own routes on the same group
// first; the handlers of both files thus get the same ChannelRouterState. Each handler receives
// its own copy of that state, which lives in the coroutine frame across each co_await.
void channel_people_routes(http::StateGroup<ChannelRouterState>& group) {
  group.get("/api/channel/pairings", get_pending_pairings)
      .post("/api/channel/pairings/approve", approve_pairing)
      .post("/api/channel/pairings/reject", reject_pairing)
      .get("/api/channel/users", get_authorized_users)
      .post("/api/channel/users/revoke", revoke_user_route)
      .get("/api/channel/sessions", get_active_sessions)
      .post("/api/channel/settings/sync", sync_channel_settings);
}

}  // namespace mirbex::channel
