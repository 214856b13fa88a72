// Sealing before writes, opening after reads, and the start-up pass over a
// real database file.

#include "mirbex/db/repository/secret_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/crypto.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/seal_legacy_secrets.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using testing::key_of;
using testing::LogCapture;
using testing::run_to_end;
using testing::TempDir;

const common::DataKey kKey = key_of(7);
const common::DataKey kOtherKey = key_of(9);

// Every slot string of a stored value is sealed (or empty).
bool all_sealed(const std::string& text, SecretShape shape) {
  auto doc = common::json::parse(text);
  if (!doc) return false;
  bool ok = true;
  const SecretVisitor check = [&ok](std::string_view, std::string_view,
                                    std::string& v) -> std::expected<bool, common::CryptoError> {
    ok = ok && (v.empty() || common::is_sealed(v));
    return false;
  };
  (void)visit_secrets(*doc, shape, check);
  return ok;
}

TEST(SecretFields, SealedOnWriteOpenedOnReadAndMasksKeepTheStoredSecret) {
  const std::string plain = R"({"env":{"A":"alpha-secret","B":"beta-secret","N":3},"command":"npx"})";
  const auto stored = seal_json(plain, SecretShape::McpTransport, kKey, std::nullopt).value();
  EXPECT_EQ(stored.find("alpha-secret"), std::string::npos);
  EXPECT_TRUE(all_sealed(stored, SecretShape::McpTransport));
  const RowRef row{"mcp_servers", "s-open"};
  EXPECT_EQ(open_json(stored, SecretShape::McpTransport, kKey, row),
            common::json::to_text(common::json::parse(plain).value()));

  // The client hands back A masked and B changed: A keeps its sealed text byte for byte.
  const std::string handed = R"({"env":{"A":"***cret","B":"new-beta","N":3},"command":"npx"})";
  const auto rewritten = seal_json(handed, SecretShape::McpTransport, kKey, stored).value();
  const auto before = common::json::parse(stored).value();
  const auto after = common::json::parse(rewritten).value();
  EXPECT_EQ(after["env"]["A"], before["env"]["A"]);
  EXPECT_NE(after["env"]["B"], before["env"]["B"]);
  EXPECT_EQ(open_json(rewritten, SecretShape::McpTransport, kKey, row),
            R"({"command":"npx","env":{"A":"alpha-secret","B":"new-beta","N":3}})");

  // A value whose slots are all sealed already is written back byte for byte.
  EXPECT_EQ(seal_json(stored, SecretShape::McpTransport, kKey, stored).value(), stored);
  // A text that is not JSON passes unchanged both ways.
  EXPECT_EQ(seal_json("not json", SecretShape::McpTransport, kKey, std::nullopt).value(), "not json");
  EXPECT_EQ(open_json("not json", SecretShape::McpTransport, kKey, row), "not json");
}

TEST(SecretFields, WrongKeyReadsEmptyWarnsOnceAndKeepsTheSecretOnWrite) {
  LogCapture log;
  const std::string id = common::generate_id();
  const auto stored =
      seal_json(R"([{"name":"TOKEN","value":"t0ps3cret"}])", SecretShape::AgentEnv, kKey, std::nullopt)
          .value();
  const RowRef row{"agent_metadata", id};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(open_json(stored, SecretShape::AgentEnv, kOtherKey, row), R"([{"name":"TOKEN","value":""}])");
  EXPECT_EQ(log.count("a stored secret could not be decrypted; it reads as empty"), 1);
  EXPECT_EQ(log.text().find("t0ps3cret"), std::string::npos);

  // The client saw an empty value and hands it back: the unreadable secret is kept, not erased.
  const auto kept =
      seal_json(R"([{"name":"TOKEN","value":""}])", SecretShape::AgentEnv, kOtherKey, stored).value();
  EXPECT_EQ(open_json(kept, SecretShape::AgentEnv, kKey, row), R"([{"name":"TOKEN","value":"t0ps3cret"}])");

  // Without a key nothing is sealed and a sealed value reads as empty.
  EXPECT_EQ(seal_text("plain", std::nullopt, std::nullopt).value(), "plain");
  EXPECT_EQ(open_one(*seal_text("x", kKey, std::nullopt), std::nullopt, row, "f"), "");
}

TEST(SecretFields, TextSlots) {
  const RowRef token_row{"oauth_tokens", "https://user:pw@mcp.example:8443/path?q=1"};
  EXPECT_EQ(token_row.log_id(), "https://mcp.example:8443");
  LogCapture log;
  const auto sealed = seal_text("access-123", kKey, std::nullopt).value();
  EXPECT_TRUE(common::is_sealed(sealed));
  EXPECT_EQ(open_text_or_none(sealed, kKey, token_row, "access_token"), "access-123");
  EXPECT_EQ(open_text_or_none(sealed, kOtherKey, token_row, "access_token"), std::nullopt);
  EXPECT_NE(log.text().find("id=https://mcp.example:8443"), std::string::npos);
  EXPECT_EQ(open_text_or_none("legacy-plain", kKey, token_row, "refresh_token"), "legacy-plain");
  // An empty value keeps an unreadable stored secret, and clears a readable one.
  EXPECT_EQ(seal_text("", kOtherKey, sealed).value(), sealed);
  EXPECT_EQ(seal_text("", kKey, sealed).value(), "");
  // A value of a mask's form keeps an unreadable stored secret (with or
  // without a key); with the stored secret readable it is a new value.
  EXPECT_EQ(seal_text("***-123", kOtherKey, sealed).value(), sealed);
  EXPECT_EQ(seal_text("***", std::nullopt, sealed).value(), sealed);
  EXPECT_EQ(open_text_or_none(seal_text("***-123", kKey, sealed).value(), kKey, token_row, "access_token"),
            "***-123");
  EXPECT_EQ(seal_text("access-456", std::nullopt, sealed).value(), "access-456");
  // The masked whole original_json keeps the stored text.
  const auto original = seal_original_json(R"({"env":{"K":"v"}})", kKey, std::nullopt).value();
  EXPECT_EQ(seal_original_json("***v\"}}", kKey, original).value(), original);
}

