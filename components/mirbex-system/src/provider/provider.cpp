// Provider records: the checks of create and update bodies, the mapping of a
// stored row to its reply, and the list, create, update and delete flows.

#include "mirbex/system/provider.hpp"

#include <utility>

#include "log.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

using api_types::SecretAudience;
using api_types::ShownText;
using api_types::provider::ModelCapability;
using api_types::provider::ModelHealthStatus;
using api_types::provider::ShownBedrockConfig;

using ProtocolMap = std::map<std::string, std::string>;
using EnabledMap = std::map<std::string, bool>;
using HealthMap = std::map<std::string, ModelHealthStatus>;

// Counted in characters after trimming; the message in check_id repeats the number as text and has
// to change with it.
constexpr std::size_t kMaxProviderIdChars = 128;

// Written out as ranges so that it does not depend on the locale. Each byte of a non-ASCII
// character falls outside them and is refused.
bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Judges the trimmed id, so " my-id " passes as "my-id"; create trims in the same way before
// storing. The first broken rule decides the message.
SystemResult<> check_id(std::string_view id) {
  const std::string_view trimmed = common::trim_white_space(id);
  if (trimmed.empty()) return std::unexpected(SystemError::BadRequest("id must not be empty"));
  // Length is counted in characters, not bytes: 100 two-byte letters pass this check and are then
  // refused by the character rule, which gives the more fitting message.
  if (common::text::utf8_length(trimmed) > kMaxProviderIdChars)
    return std::unexpected(SystemError::BadRequest("id must be at most 128 characters"));
  for (const char c : trimmed) {
    if (!is_id_character(c))
      return std::unexpected(SystemError::BadRequest("id may only contain alphanumerics, '-', or '_'"));
  }
  return {};
}

// A required JSON column read as T.
template <class T>
SystemResult<T> deserialize_column(const std::string& text, std::string_view column) {
  auto value = deserialize_opt<T>(std::optional<std::string>(text), column);
  if (!value) return std::unexpected(std::move(value.error()));
  // The first star opens the SystemResult, the second the optional that deserialize_opt returns
  // for columns that may be absent.
  return std::move(**value);
}

// The six JSON texts a create or an update writes, each present when its
// field is.
struct JsonColumns {
  // For a create, models and capabilities are always present, which lets it dereference them
  // without a check; the other four may be empty in both cases.
  std::optional<std::string> models;
  std::optional<std::string> capabilities;
  std::optional<std::string> model_protocols;
  std::optional<std::string> model_enabled;
  std::optional<std::string> model_health;
  std::optional<std::string> bedrock_config;
};

