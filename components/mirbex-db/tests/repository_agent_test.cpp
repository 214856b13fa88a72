// The MCP server, provider, OAuth token and agent-side repositories on real
// database files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/startup.hpp"
#include "test_support.hpp"

namespace mirbex::db {
namespace {
using common::record::TriState;
using testing::key_of;
using testing::LogCapture;
using testing::run_to_end;
using testing::TempDir;

class AgentRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = init_database_staged(dir_.path / "mirbex-backend.db");
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
  }
  std::string text(const std::string& sql) {
    return db_->query_scalar<std::optional<std::string>>("SELECT CAST((" + sql + ") AS TEXT)")
        .value()
        .value_or(std::nullopt)
        .value_or("<null>");
  }
  std::int64_t count(const std::string& sql) {
    return db_->query_scalar<std::int64_t>(sql).value().value_or(-1);
  }

  const common::DataKey key_ = key_of(3);
  TempDir dir_;
  std::optional<Database> db_;
};

CreateMcpServerParams server(std::string name, std::string transport) {
  CreateMcpServerParams p;
  p.name = std::move(name);
  p.transport_type = "stdio";
  p.transport_config = std::move(transport);
  return p;
}

// ---- MCP servers ----

TEST_F(AgentRepos, McpSecretsAreSealedAtRestAndMasksHandedBackKeepThem) {
  SqliteMcpServerRepository repo(*db_, key_);
  auto p =
      server("s1", R"({"env":{"API_KEY":"sk-live-123456"},"headers":{"X":"hv-secret"},"command":"npx"})");
  p.original_json = R"({"env":{"API_KEY":"sk-live-123456"}})";
  auto created = run_to_end(repo.create(p)).value();
  EXPECT_TRUE(created.id.starts_with("mcp_"));
  EXPECT_EQ(created.transport_config, p.transport_config);  // as given
  EXPECT_EQ(created.last_test_status, "disconnected");
  const std::string at_rest = text("SELECT transport_config || original_json FROM mcp_servers");
  EXPECT_EQ(at_rest.find("sk-live"), std::string::npos);
  EXPECT_EQ(at_rest.find("hv-secret"), std::string::npos);

  // What a client is shown, handed back with one header changed.
  UpdateMcpServerParams update;
  update.transport_config = R"({"env":{"API_KEY":"***3456"},"headers":{"X":"new-header"},"command":"npx"})";
  update.original_json = TriState<std::string>(R"({"env":{"API_KEY":"***3456"}})");
  auto updated = run_to_end(repo.update(created.id, update)).value();
  EXPECT_EQ(updated.transport_config,
            R"({"command":"npx","env":{"API_KEY":"sk-live-123456"},"headers":{"X":"new-header"}})");
  EXPECT_EQ(updated.original_json, R"({"env":{"API_KEY":"sk-live-123456"}})");
  EXPECT_EQ(run_to_end(repo.find_by_id(created.id)).value()->transport_config, updated.transport_config);
  EXPECT_EQ(text("SELECT transport_config FROM mcp_servers").find("new-header"), std::string::npos);

  // The same rows read under another key: secrets empty, the read never fails.
  LogCapture log;
  SqliteMcpServerRepository wrong(*db_, key_of(4));
  auto unreadable = run_to_end(wrong.find_by_id(created.id)).value();
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->transport_config, R"({"command":"npx","env":{"API_KEY":""},"headers":{"X":""}})");
  EXPECT_EQ(unreadable->original_json, "");
  EXPECT_EQ(log.count("could not be decrypted"), 3);
}

