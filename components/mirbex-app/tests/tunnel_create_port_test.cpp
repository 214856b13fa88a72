// What phones are offered and what they may create from it, over the real
// assistant and provider services: the built-in assistants, one provider's
// models under opaque ids and a real allow-list. Bad input of every kind is
// answered with the port's code and stores nothing.

#include <gtest/gtest.h>

#include "mirbex/assistant/builtin.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/system/provider.hpp"
#include "mirbex/tunnel/remote/catalog.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "adapters/tunnel/catalog.hpp"
#include "tunnel_ports_fixture.hpp"
#include "workspace_paths.hpp"

namespace mirbex::app::tunnel_adapters::testing {
namespace {

using mirbex::tunnel::remote::PortError;

// Every byte is the same, so two fills give two different keys: 3 stands for this installation's
// data key and 4 for a foreign one.
common::DataKey key_of(std::uint8_t fill) {
  common::DataKey key{};
  key.fill(fill);
  return key;
}

// Builds the provider and assistant services over one database and hands them to the ports through
// parts. Each test then asks the ports, and where it needs another state it changes the rows by
// SQL or edits parts itself.
class TunnelCreatePort : public PortsFixture {
 protected:
  void SetUp() override {
    // Comes first, since all that follows builds on members the base class supplies, such as
    // database, deps and parts.
    PortsFixture::SetUp();
    // One data key serves the repositories, the services and the model key below. An id made under
    // another key therefore doesn't match any model listed here.
    const common::DataKey data_key = key_of(3);
    auto provider_rows = std::make_shared<db::SqliteProviderRepository>(*database, data_key);
    providers = std::make_shared<system::ProviderService>(provider_rows, data_key);
    api_types::provider::CreateProviderRequest provider;
    provider.id = "p1";
    provider.platform = "openai";
    provider.name = "Provider One";
    provider.base_url = "http://127.0.0.1:9";
    provider.api_key = api_types::SecretText("sk-test");
    // These two names are what the tests count on: an unnarrowed list has two entries, and a
    // policy can pick "model-b" out of them.
    provider.models = {"model-a", "model-b"};
    auto made = run(providers->create(provider));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built fixture.
    ASSERT_TRUE(made);

    auto registry = std::make_shared<const assistant::BuiltinAssistantRegistry>(
        assistant::BuiltinAssistantRegistry::load_embedded());
    auto assistant_deps = assistant::AssistantServiceDeps::over_sqlite(*database, data_key, registry);
    assistant::AssistantServiceOptions options;
    options.executor = rt.executor();
    assistants = std::make_shared<assistant::AssistantService>(*database, std::move(assistant_deps), work_dir,
                                                               std::move(options));
    // Awaited before any port is asked, because the tests take their assistants from offered() and
    // index into the result.
    auto booted = run(assistants->bootstrap_assistant_storage());
    ASSERT_TRUE(booted);

    auto definitions = std::make_shared<db::SqliteAssistantDefinitionRepository>(*database);
    auto preferences = std::make_shared<db::SqliteAssistantPreferenceRepository>(*database);
    auto installs = std::make_shared<db::SqliteMarketInstallRepository>(*database);
    // The definition, preference and install repositories set here are the same objects that go
    // into parts further down, so service and ports share them. deps is completed before
    // rebuild_service() is called.
    deps.assistant_definition_repo = definitions;
    deps.assistant_state_repo = std::make_shared<db::SqliteAssistantOverlayRepository>(*database);
    deps.assistant_preference_repo = preferences;
    deps.market_install_repo = installs;
    rebuild_service();

    // The allow-list gets one entry, the directory code/app under the tree's home. Its id is kept
    // for request(), and one test later renames this very directory.
    list = std::make_shared<mirbex::tunnel::WorkspaceAllowList>(tunnel_repo, tree.guards());
    auto added = run(list->add((tree.home / "code" / "app").string()));
    ASSERT_TRUE(added);
    workspace_id = added->item.id;

    parts.assistants = assistants;
    parts.assistant_definitions = definitions;
    parts.assistant_preferences = preferences;
    parts.market_installs = installs;
    parts.providers = providers;
    // Derived from the fixture's data key, which lets a test reckon a foreign id for the same
    // model simply by starting from another fill.
    parts.model_key = catalog::ModelKey::from_data_key(data_key);
    parts.workspaces = list;
    parts.work_dir = tree.work;
  }

