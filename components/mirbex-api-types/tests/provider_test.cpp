#include "mirbex/api_types/provider.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::provider {
namespace {

using namespace testing;

TEST(ProviderRequests, Read) {
  const std::string base =
      R"("platform":"openai","name":"n","base_url":"https://h","api_key":"sk-live-123456")";
  const ReadCase cases[] = {
      // Only the four required keys: every default. The key is written back masked.
      text_case<CreateProviderRequest>(
          "{" + base + "}",
          R"({"id":null,"platform":"openai","name":"n","base_url":"https://h","api_key":"***3456","models":[],)"
          R"("enabled":true,"capabilities":[],"context_limit":null,"model_protocols":null,"model_enabled":null,)"
          R"("model_health":null,"bedrock_config":null,"is_full_url":false})"),
      text_case<CreateProviderRequest>(
          "{" + base +
              R"(,"id":"p1","models":["a","b"],"enabled":false,"capabilities":[{"type":"excludeFromPrimary"},)"
              R"(["vision",true]],"context_limit":-1,"model_protocols":{"a":"anthropic"},"model_enabled":{"a":false},)"
              R"("model_health":{"a":{"status":"healthy","latency":12,"last_check":5}},"bedrock_config":null,)"
              R"("is_full_url":true})",
          R"({"id":"p1","platform":"openai","name":"n","base_url":"https://h","api_key":"***3456",)"
          R"("models":["a","b"],"enabled":false,"capabilities":[{"type":"excludeFromPrimary"},)"
          R"({"type":"vision","is_user_selected":true}],"context_limit":-1,"model_protocols":{"a":"anthropic"},)"
          R"("model_enabled":{"a":false},"model_health":{"a":{"status":"healthy","last_check":5,"latency":12}},)"
          R"("bedrock_config":null,"is_full_url":true})"),
      text_case<CreateProviderRequest>(
          R"([null,"bedrock","n","","k"])",
          R"({"id":null,"platform":"bedrock","name":"n","base_url":"","api_key":"***","models":[],"enabled":true,)"
          R"("capabilities":[],"context_limit":null,"model_protocols":null,"model_enabled":null,)"
          R"("model_health":null,"bedrock_config":null,"is_full_url":false})"),
      text_case<CreateProviderRequest>(
          R"([null,"bedrock","n",""])",
          "error: invalid length 4, expected struct CreateProviderRequest with 14 "
          "elements at line 1 column 23"),
      text_case<CreateProviderRequest>("{" + base + R"(,"enabled":null})",
                                       "error: invalid type: null, expected a boolean at line 1 column 96"),
      text_case<CreateProviderRequest>(
          "{" + base + R"(,"capabilities":[{"type":"exclude_from_primary"}]})",
          "error: unknown variant `exclude_from_primary`, expected one of `text`, `vision`, "
          "`function_calling`, `image_generation`, `web_search`, `reasoning`, `embedding`, `rerank`, "
          "`excludeFromPrimary` at line 1 column 128"),
      text_case<CreateProviderRequest>("{" + base + R"(,"bedrock_config":{}})",
                                       "error: missing field `auth_method` at line 1 column 101"),
      text_case<CreateProviderRequest>("{" + base + R"(,"model_health":{"a":{"latency":1}}})",
                                       "error: missing field `status` at line 1 column 115"),
      text_case<CreateProviderRequest>(R"({"platform":"p","name":"n","base_url":"u"})",
                                       "error: missing field `api_key` at line 1 column 42"),
      // Update: absent and null alike keep the stored value.
      text_case<UpdateProviderRequest>(
          R"({"enabled":false,"bedrock_config":null,"model_health":null})",
          R"({"platform":null,"name":null,"base_url":null,"api_key":null,"models":null,"enabled":false,)"
          R"("capabilities":null,"context_limit":null,"model_protocols":null,"model_enabled":null,)"
          R"("model_health":null,"bedrock_config":null,"is_full_url":null})"),
      text_case<UpdateProviderRequest>(R"([null,null,null,null,null,null,null,null,null,null,null,null])",
                                       "error: invalid length 12, expected struct UpdateProviderRequest with "
                                       "13 elements at line 1 column 61"),
      text_case<ModelCapability>(
          R"(["text"])",
          "error: invalid length 1, expected struct ModelCapability with 2 elements at "
          "line 1 column 8"),
      text_case<ModelHealthStatus>(
          R"(["unknown",1,2])",
          "error: invalid length 3, expected struct ModelHealthStatus with 4 elements "
          "at line 1 column 15"),
      text_case<FetchModelsRequest>("{}", R"({"try_fix":false})"),
      text_case<FetchModelsRequest>("[]", R"({"try_fix":false})"),
      text_case<FetchModelsAnonymousRequest>(
          R"(["gemini","https://g","AIzaSyExample"])",
          R"({"platform":"gemini","base_url":"https://g","api_key":"***mple","bedrock_config":null,)"
          R"("try_fix":false,"provider_id":null})"),
      text_case<FetchModelsAnonymousRequest>(R"(["gemini","https://g"])",
                                             "error: invalid length 2, expected struct "
                                             "FetchModelsAnonymousRequest with 6 elements at line 1 column "
                                             "22"),
      // The first five elements are needed; `test_all_keys` too, since an
      // optional member follows it.
      text_case<DetectProtocolRequest>(
          R"(["https://h","k1,k2",null,true,{"anthropic":null}])",
          R"({"base_url":"https://h","api_key":"***1,k2","timeout":null,"test_all_keys":true,)"
          R"("preferred_protocol":"anthropic","provider_id":null})"),
      text_case<DetectProtocolRequest>(
          R"(["https://h","k",5000,true])",
          "error: invalid length 4, expected struct DetectProtocolRequest with 6 "
          "elements at line 1 column 27"),
      text_case<DetectProtocolRequest>(
          R"({"base_url":"u","api_key":"k","timeout":-1})",
          "error: invalid value: integer `-1`, expected u64 at line 1 column 42"),
      text_case<DetectProtocolRequest>(R"({"base_url":"u","api_key":"k","preferred_protocol":"OpenAI"})",
                                       "error: unknown variant `OpenAI`, expected one of `openai`, "
                                       "`anthropic`, `gemini`, `unknown` at line "
                                       "1 column 59"),
      text_case<TestBedrockConnectionRequest>(
          "[]",
          "error: invalid length 0, expected struct TestBedrockConnectionRequest with 1 element at line 1 "
          "column 2"),
      text_case<TestBedrockConnectionRequest>(
          R"({"bedrock_config":{"auth_method":"accessKey","region":"eu-west-1"}})",
          R"({"bedrock_config":{"auth_method":"accessKey","region":"eu-west-1"}})"),
  };
  check_reads(cases);
}

TEST(ProviderResponse, Written) {
  ProviderResponse p;
  p.id = "p1";
  p.platform = "openai";
  p.name = "OpenAI";
  p.base_url = "https://api";
  p.api_key = show_secret("sk-live-abcdef", SecretAudience::Masked);
  p.created_at = 1;
  p.updated_at = 2;
  // Without limit, maps, Bedrock settings and with a readable key: those keys
  // are left out; the empty lists are written.
  EXPECT_EQ(
      as_text(p),
      R"({"id":"p1","platform":"openai","name":"OpenAI","base_url":"https://api","api_key":"***cdef",)"
      R"("models":[],"enabled":true,"capabilities":[],"is_full_url":false,"created_at":1,"updated_at":2})");

  BedrockConfig bedrock{BedrockAuthMethod::AccessKey, "us-east-1", "AKIAEXAMPLEKEY", "wJalrSECRETKEY",
                        std::nullopt};
  p.platform = "bedrock";
  p.bedrock_config = ShownBedrockConfig::of(bedrock, SecretAudience::Masked);
  p.context_limit = 200000;
  p.model_health = {{"m", ModelHealthStatus{HealthStatus::Unhealthy, 7, std::nullopt, "401"}}};
  p.capabilities = {{ModelType::FunctionCalling, std::nullopt}};
  EXPECT_EQ(
      as_text(p),
      R"({"id":"p1","platform":"bedrock","name":"OpenAI","base_url":"https://api","api_key":"***cdef",)"
      R"("models":[],"enabled":true,"capabilities":[{"type":"function_calling"}],"context_limit":200000,)"
      R"("model_health":{"m":{"status":"unhealthy","last_check":7,"error":"401"}},)"
      R"("bedrock_config":{"auth_method":"accessKey","region":"us-east-1","access_key_id":"***EKEY",)"
      R"("secret_access_key":"***TKEY"},"is_full_url":false,"created_at":1,"updated_at":2})");

  // Callers that may see secrets get them in full.
  p.api_key = show_secret("sk-live-abcdef", SecretAudience::InFull);
  p.bedrock_config = ShownBedrockConfig::of(bedrock, SecretAudience::InFull);
  const std::string full = as_text(p);
  EXPECT_NE(full.find(R"("api_key":"sk-live-abcdef")"), std::string::npos) << full;
  EXPECT_NE(full.find(R"("secret_access_key":"wJalrSECRETKEY")"), std::string::npos) << full;

  // An unreadable key: empty, with the flag.
  p.api_key = show_secret("", SecretAudience::Masked);
  p.bedrock_config.reset();
  p.credential_unreadable = true;
  EXPECT_EQ(as_value_text(p),
            R"({"api_key":"","base_url":"https://api","capabilities":[{"type":"function_calling"}],)"
            R"("context_limit":200000,"created_at":1,"credential_unreadable":true,"enabled":true,"id":"p1",)"
            R"("is_full_url":false,"model_health":{"m":{"error":"401","last_check":7,"status":"unhealthy"}},)"
            R"("models":[],"name":"OpenAI","platform":"bedrock","updated_at":2})");
}

TEST(ModelInfo, BothFormsInOneList) {
  FetchModelsResponse r{{{"gpt-4o", std::nullopt}, {"claude", "Claude"}}, std::nullopt};
  EXPECT_EQ(as_text(r), R"({"models":["gpt-4o",{"id":"claude","name":"Claude"}]})");
  EXPECT_EQ(as_value_text(r), R"({"models":["gpt-4o",{"id":"claude","name":"Claude"}]})");
  r.fixed_base_url = "https://h/v1";
  EXPECT_EQ(as_text(r),
            R"({"models":["gpt-4o",{"id":"claude","name":"Claude"}],"fixed_base_url":"https://h/v1"})");

  const ReadCase cases[] = {
      text_case<FetchModelsResponse>(R"({"models":["a",{"name":"B","id":"b"},["c","C"]]})",
                                     R"({"models":["a",{"id":"b","name":"B"},{"id":"c","name":"C"}]})"),
      text_case<FetchModelsResponse>(R"({"models":[{"id":"b"}]})",
                                     "error: missing field `name` at line 1 column 21"),
      text_case<FetchModelsResponse>(
          R"({"models":[1]})",
          "error: invalid type: integer `1`, expected a string or struct ModelInfo at line 1 column 12"),
  };
  check_reads(cases);
}

TEST(KeyTestResult, KeysAreShownMasked) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"sk-abcdefgh", "sk-***efgh"},
      {"sk-proj-abcdefgh", "sk-proj-***efgh"},
      {"sk-abcde", "sk-***bcde"},
      // Exactly four characters after the last "-": that "-" counts.
      {"sk-abcd", "sk-***abcd"},
      // A "-" among the last four characters is passed over.
      {"sk-abc", "***-abc"},
      {"sk-abcdef-xy", "sk-***f-xy"},
      {"abcdefgh", "***efgh"},
      {"abcde", "***bcde"},
      // A key shorter than four characters follows "***" whole.
      {"abcd", "***abcd"},
      {"abc", "***abc"},
      {"", "***"},
      {"key-", "***key-"},
      {"keys-", "***eys-"},
      // Characters, not bytes.
      {"sk-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "sk-***\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "***\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(show_tested_key(c.key).value(), c.shown) << c.key;

  MultiKeyResult r{2,
                   1,
                   1,
                   {{0, show_tested_key("sk-first-abcdef"), true, 120, std::nullopt},
                    {1, show_tested_key("sk-second-key2"), false, std::nullopt, "Status: 401"}}};
  EXPECT_EQ(as_text(r),
            R"({"total":2,"valid":1,"invalid":1,"details":[{"index":0,"masked_key":"sk-first-***cdef",)"
            R"("valid":true,"latency":120},{"index":1,"masked_key":"sk-second-***key2","valid":false,)"
            R"("error":"Status: 401"}]})");
}

TEST(ProtocolDetectionResponse, Written) {
  ProtocolDetectionResponse r;
  EXPECT_EQ(as_text(r), R"({"protocol":"unknown","confidence":0})");
  r.protocol = common::ProtocolType::Anthropic;
  r.confidence = 255;
  r.models = std::vector<std::string>{};
  r.suggestion = DetectionSuggestion{DetectionSuggestionType::SwitchPlatform,
                                     "Detected Anthropic protocol, but preferred was OpenAI",
                                     "settings.protocolMismatch"};
  r.multi_key_result = MultiKeyResult{0, 0, 0, {}};
  EXPECT_EQ(
      as_text(r),
      R"({"protocol":"anthropic","confidence":255,"models":[],"suggestion":{"type":"switch_platform",)"
      R"("message":"Detected Anthropic protocol, but preferred was OpenAI","i18n_key":)"
      R"("settings.protocolMismatch"},"multi_key_result":{"total":0,"valid":0,"invalid":0,"details":[]}})");
  EXPECT_EQ(as_text(DetectionSuggestion{DetectionSuggestionType::CheckKey, "m", std::nullopt}),
            R"({"type":"check_key","message":"m"})");
}

}  // namespace
}  // namespace mirbex::api_types::provider
