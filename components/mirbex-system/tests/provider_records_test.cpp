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

// Sends provider requests through the service and reads the table back to see what was written and
// what was not. Bodies start as JSON and are parsed into request types first, so the checks meet
// the values a real body would yield. Service and repository calls are driven to their result by
// run_to_end. The mapping tests fetch a stored row through providers_ and pass it to
// row_to_response, after damaging a column or with a service that holds another data key. A row
// count that yields no value reads as -1, which no real count can equal.
std::int64_t provider_rows(const db::Database& db) {
  return db.query_scalar<std::int64_t>("SELECT COUNT(*) FROM providers")->value_or(-1);
}

// A missing row and an empty name both read as "", so compare the result with a name known not to
// be empty.
std::string provider_name(const db::Database& db, const std::string& id) {
  return db.query_scalar<std::string>("SELECT name FROM providers WHERE id = '" + id + "'")->value_or("");
}

// A name of its own groups these tests; GoogleTest builds a new fixture object for each of them.
class ProviderRecords : public SystemServices {};

TEST_F(ProviderRecords, CreateBodiesAgainstEveryCheckInOrder) {
  // Exactly at the limit: 128 characters are accepted, and the case that appends a "b" makes 129
  // and is refused.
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
       "baseUrl must start with http:// or https://"},
      // "Bedrock" is another platform: address and key required
      {R"({"platform":"Bedrock","name":"n","base_url":"","api_key":"k",
           "bedrock_config":{"auth_method":"profile","region":"r"}})",
       "baseUrl is required"},
      // the address: exact scheme bytes, untrimmed
      {R"({"platform":"p","name":"n","base_url":" https://h","api_key":"k"})",
       "baseUrl must start with http:// or https://"},
      {R"({"platform":"p","name":"n","base_url":"HTTPS://h","api_key":"k"})",
       "baseUrl must start with http:// or https://"},
      // ... and then an address with a host
      {R"({"platform":"p","name":"n","base_url":"http://","api_key":"k"})",
       "base_url must be an absolute http:// or https:// URL with a host"},
      {R"({"platform":"p","name":"n","base_url":"https://exa mple.com","api_key":"k"})",
       "base_url must be an absolute http:// or https:// URL with a host"},
      {R"({"platform":"p","name":"n","base_url":"http://h:8080/v1","api_key":"k"})", ""},
      {R"({"platform":"p","name":"n","base_url":"","api_key":"k"})", "baseUrl is required"},
      // the key
      {R"({"platform":"p","name":"n","base_url":"https://h","api_key":" "})", "apiKey is required"},
  };
  // Counts from zero, so the table must be empty when the test starts.
  std::int64_t expected_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parsing has to succeed even for the bad bodies: a refusal must come from the service's
    // checks, not from the reader.
    auto request = common::record::read_text<CreateProviderRequest>(c.body);
    ASSERT_TRUE(request) << request.error().message;
    auto created = run_to_end(provider_service_->create(std::move(*request)));
    if (c.error.empty()) {
      EXPECT_TRUE(created) << created.error().display();
      ++expected_rows;
    } else {
      // Stops the test here if the body was accepted, since the lines below read an error that
      // would not exist.
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message, c.error);
      const auto api = created.error().to_api_error();
      EXPECT_EQ(api.status(), 400);
      EXPECT_EQ(api.code(), "BAD_REQUEST");
      EXPECT_EQ(api.public_message(), c.error);
    }
    // Checked after both outcomes: an accepted body adds exactly one row and a refused one none.
    // Five cases are accepted, so the count ends at 5. Three of those send no id and still each
    // get a row of their own.
    EXPECT_EQ(provider_rows(*db_), expected_rows);
  }
}

