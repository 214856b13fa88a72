// "workspace.list", "assistant.list" and "model.list" through a small
// catalog port, a real allow list over real folders and a real device
// registry: answers byte for byte, the caps and the byte budget, bad input
// and port failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mirbex/tunnel/remote/catalog_methods.hpp"
#include "remote_call_rig.hpp"
#include "tunnel_db.hpp"
#include "workspace_paths.hpp"

namespace mirbex::tunnel::remote {
namespace catalog_methods_test {
namespace {

using call_rig::CallRig;
using call_rig::text_of;

class FakeCatalog final : public CatalogPort {
 public:
  PortTask<std::vector<catalog::Assistant>> assistants(std::optional<std::string> lang) override {
    {
      std::lock_guard hold(mutex_);
      langs_.push_back(lang);
    }
    co_return assistants_result;
  }
  PortTask<ModelCatalog> models(std::optional<std::string> assistant_id) override {
    {
      std::lock_guard hold(mutex_);
      asked_.push_back(assistant_id);
    }
    co_return models_result;
  }
  std::vector<std::optional<std::string>> langs() const {
    std::lock_guard hold(mutex_);
    return langs_;
  }
  std::vector<std::optional<std::string>> asked() const {
    std::lock_guard hold(mutex_);
    return asked_;
  }

  PortResult<std::vector<catalog::Assistant>> assistants_result;
  PortResult<ModelCatalog> models_result;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> langs_;
  std::vector<std::optional<std::string>> asked_;
};

common::DataKey data_key() {
  common::DataKey key{};
  key.fill(5);
  return key;
}

struct Rig {
  Rig() {
    auto methods = catalog_methods(port, allow_list, registry);
    EXPECT_EQ(methods.size(), 3u);
    workspaces = methods.at(0);
    assistants = methods.at(1);
    models = methods.at(2);
  }

  std::vector<catalog::Model> n_models(std::size_t n) const {
    std::vector<catalog::Model> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(catalog::Model::make("m" + std::to_string(i), "M", {}));
    return out;
  }

