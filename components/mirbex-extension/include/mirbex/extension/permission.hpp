#pragma once
// An extension's declared permissions as seven rows for clients (storage,
// network, shell, filesystem, clipboard, activeUser, events), each with a
// level and a sentence, and one overall risk level: shell, full file-system
// or unrestricted network access is dangerous; scoped network or scoped
// file-system access is moderate; anything else is safe.

#include <string>
#include <vector>

#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

struct PermissionDetail {
  std::string permission;
  std::string description;
  PermissionLevel level = PermissionLevel::None;
};

struct PermissionSummary {
  std::vector<PermissionDetail> permissions;  // always the seven rows, in order
  ExtPermissions details;                     // the declaration as given
  RiskLevel risk_level = RiskLevel::Safe;
};

PermissionSummary build_permission_summary(const ExtPermissions& declared);
RiskLevel risk_level_of(const ExtPermissions& declared);
// True: the row with `description`, level full; otherwise "No {name} access".
PermissionDetail build_bool_detail(const std::string& name, const std::optional<bool>& declared,
                                   const std::string& description);

}  // namespace mirbex::extension
