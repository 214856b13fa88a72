#pragma once
// The office route group (POST, behind the authentication layer) and the
// preview proxy group (GET, behind the authentication layer, outside the
// CSRF check), with the router state they share.
//
// Every route that takes a document path checks it first: it must resolve
// under the allowed roots or under a workspace the file service knows (the
// file routes' rule, mirbex/file/routes.hpp); a folder that a request merely
// names adds nothing.

#include <memory>

#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/routes.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/office/conversion.hpp"
#include "mirbex/office/proxy.hpp"
#include "mirbex/office/snapshot.hpp"
#include "mirbex/office/vell_office.hpp"
#include "mirbex/office/watch_manager.hpp"

namespace mirbex::office {

struct OfficeRouterState {
  file::Roots allowed_roots;
  std::shared_ptr<QuarnixWatchManager> watch_manager;
  std::shared_ptr<SnapshotService> snapshots;
  std::shared_ptr<VellOfficeDetector> vell_office;
  std::shared_ptr<const ConversionService> conversion;
  std::shared_ptr<const ProxyService> proxy;
  std::shared_ptr<const file::KnownWorkspaces> known_workspaces;  // none: no workspace widens the sandbox
};

void office_routes(http::StateGroup<OfficeRouterState> group);
void office_proxy_routes(http::StateGroup<OfficeRouterState> group);

}  // namespace mirbex::office