TEST_F(AgentRepos, McpSoftDeleteConflictsAndBatches) {
  SqliteMcpServerRepository repo(*db_, std::nullopt);
  auto a = run_to_end(repo.create(server("a", "{}"))).value();
  auto b = run_to_end(repo.create(server("b", "not json"))).value();
  EXPECT_EQ(run_to_end(repo.find_by_id(b.id)).value()->transport_config, "not json");
  ASSERT_TRUE(run_to_end(repo.remove(a.id)));
  auto again = run_to_end(repo.remove(a.id));
  EXPECT_EQ(again.error().text(), "MCP server '" + a.id + "' not found");
  EXPECT_FALSE(run_to_end(repo.find_by_name("a")).value());
  auto deleted = run_to_end(repo.find_by_name_any("a")).value();
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->deleted_at);
  EXPECT_FALSE(deleted->enabled);
  EXPECT_EQ(run_to_end(repo.list()).value().size(), 1u);

  auto taken = run_to_end(repo.create(server("a", "{}")));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_conflict());
  EXPECT_EQ(taken.error().text(), "MCP server name 'a' already exists");

  auto listed = run_to_end(repo.list_by_ids_any({b.id, a.id, b.id, "x"})).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(listed[1].id, a.id);
  EXPECT_EQ(listed[2].id, b.id);

  UpdateMcpServerParams revive;
  revive.deleted_at = TriState<std::int64_t>::null();
  EXPECT_FALSE(run_to_end(repo.update(a.id, revive)).value().deleted_at);
  ASSERT_TRUE(run_to_end(repo.remove(a.id)));

  // The third item's name belongs to the deleted server: the first two stay written.
  auto batch =
      run_to_end(repo.batch_upsert({server("n1", "{}"), server("n1", R"({"x":1})"), server("a", "{}")}));
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().is_conflict());
  EXPECT_EQ(run_to_end(repo.find_by_name("n1")).value()->transport_config, R"({"x":1})");

  ASSERT_TRUE(run_to_end(repo.update_status(b.id, "connected", 77)));
  ASSERT_TRUE(run_to_end(repo.update_status(b.id, "error", std::nullopt)));
  EXPECT_EQ(run_to_end(repo.find_by_id(b.id)).value()->last_connected, 77);
  EXPECT_TRUE(run_to_end(repo.update_tools(a.id, std::nullopt)).error().is_not_found());
}

// ---- providers and OAuth tokens ----

TEST_F(AgentRepos, ProviderBedrockKeysSealedAndApiKeyKeptAsGiven) {
  SqliteProviderRepository repo(*db_, key_);
  CreateProviderParams p;
  p.id = "p1";
  p.platform = "bedrock";
  p.name = "B";
  p.api_key_encrypted = "opaque-api-key";
  p.models = "[]";
  p.capabilities = "[]";
  p.bedrock_config = R"({"access_key_id":"AKIAEXAMPLE","region":"us","secret_access_key":"wJalrSECRET"})";
  ASSERT_TRUE(run_to_end(repo.create(p)));
  EXPECT_EQ(text("SELECT bedrock_config FROM providers").find("wJalr"), std::string::npos);
  auto dup = run_to_end(repo.create(p));
  EXPECT_EQ(dup.error().text(), "Provider with id 'p1' already exists");
  p.id.reset();
  EXPECT_TRUE(run_to_end(repo.create(p)).value().id.starts_with("prov_"));

  UpdateProviderParams masked;
  masked.bedrock_config =
      TriState<std::string>(R"({"access_key_id":"***MPLE","region":"eu","secret_access_key":"***CRET"})");
  ASSERT_TRUE(run_to_end(repo.update("p1", masked)));
  EXPECT_EQ(run_to_end(repo.find_by_id("p1")).value()->bedrock_config,
            R"({"access_key_id":"AKIAEXAMPLE","region":"eu","secret_access_key":"wJalrSECRET"})");
  const std::string sealed = text("SELECT bedrock_config FROM providers WHERE id = 'p1'");
  UpdateProviderParams only_enabled;
  only_enabled.enabled = false;
  ASSERT_TRUE(run_to_end(repo.update("p1", only_enabled)));
  EXPECT_EQ(text("SELECT bedrock_config FROM providers WHERE id = 'p1'"), sealed);
  EXPECT_EQ(text("SELECT api_key_encrypted FROM providers WHERE id = 'p1'"), "opaque-api-key");

  ASSERT_TRUE(run_to_end(repo.remove("p1")));
  EXPECT_EQ(run_to_end(repo.remove("p1")).error().text(), "Provider 'p1' not found");
}

TEST_F(AgentRepos, OAuthTokenUnderAnotherKeyReadsAsAbsent) {
  SqliteOAuthTokenRepository repo(*db_, key_);
  UpsertOAuthTokenParams p{"https://mcp.example/a", "access-1", std::string("refresh-1"), "Bearer", 5};
  auto stored = run_to_end(repo.upsert(p)).value();
  EXPECT_EQ(stored.access_token, "access-1");
  EXPECT_TRUE(common::is_sealed(text("SELECT access_token FROM oauth_tokens")));
  p.refresh_token.reset();
  auto second = run_to_end(repo.upsert(p)).value();
  EXPECT_EQ(second.created_at, stored.created_at);
  EXPECT_FALSE(second.refresh_token);

  SqliteOAuthTokenRepository wrong(*db_, key_of(8));
  EXPECT_FALSE(run_to_end(wrong.get_by_url(p.server_url)).value());
  EXPECT_TRUE(run_to_end(wrong.list_authenticated_urls()).value().empty());
  EXPECT_EQ(run_to_end(repo.list_authenticated_urls()).value(), std::vector<std::string>{p.server_url});
  // The other key's upsert replaces the unreadable row.
  EXPECT_EQ(run_to_end(wrong.upsert(p)).value().access_token, "access-1");
  ASSERT_TRUE(run_to_end(repo.remove(p.server_url)));
  EXPECT_EQ(run_to_end(repo.remove(p.server_url)).error().text(),
            "OAuth token for 'https://mcp.example/a' not found");
}

