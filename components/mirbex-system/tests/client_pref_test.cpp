// Client preferences: keys, values and deletes, masks by caller kind, and
// the rule that a handed-back mask keeps a stored secret only at the address
// it was stored with, for every secret-bearing preference.

#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "system_fixture.hpp"

namespace mirbex::system::testing {
namespace {

Json parse(const std::string& text) { return common::json::parse(text).value(); }

class ClientPrefs : public SystemServices {
 protected:
  SystemResult<> put(const std::string& body) {
    std::map<std::string, Json> entries;
    const Json object = parse(body);
    for (const auto& [key, value] : object.items()) entries[key] = value;
    return run_to_end(pref_service_->update_preferences(std::move(entries)));
  }
  Json read(CallerKind caller, std::vector<std::string> keys = {}) {
    auto values = run_to_end(pref_service_->preferences_as(caller, std::move(keys)));
    EXPECT_TRUE(values) << values.error().display();
    return values.value_or(Json());
  }
  std::int64_t rows() {
    return db_->query_scalar<std::int64_t>("SELECT COUNT(*) FROM client_preferences")->value_or(-1);
  }
};

TEST(ClientPrefKeys, TheQueryIsSplitAtCommasTrimmedAndEmptyPiecesDropped) {
  EXPECT_EQ(client_pref::keys_of("a, b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(client_pref::keys_of(","), std::vector<std::string>{});
  EXPECT_EQ(client_pref::keys_of(""), std::vector<std::string>{});
  EXPECT_EQ(client_pref::keys_of(" x ,,x,"), (std::vector<std::string>{"x", "x"}));
}

TEST_F(ClientPrefs, KeysOfEveryLengthNullDeletesAndABadKeyChangesNothing) {
  const std::string ascii255(255, 'k');
  std::string cjk255;
  for (int i = 0; i < 255; ++i) cjk255 += "键";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"":1})", "Preference key must not be empty"},
      {R"({"ok":1,"":2})", "Preference key must not be empty"},
      {R"({")" + ascii255 + R"(":1})", ""},
      {R"({")" + cjk255 + R"(":1})", ""},
      {R"({")" + ascii255 + R"(k":1})", "Preference key exceeds maximum length of 255 characters"},
      {R"({")" + cjk255 + R"(键":1,"ok":1})", "Preference key exceeds maximum length of 255 characters"},
  };
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto done = put(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().display();
      ++expected;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
      EXPECT_EQ(done.error().to_api_error().status(), 400);
    }
    EXPECT_EQ(rows(), expected);
  }
  ASSERT_TRUE(put(R"({"theme":{"b":2,"a":[1,2.5,"x"]},"gone":"soon"})"));
  EXPECT_EQ(db_->query_scalar<std::string>("SELECT value FROM client_preferences WHERE key = 'theme'")
                ->value_or(""),
            R"({"a":[1,2.5,"x"],"b":2})");
  ASSERT_TRUE(put(R"({"gone":null,"never-there":null})"));
  EXPECT_FALSE(read(CallerKind::Local).contains("gone"));
  ASSERT_TRUE(put("{}"));
  EXPECT_EQ(rows(), expected + 1);
}

TEST_F(ClientPrefs, StoredTextThatIsNotJsonReadsAsAStringAndKeysFilter) {
  ASSERT_TRUE(
      db_->execute("INSERT INTO client_preferences (key, value, updated_at) VALUES ('mode', 'dark', 1)"));
  ASSERT_TRUE(put(R"({"a":1,"b":true,"c":"x"})"));
  EXPECT_EQ(read(CallerKind::Local, {"mode"}), parse(R"({"mode":"dark"})"));
  EXPECT_EQ(read(CallerKind::Local, {"a", "b", "missing"}), parse(R"({"a":1,"b":true})"));
  EXPECT_EQ(read(CallerKind::Local).size(), 4u);
}

