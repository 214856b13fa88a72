#pragma once
// The bodies and replies of the remote-agent routes: agents reached over a
// WebSocket connection. Replies never carry a stored token, only its mask.

#include <cstdint>
#include <optional>
#include <string>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::remote_agent {

// Body of POST /api/remote-agents.
struct CreateRemoteAgentRequest {
  std::string name;
  common::RemoteAgentProtocol protocol = common::RemoteAgentProtocol::Openclaw;
  std::string url;
  common::RemoteAgentAuthType auth_type = common::RemoteAgentAuthType::None;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;

  bool operator==(const CreateRemoteAgentRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateRemoteAgentRequest);

// Body of PUT /api/remote-agents/{id}: a missing member leaves the stored
// value; `auth_token`, `avatar` and `description` are cleared by null.
struct UpdateRemoteAgentRequest {
  std::optional<std::string> name;
  std::optional<common::RemoteAgentProtocol> protocol;
  std::optional<std::string> url;
  std::optional<common::RemoteAgentAuthType> auth_type;
  common::record::TriState<std::string> auth_token;
  std::optional<bool> allow_insecure;
  common::record::TriState<std::string> avatar;
  common::record::TriState<std::string> description;

  bool operator==(const UpdateRemoteAgentRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateRemoteAgentRequest);

// Body of POST /api/remote-agents/test-connection.
struct TestRemoteAgentConnectionRequest {
  std::string url;
  std::optional<common::RemoteAgentAuthType> auth_type;
  std::optional<std::string> auth_token;
  bool allow_insecure = false;

  bool operator==(const TestRemoteAgentConnectionRequest&) const = default;
};
MIRBEX_RECORD_DECL(TestRemoteAgentConnectionRequest);

// Reply of create, get and update.
struct RemoteAgentResponse {
  std::string id;
  std::string name;
  common::RemoteAgentProtocol protocol = common::RemoteAgentProtocol::Openclaw;
  std::string url;
  common::RemoteAgentAuthType auth_type = common::RemoteAgentAuthType::None;
  std::optional<std::string> auth_token;  // the mask of the stored token
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_key;
  common::RemoteAgentStatus status = common::RemoteAgentStatus::Unknown;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool credential_unreadable = false;  // written only when true

  bool operator==(const RemoteAgentResponse&) const = default;
};
MIRBEX_RECORD_DECL(RemoteAgentResponse);

// Element of the list reply: the reply above without token and device.
struct RemoteAgentListItem {
  std::string id;
  std::string name;
  common::RemoteAgentProtocol protocol = common::RemoteAgentProtocol::Openclaw;
  std::string url;
  common::RemoteAgentAuthType auth_type = common::RemoteAgentAuthType::None;
  bool allow_insecure = false;
  std::optional<std::string> avatar;
  std::optional<std::string> description;
  common::RemoteAgentStatus status = common::RemoteAgentStatus::Unknown;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool credential_unreadable = false;

  bool operator==(const RemoteAgentListItem&) const = default;
};
MIRBEX_RECORD_DECL(RemoteAgentListItem);

// Reply of POST /api/remote-agents/{id}/handshake: "connected".
struct HandshakeResponse {
  std::string status;

  bool operator==(const HandshakeResponse&) const = default;
};
MIRBEX_RECORD_DECL(HandshakeResponse);

}  // namespace mirbex::api_types::remote_agent
