// Package files over the real routes: inspection, install with each
// conflict policy, bad uploads, an install whose client leaves, installs
// racing, an overwrite that fails, an overwrite cut short by the end of the
// process at each of its steps, and export round trips.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>

#include "assistant_fixture.hpp"
#include "mirbex/assistant/testing/market_host.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/package/assistant.hpp"
#include "mirbex/package/catalog.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;

namespace {

// Drives package inspection, install and export over HTTP, and rule and skill files through the
// service, then checks the rows and files that result. A PackageSpec becomes zip bytes in
// package_of, which the PackageFiles fixture uploads. For an overwrite that stops midway,
// CutShortOverwrite rebuilds the service over repositories that forward to the real ones but can
// suspend one call at a chosen Step; they share one HeldStep with the test. Such a test arms the
// hold, waits until it is reached, starts the service anew without holds, and later releases the
// suspended call, in that order.
struct PackageSpec {
  std::string id = "demo";
  std::string version = "1.0.0";
  std::string names = R"({"en-US":"Demo","zh-CN":"演示"})";
  std::string extra;  // further manifest members, each starting with ","
  std::vector<std::pair<std::string, std::string>> personas{{"en-US", "You help.\n"},
                                                            {"zh-CN", "你帮忙。\n"}};
  std::optional<mirbex::package::Avatar> avatar;
};

// The manifest is joined as plain text and nothing is escaped, so the id, version and names must
// already be fit for JSON. `extra` lands just before the closing brace, which is why its members
// bring their own leading comma.
std::string package_of(const PackageSpec& spec) {
  const std::string manifest = R"({"schemaVersion":1,"kind":"assistant","id":")" + spec.id +
                               R"(","version":")" + spec.version + R"(","name":)" + spec.names +
                               R"(,"author":{"id":"acme","name":"Acme"})" + spec.extra + "}";
  auto parsed = mirbex::package::parse_manifest(manifest);
  EXPECT_TRUE(parsed) << manifest;
  auto bytes = mirbex::package::write_assistant_package(*parsed, spec.personas, spec.avatar);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

class PackageFiles : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    start();
    serve();
  }

  // The package travels as the raw request body, with no multipart form around it; the options go
  // in the query string.
  Reply upload(const std::string& target, std::string bytes) {
    return RequestBuilder("POST", target).body(std::move(bytes)).send(port);
  }
  Reply install(std::string bytes, const std::string& query = "") {
    return upload("/api/assistant-packages/install" + query, std::move(bytes));
  }
  // Gives an empty string when the reply has no `details.reason`, so a reply of another shape
  // fails the comparison in the test and shows what was expected, instead of throwing on a missing
  // member.
  std::string reason_of(const Reply& reply) {
    const auto json = body_of(reply);
    return json.contains("details") && json["details"].contains("reason")
               ? json["details"]["reason"].get<std::string>()
               : std::string();
  }
};

