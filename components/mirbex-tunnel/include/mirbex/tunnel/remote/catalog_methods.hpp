#pragma once
// What a phone may choose from when it starts a session:
//
//   "workspace.list"  {"has_more", "items": [Workspace...]}   the folders opened to devices
//   "assistant.list"  {"has_more", "items": [Assistant...]}   texts in the device's language
//   "model.list"      {"default_id"?, "has_more", "items": [Model...]}
//                     params: "assistant_id" (optional remote id)
//
// None of them writes, so none takes an idempotency key. An answer holds at
// most 200 workspaces, 200 assistants or 500 models and at most 523264 bytes
// of entry JSON; the first entry is always listed.
//
//   auto methods = catalog_methods(catalog_port, allow_list, registry);

#include <cstddef>
#include <memory>
#include <vector>

#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/remote/catalog.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/method.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace mirbex::tunnel::remote {

inline constexpr std::size_t kCatalogBytes = 523264;
inline constexpr std::size_t kMaxModels = 500;
inline constexpr std::size_t kMaxAssistants = 200;
inline constexpr std::size_t kMaxWorkspaces = 200;

// "workspace.list", "assistant.list" and "model.list", in this order.
std::vector<std::shared_ptr<const rpc::Method>> catalog_methods(
    std::shared_ptr<CatalogPort> catalog, std::shared_ptr<const WorkspaceAllowList> workspaces,
    std::shared_ptr<const DeviceRegistry> registry);

}  // namespace mirbex::tunnel::remote
