// Provider bodies against every check of create and update, the mapping of
// stored rows to replies (unreadable keys, unreadable columns) and the list
// that leaves an unreadable row out.

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "system_fixture.hpp"

namespace mirbex::system::testing {
namespace {

using common::testing::LogCapture;

std::int64_t provider_rows(const db::Database& db) {
  return db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM providers")->value_or(-1);
}

class ProviderRecords : public SystemServices {};

TEST_F(ProviderRecords, CreateBodiesAgainstEveryCheckInOrder) {
  const std::string id128(128, 'a');
  struct Case {
    std::string body;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      // identifier: checked on the trimmed text
      {R"({"id":"   ","platform":"","name":"","base_url":"","api_key":""})", "id must not be empty"},
      {R"({"id":")" + id128 + R"(","platform":"p","name":"n","base_url":"https://h","api_key":"k"})", ""},
      {R"({"id":")" + id128 + R"(b","platform":"p","name":"n","base_url":"https://h","api_key":"k"})",
       "id must be at most 128 characters"},
      {R"({"id":" ab-c_1 ","platform":"p","name":"n","base_url":"https://h","api_key":"k"})", ""},
      {R"({"id":"a.b","platform":"p","name":"n","base_url":"https://h","api_key":"k"})",
       "id may only contain alphanumerics, '-', or '_'"},
      {R"({"id":"caf\u00e9","platform":"p","name":"n","base_url":"https://h","api_key":"k"})",
       "id may only contain alphanumerics, '-', or '_'"},
      // platform and name
      {R"({"platform":" \t","name":"","base_url":"","api_key":""})", "platform is required"},
      {R"({"platform":"p","name":"\u3000","base_url":"","api_key":""})", "name is required"},
      // Bedrock: the settings are required, the address only checked when given, the key free
      {R"({"platform":"bedrock","name":"n","base_url":"","api_key":""})",
       "bedrockConfig is required for bedrock platform"},
      {R"({"platform":"bedrock","name":"n","base_url":" ","api_key":"",
           "bedrock_config":{"auth_method":"profile","region":"eu-west-1","profile":"work"}})",
       ""},
      {R"({"platform":"bedrock","name":"n","base_url":"","api_key":"",
           "bedrock_config":{"auth_method":"accessKey","region":"us-east-1","access_key_id":"AKIA0000AAAA",
                             "secret_access_key":"secret-0000-bbbb"}})",
       ""},
      {R"({"platform":"bedrock","name":"n","base_url":"ftp://h","api_key":"",
           "bedrock_config":{"auth_method":"profile","region":"r"}})",
       "base_url must start with http:// or https://"},
      // "Bedrock" is another platform: address and key required
      {R"({"platform":"Bedrock","name":"n","base_url":"","api_key":"k",
           "bedrock_config":{"auth_method":"profile","region":"r"}})",
       "base_url is required"},
      // the address: exact scheme bytes, untrimmed
      {R"({"platform":"p","name":"n","base_url":" https://h","api_key":"k"})",
       "base_url must start with http:// or https://"},
      {R"({"platform":"p","name":"n","base_url":"HTTPS://h","api_key":"k"})",
       "base_url must start with http:// or https://"},
      {R"({"platform":"p","name":"n","base_url":"http://","api_key":"k"})", ""},
      {R"({"platform":"p","name":"n","base_url":"","api_key":"k"})", "base_url is required"},
      // the key
      {R"({"platform":"p","name":"n","base_url":"https://h","api_key":" "})", "api_key is required"},
  };
  std::int64_t expected_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = common::record::read_text<CreateProviderRequest>(c.body);
    ASSERT_TRUE(request) << request.error().message;
    auto created = run_to_end(provider_service_->create(std::move(*request)));
    if (c.error.empty()) {
      EXPECT_TRUE(created) << created.error().display();
      ++expected_rows;
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message, c.error);
      const auto api = created.error().to_api_error();
      EXPECT_EQ(api.status(), 400);
      EXPECT_EQ(api.code(), "BAD_REQUEST");
      EXPECT_EQ(api.public_message(), c.error);
    }
    EXPECT_EQ(provider_rows(*db_), expected_rows);
  }
}