TEST_F(PackageFiles, InspectionDescribesWithoutWriting) {
  PackageSpec spec;
  spec.extra = R"(,"description":{"en-US":"Helps\u200b\u00ad"},"skills":[{"id":"notes","source":"store"}])";
  // One accented letter of two UTF-8 bytes and a newline: the size reported must be 3 bytes, not 2
  // characters.
  spec.personas.emplace_back("ja", "\xC3\xA9\n");
  const auto bytes = package_of(spec);
  struct Case {
    std::string query;
    std::string name_locale;
  };
  // Without a locale, or with one the package does not hold, the name falls back to zh-CN; a
  // locale that is present wins.
  for (const auto& c : {Case{"", "zh-CN"}, Case{"?locale=en-US", "en-US"}, Case{"?locale=fr", "zh-CN"}}) {
    const auto reply = upload("/api/assistant-packages/inspect" + c.query, bytes);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto data = body_of(reply)["data"];
    EXPECT_EQ(data["resolved"]["name"]["locale"], c.name_locale) << c.query;
    // The description exists in en-US alone, so it resolves there whichever locale was asked for.
    EXPECT_EQ(data["resolved"]["description"]["locale"], "en-US");
    EXPECT_EQ(data["resolved"]["description"]["invisible_chars"], 2);
    EXPECT_EQ(data["sha256"], mirbex::package::sha256_hex(bytes));
    EXPECT_EQ(data["install_id"], "local-demo");
    EXPECT_EQ(data["installed"], false);
    EXPECT_EQ(data["locales"], (mirbex::Json{"en-US", "ja", "zh-CN"}));
    // This stays zh-CN even for `?locale=en-US`, where the name resolves to en-US: the query does
    // not steer the rules locale.
    EXPECT_EQ(data["resolved"]["rules_locale"], "zh-CN");
    // Index 1 is `ja`, although it was added last: the rules come in the same sorted order as
    // `locales`.
    EXPECT_EQ(data["rules"][1]["bytes"], 3);
    EXPECT_FALSE(data.contains("prompts"));
    EXPECT_FALSE(data.contains("min_app_version"));
    EXPECT_EQ(data["skills"][0]["source"], "store");
  }
  // Not even the empty rules folder may be created by an inspection.
  EXPECT_FALSE(std::filesystem::exists(rules()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants"), 0);
}

TEST_F(PackageFiles, BadUploadsAreRefusedWithTheirCodeAndWriteNothing) {
  // Half of this package serves as the truncated upload. A zip keeps its central directory at the
  // end, so the cut takes away what a reader needs to find the entries.
  const auto good = package_of({});
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "archive_invalid"},
      {"over the size limit", std::string(kPackageBodyLimit + 1, 'x'), "archive_too_large"},
      {"not a zip", "hello, this is no archive", "archive_invalid"},
      {"cut short", good.substr(0, good.size() / 2), "archive_invalid"},
  };
  for (const auto& c : cases) {
    // Both routes must give the same code for the same bytes, so a client can treat a failed
    // inspection and a failed install alike.
    for (const char* route : {"/api/assistant-packages/inspect", "/api/assistant-packages/install"}) {
      const auto reply = upload(route, c.bytes);
      EXPECT_EQ(reply.status, 422) << c.what << " " << route << " " << reply.body;
      EXPECT_EQ(reason_of(reply), c.reason) << c.what << " " << route;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(rules()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants"), 0);
}

TEST_F(PackageFiles, InstallPolicies) {
  const auto v1 = package_of({});
  auto first = install(v1);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body_of(first)["data"]["assistant"]["id"], "local-demo");
  EXPECT_EQ(body_of(first)["data"]["replaced"], false);
  EXPECT_EQ(read_file(rules() / "local-demo.en-US.md"), "You help.\n");
  EXPECT_EQ(read_file(rules() / "local-demo.zh-CN.md"), "你帮忙。\n");
  // No locale was given, so the stored name is the zh-CN one, in line with the fallback that
  // inspection reports.
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'local-demo'"), "演示");

  // Without `on_conflict` an existing assistant is a conflict, even when the package is byte for
  // byte the one installed.
  const auto again = install(v1);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(reason_of(again), "assistant_exists");

  // Copies are numbered from 2. After `_2` and `_3` exist and `_2` is deleted, the next copy takes
  // `_2` again rather than `_4`: the lowest free number is used.
  EXPECT_EQ(body_of(install(v1, "?on_conflict=copy"))["data"]["assistant"]["id"], "local-demo_2");
  EXPECT_EQ(body_of(install(v1, "?on_conflict=copy"))["data"]["assistant"]["id"], "local-demo_3");
  ASSERT_EQ(request("DELETE", "/api/assistants/local-demo_2").status, 200);
  EXPECT_EQ(body_of(install(v1, "?on_conflict=copy"))["data"]["assistant"]["id"], "local-demo_2");

  // The policy is matched with its exact case, and an empty value is an error rather than a
  // request for the default.
  for (const char* query : {"?on_conflict=Copy", "?on_conflict="}) {
    const auto refused = install(v1, query);
    EXPECT_EQ(refused.status, 400) << query;
  }

  // The second version drops zh-CN, so the overwrite has to remove a file that it does not write
  // anew. Otherwise the old Chinese rule would live on beside the new English one.
  PackageSpec newer;
  newer.version = "2.0.0";
  newer.names = R"({"en-US":"Demo two"})";
  newer.personas = {{"en-US", "Version two.\n"}};
  const auto v2 = package_of(newer);
  // The digest is sent in upper case to show that the comparison ignores case. The cast to
  // `unsigned char` is needed because `std::toupper` is undefined for negative values other than
  // EOF.
  std::string upper_digest = mirbex::package::sha256_hex(v2);
  for (auto& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto replaced = install(v2, "?on_conflict=overwrite&locale=en-US&expected_sha256=" + upper_digest);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(body_of(replaced)["data"]["replaced"], true);
  EXPECT_EQ(read_file(rules() / "local-demo.en-US.md"), "Version two.\n");
  EXPECT_FALSE(std::filesystem::exists(rules() / "local-demo.zh-CN.md"));
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'local-demo'"), "Demo two");
  // Counts live rows, as the replaced definition may stay in the table with `deleted_at` set.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'local-demo' AND deleted_at IS "
            "NULL"),
      1);

  // The digest is tested before anything else, even for a broken package.
  std::string off_digest = mirbex::package::sha256_hex(v2);
  // Changes one digit in a way that is sure to differ: an `a` becomes `b`, and anything else
  // becomes `a`.
  off_digest[0] = off_digest[0] == 'a' ? 'b' : 'a';
  // The second body is no zip and would give 422 by itself; the 409 shows that the digest was
  // compared before the archive was opened.
  for (const std::string& body : {v2, std::string("not a zip")}) {
    const auto changed = install(body, "?on_conflict=overwrite&expected_sha256=" + off_digest);
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(reason_of(changed), "package_changed");
  }
  // An empty digest counts as given and matches nothing. The assistant exists and no policy is
  // named, so `assistant_exists` would be the answer if the digest were not looked at first.
  EXPECT_EQ(reason_of(install(v2, "?expected_sha256=")), "package_changed");
}

// A replaced assistant goes only once its successor is complete: when the
// install fails, before or after the new rows are written, the old one is
// back with its rows and files.
TEST_F(PackageFiles, AFailedOverwriteBringsTheOldAssistantBack) {
  // The old package has a French rule that the new one lacks, so its return shows that files were
  // put back and not merely left unoverwritten.
  PackageSpec old_spec;
  old_spec.names = R"({"en-US":"Old"})";
  old_spec.personas = {{"en-US", "old text\n"}, {"fr", "ancien\n"}};
  PackageSpec new_spec;
  new_spec.names = R"({"en-US":"New"})";
  new_spec.personas = {{"en-US", "new text\n"}};
  // Each trigger refuses a row by the name `New`. Rows named `Old` still pass, which the undo
  // relies on when it writes the old assistant back.
  const struct {
    const char* what;
    const char* trigger;
  } failures[] = {
      {"the assistants row",
       "CREATE TRIGGER refuse_new BEFORE INSERT ON assistants WHEN NEW.name = 'New' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"},
      {"the definition",
       "CREATE TRIGGER refuse_new BEFORE INSERT ON assistant_definitions WHEN NEW.name = 'New' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"},
  };
  for (const auto& failure : failures) {
    // In the first round nothing is installed yet and the overwrite acts as a plain install. In
    // the second it replaces the assistant that the first round's failure brought back.
    ASSERT_EQ(install(package_of(old_spec), "?on_conflict=overwrite").status, 200) << failure.what;
    // This state comes from the user and not from the package, so reinstalling the old package
    // would not be enough to restore it.
    ASSERT_EQ(
        request("PATCH", "/api/assistants/local-demo/state", R"({"enabled":false,"sort_order":7})").status,
        200);
    exec(failure.trigger);
    const auto refused = install(package_of(new_spec), "?on_conflict=overwrite");
    EXPECT_EQ(refused.status, 500) << failure.what << " " << refused.body;
    // The trigger has to go before the next round, which creates another under the same name, and
    // before the final overwrite, whose row is also called `New`.
    exec("DROP TRIGGER refuse_new");

    const auto back = run(service->get("local-demo"));
    ASSERT_TRUE(back) << failure.what << " " << back.error().to_string();
    EXPECT_EQ(back->name, "Old") << failure.what;
    EXPECT_FALSE(back->enabled) << failure.what;
    EXPECT_EQ(back->sort_order, 7) << failure.what;
    EXPECT_EQ(read_file(rules() / "local-demo.en-US.md"), "old text\n") << failure.what;
    EXPECT_EQ(read_file(rules() / "local-demo.fr.md"), "ancien\n") << failure.what;
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'local-demo' AND deleted_at "
              "IS NULL"),
        1)
        << failure.what;
    // A failed install that was undone leaves no staging folder, so a later start has no journal
    // to act on.
    EXPECT_FALSE(std::filesystem::exists(work() / "market-staging")) << failure.what;
  }
  // And a later overwrite goes through.
  EXPECT_EQ(install(package_of(new_spec), "?on_conflict=overwrite").status, 200);
  EXPECT_FALSE(std::filesystem::exists(rules() / "local-demo.fr.md"));
}