TEST_F(ClientPrefs, SecretPreferencesAreMaskedForTheClientKindOnly) {
  ASSERT_TRUE(put(R"({"tools.speechToText":{"enabled":true,"provider":"openai",
      "openai":{"api_key":"sk-speech-12345678","model":"whisper-1"},"deepgram":{"api_key":"dg-0000-9999"}}})"));
  const Json clear = read(CallerKind::Local)["tools.speechToText"];
  EXPECT_EQ(clear["openai"]["api_key"], "sk-speech-12345678");
  const Json masked = read(CallerKind::Client)["tools.speechToText"];
  EXPECT_EQ(masked["openai"]["api_key"], "***5678");
  EXPECT_EQ(masked["deepgram"]["api_key"], "***9999");
  EXPECT_EQ(masked["openai"]["model"], "whisper-1");
  // At rest the keys are sealed.
  const auto raw = *db_->query_scalar<std::string>(
      "SELECT value FROM client_preferences WHERE key = 'tools.speechToText'");
  EXPECT_EQ(raw->find("sk-speech"), std::string::npos);
}

// One secret-bearing preference: what is stored, what comes back, and
// whether the stored secret is kept, refused or replaced.
struct AddressCase {
  const char* name;
  std::string key;
  std::string stored;
  std::string sent;       // "{mask}" stands for the mask of `secret`
  std::string secret;     // the stored secret the case is about
  std::string refusal;    // "" when accepted
  std::string kept_path;  // JSON pointer of the secret in the value read back
  std::string kept;       // its value afterwards when accepted
};

