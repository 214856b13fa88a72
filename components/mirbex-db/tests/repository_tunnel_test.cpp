// The tunnel repository on a real database file: the endpoint row, devices
// with their guarded status changes and removals, workspaces, idempotency
// claims (raced from several threads) and the audit trail.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "repository_fixture.hpp"

namespace mirbex::db {
namespace {
using testing::error_of;
using testing::run_to_end;

using Bytes = std::vector<std::uint8_t>;

// A device id or public key of the stored length (43 characters).
std::string id43(char c) { return std::string(43, c); }
// Idempotency keys are 16 bytes and 15 are refused below. Equal bytes make a key easy to name by
// one number.
Bytes key16(std::uint8_t b) { return Bytes(16, b); }
// The matching digest has 32 bytes, and a different number means a different request under the
// same key.
Bytes digest32(std::uint8_t b) { return Bytes(32, b); }

// Fixture for the tunnel tests: a repository over the base fixture's database, plus helpers that
// put devices and idempotency records into a chosen state. Where the repository refuses to create
// a state directly, the helpers write it with SQL, so a test can start from any status without
// going through the calls it is meant to check.
class TunnelRepository : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_.emplace(*db_);
  }

  // A device in the given state, written through the repository where it can be.
  std::string device(char c, std::string_view status, bool in_roster = true) {
    // The id is the letter repeated and the public key uses the next letter. Callers that make
    // several devices advance by two letters, so no id equals the key of another device.
    const std::string id = id43(c);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void
    // and this one returns the id.
    EXPECT_TRUE(
        run_to_end(repo_->insert_pending_device({id, id43(static_cast<char>(c + 1)), "phone", "ios", "1.0"}))
            .value());
    // A new device starts as pending and in the roster. Other states are set by SQL, which leaves
    // the timestamps and the removal fields as the insert made them.
    if (status != "pending") exec("UPDATE tunnel_devices SET status = ? WHERE device_id = ?", status, id);
    if (!in_roster) exec("UPDATE tunnel_devices SET in_roster = 0 WHERE device_id = ?", id);
    return id;
  }
  // Written with SQL because set_device_push accepts active devices only, while several tests need
  // push fields on a device in another state.
  void give_push(const std::string& id) {
    exec(
        "UPDATE tunnel_devices SET push_provider = 'apns', push_token = 'tok', push_env = 'prod' WHERE "
        "device_id = ?",
        id);
  }
  // Throws, and so fails the test, when the device does not exist; use it only for devices that
  // should be there.
  TunnelDeviceRow stored(const std::string& id) { return run_to_end(repo_->get_device(id)).value().value(); }

  // With the defaults, now 1,000 and retention 100, an answer completed at 900 or earlier counts
  // as expired. stale names a claim number that may be replaced; by default none is.
  TunnelIdemBegin begin(const std::string& device, std::uint8_t key, std::uint8_t digest, std::int64_t claim,
                        std::optional<std::int64_t> stale = std::nullopt, std::int64_t now = 1'000,
                        std::int64_t retention = 100) {
    return run_to_end(repo_->idem_begin(device, key16(key), digest32(digest), claim, stale, now, retention))
        .value();
  }
  // Only builds the argument for idem_complete and touches no row. The claim number and the digest
  // must match the stored record for settling to work.
  TunnelIdemSettle settle(const std::string& device, std::uint8_t key, std::uint8_t digest,
                          std::int64_t claim, std::int64_t at = 1'000) {
    return {device, key16(key), digest32(digest), R"({"r":1})", claim, at};
  }

  // Gives `device` `rows` done records completed at 1, 2, ... with keys made from their number.
  void fill_done(const std::string& device, int rows) {
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, outcome, claimed_at, "
        "completed_at) SELECT ?, CAST(printf('%016d', i) AS BLOB), zeroblob(32), i, 'done', '{}', i, i FROM "
        "n",
        rows, device);
  }

  // Filled in SetUp, once the database is there.
  std::optional<SqliteTunnelRepository> repo_;
};

using IdemKind = TunnelIdemBegin::Kind;

// ---- endpoint ----

TEST_F(TunnelRepository, EndpointIsAbsentUntilCreatedOnceThenChangedInPlace) {
  EXPECT_EQ(run_to_end(repo_->get_endpoint()).value(), std::nullopt);
  // Without the row the setters succeed with false, meaning nothing was changed; they neither fail
  // nor create it.
  EXPECT_FALSE(run_to_end(repo_->set_endpoint_enabled(true)).value());
  EXPECT_FALSE(run_to_end(repo_->set_endpoint_name("desk")).value());
  EXPECT_FALSE(run_to_end(repo_->replace_endpoint_key("k2")).value());

  auto created = run_to_end(repo_->create_endpoint("sealed-key", "My desk", true));
  // Asserted first because the lines below dereference the result.
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(created->enabled);
  EXPECT_EQ(created->static_key_enc, "sealed-key");
  EXPECT_EQ(created->desktop_name, "My desk");
  EXPECT_GT(created->created_at, 0);
  EXPECT_EQ(created->updated_at, created->created_at);
  EXPECT_EQ(run_to_end(repo_->get_endpoint()).value(), created.value());

  // A second create is a query error, not a false, and the next comparison shows that the first
  // row keeps its key, name and flag.
  auto again = run_to_end(repo_->create_endpoint("other", "Other", false));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_query());
  EXPECT_EQ(run_to_end(repo_->get_endpoint()).value(), created.value());

  // Lets the last check of this test see that the setters stamp the row.
  exec("UPDATE tunnel_endpoint SET updated_at = 0");
  EXPECT_TRUE(run_to_end(repo_->set_endpoint_enabled(false)).value());
  EXPECT_TRUE(run_to_end(repo_->set_endpoint_name("Renamed")).value());
  EXPECT_TRUE(run_to_end(repo_->replace_endpoint_key("new-key")).value());
  auto changed = run_to_end(repo_->get_endpoint()).value().value();
  EXPECT_FALSE(changed.enabled);
  EXPECT_EQ(changed.desktop_name, "Renamed");
  EXPECT_EQ(changed.static_key_enc, "new-key");
  // The setters change the row in place, so the creation time survives even a new key.
  EXPECT_EQ(changed.created_at, created->created_at);
  EXPECT_GT(changed.updated_at, 0);
}