  // Returns an empty list after a failure, as a value-returning helper can only use EXPECT.
  // Callers must therefore assert the size before they index into it.
  std::vector<Offered> offered() {
    auto all = run(ports().offered_assistants(std::nullopt));
    EXPECT_TRUE(all);
    return all ? *all : std::vector<Offered>{};
  }

  // Fills in the fixture's listed workspace each time, so a test for another workspace has to
  // overwrite the field afterwards. Without a text the request asks for no first message.
  mirbex::tunnel::remote::CreateRequest request(const std::string& assistant, const std::string& model,
                                                std::optional<std::string> text = std::nullopt) {
    mirbex::tunnel::remote::CreateRequest out;
    out.assistant_id = assistant;
    out.workspace_id = workspace_id;
    out.model_id = model;
    out.text = std::move(text);
    return out;
  }

  // Counts what is visible to kUser on one page of at most 100, which is ample for tests that
  // expect none or one. A failed query also returns 0, but has marked the test as failed by then.
  std::size_t conversations() {
    auto page = run(rows->list_remote_visible(kUser, std::nullopt, 100));
    EXPECT_TRUE(page);
    return page ? page->items.size() : 0;
  }

  // Adds an install row that ties the assistant's key to a marketplace item. The tests use it in
  // two ways: status 'revoked' without a pending update, and status 'active' with one. Either must
  // take the assistant out of reach.
  void withdraw(const std::string& key, const std::string& status, bool pending_update) {
    const std::string sql =
        "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
        "tier, "
        "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
        "updated_at, status, pending_update) VALUES ('assistant', '" +
        key + "', '" + key + "', '1.0.0', 'x', 1, 'official', 'a', 'A', 1, 1, 1, 1, 1, '" + status + "', " +
        (pending_update ? "1" : "0") + ")";
    ASSERT_TRUE(database->execute(sql));
  }