// ---- the agent catalogue ----

TEST_F(AgentRepos, AgentEnvSealedMasksKeptAndAuthStateFlipsOnce) {
  SqliteAgentMetadataRepository repo(*db_, key_);
  UpsertAgentMetadataParams p;
  p.id = "custom-1";
  p.name = "Mine";
  p.agent_type = "acp";
  p.agent_source = "custom";
  p.backend = "custom";
  p.env = R"([{"name":"TOKEN","value":"tok-abcdef"}])";
  p.auth_methods = "[]";
  auto row = run_to_end(repo.upsert(p)).value();
  EXPECT_EQ(row.env, p.env);
  EXPECT_EQ(row.created_at, row.updated_at);
  const std::string sealed = text("SELECT env FROM agent_metadata WHERE id = 'custom-1'");
  EXPECT_EQ(sealed.find("tok-abcdef"), std::string::npos);

  p.env = R"([{"name":"TOKEN","value":"***cdef"}])";
  p.auth_methods.reset();
  auto again = run_to_end(repo.upsert(p)).value();
  EXPECT_EQ(again.env, R"([{"name":"TOKEN","value":"tok-abcdef"}])");
  EXPECT_EQ(text("SELECT env FROM agent_metadata WHERE id = 'custom-1'"), sealed);
  EXPECT_FALSE(again.auth_methods);

  UpdateLaunchConfigParams launch;
  launch.command = TriState<std::string>::null();
  EXPECT_FALSE(run_to_end(repo.update_launch_config("custom-1", launch)).value()->command);
  EXPECT_EQ(text("SELECT env FROM agent_metadata WHERE id = 'custom-1'"), sealed);
  EXPECT_FALSE(run_to_end(repo.update_launch_config("nope", launch)).value());

  ApplyHandshakeParams handshake;
  handshake.available_modes = TriState<std::string>(R"(["a"])");
  EXPECT_EQ(run_to_end(repo.apply_handshake("custom-1", handshake)).value()->available_modes, R"(["a"])");

  EXPECT_TRUE(run_to_end(repo.set_auth_failed("custom-1", true)).value());
  const std::string first_failure = text("SELECT auth_failed_at FROM agent_metadata WHERE id = 'custom-1'");
  EXPECT_FALSE(run_to_end(repo.set_auth_failed("custom-1", true)).value());
  EXPECT_EQ(text("SELECT auth_failed_at FROM agent_metadata WHERE id = 'custom-1'"), first_failure);
  EXPECT_TRUE(run_to_end(repo.set_auth_failed("custom-1", false)).value());
  EXPECT_FALSE(run_to_end(repo.set_auth_failed("custom-1", false)).value());

  EXPECT_FALSE(run_to_end(repo.find_builtin_by_backend("custom")).value());
  EXPECT_TRUE(run_to_end(repo.remove("custom-1")).value());
  EXPECT_FALSE(run_to_end(repo.remove("custom-1")).value());
}

// ---- ACP sessions, remote agents, token usage ----