// ---- devices ----

TEST_F(TunnelRepository, PendingDeviceIsRefusedForATakenIdOrPublicKey) {
  const std::string id = id43('a');
  ASSERT_TRUE(run_to_end(repo_->insert_pending_device({id, id43('b'), "phone", "ios", "1.2"})).value());
  const auto first = stored(id);
  EXPECT_EQ(first.status, "pending");
  EXPECT_TRUE(first.in_roster);
  EXPECT_EQ(first.app_version, "1.2");
  EXPECT_GT(first.created_at, 0);
  // The insert gives all three times the same value, which tells a device that never changed from
  // one that did.
  EXPECT_EQ(first.status_changed_at, first.created_at);
  EXPECT_EQ(first.updated_at, first.created_at);

  // First the same id with a new key, then a new id with the same key. Each alone is enough for a
  // refusal, and it comes back as false rather than as an error.
  EXPECT_FALSE(run_to_end(repo_->insert_pending_device({id, id43('c'), "other", "android", ""})).value());
  EXPECT_FALSE(
      run_to_end(repo_->insert_pending_device({id43('d'), id43('b'), "other", "android", ""})).value());
  // The listing holds the first device unchanged, so a refused insert neither adds a row nor
  // updates the one it met.
  EXPECT_EQ(run_to_end(repo_->list_devices()).value(), std::vector<TunnelDeviceRow>{first});
}

