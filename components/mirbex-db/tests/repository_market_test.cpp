// The market install repository on a real database file: catalog acceptance
// under the anti-rollback rule with its revocations and conversation holds
// (all or nothing), installs and their statuses, and the holds' lifecycle.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/db/repository/market_lookup.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::run_to_end;

// Runs the install repository against the real database that the base fixture opens, so that what
// a call returns can be checked against what the tables hold. Tests write installs through the
// repository, tie conversations to assistants with plain SQL, then accept a catalog whose
// revocations change installs and open holds. The helpers meet only in the assistant key: a
// conversation is held when it was started with the key of an install that gets revoked, so both
// helpers must be given the same key.
class MarketRepository : public testing::RepositoryTest {
 protected:
  // The repository is built from the database, so the base has to open it first.
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_.emplace(*db_);
  }

  // Arguments are given by position, so a changed field order in UpsertInstallParams must be
  // followed here. Tests that need another kind or size change the returned value before passing
  // it on.
  static UpsertInstallParams install(std::string item, std::optional<std::string> key, std::string version) {
    return {"assistant", std::move(item), std::move(key), std::move(version), "sha",
            10,          "official",      "a1",           "Author",           7,
            3,           1'700'000'000,   "en-US"};
  }
  // Goes through upsert_install, so its rules apply here too. A failure is recorded and gives a
  // default row, but the test goes on; tests about refusals call upsert_install themselves.
  MarketInstallRow installed(std::string item, std::optional<std::string> key, std::string version) {
    auto row =
        run_to_end(repo_->upsert_install(install(std::move(item), std::move(key), std::move(version))));
    EXPECT_TRUE(row) << row.error().to_string();
    return row.value_or(MarketInstallRow{});
  }
  // The brand is fixed, so successive catalogs of one test are compared with each other. The
  // envelope has a zero byte in the middle: storage that cut the bytes at a zero would fail the
  // comparison with {1, 0, 2}.
  static AcceptCatalogParams catalog(std::int64_t serial, std::int64_t sequence, std::string digest,
                                     std::vector<RevokeInstallParams> revocations = {}) {
    return {"brand", serial, sequence, std::move(digest), {1, 0, 2}, std::move(revocations)};
  }
  // The time is a fixed value that must come back as revoked_at, apart from the time at which the
  // revocation is applied.
  static RevokeInstallParams revocation(std::string item, std::string version,
                                        std::string reason = "malware") {
    return {"assistant", std::move(item), std::move(version), std::move(reason), 1'700'000'500};
  }
  // A conversation started with the assistant of `key`.
  void conversation(const std::string& id, const std::string& key) {
    // Conversations of one test often share a key and so the same definition; OR IGNORE lets the
    // second and later ones reuse the row already there.
    exec(
        "INSERT OR IGNORE INTO assistant_definitions (definition_id, assistant_key, source, owner_type, "
        "name, "
        "agent_backend, rule_resource_type, default_model_mode, default_permission_mode, "
        "default_skills_mode, "
        "default_mcps_mode, created_at, updated_at) VALUES (?, ?, 'user', 'user', 'n', 'gemini', 'none', "
        "'auto', "
        "'auto', 'auto', 'auto', 1, 1)",
        "def-" + key, key);
    exec(
        "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
        "VALUES (?, 'system_default_user', 'c', 'acp', 1, 1)",
        id);
    // The conversations row names no assistant. The key is recorded in this snapshot, which refers
    // by id to both rows written above and therefore comes last.
    exec(
        "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
        "assistant_key, "
        "assistant_source, assistant_name, agent_backend, default_model_mode, default_permission_mode, "
        "default_skills_mode, default_mcps_mode, created_at, updated_at) "
        "VALUES (?, ?, ?, 'user', 'n', 'gemini', 'auto', 'auto', 'auto', 'auto', 1, 1)",
        id, "def-" + key, key);
  }
  // Keeps the order of list_open_holds, so comparing the result checks the sorting as well.
  // Acknowledged holds and those of an uninstalled assistant are not in the list, while open_hold
  // still returns the latter.
  std::vector<std::string> open_hold_ids() {
    std::vector<std::string> ids;
    for (const auto& hold : testing::value_of(repo_->list_open_holds())) ids.push_back(hold.conversation_id);
    return ids;
  }
  // An empty optional means there is no such row; a database error makes value() throw and fails
  // the test. Only the kind "assistant" is looked up, so a skill with the same item id is not
  // found.
  std::optional<MarketInstallRow> get(const std::string& item) {
    return run_to_end(repo_->get_install("assistant", item)).value();
  }

  // Optional because it can only be built in SetUp, once the database is there.
  std::optional<SqliteMarketInstallRepository> repo_;
};

// ---- catalog acceptance ----

TEST_F(MarketRepository, CatalogOlderThanTheSavedOneIsRefusedAndChangesNothing) {
  // The serial decides first, the sequence only between equal serials, and the digest only when
  // both are equal. So 6/1 passes against 5/10 although its sequence is lower, and 4/99 is refused
  // although its sequence is higher.
  struct Case {
    const char* name;
    std::int64_t serial, sequence;
    const char* digest;
    bool saved;
  };
  // Against a saved catalog with serial 5, sequence 10, digest "d".
  const Case cases[] = {
      {"greater serial, lower sequence", 6, 1, "x", true},
      {"same serial, greater sequence", 5, 11, "x", true},
      {"identical catalog", 5, 10, "d", true},
      {"same serial and sequence, other digest", 5, 10, "x", false},
      {"same serial, lower sequence", 5, 9, "d", false},
      {"lower serial, greater sequence", 4, 99, "x", false},
  };
  // One install and one conversation serve all the cases, so each case has to leave the install
  // active at version 1.0 and no hold behind.
  installed("item", "key-1", "1.0");
  conversation("conv-1", "key-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, the serial 6 saved by the first case would make the baseline 5/10 of the
    // next one be refused.
    ASSERT_TRUE(run_to_end(repo_->reset_catalog_state("brand")));
    auto first = run_to_end(repo_->accept_catalog(catalog(5, 10, "d")));
    ASSERT_TRUE(first) << first.error().to_string();
    // With the time at 0, a new acceptance shows as a value above 0 even if both happen within the
    // same clock tick.
    exec("UPDATE market_catalog_state SET accepted_at = 0");
    const auto saved = run_to_end(repo_->catalog_state("brand")).value().value();

    // Every case carries a revocation that matches the installed version, so a refused catalog
    // also proves that its revocations were not applied.
    auto next = catalog(c.serial, c.sequence, c.digest, {revocation("item", "1.0")});
    // Differs from the baseline envelope, so the identical catalog is seen to be written again
    // although its serial, sequence and digest stay the same.
    next.envelope = {9, 9};
    auto accepted = run_to_end(repo_->accept_catalog(next));
    const auto state = run_to_end(repo_->catalog_state("brand")).value().value();
    if (c.saved) {
      ASSERT_TRUE(accepted) << accepted.error().to_string();
      EXPECT_EQ(state.cert_serial, c.serial);
      EXPECT_EQ(state.sequence, c.sequence);
      EXPECT_EQ(state.payload_sha256, c.digest);
      EXPECT_EQ(state.envelope, (std::vector<std::uint8_t>{9, 9}));
      EXPECT_GT(state.accepted_at, 0);
      ASSERT_EQ(accepted->size(), 1u);
      EXPECT_EQ(get("item")->status, "revoked");
      EXPECT_EQ(open_hold_ids(), std::vector<std::string>{"conv-1"});
      // Undo the revocation for the next case.
      ASSERT_TRUE(run_to_end(repo_->upsert_install(install("item", "key-1", "1.1"))));
      // The revoked 1.0 cannot be written straight back. Installing 1.1 makes the install active
      // again, and from there 1.0 is just another version.
      ASSERT_TRUE(run_to_end(repo_->upsert_install(install("item", "key-1", "1.0"))));
      // Reviving an install leaves its holds in place; a leftover one would break the empty list
      // expected by the refused cases.
      exec("DELETE FROM market_conversation_holds");
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_TRUE(accepted.error().is_conflict());
      // to_string puts the kind of error before the message; the install tests further down
      // compare text(), which is the message alone.
      EXPECT_EQ(accepted.error().to_string(),
                "Duplicate record: the catalog is behind the one already saved");
      // Compares the whole row, including the envelope and the accepted_at of 0 set above.
      EXPECT_EQ(state, saved);
      EXPECT_EQ(get("item")->status, "active");
      EXPECT_TRUE(open_hold_ids().empty());
    }
  }
}

TEST_F(MarketRepository, FirstCatalogOfABrandIsSavedWhateverItsNumbers) {
  // With no saved row there is nothing to be behind, so even negative numbers are accepted.
  auto accepted = run_to_end(repo_->accept_catalog(catalog(-3, -7, "d")));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_TRUE(accepted->empty());
  const auto state = run_to_end(repo_->catalog_state("brand")).value().value();
  EXPECT_EQ(state.brand, "brand");
  EXPECT_EQ(state.envelope, (std::vector<std::uint8_t>{1, 0, 2}));
  // State is kept per brand, so another brand still has none.
  EXPECT_EQ(run_to_end(repo_->catalog_state("other")).value(), std::nullopt);
  // The result tells whether a row was removed: true the first time, false once it is gone.
  EXPECT_TRUE(run_to_end(repo_->reset_catalog_state("brand")).value());
  EXPECT_FALSE(run_to_end(repo_->reset_catalog_state("brand")).value());
}

TEST_F(MarketRepository, RevocationsTakeOnlyActiveInstallsOfTheSameVersionAndListEachOnce) {
  installed("a", "key-a", "1.0");
  installed("b", "key-b", "2.0");       // another version installed than revoked
  installed("c", "key-c", "1.0");       // kept after an earlier revocation
  installed("d", std::nullopt, "1.0");  // no assistant: revoked, nothing held
  installed("e", "key-e", "1.0");       // used by no conversation
  // Set directly, as mark_kept works only on an install that is already revoked.
  exec("UPDATE market_installs SET status = 'revoked_kept' WHERE item_id = 'c'");
  conversation("conv-a1", "key-a");
  conversation("conv-a2", "key-a");
  conversation("conv-b", "key-b");
  conversation("conv-c", "key-c");

  // Seven revocations give three rows, in the order of the catalog and not of the items: e, a, d.
  // b is skipped for its version, c for its status, the second a because the first has already
  // revoked it, and the missing item because there is no row.
  auto revoked = run_to_end(repo_->accept_catalog(
      catalog(1, 1, "d",
              {revocation("e", "1.0"), revocation("a", "1.0", "first"), revocation("b", "1.0"),
               revocation("c", "1.0"), revocation("a", "1.0", "second"), revocation("d", "1.0"),
               revocation("missing", "1.0")})));
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  std::vector<std::string> items;
  for (const auto& row : *revoked) items.push_back(row.item_id);
  EXPECT_EQ(items, (std::vector<std::string>{"e", "a", "d"}));

  const auto a = get("a").value();
  EXPECT_EQ((*revoked)[1], a);  // read back after the change
  EXPECT_EQ(a.status, "revoked");
  EXPECT_EQ(a.revocation_reason, "first");
  // revoked_at is the time given in the catalog. revocation_applied_at is the time of the write,
  // and updated_at and the hold's held_at must equal it.
  EXPECT_EQ(a.revoked_at, 1'700'000'500);
  EXPECT_TRUE(a.revocation_applied_at);
  EXPECT_EQ(a.updated_at, *a.revocation_applied_at);
  EXPECT_EQ(get("b")->status, "active");
  EXPECT_EQ(get("c")->status, "revoked_kept");
  EXPECT_EQ(get("d")->status, "revoked");

  // Only the conversations of a are held. Those of b and c exist, but their installs were not
  // revoked by this catalog.
  EXPECT_EQ(open_hold_ids(), (std::vector<std::string>{"conv-a1", "conv-a2"}));
  const auto hold = run_to_end(repo_->open_hold("conv-a1")).value().value();
  EXPECT_EQ(hold.assistant_key, "key-a");
  EXPECT_EQ(hold.item_id, "a");
  EXPECT_EQ(hold.version, "1.0");
  EXPECT_EQ(hold.reason, "first");
  EXPECT_EQ(hold.held_at, *a.revocation_applied_at);
  EXPECT_EQ(run_to_end(repo_->open_hold("conv-b")).value(), std::nullopt);
}

TEST_F(MarketRepository, IdenticalCatalogIsSavedAgainWithoutListingWhatItRevokedBefore) {
  installed("a", "key-a", "1.0");
  auto params = catalog(2, 2, "d", {revocation("a", "1.0")});
  ASSERT_EQ(run_to_end(repo_->accept_catalog(params)).value().size(), 1u);
  exec("UPDATE market_catalog_state SET accepted_at = 0");
  params.envelope = {7};
  auto again = run_to_end(repo_->accept_catalog(params));
  ASSERT_TRUE(again) << again.error().to_string();
  // The install is already revoked, so the repeated revocation takes nothing and the list is
  // empty, while the envelope and the time are still replaced.
  EXPECT_TRUE(again->empty());
  const auto state = run_to_end(repo_->catalog_state("brand")).value().value();
  EXPECT_EQ(state.envelope, std::vector<std::uint8_t>{7});
  EXPECT_GT(state.accepted_at, 0);
}

TEST_F(MarketRepository, AcceptanceFailingMidwayLeavesStateInstallsAndHoldsUntouched) {
  ASSERT_TRUE(run_to_end(repo_->accept_catalog(catalog(1, 1, "old"))));
  const auto saved = run_to_end(repo_->catalog_state("brand")).value();
  installed("a", "key-a", "1.0");
  installed("b", "key-b", "1.0");
  conversation("conv-a", "key-a");
  conversation("conv-b", "key-b");
  // The hold of the second revoked assistant fails, after the state, the
  // first revocation and its hold were written.
  exec(
      "CREATE TRIGGER refuse_hold BEFORE INSERT ON market_conversation_holds WHEN new.assistant_key = "
      "'key-b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // a must stand before b in the list: its revocation and hold are then already written when the
  // trigger aborts, and the rollback has them to undo.
  auto failed = run_to_end(
      repo_->accept_catalog(catalog(2, 1, "new", {revocation("a", "1.0"), revocation("b", "1.0")})));
  ASSERT_FALSE(failed);
  // The abort raised by the trigger arrives as a query error, not as the conflict that a refused
  // catalog gives.
  EXPECT_TRUE(failed.error().is_query());
  EXPECT_EQ(run_to_end(repo_->catalog_state("brand")).value(), saved);
  EXPECT_EQ(get("a")->status, "active");
  EXPECT_EQ(get("b")->status, "active");
  // Counts the table itself, so a hold left behind in any state would show.
  EXPECT_EQ(count("SELECT count(*) FROM market_conversation_holds"), 0);
}

// ---- holds ----

TEST_F(MarketRepository, HoldsAreRenewedOpenUnlessClosedForGood) {
  installed("a", "key-a", "1.0");
  conversation("conv-1", "key-a");
  conversation("conv-2", "key-a");
  conversation("conv-3", "key-a");
  ASSERT_TRUE(run_to_end(repo_->accept_catalog(catalog(1, 1, "d", {revocation("a", "1.0", "r1")}))));
  EXPECT_EQ(open_hold_ids(), (std::vector<std::string>{"conv-1", "conv-2", "conv-3"}));

  EXPECT_TRUE(run_to_end(repo_->acknowledge_hold("conv-1")).value());
  // True is returned only when an open hold was changed: a second acknowledgement and an unknown
  // conversation both give false.
  EXPECT_FALSE(run_to_end(repo_->acknowledge_hold("conv-1")).value());
  EXPECT_FALSE(run_to_end(repo_->acknowledge_hold("conv-none")).value());
  EXPECT_EQ(run_to_end(repo_->open_hold("conv-1")).value(), std::nullopt);
  // Written by hand to give the closing a known time, 5, which must survive the renewal below.
  exec("UPDATE market_conversation_holds SET assistant_uninstalled_at = 5 WHERE conversation_id = 'conv-2'");
  EXPECT_EQ(open_hold_ids(), std::vector<std::string>{"conv-3"});

  // A later version is installed and revoked again: every hold is renewed.
  installed("a", "key-a", "2.0");
  ASSERT_TRUE(run_to_end(repo_->accept_catalog(catalog(1, 2, "d", {revocation("a", "2.0", "r2")}))));
  // Renewal takes the new reason and version and clears the acknowledgement, so a user who
  // dismissed the first hold is stopped again.
  const auto renewed = run_to_end(repo_->open_hold("conv-1")).value();
  ASSERT_TRUE(renewed);  // acknowledged before, open again
  EXPECT_EQ(renewed->reason, "r2");
  EXPECT_EQ(renewed->version, "2.0");
  EXPECT_EQ(renewed->acknowledged_at, std::nullopt);
  EXPECT_EQ(open_hold_ids(), (std::vector<std::string>{"conv-1", "conv-3"}));
  // The hold closed for good stays closed, still reported to refuse work.
  const auto closed = run_to_end(repo_->open_hold("conv-2")).value();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "r2");
  EXPECT_EQ(closed->assistant_uninstalled_at, 5);
  // A hold closed for good cannot be acknowledged, although open_hold returns it.
  EXPECT_FALSE(run_to_end(repo_->acknowledge_hold("conv-2")).value());
}

TEST_F(MarketRepository, ClosingHoldsOfARemovedAssistantLeavesAcknowledgedOnes) {
  installed("a", "key-a", "1.0");
  for (const char* id : {"conv-1", "conv-2", "conv-3"}) conversation(id, "key-a");
  ASSERT_TRUE(run_to_end(repo_->accept_catalog(catalog(1, 1, "d", {revocation("a", "1.0")}))));
  ASSERT_TRUE(run_to_end(repo_->acknowledge_hold("conv-1")).value());

  // Returns how many holds were closed: of three, conv-1 is acknowledged and left alone, so 2. A
  // second call finds none left to close.
  EXPECT_EQ(run_to_end(repo_->close_holds_of_uninstalled("key-a")).value(), 2u);
  EXPECT_EQ(run_to_end(repo_->close_holds_of_uninstalled("key-a")).value(), 0u);
  EXPECT_TRUE(open_hold_ids().empty());
  EXPECT_EQ(
      count("SELECT count(*) FROM market_conversation_holds WHERE assistant_uninstalled_at IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM market_conversation_holds WHERE conversation_id = 'conv-1' AND "
                  "assistant_uninstalled_at IS NULL"),
            1);

  // Deleting a conversation takes its hold with it, so three rows become two.
  exec("DELETE FROM conversations WHERE id = 'conv-2'");
  EXPECT_EQ(count("SELECT count(*) FROM market_conversation_holds"), 2);
}

TEST_F(MarketRepository, OpenHoldsAreListedByTimeThenConversation) {
  for (const char* id : {"c", "a", "b"}) conversation(id, "key");
  installed("i", "key", "1");
  ASSERT_TRUE(run_to_end(repo_->accept_catalog(catalog(1, 1, "d", {revocation("i", "1")}))));
  // Holds of one acceptance share the same held_at. Moving c to 1 puts it first, and a and b,
  // still equal in time, follow by conversation id.
  exec("UPDATE market_conversation_holds SET held_at = 1 WHERE conversation_id = 'c'");
  EXPECT_EQ(open_hold_ids(), (std::vector<std::string>{"c", "a", "b"}));
}

// ---- installs ----

TEST_F(MarketRepository, UpsertReplacesAnInstallKeepingItsInstallTime) {
  const auto first = installed("a", "key-a", "1.0");
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.rule_locales, "en-US");
  EXPECT_GT(first.installed_at, 0);
  // A new row gets one time for both columns.
  EXPECT_EQ(first.updated_at, first.installed_at);
  EXPECT_FALSE(first.pending_update);
  EXPECT_EQ(get("a"), first);

  // Set to true so that the upsert below is seen to clear it.
  ASSERT_TRUE(run_to_end(repo_->set_pending_update("assistant", "a", true)).value());
  EXPECT_TRUE(get("a")->pending_update);
  // Both times go back to 1, so the kept one (still 1) and the renewed one (above 1) can be told
  // apart.
  exec("UPDATE market_installs SET installed_at = 1, updated_at = 1");
  auto params = install("a", "key-a2", "1.0");  // the same version while active is fine
  params.package_size = 99;
  const auto second = run_to_end(repo_->upsert_install(params)).value();
  EXPECT_EQ(second.installed_at, 1);
  EXPECT_GT(second.updated_at, 1);
  EXPECT_EQ(second.assistant_key, "key-a2");
  EXPECT_EQ(second.package_size, 99);
  EXPECT_FALSE(second.pending_update);
  // The new key replaces the old one, so the lookup finds the row by key-a2 and no longer by
  // key-a.
  EXPECT_EQ(run_to_end(repo_->get_install_by_assistant_key("key-a2")).value(), second);
  EXPECT_EQ(run_to_end(repo_->get_install_by_assistant_key("key-a")).value(), std::nullopt);
}

TEST_F(MarketRepository, RevokedVersionCannotBeWrittenAgainButAnotherRevivesTheInstall) {
  installed("a", "key-a", "1.0");
  installed("b", "key-b", "1.0");
  ASSERT_TRUE(run_to_end(
      repo_->accept_catalog(catalog(1, 1, "d", {revocation("a", "1.0"), revocation("b", "1.0")}))));
  EXPECT_FALSE(run_to_end(repo_->mark_kept("assistant", "missing")).value());
  // Puts b in the kept state while a stays revoked, so the loop below covers both states.
  ASSERT_TRUE(run_to_end(repo_->mark_kept("assistant", "b")).value());
  EXPECT_FALSE(run_to_end(repo_->mark_kept("assistant", "b")).value());  // already kept

  for (const char* item : {"a", "b"}) {
    SCOPED_TRACE(item);
    const auto before = get(item);
    auto same = run_to_end(repo_->upsert_install(install(item, std::string("key-") + item, "1.0")));
    ASSERT_FALSE(same);
    EXPECT_TRUE(same.error().is_conflict());
    EXPECT_EQ(same.error().text(), "this version of the install was revoked");
    // The refusal must leave the whole row as it was, its revocation fields included.
    EXPECT_EQ(get(item), before);

    // Only the version differs from the refused call, so it alone decides. Success also clears all
    // three revocation fields.
    auto other = run_to_end(repo_->upsert_install(install(item, std::string("key-") + item, "1.1")));
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_EQ(other->status, "active");
    EXPECT_EQ(other->version, "1.1");
    EXPECT_FALSE(other->revocation_reason || other->revoked_at || other->revocation_applied_at);
  }
  EXPECT_FALSE(run_to_end(repo_->mark_kept("assistant", "a")).value());  // active
}

TEST_F(MarketRepository, AssistantKeyOfAnotherInstallIsAConflict) {
  installed("a", "key-a", "1.0");
  const auto b = installed("b", "key-b", "1.0");
  // "c" has no row yet and would be inserted, while "b" exists and would be moved from key-b to
  // key-a. Both ways of writing must refuse a key owned by another install.
  for (const char* item : {"c", "b"}) {
    SCOPED_TRACE(item);
    auto taken = run_to_end(repo_->upsert_install(install(item, "key-a", "2.0")));
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().is_conflict());
    EXPECT_EQ(taken.error().text(), "another marketplace install already belongs to this assistant");
  }
  EXPECT_EQ(get("b"), b);
  EXPECT_EQ(get("c"), std::nullopt);
  // Any number of installs may have no assistant.
  installed("s1", std::nullopt, "1");
  installed("s2", std::nullopt, "1");
}