// The steps of an overwrite at which a test stops it, as the end of the
// process would: before the old definition is soft-deleted (the old files
// set aside), before the new row is created (the old rows gone, the new
// files written), after it, and after the new definition is written.
enum class Step { SoftDelete, Create, Created, DefinitionWritten };

// The step where the install is held until `release` is set; the held call
// then fails, as no call of an ended process returns.
struct HeldStep {
  Step step = Step::SoftDelete;
  // Stays false while SetUp installs the old assistant through the same wrapped repositories;
  // those calls must run straight through.
  std::atomic<bool> armed{false};
  // Tells the test that the call is suspended, and also lets one call at most be held.
  std::atomic<bool> reached{false};
  std::shared_ptr<mirbex::common::async::Event> release = std::make_shared<mirbex::common::async::Event>();

  // Whether the call at `here` must fail (it was held).
  boost::asio::awaitable<bool> at(Step here) {
    // The order of the tests matters. `exchange` runs last, after `armed` and the step have
    // matched, so a call at another step does not use up the hold. With `step` set to Create, a
    // soft delete passes by and leaves `reached` false; the create that follows sets it and waits.
    if (!armed || here != step || reached.exchange(true)) co_return false;
    co_await release->wait();
    co_return true;
  }
  // The caller sees this as an ordinary query error, which is how the suspended overwrite comes to
  // an end once a test lets it go.
  static mirbex::db::DbError ended() { return mirbex::db::DbError::query("the process ended here"); }
};

// Forwards to the real repository; `upsert` and `soft_delete` are the calls that can be held.
// `held_` is shared with the fixture, which arms and releases it from outside.
class HeldDefinitions final : public mirbex::db::IAssistantDefinitionRepository {
 public:
  HeldDefinitions(std::shared_ptr<const mirbex::db::IAssistantDefinitionRepository> inner,
                  std::shared_ptr<HeldStep> held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  mirbex::db::DbAwaitable<std::vector<mirbex::db::AssistantDefinitionRow>> list() const override {
    return inner_->list();
  }
  mirbex::db::DbAwaitable<std::vector<std::string>> list_keys() const override { return inner_->list_keys(); }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantDefinitionRow>> get_by_key(
      std::string key) const override {
    return inner_->get_by_key(std::move(key));
  }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantDefinitionRow>> get_by_definition_id(
      std::string id) const override {
    return inner_->get_by_definition_id(std::move(id));
  }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantDefinitionRow>> get_by_source_ref(
      std::string source, std::string ref) const override {
    return inner_->get_by_source_ref(std::move(source), std::move(ref));
  }
  // The hold comes after the write: the definition is already in the database while the overwrite
  // still waits to hear of it. That is the state in which the new assistant counts as complete.
  mirbex::db::DbAwaitable<mirbex::db::AssistantDefinitionRow> upsert(
      mirbex::db::UpsertAssistantDefinitionParams params) const override {
    auto written = co_await inner_->upsert(std::move(params));
    const bool ended = co_await held_->at(Step::DefinitionWritten);
    if (ended) co_return std::unexpected(HeldStep::ended());
    co_return written;
  }
  mirbex::db::DbAwaitable<void> upsert_all(
      std::vector<mirbex::db::UpsertAssistantDefinitionParams> params) const override {
    return inner_->upsert_all(std::move(params));
  }
  // The hold comes before the delete, so the old definition is still live in the database and a
  // held call, once released, returns without touching it.
  mirbex::db::DbAwaitable<bool> soft_delete(std::string id, std::int64_t deleted_at) const override {
    const bool ended = co_await held_->at(Step::SoftDelete);
    if (ended) co_return std::unexpected(HeldStep::ended());
    auto deleted = co_await inner_->soft_delete(std::move(id), deleted_at);
    co_return deleted;
  }
  mirbex::db::DbAwaitable<std::vector<mirbex::db::AssistantDefinitionRow>> list_by_source_with_deleted(
      std::string source) const override {
    return inner_->list_by_source_with_deleted(std::move(source));
  }

 private:
  std::shared_ptr<const mirbex::db::IAssistantDefinitionRepository> inner_;
  std::shared_ptr<HeldStep> held_;
};

// The same wrapper for the older assistants table, where `create` is the call that can be held.
class HeldAssistants final : public mirbex::db::IAssistantRepository {
 public:
  HeldAssistants(std::shared_ptr<const mirbex::db::IAssistantRepository> inner,
                 std::shared_ptr<HeldStep> held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  mirbex::db::DbAwaitable<std::vector<mirbex::db::AssistantRow>> list() const override {
    return inner_->list();
  }
  mirbex::db::DbAwaitable<std::vector<std::string>> list_ids() const override { return inner_->list_ids(); }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantRow>> get(std::string id) const override {
    return inner_->get(std::move(id));
  }
  // Has a hold on either side of the insert. One step is chosen per test, so a call stops at one
  // of them: at Create the row does not exist, at Created it does, though the caller is told of an
  // error once released.
  mirbex::db::DbAwaitable<mirbex::db::AssistantRow> create(
      mirbex::db::CreateAssistantParams params) const override {
    const bool ended = co_await held_->at(Step::Create);
    if (ended) co_return std::unexpected(HeldStep::ended());
    auto created = co_await inner_->create(std::move(params));
    const bool ended_after = co_await held_->at(Step::Created);
    if (ended_after) co_return std::unexpected(HeldStep::ended());
    co_return created;
  }
  mirbex::db::DbAwaitable<std::optional<mirbex::db::AssistantRow>> update(
      std::string id, mirbex::db::UpdateAssistantParams changes) const override {
    return inner_->update(std::move(id), std::move(changes));
  }
  mirbex::db::DbAwaitable<bool> remove(std::string id) const override {
    return inner_->remove(std::move(id));
  }
  mirbex::db::DbAwaitable<mirbex::db::AssistantRow> upsert(
      mirbex::db::CreateAssistantParams params) const override {
    return inner_->upsert(std::move(params));
  }

 private:
  std::shared_ptr<const mirbex::db::IAssistantRepository> inner_;
  std::shared_ptr<HeldStep> held_;
};

// An overwrite of local-demo held at a step, and the server's next start
// while it is held: what a process killed there leaves, and what its next
// start makes of it.
class CutShortOverwrite : public PackageFiles {
 protected:
  void SetUp() override {
    PackageFiles::SetUp();
    // The lambda keeps its own reference to the shared HeldStep. It wraps whatever repositories
    // the service would have been given, so the data still goes to the real database.
    adjust_deps = [held = held](mirbex::assistant::AssistantServiceDeps& deps) {
      deps.definitions = std::make_shared<HeldDefinitions>(deps.definitions, held);
      deps.legacy_assistants = std::make_shared<HeldAssistants>(deps.legacy_assistants, held);
    };
    // The base SetUp has already started a service with plain repositories; this second start
    // builds the one that goes through the wrappers.
    start();
    serve();
    // The old assistant: two rule files, a skill file, an avatar, its state
    // and remembered choices.
    PackageSpec old_spec;
    old_spec.names = R"({"en-US":"Old"})";
    old_spec.personas = {{"en-US", "old text\n"}, {"fr", "ancien\n"}};
    old_spec.avatar = mirbex::package::Avatar{market_testing::png_of(256, 256), false};
    ASSERT_EQ(install(package_of(old_spec)).status, 200);
    // Written by hand because the package has no such file, yet an undo must bring it back as
    // well.
    write_file(skills() / "local-demo.md", "old skill\n");
    ASSERT_EQ(
        request("PATCH", "/api/assistants/local-demo/state", R"({"enabled":false,"sort_order":7})").status,
        200);
    // Preferences hang on the definition id, which the install chose, so the insert selects it
    // from the live definition instead of naming it.
    exec(
        "INSERT INTO assistant_preferences (definition_id, last_model_id, last_skill_ids, "
        "last_disabled_builtin_skill_ids, last_mcp_ids, created_at, updated_at) SELECT definition_id, "
        "'model-x', '[\"notes\"]', '[]', '[]', 5, 6 FROM assistant_definitions WHERE assistant_key = "
        "'local-demo' AND deleted_at IS NULL");
    // The snapshots come last in the preparation, after the state change and the preferences,
    // since a later comparison is against exactly this text and these files.
    old_rows = stored_rows();
    old_files = stored_files();
    ASSERT_FALSE(old_rows.empty());
    // Two rules, one skill and one avatar. The count guards against a snapshot that missed a
    // folder and would then compare equal for the wrong reason.
    ASSERT_EQ(old_files.size(), 4U);

    new_spec.names = R"({"en-US":"New"})";
    new_spec.personas = {{"en-US", "new text\n"}, {"ja", "新しい\n"}};
  }