TEST_F(TunnelRepository, ValuesOutsideTheTableRulesFailAndAreNotStored) {
  const std::string dev = device('a', "active");
  struct Case {
    const char* name;
    std::function<std::optional<DbError>()> call;
  };
  // Each call carries one value that breaks a rule. The lambdas capture by reference and are
  // called in the loop below, while dev is still alive.
  const Case cases[] = {
      {"short device id",
       [&] {
         // 42 characters, one short of the stored length.
         return error_of(
             run_to_end(repo_->insert_pending_device({id43('x').substr(1), id43('y'), "n", "p", ""})));
       }},
      {"status outside the four",
       [&] { return error_of(run_to_end(repo_->transition_device(dev, "active", "gone"))); }},
      {"workspace id of 121 characters",
       [&] {
         return error_of(run_to_end(repo_->workspace_add({std::string(121, 'w'), "/tmp/x", 0, 1})));
       }},
      {"empty workspace id",
       [&] {
         return error_of(run_to_end(repo_->workspace_add({"", "/tmp/y", 0, 1})));
       }},
      {"idempotency key of 15 bytes",
       [&] { return error_of(run_to_end(repo_->idem_begin(dev, Bytes(15, 1), digest32(1), 1, {}, 10, 1))); }},
      {"digest of 31 bytes",
       [&] { return error_of(run_to_end(repo_->idem_begin(dev, key16(1), Bytes(31, 1), 1, {}, 10, 1))); }},
      {"audit method of 65 characters",
       [&] {
         return error_of(
             run_to_end(repo_->audit_insert({"abcdefgh", std::string(65, 'm'), "read", "ok", 1})));
       }},
      {"audit access outside read, write, none",
       [&] {
         return error_of(run_to_end(repo_->audit_insert({"abcdefgh", "m", "admin", "ok", 1})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.call();
    ASSERT_TRUE(error);
    // A broken rule is an error, unlike a taken id or a missed status, which the same methods
    // report as false.
    EXPECT_TRUE(error->is_query()) << error->to_string();
  }
  EXPECT_EQ(stored(dev).status, "active");
  // Still the one device made at the start, so the short id was not stored.
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_devices"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_workspaces"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_audit"), 0);
}

TEST_F(TunnelRepository, TransitionIsACompareAndSetThatClearsPushOnlyWhenEnding) {
  struct Case {
    const char* from;
    const char* expected;
    const char* to;
    bool changed;
    bool push_kept;
  };
  // Reads as stored status, status the caller expects, new status, whether the row changes and
  // whether push survives. Only the moves to revoked and expired clear push. The method does not
  // judge the direction, so revoked to active goes through, and active to active counts as a
  // change and is stamped.
  const Case cases[] = {
      {"pending", "pending", "active", true, true}, {"active", "active", "revoked", true, false},
      {"active", "active", "expired", true, false}, {"active", "pending", "revoked", false, true},
      {"revoked", "revoked", "active", true, true}, {"active", "active", "active", true, true},
  };
  char c = 'a';
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.from) + " expecting " + k.expected + " to " + k.to);
    const std::string id = device(c, k.from);
    c = static_cast<char>(c + 2);
    give_push(id);
    // With both times at 0, the checks below can tell a stamped row from one that was left alone.
    exec("UPDATE tunnel_devices SET status_changed_at = 0, updated_at = 0 WHERE device_id = ?", id);
    EXPECT_EQ(run_to_end(repo_->transition_device(id, k.expected, k.to)).value(), k.changed);
    const auto row = stored(id);
    // In the mismatch case the row is active while the caller expects pending: it stays active,
    // keeps its push fields and gets no stamp.
    EXPECT_EQ(row.status, k.changed ? k.to : k.from);
    EXPECT_EQ(row.status_changed_at > 0, k.changed);
    // Either both times are still 0 or both carry the same instant of this change.
    EXPECT_EQ(row.updated_at, row.status_changed_at);
    // The three push fields are kept or cleared together, never in part.
    EXPECT_EQ(row.push_token.has_value(), k.push_kept);
    EXPECT_EQ(row.push_provider.has_value(), k.push_kept);
    EXPECT_EQ(row.push_env.has_value(), k.push_kept);
  }
  // An unknown device gives the same false as a status mismatch, so the caller cannot tell the two
  // apart from the result.
  EXPECT_FALSE(run_to_end(repo_->transition_device(id43('z'), "active", "revoked")).value());
}

TEST_F(TunnelRepository, PushActivityAndLanguageAreForActiveDevicesOnly) {
  const std::string active = device('a', "active");
  const std::string revoked = device('c', "revoked");

  ASSERT_TRUE(
      run_to_end(repo_->set_device_push(active, TunnelPushFields{"fcm", "t1", std::nullopt})).value());
  auto row = stored(active);
  EXPECT_EQ(row.push_provider, "fcm");
  EXPECT_EQ(row.push_token, "t1");
  EXPECT_EQ(row.push_env, std::nullopt);
  // The new values replace the old ones as a set.
  ASSERT_TRUE(run_to_end(repo_->set_device_push(active, TunnelPushFields{"apns", "t2", "sandbox"})).value());
  EXPECT_EQ(stored(active).push_env, "sandbox");
  // Passing nullopt for the whole group clears all three fields and still counts as a change.
  ASSERT_TRUE(run_to_end(repo_->set_device_push(active, std::nullopt)).value());
  row = stored(active);
  EXPECT_FALSE(row.push_provider || row.push_token || row.push_env);
  EXPECT_FALSE(
      run_to_end(repo_->set_device_push(revoked, TunnelPushFields{"fcm", "t", std::nullopt})).value());
  EXPECT_FALSE(stored(revoked).push_token);

  EXPECT_TRUE(run_to_end(repo_->touch_device(active)).value());
  EXPECT_TRUE(stored(active).last_active_at);
  // A device that is not active is turned away with false, and the checks below show that neither
  // the activity time nor the language was written.
  EXPECT_FALSE(run_to_end(repo_->touch_device(revoked)).value());
  EXPECT_FALSE(run_to_end(repo_->touch_device_with_lang(revoked, "de")).value());
  EXPECT_EQ(stored(revoked).last_active_at, std::nullopt);
  EXPECT_EQ(run_to_end(repo_->device_lang(revoked)).value(), std::nullopt);

  EXPECT_EQ(run_to_end(repo_->device_lang(active)).value(), std::nullopt);
  ASSERT_TRUE(run_to_end(repo_->touch_device_with_lang(active, "fr-FR")).value());
  EXPECT_EQ(run_to_end(repo_->device_lang(active)).value(), "fr-FR");
  // No language reported yet and no such device both read as nullopt.
  EXPECT_EQ(run_to_end(repo_->device_lang(id43('z'))).value(), std::nullopt);

  // Name and roster changes take any status.
  EXPECT_TRUE(run_to_end(repo_->set_device_name(revoked, "old phone")).value());
  EXPECT_TRUE(run_to_end(repo_->set_device_in_roster(revoked, false)).value());
  row = stored(revoked);
  EXPECT_EQ(row.name, "old phone");
  EXPECT_FALSE(row.in_roster);
  EXPECT_FALSE(run_to_end(repo_->set_device_name(id43('z'), "x")).value());
}

TEST_F(TunnelRepository, ForceRemovalOnlyRemovesRetiredDevicesStillInTheRoster) {
  struct Case {
    const char* status;
    bool in_roster;
    const char* removed_by;  // an earlier removal, or null
    TunnelForceRemoval result;
  };
  // Being out of the roster or having removed_by set is each enough for AlreadyRemoved. An active
  // or pending device is refused with NotRevoked and has to be ended first.
  const Case cases[] = {
      {"revoked", true, nullptr, TunnelForceRemoval::RemovedWhileRevoked},
      {"expired", true, nullptr, TunnelForceRemoval::RemovedWhileExpired},
      {"revoked", false, nullptr, TunnelForceRemoval::AlreadyRemoved},
      {"revoked", true, "device", TunnelForceRemoval::AlreadyRemoved},
      {"active", true, nullptr, TunnelForceRemoval::NotRevoked},
      {"pending", true, nullptr, TunnelForceRemoval::NotRevoked},
  };
  char c = 'a';
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.status) + (k.in_roster ? " in roster" : " out of roster"));
    const std::string id = device(c, k.status, k.in_roster);
    c = static_cast<char>(c + 2);
    give_push(id);
    if (k.removed_by)
      exec("UPDATE tunnel_devices SET removed_by = ?, removed_at = 5 WHERE device_id = ?", k.removed_by, id);
    // Taken after all the set-up writes, so the comparison below sees nothing but the effect of
    // the call.
    const auto before = stored(id);

    // The time comes from the caller: the same 777 must appear as removal, status change and
    // update time.
    EXPECT_EQ(run_to_end(repo_->force_remove_device(id, 777)).value(), k.result);
    const auto after = stored(id);
    if (k.result == TunnelForceRemoval::RemovedWhileRevoked ||
        k.result == TunnelForceRemoval::RemovedWhileExpired) {
      // An expired device ends up as revoked too; only the returned value still tells what it was.
      EXPECT_EQ(after.status, "revoked");
      EXPECT_FALSE(after.in_roster);
      EXPECT_EQ(after.removed_by, "user");
      EXPECT_EQ(after.removed_at, 777);
      EXPECT_EQ(after.status_changed_at, 777);
      EXPECT_EQ(after.updated_at, 777);
      EXPECT_FALSE(after.push_provider || after.push_token || after.push_env);
    } else {
      // Compares the whole row, so a refused removal leaves the push fields and the stamps alone
      // as well.
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(run_to_end(repo_->force_remove_device(id43('z'), 1)).value(), TunnelForceRemoval::UnknownDevice);
}