TEST_F(MarketRepository, InstallsAreListedByInstallTimeKindAndItemThenDeleted) {
  installed("b", "kb", "1");
  installed("a", "ka", "1");
  auto skill = install("a", std::nullopt, "1");
  // Shares the item id "a" with an assistant: an install is identified by kind and item together,
  // so both rows exist side by side.
  skill.kind = "skill";
  ASSERT_TRUE(run_to_end(repo_->upsert_install(skill)));
  installed("z", "kz", "1");
  // Matches three rows, as both the assistant and the skill have item id "a". With z at 1 and the
  // rest at 5, z comes first and the others are sorted by kind, then item.
  exec("UPDATE market_installs SET installed_at = 5 WHERE item_id IN ('a', 'b')");
  exec("UPDATE market_installs SET installed_at = 1 WHERE item_id = 'z'");
  std::vector<std::string> order;
  for (const auto& row : testing::value_of(repo_->list_installs()))
    order.push_back(row.kind + "/" + row.item_id);
  EXPECT_EQ(order, (std::vector<std::string>{"assistant/z", "assistant/a", "assistant/b", "skill/a"}));

  EXPECT_FALSE(run_to_end(repo_->set_pending_update("assistant", "missing", true)).value());
  // Removes only the skill; the assistant with the same item id stays and is one of the two rows
  // counted at the end.
  EXPECT_TRUE(run_to_end(repo_->delete_install("skill", "a")).value());
  EXPECT_FALSE(run_to_end(repo_->delete_install("skill", "a")).value());
  EXPECT_TRUE(run_to_end(repo_->delete_install_by_assistant_key("kz")).value());
  EXPECT_FALSE(run_to_end(repo_->delete_install_by_assistant_key("kz")).value());
  EXPECT_EQ(run_to_end(repo_->list_installs()).value().size(), 2u);
}