  CallRig calls;
  tunnel::testing::WorkspaceTree tree;
  tunnel::testing::TunnelDb db;
  std::shared_ptr<FakeCatalog> port = std::make_shared<FakeCatalog>();
  std::shared_ptr<WorkspaceAllowList> allow_list =
      std::make_shared<WorkspaceAllowList>(db.repo(), tree.guards());
  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(db.repo(), data_key());
  std::shared_ptr<const rpc::Method> workspaces;
  std::shared_ptr<const rpc::Method> assistants;
  std::shared_ptr<const rpc::Method> models;
};

TEST(RemoteCatalogMethods, SpecsTakeNoKey) {
  Rig rig;
  EXPECT_EQ(call_rig::spec_text(*rig.workspaces), "workspace.list since=1");
  EXPECT_EQ(call_rig::spec_text(*rig.assistants), "assistant.list since=1");
  EXPECT_EQ(call_rig::spec_text(*rig.models), "model.list since=1");
}

TEST(RemoteCatalogMethods, ModelListAnswers) {
  Rig rig;
  rig.port->models_result = ModelCatalog{
      {catalog::Model::make("m1", "One", "OpenAI"), catalog::Model::make("m2", "Two", "10.0.0.1")}, "m2"};
  // Without an assistant no default is named, even when the port gives one.
  EXPECT_EQ(
      rig.calls.answer(*rig.models, "{}"),
      R"({"has_more":false,"items":[{"id":"m1","name":"One","provider_name":"OpenAI"},{"id":"m2","name":"Two"}]})");
  EXPECT_EQ(
      rig.calls.answer(*rig.models, R"({"assistant_id":"a1"})"),
      R"({"default_id":"m2","has_more":false,"items":[{"id":"m1","name":"One","provider_name":"OpenAI"},{"id":"m2","name":"Two"}]})");
  EXPECT_EQ(rig.port->asked(), (std::vector<std::optional<std::string>>{std::nullopt, "a1"}));
  // A default that is not listed is not named.
  rig.port->models_result = ModelCatalog{{catalog::Model::make("m1", "One", {})}, "gone"};
  EXPECT_EQ(rig.calls.answer(*rig.models, R"({"assistant_id":"a1"})"),
            R"({"has_more":false,"items":[{"id":"m1","name":"One"}]})");
  // Nor one cut off by the cap.
  auto many = rig.n_models(501);
  rig.port->models_result = ModelCatalog{many, "m500"};
  auto cut = rig.calls.run(*rig.models, R"({"assistant_id":"a1"})");
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["items"].size(), 500u);
  EXPECT_TRUE((*cut)["has_more"].get<bool>());
  EXPECT_FALSE(cut->contains("default_id"));
  rig.port->models_result = ModelCatalog{rig.n_models(500), "m499"};
  auto exact = rig.calls.run(*rig.models, R"({"assistant_id":"a1"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["items"].size(), 500u);
  EXPECT_FALSE((*exact)["has_more"].get<bool>());
  EXPECT_EQ((*exact)["default_id"], "m499");
  // An empty catalog.
  rig.port->models_result = ModelCatalog{};
  EXPECT_EQ(rig.calls.answer(*rig.models, "{}"), R"({"has_more":false,"items":[]})");
}

TEST(RemoteCatalogMethods, TheByteBudgetEndsTheListAtTheEntryThatCrossesIt) {
  Rig rig;
  std::vector<catalog::Assistant> entries;
  for (int i = 0; i < 200; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "a%03d", i);
    entries.push_back(catalog::Assistant{id, std::string(4000, 'n'), std::nullopt});
  }
  // {"id":"aNNN","name":"nn...n"} with 4000-byte names: 4023 bytes and one
  // for the separator; 130 entries make 523,120 bytes, the 131st crosses
  // 523,264.
  rig.port->assistants_result = entries;
  auto got = rig.calls.run(*rig.assistants, "{}");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["items"].size(), 130u);
  EXPECT_TRUE((*got)["has_more"].get<bool>());
  EXPECT_LE(common::json::to_text((*got)["items"]).size(), kCatalogBytes);
  // A first entry larger than the whole budget is still listed.
  rig.port->assistants_result =
      std::vector<catalog::Assistant>{catalog::Assistant{"big", std::string(600000, 'n'), std::nullopt},
                                      catalog::Assistant{"next", "n", std::nullopt}};
  auto big = rig.calls.run(*rig.assistants, "{}");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["items"].size(), 1u);
  EXPECT_TRUE((*big)["has_more"].get<bool>());
  // An entry that cannot be written as JSON ends the list before it.
  rig.port->assistants_result = std::vector<catalog::Assistant>{
      catalog::Assistant{"ok", "n", std::nullopt}, catalog::Assistant{"bad", "\xff", std::nullopt},
      catalog::Assistant{"after", "n", std::nullopt}};
  EXPECT_EQ(rig.calls.answer(*rig.assistants, "{}"), R"({"has_more":true,"items":[{"id":"ok","name":"n"}]})");
  // 200 assistants at most.
  std::vector<catalog::Assistant> small;
  for (int i = 0; i < 201; ++i) small.push_back(catalog::Assistant::make("a" + std::to_string(i), "n", {}));
  rig.port->assistants_result = small;
  auto capped = rig.calls.run(*rig.assistants, "{}");
  EXPECT_EQ((*capped)["items"].size(), 200u);
  EXPECT_TRUE((*capped)["has_more"].get<bool>());
  small.pop_back();
  rig.port->assistants_result = small;
  EXPECT_FALSE((*rig.calls.run(*rig.assistants, "{}"))["has_more"].get<bool>());
}

TEST(RemoteCatalogMethods, BadInputIsRefusedBeforeThePortIsAsked) {
  Rig rig;
  rig.port->models_result = ModelCatalog{};
  const std::string at_bound = std::string(120, 'a');
  EXPECT_EQ(rig.calls.refusal(*rig.models, R"({"assistant_id":")" + at_bound + R"("})"), std::nullopt);
  const std::vector<std::string> bad = {
      R"({"assistant_id":""})",
      R"({"assistant_id":")" + std::string(121, 'a') + R"("})",
      R"({"assistant_id":"a b"})",
      R"({"assistant_id":"é"})",
      R"({"assistant_id":null})",
      R"({"assistant_id":7})",
      R"({"assistant_id":["a"]})",
      R"({"assistant":"a"})",
      R"({"assistant_id":"a","limit":1})",
  };
  for (const auto& p : bad) {
    const auto refused = rig.calls.refusal(*rig.models, p);
    ASSERT_TRUE(refused) << p;
    EXPECT_EQ(refused->code, rpc::ErrorCode::BadRequest) << p;
    EXPECT_TRUE(refused->field.has_value()) << p;  // the parameter at fault
  }
  EXPECT_EQ(rig.calls.refusal(*rig.assistants, R"({"lang":"de"})"), rpc::RpcError::bad_field("lang"));
  EXPECT_EQ(rig.calls.refusal(*rig.workspaces, R"({"x":null})"), rpc::RpcError::bad_field("x"));
  EXPECT_TRUE(rig.port->asked().empty());
  EXPECT_TRUE(rig.port->langs().empty());
}