TEST_F(TunnelRepository, ForgetMarksTheDeviceRemovedAndRetiringTakesItOutOfTheRoster) {
  struct Case {
    const char* status;
    bool in_roster;
    TunnelForgetOutcome result;
  };
  // Forgetting takes a device that is in the roster and not pending. The result tells active from
  // inactive, while the stored status becomes revoked for both.
  const Case cases[] = {
      {"active", true, TunnelForgetOutcome::ForgottenWhileActive},
      {"revoked", true, TunnelForgetOutcome::ForgottenWhileInactive},
      {"expired", true, TunnelForgetOutcome::ForgottenWhileInactive},
      {"pending", true, TunnelForgetOutcome::Unchanged},
      {"active", false, TunnelForgetOutcome::Unchanged},
  };
  char c = 'a';
  std::vector<std::string> forgotten;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.status) + (k.in_roster ? " in roster" : " out of roster"));
    const std::string id = device(c, k.status, k.in_roster);
    c = static_cast<char>(c + 2);
    give_push(id);
    const auto before = stored(id);
    EXPECT_EQ(run_to_end(repo_->forget_device(id, 900)).value(), k.result);
    const auto after = stored(id);
    if (k.result == TunnelForgetOutcome::Unchanged) {
      EXPECT_EQ(after, before);
      continue;
    }
    forgotten.push_back(id);
    EXPECT_EQ(after.status, "revoked");
    // Unlike a forced removal, forgetting keeps the device in the roster and records device, not
    // user, as the one who removed it.
    EXPECT_TRUE(after.in_roster);
    EXPECT_EQ(after.removed_by, "device");
    EXPECT_EQ(after.removed_at, 900);
    EXPECT_FALSE(after.push_token);
    // A second call, and a force removal afterwards, change nothing.
    EXPECT_EQ(run_to_end(repo_->forget_device(id, 901)).value(), TunnelForgetOutcome::Unchanged);
    // The removal recorded by forget_device is what makes this answer AlreadyRemoved, although the
    // device is still in the roster.
    EXPECT_EQ(run_to_end(repo_->force_remove_device(id, 902)).value(), TunnelForceRemoval::AlreadyRemoved);
    EXPECT_EQ(stored(id), after);
  }
  EXPECT_EQ(run_to_end(repo_->forget_device(id43('z'), 1)).value(), TunnelForgetOutcome::UnknownDevice);

  // A forgotten device still in the roster is never deleted as retired...
  EXPECT_FALSE(run_to_end(repo_->delete_retired_device(forgotten[0])).value());
  // ...until retiring takes every removed device out of the roster.
  EXPECT_EQ(run_to_end(repo_->retire_removed_devices(1'234)).value(), forgotten.size());
  // The first call left no removed device in the roster, so a repeat finds nothing and writes no
  // new stamp.
  EXPECT_EQ(run_to_end(repo_->retire_removed_devices(1'235)).value(), 0u);
  for (const auto& id : forgotten) {
    const auto row = stored(id);
    EXPECT_FALSE(row.in_roster);
    EXPECT_EQ(row.updated_at, 1'234);
    EXPECT_EQ(row.removed_by, "device");  // never cleared
    EXPECT_TRUE(run_to_end(repo_->delete_retired_device(id)).value());
  }
  EXPECT_FALSE(run_to_end(repo_->get_device(forgotten[0])).value());
}

TEST_F(TunnelRepository, DeletionsTakeOnlyTheRowsTheirFilterAllows) {
  // Four devices: one for each filter to take, an active one that both filters must refuse, and a
  // second pending one for the bulk deletion.
  const std::string pending = device('a', "pending");
  const std::string active = device('c', "active");
  const std::string retired = device('e', "expired", false);
  device('g', "pending");

  // The active device is refused by both single deletions, since it is neither pending nor
  // retired.
  EXPECT_FALSE(run_to_end(repo_->delete_pending_device(active)).value());
  EXPECT_FALSE(run_to_end(repo_->delete_retired_device(active)).value());
  EXPECT_TRUE(run_to_end(repo_->delete_pending_device(pending)).value());
  EXPECT_TRUE(run_to_end(repo_->delete_retired_device(retired)).value());
  // One, because the other pending device was already deleted by its id.
  EXPECT_EQ(run_to_end(repo_->delete_all_pending_devices()).value(), 1u);
  EXPECT_EQ(run_to_end(repo_->list_devices()).value().size(), 1u);
  // Ignores the status and the roster, so it takes the active device the filtered deletions
  // refused.
  EXPECT_EQ(run_to_end(repo_->delete_all_devices()).value(), 1u);
  EXPECT_TRUE(run_to_end(repo_->list_devices()).value().empty());
}

TEST_F(TunnelRepository, DevicesAreListedByCreationThenId) {
  const std::string b = device('b', "active");
  // In ASCII 'a' is 97, so this id is made of character 95, the underscore, which sorts before b.
  const std::string a = device('a' - 2, "revoked");  // another id sorting first
  const std::string c = device('e', "pending");
  // These two share a creation time, so their ids decide between them. The third gets an earlier
  // time and must come first although its id is the largest; ordering by id alone would give a, b,
  // c.
  exec("UPDATE tunnel_devices SET created_at = 5 WHERE device_id IN (?, ?)", a, b);
  exec("UPDATE tunnel_devices SET created_at = 1 WHERE device_id = ?", c);
  std::vector<std::string> ids;
  for (const auto& row : testing::value_of(repo_->list_devices())) ids.push_back(row.device_id);
  EXPECT_EQ(ids, (std::vector<std::string>{c, a, b}));
}

// ---- workspaces ----

TEST_F(TunnelRepository, WorkspacesAreAddedOncePerPathAndListedByPosition) {
  // No value means the workspace was added. A returned id means the path was already listed under
  // that id.
  EXPECT_EQ(run_to_end(repo_->workspace_add({"w1", "/home/u/a", 2, 10})).value(), std::nullopt);
  EXPECT_EQ(run_to_end(repo_->workspace_add({"w2", "/home/u/b", 1, 11})).value(), std::nullopt);
  EXPECT_EQ(run_to_end(repo_->workspace_add({"w3", "/home/u/c", 2, 12})).value(), std::nullopt);
  // The path is listed already: its stored id comes back and the new id is not stored.
  EXPECT_EQ(run_to_end(repo_->workspace_add({"w9", "/home/u/a", 0, 13})).value(), "w1");
  EXPECT_EQ(run_to_end(repo_->workspace_add({"w1", "/home/u/a", 0, 13})).value(), "w1");  // added again
  // A new path under a taken id is not covered by the conflict clause.
  auto taken = run_to_end(repo_->workspace_add({"w1", "/home/u/d", 0, 14}));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_query());

  // w2 comes first by its position 1. w1 and w3 share position 2 and follow in the order in which
  // they were created.
  const std::vector<TunnelWorkspaceRow> listed{
      {"w2", "/home/u/b", 1, 11}, {"w1", "/home/u/a", 2, 10}, {"w3", "/home/u/c", 2, 12}};
  EXPECT_EQ(run_to_end(repo_->workspace_list()).value(), listed);
  EXPECT_TRUE(run_to_end(repo_->workspace_remove("w1")).value());
  // Removing an id that is gone is a plain false, so a repeated removal is harmless.
  EXPECT_FALSE(run_to_end(repo_->workspace_remove("w1")).value());
  EXPECT_EQ(run_to_end(repo_->workspace_list()).value().size(), 2u);
}

// ---- idempotency records ----

TEST_F(TunnelRepository, AClaimIsHeldThenReplayedForTheSameRequestOnly) {
  // No device row is inserted in the idempotency tests; records can be made for an id that
  // tunnel_devices does not hold.
  const std::string dev = id43('a');
  EXPECT_EQ(begin(dev, 1, 7, 100).kind, IdemKind::Claimed);
  // The same key and digest under another claim number: the first caller still works on the
  // request, so the second must not run it as well.
  EXPECT_EQ(begin(dev, 1, 7, 101).kind, IdemKind::InProgress);
  // A different digest means that the key was reused for another request, which is reported even
  // while the first is unfinished.
  EXPECT_EQ(begin(dev, 1, 8, 102).kind, IdemKind::DigestMismatch);
  // The same key of another device is another request.
  EXPECT_EQ(begin(id43('b'), 1, 8, 103).kind, IdemKind::Claimed);

  // Answers true only for a finished record that belongs to the given claim; the same call after
  // completion turns true, and claim 101 stays false.
  EXPECT_FALSE(run_to_end(repo_->idem_is_record(dev, key16(1), 100)).value());
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 1, 7, 100))).value());
  EXPECT_TRUE(run_to_end(repo_->idem_is_record(dev, key16(1), 100)).value());
  EXPECT_FALSE(run_to_end(repo_->idem_is_record(dev, key16(1), 101)).value());

  // Once completed, the same request gets the stored outcome back instead of a new claim.
  EXPECT_EQ(begin(dev, 1, 7, 104), TunnelIdemBegin::replay(R"({"r":1})"));
  EXPECT_EQ(begin(dev, 1, 9, 105).kind, IdemKind::DigestMismatch);
  // Claim 100 still holds the record, so none of the later attempts replaced it.
  EXPECT_EQ(count("SELECT claim_id FROM tunnel_idem WHERE device_id = ?", dev), 100);
}

TEST_F(TunnelRepository, SettlingAClaimThatIsNotThisOnesChangesNothing) {
  const std::string dev = id43('a');
  ASSERT_EQ(begin(dev, 1, 7, 100).kind, IdemKind::Claimed);
  // The claim number and the digest must both match. This keeps a caller whose claim was replaced
  // from settling the record of the one that now holds it.
  EXPECT_FALSE(run_to_end(repo_->idem_complete(settle(dev, 1, 7, 99))).value());   // another claim
  EXPECT_FALSE(run_to_end(repo_->idem_complete(settle(dev, 1, 8, 100))).value());  // another digest
  EXPECT_EQ(text("SELECT state FROM tunnel_idem"), "claimed");
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 1, 7, 100, 500))).value());
  // Same claim and digest, but another outcome and time. The first answer stands, because a
  // settled record may already have been replayed to someone.
  auto again = settle(dev, 1, 7, 100, 600);
  again.outcome = R"({"e":"X"})";
  EXPECT_FALSE(run_to_end(repo_->idem_complete(again)).value());  // already done
  EXPECT_EQ(text("SELECT outcome FROM tunnel_idem"), R"({"r":1})");
  EXPECT_EQ(count("SELECT completed_at FROM tunnel_idem"), 500);

  // Abandoning deletes an unfinished claim and only for its holder: here claim 100 is done, and
  // below claim 102 is refused where 101 succeeds.
  EXPECT_FALSE(run_to_end(repo_->idem_abandon(dev, key16(1), 100)).value());  // done rows stay
  ASSERT_EQ(begin(dev, 2, 7, 101).kind, IdemKind::Claimed);
  EXPECT_FALSE(run_to_end(repo_->idem_abandon(dev, key16(2), 102)).value());
  EXPECT_TRUE(run_to_end(repo_->idem_abandon(dev, key16(2), 101)).value());
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem"), 1);
}

