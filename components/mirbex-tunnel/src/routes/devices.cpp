// The JSON form of a paired device.

#include "mirbex/tunnel/routes/devices.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelDeviceItem, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(name_self_reported),
              MIRBEX_FIELD(platform), MIRBEX_FIELD(app_version), MIRBEX_FIELD(status), MIRBEX_FIELD(declared),
              MIRBEX_FIELD(has_push), MIRBEX_FIELD(connected), MIRBEX_FIELD(removable),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(last_active_at).omit_when_none(),
              MIRBEX_FIELD(status_changed_at), MIRBEX_FIELD(removed_by).omit_when_none(),
              MIRBEX_FIELD(removed_at).omit_when_none(), MIRBEX_FIELD(removal_pending));
MIRBEX_RECORD(TunnelDeviceListResponse, MIRBEX_FIELD(items));

TunnelDeviceItem device_item(const DeviceView& view) {
  const Device& device = view.device;
  TunnelDeviceItem item;
  item.id = device.id.text();
  item.name = device.name;
  item.name_self_reported = true;
  item.platform = device.platform;
  item.app_version = device.app_version;
  item.status = std::string(device_state_text(device.state));
  item.declared = device.in_roster;
  item.has_push = device.has_push;
  item.connected = view.connected;
  item.removable =
      (device.state == DeviceState::Revoked || device.state == DeviceState::Expired) && !device.in_roster;
  item.created_at = device.created_at;
  item.last_active_at = device.last_active_at;
  item.status_changed_at = device.status_changed_at;
  if (device.removed_by) item.removed_by = *device.removed_by == RemovedBy::User ? "user" : "device";
  item.removed_at = device.removed_at;
  item.removal_pending = view.removal_pending;
  return item;
}

}  // namespace mirbex::tunnel
