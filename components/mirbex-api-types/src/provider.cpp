/*
 * Gives the JSON form of provider settings, model lists, key tests, protocol detection and health
 * checks, mostly through record tables. Bedrock keys and tested keys are turned into ShownText
 * before they go into a response, the former through show_secret and the latter with a masking
 * function of their own. A model list entry may be a bare string or an object, so ModelInfo has a
 * hand-written codec that hands the object form to the file-local NamedModel record. Its reader
 * and two writers have to agree on when each form is used.
 */
#include "mirbex/api_types/provider.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::api_types::provider {

MIRBEX_RECORD(BedrockConfig, MIRBEX_FIELD(auth_method), MIRBEX_FIELD(region),
              MIRBEX_FIELD(access_key_id).omit_when_none(), MIRBEX_FIELD(secret_access_key).omit_when_none(),
              MIRBEX_FIELD(profile).omit_when_none());

// Has the same keys as BedrockConfig, so the JSON has one shape whichever struct it came from. A
// field added to one belongs in the other and in ShownBedrockConfig::of as well.
MIRBEX_RECORD(ShownBedrockConfig, MIRBEX_FIELD(auth_method), MIRBEX_FIELD(region),
              MIRBEX_FIELD(access_key_id).omit_when_none(), MIRBEX_FIELD(secret_access_key).omit_when_none(),
              MIRBEX_FIELD(profile).omit_when_none());

// Copies auth_method, region and profile unchanged and sends the two key fields through
// show_secret, where the audience decides between full and masked text. An unset key stays unset
// instead of becoming a masked empty text, so omit_when_none still drops it from the output.
ShownBedrockConfig ShownBedrockConfig::of(const BedrockConfig& clear, SecretAudience audience) {
  ShownBedrockConfig shown;
  shown.auth_method = clear.auth_method;
  shown.region = clear.region;
  if (clear.access_key_id.has_value()) shown.access_key_id = show_secret(*clear.access_key_id, audience);
  if (clear.secret_access_key.has_value())
    shown.secret_access_key = show_secret(*clear.secret_access_key, audience);
  shown.profile = clear.profile;
  return shown;
}

MIRBEX_RECORD(ModelCapability, MIRBEX_FIELD(type), MIRBEX_FIELD(is_user_selected).omit_when_none());

MIRBEX_RECORD(ModelHealthStatus, MIRBEX_FIELD(status), MIRBEX_FIELD(last_check).omit_when_none(),
              MIRBEX_FIELD(latency).omit_when_none(), MIRBEX_FIELD(error).omit_when_none());

