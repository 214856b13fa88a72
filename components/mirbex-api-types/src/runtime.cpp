/*
 * Lists the JSON fields for requests that ensure a runtime or tool and for the status payload, all
 * of which carry a scope.
 */
#include "mirbex/api_types/runtime.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::runtime {

MIRBEX_RECORD(RuntimeStatusScope, MIRBEX_FIELD(kind), MIRBEX_FIELD(id));

MIRBEX_RECORD(EnsureNodeRuntimeRequest, MIRBEX_FIELD(scope));

MIRBEX_RECORD(EnsureManagedAcpToolRequest, MIRBEX_FIELD(scope), MIRBEX_FIELD(tool_id));

// The optional fields are left out when unset, so a reader must not expect failure_kind or
// status_code in each payload.
MIRBEX_RECORD(RuntimeStatusPayload, MIRBEX_FIELD(resource), MIRBEX_FIELD(resource_id).omit_when_none(),
              MIRBEX_FIELD(scope), MIRBEX_FIELD(phase), MIRBEX_FIELD(failure_kind).omit_when_none(),
              MIRBEX_FIELD(message).omit_when_none(), MIRBEX_FIELD(status_code).omit_when_none());

}  // namespace mirbex::api_types::runtime