  std::filesystem::path skills() const { return work() / "assistant-skills"; }

  // Every row of local-demo as stored: the legacy row and override, the live
  // definitions with their overlays and preferences.
  std::string stored_rows() {
    std::string out;
    dump<mirbex::db::AssistantRow>(out, "SELECT * FROM assistants WHERE id = 'local-demo'");
    dump<mirbex::db::AssistantOverrideRow>(
        out, "SELECT * FROM assistant_overrides WHERE assistant_id = 'local-demo'");
    // The same condition serves the outer query and the subqueries, which close their bracket
    // after it. Leaving out soft-deleted definitions keeps the trace of a replaced one from
    // counting as a difference.
    constexpr const char* kLive = " WHERE assistant_key = 'local-demo' AND deleted_at IS NULL";
    dump<mirbex::db::AssistantDefinitionRow>(out, std::string("SELECT * FROM assistant_definitions") + kLive);
    dump<mirbex::db::AssistantOverlayRow>(
        out, std::string("SELECT * FROM assistant_overlays WHERE definition_id IN (SELECT definition_id FROM "
                         "assistant_definitions") +
                 kLive + ")");
    dump<mirbex::db::AssistantPreferenceRow>(
        out,
        std::string("SELECT * FROM assistant_preferences WHERE definition_id IN (SELECT definition_id FROM "
                    "assistant_definitions") +
            kLive + ")");
    return out;
  }
  // Returns nothing because `ASSERT_TRUE` leaves the function with a plain `return`. The text goes
  // through `out`, where a failed query adds no rows but does record a test failure.
  template <class R>
  void dump(std::string& out, const std::string& sql) {
    auto rows = db->fetch_all(sql, &R::from_row);
    ASSERT_TRUE(rows) << rows.error().to_string();
    for (const auto& row : *rows) out += mirbex::common::record::write_text(row) + "\n";
  }
  // Every file of the rule, skill and avatar folders, by folder and name.
  std::map<std::string, std::string> stored_files() const {
    // Keys look like `assistant-rules/local-demo.fr.md`. The folder name is part of the key, since
    // a rule and a skill of one assistant can both be called `local-demo.md`.
    std::map<std::string, std::string> out;
    for (const auto& folder : {rules(), skills(), avatars()}) {
      std::error_code ec;
      // The error code form does not throw on a folder that does not exist; such a folder simply
      // adds nothing to the map.
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out[folder.filename().string() + "/" + it->path().filename().string()] = read_file(it->path());
    }
    return out;
  }
  // Finds the set-aside folder by its `replaced_` prefix, as the rest of its name is not known to
  // the test. Gives an empty path when there is none or when the staging folder itself is gone.
  std::filesystem::path replace_folder() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(work() / "market-staging", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("replaced_")) return it->path();
    }
    return {};
  }

