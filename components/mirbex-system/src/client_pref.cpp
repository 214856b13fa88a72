#include "mirbex/system/client_pref.hpp"

#include <array>
#include <optional>
#include <utility>

#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/db/repository/secret_shapes.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace client_pref {

std::vector<std::string> keys_of(std::string_view keys) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = keys.find(',', start);
    const std::string_view piece = common::trim_white_space(
        keys.substr(start, comma == std::string_view::npos ? keys.npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

namespace {

// A member as the address rule compares it: a text trimmed, another value as
// compact JSON, "" when missing or null.
std::string member_text(const Json* object, std::string_view member) {
  if (object == nullptr || !object->is_object()) return {};
  const auto it = object->find(member);
  if (it == object->end() || it->is_null()) return {};
  if (it->is_string()) return std::string(common::trim_white_space(it->get_ref<const std::string&>()));
  return common::json::to_text(*it);
}

const Json* member_of(const Json& object, std::string_view member) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(member);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string base_url_of(const Json* entry) { return member_text(entry, "base_url"); }

}  // namespace client_pref

namespace {

using client_pref::base_url_of;
using client_pref::member_of;
using client_pref::member_text;

// The parts of one preference value that share an address: the address, and
// the secrets bound to it by slot.
struct SecretUnit {
  Json address;
  std::map<std::string, std::string> secrets;
};
// By identity (a provider, an agent, an MCP server).
using SecretUnits = std::map<std::string, SecretUnit>;

void add_secret(SecretUnit& unit, std::string slot, const Json* value) {
  if (value != nullptr && value->is_string())
    unit.secrets.emplace(std::move(slot), value->get<std::string>());
}

// An MCP server's launch: its transport without the headers, environment
// included, since any variable may change what a stdio server loads. A value
// of `transport` that is the mask of the value `stored` has under the same
// name counts as that value, so an environment handed back unchanged
// compares equal to the stored one.
Json mcp_target(const Json& transport, const Json* stored) {
  if (!transport.is_object()) return transport;
  Json target = transport;
  target.erase("headers");
  const Json* stored_env = stored == nullptr ? nullptr : member_of(*stored, "env");
  if (const auto env = target.find("env"); env != target.end() && env->is_object() && stored_env != nullptr &&
                                           stored_env->is_object()) {
    for (auto value = env->begin(); value != env->end(); ++value) {
      const auto before = stored_env->find(value.key());
      if (before != stored_env->end() && value->is_string() && before->is_string() &&
          common::is_mask_of(value->get_ref<const std::string&>(), before->get_ref<const std::string&>()))
        *value = *before;
    }
  }
  return target;
}

// The MCP servers of a list by identity; `stored` (the stored list) puts
// masked URL and argument targets of the same server back first.
SecretUnits mcp_units(const Json& value, const Json* stored) {
  SecretUnits units;
  if (!value.is_array()) return units;
  std::map<std::string, const Json*> stored_servers;
  if (stored != nullptr && stored->is_array()) {
    for (std::size_t i = 0; i < stored->size(); ++i)
      stored_servers[db::mcp_server_identity((*stored)[i], i)] = &(*stored)[i];
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& server = value[i];
    if (!server.is_object()) continue;
    const std::string identity = db::mcp_server_identity(server, i);
    Json transport = server.value("transport", Json());
    const Json* kept = nullptr;
    if (const auto it = stored_servers.find(identity); it != stored_servers.end()) {
      kept = member_of(*it->second, "transport");
      if (kept != nullptr) db::restore_transport_target(transport, *kept);
    }
    SecretUnit unit{mcp_target(transport, kept), {}};
    for (const char* section : {"env", "headers"}) {
      const Json* members = member_of(transport, section);
      if (members == nullptr || !members->is_object()) continue;
      for (const auto& [name, item] : members->items())
        add_secret(unit, std::string(section) + ':' + name, &item);
    }
    add_secret(unit, "original_json", member_of(server, "original_json"));
    units.emplace(identity, std::move(unit));
  }
  return units;
}

SecretUnits units_of(db::SecretShape shape, const Json& value, const Json* stored) {
  SecretUnits units;
  switch (shape) {
    case db::SecretShape::SpeechToText:
      for (const char* provider : {"openai", "deepgram"}) {
        const Json* entry = member_of(value, provider);
        SecretUnit unit{Json(base_url_of(entry)), {}};
        add_secret(unit, "api_key", entry == nullptr ? nullptr : member_of(*entry, "api_key"));
        units.emplace(provider, std::move(unit));
      }
      break;
    case db::SecretShape::ImageGenerationModel: {
      if (!value.is_object()) break;
      SecretUnit unit{Json::array({member_text(&value, "platform"), member_text(&value, "base_url")}), {}};
      add_secret(unit, "api_key", member_of(value, "api_key"));
      if (const Json* bedrock = member_of(value, "bedrock_config")) {
        add_secret(unit, "bedrock_config.access_key_id", member_of(*bedrock, "access_key_id"));
        add_secret(unit, "bedrock_config.secret_access_key", member_of(*bedrock, "secret_access_key"));
      }
      units.emplace("", std::move(unit));
      break;
    }
    case db::SecretShape::AcpConfig:
      if (!value.is_object()) break;
      for (const auto& [agent, config] : value.items()) {
        if (!config.is_object()) continue;
        SecretUnit unit{Json::array({member_text(&config, "baseUrl"), member_text(&config, "base_url")}), {}};
        add_secret(unit, "authToken", member_of(config, "authToken"));
        units.emplace(agent, std::move(unit));
      }
      break;
    case db::SecretShape::McpServerList:
      return mcp_units(value, stored);
    default:
      break;
  }
  return units;
}

// Whether the fresh secret hands back what was shown of the stored one.
bool hands_back_mask(std::string_view slot, const std::string& fresh, const std::string& stored) {
  if (common::is_mask_of(fresh, stored)) return true;
  return slot == "original_json" && db::restore_original_json(fresh, stored, true, false).has_value();
}

std::string moved_refusal_text(db::SecretShape shape, std::string_view identity) {
  switch (shape) {
    case db::SecretShape::ImageGenerationModel:
      return "更换平台或地址后需重新输入密钥 (enter the key again after changing the platform or base URL of "
             "the "
             "image generation model)";
    case db::SecretShape::AcpConfig:
      return "更换地址后需重新输入密钥 (enter the key again after changing the base URL of the agent '" +
             std::string(identity) + "')";
    case db::SecretShape::McpServerList:
      return "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command "
             "of the "
             "MCP server '" +
             std::string(identity) + "')";
    default:
      return std::string(client_pref::kMovedSpeechAddressText);
  }
}

// The refusal of a fresh value that moves a unit's address while it hands
// back the mask of one of its stored secrets.
SystemResult<> moved_with_mask(db::SecretShape shape, const Json& fresh_value, const Json& stored_value) {
  const SecretUnits fresh_units = units_of(shape, fresh_value, &stored_value);
  const SecretUnits stored_units = units_of(shape, stored_value, nullptr);
  for (const auto& [identity, fresh] : fresh_units) {
    const auto kept = stored_units.find(identity);
    if (kept == stored_units.end() || fresh.address == kept->second.address) continue;
    for (const auto& [slot, secret] : fresh.secrets) {
      const auto old = kept->second.secrets.find(slot);
      if (old != kept->second.secrets.end() && hands_back_mask(slot, secret, old->second))
        return std::unexpected(SystemError::BadRequest(moved_refusal_text(shape, identity)));
    }
  }
  return {};
}

// The keys whose values the address rule examines, in the order it does.
constexpr std::array<std::string_view, 5> kSecretKeys = {"tools.speechToText", "speechToText", "mcp.config",
                                                         "tools.imageGenerationModel", "acp.config"};

}  // namespace

asio::awaitable<SystemResult<std::vector<db::ClientPreference>>> ClientPrefService::get_preferences(
    std::vector<std::string> keys) const {
  std::expected<std::vector<db::ClientPreference>, db::DbError> rows;
  if (keys.empty()) {
    rows = co_await repository_->get_all();
  } else {
    rows = co_await repository_->get_by_keys(std::move(keys));
  }
  if (!rows)
    co_return std::unexpected(
        SystemError::Internal("Failed to get preferences: " + rows.error().to_string()));
  co_return std::move(*rows);
}

asio::awaitable<SystemResult<Json>> ClientPrefService::preferences_as(CallerKind caller,
                                                                      std::vector<std::string> keys) const {
  auto rows = co_await get_preferences(std::move(keys));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  Json out = Json::object();
  for (auto& row : *rows) {
    auto parsed = common::json::parse(row.value);
    Json value = parsed ? std::move(*parsed) : Json(std::move(row.value));
    if (caller == CallerKind::Client) db::mask_preference(row.key, value);
    out[row.key] = std::move(value);
  }
  co_return out;
}

asio::awaitable<SystemResult<>> ClientPrefService::refuse_moved_secret_address(const std::string& key,
                                                                               const Json& value) const {
  const auto shape = db::preference_shape(key);
  if (!shape) co_return SystemResult<>{};
  std::vector<std::string> keys(1, key);
  auto rows = co_await get_preferences(std::move(keys));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::optional<Json> stored;
  for (const auto& row : *rows) {
    if (auto parsed = common::json::parse(row.value)) {
      stored = std::move(*parsed);
      break;
    }
  }
  if (!stored) co_return SystemResult<>{};
  co_return moved_with_mask(*shape, value, *stored);
}

asio::awaitable<SystemResult<>> ClientPrefService::update_preferences(
    std::map<std::string, Json> entries) const {
  for (const auto key : kSecretKeys) {
    const auto it = entries.find(std::string(key));
    if (it == entries.end() || !(it->second.is_object() || it->second.is_array())) continue;
    auto refused = co_await refuse_moved_secret_address(it->first, it->second);
    if (!refused) co_return refused;
  }
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::string> deletes;
  for (auto& entry : entries) {
    const std::string& key = entry.first;
    Json& value = entry.second;
    if (key.empty()) co_return std::unexpected(SystemError::BadRequest("Preference key must not be empty"));
    if (common::text::utf8_length(key) > client_pref::kMaxKeyLength)
      co_return std::unexpected(SystemError::BadRequest("Preference key exceeds maximum length of " +
                                                        std::to_string(client_pref::kMaxKeyLength) +
                                                        " characters"));
    if (value.is_null()) {
      deletes.push_back(key);
    } else {
      writes.emplace_back(key, common::json::to_text(value));
    }
  }
  if (!writes.empty()) {
    auto written = co_await repository_->upsert_batch(std::move(writes));
    if (!written)
      co_return std::unexpected(
          SystemError::Internal("Failed to upsert preferences: " + written.error().to_string()));
  }
  if (!deletes.empty()) {
    auto deleted = co_await repository_->delete_keys(std::move(deletes));
    if (!deleted)
      co_return std::unexpected(
          SystemError::Internal("Failed to delete preferences: " + deleted.error().to_string()));
  }
  co_return SystemResult<>{};
}

}  // namespace mirbex::system
