#pragma once
// The extension and extension hub routes: loaded extensions, their declared
// permissions and risk level, hub listings and operations, and the request
// bodies. The word-valued members are plain strings that the extension
// registry and hub set.

#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::extension {

// One loaded extension; the optional members are left out when absent.
struct ExtensionSummaryResponse {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string source;

  bool operator==(const ExtensionSummaryResponse&) const = default;
};
MIRBEX_RECORD_DECL(ExtensionSummaryResponse);

// One permission an extension declares.
struct PermissionDetailResponse {
  std::string permission;  // "storage", "network", "shell", "filesystem", "clipboard", "activeUser", "events"
  std::string level;       // "none", "limited" or "full"
  std::string description;

  bool operator==(const PermissionDetailResponse&) const = default;
};
MIRBEX_RECORD_DECL(PermissionDetailResponse);

struct PermissionSummaryResponse {
  Json permissions;        // as the manifest declares them
  std::string risk_level;  // "safe", "moderate" or "dangerous"
  std::vector<PermissionDetailResponse> details;

  bool operator==(const PermissionSummaryResponse&) const = default;
};
MIRBEX_RECORD_DECL(PermissionSummaryResponse);

// One extension of the hub index; absent values and empty `tags` are left
// out.
struct HubExtensionListItem {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::string status;

  bool operator==(const HubExtensionListItem&) const = default;
};
MIRBEX_RECORD_DECL(HubExtensionListItem);

// `msg` left out when absent.
struct HubOperationResponse {
  bool success = false;
  std::optional<std::string> msg;

  bool operator==(const HubOperationResponse&) const = default;
};
MIRBEX_RECORD_DECL(HubOperationResponse);

// An installed hub extension for which the hub offers a newer version.
struct HubUpdateInfo {
  std::string name;
  std::string current_version;
  std::string latest_version;

  bool operator==(const HubUpdateInfo&) const = default;
};
MIRBEX_RECORD_DECL(HubUpdateInfo);

// Body of POST /api/extensions/i18n.
struct GetI18nRequest {
  std::string locale;

  bool operator==(const GetI18nRequest&) const = default;
};
MIRBEX_RECORD_DECL(GetI18nRequest);

// The bodies that name one extension have one shape.
template <class Tag>
struct ExtensionNameRequest {
  std::string name;

  bool operator==(const ExtensionNameRequest&) const = default;
};
using GetPermissionsRequest = ExtensionNameRequest<struct GetPermissionsTag>;
using GetRiskLevelRequest = ExtensionNameRequest<struct GetRiskLevelTag>;
using EnableExtensionRequest = ExtensionNameRequest<struct EnableExtensionTag>;
using InstallExtensionRequest = ExtensionNameRequest<struct InstallExtensionTag>;
MIRBEX_RECORD_DECL(GetPermissionsRequest);
MIRBEX_RECORD_DECL(GetRiskLevelRequest);
MIRBEX_RECORD_DECL(EnableExtensionRequest);
MIRBEX_RECORD_DECL(InstallExtensionRequest);

// Body of POST /api/extensions/disable.
struct DisableExtensionRequest {
  std::string name;
  std::optional<std::string> reason;

  bool operator==(const DisableExtensionRequest&) const = default;
};
MIRBEX_RECORD_DECL(DisableExtensionRequest);

}  // namespace mirbex::api_types::extension
