/*
 * Ties the messages about installed extensions, their permissions and the extension hub to their
 * field names. Replies leave optional texts out when none, while nearly all requests only name the
 * extension or locale they act on.
 */
#include "mirbex/api_types/extension.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::extension {

MIRBEX_RECORD(ExtensionSummaryResponse, MIRBEX_FIELD(name), MIRBEX_FIELD(version),
              MIRBEX_FIELD(display_name).omit_when_none(), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(enabled), MIRBEX_FIELD(source));

MIRBEX_RECORD(PermissionDetailResponse, MIRBEX_FIELD(permission), MIRBEX_FIELD(level),
              MIRBEX_FIELD(description));

MIRBEX_RECORD(PermissionSummaryResponse, MIRBEX_FIELD(permissions), MIRBEX_FIELD(risk_level),
              MIRBEX_FIELD(details));

// tags is left out when empty and reads as empty when missing, so a list item without the key
// means no tags, not an error.
MIRBEX_RECORD(HubExtensionListItem, MIRBEX_FIELD(name), MIRBEX_FIELD(version),
              MIRBEX_FIELD(display_name).omit_when_none(), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(author).omit_when_none(), MIRBEX_FIELD(icon).omit_when_none(),
              MIRBEX_FIELD(tags).default_value().omit_when_empty(), MIRBEX_FIELD(bundled),
              MIRBEX_FIELD(status));

MIRBEX_RECORD(HubOperationResponse, MIRBEX_FIELD(success), MIRBEX_FIELD(msg).omit_when_none());

MIRBEX_RECORD(HubUpdateInfo, MIRBEX_FIELD(name), MIRBEX_FIELD(current_version), MIRBEX_FIELD(latest_version));

MIRBEX_RECORD(GetI18nRequest, MIRBEX_FIELD(locale));

// These requests have the same shape but stay separate types, so one can gain a field without
// changing what the others accept, as DisableExtensionRequest does with reason.
MIRBEX_RECORD(GetPermissionsRequest, MIRBEX_FIELD(name));
MIRBEX_RECORD(GetRiskLevelRequest, MIRBEX_FIELD(name));
MIRBEX_RECORD(EnableExtensionRequest, MIRBEX_FIELD(name));
MIRBEX_RECORD(InstallExtensionRequest, MIRBEX_FIELD(name));

MIRBEX_RECORD(DisableExtensionRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(reason).default_none());

}  // namespace mirbex::api_types::extension