TEST_F(AgentRepos, AcpSessionRuntimeState) {
  ASSERT_TRUE(db_->execute(
      "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
      "VALUES ('c1', 'system_default_user', 'n', 'acp', '{}', 'pending', 1, 1)"));
  SqliteAcpSessionRepository repo(*db_);
  auto row = run_to_end(repo.create({"c1", "claude", "builtin", "claude"})).value();
  EXPECT_EQ(row.session_status, "idle");
  EXPECT_EQ(row.session_config, "{}");
  auto dup = run_to_end(repo.create({"c1", "claude", "builtin", "claude"}));
  EXPECT_EQ(dup.error().text(), "acp_session row for conversation 'c1' already exists");
  EXPECT_EQ(run_to_end(repo.load_runtime_state("c1")).value(), PersistedSessionState{});

  SaveRuntimeStateParams save;
  save.current_mode_id = std::string("plan");
  save.current_model_id = std::string("m1");
  save.config_selections = std::string(R"({"b": 1, "a": null})");
  EXPECT_TRUE(run_to_end(repo.save_runtime_state("c1", save)).value());
  SaveRuntimeStateParams clear_model;
  clear_model.current_model_id = TriState<std::string>::null();
  clear_model.context_usage = std::string("null");
  EXPECT_TRUE(run_to_end(repo.save_runtime_state("c1", clear_model)).value());
  EXPECT_EQ(run_to_end(repo.load_runtime_state("c1")).value(),
            (PersistedSessionState{"plan", std::nullopt, R"({"a":null,"b":1})", "null"}));

  SaveRuntimeStateParams bad;
  bad.current_mode_id = std::string("other");
  bad.context_usage = std::string("{not json");
  auto refused = run_to_end(repo.save_runtime_state("c1", bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalid context_usage JSON: "));
  EXPECT_EQ(run_to_end(repo.load_runtime_state("c1")).value()->current_mode_id, "plan");
  ASSERT_TRUE(db_->execute("UPDATE acp_session SET session_config = '{\"runtime\":null}'"));
  EXPECT_EQ(run_to_end(repo.save_runtime_state("c1", save)).error().text(),
            "session_config.runtime is not a JSON object");
  ASSERT_TRUE(db_->execute("UPDATE acp_session SET session_config = 'not json'"));
  EXPECT_TRUE(run_to_end(repo.save_runtime_state("c1", save)).value());
  EXPECT_EQ(
      text("SELECT session_config FROM acp_session"),
      R"({"runtime":{"config_selections":{"a":null,"b":1},"current_mode_id":"plan","current_model_id":"m1"}})");
  EXPECT_TRUE(run_to_end(repo.save_runtime_state("none", SaveRuntimeStateParams{})).value());
  EXPECT_FALSE(run_to_end(repo.save_runtime_state("none", save)).value());
}

TEST_F(AgentRepos, RemoteAgentsKeepValuesAsGiven) {
  SqliteRemoteAgentRepository repo(*db_);
  CreateRemoteAgentParams p;
  p.name = "r";
  p.protocol = "acp";
  p.url = "wss://x";
  p.auth_type = "bearer";
  p.auth_token = "encrypted-by-caller";
  auto row = run_to_end(repo.create(p)).value();
  EXPECT_TRUE(row.id.starts_with("ra_"));
  EXPECT_EQ(row.status, "unknown");
  EXPECT_EQ(run_to_end(repo.find_by_id(row.id)).value(), row);
  ASSERT_TRUE(run_to_end(repo.update_status(row.id, "connected", 42)));
  ASSERT_TRUE(run_to_end(repo.update_status(row.id, "error", std::nullopt)));
  UpdateRemoteAgentParams clear;
  clear.auth_token = TriState<std::string>::null();
  auto updated = run_to_end(repo.update(row.id, clear)).value();
  EXPECT_FALSE(updated.auth_token);
  EXPECT_EQ(updated.last_connected_at, 42);
  EXPECT_EQ(run_to_end(repo.remove("nope")).error().text(), "Remote agent 'nope' not found");
}

TEST_F(AgentRepos, TokenUsageSummaryGroupsByProviderNameAndModel) {
  SqliteTokenUsageRepository repo(*db_);
  ASSERT_TRUE(
      db_->execute("INSERT INTO token_usage (conversation_id, provider_id, provider_name, model, "
                   "input_tokens, output_tokens, "
                   "cache_creation_tokens, cache_read_tokens, created_at) VALUES "
                   "('c', 'p2', 'A', 'm', 5, 0, 0, 0, 100), ('c', 'p1', 'A', 'm', 5, 5, 0, 0, 200), "
                   "('c', 'p3', 'a', 'm', 12, 0, 0, 100, 300)"));
  auto all = run_to_end(repo.summary(std::nullopt, std::nullopt)).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].provider_name, "A");
  EXPECT_EQ(all[0].provider_id, "p1");
  EXPECT_EQ(all[0].requests, 2);
  EXPECT_EQ(all[0].last_used_at, 200);
  EXPECT_EQ(run_to_end(repo.summary(200, 300)).value().size(), 2u);
  EXPECT_TRUE(run_to_end(repo.summary(400, std::nullopt)).value().empty());

  ASSERT_TRUE(run_to_end(repo.insert({"c", "p", "P", "m", 1, 1, 0, 0})));
  auto [page, total] = run_to_end(repo.list(1, 0)).value();
  EXPECT_EQ(total, 4);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].provider_name, "P");
  EXPECT_TRUE(run_to_end(repo.list(10, 10)).value().first.empty());
}

}  // namespace
}  // namespace mirbex::db
