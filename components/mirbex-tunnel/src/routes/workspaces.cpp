// The three routes of the workspaces phones may use.

#include <fmt/format.h>

#include <variant>

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/typed_route.hpp"
#include "mirbex/tunnel/routes/records.hpp"
#include "routes/handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelWorkspaceAddRequest, MIRBEX_FIELD(path));
MIRBEX_RECORD(TunnelWorkspaceItem, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(path_display),
              MIRBEX_FIELD(valid));
MIRBEX_RECORD(TunnelWorkspaceListResponse, MIRBEX_FIELD(items), MIRBEX_FIELD(available));
MIRBEX_RECORD(TunnelWorkspaceRemoveResponse, MIRBEX_FIELD(removed));

// Shared by the listing and the add route, so both answer with the same shape of item.
TunnelWorkspaceItem workspace_item(const WorkspaceItem& item) {
  return TunnelWorkspaceItem{item.id, item.name, item.path_display, item.valid};
}

namespace routes {

namespace {

// The longest path accepted in a request, in bytes.
constexpr std::size_t kMaxOfferedPath = 3072;

http::Response unavailable() { return refusal_reply(refusal("unavailable", 503)); }

// A TunnelError is answered through refusal_of. Among the workspace refusals, Unavailable gets the
// 503 of the other routes, and the rest get 400 with their own code.
http::Response add_failed(std::variant<WorkspaceRefusal, TunnelError> failure) {
  if (auto* error = std::get_if<TunnelError>(&failure)) return refusal_reply(refusal_of(std::move(*error)));
  // Cannot throw: the variant has two alternatives and the other one was ruled out above.
  const auto refused = std::get<WorkspaceRefusal>(failure);
  if (refused == WorkspaceRefusal::Unavailable) return unavailable();
  return refusal_reply(refusal(workspace_refusal_code(refused), 400));
}

}  // namespace

asio::awaitable<http::Result<http::Response>> list_workspaces(TunnelRouterState state, http::RouteContext&) {
  // Both the holder and the list inside it may be missing; either case ends in the 503 below.
  const auto list = state.workspaces ? state.workspaces->get() : nullptr;
  if (!list) co_return unavailable();
  std::expected<std::vector<WorkspaceItem>, TunnelError> items;
  items = co_await list->listing();
  if (!items) co_return refusal_reply(refusal_of(std::move(items.error())));
  TunnelWorkspaceListResponse response;
  response.items.reserve(items->size());
  for (const auto& entry : *items) response.items.push_back(workspace_item(entry));
  // Set on success alone, as a missing list or a failed listing has already returned a refusal.
  response.available = true;
  co_return success_reply(std::move(response));
}

// The checks run in a fixed order: the raw body, the list, the JSON, then the path. A request with
// a bad path is therefore answered with 503 while there is no list.
asio::awaitable<http::Response> add_workspace(TunnelRouterState state, http::Request& request,
                                              http::RouteContext&) {
  const auto bytes = http::raw_body(request);
  if (!bytes) co_return http::error_reply(bytes.error());
  const auto list = state.workspaces ? state.workspaces->get() : nullptr;
  if (!list) co_return unavailable();
  auto offered = body<TunnelWorkspaceAddRequest>(*bytes, {"path"});
  if (!offered) co_return refusal_reply(offered.error());
  // The size counts bytes, not characters: 3072 bytes pass and 3073 are refused. An empty path
  // fails the test for the leading slash.
  if (offered->path.size() > kMaxOfferedPath || !offered->path.starts_with('/')) {
    Json details = Json::object();
    details["field"] = "path";
    details["expected"] = fmt::format("an absolute path of at most {} bytes", kMaxOfferedPath);
    co_return refusal_reply(Refusal{std::move(details), "invalid_request", 400});
  }
  // The refusal is a starting value that the awaited result replaces on the next line.
  WorkspaceAllowList::AddResult added = std::unexpected(WorkspaceRefusal::Unavailable);
  added = co_await list->add(std::move(offered->path));
  if (!added) co_return add_failed(std::move(added.error()));
  // The log line tells the outcome but not the path. A directory that was already listed counts as
  // success too.
  logger()->info("a directory was offered to the workspaces phones may use outcome={}",
                 added->existed ? "existed" : "added");
  co_return success_reply(workspace_item(added->item));
}

asio::awaitable<http::Result<http::Response>> remove_workspace(TunnelRouterState state,
                                                               http::RouteContext& context) {
  std::string id = context.param("id");
  const auto list = state.workspaces ? state.workspaces->get() : nullptr;
  if (!list) co_return unavailable();
  std::expected<bool, TunnelError> removed;
  removed = co_await list->remove(std::move(id));
  if (!removed) co_return refusal_reply(refusal_of(std::move(removed.error())));
  logger()->info("a workspace phones may use was removed removed={}", *removed);
  // A false here is still a success reply; the caller reads from the field whether something was
  // removed.
  co_return success_reply(TunnelWorkspaceRemoveResponse{*removed});
}

}  // namespace routes

}  // namespace mirbex::tunnel
