#include "mirbex/db/models/tunnel.hpp"

#include <cstddef>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<TunnelEndpointRow, DbError> TunnelEndpointRow::from_row(const Row& row) {
  TunnelEndpointRow r;
  models::FieldReader read(row);
  read("enabled", r.enabled);
  read("static_key_enc", r.static_key_enc);
  read("desktop_name", r.desktop_name);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  return std::move(read).finish(std::move(r));
}

std::expected<TunnelDeviceRow, DbError> TunnelDeviceRow::from_row(const Row& row) {
  TunnelDeviceRow r;
  models::FieldReader read(row);
  read("device_id", r.device_id);
  read("public_key", r.public_key);
  read("name", r.name);
  read("platform", r.platform);
  read("app_version", r.app_version);
  read("status", r.status);
  read("in_roster", r.in_roster);
  read("push_provider", r.push_provider);
  read("push_token", r.push_token);
  read("push_env", r.push_env);
  read("created_at", r.created_at);
  read("last_active_at", r.last_active_at);
  read("status_changed_at", r.status_changed_at);
  read("updated_at", r.updated_at);
  read("removed_by", r.removed_by);
  read("removed_at", r.removed_at);
  return std::move(read).finish(std::move(r));
}

std::expected<TunnelAuditRow, DbError> TunnelAuditRow::from_row(const Row& row) {
  TunnelAuditRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("at_ms", r.at_ms);
  read("device_ref", r.device_ref);
  read("method", r.method);
  read("access", r.access);
  read("outcome", r.outcome);
  read("session_id", r.session_id);
  read("object_id", r.object_id);
  read("flag", r.flag);
  read("path", r.path);
  read("create_assistant_id", r.create_assistant_id);
  read("create_workspace_id", r.create_workspace_id);
  read("create_model_id", r.create_model_id);
  read("always_scope", r.always_scope);
  return std::move(read).finish(std::move(r));
}

std::expected<TunnelWorkspaceRow, DbError> TunnelWorkspaceRow::from_row(const Row& row) {
  TunnelWorkspaceRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("real_path", r.real_path);
  read("position", r.position);
  read("created_at", r.created_at);
  return std::move(read).finish(std::move(r));
}

namespace {

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

std::string to_log_text(const TunnelDeviceRow& device) {
  std::string out = "TunnelDeviceRow { device_id: ";
  common::json::write_string(out, first_chars(device.device_id, 8));
  out += ", status: ";
  common::json::write_string(out, device.status);
  out += ", in_roster: ";
  out += device.in_roster ? "true" : "false";
  out += ", has_push: ";
  out += device.push_token ? "true" : "false";
  out += ", created_at: ";
  out += std::to_string(device.created_at);
  out += ", last_active_at: ";
  if (device.last_active_at) {
    out += "Some(" + std::to_string(*device.last_active_at) + ")";
  } else {
    out += "None";
  }
  out += ", status_changed_at: ";
  out += std::to_string(device.status_changed_at);
  out += ", .. }";
  return out;
}

}  // namespace mirbex::db
