// The device registry on a real database file: unreadable rows, the roster
// and its push registrations (stored sealed), the checks and size limits,
// the verdict at a handshake, transitions, eviction, the sweep's rules and
// the departures.

#include "mirbex/tunnel/devices/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

using testing::run_to_end;

// A day in milliseconds, the unit of the registry's clock and of the stored times.
constexpr std::int64_t kDay = 86'400'000;

common::DataKey registry_key() {
  common::DataKey key{};
  key.fill(7);
  return key;
}

// Fills the whole key with one byte, so each number stands for a different phone with its own
// device id.
Bytes32 phone_key(std::uint8_t b) {
  Bytes32 key{};
  key.fill(b);
  return key;
}

// Every test gets a database, a clock and a registry of its own, so no rows or departures carry
// over.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : registry_(db_.repo(), registry_key(), [this] { return now_.load(); }) {}

  // A device added as the pairing prompt adds it, then put in `status`.
  DeviceId add(std::uint8_t b, std::string_view status = "active") {
    // Goes through the registry so that the id, the key and the other columns are those of a real
    // pairing.
    EXPECT_TRUE(run_to_end(registry_.add_pending(phone_key(b), "Phone", "Phone", "ios", "1.0")));
    const DeviceId id = device_id_of(phone_key(b));
    // Written straight to the table, past the registry's transitions, so a device can be put in a
    // state without the steps or side effects that lead there.
    if (status != "pending") sql("UPDATE tunnel_devices SET status = ? WHERE device_id = ?", status, id);
    return id;
  }
  // The assertion leaves only this helper when the statement fails; the test that called it
  // carries on.
  template <class... A>
  void sql(std::string_view statement, const A&... args) {
    ASSERT_TRUE(db_.database().execute(statement, text_of(args)...));
  }
  template <class T>
  static auto text_of(const T& v) {
    // Device ids are bound as their text form, which is how the table keys its rows. Other values
    // are bound unchanged.
    if constexpr (std::is_same_v<T, DeviceId>) {
      return v.text();
    } else {
      return v;
    }
  }
  db::TunnelDeviceRow row(const DeviceId& id) {
    // The outer value is the outcome of the query and the inner one is the row, so the device must
    // exist.
    return run_to_end(db_.repo()->get_device(id.text())).value().value();
  }
  std::vector<DeviceId> ids(const std::vector<RosterEntry>& roster) {
    std::vector<DeviceId> out;
    // Keeps the roster's order, since the tests compare order as well as content.
    for (const auto& e : roster) out.push_back(e.device);
    return out;
  }

  // The order of these members matters: the registry is built last, from the repository and with a
  // clock that reads now_, and is destroyed first.
  testing::TunnelDb db_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  DeviceRegistry registry_;
};

TEST_F(RegistryTest, UnreadableRowsAreLeftOutAndAnsweredBusy) {
  const DeviceId good = add(1);
  struct Case {
    std::uint8_t key;
    const char* change;
  };
  // (The table's own checks keep out unknown status and removal texts.)
  const std::vector<Case> cases = {
      {2, "UPDATE tunnel_devices SET removed_by = 'user', removed_at = 1 WHERE device_id = ?"},
      {3,
       "UPDATE tunnel_devices SET status = 'expired', removed_by = 'device', removed_at = 1 WHERE device_id "
       "= ?"},
      {4,
       "UPDATE tunnel_devices SET public_key = '!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!' WHERE device_id "
       "= ?"},
  };
  // Each row is added sound and then damaged, so that it differs from a good one in a single
  // respect: a removal recorded on an active device, one recorded on an expired device, or a key
  // that is not base64url.
  for (const auto& c : cases) {
    const DeviceId id = add(c.key);
    sql(c.change, id);
  }
  // Debug level, so that the later checks for the name and the key cover the detailed lines too.
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::debug);
  auto listed = run_to_end(registry_.list()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, good);
  // One line for each bad row. The roster call below reads the same rows again, which takes the
  // count from 3 to 6.
  EXPECT_EQ(log.count("a stored device cannot be read; leaving it out"), 3);
  EXPECT_EQ(ids(run_to_end(registry_.roster()).value()), std::vector<DeviceId>{good});
  EXPECT_EQ(log.count("a stored device cannot be read; leaving it out"), 6);
  // Neither the name nor the key reaches the log.
  EXPECT_FALSE(log.contains("Phone"));
  EXPECT_FALSE(log.contains(b64u::encode(phone_key(2))));
  // A known phone whose row is damaged gets Busy. Unknown would tell it that it was not paired.
  for (const auto& c : cases) {
    EXPECT_EQ(run_to_end(registry_.verdict(phone_key(c.key))).kind, Verdict::Kind::Busy);
  }
}