TEST_F(MarketRepository, LookupByAssistantKeyRunsInsideTheCallersTransaction) {
  const auto a = installed("a", "key-a", "1.0");
  // The return type is spelled out because the two return statements give different types, which a
  // lambda could not deduce.
  auto seen =
      db_->with_transaction([](Connection& c) -> std::expected<std::optional<MarketInstallRow>, DbError> {
        auto changed = c.execute("UPDATE market_installs SET pending_update = 1 WHERE item_id = 'a'");
        if (!changed) return std::unexpected(std::move(changed.error()));
        // Uses the connection of the running transaction, which is why the update above is seen
        // before it is committed.
        return install_by_assistant_key(c, "key-a");
      });
  ASSERT_TRUE(seen) << seen.error().to_string();
  // The outer result says that the transaction succeeded, the inner optional that a row was found.
  ASSERT_TRUE(*seen);
  EXPECT_TRUE((*seen)->pending_update);  // the transaction's own write is visible
  EXPECT_EQ((*seen)->item_id, a.item_id);
  // The same lookup also works on a plain connection, and an unknown key gives an empty optional,
  // not an error.
  auto none = db_->with_connection([](Connection& c) { return install_by_assistant_key(c, "key-none"); });
  EXPECT_EQ(none.value(), std::nullopt);
}