TEST_F(TunnelRepository, ExpiredAnswersAndOwnStaleClaimsGiveWayToANewClaim) {
  const std::string dev = id43('a');
  ASSERT_EQ(begin(dev, 1, 7, 1).kind, IdemKind::Claimed);
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 1, 7, 1, 900))).value());
  // Completed at 900: still an answer at now 999 with retention 100, expired at exactly 1000.
  EXPECT_EQ(begin(dev, 1, 8, 2, std::nullopt, 999, 100).kind, IdemKind::DigestMismatch);
  // Now minus retention is 1,000 - 100 = 900, and an answer completed at exactly that time is
  // expired. The key is then free for a different digest as well.
  EXPECT_EQ(begin(dev, 1, 8, 2, std::nullopt, 1'000, 100).kind, IdemKind::Claimed);

  // Naming another claim as stale leaves the row; naming its own claim replaces it.
  EXPECT_EQ(begin(dev, 1, 8, 3, 99).kind, IdemKind::InProgress);
  // Claim 2 is named and gives way to claim 3, even though the digest changes from 8 to 9.
  EXPECT_EQ(begin(dev, 1, 9, 3, 2).kind, IdemKind::Claimed);
  EXPECT_EQ(count("SELECT claim_id FROM tunnel_idem"), 3);

  // A retention that reaches before the smallest instant saturates instead of wrapping.
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 1, 9, 3, -5))).value());
  // -10 minus INT64_MAX lies below the smallest 64-bit value. Wrapped, the limit would be a huge
  // positive number and the answer from -5 would look expired; held at the minimum, the answer
  // stays and its digest 9 does not match 1.
  EXPECT_EQ(begin(dev, 1, 1, 4, std::nullopt, -10, INT64_MAX).kind, IdemKind::DigestMismatch);
  EXPECT_EQ(run_to_end(repo_->idem_sweep(-10, INT64_MAX)).value(), 0u);
  // The limit is 0 - 5 = -5, and the answer completed at -5 is just old enough to go.
  EXPECT_EQ(run_to_end(repo_->idem_sweep(0, 5)).value(), 1u);
}