  mirbex::tunnel::testing::WorkspaceTree tree;
  std::shared_ptr<system::ProviderService> providers;
  std::shared_ptr<assistant::AssistantService> assistants;
  std::shared_ptr<mirbex::tunnel::WorkspaceAllowList> list;
  // Set in SetUp from the entry's id and read by request().
  std::string workspace_id;
};

TEST_F(TunnelCreatePort, OffersTheBuiltInAssistantsAndTheModelsUnderOpaqueIds) {
  const auto all = offered();
  ASSERT_FALSE(all.empty());
  // Compares neighbours only, which is enough to prove the whole order. Equal sort orders are
  // allowed.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].sort_order, all[i].sort_order);
  auto models = run(ports().listed_models(std::nullopt));
  ASSERT_TRUE(models);
  ASSERT_EQ(models->models.size(), 2u);
  for (const auto& model : models->models) {
    EXPECT_EQ(model.id.size(), catalog::kModelIdLength);
    EXPECT_EQ(model.id.substr(0, 2), "m_");
    EXPECT_EQ(model.provider_id, "p1");
  }
  EXPECT_NE(models->models[0].id, models->models[1].id);
  // An unknown assistant is an error, not a reason to fall back to the whole list.
  EXPECT_EQ(run(ports().listed_models(std::string("no-such-assistant"))).error(), PortError::NotFound);
}

// The catalog as phones get it: the offered assistants and the listed models
// as records, in the same order, with the preselected model.
TEST_F(TunnelCreatePort, TheCatalogPortGivesTheListsAsRecords) {
  const auto all = offered();
  ASSERT_GE(all.size(), 1u);
  auto assistants = run(ports().assistants(std::nullopt));
  ASSERT_TRUE(assistants);
  ASSERT_EQ(assistants->size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The description is passed as a view into all[i], which outlives the record's use here.
    const auto expected = mirbex::tunnel::remote::catalog::Assistant::make(
        all[i].remote_id, all[i].name,
        all[i].description ? std::optional<std::string_view>(*all[i].description) : std::nullopt);
    // Comparing the JSON covers every field the records write out in a single check.
    EXPECT_EQ((*assistants)[i].to_json(), expected.to_json()) << i;
  }

  ASSERT_TRUE(
      database->execute("UPDATE assistant_definitions SET default_model_mode = 'fixed', "
                        "default_model_value = 'model-b' WHERE assistant_key = '" +
                        all[0].key + "'"));
  // Both lists are fetched after the update, so they are compared over the same stored state.
  auto listed = run(ports().listed_models(std::nullopt));
  ASSERT_TRUE(listed);
  auto models = run(ports().models(std::nullopt));
  ASSERT_TRUE(models);
  ASSERT_EQ(models->models.size(), listed->models.size());
  for (std::size_t i = 0; i < listed->models.size(); ++i) {
    EXPECT_EQ(models->models[i].id, listed->models[i].id);
    EXPECT_EQ(models->models[i].name, listed->models[i].model_name);
    EXPECT_EQ(models->models[i].provider_name, "Provider One");
  }
  // Asked without an assistant, the list ignores the policy just stored: both models are there and
  // none is preselected.
  EXPECT_FALSE(models->default_id);
  // With the assistant named, its fixed policy cuts the two models down to "model-b", which is
  // then also the default.
  auto narrowed = run(ports().models(all[0].remote_id));
  ASSERT_TRUE(narrowed);
  ASSERT_EQ(narrowed->models.size(), 1u);
  EXPECT_EQ(narrowed->models[0].name, "model-b");
  EXPECT_EQ(narrowed->default_id, narrowed->models[0].id);
  EXPECT_EQ(run(ports().models(std::string("no-such-assistant"))).error(), PortError::NotFound);
}

TEST_F(TunnelCreatePort, BadInputIsAnsweredWithTheCodeAndStoresNothing) {
  const auto all = offered();
  // Three are needed: the first stays usable, the second gets revoked and the third gets a pending
  // update.
  ASSERT_GE(all.size(), 3u);
  const std::string assistant = all[0].remote_id;
  auto models = run(ports().listed_models(assistant));
  ASSERT_TRUE(models);
  ASSERT_FALSE(models->models.empty());
  const std::string model = models->models[0].id;
  // The same provider and model under another installation's data key.
  const std::string foreign =
      catalog::ModelKey::from_data_key(key_of(4))->model_id("p1", models->models[0].model_name);
  // Withdrawn only after offered() has run, because the cases need the ids these assistants had
  // while they were offered.
  withdraw(all[1].key, "revoked", false);
  withdraw(all[2].key, "active", true);

  struct Case {
    const char* what;
    mirbex::tunnel::remote::CreateRequest request;
  };
  // Each case spoils one field and keeps the others valid, so the refusal can be put down to that
  // field alone.
  std::vector<Case> cases = {
      {"unknown assistant", request("no-such-assistant", model)},
      {"assistant revoked by the marketplace", request(all[1].remote_id, model)},
      {"assistant with a pending update", request(all[2].remote_id, model)},
      {"unknown model", request(assistant, "m_AAAAAAAAAAAAAAAAAAAA")},
      {"model id of another data key", request(assistant, foreign)},
  };
  // Built apart from the others because request() has no parameter for the workspace.
  Case unlisted{"workspace not on the list", request(assistant, model)};
  unlisted.request.workspace_id = "no-such-workspace";
  cases.push_back(unlisted);
  for (auto& c : cases) {
    auto answer = run(ports().claim_create(c.request, claim(9)));
    ASSERT_FALSE(answer) << c.what;
    // All cases get the same code, so a phone can't tell a revoked assistant from one that never
    // existed.
    EXPECT_EQ(answer.error(), PortError::NotFound) << c.what;
  }
  // No allow-list handed over.
  parts.workspaces = nullptr;
  // Drops the adapters built with the old parts, so that the next ports() call doesn't answer with
  // the allow-list it had before.
  adapters.reset();
  auto without = run(ports().claim_create(request(assistant, model), claim(9)));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), PortError::NotFound);
  // Counted once at the end: six refused cases and the one without an allow-list must together
  // leave nothing behind.
  EXPECT_EQ(conversations(), 0u);
}