TEST_F(MarketRepository, AConversationReadWithItsHoldGivesTheHoldOpenHoldGives) {
  const SqliteConversationRepository conversations(*db_);
  installed("a", "key-a", "1.0");
  conversation("conv-held", "key-a");
  conversation("conv-acknowledged", "key-a");
  // No install has key-b, so this conversation is never held.
  conversation("conv-free", "key-b");
  ASSERT_TRUE(run_to_end(repo_->accept_catalog(catalog(1, 1, "d", {revocation("a", "1.0", "r1")}))));
  ASSERT_TRUE(run_to_end(repo_->acknowledge_hold("conv-acknowledged")).value());
  // A hold closed by an uninstall is still returned by open_hold, so the combined read must return
  // it too, with the time 9.
  exec("UPDATE market_conversation_holds SET assistant_uninstalled_at = 9 WHERE conversation_id = 'conv-held'");

  for (const std::string id : {"conv-held", "conv-acknowledged", "conv-free"}) {
    const auto both = run_to_end(conversations.get_with_open_hold(id)).value();
    ASSERT_TRUE(both.row) << id;
    EXPECT_EQ(both.row->id, id);
    // The hold is a result around an optional: the outer part says whether it could be read, the
    // inner one whether there is a hold.
    ASSERT_TRUE(both.hold.has_value()) << both.hold.error().to_string();
    const auto alone = run_to_end(repo_->open_hold(id)).value();
    // Both reads must agree for each id: a hold for conv-held, none for the acknowledged and the
    // free one.
    EXPECT_EQ(both.hold->has_value(), alone.has_value()) << id;
    if (alone && *both.hold) {
      EXPECT_EQ((*both.hold)->assistant_key, alone->assistant_key);
      EXPECT_EQ((*both.hold)->reason, "r1");
      EXPECT_EQ((*both.hold)->assistant_uninstalled_at, 9);
    }
  }
  // Stated outright, since the loop only compares the two reads and would also pass if both found
  // nothing.
  EXPECT_TRUE(run_to_end(conversations.get_with_open_hold("conv-held")).value().hold->has_value());
  EXPECT_FALSE(run_to_end(conversations.get_with_open_hold("conv-free")).value().hold->has_value());

  // No row: no hold looked up. A hold table that cannot be read fails the
  // hold alone, and the row still comes.
  const auto missing = run_to_end(conversations.get_with_open_hold("conv-none")).value();
  EXPECT_FALSE(missing.row);
  EXPECT_TRUE(missing.hold.has_value() && !missing.hold->has_value());
  // Renaming the table makes reading the hold fail while the conversations table stays readable.
  exec("ALTER TABLE market_conversation_holds RENAME TO market_conversation_holds_gone");
  const auto unread = run_to_end(conversations.get_with_open_hold("conv-held")).value();
  ASSERT_TRUE(unread.row);
  EXPECT_FALSE(unread.hold.has_value());
}

}  // namespace
}  // namespace mirbex::db