TEST_F(TunnelRepository, ClaimFailingAfterItsDeletionLeavesTheExpiredAnswer) {
  const std::string dev = id43('a');
  ASSERT_EQ(begin(dev, 1, 7, 1).kind, IdemKind::Claimed);
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 1, 7, 1, 100))).value());
  // The expired answer is deleted first; the insert then fails on the digest's length.
  auto failed = run_to_end(repo_->idem_begin(dev, key16(1), Bytes(3, 0), 2, std::nullopt, 10'000, 1));
  ASSERT_FALSE(failed);
  // The deletion and the insert share one transaction, so the failed insert brings the old answer
  // back.
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE state = 'done' AND claim_id = 1"), 1);
}

TEST_F(TunnelRepository, SweepAndStartUpClearingRemoveOnlyTheirRows) {
  const std::string a = id43('a'), b = id43('b');
  ASSERT_EQ(begin(a, 1, 1, 1).kind, IdemKind::Claimed);
  ASSERT_EQ(begin(a, 2, 1, 2).kind, IdemKind::Claimed);
  ASSERT_EQ(begin(b, 1, 1, 3).kind, IdemKind::Claimed);
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(a, 1, 1, 1, 50))).value());
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(b, 1, 1, 3, 60))).value());
  ASSERT_EQ(begin(b, 2, 1, 4).kind, IdemKind::Claimed);

  // Takes the claims 2 and 4, which were never completed, across both devices. The two finished
  // answers are kept so that they can still be replayed.
  EXPECT_EQ(run_to_end(repo_->idem_clear_unfinished()).value(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE state = 'done'"), 2);
  EXPECT_EQ(run_to_end(repo_->idem_sweep(150, 100)).value(), 1u);  // completed at or before 50
  // The limit was 150 - 100 = 50, so the answer of the first device went and the one completed at
  // 60 remains.
  EXPECT_EQ(count("SELECT completed_at FROM tunnel_idem"), 60);
}

TEST_F(TunnelRepository, SettlingBoundsTheDevicesAnswersOnlyAboveTheLimit) {
  const std::string dev = id43('a'), other = id43('b');
  // Together with the two claims below this makes 10,000 rows for the device.
  fill_done(dev, 9'998);
  fill_done(other, 3);
  // Claiming clears an expired answer under its own key only. Many filled rows are already past
  // the default retention, yet the count below still finds them.
  ASSERT_EQ(begin(dev, 0xEE, 1, 1).kind, IdemKind::Claimed);  // an unfinished claim
  ASSERT_EQ(begin(dev, 0xFF, 1, 2).kind, IdemKind::Claimed);
  // 10,000 rows: settling trims nothing.
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 0xFF, 1, 2, 0))).value());
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE device_id = ?", dev), 10'000);

  // Three more rows: the oldest done answers go, down to 9,999 besides the settled key.
  exec("UPDATE tunnel_idem SET state = 'claimed', outcome = NULL, completed_at = NULL WHERE idem_key = ?",
       key16(0xFF));
  exec(
      "INSERT INTO tunnel_idem (device_id, idem_key, digest, claim_id, state, outcome, claimed_at, "
      "completed_at) "
      "VALUES (?, ?, zeroblob(32), 9, 'done', '{}', 1, 99999), (?, ?, zeroblob(32), 9, 'done', '{}', 1, "
      "99999)",
      dev, key16(0xA1), dev, key16(0xA2));
  // Besides the settled key there are now 9,998 + 2 = 10,000 done answers. One has to go to reach
  // 9,999, and it is the one completed at 1.
  ASSERT_TRUE(run_to_end(repo_->idem_complete(settle(dev, 0xFF, 1, 2, 0))).value());
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE device_id = ? AND state = 'done' AND idem_key <> ?",
                  dev, key16(0xFF)),
            9'999);
  EXPECT_EQ(
      count("SELECT min(completed_at) FROM tunnel_idem WHERE device_id = ? AND idem_key <> ? AND state = "
            "'done'",
            dev, key16(0xFF)),
      2);  // the oldest (completed at 1) went
  // The settled answer survives although its time 0 is the smallest of all.
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE device_id = ? AND idem_key = ?", dev, key16(0xFF)),
            1);
  // The unfinished claim under 0xEE is still there: only done answers are trimmed, so a request
  // being worked on keeps its record.
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE device_id = ? AND state = 'claimed'", dev), 1);
  // The bound applies to each device separately.
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE device_id = ?", other), 3);
}

