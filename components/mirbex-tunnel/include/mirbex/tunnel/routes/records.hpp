#pragma once
// The JSON records of the management routes, their keys in the order given.

#include <string>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/tunnel/workspaces.hpp"

namespace mirbex::tunnel {

// POST /api/tunnel/workspaces: {"path"} and no other key.
struct TunnelWorkspaceAddRequest {
  std::string path;
};
MIRBEX_RECORD_DECL(TunnelWorkspaceAddRequest);

// An entry of the workspaces phones may use, without its real path.
struct TunnelWorkspaceItem {
  std::string id;
  std::string name;
  std::string path_display;
  bool valid = false;
};
MIRBEX_RECORD_DECL(TunnelWorkspaceItem);

struct TunnelWorkspaceListResponse {
  std::vector<TunnelWorkspaceItem> items;
  bool available = true;
};
MIRBEX_RECORD_DECL(TunnelWorkspaceListResponse);

struct TunnelWorkspaceRemoveResponse {
  bool removed = false;
};
MIRBEX_RECORD_DECL(TunnelWorkspaceRemoveResponse);

// The entry as the management client and phones see it.
TunnelWorkspaceItem workspace_item(const WorkspaceItem& item);

}  // namespace mirbex::tunnel
