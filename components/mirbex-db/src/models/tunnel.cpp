/*
 * Gives the tunnel's endpoint, device, audit and workspace records their column tables, and
 * renders a device as one line of text for logs. The text is built from chosen members only, so a
 * column added to the device table does not appear in it by itself.
 */
#include "mirbex/db/models/tunnel.hpp"

#include <cstddef>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

MIRBEX_ROW(TunnelEndpointRow, MIRBEX_COLUMN(enabled), MIRBEX_COLUMN(static_key_enc),
           MIRBEX_COLUMN(desktop_name), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(updated_at));

MIRBEX_ROW(TunnelDeviceRow, MIRBEX_COLUMN(device_id), MIRBEX_COLUMN(public_key), MIRBEX_COLUMN(name),
           MIRBEX_COLUMN(platform), MIRBEX_COLUMN(app_version), MIRBEX_COLUMN(status),
           MIRBEX_COLUMN(in_roster), MIRBEX_COLUMN(push_provider), MIRBEX_COLUMN(push_token),
           MIRBEX_COLUMN(push_env), MIRBEX_COLUMN(created_at), MIRBEX_COLUMN(last_active_at),
           MIRBEX_COLUMN(status_changed_at), MIRBEX_COLUMN(updated_at), MIRBEX_COLUMN(removed_by),
           MIRBEX_COLUMN(removed_at));

MIRBEX_ROW(TunnelAuditRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(at_ms), MIRBEX_COLUMN(device_ref),
           MIRBEX_COLUMN(method), MIRBEX_COLUMN(access), MIRBEX_COLUMN(outcome), MIRBEX_COLUMN(session_id),
           MIRBEX_COLUMN(object_id), MIRBEX_COLUMN(flag), MIRBEX_COLUMN(path),
           MIRBEX_COLUMN(create_assistant_id), MIRBEX_COLUMN(create_workspace_id),
           MIRBEX_COLUMN(create_model_id), MIRBEX_COLUMN(always_scope));

MIRBEX_ROW(TunnelWorkspaceRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(real_path), MIRBEX_COLUMN(position),
           MIRBEX_COLUMN(created_at));

std::string to_log_text(const TunnelDeviceRow& device) {
  std::string out = "TunnelDeviceRow { device_id: ";
  // Only the first eight characters of the id are written, so 0123456789 comes out as 01234567.
  common::json::write_string(out, common::text::utf8_first_chars(device.device_id, 8));
  out += ", status: ";
  common::json::write_string(out, device.status);
  out += ", in_roster: ";
  out += device.in_roster ? "true" : "false";
  out += ", has_push: ";
  // Tests whether a token is set and not what it holds, so the token's text stays out of the line
  // and a set but empty one still gives true.
  out += device.push_token ? "true" : "false";
  out += ", created_at: ";
  out += std::to_string(device.created_at);
  out += ", last_active_at: ";
  if (device.last_active_at) {
    // A time of 1700 is written as Some(1700), which keeps an unset time distinct from a time of
    // 0.
    out += "Some(" + std::to_string(*device.last_active_at) + ")";
  } else {
    out += "None";
  }
  out += ", status_changed_at: ";
  out += std::to_string(device.status_changed_at);
  // The two dots stand for members left out, among them public_key, name and push_token.
  out += ", .. }";
  return out;
}

}  // namespace mirbex::db
