#pragma once
// Remote agents: stored descriptions of agents reached at a WebSocket URL
// (the `remote_agents` table). Their secrets (token, device keys) are sealed
// under the data key as bare sealed text, without the "enc:v1:" prefix of the
// other secret slots, and shown only masked; a value that does not open is
// never returned and never taken for clear text. OpenClaw agents get an
// Ed25519 device identity made at creation.
//
// The connection test and the OpenClaw reachability handshake open a
// WebSocket to the URL (ws_probe.hpp) within 10 and 15 seconds; at the limit
// the attempt is abandoned (its socket closed) and a timeout reported.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/api_types/remote_agent.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::ai_agent {

namespace ra = api_types::remote_agent;

// Opens a WebSocket to a URL; nothing or the failure's text.
using WebSocketConnector =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string url)>;

struct RemoteAgentLimits {
  std::chrono::milliseconds test{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake{std::chrono::seconds(15)};
};

// "***" for an empty token, else common::mask_secret.
std::string mask_token(std::string_view token);
// "URL must use ws:// or wss:// protocol", then an absolute ws:// or wss://
// URL with a host (mirbex/common/field_bounds.hpp); InvalidField "url".
std::expected<void, AgentError> validate_ws_url(std::string_view url);
// Blank name or URL refused, the URL as above, then the bounds of the name,
// the token (a key) and the description.
std::expected<void, AgentError> validate_create_request(const ra::CreateRemoteAgentRequest& request);
// What an update gives is bounded as a create's is, its URL an absolute URL
// of any scheme with a host; absent fields are not looked at.
std::expected<void, AgentError> validate_update_request(const ra::UpdateRemoteAgentRequest& request);
common::RemoteAgentProtocol parse_protocol(std::string_view text);
common::RemoteAgentAuthType parse_auth_type(std::string_view text);
common::RemoteAgentStatus parse_status(std::string_view text);

struct DeviceKeypair {
  std::string device_id;           // "dev_" + UUID v7
  std::string sealed_public_key;   // sealed Base64 of the 32-byte public key
  std::string sealed_private_key;  // sealed Base64 of the 32-byte seed
};
std::expected<DeviceKeypair, AgentError> generate_device_keypair(common::KeyBytes key);

ra::RemoteAgentResponse row_to_response(const db::RemoteAgentRow& row, common::KeyBytes key);
ra::RemoteAgentListItem row_to_list_item(const db::RemoteAgentRow& row, common::KeyBytes key);

class RemoteAgentService {
 public:
  RemoteAgentService(std::shared_ptr<const db::IRemoteAgentRepository> repository, common::DataKey data_key,
                     WebSocketConnector connector = {}, RemoteAgentLimits limits = {});

  boost::asio::awaitable<std::expected<std::vector<ra::RemoteAgentListItem>, AgentError>> list() const;
  boost::asio::awaitable<std::expected<ra::RemoteAgentResponse, AgentError>> get(std::string id) const;
  boost::asio::awaitable<std::expected<ra::RemoteAgentResponse, AgentError>> create(
      ra::CreateRemoteAgentRequest request) const;
  boost::asio::awaitable<std::expected<ra::RemoteAgentResponse, AgentError>> update(
      std::string id, ra::UpdateRemoteAgentRequest request) const;
  boost::asio::awaitable<std::expected<void, AgentError>> remove(std::string id) const;
  boost::asio::awaitable<std::expected<void, AgentError>> test_connection(
      ra::TestRemoteAgentConnectionRequest request) const;
  boost::asio::awaitable<std::expected<ra::HandshakeResponse, AgentError>> handshake(std::string id) const;

  // Whether a token given to update is the masked value handed back: blank,
  // "***", or the mask of the stored token.
  boost::asio::awaitable<std::expected<bool, AgentError>> is_handed_back(const db::RemoteAgentRow* row,
                                                                         std::string_view token) const;

 private:
  // Success, or BadGateway "<prefix>: <text>", or Timeout `timeout_text` at the limit.
  boost::asio::awaitable<std::expected<void, AgentError>> attempt(std::string url,
                                                                  std::chrono::milliseconds limit,
                                                                  std::string_view prefix,
                                                                  std::string_view timeout_text) const;

  std::shared_ptr<const db::IRemoteAgentRepository> repository_;
  common::DataKey key_;
  WebSocketConnector connector_;
  RemoteAgentLimits limits_;
};

}  // namespace mirbex::ai_agent
