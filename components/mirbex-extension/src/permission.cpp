/*
 * Turns the permissions an extension declares into a summary of one entry per permission and an
 * overall risk level. build_permission_summary puts the entries together through the detail
 * helpers and takes the level from risk_level_of, which looks at the declared values and not at
 * the entries. An undeclared permission is shown as not granted.
 */
#include "mirbex/extension/permission.hpp"

namespace mirbex::extension {

// Absent and false look the same in the result: for "shell" both give "No shell access" with level
// None, and `description` is not used.
PermissionDetail build_bool_detail(const std::string& name, const std::optional<bool>& declared,
                                   const std::string& description) {
  if (declared.value_or(false)) return {name, description, PermissionLevel::Full};
  return {name, "No " + name + " access", PermissionLevel::None};
}

namespace {

// Domains "a.org" and "b.org" give "Network access limited to: a.org, b.org". A scoped permission
// stays Limited even with an empty list.
PermissionDetail network_detail(const std::optional<NetworkPermission>& network) {
  if (network) {
    if (const auto* scoped = std::get_if<ScopedNetwork>(&network->value)) {
      std::string domains;
      for (const auto& domain : scoped->allowed_domains) {
        if (!domains.empty()) domains += ", ";
        domains += domain;
      }
      return {"network", "Network access limited to: " + domains, PermissionLevel::Limited};
    }
    if (std::get<bool>(network->value))
      return {"network", "Unrestricted network access", PermissionLevel::Full};
  }
  return {"network", "No network access", PermissionLevel::None};
}

PermissionDetail filesystem_detail(const std::optional<FilesystemScope>& scope) {
  if (!scope) return {"filesystem", "No filesystem access", PermissionLevel::None};
  switch (*scope) {
    case FilesystemScope::ExtensionOnly:
      return {"filesystem", "Extension directory access only", PermissionLevel::Limited};
    case FilesystemScope::Workspace:
      return {"filesystem", "Workspace directory access", PermissionLevel::Limited};
    case FilesystemScope::Full:
      // Leaves the switch for the closing return, so a value outside the listed cases is shown as
      // full access too.
      break;
  }
  return {"filesystem", "Full filesystem access", PermissionLevel::Full};
}

}  // namespace

// The strongest grant decides: shell together with a scoped network is Dangerous. By the second
// test a declared filesystem scope can no longer be Full. Storage, clipboard, active user and
// events do not raise the level, and network set to false counts as absent.
RiskLevel risk_level_of(const ExtPermissions& p) {
  const bool network_all =
      p.network && std::holds_alternative<bool>(p.network->value) && std::get<bool>(p.network->value);
  const bool network_scoped = p.network && std::holds_alternative<ScopedNetwork>(p.network->value);
  if (p.shell.value_or(false) || p.filesystem == FilesystemScope::Full || network_all)
    return RiskLevel::Dangerous;
  if (network_scoped || p.filesystem) return RiskLevel::Moderate;
  return RiskLevel::Safe;
}

PermissionSummary build_permission_summary(const ExtPermissions& p) {
  PermissionSummary out;
  out.permissions.push_back(build_bool_detail("storage", p.storage, "Persistent key-value storage access"));
  out.permissions.push_back(network_detail(p.network));
  out.permissions.push_back(build_bool_detail("shell", p.shell, "System command execution"));
  out.permissions.push_back(filesystem_detail(p.filesystem));
  out.permissions.push_back(build_bool_detail("clipboard", p.clipboard, "Clipboard read/write access"));
  out.permissions.push_back(
      build_bool_detail("activeUser", p.active_user, "Access to current user information"));
  out.permissions.push_back(build_bool_detail("events", p.events, "Extension event bus communication"));
  out.details = p;
  out.risk_level = risk_level_of(p);
  return out;
}

}  // namespace mirbex::extension