// Every column in this order; the first failure is returned. (The update's
// fields are optional already: std::optional(x) of an optional is a copy.)
template <class Request>
SystemResult<JsonColumns> json_columns(const Request& request) {
  JsonColumns out;
  // Each column follows the same pattern: serialize, return the error at once, otherwise move the
  // text into `out`. Nothing is written to the database here, so a failure halfway leaves no
  // trace.
  auto models = serialize_opt(std::optional(request.models), "models");
  if (!models) return std::unexpected(std::move(models.error()));
  out.models = std::move(*models);
  auto capabilities = serialize_opt(std::optional(request.capabilities), "capabilities");
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  out.capabilities = std::move(*capabilities);
  auto protocols = serialize_opt(request.model_protocols, "model_protocols");
  if (!protocols) return std::unexpected(std::move(protocols.error()));
  out.model_protocols = std::move(*protocols);
  auto enabled = serialize_opt(request.model_enabled, "model_enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  out.model_enabled = std::move(*enabled);
  auto health = serialize_opt(request.model_health, "model_health");
  if (!health) return std::unexpected(std::move(health.error()));
  out.model_health = std::move(*health);
  auto bedrock = serialize_opt(request.bedrock_config, "bedrock_config");
  if (!bedrock) return std::unexpected(std::move(bedrock.error()));
  out.bedrock_config = std::move(*bedrock);
  return out;
}

// The texts a create or an update stores, where given (none: not sent):
// names as names, keys as keys, the address as an address
// (mirbex/common/field_bounds.hpp). InvalidField naming the first at fault.
SystemResult<> check_bounds(const std::string* platform, const std::string* name, const std::string* base_url,
                            const std::string* api_key, const std::vector<std::string>* models,
                            const std::optional<BedrockConfig>& bedrock) {
  namespace bounds = common::bounds;
  // Empty means no fault so far. Each later check runs only while it is empty, so the first fault
  // is not overwritten.
  bounds::Verdict fault;
  if (platform != nullptr) fault = bounds::bounded_name("platform", *platform);
  if (!fault && name != nullptr) fault = bounds::bounded_name("name", *name);
  // A blank address is skipped, because a Bedrock provider may be created without one and an
  // update may send one.
  if (!fault && base_url != nullptr && !common::is_blank(*base_url))
    fault = bounds::bounded_http_url("base_url", *base_url);
  if (!fault && api_key != nullptr) fault = bounds::bounded_key("api_key", *api_key);
  // The count is checked before the loop below, so an oversized list is refused without going
  // through its names.
  if (!fault && models != nullptr)
    fault = bounds::bounded_count("models", models->size(), bounds::kMaxModels, "models");
  // The field name carries the position: a fault in the third model is reported as "models[2]".
  for (std::size_t i = 0; !fault && models != nullptr && i < models->size(); ++i)
    fault = bounds::bounded_name(fmt::format("models[{}]", i), (*models)[i]);
  if (!fault && bedrock) {
    fault = bounds::bounded_name("bedrock_config.region", bedrock->region);
    if (!fault) fault = bounds::bounded_given_name("bedrock_config.profile", bedrock->profile);
    // The two secrets are optional and are checked only when given.
    if (!fault && bedrock->access_key_id)
      fault = bounds::bounded_key("bedrock_config.access_key_id", *bedrock->access_key_id);
    if (!fault && bedrock->secret_access_key)
      fault = bounds::bounded_key("bedrock_config.secret_access_key", *bedrock->secret_access_key);
  }
  if (fault)
    return std::unexpected(SystemError::InvalidField(std::move(fault->field), std::move(fault->text)));
  return {};
}

// Turns "not sent" into the null pointer that check_bounds expects. The pointer leads into the
// optional itself, so the request must outlive its use.
template <class T>
const T* given(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

}  // namespace

SystemResult<> validate_base_url(std::string_view url) {
  if (common::is_blank(url)) return std::unexpected(SystemError::Required("base_url"));
  if (url.starts_with("http://") || url.starts_with("https://")) return {};
  return std::unexpected(
      SystemError::InvalidField("base_url", "baseUrl must start with http:// or https://"));
}

// Checks presence and form first and sizes last, so a missing field is reported before an overlong
// one.
SystemResult<> validate_create_request(const CreateProviderRequest& request) {
  if (request.id) {
    if (auto checked = check_id(*request.id); !checked) return checked;
  }
  if (common::is_blank(request.platform))
    return std::unexpected(SystemError::BadRequest("platform is required"));
  if (common::is_blank(request.name)) return std::unexpected(SystemError::BadRequest("name is required"));
  // Bedrock needs its own config, while base URL and API key may be left blank; a URL that is
  // given must still be well formed. All other platforms need both URL and key.
  if (request.platform == "bedrock") {
    if (!request.bedrock_config)
      return std::unexpected(SystemError::BadRequest("bedrockConfig is required for bedrock platform"));
    if (!common::is_blank(request.base_url)) {
      if (auto checked = validate_base_url(request.base_url); !checked) return checked;
    }
  } else {
    if (auto checked = validate_base_url(request.base_url); !checked) return checked;
    if (common::is_blank(request.api_key.reveal())) return std::unexpected(SystemError::Required("api_key"));
  }
  // All pointers are set, since a create request carries these fields itself and not as optionals.
  return check_bounds(&request.platform, &request.name, &request.base_url, &request.api_key.reveal(),
                      &request.models, request.bedrock_config);
}

// Looks only at the fields that were sent. Platform and name may be left out but not blanked,
// whereas a blank base_url is accepted.
SystemResult<> validate_update_request(const UpdateProviderRequest& request) {
  if (request.platform && common::is_blank(*request.platform))
    return std::unexpected(SystemError::BadRequest("platform cannot be empty"));
  if (request.name && common::is_blank(*request.name))
    return std::unexpected(SystemError::BadRequest("name cannot be empty"));
  if (request.base_url && !common::is_blank(*request.base_url)) {
    if (auto checked = validate_base_url(*request.base_url); !checked) return checked;
  }
  // Points at the secret's own string and makes no further copy of the key; null stands for a key
  // that was not sent.
  const std::string* api_key = request.api_key ? &request.api_key->reveal() : nullptr;
  return check_bounds(given(request.platform), given(request.name), given(request.base_url), api_key,
                      given(request.models), request.bedrock_config);
}

// The size limits for protocol detection, where no provider record is being written;
// protocol::validate_request calls it after its checks for blank fields. The URL is measured in
// bytes.
SystemResult<> probe_bounds(std::string_view base_url, std::string_view api_key) {
  namespace bounds = common::bounds;
  auto fault = bounds::bounded("base_url", base_url, bounds::kMaxUrlBytes, bounds::Unit::Bytes);
  if (!fault) fault = bounds::bounded_key("api_key", api_key);
  if (fault)
    return std::unexpected(SystemError::InvalidField(std::move(fault->field), std::move(fault->text)));
  return {};
}

// Takes the row by value so that its texts can be moved into the reply. An undecryptable key does
// not fail the call, but a JSON column that cannot be read does.
SystemResult<ProviderResponse> ProviderService::row_to_response(db::Provider row) const {
  ProviderResponse response;
  auto key = common::decrypt_string(row.api_key_encrypted, data_key_);
  if (key) {
    response.api_key = ShownText::in_full(std::move(*key));
  } else {
    const std::string error = key.error().display();
    common::log_event(
        *provider_logger(), spdlog::level::err,
        "provider: the stored API key cannot be decrypted; enter it again to restore this provider",
        {{"provider_id", row.id}, {"provider_name", row.name}, {"error", error}});
    // The reply goes out with an empty key and the flag set, so the provider stays visible and a
    // client can ask for the key again.
    response.api_key = ShownText::in_full(std::string());
    response.credential_unreadable = true;
  }
  // All six columns are read before anything is moved out of `row`, and the first error ends the
  // call. Models and capabilities are required; for the other four an absent value is valid.
  auto models = deserialize_column<std::vector<std::string>>(row.models, "models");
  if (!models) return std::unexpected(std::move(models.error()));
  auto capabilities = deserialize_column<std::vector<ModelCapability>>(row.capabilities, "capabilities");
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  auto protocols = deserialize_opt<ProtocolMap>(row.model_protocols, "model_protocols");
  if (!protocols) return std::unexpected(std::move(protocols.error()));
  auto enabled = deserialize_opt<EnabledMap>(row.model_enabled, "model_enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto health = deserialize_opt<HealthMap>(row.model_health, "model_health");
  if (!health) return std::unexpected(std::move(health.error()));
  auto bedrock = deserialize_opt<BedrockConfig>(row.bedrock_config, "bedrock_config");
  if (!bedrock) return std::unexpected(std::move(bedrock.error()));

  response.id = std::move(row.id);
  response.platform = std::move(row.platform);
  response.name = std::move(row.name);
  response.base_url = std::move(row.base_url);
  response.models = std::move(*models);
  response.enabled = row.enabled;
  response.capabilities = std::move(*capabilities);
  response.context_limit = row.context_limit;
  response.model_protocols = std::move(*protocols);
  response.model_enabled = std::move(*enabled);
  response.model_health = std::move(*health);
  // The outer result was checked above; this asks whether the row has a Bedrock config at all. If
  // not, the field keeps its default.
  if (*bedrock) response.bedrock_config = ShownBedrockConfig::of(**bedrock, SecretAudience::InFull);
  response.is_full_url = row.is_full_url;
  response.created_at = row.created_at;
  response.updated_at = row.updated_at;
  return response;
}

// Returns every row that can be read. A row with a damaged column is logged and left out, so it
// cannot block the whole list; one with just an unreadable key stays in, flagged by
// row_to_response.
asio::awaitable<SystemResult<std::vector<ProviderResponse>>> ProviderService::list() const {
  auto rows = co_await repository_->list();
  if (!rows) co_return std::unexpected(SystemError::from(rows.error()));
  std::vector<ProviderResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Copied first, because the row is moved into row_to_response and its texts are no longer
    // usable when the failure is logged.
    const std::string id = row.id;
    const std::string name = row.name;
    auto response = row_to_response(std::move(row));
    if (!response) {
      const std::string error = response.error().display();
      common::log_event(*provider_logger(), spdlog::level::err,
                        "provider: skipping unreadable row in list; re-add this provider to restore it",
                        {{"provider_id", id}, {"provider_name", name}, {"error", error}});
      continue;
    }
    out.push_back(std::move(*response));
  }
  co_return out;
}

// Validates, encrypts and serializes before the repository is touched, so any of these failures
// leaves the stored providers unchanged.
asio::awaitable<SystemResult<ProviderResponse>> ProviderService::create(CreateProviderRequest request) const {
  if (auto checked = validate_create_request(request); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // Also runs for a Bedrock provider with a blank key: the empty text is encrypted like any other,
  // so that row_to_response can decrypt every row in the same way.
  auto sealed = common::encrypt_string(request.api_key.reveal(), data_key_);
  if (!sealed) co_return std::unexpected(SystemError::from(sealed.error()));
  // Must precede the moves below, as it reads the fields out of the same request.
  auto columns = json_columns(request);
  if (!columns) co_return std::unexpected(std::move(columns.error()));

  db::CreateProviderParams params;
  // Stores the trimmed form that check_id approved. Without an id in the request, params.id stays
  // at its default.
  if (request.id) params.id = std::string(common::trim_white_space(*request.id));
  params.platform = std::move(request.platform);
  params.name = std::move(request.name);
  params.base_url = std::move(request.base_url);
  params.api_key_encrypted = std::move(*sealed);
  // Can be dereferenced because json_columns wraps a create's models and capabilities as present
  // values. The four columns below are handed over as optionals and may be empty.
  params.models = std::move(*columns->models);
  params.capabilities = std::move(*columns->capabilities);
  params.context_limit = request.context_limit;
  params.model_protocols = std::move(columns->model_protocols);
  params.model_enabled = std::move(columns->model_enabled);
  params.model_health = std::move(columns->model_health);
  params.bedrock_config = std::move(columns->bedrock_config);
  params.enabled = request.enabled;
  params.is_full_url = request.is_full_url;
  auto row = co_await repository_->create(std::move(params));
  if (!row) co_return std::unexpected(SystemError::from(row.error()));
  // The reply is built from the row the repository returned, not from the request, so it shows
  // what was stored.
  co_return row_to_response(std::move(*row));
}

// Changes only what was sent. The steps depend on each other: the request is validated first, then
// keep_masked_secrets gives the value that key_to_store needs, and only then are the columns
// serialized and the fields moved away.
asio::awaitable<SystemResult<ProviderResponse>> ProviderService::update_as(
    CallerKind caller, std::string id, UpdateProviderRequest request) const {
  if (auto checked = validate_update_request(request); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto masked = co_await keep_masked_secrets(caller, id, request);
  if (!masked) co_return std::unexpected(std::move(masked.error()));
  auto key = co_await key_to_store(id, request, *masked);
  if (!key) co_return std::unexpected(std::move(key.error()));

  auto columns = json_columns(request);
  if (!columns) co_return std::unexpected(std::move(columns.error()));

  db::UpdateProviderParams params;
  // Assigned only when sent, so that a limit left out of the request leaves the parameter at its
  // default instead of setting it.
  if (request.context_limit) params.context_limit = *request.context_limit;
  params.platform = std::move(request.platform);
  params.name = std::move(request.name);
  params.base_url = std::move(request.base_url);
  params.api_key_encrypted = std::move(*key);
  params.models = std::move(columns->models);
  params.capabilities = std::move(columns->capabilities);
  // These four differ from models and capabilities above: the value is unwrapped and assigned only
  // if present, so an unsent map leaves its parameter untouched.
  if (columns->model_protocols) params.model_protocols = std::move(*columns->model_protocols);
  if (columns->model_enabled) params.model_enabled = std::move(*columns->model_enabled);
  if (columns->model_health) params.model_health = std::move(*columns->model_health);
  if (columns->bedrock_config) params.bedrock_config = std::move(*columns->bedrock_config);
  params.enabled = request.enabled;
  params.is_full_url = request.is_full_url;
  // `id` can be moved now, since the two helper calls above were its last other users.
  auto row = co_await repository_->update(std::move(id), std::move(params));
  if (!row) co_return std::unexpected(SystemError::from(row.error()));
  co_return row_to_response(std::move(*row));
}

asio::awaitable<SystemResult<>> ProviderService::remove(std::string id) const {
  auto removed = co_await repository_->remove(std::move(id));
  if (!removed) co_return std::unexpected(SystemError::from(removed.error()));
  // A default-made SystemResult<> holds no error and so means success; there is no row left to
  // return.
  co_return SystemResult<>{};
}

}  // namespace mirbex::system
