/*
 * Maps the HTTP calls below /api/hub to the index manager and the installer kept in the router
 * state. Install, retry, update and uninstall all pass through one coroutine that takes a pointer
 * to the installer method, while the listing and the update check await their source directly.
 */
#include "mirbex/extension/hub_routes.hpp"

#include "log.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace mirbex::extension {

namespace {

using api_types::extension::HubExtensionListItem;
using api_types::extension::HubOperationResponse;
using api_types::extension::HubUpdateInfo;
using api_types::extension::InstallExtensionRequest;
using http::Result;
using http::RouteContext;
using HubState = HubRouterState;

asio::awaitable<Result<std::vector<HubExtensionListItem>>> get_hub_extensions(HubState state, RouteContext&) {
  std::vector<HubExtensionWithStatus> rows;
  rows = co_await state.index.load_index();
  std::vector<HubExtensionListItem> out;
  out.reserve(rows.size());
  // The rows are a local result, so their strings can be moved into the reply. The status goes
  // through its record form, which has to be a JSON string for the conversion to text.
  for (auto& row : rows) {
    out.push_back(HubExtensionListItem{
        std::move(row.name), std::move(row.version), std::move(row.display_name), std::move(row.description),
        std::move(row.author), std::move(row.icon), std::move(row.tags), row.bundled,
        common::record::write_json(row.status).get<std::string>()});
  }
  co_return out;
}

using Operation = asio::awaitable<HubOperationResponse> (HubInstaller::*)(std::string) const;

// One installer operation; its failure is a result inside `data`.
asio::awaitable<Result<HubOperationResponse>> run(HubState state, Operation operation, std::string name) {
  // All parameters are values on purpose: the handlers below return this coroutine without
  // awaiting it, so its frame must own whatever it needs after they have returned.
  HubOperationResponse done;
  done = co_await (state.installer.*operation)(std::move(name));
  co_return done;
}

asio::awaitable<Result<HubOperationResponse>> install_extension(HubState state, RouteContext&,
                                                                InstallExtensionRequest body) {
  return run(std::move(state), &HubInstaller::install, std::move(body.name));
}

// Runs the same operation as install and differs only in the debug line; nothing is remembered
// from the earlier attempt, so all checks start over.
asio::awaitable<Result<HubOperationResponse>> retry_install(HubState state, RouteContext&,
                                                            InstallExtensionRequest body) {
  hub_logger()->debug("hub: retrying installation name={}", body.name);
  return run(std::move(state), &HubInstaller::install, std::move(body.name));
}

asio::awaitable<Result<HubOperationResponse>> update_extension(HubState state, RouteContext&,
                                                               InstallExtensionRequest body) {
  return run(std::move(state), &HubInstaller::update, std::move(body.name));
}

asio::awaitable<Result<HubOperationResponse>> uninstall_extension(HubState state, RouteContext&,
                                                                  InstallExtensionRequest body) {
  return run(std::move(state), &HubInstaller::uninstall, std::move(body.name));
}

// Takes no request body, although it is registered as a POST. An empty list means no newer version
// was found, which includes the case of an unreadable index.
asio::awaitable<Result<std::vector<HubUpdateInfo>>> check_updates(HubState state, RouteContext&) {
  std::vector<HubUpdateInfo> updates;
  updates = co_await state.installer.check_updates();
  co_return updates;
}

}  // namespace

// A further installer operation needs a handler that hands its method to run, and a line here.
void hub_routes(http::StateGroup<HubRouterState> group) {
  group.get("/api/hub/extensions", get_hub_extensions)
      .post("/api/hub/install", install_extension)
      .post("/api/hub/retry-install", retry_install)
      .post("/api/hub/check-updates", check_updates)
      .post("/api/hub/update", update_extension)
      .post("/api/hub/uninstall", uninstall_extension);
}

}  // namespace mirbex::extension