TEST(RemoteCatalogMethods, PortFailures) {
  struct Case {
    PortError kind;
    std::string models;        // without an assistant
    std::string models_named;  // with one
    std::string assistants;
  };
  const std::vector<Case> cases = {
      {PortError::NotFound, "error:internal", "error:not_found", "error:internal"},
      {PortError::BusyRetry, "error:internal", "error:internal", "error:internal"},
      {PortError::Busy, "error:busy", "error:busy", "error:busy"},
      {PortError::NotAllowed, "error:internal", "error:internal", "error:internal"},
      {PortError::AlreadyHandled, "error:internal", "error:internal", "error:internal"},
      {PortError::Expired, "error:internal", "error:internal", "error:internal"},
      {PortError::Unavailable, "error:internal", "error:internal", "error:internal"},
      {PortError::BadRequest, "error:internal", "error:internal", "error:internal"},
      {PortError::Internal, "error:internal", "error:internal", "error:internal"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.port->models_result = std::unexpected(c.kind);
    rig.port->assistants_result = std::unexpected(c.kind);
    EXPECT_EQ(rig.calls.answer(*rig.models, "{}"), c.models) << static_cast<int>(c.kind);
    EXPECT_EQ(rig.calls.answer(*rig.models, R"({"assistant_id":"a"})"), c.models_named)
        << static_cast<int>(c.kind);
    EXPECT_EQ(rig.calls.answer(*rig.assistants, "{}"), c.assistants) << static_cast<int>(c.kind);
  }
}

TEST(RemoteCatalogMethods, AssistantsInTheDevicesLanguage) {
  Rig rig;
  rig.port->assistants_result =
      std::vector<catalog::Assistant>{catalog::Assistant::make("a1", "Schreiber", "Schreibt.")};
  // Unknown to the registry: no language.
  EXPECT_EQ(rig.calls.answer(*rig.assistants, "{}"),
            R"({"has_more":false,"items":[{"id":"a1","name":"Schreiber","summary":"Schreibt."}]})");
  // A paired device that greeted in German.
  Bytes32 key{};
  key.fill(42);
  ASSERT_TRUE(rig.calls.block_on(rig.registry->add_pending(key, "Phone", "Phone", "ios", "1.0")));
  const DeviceId device = device_id_of(key);
  ASSERT_TRUE(rig.db.database().execute("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?",
                                        device.text()));
  ASSERT_TRUE(rig.calls.block_on(rig.registry->touch_with_lang(device, "de-DE")));
  CallRig german(device);
  EXPECT_TRUE(german.run(*rig.assistants, "{}"));
  // The registry cannot be read: still listed, without a language.
  ASSERT_TRUE(rig.db.database().execute("DROP TABLE tunnel_devices"));
  EXPECT_TRUE(german.run(*rig.assistants, "{}"));
  EXPECT_EQ(rig.port->langs(),
            (std::vector<std::optional<std::string>>{std::nullopt, "de-DE", std::nullopt}));
}

TEST(RemoteCatalogMethods, WorkspacesStillThemselvesInDisplayOrder) {
  Rig rig;
  EXPECT_EQ(rig.calls.answer(*rig.workspaces, "{}"), R"({"has_more":false,"items":[]})");
  const auto app = rig.calls.block_on(rig.allow_list->add((rig.tree.home / "code" / "app").native())).value();
  const auto lib = rig.calls.block_on(rig.allow_list->add((rig.tree.home / "code" / "lib").native())).value();
  const auto out = rig.calls.block_on(rig.allow_list->add(rig.tree.outside.native())).value();
  // The lib folder goes away, the outside folder is replaced by a link.
  std::filesystem::remove(rig.tree.home / "code" / "lib");
  const auto moved = rig.tree.outside.parent_path() / "moved-away";
  std::filesystem::rename(rig.tree.outside, moved);
  std::filesystem::create_directory_symlink(moved, rig.tree.outside);
  const std::string expected = R"({"has_more":false,"items":[{"id":")" + app.item.id +
                               R"(","name":"app","path_display":")" + app.item.path_display + R"("}]})";
  EXPECT_EQ(rig.calls.answer(*rig.workspaces, "{}"), expected);
  static_cast<void>(lib);
  static_cast<void>(out);
  std::filesystem::remove(rig.tree.outside);
  std::filesystem::rename(moved, rig.tree.outside);
  // An allow list that cannot be read.
  ASSERT_TRUE(rig.db.database().execute("DROP TABLE tunnel_workspaces"));
  EXPECT_EQ(rig.calls.answer(*rig.workspaces, "{}"), "error:internal");
}

}  // namespace
}  // namespace catalog_methods_test
}  // namespace mirbex::tunnel::remote