TEST_F(RegistryTest, VerdictByState) {
  // Pending answers Busy as well: the pairing is not settled, so the phone is neither admitted nor
  // turned away for good.
  const std::vector<std::pair<std::string, Verdict::Kind>> table = {
      {"active", Verdict::Kind::Active},
      {"revoked", Verdict::Kind::Revoked},
      {"expired", Verdict::Kind::Expired},
      {"pending", Verdict::Kind::Busy},
  };
  std::uint8_t b = 10;
  for (const auto& [status, kind] : table) {
    const DeviceId id = add(b, status);
    auto v = run_to_end(registry_.verdict(phone_key(b)));
    EXPECT_EQ(v.kind, kind) << status;
    if (kind == Verdict::Kind::Active) {
      EXPECT_EQ(v.device->id, id);
    }
    ++b;
  }
  // This key was never added, so there is no row for its id.
  EXPECT_EQ(run_to_end(registry_.verdict(phone_key(99))).kind, Verdict::Kind::Unknown);
  // A row whose key differs from the one its id was derived from.
  const DeviceId id = add(50);
  // The lookup goes by the id derived from key 50 and finds a row that holds key 51. The keys must
  // be compared, or the row would vouch for a different phone.
  sql("UPDATE tunnel_devices SET public_key = ? WHERE device_id = ?", b64u::encode(phone_key(51)), id);
  common::testing::LogCapture log("mirbex_tunnel");
  EXPECT_EQ(run_to_end(registry_.verdict(phone_key(50))).kind, Verdict::Kind::Busy);
  EXPECT_TRUE(log.contains("a stored device key does not match its identifier; answering busy"));
}

TEST_F(RegistryTest, RosterHoldsDevicesInTheRosterWithValidPushOnly) {
  const DeviceId a = add(1);
  // Being out of use does not take a device off the roster; the in_roster column decides. So the
  // expired b is listed and the revoked d, with the column cleared, is not.
  const DeviceId b = add(2, "expired");
  const DeviceId c = add(3);
  const DeviceId d = add(4, "revoked");
  sql("UPDATE tunnel_devices SET in_roster = 0 WHERE device_id = ?", d);
  sql("UPDATE tunnel_devices SET created_at = 5 WHERE device_id = ?", c);  // first by creation time
  ASSERT_TRUE(run_to_end(registry_.set_push(a, PushRegistration{"apns", "token-a", "prod"})));
  // Stored registrations that no longer pass the check stay out of the roster.
  sql("UPDATE tunnel_devices SET push_provider = 'APNS', push_token = 'x' WHERE device_id = ?", c);
  // The provider name is in order here, but the token was written straight to the table and is not
  // a sealed value. The device stays listed and only its registration is missing.
  sql("UPDATE tunnel_devices SET push_provider = 'apns', push_token = 'x' WHERE device_id = ?", b);
  auto roster = run_to_end(registry_.roster()).value();
  EXPECT_EQ(ids(roster), (std::vector<DeviceId>{c, a, b}));
  EXPECT_FALSE(roster[0].push);
  ASSERT_TRUE(roster[1].push);
  EXPECT_EQ(*roster[1].push, (PushRegistration{"apns", "token-a", "prod"}));
  EXPECT_FALSE(roster[2].push);
  // Counts devices, with or without a push registration.
  EXPECT_EQ(run_to_end(registry_.roster_len()).value(), 3u);
  // The token is stored sealed and opens to the same text.
  const auto stored = row(a);
  ASSERT_TRUE(stored.push_token);
  EXPECT_TRUE(common::is_sealed(*stored.push_token));
  EXPECT_EQ(stored.push_token->find("token-a"), std::string::npos);
  EXPECT_EQ(run_to_end(registry_.push_of(a)).value(), (PushRegistration{"apns", "token-a", "prod"}));
}

