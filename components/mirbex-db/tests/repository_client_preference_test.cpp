// The client preference repository on a real database file: plain values
// stored as given, secret slots sealed on write and opened on read, masks
// handed back keeping the stored secret, and every batch standing or falling
// whole (also under concurrent batches).

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::error_of;
using testing::key_of;
using testing::run_to_end;
using testing::value_of;

using PrefPairs = std::vector<std::pair<std::string, std::string>>;

const common::DataKey kPrefKey = key_of(3);
const common::DataKey kPrefOtherKey = key_of(4);

// The speech-to-text value with this OpenAI key, compact with sorted members
// (the form the repository writes back).
std::string speech_value(const std::string& api_key) {
  return R"({"deepgram":{"model":"nova"},"openai":{"api_key":")" + api_key + R"(","model":"whisper-1"}})";
}

// The string at `pointer` of a JSON text, or none.
std::optional<std::string> pref_slot(const std::string& text, const char* pointer) {
  auto doc = common::json::parse(text);
  if (!doc) return std::nullopt;
  const Json::json_pointer at(pointer);
  if (!doc->contains(at) || !doc->at(at).is_string()) return std::nullopt;
  return doc->at(at).get<std::string>();
}

class ClientPreferenceRepository : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_.emplace(*db_, kPrefKey);
  }

  // The value as stored (sealed slots sealed), or none without a row.
  std::optional<std::string> stored(const std::string& key) const {
    return text("SELECT value FROM client_preferences WHERE key = ?", key);
  }

  // The value as the repository returns it, or none without a row.
  std::optional<std::string> read(const SqliteClientPreferenceRepository& repo,
                                  const std::string& key) const {
    auto rows = value_of(repo.get_by_keys({key}));
    if (rows.size() != 1) return std::nullopt;
    return rows.front().value;
  }

  void save(const SqliteClientPreferenceRepository& repo, PrefPairs pairs) const {
    auto done = run_to_end(repo.upsert_batch(std::move(pairs)));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::optional<SqliteClientPreferenceRepository> repo_;
};

TEST_F(ClientPreferenceRepository, EmptyListsRunNoStatement) {
  // A closed pool fails every statement at once: the empty calls still succeed.
  db_->close();
  EXPECT_EQ(value_of(repo_->get_by_keys({})), std::vector<ClientPreference>{});
  EXPECT_TRUE(run_to_end(repo_->upsert_batch({})));
  EXPECT_TRUE(run_to_end(repo_->delete_keys({})));
  for (auto error :
       {error_of(run_to_end(repo_->get_by_keys({"a"}))),
        error_of(run_to_end(repo_->upsert_batch({{"a", "1"}}))),
        error_of(run_to_end(repo_->delete_keys({"a"}))), error_of(run_to_end(repo_->get_all()))}) {
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_query()) << error->to_string();
  }
}

TEST_F(ClientPreferenceRepository, PlainValuesAreStoredAsGivenAndListedByKey) {
  const std::string hostile = "x'); DROP TABLE client_preferences; --";
  save(*repo_, {{"theme", R"({ "dark": true })"}, {"language", "not json"}, {hostile, "'\"?"}});
  EXPECT_EQ(stored("theme"), R"({ "dark": true })");

  const auto all = value_of(repo_->get_all());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].key, "language");
  EXPECT_EQ(all[1].key, "theme");
  EXPECT_EQ(all[2], (ClientPreference{hostile, "'\"?", all[0].updated_at}));
  // One instant for the whole batch.
  EXPECT_GT(all[0].updated_at, 0);
  EXPECT_EQ(all[1].updated_at, all[0].updated_at);

  // Any order of keys, absent keys missing, rows in ascending key order.
  const auto some = value_of(repo_->get_by_keys({"theme", "absent", hostile, "language"}));
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].key, "language");
  EXPECT_EQ(some[1].key, "theme");
  EXPECT_EQ(some[2].key, hostile);

  // A second batch replaces the value and the time of a key, keeping one row.
  exec("UPDATE client_preferences SET updated_at = 1");
  save(*repo_, {{"theme", "light"}});
  EXPECT_EQ(count("SELECT count(*) FROM client_preferences WHERE key = 'theme'"), 1);
  EXPECT_EQ(stored("theme"), "light");
  EXPECT_GT(count("SELECT updated_at FROM client_preferences WHERE key = 'theme'"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM client_preferences WHERE key = 'language'"), 1);
}

TEST_F(ClientPreferenceRepository, DeleteRemovesTheListedKeysAndIgnoresAbsentOnes) {
  save(*repo_, {{"a", "1"}, {"b", "2"}, {"c'", "3"}});
  EXPECT_TRUE(run_to_end(repo_->delete_keys({"c'", "absent", "a"})));
  const auto left = value_of(repo_->get_all());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "b");
  EXPECT_TRUE(run_to_end(repo_->delete_keys({"absent"})));
  EXPECT_EQ(count("SELECT count(*) FROM client_preferences"), 1);
}