TEST(SecretFields, WarnedSlotsHoldAtMost1024) {
  WarnedSlots slots;
  for (int i = 0; i < 1024; ++i) EXPECT_TRUE(slots.first_report("t", std::to_string(i), "f"));
  EXPECT_FALSE(slots.first_report("t", "0", "f"));
  EXPECT_FALSE(slots.first_report("t", "1024", "f"));  // full: never new again
}

// ---- the start-up pass ----

class LegacySealing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = init_database_staged(dir_.path / "mirbex-backend.db");
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(db_->with_connection([&](Connection& c) { return c.execute_script(sql); }));
  }
  std::string text(const std::string& sql) {
    return db_->query_scalar<std::optional<std::string>>("SELECT CAST((" + sql + ") AS TEXT)")
        .value()
        .value_or(std::nullopt)
        .value_or("<null>");
  }

  void seed_plaintext() {
    exec(
        R"(INSERT INTO mcp_servers (id, name, enabled, transport_type, transport_config, last_test_status, builtin, deleted_at, created_at, updated_at, original_json)
            VALUES ('m1', 'deleted', 0, 'stdio', '{"env":{"A":"plain-a","B":""}}', 'disconnected', 0, 5, 1, 1, 'orig-plain');
            INSERT INTO client_preferences (key, value, updated_at) VALUES ('mcp.config', 'not json', 1);
            INSERT INTO client_preferences (key, value, updated_at) VALUES ('acp.config', '{"claude":{"authToken":"tok"}}', 1);
            INSERT INTO oauth_tokens (server_url, access_token, refresh_token, token_type, created_at, updated_at)
              VALUES ('https://a', 'acc', NULL, 'Bearer', 1, 1);
            INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, capabilities, bedrock_config, is_full_url, created_at, updated_at)
              VALUES ('p1', 'bedrock', 'P', '', 'enc-api', '[]', 1, '[]', '{"access_key_id":"AK","secret_access_key":"SK"}', 0, 1, 1);)");
  }

  TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(LegacySealing, SealsEveryPlaintextSlotOnceAndOnlyTheSecretColumns) {
  seed_plaintext();
  const auto counts = run_to_end(seal_legacy_secrets(*db_, kKey));
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(*counts, (SealedSecretCounts{1, 0, 1, 1, 1}));
  EXPECT_TRUE(all_sealed(text("SELECT transport_config FROM mcp_servers"), SecretShape::McpTransport));
  EXPECT_TRUE(common::is_sealed(text("SELECT original_json FROM mcp_servers")));
  EXPECT_EQ(text("SELECT value FROM client_preferences WHERE key = 'mcp.config'"), "not json");
  EXPECT_TRUE(all_sealed(text("SELECT value FROM client_preferences WHERE key = 'acp.config'"),
                         SecretShape::AcpConfig));
  EXPECT_TRUE(common::is_sealed(text("SELECT access_token FROM oauth_tokens")));
  EXPECT_EQ(text("SELECT refresh_token FROM oauth_tokens"), "<null>");
  EXPECT_TRUE(all_sealed(text("SELECT bedrock_config FROM providers"), SecretShape::BedrockConfig));
  EXPECT_EQ(text("SELECT api_key_encrypted FROM providers"), "enc-api");
  EXPECT_EQ(db_->query_scalar<std::int64_t>("SELECT updated_at FROM mcp_servers")->value(), 1);
  EXPECT_EQ(open_json(text("SELECT transport_config FROM mcp_servers"), SecretShape::McpTransport, kKey,
                      RowRef{"mcp_servers", "m1"}),
            R"({"env":{"A":"plain-a","B":""}})");

  const auto again = run_to_end(seal_legacy_secrets(*db_, kKey));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, SealedSecretCounts{});
}

TEST_F(LegacySealing, AFailureOnTheLastTableLeavesEveryTableUnchanged) {
  seed_plaintext();
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON providers BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto counts = run_to_end(seal_legacy_secrets(*db_, kKey));
  ASSERT_FALSE(counts);
  EXPECT_TRUE(counts.error().is_query());
  EXPECT_EQ(text("SELECT transport_config FROM mcp_servers"), R"({"env":{"A":"plain-a","B":""}})");
  EXPECT_EQ(text("SELECT original_json FROM mcp_servers"), "orig-plain");
  EXPECT_EQ(text("SELECT access_token FROM oauth_tokens"), "acc");
  EXPECT_EQ(text("SELECT value FROM client_preferences WHERE key = 'acp.config'"),
            R"({"claude":{"authToken":"tok"}})");
}

}  // namespace
}  // namespace mirbex::db