TEST_F(RegistryTest, PushChecks) {
  // A null error means the registration must pass. The pairs sit on the limits: 512 and 513
  // characters of token, 32 and 33 of provider. A space and 0x7f, the delete character, lie just
  // outside the printable range that a token may use.
  const std::vector<std::pair<PushRegistration, const char*>> table = {
      {{"apns", std::string(512, 't'), std::nullopt}, nullptr},
      {{"fcm_2", "t", "sandbox"}, nullptr},
      {{std::string(32, 'p'), "t", "prod"}, nullptr},
      {{std::string(33, 'p'), "t", std::nullopt}, "the push provider is not a provider name"},
      {{"", "t", std::nullopt}, "the push provider is not a provider name"},
      {{"Apns", "t", std::nullopt}, "the push provider is not a provider name"},
      {{"apns", std::string(513, 't'), std::nullopt}, "the push token is empty or too long"},
      {{"apns", "", std::nullopt}, "the push token is empty or too long"},
      {{"apns", "a b", std::nullopt}, "the push token is not printable ASCII"},
      {{"apns", "a\x7f", std::nullopt}, "the push token is not printable ASCII"},
      {{"apns", "t", "Prod"}, "the push environment is neither prod nor sandbox"},
  };
  for (const auto& [push, error] : table) {
    auto checked = check_push(push);
    if (error == nullptr) {
      EXPECT_TRUE(checked) << push.provider;
    } else {
      ASSERT_FALSE(checked) << push.provider;
      EXPECT_EQ(checked.error().display(), std::string("invalid input: ") + error);
    }
  }
}

TEST_F(RegistryTest, SetPushNeedsAnActiveDeviceAndRoomInTheRoster) {
  const DeviceId pending = add(1, "pending");
  const DeviceId revoked = add(2, "revoked");
  const PushRegistration push{"apns", "tok", std::nullopt};
  // A pending or revoked device gets the same answer as one that does not exist, so the caller
  // cannot tell them apart by the kind of error.
  EXPECT_EQ(run_to_end(registry_.set_push(pending, push)).error().kind(), TunnelError::Kind::DeviceNotFound);
  EXPECT_EQ(run_to_end(registry_.set_push(revoked, push)).error().kind(), TunnelError::Kind::DeviceNotFound);
  EXPECT_EQ(run_to_end(registry_.push_of(revoked)).error().kind(), TunnelError::Kind::DeviceNotFound);
  EXPECT_EQ(run_to_end(registry_.push_of(device_id_of(phone_key(77)))).error().kind(),
            TunnelError::Kind::DeviceNotFound);

  // Fill the roster with active devices carrying long tokens until one more
  // long token would not fit one frame.
  std::vector<DeviceId> active;
  // 120 devices, from 10 to 129, clear of the two keys used above.
  for (std::uint8_t b = 10; b < 130; ++b) active.push_back(add(b));
  // The longest token that passes the check, so the roster fills with as few devices as possible.
  const std::string long_token(512, 'k');
  std::size_t stored = 0;
  for (const auto& id : active) {
    // What counts is the roster as a whole with this token in it, not the token alone, so the same
    // registration passes early in the loop and is refused later.
    auto r = run_to_end(registry_.set_push(id, PushRegistration{"apns", long_token, "prod"}));
    if (!r) {
      EXPECT_EQ(r.error().kind(), TunnelError::Kind::PushNoRoom);
      EXPECT_FALSE(row(id).push_token);  // nothing stored
      break;
    }
    ++stored;
  }
  // Together with the next line this shows that the frame's size ended the loop, not a fault at
  // the start and not running out of devices.
  EXPECT_GT(stored, 50u);
  EXPECT_LT(stored, active.size());
  // Clearing never checks sizes; a device out of the roster stores without a check.
  EXPECT_TRUE(run_to_end(registry_.set_push(active[0], std::nullopt)));
  EXPECT_FALSE(row(active[0]).push_token);
  // The loop stopped at or before this device, so it has no token yet.
  const DeviceId outside = active.back();
  sql("UPDATE tunnel_devices SET in_roster = 0 WHERE device_id = ?", outside);
  EXPECT_TRUE(run_to_end(registry_.set_push(outside, PushRegistration{"apns", long_token, std::nullopt})));
}

