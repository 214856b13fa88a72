// Masks of provider secrets, and which stored secrets an update keeps when
// masks come back: never on a moved platform or base URL.

#include <gtest/gtest.h>

#include "mirbex/common/record.hpp"
#include "system_fixture.hpp"

namespace mirbex::system::testing {
namespace {

using api_types::SecretText;
using api_types::ShownText;
using api_types::provider::BedrockAuthMethod;

// Follows provider secrets both ways: out, where mask_provider hides them, and back in, where
// update_as has to tell a returned mask from a new key. The fixture's helpers send a JSON body as
// a Client or Local caller and then read what is stored. A mask stands for the stored secret only
// while platform and base URL stay the same, and a Client may not move a readable secret even by
// leaving the key out. The last test checks the rules behind this, is_new and keeps_a_secret,
// without a service.
TEST(ProviderMasks, KeysOfZeroToEightCharactersAndMultiByteKeys) {
  struct Case {
    const char* key;
    const char* mask;
  };
  // Up to four characters give a bare "***"; from five on the last four follow it, so "abcde"
  // becomes "***bcde". Counting characters matters for the fourth-from-last case too: "密钥密钥" has
  // four characters but twelve bytes, and a count of bytes would show it.
  const Case cases[] = {
      {"", ""},
      {"a", "***"},
      {"ab", "***"},
      {"abc", "***"},
      {"abcd", "***"},
      {"abcde", "***bcde"},
      {"abcdef", "***cdef"},
      {"abcdefg", "***defg"},
      {"abcdefgh", "***efgh"},
      // characters, not bytes: never half a character, never a short key whole
      {"密钥密钥", "***"},
      {"密钥密钥密", "***钥密钥密"},
      {"sk-ключ🔑🔑", "***юч🔑🔑"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ProviderResponse response;
    // The same key goes into all three secret fields, so one expected mask covers each of them.
    response.api_key = ShownText::in_full(c.key);
    api_types::provider::ShownBedrockConfig bedrock;
    bedrock.access_key_id = ShownText::in_full(c.key);
    bedrock.secret_access_key = ShownText::in_full(c.key);
    // Names a profile and is no secret, so masking has to leave it alone.
    bedrock.profile = "kept-as-is";
    response.bedrock_config = bedrock;
    mask_provider(response);
    EXPECT_EQ(response.api_key.value(), c.mask);
    EXPECT_EQ(response.bedrock_config->access_key_id->value(), c.mask);
    EXPECT_EQ(response.bedrock_config->secret_access_key->value(), c.mask);
    EXPECT_EQ(response.bedrock_config->profile, "kept-as-is");
  }
}

class ProviderSecrets : public SystemServices {
 protected:
  // Pass only bodies that parse: the request is dereferenced after the EXPECT, which reports a
  // failure but does not stop. An ASSERT cannot be used in a function that returns a value.
  SystemResult<ProviderResponse> update(CallerKind caller, const std::string& id, const std::string& body) {
    auto request = common::record::read_text<UpdateProviderRequest>(body);
    EXPECT_TRUE(request) << request.error().message;
    return run_to_end(provider_service_->update_as(caller, id, std::move(*request)));
  }
  // The provider's own key and address stay empty, which bedrock allows, so the only secrets in
  // play are the two inside bedrock_config.
  std::string bedrock_provider(const std::string& auth = "accessKey") {
    auto request = openai("");
    request.platform = "bedrock";
    request.base_url = "";
    request.bedrock_config =
        BedrockConfig{auth == "profile" ? BedrockAuthMethod::Profile : BedrockAuthMethod::AccessKey,
                      "us-east-1", "AKIA00001111", "secret-key-2222", std::nullopt};
    return create(request);
  }
  // Returns nullopt when the query fails, the row or its config is absent, or the text does not
  // parse, so callers assert on it first. The keys come out in clear here, although the column
  // itself holds them sealed.
  std::optional<BedrockConfig> stored_bedrock(const std::string& id) {
    auto row = run_to_end(providers_->find_by_id(id));
    if (!row || !*row || !(*row)->bedrock_config) return std::nullopt;
    auto config = common::record::read_text<BedrockConfig>(*(*row)->bedrock_config);
    return config ? std::optional(*config) : std::nullopt;
  }
};

const std::string kMoved(kMovedEndpointText);

TEST_F(ProviderSecrets, TheMaskSentBackKeepsTheKeyOfTwelveAndOfFourCharacters) {
  // The first key's mask is "***1234". The second is so short that its mask is a bare "***", which
  // must still be recognised as the stored key coming back.
  for (const std::string key : {"sk-abcdef1234", "k4k4"}) {
    SCOPED_TRACE(key);
    const std::string id = create(openai(key));
    const std::string mask = common::mask_secret(key);
    // Both callers update the same provider in turn, so the key has to survive two rounds.
    for (const auto caller : {CallerKind::Client, CallerKind::Local}) {
      auto updated = update(caller, id,
                            R"({"name":"Renamed","api_key":")" + mask +
                                R"(","platform":"openai","base_url":"https://api.example.test/v1"})");
      ASSERT_TRUE(updated) << updated.error().display();
      EXPECT_EQ(updated->name, "Renamed");
      EXPECT_EQ(stored_key(id), key);
    }
  }
}

TEST_F(ProviderSecrets, MovedEndpointsAgainstStoredSecrets) {
  struct Case {
    const char* name;
    CallerKind caller;
    std::string body;  // {mask}: the mask of the stored key
    bool refused;
    const char* key_after;  // the stored key afterwards
  };
  // Only a new address sent without a key separates the callers: Local may do it and keeps the
  // key, a Client is refused. A mask with a new address is refused for both, since it asks for the
  // stored key to be used there. Sending a new key frees a Client to move, as nothing stored goes
  // along.
  const Case cases[] = {
      {"mask with a new base URL, client", CallerKind::Client,
       R"({"base_url":"https://elsewhere.test/v1","api_key":"{mask}"})", true, "sk-abcdef1234"},
      {"mask with a new base URL, local", CallerKind::Local,
       R"({"base_url":"https://elsewhere.test/v1","api_key":"{mask}"})", true, "sk-abcdef1234"},
      {"new base URL without a key, client", CallerKind::Client,
       R"({"base_url":"https://elsewhere.test/v1"})", true, "sk-abcdef1234"},
      {"new base URL without a key, local", CallerKind::Local, R"({"base_url":"https://elsewhere.test/v1"})",
       false, "sk-abcdef1234"},
      {"new base URL with a blank key, client", CallerKind::Client,
       R"({"base_url":"https://elsewhere.test/v1","api_key":"  "})", true, "sk-abcdef1234"},
      {"new platform with a new key, client", CallerKind::Client,
       R"({"platform":"anthropic","api_key":"sk-new-key-5678"})", false, "sk-new-key-5678"},
      {"a platform in other case is a move", CallerKind::Client,
       R"({"platform":"OpenAI","api_key":"{mask}"})", true, "sk-abcdef1234"},
      {"the same endpoint sent back", CallerKind::Client,
       R"({"platform":"openai","base_url":"https://api.example.test/v1","api_key":"{mask}"})", false,
       "sk-abcdef1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case, so that an accepted move does not change where the next case
    // starts.
    const std::string id = create(openai("sk-abcdef1234"));
    std::string body = c.body;
    // The marker is six characters long and is swapped for "***1234"; bodies without it are sent
    // as they are.
    if (const auto at = body.find("{mask}"); at != std::string::npos)
      body.replace(at, 6, common::mask_secret("sk-abcdef1234"));
    auto updated = update(c.caller, id, body);
    if (c.refused) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().message, kMoved);
      EXPECT_EQ(updated.error().to_api_error().status(), 400);
      // A refusal must leave the row whole, so the address and platform are read back as well as
      // the key.
      auto row = run_to_end(providers_->find_by_id(id));
      EXPECT_EQ((*row)->base_url, "https://api.example.test/v1");
      EXPECT_EQ((*row)->platform, "openai");
    } else {
      EXPECT_TRUE(updated) << updated.error().display();
    }
    // Checked for both outcomes: a refused update may not touch the key, and an accepted one
    // stores the key the case names.
    EXPECT_EQ(stored_key(id), c.key_after);
  }
}

TEST_F(ProviderSecrets, AKeyThatCannotBeOpenedNeitherBlocksAMoveNorIsClearedByABlankKey) {
  const std::string id = create(openai("sk-abcdef1234"));
  ProviderService other(providers_, key_of(9));  // every stored key unreadable to it
  // To this service a blank key cannot mean "clear it", as it cannot read what would be lost. It
  // reports the key as unreadable and keeps the sealed text, which the fixture's own service can
  // still open.
  auto blank = run_to_end(other.update_as(
      CallerKind::Client, id, *common::record::read_text<UpdateProviderRequest>(R"({"api_key":""})")));
  ASSERT_TRUE(blank) << blank.error().display();
  EXPECT_TRUE(blank->credential_unreadable);
  EXPECT_EQ(stored_key(id), "sk-abcdef1234");
  auto moved = run_to_end(
      other.update_as(CallerKind::Client, id,
                      *common::record::read_text<UpdateProviderRequest>(R"({"base_url":"https://x.test"})")));
  // The same request is refused for a Client when the key is readable; a key that cannot be opened
  // cannot be sent to the new address.
  EXPECT_TRUE(moved) << moved.error().display();
  // A readable key is cleared by a blank one.
  auto cleared = update(CallerKind::Client, id, R"({"api_key":""})");
  ASSERT_TRUE(cleared) << cleared.error().display();
  // This update went through the fixture's service, which can open the key. It comes last because
  // the steps above need a key still stored.
  EXPECT_EQ(stored_key(id), "");
}

TEST_F(ProviderSecrets, BedrockMasksAreRestoredInPlaceAndAProfileMayMove) {
  const std::string id = bedrock_provider();
  const std::string masked_id = common::mask_secret("AKIA00001111");
  const std::string masked_secret = common::mask_secret("secret-key-2222");
  // Only the region changes. The masks "***1111" and "***2222" must be replaced by the stored keys
  // before the write, or the masks themselves would be saved as credentials.
  auto region =
      update(CallerKind::Client, id,
             R"({"bedrock_config":{"auth_method":"accessKey","region":"eu-central-1","access_key_id":")" +
                 masked_id + R"(","secret_access_key":")" + masked_secret + R"("}})");
  ASSERT_TRUE(region) << region.error().display();
  auto stored = stored_bedrock(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->region, "eu-central-1");
  EXPECT_EQ(stored->access_key_id, "AKIA00001111");
  EXPECT_EQ(stored->secret_access_key, "secret-key-2222");
  // The stored text holds them sealed.
  auto raw_column = db_->query_scalar<std::string>("SELECT bedrock_config FROM providers WHERE id = ?", id);
  // Read with SQL because stored_bedrock shows the keys in clear. A missing value becomes an empty
  // string, on which the search for the "enc:v1:" prefix below fails the test.
  const std::string raw = raw_column && *raw_column ? **raw_column : std::string();
  EXPECT_EQ(raw.find("AKIA00001111"), std::string::npos) << raw;
  EXPECT_NE(raw.find("enc:v1:"), std::string::npos) << raw;

  // Masks with a new address: refused.
  auto moved =
      update(CallerKind::Client, id,
             R"({"base_url":"https://bedrock.example.test","bedrock_config":{"auth_method":"accessKey",
                          "region":"eu-central-1","access_key_id":")" +
                 masked_id + R"(","secret_access_key":")" + masked_secret + R"("}})");
  // This provider was created with an empty base URL, so giving it one at all already counts as a
  // move.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, kMoved);
  // A profile with a new address: nothing stored stays in its place.
  auto profile =
      update(CallerKind::Client, id,
             R"({"base_url":"https://bedrock.example.test","bedrock_config":{"auth_method":"profile",
                            "region":"eu-central-1","profile":"work"}})");
  EXPECT_TRUE(profile) << profile.error().display();
}