  // Starts the overwrite with the new package on the service built now and
  // waits until it reaches `step`.
  void overwrite_until(Step step) {
    held->step = step;
    // Armed after `step` is written: the repositories read `step` on another thread once they see
    // `armed`, and the atomic store makes the plain write visible to them.
    held->armed = true;
    // A restart puts another service in `service`. This second reference keeps the old one alive
    // for as long as its coroutine is suspended inside it.
    held_service = service;
    InstallPackageOptions options;
    options.on_conflict = PackageConflictPolicy::Overwrite;
    overwriting = boost::asio::co_spawn(
        rt.executor(), held_service->install_package(package_of(new_spec), options), boost::asio::use_future);
    // Waiting for `reached` makes sure the overwrite has done the work before the hold. A restart
    // any sooner would find an earlier state than the one under test.
    ASSERT_TRUE(mirbex::common::testing::wait_until([this] { return held->reached.load(); }));
  }
  // The next start, over what the held overwrite left (it never runs on).
  void restart_without_holds() {
    // Cleared before `start()`, which builds the new service; with the wrappers still in place the
    // recovery would run through the held repositories.
    adjust_deps = nullptr;
    start();
    serve();
  }
  // Lets the held overwrite of the ended process fail, and waits for its end.
  void end_held_overwrite() {
    // Makes a second call harmless: a test may end the overwrite itself, and TearDown calls this
    // again. The future can be read just once, so running on would throw.
    if (!held_service) return;
    // The event is set on the executor that runs the waiting coroutine rather than from the test's
    // thread, and `wait()` holds until that has happened.
    boost::asio::post(rt.executor(), boost::asio::use_future([this] { held->release->set(); })).wait();
    // `get()` blocks until the coroutine has finished, so the old service is not let go while it
    // is still in use. The result has to be an error, since the held call returned one.
    EXPECT_FALSE(overwriting.get().has_value());
    held_service.reset();
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a fatal failure too, so the suspended overwrite is ended here
    // even when a test stopped halfway, and before the base fixture is taken down.
    end_held_overwrite();
    PackageFiles::TearDown();
  }

  // Compares the rows in full, with ids and timestamps, so an assistant that was merely installed
  // again from the old package would not pass. The read through the service then shows that the
  // restored rows also work together.
  void expect_old_whole() {
    EXPECT_EQ(stored_rows(), old_rows);
    EXPECT_EQ(stored_files(), old_files);
    const auto back = run(service->get("local-demo"));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->name, "Old");
    EXPECT_FALSE(back->enabled);
    EXPECT_EQ(back->sort_order, 7);
  }
  void expect_new_whole() {
    // The whole map is compared, so the old French rule, skill file and avatar must be gone as
    // well as the new rules present.
    const std::map<std::string, std::string> files = {{"assistant-rules/local-demo.en-US.md", "new text\n"},
                                                      {"assistant-rules/local-demo.ja.md", "新しい\n"}};
    EXPECT_EQ(stored_files(), files);
    const auto now = run(service->get("local-demo"));
    ASSERT_TRUE(now) << now.error().to_string();
    EXPECT_EQ(now->name, "New");
    // The old assistant was disabled and had preferences; the new one is enabled and has none. An
    // overwrite therefore does not inherit the user's state.
    EXPECT_TRUE(now->enabled);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences WHERE definition_id IN (SELECT definition_id "
                    "FROM assistant_definitions WHERE assistant_key = 'local-demo' AND deleted_at IS NULL)"),
              0);
  }

  std::shared_ptr<HeldStep> held = std::make_shared<HeldStep>();
  std::shared_ptr<mirbex::assistant::AssistantService> held_service;
  std::future<
      mirbex::assistant::AssistantResult<mirbex::api_types::assistant_package::InstallAssistantPackageResult>>
      overwriting;
  PackageSpec new_spec;
  std::string old_rows;
  std::map<std::string, std::string> old_files;
};

struct CutShort {
  const char* name;
  Step step;
  bool one_file_not_moved;  // stopped between the moves of the old files
  bool completed;           // the new definition was written
};

// GoogleTest finds this by argument type and prints the name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the existing fixture, so that `TEST_P` gets both the prepared overwrite
// and its case.
class CutShortAtStep : public CutShortOverwrite, public ::testing::WithParamInterface<CutShort> {};

// Cut short at any step before the new definition is written, the overwrite
// leaves the old assistant at the next start exactly as it was, every row and
// file; cut short after, the new one stays whole and the old one's files go.
// Neither leaves anything in the staging folder.
TEST_P(CutShortAtStep, TheNextStartPutsTheOldAssistantBackOrKeepsTheNewOneWhole) {
  const auto& c = GetParam();
  // A failed `ASSERT` inside the helper ends just the helper. This wrapper stops the test as well,
  // before it restarts over a state that was never reached.
  ASSERT_NO_FATAL_FAILURE(overwrite_until(c.step));
  // Looked up before the restart, which removes the folder.
  const auto aside = replace_folder();
  ASSERT_TRUE(std::filesystem::exists(aside / "journal.json"));
  // The hold at SoftDelete comes after both rules were moved aside. Moving the French one back by
  // hand gives the state between the two moves: one file in the set-aside folder, the other still
  // in its place, and the journal naming the replacement.
  if (c.one_file_not_moved)
    std::filesystem::rename(aside / "rules" / "local-demo.fr.md", rules() / "local-demo.fr.md");

  // Opened before the restart, as the message looked for is written while the service starts.
  mirbex::common::testing::LogCapture log("mirbex_assistant::service");
  restart_without_holds();
  if (c.completed) {
    expect_new_whole();
    EXPECT_TRUE(log.contains("had completed before the end of the process"));
  } else {
    expect_old_whole();
    EXPECT_TRUE(log.contains("a package install cut short by the end of the process was undone"));
  }
  EXPECT_FALSE(std::filesystem::exists(work() / "market-staging"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'local-demo' AND "
                  "deleted_at IS NULL"),
            1);

  // Another start finds nothing more to do.
  restart_without_holds();
  // Same outcome as after the first start: recovery must not undo a finished replacement or
  // restore the old rows twice.
  if (c.completed) {
    expect_new_whole();
  } else {
    expect_old_whole();
  }
  // The suspended call returns its error just now, so both starts ran while the first overwrite
  // was still open, as if its process had vanished.
  end_held_overwrite();
  // And the overwrite goes through now.
  ASSERT_EQ(install(package_of(new_spec), "?on_conflict=overwrite").status, 200);
  expect_new_whole();
}

