// The JSON forms the management client reads: the remote-control state in
// its declared key order (kinds keyed by "state"), the link failure texts,
// and one paired device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/tunnel/routes/devices.hpp"
#include "mirbex/tunnel/routes/state.hpp"

namespace mirbex::tunnel {
namespace {

using common::record::write_text;

// The whole serialised string is compared, so a moved, renamed or newly written key fails the
// test. The first state is left almost at its defaults and the second fills in the optional keys
// that the first lacks.
TEST(StateResponse, KeysInDeclaredOrderAndAbsentOnesLeftOut) {
  TunnelStateResponse state;
  state.unavailable_reason = "no_relay_host";
  state.revision = 1767000000001;
  state.instance = "AAECAwQFBgc";
  // Empty and zero values are still written: desktop_name appears as "" and device_count as 0. The
  // unset desktop_id_short and max_devices leave no key at all. The link, pairing and roster were
  // not assigned, so off, idle and pending are their default kinds.
  EXPECT_EQ(
      write_text(state),
      R"({"available":false,"unavailable_reason":"no_relay_host","enabled":false,"desktop_name":"",)"
      R"("key_unreadable":false,"link":{"state":"off"},"pairing":{"state":"idle"},"device_count":0,)"
      R"("roster_count":0,"roster":{"state":"pending"},"revision":1767000000001,"instance":"AAECAwQFBgc"})");

  TunnelStateResponse online;
  online.available = true;
  online.enabled = true;
  online.desktop_name = "Desk";
  online.desktop_id_short = "abcdefgh";
  // These kinds are filled by position, here since_ms and then roster_accepted, so reordering
  // their fields would change what the values mean.
  online.link = LinkOnline{1000, true};
  online.pairing = PairingAwaitingCode{"ios", 3, 2000};
  online.device_count = 1;
  online.roster_count = 2;
  online.max_devices = 10;
  online.roster = RosterAccepted{900};
  // This is 2^64 - 1, the largest unsigned 64-bit value. It has to come out digit for digit: a
  // signed conversion would print -1, and a double cannot hold it exactly.
  online.revision = 18446744073709551615u;
  online.instance = "i";
  EXPECT_EQ(write_text(online),
            R"({"available":true,"enabled":true,"desktop_name":"Desk","desktop_id_short":"abcdefgh",)"
            R"("key_unreadable":false,"link":{"state":"online","since_ms":1000,"roster_accepted":true},)"
            R"("pairing":{"state":"awaiting_code","platform":"ios","attempts_left":3,"expires_at_ms":2000},)"
            R"("device_count":1,"roster_count":2,"max_devices":10,"roster":{"state":"accepted","at":900},)"
            R"("revision":18446744073709551615,"instance":"i"})");
}

// Takes the kinds that the test above does not write. Each one is wrapped in its variant type
// first, so the text checked is the variant's, with its "state" key.
TEST(StateResponse, EachKindOfLinkPairingAndRoster) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // The same kind with its four optional fields unset and then set, to show that "failure",
  // "upgrade" and the two relay versions disappear when they have no value.
  LinkWaiting bare{5, "retrying", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  LinkWaiting full{6, "version_unsupported", "version", "desktop", 1, 2};
  // The writing happens while this table is built, and the loop below only compares. The two
  // finished pairings are opposites: the accepted one has a device_id and no reason, the rejected
  // one a reason and no device_id.
  const std::vector<Case> cases = {
      {write_text(TunnelLinkState(LinkIdle{})), R"({"state":"idle"})"},
      {write_text(TunnelLinkState(LinkKeyUnreadable{})), R"({"state":"key_unreadable"})"},
      {write_text(TunnelLinkState(LinkConnecting{})), R"({"state":"connecting"})"},
      {write_text(TunnelLinkState(bare)), R"({"state":"waiting","retry_at_ms":5,"reason":"retrying"})"},
      {write_text(TunnelLinkState(full)),
       R"({"state":"waiting","retry_at_ms":6,"reason":"version_unsupported","failure":"version",)"
       R"("upgrade":"desktop","relay_min_version":1,"relay_max_version":2})"},
      {write_text(TunnelPairingState(PairingWaitingForScan{7})),
       R"({"state":"waiting_for_scan","expires_at_ms":7})"},
      {write_text(TunnelPairingState(PairingCommitting{})), R"({"state":"committing"})"},
      {write_text(TunnelPairingState(PairingFinished{"accepted", std::nullopt, std::string(43, 'A'), 8})),
       R"({"state":"finished","outcome":"accepted","device_id":")" + std::string(43, 'A') +
           R"(","finished_at_ms":8})"},
      {write_text(TunnelPairingState(PairingFinished{"rejected", "denied", std::nullopt, 9})),
       R"({"state":"finished","outcome":"rejected","reason":"denied","finished_at_ms":9})"},
      {write_text(TunnelRosterState(RosterFailed{"internal", 10})),
       R"({"state":"failed","code":"internal","at":10})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// The text depends on up to three levels: the attempt's kind, for Dial the dial failure's kind,
// and for Certificate the certificate problem. Two different paths share "dial_timeout": a dial
// that reports TimedOut and an attempt that ends as DialTimeout.
TEST(StateResponse, LinkFailureTexts) {
  // The default problem lets the other dial kinds leave it out. Given explicitly with Certificate,
  // Other yields the plain "certificate" text.
  auto dial = [](DialFailure::Kind kind, CertificateProblem problem = CertificateProblem::Other) {
    AttemptFailure failure;
    failure.kind = AttemptFailure::Kind::Dial;
    failure.dial.kind = kind;
    failure.dial.certificate = problem;
    return failure;
  };
  // Leaves the nested dial failure at its defaults, as the texts expected for these kinds do not
  // depend on it.
  auto attempt = [](AttemptFailure::Kind kind) {
    AttemptFailure failure;
    failure.kind = kind;
    return failure;
  };
  using D = DialFailure::Kind;
  using A = AttemptFailure::Kind;
  // The views point at string literals, which live as long as the program, so the table may hold
  // them without owning the text.
  const std::vector<std::pair<AttemptFailure, std::string_view>> cases = {
      {dial(D::Certificate, CertificateProblem::Expired), "certificate_expired"},
      {dial(D::Certificate, CertificateProblem::NotYetValid), "certificate_not_yet_valid"},
      {dial(D::Certificate, CertificateProblem::WrongName), "certificate_wrong_name"},
      {dial(D::Certificate, CertificateProblem::UntrustedIssuer), "certificate_untrusted"},
      {dial(D::Certificate, CertificateProblem::Revoked), "certificate_revoked"},
      {dial(D::Certificate, CertificateProblem::Other), "certificate"},
      {dial(D::NoRootCertificates), "no_root_certificates"},
      {dial(D::Resolve), "dns"},
      {dial(D::Refused), "refused"},
      {dial(D::Unreachable), "unreachable"},
      {dial(D::TimedOut), "dial_timeout"},
      {dial(D::Reset), "reset"},
      {dial(D::Tcp), "tcp"},
      {dial(D::Tls), "tls"},
      {attempt(A::DialTimeout), "dial_timeout"},
      {attempt(A::UpgradeRefused), "upgrade_refused"},
      {attempt(A::UpgradeTimeout), "upgrade_timeout"},
      {attempt(A::Subprotocol), "subprotocol"},
      {attempt(A::Upgrade), "upgrade"},
      {attempt(A::Version), "version"},
      {attempt(A::AuthTimeout), "auth_timeout"},
      {attempt(A::Auth), "auth"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(link_failure_text(failure), text);
}

// The state and roster membership are set independently, so a test can ask for any pairing of the
// two. Push, last activity, removal details and the connection flag keep their defaults, and a
// test that needs them sets them on the returned view.
DeviceView view_of(DeviceState state, bool in_roster) {
  DeviceView view;
  // An id is 32 bytes, or 256 bits. At six bits a character that needs 43 characters, since 42
  // carry just 252 bits, hence the length of the ids expected below.
  view.device.id = DeviceId(Bytes32{});
  view.device.name = "Ann's phone";
  view.device.platform = "ios";
  view.device.app_version = "1.2";
  view.device.state = state;
  view.device.in_roster = in_roster;
  view.device.created_at = 100;
  view.device.status_changed_at = 200;
  return view;
}

TEST(DeviceItem, KeysInOrderOptionalOnesLeftOut) {
  const auto active = device_item(view_of(DeviceState::Active, true));
  // The device's in_roster flag is written under the key "declared". The unset last_active_at,
  // removed_by and removed_at are left out.
  EXPECT_EQ(write_text(active),
            R"({"id":")" + std::string(43, 'A') +
                R"(","name":"Ann's phone","name_self_reported":true,"platform":"ios",)"
                R"("app_version":"1.2","status":"active","declared":true,"has_push":false,)"
                R"("connected":false,"removable":false,"created_at":100,)"
                R"("status_changed_at":200,"removal_pending":false})");

  // Revoked but still in the roster, so "removable" stays false even with removal pending. The
  // optional keys now take their places among the others: last_active_at, for example, falls
  // between created_at and status_changed_at.
  auto removed = view_of(DeviceState::Revoked, true);
  removed.device.has_push = true;
  removed.device.last_active_at = 150;
  removed.device.removed_by = RemovedBy::Device;
  removed.device.removed_at = 300;
  removed.connected = true;
  removed.removal_pending = true;
  EXPECT_EQ(write_text(device_item(removed)),
            R"({"id":")" + std::string(43, 'A') +
                R"(","name":"Ann's phone","name_self_reported":true,"platform":"ios","app_version":"1.2",)"
                R"("status":"revoked","declared":true,"has_push":true,"connected":true,"removable":false,)"
                R"("created_at":100,"last_active_at":150,"status_changed_at":200,"removed_by":"device",)"
                R"("removed_at":300,"removal_pending":true})");
  removed.device.removed_by = RemovedBy::User;
  EXPECT_EQ(device_item(removed).removed_by, "user");
}

// Both conditions must hold. Pending and Active are tried outside the roster, where only their
// state can refuse removal. Revoked and Expired are tried on both sides, so there membership alone
// decides the result.
TEST(DeviceItem, RemovableOnlyWhenRetiredAndOutOfTheRoster) {
  struct Case {
    DeviceState state;
    bool in_roster;
    bool removable;
  };
  const std::vector<Case> cases = {
      {DeviceState::Pending, false, false}, {DeviceState::Active, false, false},
      {DeviceState::Revoked, true, false},  {DeviceState::Revoked, false, true},
      {DeviceState::Expired, true, false},  {DeviceState::Expired, false, true},
  };
  for (const auto& c : cases) {
    const auto item = device_item(view_of(c.state, c.in_roster));
    EXPECT_EQ(item.removable, c.removable) << item.status << " in roster " << c.in_roster;
    // Compared with the shared text function instead of literals, which ties the item's status to
    // the same wording for each state in the table.
    EXPECT_EQ(item.status, device_state_text(c.state));
  }
  // Checks just the wrapper: an "items" array whose first entry begins with its id. The item's
  // full text is covered by the key-order test.
  TunnelDeviceListResponse list;
  list.items.push_back(device_item(view_of(DeviceState::Expired, false)));
  EXPECT_TRUE(write_text(list).starts_with(R"({"items":[{"id":")"));
}

}  // namespace
}  // namespace mirbex::tunnel
