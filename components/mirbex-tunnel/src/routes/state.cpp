// The records of the remote-control state and the texts of link failures.

#include "mirbex/tunnel/routes/state.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::tunnel {

// Records without fields carry no data of their own, so the tag given by the union below is what
// tells them apart.
MIRBEX_RECORD(LinkOff);
MIRBEX_RECORD(LinkIdle);
MIRBEX_RECORD(LinkKeyUnreadable);
MIRBEX_RECORD(LinkConnecting);
MIRBEX_RECORD(LinkOnline, MIRBEX_FIELD(since_ms), MIRBEX_FIELD(roster_accepted));
// The time of the next attempt and the reason are there for every wait. The other four fields are
// left out when they hold none, so a reader must accept their absence.
MIRBEX_RECORD(LinkWaiting, MIRBEX_FIELD(retry_at_ms), MIRBEX_FIELD(reason),
              MIRBEX_FIELD(failure).omit_when_none(), MIRBEX_FIELD(upgrade).omit_when_none(),
              MIRBEX_FIELD(relay_min_version).omit_when_none(),
              MIRBEX_FIELD(relay_max_version).omit_when_none());
// Each pair ties a text under "state" to the name of an alternative, in the same order as the
// records above.
MIRBEX_TAGGED_UNION(TunnelLinkState, "state", {"off", "Off"}, {"idle", "Idle"},
                    {"key_unreadable", "KeyUnreadable"}, {"connecting", "Connecting"}, {"online", "Online"},
                    {"waiting", "Waiting"});

MIRBEX_RECORD(PairingIdle);
MIRBEX_RECORD(PairingWaitingForScan, MIRBEX_FIELD(expires_at_ms));
MIRBEX_RECORD(PairingAwaitingCode, MIRBEX_FIELD(platform), MIRBEX_FIELD(attempts_left),
              MIRBEX_FIELD(expires_at_ms));
MIRBEX_RECORD(PairingCommitting);
// A finish without a reason or a device leaves those keys out; outcome and finished_at_ms are
// written either way.
MIRBEX_RECORD(PairingFinished, MIRBEX_FIELD(outcome), MIRBEX_FIELD(reason).omit_when_none(),
              MIRBEX_FIELD(device_id).omit_when_none(), MIRBEX_FIELD(finished_at_ms));
MIRBEX_TAGGED_UNION(TunnelPairingState, "state", {"idle", "Idle"}, {"waiting_for_scan", "WaitingForScan"},
                    {"awaiting_code", "AwaitingCode"}, {"committing", "Committing"},
                    {"finished", "Finished"});

MIRBEX_RECORD(RosterAccepted, MIRBEX_FIELD(at));
MIRBEX_RECORD(RosterPending);
MIRBEX_RECORD(RosterFailed, MIRBEX_FIELD(code), MIRBEX_FIELD(at));
MIRBEX_TAGGED_UNION(TunnelRosterState, "state", {"accepted", "Accepted"}, {"pending", "Pending"},
                    {"failed", "Failed"});

MIRBEX_RECORD(TunnelStateResponse, MIRBEX_FIELD(available), MIRBEX_FIELD(unavailable_reason).omit_when_none(),
              MIRBEX_FIELD(enabled), MIRBEX_FIELD(desktop_name),
              MIRBEX_FIELD(desktop_id_short).omit_when_none(), MIRBEX_FIELD(key_unreadable),
              MIRBEX_FIELD(link), MIRBEX_FIELD(pairing), MIRBEX_FIELD(device_count),
              MIRBEX_FIELD(roster_count), MIRBEX_FIELD(max_devices).omit_when_none(), MIRBEX_FIELD(roster),
              MIRBEX_FIELD(revision), MIRBEX_FIELD(instance));

namespace {

// The field dial.certificate is read for K::Certificate alone. The texts are literals, so the
// returned view needs no owner. Neither switch has a default, which lets a compiler warn about an
// enumerator without a case.
std::string_view dial_text(const DialFailure& dial) {
  using K = DialFailure::Kind;
  switch (dial.kind) {
    case K::Certificate:
      switch (dial.certificate) {
        case CertificateProblem::Expired:
          return "certificate_expired";
        case CertificateProblem::NotYetValid:
          return "certificate_not_yet_valid";
        case CertificateProblem::WrongName:
          return "certificate_wrong_name";
        case CertificateProblem::UntrustedIssuer:
          return "certificate_untrusted";
        case CertificateProblem::Revoked:
          return "certificate_revoked";
        case CertificateProblem::Other:
          // Leaves the inner switch only, so the general "certificate" below is returned.
          break;
      }
      return "certificate";
    case K::NoRootCertificates:
      return "no_root_certificates";
    case K::Resolve:
      return "dns";
    case K::Refused:
      return "refused";
    case K::Unreachable:
      return "unreachable";
    case K::TimedOut:
      return "dial_timeout";
    case K::Reset:
      return "reset";
    case K::Tcp:
      return "tcp";
    case K::Tls:
      // Goes on to "tls" after the switch, which is also the answer for a value outside the
      // enumerators.
      break;
  }
  return "tls";
}

}  // namespace

// A failed dial gets its finer text from dial_text; the other kinds map directly. Kind Dial with a
// dial kind of Certificate and the problem Expired, for example, gives "certificate_expired".
std::string_view link_failure_text(const AttemptFailure& failure) {
  using K = AttemptFailure::Kind;
  switch (failure.kind) {
    case K::Dial:
      return dial_text(failure.dial);
    // The same text as K::TimedOut gives in dial_text, so the text alone does not tell the two
    // apart.
    case K::DialTimeout:
      return "dial_timeout";
    case K::UpgradeRefused:
      return "upgrade_refused";
    case K::UpgradeTimeout:
      return "upgrade_timeout";
    case K::Subprotocol:
      return "subprotocol";
    case K::Upgrade:
      return "upgrade";
    case K::Version:
      return "version";
    case K::AuthTimeout:
      return "auth_timeout";
    case K::Auth:
      break;
  }
  return "auth";
}

}  // namespace mirbex::tunnel
