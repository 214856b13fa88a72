#pragma once
// One paired device as the management client sees it: the JSON form that
// the device list, rename, revocation and removal answer with, built from a
// stored device and its two live flags. Keys in the order declared; the
// three optional ones are left out when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/tunnel/devices/registry.hpp"

namespace mirbex::tunnel {

// A stored device, whether it has an open session now, and whether the
// relay may still hold it after its removal.
struct DeviceView {
  Device device;
  bool connected = false;
  bool removal_pending = false;
};

struct TunnelDeviceItem {
  std::string id;
  std::string name;
  bool name_self_reported = true;
  std::string platform;
  std::string app_version;
  std::string status;  // "pending", "active", "revoked" or "expired"
  bool declared = false;
  bool has_push = false;
  bool connected = false;
  bool removable = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_active_at;
  std::int64_t status_changed_at = 0;
  std::optional<std::string> removed_by;  // "user" or "device"
  std::optional<std::int64_t> removed_at;
  bool removal_pending = false;
};
MIRBEX_RECORD_DECL(TunnelDeviceItem);

struct TunnelDeviceListResponse {
  std::vector<TunnelDeviceItem> items;
};
MIRBEX_RECORD_DECL(TunnelDeviceListResponse);

TunnelDeviceItem device_item(const DeviceView& view);

}  // namespace mirbex::tunnel