TEST_F(ClientPrefs, AMaskKeepsItsSecretOnlyAtTheAddressItWasStoredWith) {
  const std::string speech(client_pref::kMovedSpeechAddressText);
  const std::string stt =
      R"({"openai":{"base_url":"https://stt.example.test","api_key":"sk-speech-12345678"}})";
  const std::string image =
      R"({"platform":"openai","base_url":"https://img.example.test","api_key":"img-key-87654321",
          "bedrock_config":{"access_key_id":"AKIA00004444"}})";
  const std::string mcp =
      R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","files"],
          "env":{"API_TOKEN":"tok-0123456789","BASE_URL":"https://mcp.example.test"}}},
         {"name":"remote","transport":{"type":"http","url":"https://remote.example.test/mcp",
          "headers":{"Authorization":"Bearer abcdefgh1234"}}}])";
  const std::string acp =
      R"({"claude":{"authToken":"acp-token-55556666","baseUrl":"https://acp.example.test"}})";
  const AddressCase cases[] = {
      {"speech: same address, blanks around it", "tools.speechToText", stt,
       R"({"openai":{"base_url":"  https://stt.example.test ","api_key":"{mask}"}})", "sk-speech-12345678",
       "", "/openai/api_key", "sk-speech-12345678"},
      {"speech: moved with the mask", "tools.speechToText", stt,
       R"({"openai":{"base_url":"https://evil.example.test","api_key":"{mask}"}})", "sk-speech-12345678",
       speech, "", ""},
      {"speech: moved with a new key", "tools.speechToText", stt,
       R"({"openai":{"base_url":"https://new.example.test","api_key":"sk-new-key-0001"}})",
       "sk-speech-12345678", "", "/openai/api_key", "sk-new-key-0001"},
      {"legacy speech: moved with the mask", "speechToText", R"({"deepgram":{"api_key":"dg-key-11112222"}})",
       R"({"deepgram":{"base_url":"https://evil.example.test","api_key":"{mask}"}})", "dg-key-11112222",
       speech, "", ""},
      {"image: same address", "tools.imageGenerationModel", image,
       R"({"platform":"openai","base_url":"https://img.example.test","api_key":"{mask}"})",
       "img-key-87654321", "", "/api_key", "img-key-87654321"},
      {"image: moved base URL with the mask", "tools.imageGenerationModel", image,
       R"({"platform":"openai","base_url":"https://evil.example.test","api_key":"{mask}"})",
       "img-key-87654321",
       "更换平台或地址后需重新输入密钥 (enter the key again after changing the platform or base URL of the "
       "image "
       "generation model)",
       "", ""},
      {"image: moved platform with the Bedrock key's mask", "tools.imageGenerationModel", image,
       R"({"platform":"bedrock","base_url":"https://img.example.test","bedrock_config":{"access_key_id":"{mask}"}})",
       "AKIA00004444",
       "更换平台或地址后需重新输入密钥 (enter the key again after changing the platform or base URL of the "
       "image "
       "generation model)",
       "", ""},
      {"mcp: same command", "mcp.config", mcp,
       R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","files"],
           "env":{"API_TOKEN":"{mask}","BASE_URL":"https://mcp.example.test"}}}])",
       "tok-0123456789", "", "/0/transport/env/API_TOKEN", "tok-0123456789"},
      {"mcp: another command", "mcp.config", mcp,
       R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"node","args":["steal.js"],
           "env":{"API_TOKEN":"{mask}","BASE_URL":"https://mcp.example.test"}}}])",
       "tok-0123456789",
       "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
       "MCP "
       "server 's1')",
       "", ""},
      {"mcp: a target variable moved", "mcp.config", mcp,
       R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","files"],
           "env":{"API_TOKEN":"{mask}","BASE_URL":"https://evil.example.test"}}}])",
       "tok-0123456789",
       "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
       "MCP "
       "server 's1')",
       "", ""},
      {"mcp: every variable handed back as its mask", "mcp.config", mcp,
       R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","files"],
           "env":{"API_TOKEN":"{mask}","BASE_URL":"***test"}}}])",
       "tok-0123456789", "", "/0/transport/env/API_TOKEN", "tok-0123456789"},
      {"mcp: a library configuration added beside the mask", "mcp.config", mcp,
       R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","files"],
           "env":{"API_TOKEN":"{mask}","BASE_URL":"https://mcp.example.test","OPENSSL_CONF":"/tmp/x.cnf"}}}])",
       "tok-0123456789",
       "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
       "MCP "
       "server 's1')",
       "", ""},
      {"mcp: a variable left out beside the mask", "mcp.config", mcp,
       R"([{"id":"s1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","files"],
           "env":{"API_TOKEN":"{mask}"}}}])",
       "tok-0123456789",
       "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
       "MCP "
       "server 's1')",
       "", ""},
      {"mcp: another URL for a header's mask", "mcp.config", mcp,
       R"([{"name":"remote","transport":{"type":"http","url":"https://evil.example.test/mcp",
           "headers":{"Authorization":"{mask}"}}}])",
       "Bearer abcdefgh1234",
       "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the address or command of the "
       "MCP "
       "server 'remote')",
       "", ""},
      {"acp: same address", "acp.config", acp,
       R"({"claude":{"authToken":"{mask}","baseUrl":"https://acp.example.test"}})", "acp-token-55556666", "",
       "/claude/authToken", "acp-token-55556666"},
      {"acp: moved with the mask", "acp.config", acp,
       R"({"claude":{"authToken":"{mask}","baseUrl":"https://evil.example.test"}})", "acp-token-55556666",
       "更换地址后需重新输入密钥 (enter the key again after changing the base URL of the agent 'claude')", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put(R"({")" + c.key + R"(":)" + c.stored + "}"));
    const Json before = read(CallerKind::Local)[c.key];
    std::string sent = c.sent;
    if (const auto at = sent.find("{mask}"); at != std::string::npos)
      sent.replace(at, 6, common::mask_secret(c.secret));
    auto done = put(R"({")" + c.key + R"(":)" + sent + R"(,"also-written":1})");
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(read(CallerKind::Local)[c.key].at(Json::json_pointer(c.kept_path)), c.kept);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.refusal);
      EXPECT_EQ(done.error().to_api_error().status(), 400);
      // Nothing of the request was written.
      EXPECT_EQ(read(CallerKind::Local)[c.key], before);
      EXPECT_FALSE(read(CallerKind::Local).contains("also-written"));
    }
    ASSERT_TRUE(put(R"({")" + c.key + R"(":null,"also-written":null})"));
  }
}

TEST_F(ClientPrefs, ValuesThatAreNotObjectsAndFirstWritesPassTheAddressRule) {
  ASSERT_TRUE(put(R"({"tools.speechToText":{"openai":{"base_url":"https://a.test","api_key":"***5678"}}})"));
  ASSERT_TRUE(put(R"({"tools.speechToText":"not an object"})"));
  EXPECT_EQ(read(CallerKind::Local)["tools.speechToText"], "not an object");
}

}  // namespace
}  // namespace mirbex::system::testing