TEST_F(TunnelCreatePort, ACreateIsWrittenAtItsCommitWithItsFirstTurn) {
  const auto all = offered();
  ASSERT_FALSE(all.empty());
  auto models = run(ports().listed_models(all[0].remote_id));
  ASSERT_TRUE(models);
  ASSERT_FALSE(models->models.empty());
  // Kept in a variable because its state and its key are examined after the create has run.
  auto commit = claim(9);
  auto claimed = run(ports().claim_create(request(all[0].remote_id, models->models[0].id, "hello"), commit));
  ASSERT_TRUE(claimed) << static_cast<int>(claimed.error());
  EXPECT_EQ(claimed->answer.session.id, claimed->session_id);
  // The ids of the first message and its turn are already in the answer at claim time, although no
  // conversation is stored yet.
  ASSERT_TRUE(claimed->answer.message_id);
  ASSERT_TRUE(claimed->answer.turn_id);
  // Nothing is written before the commit.
  EXPECT_EQ(conversations(), 0u);
  // The claim only prepares the create; running the commit it carries is what writes the
  // conversation. It is moved out, so it can be run once.
  auto committed = run(std::move(claimed->commit));
  ASSERT_TRUE(committed);
  EXPECT_EQ(commit.state(), mirbex::tunnel::rpc::Commit::kSettled);
  EXPECT_EQ(conversations(), 1u);
  EXPECT_TRUE(parts.told->contains(claimed->session_id));
  EXPECT_TRUE(wait_free(claimed->session_id));
  // Beginning the settled key again yields a replay, so a repeated request is recognised and not
  // taken for a new one.
  auto again = run(idem->begin(commit.key()));
  EXPECT_EQ(again.kind, mirbex::tunnel::rpc::Begun::Kind::Replay);
}

// An assistant's model policy narrows or preselects what is listed for it.
TEST_F(TunnelCreatePort, TheAssistantsModelPolicyNarrowsOrPreselects) {
  const auto all = offered();
  ASSERT_GE(all.size(), 2u);
  // The SQL below finds assistants by key, whereas the ports are asked with remote_id, so both are
  // needed from the same entry.
  const std::string fixed = all[0].key;
  const std::string automatic = all[1].key;
  ASSERT_TRUE(
      database->execute("UPDATE assistant_definitions SET default_model_mode = 'fixed', "
                        "default_model_value = 'model-b' WHERE assistant_key = '" +
                        fixed + "'"));
  ASSERT_TRUE(
      database->execute("UPDATE assistant_definitions SET default_model_mode = 'auto' "
                        "WHERE assistant_key = '" +
                        automatic + "'"));
  auto narrowed = run(ports().listed_models(all[0].remote_id));
  ASSERT_TRUE(narrowed);
  ASSERT_EQ(narrowed->models.size(), 1u);
  EXPECT_EQ(narrowed->models[0].model_name, "model-b");
  EXPECT_EQ(narrowed->default_id, narrowed->models[0].id);

  // Fixed on a model nobody offers: nothing to choose.
  ASSERT_TRUE(
      database->execute("UPDATE assistant_definitions SET default_model_value = 'gone' "
                        "WHERE assistant_key = '" +
                        fixed + "'"));
  // A policy that matches nothing is still a successful answer, with an empty list and no default,
  // unlike the NotFound for an unknown assistant.
  auto empty = run(ports().listed_models(all[0].remote_id));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->models.empty());
  EXPECT_FALSE(empty->default_id);

  // Auto: the last model used, while it is still offered.
  auto whole = run(ports().listed_models(all[1].remote_id));
  // The state before any last model is stored: 'auto' lists both models and preselects none.
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->models.size(), 2u);
  EXPECT_FALSE(whole->default_id);
  // The row needs the definition's id, which the SELECT looks up by key. The model is stored under
  // its plain name, and the port has to turn it into the opaque id phones see.
  ASSERT_TRUE(database->execute(
      "INSERT OR REPLACE INTO assistant_preferences (definition_id, last_model_id, created_at, updated_at) "
      "SELECT definition_id, 'model-a', 1, 1 FROM assistant_definitions WHERE assistant_key = '" +
      automatic + "'"));
  auto preselected = run(ports().listed_models(all[1].remote_id));
  ASSERT_TRUE(preselected);
  // Unlike 'fixed', 'auto' only preselects: the list keeps both models.
  EXPECT_EQ(preselected->models.size(), 2u);
  ASSERT_TRUE(preselected->default_id);
  EXPECT_EQ(*preselected->default_id, preselected->models[0].id);
  EXPECT_EQ(preselected->models[0].model_name, "model-a");
}

