/*
 * Lists the JSON fields of the requests and responses for remote agents: create, update,
 * connection test, handshake, and the single and list views. Requests mark what may be left out,
 * while the responses leave unset optional values out of the output.
 */
#include "mirbex/api_types/remote_agent.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::remote_agent {

MIRBEX_RECORD(CreateRemoteAgentRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(protocol), MIRBEX_FIELD(url),
              MIRBEX_FIELD(auth_type), MIRBEX_FIELD(auth_token).default_none(),
              MIRBEX_FIELD(allow_insecure).default_value(), MIRBEX_FIELD(avatar).default_none(),
              MIRBEX_FIELD(description).default_none());

// auth_token, avatar and description lack the default_none mark that the other fields carry, so
// their handling when missing is settled by the member types. Look at those types before making
// the marks uniform.
MIRBEX_RECORD(UpdateRemoteAgentRequest, MIRBEX_FIELD(name).default_none(),
              MIRBEX_FIELD(protocol).default_none(), MIRBEX_FIELD(url).default_none(),
              MIRBEX_FIELD(auth_type).default_none(), MIRBEX_FIELD(auth_token),
              MIRBEX_FIELD(allow_insecure).default_none(), MIRBEX_FIELD(avatar), MIRBEX_FIELD(description));

// Takes the connection details themselves and no agent id, so a connection can be described before
// any agent has been created.
MIRBEX_RECORD(TestRemoteAgentConnectionRequest, MIRBEX_FIELD(url), MIRBEX_FIELD(auth_type).default_none(),
              MIRBEX_FIELD(auth_token).default_none(), MIRBEX_FIELD(allow_insecure).default_value());

MIRBEX_RECORD(RemoteAgentResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(protocol),
              MIRBEX_FIELD(url), MIRBEX_FIELD(auth_type), MIRBEX_FIELD(auth_token).omit_when_none(),
              MIRBEX_FIELD(allow_insecure), MIRBEX_FIELD(avatar).omit_when_none(),
              MIRBEX_FIELD(description).omit_when_none(), MIRBEX_FIELD(device_id).omit_when_none(),
              MIRBEX_FIELD(device_public_key).omit_when_none(), MIRBEX_FIELD(status),
              MIRBEX_FIELD(last_connected_at).omit_when_none(), MIRBEX_FIELD(created_at),
              MIRBEX_FIELD(updated_at), MIRBEX_FIELD(credential_unreadable).default_value().only_when_true());

// Leaves out auth_token, device_id and device_public_key, which RemoteAgentResponse carries; a new
// sensitive field there should not be copied here without thought.
MIRBEX_RECORD(RemoteAgentListItem, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(protocol),
              MIRBEX_FIELD(url), MIRBEX_FIELD(auth_type), MIRBEX_FIELD(allow_insecure),
              MIRBEX_FIELD(avatar).omit_when_none(), MIRBEX_FIELD(description).omit_when_none(),
              MIRBEX_FIELD(status), MIRBEX_FIELD(last_connected_at).omit_when_none(),
              MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(credential_unreadable).default_value().only_when_true());

MIRBEX_RECORD(HandshakeResponse, MIRBEX_FIELD(status));

}  // namespace mirbex::api_types::remote_agent
