/*
 * Turns the answers to remote requests into JSON by copying each into a private wire record, whose
 * field list decides what is written and what is left out.
 */
#include "mirbex/common/record_impl.hpp"
#include "mirbex/tunnel/remote/ports.hpp"

namespace mirbex::tunnel::remote {

namespace {

// Filled by position in to_json: both members are strings, so swapping them here would still
// compile and exchange the two values.
struct SendReceiptWire {
  std::string message_id;
  std::string turn_id;
};
MIRBEX_RECORD_DECL(SendReceiptWire);
MIRBEX_RECORD(SendReceiptWire, MIRBEX_FIELD(message_id), MIRBEX_FIELD(turn_id));

struct DecideOutcomeWire {
  std::string outcome;
  bool always = false;
};
MIRBEX_RECORD_DECL(DecideOutcomeWire);
// A false always is left out, so a plain denial carries only the outcome.
MIRBEX_RECORD(DecideOutcomeWire, MIRBEX_FIELD(outcome), MIRBEX_FIELD(always).only_when_true());

struct CreateAnswerWire {
  Session session;
  std::optional<std::string> message_id;
  std::optional<std::string> turn_id;
};
MIRBEX_RECORD_DECL(CreateAnswerWire);
// Either id is left out when it has no value, leaving just the session if both are unset.
MIRBEX_RECORD(CreateAnswerWire, MIRBEX_FIELD(session), MIRBEX_FIELD(message_id).omit_when_none(),
              MIRBEX_FIELD(turn_id).omit_when_none());

}  // namespace

Json SendReceipt::to_json() const { return common::record::write_json(SendReceiptWire{message_id, turn_id}); }

Json DecideOutcome::to_json() const {
  return common::record::write_json(DecideOutcomeWire{allowed ? "allowed" : "denied", always});
}

Json CreateAnswer::to_json() const {
  return common::record::write_json(CreateAnswerWire{session, message_id, turn_id});
}

}  // namespace mirbex::tunnel::remote