namespace {

// The object form of a model list entry.
struct NamedModel {
  std::string id;
  std::string name;
};
MIRBEX_RECORD_DECL(NamedModel);
// Both members are plain strings without a default mark. An entry that has no name uses the bare
// string form instead.
MIRBEX_RECORD(NamedModel, MIRBEX_FIELD(id), MIRBEX_FIELD(name));

// Joins a leading part that ends in a dash, three asterisks and the last four characters.
// "sk-proj-abcdef" becomes "sk-proj-***cdef". In "team-key-abc" the last dash has only three
// characters after it, so the one before is used and the result is "team-***-abc". A key with no
// suitable dash has no leading part: "abcdefgh" gives "***efgh".
std::string mask_tested_key(const std::string& key) {
  const std::string_view text = key;
  if (text.empty()) return "***";
  // The rightmost "-" with at least four characters after it; one among the
  // last four characters is passed over.
  std::string_view prefix;
  // The step tests for offset 0 because at - 1 would wrap to the largest size_t there; rfind would
  // then search from the end again and the loop would not finish on a key such as "-ab".
  for (std::size_t at = text.rfind('-'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind('-', at - 1)) {
    // Counts characters and not bytes, in step with utf8_last_chars below. With at least four
    // characters after the dash, the leading part cannot overlap the four shown at the end.
    if (common::text::utf8_length(text.substr(at + 1)) >= 4) {
      prefix = text.substr(0, at + 1);
      break;
    }
  }
  std::string out(prefix);
  out.append("***");
  out.append(common::text::utf8_last_chars(text, 4));
  return out;
}

}  // namespace

MIRBEX_RECORD(DetectionSuggestion, MIRBEX_FIELD(type), MIRBEX_FIELD(message),
              MIRBEX_FIELD(i18n_key).omit_when_none());

// Makes an owned copy of the key, so the view need not outlive the call. mask_tested_key is local
// to this translation unit, and this function is how other code reaches it.
ShownText show_tested_key(std::string_view key) {
  return ShownText::masked(std::string(key), &mask_tested_key);
}

MIRBEX_RECORD(KeyTestResult, MIRBEX_FIELD(index), MIRBEX_FIELD(masked_key), MIRBEX_FIELD(valid),
              MIRBEX_FIELD(latency).omit_when_none(), MIRBEX_FIELD(error).omit_when_none());

MIRBEX_RECORD(MultiKeyResult, MIRBEX_FIELD(total), MIRBEX_FIELD(valid), MIRBEX_FIELD(invalid),
              MIRBEX_FIELD(details));

// A provider's lists and maps by model hold as many entries as its model
// list may (a request's bounds, record.hpp).
constexpr std::size_t kModels = common::bounds::kMaxModels;

// Lists, flags and optional maps may be left out, with enabled then taken as true. The fields
// without a default mark, such as platform and base_url, get no such fallback here. Each
// collection kept by model has the same kModels limit.
MIRBEX_RECORD(CreateProviderRequest, MIRBEX_FIELD(id), MIRBEX_FIELD(platform), MIRBEX_FIELD(name),
              MIRBEX_FIELD(base_url), MIRBEX_FIELD(api_key),
              MIRBEX_FIELD(models).default_value().max_items(kModels),
              MIRBEX_FIELD(enabled).default_value(true),
              MIRBEX_FIELD(capabilities).default_value().max_items(kModels),
              MIRBEX_FIELD(context_limit).default_none(),
              MIRBEX_FIELD(model_protocols).default_none().max_items(kModels),
              MIRBEX_FIELD(model_enabled).default_none().max_items(kModels),
              MIRBEX_FIELD(model_health).default_none().max_items(kModels),
              MIRBEX_FIELD(bedrock_config).default_none(), MIRBEX_FIELD(is_full_url).default_value());

// No field has a default mark here, in contrast to CreateProviderRequest, so what a missing field
// means is left to the member types. The kModels limits are repeated so that an update cannot
// bring in a longer list than creation accepts.
MIRBEX_RECORD(UpdateProviderRequest, MIRBEX_FIELD(platform), MIRBEX_FIELD(name), MIRBEX_FIELD(base_url),
              MIRBEX_FIELD(api_key), MIRBEX_FIELD(models).max_items(kModels), MIRBEX_FIELD(enabled),
              MIRBEX_FIELD(capabilities).max_items(kModels), MIRBEX_FIELD(context_limit),
              MIRBEX_FIELD(model_protocols).max_items(kModels),
              MIRBEX_FIELD(model_enabled).max_items(kModels), MIRBEX_FIELD(model_health).max_items(kModels),
              MIRBEX_FIELD(bedrock_config), MIRBEX_FIELD(is_full_url));

// credential_unreadable is written only when true, and default_value fills in false when the key
// is missing on reading, so both directions agree on what absence means.
MIRBEX_RECORD(ProviderResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(platform), MIRBEX_FIELD(name),
              MIRBEX_FIELD(base_url), MIRBEX_FIELD(api_key), MIRBEX_FIELD(models), MIRBEX_FIELD(enabled),
              MIRBEX_FIELD(capabilities), MIRBEX_FIELD(context_limit).omit_when_none(),
              MIRBEX_FIELD(model_protocols).omit_when_none(), MIRBEX_FIELD(model_enabled).omit_when_none(),
              MIRBEX_FIELD(model_health).omit_when_none(), MIRBEX_FIELD(bedrock_config).omit_when_none(),
              MIRBEX_FIELD(is_full_url), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(credential_unreadable).default_value().only_when_true());

MIRBEX_RECORD(FetchModelsRequest, MIRBEX_FIELD(try_fix).default_value());

MIRBEX_RECORD(FetchModelsAnonymousRequest, MIRBEX_FIELD(platform), MIRBEX_FIELD(base_url),
              MIRBEX_FIELD(api_key), MIRBEX_FIELD(bedrock_config).default_none(),
              MIRBEX_FIELD(try_fix).default_value(), MIRBEX_FIELD(provider_id).default_none());

MIRBEX_RECORD(FetchModelsResponse, MIRBEX_FIELD(models), MIRBEX_FIELD(fixed_base_url).omit_when_none());

MIRBEX_RECORD(DetectProtocolRequest, MIRBEX_FIELD(base_url), MIRBEX_FIELD(api_key), MIRBEX_FIELD(timeout),
              MIRBEX_FIELD(test_all_keys).default_value(), MIRBEX_FIELD(preferred_protocol),
              MIRBEX_FIELD(provider_id).default_none());

MIRBEX_RECORD(ProtocolDetectionResponse, MIRBEX_FIELD(protocol), MIRBEX_FIELD(confidence),
              MIRBEX_FIELD(fixed_base_url).omit_when_none(), MIRBEX_FIELD(models).omit_when_none(),
              MIRBEX_FIELD(suggestion).omit_when_none(), MIRBEX_FIELD(multi_key_result).omit_when_none());

MIRBEX_RECORD(TestBedrockConnectionRequest, MIRBEX_FIELD(bedrock_config));

MIRBEX_RECORD(ProviderHealthCheckRequest, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(model));

MIRBEX_RECORD(ProviderHealthCheckResponse, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(platform),
              MIRBEX_FIELD(model), MIRBEX_FIELD(status), MIRBEX_FIELD(elapsed_ms),
              MIRBEX_FIELD(message).omit_when_none(), MIRBEX_FIELD(error_kind).omit_when_none(),
              MIRBEX_FIELD(http_status).omit_when_none(), MIRBEX_FIELD(timeout_stage).omit_when_none());

}  // namespace mirbex::api_types::provider