TEST_F(ProviderRecords, UpdateBodiesAreCheckedWhateverThePlatform) {
  const std::string id = create(openai("sk-0123456789"));
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"platform":"  "})", "platform cannot be empty"},
      {R"({"name":""})", "name cannot be empty"},
      {R"({"base_url":"ftp://h"})", "base_url must start with http:// or https://"},
      {R"({"base_url":" http://h"})", "base_url must start with http:// or https://"},
      {R"({"base_url":""})", ""},
      {R"({"platform":null,"name":null,"base_url":null,"context_limit":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = common::record::read_text<UpdateProviderRequest>(c.body);
    ASSERT_TRUE(request) << request.error().message;
    const auto checked = validate_update_request(*request);
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
  }
  // The reply names the field as the API spells it.
  const auto refused = validate_base_url("ftp://h");
  ASSERT_FALSE(refused);
  const auto reply = refused.error().to_api_error();
  EXPECT_EQ(reply.status(), 400);
  EXPECT_EQ(reply.public_message(), "base_url must start with http:// or https://");
  EXPECT_EQ(reply.error_details(), Json({{"field", "base_url"}}));
}

TEST_F(ProviderRecords, CreateTrimsTheIdGeneratesOneAndRefusesOneInUse) {
  auto generated = run_to_end(provider_service_->create(openai("sk-generated-1")));
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->id.starts_with("prov_")) << generated->id;
  auto request = openai("sk-named-0001");
  request.id = "  my-provider  ";
  auto named = run_to_end(provider_service_->create(request));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->id, "my-provider");
  EXPECT_EQ(named->api_key.value(), "sk-named-0001");
  auto again = run_to_end(provider_service_->create(request));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_api_error().status(), 409);
  EXPECT_EQ(again.error().message, "Provider with id 'my-provider' already exists");
}

TEST_F(ProviderRecords, StoredColumnsMapToTheReplyAndAbsentOnesAreLeftOut) {
  auto request = openai("sk-0123456789");
  request.models = {};
  const std::string id = create(request);
  auto row = run_to_end(providers_->find_by_id(id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->models, "[]");
  EXPECT_EQ((*row)->model_protocols, std::nullopt);
  EXPECT_NE((*row)->api_key_encrypted.find("sk-"), 0u);
  auto response = provider_service_->row_to_response(**row);
  ASSERT_TRUE(response);
  const std::string text = common::record::write_text(*response);
  EXPECT_EQ(text.find("model_protocols"), std::string::npos) << text;
  EXPECT_EQ(text.find("credential_unreadable"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("api_key":"sk-0123456789")"), text.find(R"("api_key")")) << text;
}

TEST_F(ProviderRecords, AKeySealedUnderAnotherDataKeyReadsEmptyAndIsLoggedOnce) {
  const std::string id = create(openai("sk-0123456789"));
  ProviderService other(providers_, key_of(9));
  LogCapture log("mirbex_system::provider", spdlog::level::err);
  auto row = run_to_end(providers_->find_by_id(id));
  ASSERT_TRUE(row && *row);
  auto response = other.row_to_response(**row);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->api_key.value(), "");
  EXPECT_TRUE(response->credential_unreadable);
  EXPECT_NE(common::record::write_text(*response).find(R"("credential_unreadable":true)"), std::string::npos);
  EXPECT_EQ(
      log.count("provider: the stored API key cannot be decrypted; enter it again to restore this provider"),
      1);
  EXPECT_EQ(log.count("provider_id=" + id), 1) << log.text();
  EXPECT_EQ(log.count("provider_name=Example"), 1) << log.text();
}

TEST_F(ProviderRecords, AnUnreadableColumnFailsTheMappingAndTheListLeavesThatRowOut) {
  const std::string good = create(openai("sk-good-000001"));
  auto bad_request = openai("sk-bad-0000002");
  bad_request.name = "Broken";
  const std::string bad = create(bad_request);
  ASSERT_TRUE(db_->execute("UPDATE providers SET model_health = '{not json' WHERE id = ?", bad));

  auto row = run_to_end(providers_->find_by_id(bad));
  ASSERT_TRUE(row && *row);
  auto mapped = provider_service_->row_to_response(**row);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind, SystemError::Kind::Internal);
  EXPECT_TRUE(mapped.error().message.starts_with("Failed to parse model_health JSON: "))
      << mapped.error().message;

  LogCapture log("mirbex_system::provider", spdlog::level::err);
  auto listed = run_to_end(provider_service_->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, good);
  EXPECT_EQ(log.count("provider: skipping unreadable row in list; re-add this provider to restore it"), 1);
  EXPECT_EQ(log.count("provider_id=" + bad), 1) << log.text();
  EXPECT_EQ(log.count("provider_name=Broken"), 1) << log.text();
}

TEST_F(ProviderRecords, DeletingAnUnknownIdIsNotFoundWithTheRepositoryText) {
  auto removed = run_to_end(provider_service_->remove("nope"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_api_error().status(), 404);
  EXPECT_EQ(removed.error().message, "Provider 'nope' not found");
}

}  // namespace
}  // namespace mirbex::system::testing