// A plain TEST, since identified() needs only a key and the choices, not the fixture's database.
TEST(TunnelCatalogIds, ARepeatedPairIsListedOnce) {
  const auto key = catalog::ModelKey::from_data_key(key_of(5));
  // The second entry repeats the first and is dropped. What remains is p1/m, p2/m and p1/n, in the
  // order of first appearance.
  const std::vector<system::ModelChoice> choices = {
      {"p1", "One", "m"}, {"p1", "One", "m"}, {"p2", "Two", "m"}, {"p1", "One", "n"}};
  const auto listed = identified(*key, choices);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].provider_id, "p1");
  EXPECT_EQ(listed[1].provider_id, "p2");
  // The same model name under two providers gives two ids, so the repeat is judged by the pair and
  // not by the name.
  EXPECT_NE(listed[0].id, listed[1].id);
  EXPECT_EQ(listed[2].model_name, "n");
}

TEST_F(TunnelCreatePort, ACreateWithoutAFirstMessageStartsNoTurn) {
  const auto all = offered();
  ASSERT_FALSE(all.empty());
  auto models = run(ports().listed_models(all[0].remote_id));
  ASSERT_TRUE(models);
  ASSERT_FALSE(models->models.empty());
  // The text is left out here, which is the only difference from the create that starts a turn.
  auto claimed = run(ports().claim_create(request(all[0].remote_id, models->models[0].id), claim(9)));
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->answer.message_id);
  EXPECT_FALSE(claimed->answer.turn_id);
  EXPECT_FALSE(state->active_turn_id_for(claimed->session_id));
  ASSERT_TRUE(run(std::move(claimed->commit)));
  EXPECT_EQ(conversations(), 1u);
  // Asked again after the commit, because that is when the create takes effect and a turn could
  // have begun.
  EXPECT_FALSE(state->active_turn_id_for(claimed->session_id));
  // The conversation exists by now, but without a single message.
  EXPECT_TRUE(stored_messages(claimed->session_id).empty());
}

// A workspace whose directory went away is still listed to phones but can
// no longer be chosen.
TEST_F(TunnelCreatePort, AWorkspaceNoLongerItselfCannotBeChosen) {
  const auto all = offered();
  ASSERT_FALSE(all.empty());
  // Fetched before the directory moves, so the assistant and model are valid and only the
  // workspace can cause the refusal.
  auto models = run(ports().listed_models(all[0].remote_id));
  ASSERT_TRUE(models);
  ASSERT_FALSE(models->models.empty());
  // Only the directory moves; the allow-list entry and its id stay as they were.
  std::filesystem::rename(tree.home / "code" / "app", tree.home / "code" / "app-moved");
  auto claimed = run(ports().claim_create(request(all[0].remote_id, models->models[0].id, "hi"), claim(9)));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), PortError::NotFound);
  EXPECT_EQ(conversations(), 0u);
}

// A conversation the marketplace holds is shown, but takes no sends.
TEST_F(TunnelCreatePort, AHeldConversationTakesNoSends) {
  store("c-held");
  // The hold refers to the conversation by id, so it must name the one stored above.
  ASSERT_TRUE(database->execute(
      "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, "
      "reason, held_at) VALUES ('c-held', 'k', 'k', '1.0.0', 'revoked', 1)"));
  auto session = run(ports().get("c-held"));
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->can_send);
  auto sent = run(ports().claim_send("c-held", "hello", claim(9)));
  ASSERT_FALSE(sent);
  // NotAllowed rather than NotFound: the phone can see this conversation, so its existence is no
  // secret.
  EXPECT_EQ(sent.error(), PortError::NotAllowed);
  // The refusal must come before any write: neither the message nor a running turn may remain.
  EXPECT_TRUE(stored_messages("c-held").empty());
  EXPECT_FALSE(state->active_turn_id_for("c-held"));
}

}  // namespace
}  // namespace mirbex::app::tunnel_adapters::testing
