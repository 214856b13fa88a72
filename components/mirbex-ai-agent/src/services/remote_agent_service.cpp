/*
 * Manages stored remote agents and tests whether their WebSocket address can be reached. Tokens
 * and device keys are sealed with the data key before they go to the repository, and rows are
 * turned into replies by row_to_response() or row_to_list_item(), which reveal a token only as a
 * mask. Because a client may send that mask back, update() asks is_handed_back() whether a token
 * is new before it seals it. test_connection() and handshake() share attempt(), which runs the
 * connector under a time limit; handshake() also records the result in the row.
 */
#include "mirbex/ai_agent/services/remote_agent_service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>

#include "log.hpp"
#include "mirbex/ai_agent/services/target_binding.hpp"
#include "mirbex/ai_agent/services/ws_probe.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"

namespace asio = boost::asio;

namespace mirbex::ai_agent {

namespace {

AgentError db_err(const db::DbError& error) { return AgentError::store_failed("", error); }

// NotFound stays NotFound with the repository's text; the rest is a store
// failure, answered as the store judges it.
AgentError repo_err(const db::DbError& error) {
  if (error.is_not_found()) return AgentError::not_found(error.text());
  return db_err(error);
}

AgentError remote_not_found(const std::string& id) {
  return AgentError::not_found("Remote agent '" + id + "' not found");
}

// Encryption failures become internal errors here, so callers return them unchanged and write
// nothing to the store.
std::expected<std::string, AgentError> seal(std::string_view clear, common::KeyBytes key) {
  auto sealed = common::encrypt_string(clear, key);
  if (!sealed) return std::unexpected(AgentError::internal(sealed.error().display()));
  return std::move(*sealed);
}

// Produces the text stored in a row; the parse_ functions below read it back.
template <class E>
std::string enum_to_str(E value) {
  return std::string(common::to_string(value));
}

}  // namespace

// Used both for replies and for recognising a mask that comes back, so the two uses must keep
// sharing this function. An empty token gets the same "***" as one that cannot be read.
std::string mask_token(std::string_view token) { return token.empty() ? "***" : common::mask_secret(token); }

std::expected<void, AgentError> validate_ws_url(std::string_view url) {
  if (!url.starts_with("ws://") && !url.starts_with("wss://"))
    return std::unexpected(AgentError::invalid_field("url", "URL must use ws:// or wss:// protocol"));
  if (auto fault = common::bounds::bounded_url("url", url, {"ws", "wss"}))
    return std::unexpected(AgentError::invalid_field(fault->field, fault->text));
  return {};
}

// Stops at the first fault, in the order name, token, description, so a request with several
// faults reports one. An absent token is skipped, and test_connection() relies on passing nullopt
// for the fields it has no use for.
std::expected<void, AgentError> check_texts(const std::optional<std::string>& name,
                                            const std::optional<std::string>& token,
                                            const std::optional<std::string>& description) {
  namespace bounds = common::bounds;
  bounds::Verdict fault = bounds::bounded_given_name("name", name);
  if (!fault && token) fault = bounds::bounded_key("auth_token", *token);
  if (!fault) fault = bounds::bounded_given_description("description", description);
  if (fault) return std::unexpected(AgentError::invalid_field(fault->field, fault->text));
  return {};
}

// Blank texts are tested first, so a name of spaces gets "must not be empty" instead of a message
// about bounds. Trimming serves only this test: create() stores the name and address as they were
// sent.
std::expected<void, AgentError> validate_create_request(const ra::CreateRemoteAgentRequest& request) {
  if (common::trim_white_space(request.name).empty())
    return std::unexpected(AgentError::bad_request("name must not be empty"));
  if (common::trim_white_space(request.url).empty())
    return std::unexpected(AgentError::bad_request("url must not be empty"));
  if (auto valid = validate_ws_url(request.url); !valid) return valid;
  return check_texts(request.name, request.auth_token, request.description);
}

std::expected<void, AgentError> validate_update_request(const ra::UpdateRemoteAgentRequest& request) {
  // An update may move the agent to an address of any scheme (the handshake
  // then refuses what is not ws:// or wss://), never to what is no address.
  if (request.url) {
    if (auto fault = common::bounds::bounded_url("url", *request.url, {}))
      return std::unexpected(AgentError::invalid_field(fault->field, fault->text));
  }
  return check_texts(request.name, request.auth_token.get(), request.description.get());
}

// Text that is not recognised reads as Acp instead of failing, so one odd row does not break a
// listing. Such a row cannot pass handshake(), which asks for Openclaw.
common::RemoteAgentProtocol parse_protocol(std::string_view text) {
  return common::from_string<common::RemoteAgentProtocol>(text).value_or(common::RemoteAgentProtocol::Acp);
}
common::RemoteAgentAuthType parse_auth_type(std::string_view text) {
  return common::from_string<common::RemoteAgentAuthType>(text).value_or(common::RemoteAgentAuthType::None);
}
common::RemoteAgentStatus parse_status(std::string_view text) {
  return common::from_string<common::RemoteAgentStatus>(text).value_or(common::RemoteAgentStatus::Unknown);
}

// An Ed25519 private key in raw form is a 32-byte seed, from which the public key is derived. Both
// are base64-encoded, 32 bytes giving 44 characters, and then sealed, so the result holds neither
// key in the clear.
std::expected<DeviceKeypair, AgentError> generate_device_keypair(common::KeyBytes key) {
  unsigned char seed[32];
  // RAND_bytes() returns 1 only on success; any other result means the seed must not be used as a
  // key.
  if (RAND_bytes(seed, sizeof seed) != 1)
    return std::unexpected(AgentError::internal("RNG failure: RAND_bytes failed"));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  unsigned char public_key[32];
  std::size_t public_len = sizeof public_key;
  // The null test comes first so that a failed key creation never reaches the derivation.
  // public_len goes in as the buffer size and comes out as the length written, which must be the
  // full 32 bytes.
  const bool derived = pkey != nullptr && EVP_PKEY_get_raw_public_key(pkey, public_key, &public_len) == 1 &&
                       public_len == sizeof public_key;
  // Freed before the branch, so both paths release it; EVP_PKEY_free() accepts null.
  EVP_PKEY_free(pkey);
  if (!derived) {
    OPENSSL_cleanse(seed, sizeof seed);
    return std::unexpected(AgentError::internal("Ed25519 key generation failed"));
  }
  DeviceKeypair out;
  out.device_id = common::generate_prefixed_id("dev");
  // A second clear copy of the private key, which has to be wiped as well as seed. Any new early
  // return between here and the wipe would leave it in memory.
  std::string seed_text =
      common::base64::encode(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
  // OPENSSL_cleanse() is used because a plain memset() of a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(seed, sizeof seed);
  auto sealed_public = seal(
      common::base64::encode(std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key)),
      key);
  // If sealing the public key failed, this holds an empty string as a value, which is never read
  // because sealed_public is tested first.
  auto sealed_private = sealed_public ? seal(seed_text, key) : std::expected<std::string, AgentError>();
  // Has to follow the sealing, which reads the text, and precede the returns, so that it is wiped
  // on failure too.
  OPENSSL_cleanse(seed_text.data(), seed_text.size());
  if (!sealed_public) return std::unexpected(std::move(sealed_public.error()));
  if (!sealed_private) return std::unexpected(std::move(sealed_private.error()));
  out.sealed_public_key = std::move(*sealed_public);
  out.sealed_private_key = std::move(*sealed_private);
  return out;
}

// Builds the full reply. The token is shown only masked, the device's public key in the clear, and
// the private key is not copied at all. A value that cannot be decrypted does not fail the call:
// it shows as "***" and sets credential_unreadable, which tells it apart from a masked empty
// token.
ra::RemoteAgentResponse row_to_response(const db::RemoteAgentRow& row, common::KeyBytes key) {
  ra::RemoteAgentResponse out;
  out.id = row.id;
  out.name = row.name;
  out.protocol = parse_protocol(row.protocol);
  out.url = row.url;
  out.auth_type = parse_auth_type(row.auth_type);
  if (row.auth_token) {
    auto clear = common::decrypt_string(*row.auth_token, key);
    if (clear) {
      out.auth_token = mask_token(*clear);
    } else {
      out.auth_token = "***";
      out.credential_unreadable = true;
      logger()->warn("Failed to decrypt auth_token for agent {}: {}", row.id, clear.error().display());
    }
  }
  out.allow_insecure = row.allow_insecure;
  out.avatar = row.avatar;
  out.description = row.description;
  // An empty stored id or public key counts as absent, so the reply leaves the field unset.
  if (row.device_id && !row.device_id->empty()) out.device_id = row.device_id;
  if (row.device_public_key && !row.device_public_key->empty()) {
    auto clear = common::decrypt_string(*row.device_public_key, key);
    if (clear) {
      out.device_public_key = std::move(*clear);
    } else {
      out.device_public_key = "***";
      out.credential_unreadable = true;
    }
  }
  out.status = parse_status(row.status);
  out.last_connected_at = row.last_connected_at;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

// Carries neither token nor device key, but still decrypts both to learn whether they can be read,
// so a listing costs up to two decryptions for each row.
ra::RemoteAgentListItem row_to_list_item(const db::RemoteAgentRow& row, common::KeyBytes key) {
  ra::RemoteAgentListItem out;
  out.id = row.id;
  out.name = row.name;
  out.protocol = parse_protocol(row.protocol);
  out.url = row.url;
  out.auth_type = parse_auth_type(row.auth_type);
  out.allow_insecure = row.allow_insecure;
  out.avatar = row.avatar;
  out.description = row.description;
  out.status = parse_status(row.status);
  out.last_connected_at = row.last_connected_at;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  // A row without a token is not unreadable; only a stored value that fails to decrypt sets the
  // flag.
  const bool token_unreadable = row.auth_token && !common::decrypt_string(*row.auth_token, key);
  const bool key_unreadable = row.device_public_key && !row.device_public_key->empty() &&
                              !common::decrypt_string(*row.device_public_key, key);
  out.credential_unreadable = token_unreadable || key_unreadable;
  return out;
}

// An empty connector is replaced by websocket_connect, so attempt() can call connector_ without
// testing it.
RemoteAgentService::RemoteAgentService(std::shared_ptr<const db::IRemoteAgentRepository> repository,
                                       common::DataKey data_key, WebSocketConnector connector,
                                       RemoteAgentLimits limits)
    : repository_(std::move(repository)),
      key_(data_key),
      connector_(connector ? std::move(connector) : WebSocketConnector(websocket_connect)),
      limits_(limits) {}

// A store failure fails the whole list, while a row with an unreadable credential stays in it and
// is only flagged.
asio::awaitable<std::expected<std::vector<ra::RemoteAgentListItem>, AgentError>> RemoteAgentService::list()
    const {
  std::expected<std::vector<db::RemoteAgentRow>, db::DbError> rows = std::vector<db::RemoteAgentRow>{};
  rows = co_await repository_->list();
  if (!rows) co_return std::unexpected(db_err(rows.error()));
  std::vector<ra::RemoteAgentListItem> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row_to_list_item(row, key_));
  co_return out;
}

asio::awaitable<std::expected<ra::RemoteAgentResponse, AgentError>> RemoteAgentService::get(
    std::string id) const {
  std::expected<std::optional<db::RemoteAgentRow>, db::DbError> row = std::optional<db::RemoteAgentRow>{};
  row = co_await repository_->find_by_id(id);
  if (!row) co_return std::unexpected(db_err(row.error()));
  if (!*row) co_return std::unexpected(remote_not_found(id));
  co_return row_to_response(**row, key_);
}

// Validates, then seals, then stores, so a refused request or a failed encryption leaves no row
// behind. The reply is built from the row the repository returns, not from the request.
asio::awaitable<std::expected<ra::RemoteAgentResponse, AgentError>> RemoteAgentService::create(
    ra::CreateRemoteAgentRequest request) const {
  if (auto valid = validate_create_request(request); !valid)
    co_return std::unexpected(std::move(valid.error()));
  db::CreateRemoteAgentParams params;
  if (request.auth_token) {
    auto sealed = seal(*request.auth_token, key_);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    params.auth_token = std::move(*sealed);
  }
  // Only Openclaw agents get a device identity; for other protocols the three device fields stay
  // unset.
  if (request.protocol == common::RemoteAgentProtocol::Openclaw) {
    auto device = generate_device_keypair(key_);
    if (!device) co_return std::unexpected(std::move(device.error()));
    params.device_id = std::move(device->device_id);
    params.device_public_key = std::move(device->sealed_public_key);
    params.device_private_key = std::move(device->sealed_private_key);
  }
  params.name = std::move(request.name);
  params.protocol = enum_to_str(request.protocol);
  params.url = std::move(request.url);
  params.auth_type = enum_to_str(request.auth_type);
  params.allow_insecure = request.allow_insecure;
  params.avatar = std::move(request.avatar);
  params.description = std::move(request.description);
  std::expected<db::RemoteAgentRow, db::DbError> row = std::unexpected(db::DbError::query(""));
  row = co_await repository_->create(std::move(params));
  if (!row) co_return std::unexpected(db_err(row.error()));
  co_return row_to_response(*row, key_);
}

// Tells whether a token in an update is one the client was shown, not a new one. Blank text and
// "***" count as handed back even without a row. Otherwise the stored token is decrypted and
// masked again, and an equal mask means handed back. With no row, no stored token or one that
// cannot be decrypted, the answer is false and the text is treated as a new token.
asio::awaitable<std::expected<bool, AgentError>> RemoteAgentService::is_handed_back(
    const db::RemoteAgentRow* row, std::string_view token) const {
  if (common::trim_white_space(token).empty() || token == "***") co_return true;
  if (row == nullptr || !row->auth_token) co_return false;
  auto clear = common::decrypt_string(*row->auth_token, key_);
  co_return clear&& mask_token(*clear) == token;
}

// The token has three states. Null asks for it to be cleared, an absent field leaves
// params.auth_token untouched, and a value is either a mask handed back, which also leaves it
// untouched, or a new token to seal.
asio::awaitable<std::expected<ra::RemoteAgentResponse, AgentError>> RemoteAgentService::update(
    std::string id, ra::UpdateRemoteAgentRequest request) const {
  if (auto valid = validate_update_request(request); !valid)
    co_return std::unexpected(std::move(valid.error()));
  db::UpdateRemoteAgentParams params;
  if (request.auth_token.is_null()) {
    params.auth_token = common::record::TriState<std::string>::null();
  } else if (request.auth_token.has_value()) {
    std::expected<std::optional<db::RemoteAgentRow>, db::DbError> row = std::optional<db::RemoteAgentRow>{};
    row = co_await repository_->find_by_id(id);
    if (!row) co_return std::unexpected(db_err(row.error()));
    // A missing row is not refused here: the pointer is null, and the repository's update below
    // decides the answer.
    const db::RemoteAgentRow* stored = *row ? &**row : nullptr;
    std::expected<bool, AgentError> handed_back = false;
    handed_back = co_await is_handed_back(stored, request.auth_token.value());
    if (!handed_back) co_return std::unexpected(std::move(handed_back.error()));
    if (*handed_back) {
      // The stored token was entered for the stored address: a mask handed
      // back does not follow the agent to another one.
      if (stored && request.url && *request.url != stored->url && stored->auth_token)
        co_return std::unexpected(moved_target_refusal(stored->name));
    } else {
      // A new token is sealed whether or not the address changes with it, since it was entered
      // together with this request.
      auto sealed = seal(request.auth_token.value(), key_);
      if (!sealed) co_return std::unexpected(std::move(sealed.error()));
      params.auth_token = common::record::TriState<std::string>(std::move(*sealed));
    }
  }
  params.name = std::move(request.name);
  // Protocol and auth type are stored as text, so they are converted when given; the other fields
  // keep their own absent state as they pass through.
  if (request.protocol) params.protocol = enum_to_str(*request.protocol);
  params.url = std::move(request.url);
  if (request.auth_type) params.auth_type = enum_to_str(*request.auth_type);
  params.allow_insecure = request.allow_insecure;
  params.avatar = std::move(request.avatar);
  params.description = std::move(request.description);
  std::expected<db::RemoteAgentRow, db::DbError> updated = std::unexpected(db::DbError::query(""));
  updated = co_await repository_->update(id, std::move(params));
  // repo_err() instead of db_err(), so that an update the repository reports as not found is
  // answered as NotFound and not as a store failure.
  if (!updated) co_return std::unexpected(repo_err(updated.error()));
  co_return row_to_response(*updated, key_);
}

asio::awaitable<std::expected<void, AgentError>> RemoteAgentService::remove(std::string id) const {
  std::expected<void, db::DbError> removed;
  removed = co_await repository_->remove(id);
  if (!removed) co_return std::unexpected(repo_err(removed.error()));
  co_return std::expected<void, AgentError>{};
}

// Runs one connection attempt and sorts it into three outcomes: success, a timeout error when the
// limit passes, or a bad gateway error when the connector reports a fault. With prefix "Handshake
// connection failed" and fault "refused" the message is "Handshake connection failed: refused".
// Both texts are views, so they must outlive the await; the callers pass literals.
asio::awaitable<std::expected<void, AgentError>> RemoteAgentService::attempt(
    std::string url, std::chrono::milliseconds limit, std::string_view prefix,
    std::string_view timeout_text) const {
  auto connecting = connector_(std::move(url));
  // At the limit the connection attempt is cancelled: abandoned and its
  // socket closed.
  std::optional<std::expected<void, std::string>> outcome;
  outcome = co_await common::async::result_within(nullptr, limit, std::move(connecting));
  // The outer optional is empty only when time ran out; a connector's own failure is the error
  // inside it.
  if (!outcome) co_return std::unexpected(AgentError::timeout(timeout_text));
  auto& result = *outcome;
  if (!result)
    co_return std::unexpected(AgentError::bad_gateway(std::string(prefix) + ": " + result.error()));
  co_return std::expected<void, AgentError>{};
}

// Works on the request alone and stores nothing. The token is checked for its bounds, but
// attempt() receives only the address, so success means the address accepted a connection, not
// that the token is valid.
asio::awaitable<std::expected<void, AgentError>> RemoteAgentService::test_connection(
    ra::TestRemoteAgentConnectionRequest request) const {
  if (auto valid = validate_ws_url(request.url); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto fits = check_texts(std::nullopt, request.auth_token, std::nullopt); !fits)
    co_return std::unexpected(std::move(fits.error()));
  co_return co_await attempt(std::move(request.url), limits_.test, "WebSocket connection failed",
                             "Connection timed out after 10 seconds");
}

// Checks the stored row, connects, then records the outcome. A refusal before the attempt, such as
// an unknown id, another protocol or an unsuitable address, returns without touching the stored
// status.
asio::awaitable<std::expected<ra::HandshakeResponse, AgentError>> RemoteAgentService::handshake(
    std::string id) const {
  std::expected<std::optional<db::RemoteAgentRow>, db::DbError> row = std::optional<db::RemoteAgentRow>{};
  row = co_await repository_->find_by_id(id);
  if (!row) co_return std::unexpected(db_err(row.error()));
  if (!*row) co_return std::unexpected(remote_not_found(id));
  if (parse_protocol((*row)->protocol) != common::RemoteAgentProtocol::Openclaw)
    co_return std::unexpected(AgentError::bad_request("Handshake is only supported for OpenClaw protocol"));
  if (auto valid = validate_ws_url((*row)->url); !valid) co_return std::unexpected(std::move(valid.error()));
  std::expected<void, AgentError> reached;
  // The address is copied from the row that was loaded above, so an update made while the attempt
  // runs does not affect it.
  reached = co_await attempt((*row)->url, limits_.handshake, "Handshake connection failed",
                             "Handshake timed out after 15 seconds");
  // The status write's own outcome changes neither the reply nor the log.
  std::expected<void, db::DbError> written;
  if (reached) {
    // Only success passes a connection time; the failure path below passes none with "error". Both
    // words have to be ones parse_status() knows, or the row would read as Unknown.
    written = co_await repository_->update_status(id, "connected", common::now_ms());
    co_return ra::HandshakeResponse{"ok"};
  }
  written = co_await repository_->update_status(id, "error", std::nullopt);
  // The connection error is returned after the status write, so the caller learns why the attempt
  // failed even if that write fails.
  co_return std::unexpected(std::move(reached.error()));
}

}  // namespace mirbex::ai_agent