// Every secret-bearing key: the secret is stored sealed and read in the clear,
// and the value handed back with the secret's mask keeps the stored text.
struct PrefSecretCase {
  std::string key;
  std::string value;  // compact, sorted members, holding `secret`
  const char* pointer;
  std::string secret;
};

TEST_F(ClientPreferenceRepository, SecretSlotsAreSealedOpenedAndKeptWhenMasked) {
  const std::vector<PrefSecretCase> cases = {
      {"tools.speechToText", speech_value("sk-openai-12345678"), "/openai/api_key", "sk-openai-12345678"},
      {"speechToText", R"({"deepgram":{"api_key":"dg-abcdefgh"}})", "/deepgram/api_key", "dg-abcdefgh"},
      {"tools.imageGenerationModel", R"({"api_key":"img-0000","bedrock_config":{"region":"us"}})", "/api_key",
       "img-0000"},
      {"tools.imageGenerationModel",
       R"({"bedrock_config":{"region":"us","secret_access_key":"sak-99999999"}})",
       "/bedrock_config/secret_access_key", "sak-99999999"},
      {"tools.imageGenerationModel", R"({"bedrock_config":{"access_key_id":"AKIA-7777"}})",
       "/bedrock_config/access_key_id", "AKIA-7777"},
      {"mcp.config",
       R"([{"id":"s1","name":"files","transport":{"command":"npx","env":{"TOKEN":"tok-abcdef-9876"},"type":"stdio"}}])",
       "/0/transport/env/TOKEN", "tok-abcdef-9876"},
      {"mcp.config",
       R"([{"id":"s2","transport":{"headers":{"Authorization":"Bearer xyz-4321"},"type":"http","url":"http://127.0.0.1:9/mcp"}}])",
       "/0/transport/headers/Authorization", "Bearer xyz-4321"},
      {"acp.config", R"({"claude":{"authToken":"acp-token-5555","model":"m"}})", "/claude/authToken",
       "acp-token-5555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.pointer);
    save(*repo_, {{c.key, c.value}});
    const auto raw = stored(c.key).value_or("");
    EXPECT_EQ(raw.find(c.secret), std::string::npos);
    EXPECT_TRUE(common::is_sealed(pref_slot(raw, c.pointer).value_or("")));
    EXPECT_EQ(read(*repo_, c.key), c.value);

    // The mask handed back keeps the sealed text byte for byte; the time moves.
    exec("UPDATE client_preferences SET updated_at = 1");
    auto handed = common::json::parse(c.value).value();
    handed[Json::json_pointer(c.pointer)] = common::mask_secret(c.secret);
    save(*repo_, {{c.key, common::json::to_text(handed)}});
    EXPECT_EQ(stored(c.key), raw);
    EXPECT_GT(count("SELECT updated_at FROM client_preferences WHERE key = ?", c.key), 1);
    EXPECT_EQ(read(*repo_, c.key), c.value);
  }
}

TEST_F(ClientPreferenceRepository, NewSecretReplacesTheStoredOneAndMaskWithoutStoredSecretIsANewValue) {
  save(*repo_, {{"tools.speechToText", speech_value("first-secret-1111")}});
  save(*repo_, {{"tools.speechToText", speech_value("second-secret-2222")}});
  EXPECT_EQ(read(*repo_, "tools.speechToText"), speech_value("second-secret-2222"));
  // The mask of the first secret is no mask of the stored one: a new value.
  save(*repo_, {{"tools.speechToText", speech_value("***1111")}});
  EXPECT_TRUE(common::is_sealed(pref_slot(*stored("tools.speechToText"), "/openai/api_key").value_or("")));
  EXPECT_EQ(read(*repo_, "tools.speechToText"), speech_value("***1111"));
  // An empty value clears a readable stored secret.
  save(*repo_, {{"tools.speechToText", speech_value("")}});
  EXPECT_EQ(stored("tools.speechToText"), speech_value(""));
}

TEST_F(ClientPreferenceRepository, ValuesWithoutAChangedSlotAreStoredByteForByte) {
  const std::string spaced = R"({ "openai": { "model": "whisper-1" }, "b": 1 })";
  const std::string sealed_already =
      R"({ "openai": { "api_key": ")" + common::seal_secret("sk-8", kPrefKey).value() + R"(" } })";
  save(*repo_,
       {{"tools.speechToText", spaced}, {"mcp.config", "not json"}, {"speechToText", sealed_already}});
  EXPECT_EQ(stored("tools.speechToText"), spaced);
  EXPECT_EQ(read(*repo_, "tools.speechToText"), spaced);
  EXPECT_EQ(stored("mcp.config"), "not json");
  EXPECT_EQ(read(*repo_, "mcp.config"), "not json");
  // A slot already sealed is kept as it came; opened, the value is rewritten compact.
  EXPECT_EQ(stored("speechToText"), sealed_already);
  EXPECT_EQ(read(*repo_, "speechToText"), R"({"openai":{"api_key":"sk-8"}})");
  // A spaced value with a slot to seal is written back compact with sorted members.
  save(*repo_, {{"tools.speechToText", R"({ "openai": { "api_key": "sk-9" }, "b": 1 })"}});
  const auto raw = stored("tools.speechToText").value_or("");
  EXPECT_EQ(raw.rfind(R"({"b":1,"openai":{"api_key":"enc:v1:)", 0), 0u) << raw;
}

TEST_F(ClientPreferenceRepository, KeysDifferingOnlyInCaseCarryNoSecret) {
  const std::string value = speech_value("sk-visible-0000");
  save(*repo_, {{"Tools.SpeechToText", value}, {"MCP.CONFIG", R"([{"transport":{"env":{"A":"b"}}}])"}});
  EXPECT_EQ(stored("Tools.SpeechToText"), value);
  EXPECT_EQ(stored("MCP.CONFIG"), R"([{"transport":{"env":{"A":"b"}}}])");
  EXPECT_EQ(read(*repo_, "Tools.SpeechToText"), value);
}

TEST_F(ClientPreferenceRepository, AKeyTwiceInOneBatchComparesWithTheEarlierPairsWrite) {
  save(*repo_, {{"tools.speechToText", speech_value("batch-secret-4242")},
                {"theme", "dark"},
                {"tools.speechToText", speech_value(common::mask_secret("batch-secret-4242"))},
                {"theme", "light"}});
  EXPECT_EQ(read(*repo_, "tools.speechToText"), speech_value("batch-secret-4242"));
  EXPECT_EQ(stored("theme"), "light");
  EXPECT_EQ(count("SELECT count(*) FROM client_preferences"), 2);
}

TEST_F(ClientPreferenceRepository, UnreadableSecretReadsEmptyAndIsKeptWhenHandedBackEmpty) {
  const SqliteClientPreferenceRepository other(*db_, kPrefOtherKey);
  save(other, {{"speechToText", speech_value("other-key-secret-31")}, {"theme", "dark"}});
  const auto raw = stored("speechToText").value_or("");

  testing::LogCapture log;
  const auto all = value_of(repo_->get_all());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, speech_value(""));
  EXPECT_EQ(all[1].value, "dark");
  EXPECT_TRUE(log.contains("a stored secret could not be decrypted; it reads as empty"));
  EXPECT_EQ(log.text().find("other-key-secret-31"), std::string::npos);

  // Saved back as read (slot empty): the stored secret stays.
  save(*repo_, {{"speechToText", speech_value("")}});
  EXPECT_EQ(stored("speechToText"), raw);
  EXPECT_EQ(read(other, "speechToText"), speech_value("other-key-secret-31"));
  // A new value replaces it, sealed with this repository's key.
  save(*repo_, {{"speechToText", speech_value("fresh-secret-32")}});
  EXPECT_EQ(read(*repo_, "speechToText"), speech_value("fresh-secret-32"));
}

TEST_F(ClientPreferenceRepository, WithoutAKeyNothingIsSealedAndSealedSlotsReadEmpty) {
  const SqliteClientPreferenceRepository keyless(*db_, std::nullopt);
  save(keyless, {{"acp.config", R"({"claude":{"authToken":"plain-tok-1"}})"}});
  EXPECT_EQ(stored("acp.config"), R"({"claude":{"authToken":"plain-tok-1"}})");
  // Plain text stored earlier reads as it is with a key too.
  EXPECT_EQ(read(*repo_, "acp.config"), R"({"claude":{"authToken":"plain-tok-1"}})");

  save(*repo_, {{"acp.config", R"({"claude":{"authToken":"sealed-tok-2"}})"}});
  EXPECT_EQ(read(keyless, "acp.config"), R"({"claude":{"authToken":""}})");
}

// A repository that cannot open the stored secret (no key, another key) takes
// what has a mask's form for that secret's mask: the sealed secret stays. Any
// other value is a new secret.
TEST_F(ClientPreferenceRepository, MaskHandedBackNeverReplacesASecretTheRepositoryCannotOpen) {
  const std::string secret = "sealed-secret-7788";
  struct Case {
    const char* name;
    std::optional<common::DataKey> key;
    std::string handed_back;
    bool kept;
  };
  const Case cases[] = {
      {"no key, the secret's mask", std::nullopt, common::mask_secret(secret), true},
      {"no key, another secret's mask", std::nullopt, "***wxyz", true},
      {"no key, the short mask", std::nullopt, "***", true},
      {"no key, a new secret", std::nullopt, "typed-anew-1234", false},
      {"no key, longer than a mask", std::nullopt, "***12345", false},
      {"another key, the secret's mask", kPrefOtherKey, common::mask_secret(secret), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(*repo_, {{"tools.speechToText", speech_value(secret)}});
    const auto sealed = stored("tools.speechToText");
    const SqliteClientPreferenceRepository other(*db_, c.key);
    save(other, {{"tools.speechToText", speech_value(c.handed_back)}});
    if (c.kept) {
      EXPECT_EQ(stored("tools.speechToText"), sealed);
      EXPECT_EQ(read(*repo_, "tools.speechToText"), speech_value(secret));
    } else {
      EXPECT_EQ(read(other, "tools.speechToText"), speech_value(c.handed_back));
    }
  }
}

TEST_F(ClientPreferenceRepository, AFailureMidwayStoresNoPairOfTheBatch) {
  save(*repo_, {{"theme", "dark"}, {"tools.speechToText", speech_value("kept-secret-0001")}});
  const auto before = value_of(repo_->get_all());
  exec(
      "CREATE TRIGGER refuse_pref BEFORE INSERT ON client_preferences WHEN NEW.key = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto failed = run_to_end(repo_->upsert_batch({{"theme", "light"},
                                                      {"tools.speechToText", speech_value("new-secret-0002")},
                                                      {"added", "x"},
                                                      {"refused", "y"},
                                                      {"after", "z"}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_query()) << failed.error().to_string();
  EXPECT_EQ(value_of(repo_->get_all()), before);
}

TEST_F(ClientPreferenceRepository, ConcurrentBatchesEachStandOrFallWhole) {
  constexpr int kWriters = 8;
  std::latch start(kWriters);
  std::vector<char> succeeded(kWriters, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      start.arrive_and_wait();
      auto done =
          run_to_end(repo_->upsert_batch({{"owner", n},
                                          {"tools.speechToText", speech_value("writer-secret-" + n)},
                                          {"acp.config", R"({"a":{"authToken":"token-)" + n + R"("}})"},
                                          {"echo", n}}));
      // A failure is an overlap refused by the database, never half a batch.
      if (!done) {
        EXPECT_TRUE(done.error().is_query()) << done.error().to_string();
      }
      succeeded[i] = done.has_value();
    });
  }
  for (auto& t : threads) t.join();

  const auto owner = stored("owner");
  ASSERT_TRUE(owner);
  const int winner = std::stoi(*owner);
  EXPECT_TRUE(succeeded[winner]);
  EXPECT_EQ(stored("echo"), *owner);
  EXPECT_EQ(read(*repo_, "tools.speechToText"), speech_value("writer-secret-" + *owner));
  EXPECT_EQ(read(*repo_, "acp.config"), R"({"a":{"authToken":"token-)" + *owner + R"("}})");
}

}  // namespace
}  // namespace mirbex::db