// Calls the validators directly, so the results do not depend on a stored row, and the bodies name
// no platform that could relax a check.
TEST_F(ProviderRecords, UpdateBodiesAreCheckedWhateverThePlatform) {
  const std::string id = create(openai("sk-0123456789"));
  struct Case {
    const char* body;
    const char* error;
  };
  // Only fields that are sent get checked, and null counts as not sent. An empty base_url passes
  // here although create refuses it for platform "p"; an empty name or a blank platform does not
  // pass.
  const Case cases[] = {
      {R"({"platform":"  "})", "platform cannot be empty"},
      {R"({"name":""})", "name cannot be empty"},
      {R"({"base_url":"ftp://h"})", "baseUrl must start with http:// or https://"},
      {R"({"base_url":" http://h"})", "baseUrl must start with http:// or https://"},
      {R"({"base_url":""})", ""},
      {R"({"platform":null,"name":null,"base_url":null,"context_limit":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = common::record::read_text<UpdateProviderRequest>(c.body);
    ASSERT_TRUE(request) << request.error().message;
    const auto checked = validate_update_request(*request);
    // Success is turned into "" so that one comparison serves accepted and refused bodies.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
  }
  // The reply names the field as the API spells it.
  const auto refused = validate_base_url("ftp://h");
  ASSERT_FALSE(refused);
  const auto reply = refused.error().to_api_error();
  EXPECT_EQ(reply.status(), 400);
  EXPECT_EQ(reply.public_message(), "baseUrl must start with http:// or https://");
  EXPECT_EQ(reply.error_details(), Json({{"field", "base_url"}}));
  // A blank one is named in camel case, the details as the API spells it.
  const auto blank = validate_base_url(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_api_error().public_message(), "baseUrl is required");
  EXPECT_EQ(blank.error().to_api_error().error_details(), Json({{"field", "base_url"}}));
  auto keyless = common::record::read_text<CreateProviderRequest>(
      R"({"platform":"p","name":"n","base_url":"https://h","api_key":""})");
  ASSERT_TRUE(keyless);
  // The validator alone refuses the blank key, so the reply's details can be checked without
  // creating anything.
  const auto no_key = validate_create_request(*keyless);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_api_error().public_message(), "apiKey is required");
  EXPECT_EQ(no_key.error().to_api_error().error_details(), Json({{"field", "api_key"}}));
}

// What a provider stores is bounded on create and update alike: names as
// names, keys as keys, the address as one; past a bound or with a NUL
// character refused naming the field, and nothing written. A probe's base
// URL and key hold the same lengths.
TEST_F(ProviderRecords, NamesKeysAndAddressesAreBoundedOnCreateAndUpdate) {
  // The target of every update below; its name is read now so the end of the test can show that no
  // update reached it.
  const std::string id = create(openai("sk-0123456789"));
  const std::string kept_name = provider_name(*db_, id);
  struct Case {
    // The same fragment serves twice: laid over a valid body for create, and alone in braces for
    // update.
    std::string fields;  // members of a body, without braces
    std::string field, error;
  } cases[] = {
      {R"("name":")" + std::string(257, 'n') + R"(")", "name",
       "name is 257 characters; the limit is 256 characters"},
      {R"("name":"a\u0000b")", "name", "name must not contain a NUL character"},
      {R"("base_url":"https://exa mple.com")", "base_url",
       "base_url must be an absolute http:// or https:// URL with a host"},
      {R"("base_url":"http://")", "base_url",
       "base_url must be an absolute http:// or https:// URL with a host"},
      {R"("api_key":"sk-\u0000x")", "api_key", "api_key must not contain a NUL character"},
      {R"("api_key":")" + std::string(16385, 'k') + R"(")", "api_key",
       "api_key is 16385 bytes; the limit is 16384 bytes"},
      {R"("models":["gpt-4o",")" + std::string(257, 'm') + R"("])", "models[1]",
       "models[1] is 257 characters; the limit is 256 characters"},
  };
  // Taken after the create above, so the baseline already includes that provider.
  const std::int64_t rows = provider_rows(*db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Json body = Json::parse(R"({"platform":"p","name":"n","base_url":"https://h","api_key":"k"})");
    const Json fields = Json::parse("{" + c.fields + "}");
    // Replaces the valid member of the same name, which leaves the field under test as the only
    // thing wrong with the body.
    for (const auto& [key, value] : fields.items()) body[key] = value;
    auto create_request = common::record::read_json<CreateProviderRequest>(body);
    ASSERT_TRUE(create_request) << create_request.error().message;
    auto created = run_to_end(provider_service_->create(std::move(*create_request)));
    ASSERT_FALSE(created);
    const auto api = created.error().to_api_error();
    EXPECT_EQ(api.status(), 400);
    EXPECT_EQ(api.public_message(), c.error);
    EXPECT_EQ(api.error_details(), Json({{"field", c.field}}));
    auto update_request = common::record::read_text<UpdateProviderRequest>("{" + c.fields + "}");
    ASSERT_TRUE(update_request) << update_request.error().message;
    // Uses the Local caller, which may change the address without sending a key again; a refusal
    // of the base_url cases therefore comes from the bounds and not from the rule on moved
    // endpoints.
    auto updated =
        run_to_end(provider_service_->update_as(CallerKind::Local, id, std::move(*update_request)));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().to_api_error().error_details(), Json({{"field", c.field}}));
  }
  // Seven creates and seven updates were refused by now; neither the number of rows nor the stored
  // name may have changed.
  EXPECT_EQ(provider_rows(*db_), rows);
  EXPECT_EQ(provider_name(*db_, id), kept_name);

  EXPECT_EQ(probe_bounds("https://h", "k"), SystemResult<>());
  // The explicit length 2 keeps the NUL in the string; built from the literal alone it would end
  // before the NUL and be a valid "k".
  EXPECT_EQ(probe_bounds("https://h", std::string("k\0", 2)).error().field, "api_key");
  // One byte past the limit. The text has no scheme either, yet it is the length that gets
  // reported.
  EXPECT_EQ(probe_bounds(std::string(8193, 'u'), "k").error().message,
            "base_url is 8193 bytes; the limit is 8192 bytes");
}

// The id is optional on create: left out, the service makes one with the prefix "prov_"; given, it
// is trimmed before it is stored and before it is compared with those in use.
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
  // Sends the same padded id again. The clash must be found on the trimmed form, and the message
  // quotes that form too.
  auto again = run_to_end(provider_service_->create(request));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_api_error().status(), 409);
  EXPECT_EQ(again.error().message, "Provider with id 'my-provider' already exists");
}

TEST_F(ProviderRecords, StoredColumnsMapToTheReplyAndAbsentOnesAreLeftOut) {
  auto request = openai("sk-0123456789");
  // An empty list is still a value and is stored as "[]", while the protocols that were never set
  // stay without one.
  request.models = {};
  const std::string id = create(request);
  auto row = run_to_end(providers_->find_by_id(id));
  // Two layers: the first says that the query worked, the second that it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->models, "[]");
  EXPECT_EQ((*row)->model_protocols, std::nullopt);
  // Position 0 would mean that the column starts with the clear key's prefix, so the key had been
  // stored unsealed.
  EXPECT_NE((*row)->api_key_encrypted.find("sk-"), 0u);
  auto response = provider_service_->row_to_response(**row);
  ASSERT_TRUE(response);
  const std::string text = common::record::write_text(*response);
  // The search runs on the written text because a member left out and one written as null differ
  // only there.
  EXPECT_EQ(text.find("model_protocols"), std::string::npos) << text;
  EXPECT_EQ(text.find("credential_unreadable"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("api_key":"sk-0123456789")"), text.find(R"("api_key")")) << text;
}

TEST_F(ProviderRecords, AKeySealedUnderAnotherDataKeyReadsEmptyAndIsLoggedOnce) {
  const std::string id = create(openai("sk-0123456789"));
  // Shares the repository but holds another data key, so it finds the row the fixture's service
  // wrote and cannot open the key in it.
  ProviderService other(providers_, key_of(9));
  // Must exist before row_to_response runs, as the lines to be counted are logged during that
  // call.
  LogCapture log("mirbex_system::provider", spdlog::level::err);
  auto row = run_to_end(providers_->find_by_id(id));
  ASSERT_TRUE(row && *row);
  auto response = other.row_to_response(**row);
  // An unreadable key does not fail the mapping: the provider stays visible with an empty key and
  // a flag, so the user can enter the key again. An unreadable column, in the next test, does fail
  // it.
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
  // Written with SQL, past the service, to leave text in the column that does not parse as JSON.
  ASSERT_TRUE(db_->execute("UPDATE providers SET model_health = '{not json' WHERE id = ?", bad));

  auto row = run_to_end(providers_->find_by_id(bad));
  ASSERT_TRUE(row && *row);
  auto mapped = provider_service_->row_to_response(**row);
  // Mapped alone, the row gives an error the caller can see; list() below meets the same error and
  // drops the row instead.
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind, SystemError::Kind::Internal);
  EXPECT_TRUE(mapped.error().message.starts_with("Failed to parse model_health JSON: "))
      << mapped.error().message;

  // Started after the direct mapping above, so the counts of 1 belong to list() alone.
  LogCapture log("mirbex_system::provider", spdlog::level::err);
  auto listed = run_to_end(provider_service_->list());
  ASSERT_TRUE(listed);
  // One bad row must not cost the user the others: of two stored providers the readable one is
  // still returned.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, good);
  EXPECT_EQ(log.count("provider: skipping unreadable row in list; re-add this provider to restore it"), 1);
  EXPECT_EQ(log.count("provider_id=" + bad), 1) << log.text();
  EXPECT_EQ(log.count("provider_name=Broken"), 1) << log.text();
}

// Removing nothing is an error and not a silent success; the message quotes the id that was asked
// for.
TEST_F(ProviderRecords, DeletingAnUnknownIdIsNotFoundWithTheRepositoryText) {
  auto removed = run_to_end(provider_service_->remove("nope"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().to_api_error().status(), 404);
  EXPECT_EQ(removed.error().message, "Provider 'nope' not found");
}

}  // namespace
}  // namespace mirbex::system::testing
