#pragma once
// The marketplace routes, mounted behind authentication, bodies read up to
// 4096 bytes:
//
//   GET    /api/market/catalog                              catalog status
//   POST   /api/market/catalog/refresh                      refresh (to its end)
//   GET    /api/market/catalog/entries (?kind=)             catalog entries
//   POST   /api/market/catalog/reset-state {confirm}        reset (to its end)
//   GET    /api/market/installs                             install records
//   POST   /api/market/installs/assistant/{id}/inspect      inspection
//   POST   /api/market/installs/assistant/{id}              install (to its end) 201/200
//   DELETE /api/market/installs/assistant/{id}              uninstall (to its end)
//   POST   /api/market/installs/assistant/{id}/keep {confirm}  keep (to its end)
//   GET    /api/market/holds                                open holds
//   POST   /api/market/holds/{conversation_id}/acknowledge {confirm}  (to its end)
//
// A body is refused before anything runs (415, 413, then 400 "Invalid JSON
// request body."), a `confirm` false with 400 "'confirm' must be true".

#include <cstddef>

#include "mirbex/assistant/routes.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::assistant {

inline constexpr std::size_t kMarketBodyLimit = 4096;

void market_routes(http::StateGroup<AssistantRouterState> group);

}  // namespace mirbex::assistant
