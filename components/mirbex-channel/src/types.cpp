#include "mirbex/channel/types.hpp"

#include <array>
#include <bitset>
#include <cstddef>

#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::channel {
namespace {

constexpr std::array<std::string_view, 8> kPluginStatusNames = {
    "created", "initializing", "ready", "starting", "running", "stopping", "stopped", "error"};
constexpr std::array<std::string_view, 4> kPairingStatusNames = {"pending", "approved", "rejected",
                                                                 "expired"};
constexpr std::array<std::string_view, 3> kConnectionModeNames = {"polling", "webhook", "websocket"};
constexpr std::array<std::string_view, 3> kActionCategoryNames = {"platform", "system", "chat"};

template <class E, std::size_t N>
std::optional<E> enum_from_text(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(PluginType type) {
  const Platform* platform = find_platform(type);
  return platform != nullptr ? platform->name : std::string_view();
}
std::string_view to_string(PluginStatus status) {
  return kPluginStatusNames.at(static_cast<std::size_t>(status));
}
std::string_view to_string(PairingStatus status) {
  return kPairingStatusNames.at(static_cast<std::size_t>(status));
}
std::string_view to_string(ConnectionMode mode) {
  return kConnectionModeNames.at(static_cast<std::size_t>(mode));
}
std::string_view to_string(ActionCategory category) {
  return kActionCategoryNames.at(static_cast<std::size_t>(category));
}

std::optional<PluginType> plugin_type_from_str(std::string_view text) {
  const Platform* platform = find_platform(text);
  if (platform == nullptr) return std::nullopt;
  return platform->type;
}
std::optional<PluginStatus> plugin_status_from_str(std::string_view text) {
  return enum_from_text<PluginStatus>(kPluginStatusNames, text);
}

PluginStatus plugin_status_from_byte(std::uint8_t value) {
  if (value >= static_cast<std::uint8_t>(PluginStatus::Error)) return PluginStatus::Error;
  return static_cast<PluginStatus>(value);
}

std::optional<std::string> credential_field(const PluginCredentials& credentials, std::string_view key) {
  const std::optional<std::string>* named = nullptr;
  if (key == "token")
    named = &credentials.token;
  else if (key == "app_id")
    named = &credentials.app_id;
  else if (key == "app_secret")
    named = &credentials.app_secret;
  else if (key == "encrypt_key")
    named = &credentials.encrypt_key;
  else if (key == "verification_token")
    named = &credentials.verification_token;
  else if (key == "client_id")
    named = &credentials.client_id;
  else if (key == "client_secret")
    named = &credentials.client_secret;
  else if (key == "account_id")
    named = &credentials.account_id;
  else if (key == "bot_token")
    named = &credentials.bot_token;
  else if (key == "bot_id")
    named = &credentials.bot_id;
  else if (key == "secret")
    named = &credentials.secret;
  else if (key == "app_token")
    named = &credentials.app_token;
  if (named != nullptr && named->has_value() && !(*named)->empty()) return **named;
  auto it = credentials.extra.find(std::string(key));
  if (it != credentials.extra.end() && it->second.is_string()) {
    const auto& text = it->second.get_ref<const std::string&>();
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

ActionCategory action_category(std::string_view action_name) {
  if (action_name == "system.confirm") return ActionCategory::Chat;
  const auto dot = action_name.find('.');
  const std::string_view head = dot == std::string_view::npos ? action_name : action_name.substr(0, dot);
  if (head == "chat" || head == "action") return ActionCategory::Chat;
  if (head == "pairing") return ActionCategory::Platform;
  return ActionCategory::System;
}

std::optional<std::string> reply_context_of(const UnifiedIncomingMessage& message) {
  if (!message.raw || !message.raw->is_object()) return std::nullopt;
  const auto it = message.raw->find(std::string(kReplyContextKey));
  if (it == message.raw->end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

MIRBEX_RECORD(PluginConfig, field("credentials", &Self::credentials).required(),
              field("config", &Self::config).default_none().null_when_none());

}  // namespace mirbex::channel

namespace mirbex::common::record {
namespace {

using channel::PluginConfigOptions;
using channel::PluginCredentials;
using OptText = std::optional<std::string>;

// The named credentials in the order they are written.
struct CredentialSlot {
  std::string_view key;
  OptText PluginCredentials::*member;
};
constexpr std::array<CredentialSlot, 12> kCredentialSlots = {{
    {"token", &PluginCredentials::token},
    {"app_id", &PluginCredentials::app_id},
    {"app_secret", &PluginCredentials::app_secret},
    {"encrypt_key", &PluginCredentials::encrypt_key},
    {"verification_token", &PluginCredentials::verification_token},
    {"client_id", &PluginCredentials::client_id},
    {"client_secret", &PluginCredentials::client_secret},
    {"account_id", &PluginCredentials::account_id},
    {"bot_token", &PluginCredentials::bot_token},
    {"bot_id", &PluginCredentials::bot_id},
    {"secret", &PluginCredentials::secret},
    {"app_token", &PluginCredentials::app_token},
}};

int credential_slot(std::string_view key) {
  for (std::size_t i = 0; i < kCredentialSlots.size(); ++i) {
    if (kCredentialSlots[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Checks that `v` is an object and walks its members: `named` reads a key it
// knows (index >= 0) once, every other key goes into `extra`.
template <class Named>
bool read_open_object(const detail::Value& v, std::string_view struct_name, int (*slot_of)(std::string_view),
                      Named named, std::map<std::string, Json>& extra, detail::Reader& r) {
  const auto kind = v.kind();
  if (kind == detail::Kind::TooDeep) return r.recursion_limit(v);
  if (kind != detail::Kind::Object) return r.invalid_type(v, struct_name);
  if (r.bounded && !r.count_within(v.member_count(), v.open_pos())) return false;
  std::bitset<16> seen;
  extra.clear();
  return v.each_member([&](std::string_view key, const detail::Value& item, std::size_t key_pos) {
    if (r.bounded && !r.key_within(key, key_pos)) return false;
    const int slot = slot_of(key);
    if (slot < 0) {
      Json value;
      if (!detail::to_json(item, value, r)) return r.bounded ? r.failed_under(key) : false;
      extra.insert_or_assign(std::string(key), std::move(value));
      return true;
    }
    if (seen.test(static_cast<std::size_t>(slot))) return r.fail(detail::duplicate_field(key), key_pos);
    seen.set(static_cast<std::size_t>(slot));
    return named(slot, item) || (r.bounded && r.failed_under(key));
  });
}

void write_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  json::write_string(out, key);
  out.push_back(':');
}

void write_extra(std::string& out, bool& first, const std::map<std::string, Json>& extra) {
  for (const auto& [key, value] : extra) {
    write_key(out, first, key);
    json::write(out, value);
  }
}

constexpr std::array<std::string_view, 4> kOptionKeys = {"mode", "webhook_url", "rate_limit",
                                                         "require_mention"};

int option_slot(std::string_view key) {
  for (std::size_t i = 0; i < kOptionKeys.size(); ++i) {
    if (kOptionKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool FieldCodec<PluginCredentials>::read(const detail::Value& v, PluginCredentials& out, detail::Reader& r) {
  out = PluginCredentials{};
  auto named = [&](int slot, const detail::Value& item) {
    return FieldCodec<OptText>::read(item, out.*kCredentialSlots[static_cast<std::size_t>(slot)].member, r);
  };
  return read_open_object(v, "struct PluginCredentials", &credential_slot, named, out.extra, r);
}

void FieldCodec<PluginCredentials>::write_text(std::string& out, const PluginCredentials& value) {
  out.push_back('{');
  bool first = true;
  for (const auto& slot : kCredentialSlots) {
    const OptText& text = value.*slot.member;
    if (!text) continue;
    write_key(out, first, slot.key);
    json::write_string(out, *text);
  }
  write_extra(out, first, value.extra);
  out.push_back('}');
}

Json FieldCodec<PluginCredentials>::write_json(const PluginCredentials& value) {
  Json o = Json::object();
  for (const auto& slot : kCredentialSlots) {
    if (const OptText& text = value.*slot.member) o[std::string(slot.key)] = *text;
  }
  for (const auto& [key, item] : value.extra) o[key] = item;
  return o;
}

bool FieldCodec<PluginConfigOptions>::read(const detail::Value& v, PluginConfigOptions& out,
                                           detail::Reader& r) {
  out = PluginConfigOptions{};
  auto named = [&](int slot, const detail::Value& item) {
    switch (slot) {
      case 0:
        return FieldCodec<std::optional<channel::ConnectionMode>>::read(item, out.mode, r);
      case 1:
        return FieldCodec<OptText>::read(item, out.webhook_url, r);
      case 2:
        return FieldCodec<std::optional<std::uint32_t>>::read(item, out.rate_limit, r);
      default:
        return FieldCodec<std::optional<bool>>::read(item, out.require_mention, r);
    }
  };
  return read_open_object(v, "struct PluginConfigOptions", &option_slot, named, out.extra, r);
}

void FieldCodec<PluginConfigOptions>::write_text(std::string& out, const PluginConfigOptions& value) {
  out.push_back('{');
  bool first = true;
  if (value.mode) {
    write_key(out, first, "mode");
    json::write_string(out, channel::to_string(*value.mode));
  }
  if (value.webhook_url) {
    write_key(out, first, "webhook_url");
    json::write_string(out, *value.webhook_url);
  }
  if (value.rate_limit) {
    write_key(out, first, "rate_limit");
    json::write_uint(out, *value.rate_limit);
  }
  if (value.require_mention) {
    write_key(out, first, "require_mention");
    out.append(*value.require_mention ? "true" : "false");
  }
  write_extra(out, first, value.extra);
  out.push_back('}');
}

Json FieldCodec<PluginConfigOptions>::write_json(const PluginConfigOptions& value) {
  Json o = Json::object();
  if (value.mode) o["mode"] = std::string(channel::to_string(*value.mode));
  if (value.webhook_url) o["webhook_url"] = *value.webhook_url;
  if (value.rate_limit) o["rate_limit"] = static_cast<std::uint64_t>(*value.rate_limit);
  if (value.require_mention) o["require_mention"] = *value.require_mention;
  for (const auto& [key, item] : value.extra) o[key] = item;
  return o;
}

}  // namespace mirbex::common::record