// The first two cases share a step and differ in the file moved back. The last is the one whose
// definition was written, and so the one where the new assistant stays. The names become part of
// the test names, so they are made of letters alone.
INSTANTIATE_TEST_SUITE_P(
    Steps, CutShortAtStep,
    ::testing::Values(CutShort{"BetweenTheMovesOfTheOldFiles", Step::SoftDelete, true, false},
                      CutShort{"WithTheOldFilesSetAside", Step::SoftDelete, false, false},
                      CutShort{"WithTheOldRowsGoneAndTheNewFilesWritten", Step::Create, false, false},
                      CutShort{"WithTheNewRowWritten", Step::Created, false, false},
                      CutShort{"WithTheNewDefinitionWritten", Step::DefinitionWritten, false, true}),
    [](const ::testing::TestParamInfo<CutShort>& info) { return std::string(info.param.name); });

// A start that cannot put the old rows back (a write refused) keeps the
// journal, marked as an undo under way, though the start then carries the
// new row it left into a definition of its own; the next start puts the old
// assistant back whole all the same, never taking that definition for the
// new one's.
TEST_F(CutShortOverwrite, AnUndoThatFailsAtAStartIsDoneWholeByTheNext) {
  // At this step the row named `New` is in the assistants table but its definition is not written,
  // so the overwrite still has to be undone.
  ASSERT_NO_FATAL_FAILURE(overwrite_until(Step::Created));
  // Set after the hold is reached. It refuses the old row by name, so the undo at the next start
  // cannot put it back.
  exec(
      "CREATE TRIGGER refuse_old BEFORE INSERT ON assistants WHEN NEW.name = 'Old' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  {
    // The block ends this capture before the second restart, so the message is tied to the start
    // that failed.
    mirbex::common::testing::LogCapture log("mirbex_assistant::service");
    restart_without_holds();
    EXPECT_TRUE(
        log.contains("a package install cut short could not be undone; will retry on the next start"));
  }
  EXPECT_TRUE(std::filesystem::exists(replace_folder() / "journal.json"));
  // One live definition called `New` looks just like a finished overwrite. The kept journal is
  // what tells the two apart at the next start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'local-demo' AND "
                  "deleted_at IS NULL AND name = 'New'"),
            1);
  // With the trigger gone the old row can be inserted again, and the same journal is enough to
  // finish the undo.
  exec("DROP TRIGGER refuse_old");
  restart_without_holds();
  expect_old_whole();
  EXPECT_FALSE(std::filesystem::exists(work() / "market-staging"));
}

// A journal that cannot be read is never taken for one that is done: it
// stays, and so does the staging folder, for the user to look at.
TEST_F(CutShortOverwrite, AJournalThatCannotBeReadIsKept) {
  ASSERT_NO_FATAL_FAILURE(overwrite_until(Step::Create));
  const auto folder = replace_folder();
  // This is well-formed JSON, so parsing succeeds and the failure lies in its content. Recovery
  // has to treat that like any other journal it cannot read.
  write_file(folder / "journal.json", R"({"replaced":"local-demo","rows":{"legacy":7}})");
  mirbex::common::testing::LogCapture log("mirbex_assistant::service");
  restart_without_holds();
  EXPECT_TRUE(log.contains("could not read the journal of a package install cut short; it is kept"));
  // The set-aside French rule must survive too: with the journal kept but the files removed,
  // nothing could be recovered by hand.
  EXPECT_TRUE(std::filesystem::exists(folder / "rules" / "local-demo.fr.md"));
  EXPECT_EQ(read_file(folder / "journal.json"), R"({"replaced":"local-demo","rows":{"legacy":7}})");
}