namespace mirbex::common::record {

using api_types::provider::ModelInfo;
using api_types::provider::NamedModel;

// A string sets the id alone; an object sets both id and name. On failure the reason is recorded
// through the reader r and the result is false.
bool FieldCodec<ModelInfo>::read(const detail::Value& v, ModelInfo& out, detail::Reader& r) {
  if (v.kind() == detail::Kind::String) {
    // Clears any name left from earlier use of out; otherwise a bare string could come out paired
    // with an old name.
    out.name.reset();
    return detail::read_string(v, out.id, r);
  }
  // Arrays and values nested too deep go on to the record codec along with objects, so its own
  // handling decides their outcome. Numbers, booleans and null are refused here with a message
  // that names both accepted forms.
  if (v.kind() != detail::Kind::Object && v.kind() != detail::Kind::Array &&
      v.kind() != detail::Kind::TooDeep)
    return r.invalid_type(v, "a string or struct ModelInfo");
  // Reading into a local object leaves out untouched if the read fails partway.
  NamedModel named;
  if (!FieldCodec<NamedModel>::read(v, named, r)) return false;
  out.id = std::move(named.id);
  out.name = std::move(named.name);
  return true;
}

// The form depends on whether a name is present, not on whether it is empty. An id "m1" alone is
// written as the string "m1"; with a name, even an empty one, it becomes an object, so the name is
// still there after reading it back.
void FieldCodec<ModelInfo>::write_text(std::string& out, const ModelInfo& value) {
  if (value.name.has_value()) {
    FieldCodec<NamedModel>::write_text(out, NamedModel{value.id, *value.name});
  } else {
    json::write_string(out, value.id);
  }
}

// Has to branch exactly as write_text does, or the same model would take different forms depending
// on which writer was used.
Json FieldCodec<ModelInfo>::write_json(const ModelInfo& value) {
  if (value.name.has_value()) return FieldCodec<NamedModel>::write_json(NamedModel{value.id, *value.name});
  return Json(value.id);
}

}  // namespace mirbex::common::record