TEST_F(ProviderSecrets, ClientAndLocalCallersSeeBedrockKeysMaskedAndInClear) {
  const std::string id = bedrock_provider();
  auto listed = run_to_end(provider_service_->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // A copy, because mask_provider overwrites its argument.
  ProviderResponse clear = (*listed)[0];
  // list() returns the keys in clear; hiding them is a separate step that has to be applied before
  // a reply goes to a Client.
  EXPECT_EQ(clear.bedrock_config->access_key_id->value(), "AKIA00001111");
  mask_provider(clear);
  EXPECT_EQ(clear.bedrock_config->access_key_id->value(), "***1111");
  EXPECT_EQ(clear.bedrock_config->secret_access_key->value(), "***2222");
  EXPECT_EQ(clear.bedrock_config->region, "us-east-1");
}

TEST_F(ProviderSecrets, AnEmptyUpdateChangesOnlyTheTimeAndNullKeepsTheContextLimit) {
  auto request = openai("sk-abcdef1234");
  request.context_limit = 128000;
  const std::string id = create(request);
  auto before = run_to_end(provider_service_->list());
  // Null is read as "not sent" and not as "clear it", so the limit of 128000 stays.
  auto same = update(CallerKind::Client, id, R"({"context_limit":null})");
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->context_limit, 128000);
  EXPECT_EQ(same->name, (*before)[0].name);
  // update_as answers in clear even to a Client; masking its reply is left to mask_provider.
  EXPECT_EQ(same->api_key.value(), "sk-abcdef1234");
  EXPECT_EQ(stored_key(id), "sk-abcdef1234");
  // The id is looked up even when the body changes nothing, so an empty update of an unknown
  // provider is still an error.
  auto missing = update(CallerKind::Client, "no-such", R"({})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Provider 'no-such' not found");
}