TEST_F(PackageFiles, AnInstallWhoseClientLeavesStillFinishes) {
  const auto bytes = package_of({});
  // Holding the database's write lock stalls the install at a known point, leaving time for the
  // client to go.
  DatabaseWriteLock lock(dir.path / "mirbex-backend.db");
  {
    mirbex::http::testing::Connection client(port);
    // Written as raw bytes so that the test can send a complete request and then drop the
    // connection without reading a reply.
    client.write_raw("POST /api/assistant-packages/install HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
    // One holder of the write gate means the install is under way. Without this wait the client
    // could be gone before the server had taken up the request.
    EXPECT_TRUE(
        mirbex::common::testing::wait_until([&] { return service->write_gate()->shared_holders() == 1; }));
  }  // the client goes while the install waits for the database
  lock.release();
  // No reply will come, so the gate falling back to 0 holders is the sign that the install has
  // ended and its rows and files can be checked.
  EXPECT_TRUE(
      mirbex::common::testing::wait_until([&] { return service->write_gate()->shared_holders() == 0; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'local-demo'"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'local-demo' AND deleted_at IS "
            "NULL"),
      1);
  EXPECT_EQ(read_file(rules() / "local-demo.en-US.md"), "You help.\n");
}

TEST_F(PackageFiles, TwoInstallsRacingMakeOneAssistant) {
  const auto bytes = package_of({});
  for (int round = 0; round < 5; ++round) {
    // `std::launch::async` puts each request on a thread of its own. With the default policy a
    // call may be deferred until `get()`, and the two would then run one after the other.
    auto a = std::async(std::launch::async, [&] { return install(bytes); });
    auto b = std::async(std::launch::async, [&] { return install(bytes); });
    const int sa = a.get().status;
    const int sb = b.get().status;
    // Either request may win, so the statuses are compared as a pair: the smaller must be 200 and
    // the larger 409. Two successes or two refusals would both fail.
    EXPECT_EQ(std::min(sa, sb), 200) << round;
    EXPECT_EQ(std::max(sa, sb), 409) << round;
    // The pattern also counts names such as `local-demo_2`, so a loser that was quietly installed
    // as a copy is caught.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id LIKE 'local-demo%'"), 1);
    // Clears the id, so that the next round races for a free one again.
    ASSERT_EQ(request("DELETE", "/api/assistants/local-demo").status, 200);
  }
}

TEST_F(PackageFiles, ExportInspectInstallRoundTrip) {
  // The skill list mixes one that can be exported (`notes`, given twice), one with a malformed id,
  // and one that is the assistant's own custom skill.
  create_ok(
      R"({"id":"writer","name":"Writer","description":"Writes.","preset_agent_type":"codex",)"
      R"("prompts":["Draft"],"enabled_skills":["notes","notes","Bad Id","mine"],"custom_skill_names":["mine"]})");
  write_file(rules() / "writer.en-US.md", "English rule\n");
  write_file(rules() / "writer.zh-CN.md", "中文\n");
  write_file(rules() / "writer.md", "default rule\n");
  write_file(rules() / "writer.zh-cn.md", "lower case tag\n");
  // A byte order mark and spaces: the file is not empty, yet it holds no text and counts as blank.
  write_file(rules() / "writer.de.md", "\xEF\xBB\xBF  \n");
  write_file(avatars() / "writer.svg", svg_bytes());

  const std::string body = R"({"author_name":"Ann","locale":"en-US"})";
  const auto first = request("POST", "/api/assistants/writer/export-package", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const auto data = body_of(first)["data"];
  EXPECT_EQ(data["file_name"], "writer-1.0.0.zip");
  // JSON arrays compare in order, so this also fixes the sequence: skills, then rule files, then
  // the avatar. The repeated `notes` is merged without an entry, since nothing is lost by that.
  // The default rule is listed because localized rules exist and take its place.
  const mirbex::Json expected_omitted = mirbex::Json::parse(R"([
    {"kind":"skill","name":"Bad Id","reason":"invalid_skill_id"},
    {"kind":"skill","name":"mine","reason":"custom_skill"},
    {"kind":"rule_file","name":"de","reason":"blank"},
    {"kind":"rule_file","name":"default","reason":"shadowed_by_locale"},
    {"kind":"rule_file","name":"zh-cn","reason":"invalid_locale_name"},
    {"kind":"avatar","name":"avatar","reason":"unsupported_format"}])");
  EXPECT_EQ(data["omitted"], expected_omitted);
  // Two exports of the same assistant are byte-identical.
  EXPECT_EQ(body_of(request("POST", "/api/assistants/writer/export-package", body))["data"]["package_base64"],
            data["package_base64"]);

  const auto bytes = mirbex::common::base64::decode(data["package_base64"].get<std::string>());
  ASSERT_TRUE(bytes);
  const auto package = mirbex::package::inspect_assistant_package(*bytes);
  ASSERT_TRUE(package);
  // Of five rule files, two remain: the blank one, the default one and the badly spelled tag were
  // left out.
  ASSERT_EQ(package->personas.size(), 2u);
  EXPECT_EQ(package->personas[0].locale, "en-US");
  EXPECT_EQ(package->personas[1].text, "中文\n");
  ASSERT_TRUE(package->manifest.skills);
  // `notes, notes, Bad Id, mine` comes down to `notes`.
  EXPECT_EQ(package->manifest.skills->size(), 1u);

  const auto installed = install(*bytes, "?locale=en-US");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(read_file(rules() / "local-writer.en-US.md"), "English rule\n");
  // Exported again, the installed copy gives the same package.
  const auto again = request("POST", "/api/assistants/local-writer/export-package", body);
  ASSERT_EQ(again.status, 200) << again.body;
  // The `local-` prefix that the install put before the id is taken off again, so exporting and
  // installing repeatedly does not pile up prefixes.
  EXPECT_EQ(body_of(again)["data"]["file_name"], "writer-1.0.0.zip");
  // What could not be packaged did not reach the installed copy, so a second export has nothing
  // left to leave out.
  EXPECT_EQ(body_of(again)["data"]["omitted"], mirbex::Json::array());
}

TEST_F(PackageFiles, ExportRefusals) {
  create_ok(R"({"id":"writer","name":"Writer","preset_agent_type":"codex"})");
  write_file(rules() / "writer.md", "rule\n");
  // The first two are refused by what kind of assistant the id stands for, and this test creates
  // no `store-x` at all. A malformed locale or a missing author is a bad request, while a version
  // that is not three numbers is refused as package content with 422.
  const struct {
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"/api/assistants/word-creator/export-package", R"({"author_name":"Ann"})", 403},
      {"/api/assistants/store-x/export-package", R"({"author_name":"Ann"})", 403},
      {"/api/assistants/nobody/export-package", R"({"author_name":"Ann"})", 404},
      {"/api/assistants/writer/export-package", R"({"author_name":"Ann","locale":"en_US"})", 400},
      {"/api/assistants/writer/export-package", R"({"author_name":"Ann","version":"1.0"})", 422},
      {"/api/assistants/writer/export-package", R"({})", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request("POST", c.target, c.body).status, c.status) << c.target << " " << c.body;
  }
}

// A rule whose owner cannot be established is an error, never an empty
// rule that a conversation would start with.
TEST_F(PackageFiles, ARuleReadWhoseOwnerIsUnknownFails) {
  create_ok(R"({"id":"writer","name":"Writer","preset_agent_type":"codex"})");
  write_file(rules() / "writer.md", "the rules\n");
  ASSERT_EQ(run(service->read_rule("writer", std::nullopt)).value_or(""), "the rules\n");
  // With the table renamed, the query for the owner fails while the rule file stays readable. That
  // separates "not owned", which reads as empty, from "not known", which must be an error.
  exec("ALTER TABLE market_installs RENAME TO market_installs_away");
  // Covers the unlocalized file and a localized request.
  for (const std::optional<std::string>& locale :
       {std::optional<std::string>(), std::optional<std::string>("en-US")}) {
    const auto rule = run(service->read_rule("writer", locale));
    EXPECT_FALSE(rule.has_value()) << (rule ? *rule : "");
  }
  EXPECT_FALSE(run(service->read_own_file(rules(), "writer", std::nullopt)).has_value());
  EXPECT_FALSE(run(service->rule_in_another_language("writer", "en-US")).has_value());
  EXPECT_EQ(request("GET", "/api/assistants/writer").status, 500);
  // Renamed back, so the database has its table again before the fixture is taken down.
  exec("ALTER TABLE market_installs_away RENAME TO market_installs");
}

// A rule or skill text written for another component (the skills routes,
// the guide's tool) holds at most 32 KiB without a NUL: at the limit
// written, past it refused naming `content` and its limit, and the file
// keeps what it held.
TEST_F(PackageFiles, RuleAndSkillWritesAreBounded) {
  create_ok(R"({"id":"writer","name":"Writer","preset_agent_type":"codex"})");
  // 32 × 1024 = 32768 bytes, the largest content that is still accepted.
  const std::string at_limit(32768, 'r');
  ASSERT_TRUE(run(service->write_rule("writer", std::nullopt, at_limit)));
  ASSERT_TRUE(run(service->write_skill("writer", std::nullopt, at_limit)));
  EXPECT_EQ(read_file(rules() / "writer.md"), at_limit);
  EXPECT_EQ(read_file(work() / "assistant-skills" / "writer.md"), at_limit);
  // The first case is one byte past the limit. The last gives its length as 3, because a string
  // built from the bare literal would end at the NUL and hold just `a`.
  const struct {
    std::string content;
    std::string message;
  } refused[] = {
      {at_limit + "r", "content is 32769 bytes; the limit is 32768 bytes"},
      {std::string(1'000'000, 'r'), "content is 1000000 bytes; the limit is 32768 bytes"},
      {std::string("a\0b", 3), "content must not contain a NUL character"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.message);
    // The third write goes to a locale that has no file yet, so the checks after the loop can show
    // that a refused write neither changes an existing file nor creates a new one.
    for (const auto& result : {run(service->write_rule("writer", std::nullopt, r.content)),
                               run(service->write_skill("writer", std::nullopt, r.content)),
                               run(service->write_rule("writer", std::string("fr-FR"), r.content))}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), AssistantError::Kind::BadRequest);
      EXPECT_EQ(result.error().message(), r.message);
      EXPECT_EQ(result.error().field(), std::optional<std::string>("content"));
    }
  }
  EXPECT_EQ(read_file(rules() / "writer.md"), at_limit);
  EXPECT_EQ(read_file(work() / "assistant-skills" / "writer.md"), at_limit);
  EXPECT_FALSE(std::filesystem::exists(rules() / "writer.fr-FR.md"));
}