TEST_F(TunnelRepository, SettleWhoseBoundFailsLeavesTheClaimUnsettled) {
  const std::string dev = id43('a');
  // 10,001 answers put the device above the limit, so settling the claim made next has to delete
  // something.
  fill_done(dev, 10'001);
  ASSERT_EQ(begin(dev, 0xFF, 1, 1).kind, IdemKind::Claimed);
  // Created after the claim and refuses every deletion, so the trimming step is the one that
  // fails.
  exec(
      "CREATE TRIGGER refuse_idem_delete BEFORE DELETE ON tunnel_idem BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  auto settled = run_to_end(repo_->idem_complete(settle(dev, 0xFF, 1, 1)));
  ASSERT_FALSE(settled);
  EXPECT_TRUE(settled.error().is_query());
  // Completing and trimming happen in one transaction: the claim goes back to unsettled, and the
  // count below shows that no answer was lost.
  EXPECT_EQ(text("SELECT state FROM tunnel_idem WHERE idem_key = ?", key16(0xFF)), "claimed");
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem WHERE device_id = ?", dev), 10'002);
}

TEST_F(TunnelRepository, ExactlyOneOfManyConcurrentClaimsOfAKeyWins) {
  constexpr int kThreads = 8;
  const std::string dev = id43('a');
  std::latch start(kThreads);
  // Sized up front with empty slots, one for each thread, so the threads write without a lock and
  // a thread that stored nothing can be told from one that got an error.
  std::vector<std::optional<std::expected<TunnelIdemBegin, DbError>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The eight calls use the claim numbers 100 to 107 but the same key and digest, so a losing
      // call must see the claim in progress and not a digest mismatch.
      results[i] =
          run_to_end(repo_->idem_begin(dev, key16(1), digest32(1), 100 + i, std::nullopt, 1'000, 100));
    });
  }
  for (auto& t : threads) t.join();
  int claimed = 0, in_progress = 0;
  for (const auto& r : results) {
    // Every call has to succeed. Waiting for the write lock is expected, but an error from it is
    // not accepted here.
    ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : "no result");
    // Adds 1 for each match, as a bool converts to 0 or 1.
    claimed += (*r)->kind == IdemKind::Claimed;
    in_progress += (*r)->kind == IdemKind::InProgress;
  }
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(in_progress, kThreads - 1);
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_idem"), 1);
}

// ---- audit trail ----

TEST_F(TunnelRepository, AuditRecordsAreStoredWholeAndPagedNewestFirst) {
  // The first five values are required; the optional ones follow by name, each with its own text,
  // so two swapped columns would show in the comparison.
  TunnelAuditInsert full{"abcdefgh", "session.create", "write", "ok", 42};
  full.session_id = "s1";
  full.object_id = "o1";
  full.flag = "f";
  // 4,096 characters are the most a path may have here; the end of the test shows that one more is
  // refused.
  full.path = std::string(4096, 'p');
  full.create_assistant_id = "a";
  full.create_workspace_id = "w";
  full.create_model_id = "m";
  full.always_scope = "exec";
  ASSERT_TRUE(run_to_end(repo_->audit_insert(full)));
  // Adds ids 2 to 5 after the full record, which has id 1.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(run_to_end(repo_->audit_insert({"abc", "file.read", "read", "ok", i})));

  // Without a starting id the page begins at the newest record, 5.
  auto first = run_to_end(repo_->audit_list(std::nullopt, 1)).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 5);
  // The first argument is an exclusive upper bound on the id, so 2 leaves only record 1.
  auto stored = run_to_end(repo_->audit_list(2, 10)).value();
  ASSERT_EQ(stored.size(), 1u);
  const TunnelAuditRow expected{
      1, 42, "abcdefgh", "session.create", "write", "ok", "s1", "o1", "f", full.path, "a", "w", "m", "exec"};
  EXPECT_EQ(stored[0], expected);

  std::vector<std::int64_t> ids;
  // Below 5 and at most two gives 4 and 3. Passing the last id of a page as the next bound
  // continues without a gap or a repeat.
  for (const auto& row : testing::value_of(repo_->audit_list(5, 2))) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3}));
  // Zero means an empty page, not an unlimited one.
  EXPECT_TRUE(run_to_end(repo_->audit_list(std::nullopt, 0)).value().empty());

  full.path = std::string(4097, 'p');
  EXPECT_TRUE(run_to_end(repo_->audit_insert(full)).error().is_query());
}