TEST(ProviderSecretRules, IsNewAndKeepsASecret) {
  // The sent value comes first, the stored one second. Nothing or blanks sent is not new, and
  // neither is the mask of the stored value: "***efgh" for "abcdefgh". With an empty stored value
  // there is nothing that mask could stand for, so the same text counts as new.
  EXPECT_FALSE(is_new(std::nullopt, std::string("abcdefgh")));
  EXPECT_FALSE(is_new(std::string("  "), std::string("abcdefgh")));
  EXPECT_TRUE(is_new(std::string("x"), std::nullopt));
  EXPECT_FALSE(is_new(std::string("***efgh"), std::string("abcdefgh")));
  EXPECT_TRUE(is_new(std::string("***efgh"), std::string("")));

  // Holds a single secret, the access key id; the secret access key is empty.
  StoredSecrets stored{"bedrock", "", std::nullopt,
                       BedrockConfig{BedrockAuthMethod::AccessKey, "r", "AKIA00001111", "", std::nullopt}};
  UpdateProviderRequest request;
  // A request without a bedrock_config leaves the stored one in place, and its key with it.
  EXPECT_TRUE(stored.keeps_a_secret(request));
  request.bedrock_config = BedrockConfig{BedrockAuthMethod::Profile, "r", std::nullopt, std::nullopt, "p"};
  // A profile replaces the config and carries no keys, so nothing stored lives on.
  EXPECT_FALSE(stored.keeps_a_secret(request));
  request.bedrock_config =
      BedrockConfig{BedrockAuthMethod::AccessKey, "r", "AKIA-new-9999", "new-secret", std::nullopt};
  EXPECT_FALSE(stored.keeps_a_secret(request));
  request.bedrock_config->access_key_id = "***1111";
  // One kept value is enough: "***1111" is the mask of the stored id, so the answer is true
  // although the secret beside it is new.
  EXPECT_TRUE(stored.keeps_a_secret(request));
}

}  // namespace
}  // namespace mirbex::system::testing