TEST_F(PackageFiles, RuleAndSkillFilesForExtensions) {
  create_ok(R"({"id":"writer","name":"Writer","preset_agent_type":"codex"})");
  create_ok(R"({"id":"shop","name":"Shop","preset_agent_type":"codex"})");
  // Makes `shop` a marketplace assistant owning the en-US rule. The size of -5 is there for the
  // install record checked at the end.
  exec(
      "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
      "tier, "
      "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
      "updated_at, "
      "status, rule_locales) VALUES ('assistant', 'shop-item', 'shop', '1.0.0', 'aa', -5, 'community', 'a', "
      "'A', "
      "1, 1, 1, 1, 1, 'active', 'en-US')");
  write_file(work() / "assistant-skills" / "shop.md", "market skill");

  // An empty locale means the unlocalized file, just as no locale does: the text lands in
  // `writer.md`.
  ASSERT_TRUE(run(service->write_rule("writer", std::string(), "default")));
  ASSERT_TRUE(run(service->write_rule("writer", std::string("en-US"), "english")));
  EXPECT_EQ(read_file(rules() / "writer.md"), "default");
  // There is no French rule, so the read falls back to the default file.
  EXPECT_EQ(run(service->read_rule("writer", std::string("fr"))).value_or("?"), "default");
  ASSERT_TRUE(run(service->write_skill("writer", std::nullopt, "skill")));
  EXPECT_EQ(run(service->read_skill("writer", std::nullopt)).value_or("?"), "skill");
  // The skill file is on disk, but the marketplace install does not own it, so it reads as empty
  // text and not as an error.
  EXPECT_EQ(run(service->read_skill("shop", std::nullopt)).value_or("?"), "");

  // The calls run while the array is built, before the first check. A null message means that the
  // kind alone is compared. `Shop` and `LOCAL-nobody` show that both the owner and the reserved
  // prefix are matched without regard to case.
  const struct {
    const char* what;
    AssistantResult<> result;
    AssistantError::Kind kind;
    const char* message;
  } refusals[] = {
      {"built-in rule", run(service->write_rule("word-creator", std::nullopt, "x")),
       AssistantError::Kind::BadRequest, "Cannot write rule for built-in assistant"},
      {"built-in skill", run(service->write_skill("word-creator", std::nullopt, "x")),
       AssistantError::Kind::BadRequest, "Cannot write skill for built-in assistant"},
      {"market assistant", run(service->write_rule("shop", std::nullopt, "x")),
       AssistantError::Kind::Forbidden, "Cannot change the rule or skill files of a marketplace assistant"},
      {"spelling twin of a market assistant", run(service->write_rule("Shop", std::nullopt, "x")),
       AssistantError::Kind::Forbidden, "Cannot change the rule or skill files of a marketplace assistant"},
      {"kept id", run(service->write_rule("LOCAL-nobody", std::nullopt, "x")),
       AssistantError::Kind::Forbidden,
       "Cannot write files under an id that is kept for installed assistants"},
      {"unsafe locale", run(service->write_rule("writer", std::string("../x"), "x")),
       AssistantError::Kind::BadRequest, nullptr},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result.has_value()) << r.what;
    EXPECT_EQ(r.result.error().kind(), r.kind) << r.what;
    if (r.message) {
      EXPECT_EQ(r.result.error().message(), r.message) << r.what;
    }
  }

  // One call removes the default and the en-US rule together; the next finds nothing and reports
  // false without an error.
  EXPECT_EQ(run(service->delete_rule("writer")).value_or(false), true);
  EXPECT_EQ(run(service->delete_rule("writer")).value_or(true), false);
  EXPECT_FALSE(std::filesystem::exists(rules() / "writer.en-US.md"));
  EXPECT_EQ(run(service->delete_skill("writer")).value_or(false), true);

  // The install record's view: a negative size reads 0, no revocation member.
  auto row = run(service->market_install_of("shop"));
  // Two things are tested: that the query succeeded, and that it found a row. The double
  // dereference below needs both.
  ASSERT_TRUE(row && *row);
  const auto record = AssistantService::install_record(**row);
  // The stored -5 is clamped to 0; a plain conversion to an unsigned type would wrap round to a
  // huge size.
  EXPECT_EQ(record.package_size, 0u);
  EXPECT_FALSE(record.revocation);
  const auto written = mirbex::common::record::write_text(record);
  // A member without a value is left out of the text altogether, not written as null.
  EXPECT_EQ(written.find("revocation"), std::string::npos) << written;
  EXPECT_EQ(written.find("listed"), std::string::npos) << written;
}

}  // namespace