TEST_F(RegistryTest, AddPendingRefusesLongNamesKnownKeysAndAFullRoster) {
  auto long_name = run_to_end(registry_.add_pending(phone_key(1), std::string(65, 'n'), "Phone", "ios", "1"));
  EXPECT_EQ(long_name.error().display(), "invalid input: the device name is too long");
  // A name of control characters has nothing left to show, and the fallback is stored in its
  // place.
  ASSERT_TRUE(run_to_end(registry_.add_pending(phone_key(1), "\x01\x02", "Fallback", "ios", "1")));
  EXPECT_EQ(row(device_id_of(phone_key(1))).name, "Fallback");
  EXPECT_EQ(row(device_id_of(phone_key(1))).status, "pending");
  auto again = run_to_end(registry_.add_pending(phone_key(1), "Phone", "Phone", "ios", "1"));
  // The key is known even though the device is still pending.
  EXPECT_EQ(again.error().display(), "invalid input: this device key is already known");

  // Devices with long push tokens fill the roster until one more entry
  // would not fit one frame.
  const std::string long_token(512, 'k');
  std::size_t added = 0;
  for (std::uint8_t b = 10; b < 200; ++b) {
    // Room is checked before anything is stored, so the refused phone is still Unknown afterwards.
    auto r = run_to_end(registry_.add_pending(phone_key(b), "P", "P", "ios", "1"));
    if (!r) {
      EXPECT_EQ(r.error().kind(), TunnelError::Kind::RosterFull);
      EXPECT_EQ(run_to_end(registry_.verdict(phone_key(b))).kind, Verdict::Kind::Unknown);
      break;
    }
    const DeviceId id = device_id_of(phone_key(b));
    // A registration needs an active device, and add_pending leaves it pending.
    sql("UPDATE tunnel_devices SET status = 'active' WHERE device_id = ?", id);
    auto pushed = run_to_end(registry_.set_push(id, PushRegistration{"apns", long_token, std::nullopt}));
    // Refusing a long token does not end the loop. That device stays without one, and the small
    // entries go on until even a new device does not fit.
    if (!pushed) {
      EXPECT_EQ(pushed.error().kind(), TunnelError::Kind::PushNoRoom);
    }
    ++added;
  }
  EXPECT_GT(added, 100u);
  EXPECT_LT(added, 190u);
}

TEST_F(RegistryTest, EvictsTheLongestRetainedDevice) {
  EXPECT_FALSE(run_to_end(registry_.evict_one_retained()).value());
  const DeviceId a = add(1, "revoked");
  const DeviceId b = add(2, "expired");
  const DeviceId removed = add(3, "revoked");
  add(4);
  // Gives all four devices the same time, so the time alone cannot choose between a and b.
  sql("UPDATE tunnel_devices SET status_changed_at = 100");
  // Has the oldest time by far but was removed by its own device, so it does not count as
  // retained. If it did, it would go first.
  sql("UPDATE tunnel_devices SET removed_by = 'device', removed_at = 1, status_changed_at = 1 WHERE "
      "device_id = ?",
      removed);
  // With equal times the lower id goes first. Ids are derived from keys, so their order has to be
  // worked out here.
  const DeviceId first = a.bytes() < b.bytes() ? a : b;
  const DeviceId second = a.bytes() < b.bytes() ? b : a;
  EXPECT_TRUE(run_to_end(registry_.evict_one_retained()).value());
  EXPECT_FALSE(row(first).in_roster);
  EXPECT_TRUE(row(second).in_roster);
  EXPECT_TRUE(run_to_end(registry_.has_retained()).value());
  EXPECT_TRUE(run_to_end(registry_.evict_one_retained()).value());
  EXPECT_FALSE(run_to_end(registry_.evict_one_retained()).value());
  EXPECT_TRUE(row(removed).in_roster);
  // The active device and the one that removed itself are still in the roster, and neither counts.
  EXPECT_FALSE(run_to_end(registry_.has_retained()).value());
  EXPECT_EQ(registry_.roster_epoch(), 0u);  // eviction records no departure
}