TEST_F(TunnelRepository, AuditPruneKeepsTheNewestOfEachClassAndDropsOldRows) {
  // ids 1..10: 1 old read; 2-4 reads; 5 flagged read; 6-8 writes; 9-10 flagged writes.
  auto add = [&](std::int64_t at, const char* access, std::optional<std::string> flag) {
    TunnelAuditInsert r{"dev", "m", access, "ok", at};
    r.flag = std::move(flag);
    ASSERT_TRUE(run_to_end(repo_->audit_insert(r)));
  };
  // Inserts ten rows each time: 1 + 3 + 1 + 3 + 2. The order matters, since the cases name the
  // rows by their position in it.
  auto fill = [&] {
    exec("DELETE FROM tunnel_audit");
    add(5, "read", std::nullopt);
    // The middle one, id 3, has access none; it falls under the same bound as the reads.
    for (int i = 0; i < 3; ++i) add(100, i == 1 ? "none" : "read", std::nullopt);
    add(100, "read", "x");
    for (int i = 0; i < 3; ++i) add(100, "write", std::nullopt);
    for (int i = 0; i < 2; ++i) add(100, "write", "y");
  };
  // The listing is newest first, and inserting at the front turns it into ascending ids that can
  // be compared with the table below. The page limit of 100 is well above the ten rows.
  auto remaining = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& row : testing::value_of(repo_->audit_list(std::nullopt, 100)))
      ids.insert(ids.begin(), row.id);
    return ids;
  };
  struct Case {
    std::int64_t reads, writes, flagged, cutoff;
    std::uint64_t deleted;
    std::vector<std::int64_t> kept;  // of the ids of this fill, counting from its first
  };
  // Take the case 1/1/1. Reads keep the newest of ids 1 to 5, so 1 to 4 go; writes without a flag
  // keep 8, so 6 and 7 go; flagged rows keep 10, so 5 and 9 go. That makes 8 deletions. Id 4 goes
  // because the flagged read 5 still counts as the newest read at that point.
  const Case cases[] = {
      {100, 100, 100, 5, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // nothing older than the cutoff
      {100, 100, 100, 6, 1, {2, 3, 4, 5, 6, 7, 8, 9, 10}},     // strictly older only
      {0, 100, 100, 0, 5, {6, 7, 8, 9, 10}},                   // keep 0: every read and none
      {-3, 100, 100, 0, 5, {6, 7, 8, 9, 10}},                  // a negative keep counts as 0
      {1, 1, 1, 0, 8, {8, 10}},                                // the flagged read goes with the reads bound
      {100, 0, 100, 0, 3, {1, 2, 3, 4, 5, 9, 10}},             // unflagged writes only
      {100, 100, 2, 0, 1, {1, 2, 3, 4, 6, 7, 8, 9, 10}},       // the flagged read is the oldest flagged
  };
  std::int64_t base = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message()
                 << k.reads << "/" << k.writes << "/" << k.flagged << " cutoff " << k.cutoff);
    fill();
    // The first three arguments say how many rows to keep and the last is the age limit; the
    // returned number counts the deletions by age and by bound together.
    EXPECT_EQ(run_to_end(repo_->audit_prune(k.reads, k.writes, k.flagged, k.cutoff)).value(), k.deleted);
    std::vector<std::int64_t> kept;
    for (auto id : k.kept) kept.push_back(base + id);
    EXPECT_EQ(remaining(), kept);
    // The ids go on rising after the table is emptied, so the next fill starts ten higher: the
    // second case expects 12 to 20 where its table entry says 2 to 10.
    base += 10;
  }
}

TEST_F(TunnelRepository, AuditPruneFailingMidwayDeletesNothing) {
  // Times 0, 1 and 2: with the age limit 2 used below, the first two are old enough to be deleted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_to_end(repo_->audit_insert({"d", "m", "read", "ok", i})));
  TunnelAuditInsert flagged{"d", "m", "write", "ok", 50};
  flagged.flag = "boom";
  ASSERT_TRUE(run_to_end(repo_->audit_insert(flagged)));
  exec(
      "CREATE TRIGGER refuse_flagged BEFORE DELETE ON tunnel_audit WHEN old.flag = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The age deletion runs first; the flagged class then fails.
  auto pruned = run_to_end(repo_->audit_prune(10, 10, 0, 2));
  ASSERT_FALSE(pruned);
  EXPECT_TRUE(pruned.error().is_query());
  // All four rows are back. RAISE(ABORT) undoes only its own statement, so the rows deleted by age
  // return because the whole pruning is one transaction.
  EXPECT_EQ(count("SELECT count(*) FROM tunnel_audit"), 4);
}

}  // namespace
}  // namespace mirbex::db
