#pragma once
// The system routes, mounted behind authentication:
//
//   GET    /api/settings          the settings (defaults while none are stored) 200 SystemSettingsResponse
//   PATCH  /api/settings          change some of them                         200 SystemSettingsResponse
//   GET    /api/settings/client   ?keys=a,b: preferences, secrets masked for the client kind
//                                                                              200 {key: value}
//   PUT    /api/settings/client   {key: value or null}                         200 {"success":true}
//   GET    /api/providers         every provider, keys masked for the client kind 200 [ProviderResponse]
//   POST   /api/providers         create                                       201 ProviderResponse
//   PUT    /api/providers/{id}    update (masks handed back keep the keys)     200 ProviderResponse
//   DELETE /api/providers/{id}    delete                                       200 {"success":true}
//   GET    /api/system/info       folders, platform and versions               200 SystemInfoResponse
//   POST   /api/providers/fetch-models   models of an unsaved configuration    200 FetchModelsResponse
//   POST   /api/providers/{id}/models    models of a stored provider           200 FetchModelsResponse
//   POST   /api/providers/detect-protocol  the protocol of a URL and key      200 ProtocolDetectionResponse
//   POST   /api/system/check-update      a newer release for this machine     200 UpdateCheckResult
//   POST   /api/system/ensure-node-runtime       prepare Node.js              200 {"ready":true}
//   POST   /api/system/ensure-managed-acp-tool   prepare an ACP tool          200 {"ready":true}
//
// Callers of the client kind (every caller in normal mode; in local mode one
// that sends "x-mirbex-client") see provider keys and secret preferences as
// masks; the desktop app in local mode sees them in clear. A JSON body that
// cannot be read is refused before the handler (415, 413, 400 "Invalid JSON
// request body."); a SystemError becomes its ApiError, and one of the 500,
// 502 and 504 kinds is logged with its display text.

#include <memory>

#include "mirbex/http/client.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/system/client_pref.hpp"
#include "mirbex/system/model_fetcher.hpp"
#include "mirbex/system/protocol.hpp"
#include "mirbex/system/provider.hpp"
#include "mirbex/system/runtime_prepare.hpp"
#include "mirbex/system/settings.hpp"
#include "mirbex/system/version.hpp"

namespace mirbex::system {

// The state of every system route; cheap to copy (shared handles).
struct SystemRouterState {
  std::shared_ptr<const SettingsService> settings_service;
  std::shared_ptr<const ClientPrefService> client_pref_service;
  std::shared_ptr<const ProviderService> provider_service;
  // The one outgoing HTTP client of the services that call providers and the
  // release list (null when it could not be made).
  std::shared_ptr<http::HttpClient> http_client;
  // Where progress of runtime preparation goes to WebSocket clients.
  std::shared_ptr<realtime::EventBroadcaster> event_bus;
  std::shared_ptr<const ModelFetchService> model_fetch_service;
  std::shared_ptr<const ProtocolDetectionService> protocol_service;
  std::shared_ptr<const VersionCheckService> version_service;
  std::shared_ptr<const RuntimePrepareService> runtime_prepare_service;
};

void system_routes(http::StateGroup<SystemRouterState> group);

}  // namespace mirbex::system
