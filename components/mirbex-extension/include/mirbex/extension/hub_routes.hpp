#pragma once
// The hub routes, mounted behind authentication:
//
//   GET  /api/hub/extensions     the index with each entry's install status
//   POST /api/hub/install        {name} -> {success, msg?}
//   POST /api/hub/retry-install  {name} -> {success, msg?} (an install again)
//   POST /api/hub/check-updates  (body not read) -> [{name, current_version, latest_version}]
//   POST /api/hub/update         {name} -> {success, msg?}
//   POST /api/hub/uninstall      {name} -> {success, msg?}
//
// The operations answer 200 even when they fail: the failure is `success`
// false with its `msg` inside `data`.

#include "mirbex/extension/hub.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::extension {

struct HubRouterState {
  HubIndexManager index;
  HubInstaller installer;
};

void hub_routes(http::StateGroup<HubRouterState> group);

}  // namespace mirbex::extension