TEST_F(RegistryTest, SweepRules) {
  // Handed straight to the sweep, which thus does not depend on the fixture's clock. 200 days
  // leave room to subtract 90 without going below zero.
  const std::int64_t now = 200 * kDay;
  struct Case {
    const char* name;
    const char* status;
    std::int64_t created_at;
    // Empty for a device that has not been seen since pairing; its idle time then counts from
    // created_at.
    std::optional<std::int64_t> last_active_at;
    std::int64_t status_changed_at;
    std::optional<std::string> removed_by;
    std::optional<std::int64_t> removed_at;
    const char* status_after;
    bool in_roster_after;
  };
  // The limits themselves are still allowed: 90 idle days and 30 retained days change nothing, and
  // one millisecond more does. Expiry leaves the device in the roster, and leaving the roster
  // keeps its status. A device that forgot itself stays at 65 minutes and is gone at 67. One
  // removed by the user, and a pending one, are left alone however old they are.
  const std::vector<Case> table = {
      {"idle 90 days exactly", "active", now - 90 * kDay, std::nullopt, 0, {}, {}, "active", true},
      {"idle 90 days and 1 ms", "active", now - 90 * kDay - 1, std::nullopt, 0, {}, {}, "expired", true},
      {"seen recently", "active", 0, now - kDay, 0, {}, {}, "active", true},
      {"revoked 30 days and 1 ms", "revoked", 0, {}, now - 30 * kDay - 1, {}, {}, "revoked", false},
      {"revoked 30 days exactly", "revoked", 0, {}, now - 30 * kDay, {}, {}, "revoked", true},
      {"expired long ago", "expired", 0, {}, 0, {}, {}, "expired", false},
      {"forgotten 65 minutes ago", "revoked", 0, {}, 0, "device", now - 65 * 60'000, "revoked", true},
      {"forgotten 67 minutes ago", "revoked", 0, {}, 0, "device", now - 67 * 60'000, "revoked", false},
      {"removed by the user", "revoked", 0, {}, 0, "user", 0, "revoked", true},
      {"pending long ago", "pending", 0, {}, 0, {}, {}, "pending", true},
  };
  std::vector<DeviceId> ids;
  std::uint8_t b = 1;
  for (const auto& c : table) {
    const DeviceId id = add(b++, c.status);
    // Sets all the times in one statement, and empty optionals become NULL. The registry is not
    // involved, so it cannot put its own times in.
    ASSERT_TRUE(db_.database().execute(
        "UPDATE tunnel_devices SET created_at = ?, last_active_at = ?, status_changed_at = ?, removed_by = "
        "?, "
        "removed_at = ? WHERE device_id = ?",
        c.created_at, c.last_active_at, c.status_changed_at, c.removed_by, c.removed_at, id.text()));
    ids.push_back(id);
  }
  std::vector<DeviceId> told;
  // The callback hears of devices that this sweep expired, not of those it took off the roster, so
  // one id is expected although several rows change.
  auto changed = run_to_end(registry_.sweep_telling(now, [&](const DeviceId& id) { told.push_back(id); }));
  EXPECT_TRUE(changed.value());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto r = row(ids[i]);
    EXPECT_EQ(r.status, table[i].status_after) << table[i].name;
    EXPECT_EQ(r.in_roster, table[i].in_roster_after) << table[i].name;
  }
  EXPECT_EQ(told, std::vector<DeviceId>{ids[1]});
  // Only the device that removed itself left with a recorded departure.
  EXPECT_EQ(registry_.roster_epoch(), 1u);
  // Index 7 is the device forgotten 67 minutes ago. Index 3 left because its retention ran out,
  // which records no departure.
  EXPECT_EQ(registry_.left_at_epoch(ids[7]), 1u);
  EXPECT_FALSE(registry_.left_at_epoch(ids[3]));
  // A second sweep finds nothing more to do.
  EXPECT_FALSE(run_to_end(registry_.sweep_telling(now, {})).value());
}

TEST_F(RegistryTest, RevocationRemovalAndDepartures) {
  const DeviceId a = add(1);
  // An active device must be revoked before it can be removed.
  EXPECT_EQ(run_to_end(registry_.force_remove(a)).error().kind(), TunnelError::Kind::NotRemovable);
  EXPECT_EQ(run_to_end(registry_.revoke(a)).value(), Revoked::Now);
  // Repeating a revocation is no error, and the answer says that this call was not the one that
  // did it.
  EXPECT_EQ(run_to_end(registry_.revoke(a)).value(), Revoked::AlreadyOutOfUse);
  EXPECT_EQ(run_to_end(registry_.revoke(device_id_of(phone_key(9)))).error().kind(),
            TunnelError::Kind::DeviceNotFound);
  EXPECT_EQ(run_to_end(registry_.force_remove(a)).value(), ForceRemoved::TakenOut);
  // The second removal changes nothing, and the departure keeps the epoch of the first.
  EXPECT_EQ(run_to_end(registry_.force_remove(a)).value(), ForceRemoved::AlreadyOut);
  EXPECT_EQ(registry_.left_at_epoch(a), 1u);
  const auto removed = row(a);
  EXPECT_EQ(removed.removed_by, "user");
  EXPECT_FALSE(removed.in_roster);

  // A device told of its revocation leaves the roster; no departure unless
  // it was removed by someone.
  const DeviceId b = add(2);
  ASSERT_EQ(run_to_end(registry_.revoke(b)).value(), Revoked::Now);
  EXPECT_TRUE(run_to_end(registry_.mark_notified(b)).value());
  // The device left the roster with the first call, so a repeat has nothing to change.
  EXPECT_FALSE(run_to_end(registry_.mark_notified(b)).value());
  EXPECT_FALSE(registry_.left_at_epoch(b));

  // A device that forgets itself stays in the roster until retired.
  const DeviceId c = add(3);
  ASSERT_TRUE(run_to_end(registry_.set_push(c, PushRegistration{"apns", "tok", std::nullopt})));
  // Forgetting deletes the push token at once, so nothing more can be pushed to the phone, and the
  // removal time comes from the fixture's clock.
  EXPECT_TRUE(run_to_end(registry_.forget(c)).value());
  EXPECT_EQ(row(c).removed_by, "device");
  EXPECT_EQ(row(c).removed_at, now_.load());
  EXPECT_FALSE(row(c).push_token);
  EXPECT_TRUE(row(c).in_roster);
  EXPECT_TRUE(run_to_end(registry_.retire_from_roster(c)).value());
  // The epoch is a running count: a left at 1, b left without one, and c takes 2.
  EXPECT_EQ(registry_.left_at_epoch(c), 2u);
  EXPECT_EQ(registry_.roster_epoch(), 2u);
  // Deletes the row itself, so the phone's next handshake is that of a stranger. Until then the
  // verdict would still find the device.
  EXPECT_TRUE(run_to_end(registry_.remove_retired(c)).value());
  EXPECT_EQ(run_to_end(registry_.verdict(phone_key(3))).kind, Verdict::Kind::Unknown);
}

TEST_F(RegistryTest, PendingToActiveAndDiscard) {
  const DeviceId a = add(1, "pending");
  // A pending device is not touched, so no language is stored for it.
  EXPECT_FALSE(run_to_end(registry_.touch_with_lang(a, "de")).value());
  // Names the state it expects as well as the new one, so the change takes place only if the
  // device is still pending.
  EXPECT_TRUE(run_to_end(registry_.transition(a, DeviceState::Pending, DeviceState::Active)).value());
  // Discarding works on pending devices only. A late cancel after the approval must not delete an
  // active device.
  EXPECT_FALSE(run_to_end(registry_.discard_pending(a)).value());
  EXPECT_TRUE(run_to_end(registry_.touch_with_lang(a, "de")).value());
  EXPECT_EQ(run_to_end(registry_.lang_of(a)).value(), "de");
  const DeviceId b = add(2, "pending");
  EXPECT_TRUE(run_to_end(registry_.discard_pending(b)).value());
  EXPECT_EQ(run_to_end(registry_.list()).value().size(), 1u);
  // The discarded device left no row, so the one active device is all there is to forget.
  EXPECT_EQ(run_to_end(registry_.forget_all()).value(), 1u);
}

}  // namespace
}  // namespace mirbex::tunnel
