// The methods that act on a session: send a message, stop a turn, answer an
// approval. The effect is the application's, reached through the ports;
// these methods add the order of steps around it: the parameter checks, the
// audit object, the hold of the device's event stream, the call's claim
// handed to the port, and the commit section that finishes the effect even
// when the phone goes away.

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/remote/methods.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/section.hpp"
#include "remote/job_method.hpp"

namespace mirbex::tunnel::remote {

namespace writing {
using namespace method_kit;
namespace {

using StreamsRef = std::shared_ptr<DeviceStreams>;

// What the methods that hold the device's event stream reach.
struct Acting {
  PortsRef ports;
  StreamsRef streams;
};

constexpr std::size_t kTextChars = 20'000;
constexpr std::size_t kApprovalIdChars = 160;

// Accepts the visible ASCII characters, 0x21 to 0x7E, so a space, a control character or any byte
// of a multi-byte character fails. An empty id passes, as there is no byte to refuse.
bool approval_id_ok(std::string_view id) {
  for (const unsigned char c : id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The cast relies on both enums giving the same number to the same scope. A change to one has to
// be made in the other, or the audit trail names the wrong scope.
rpc::AlwaysScope trail_scope(AlwaysScope scope) { return static_cast<rpc::AlwaysScope>(scope); }

// ---- session.send ----

// Stores the message and starts the turn; the device stays the turn's
// initiator only when that went through.
rpc::Body send_section(CommitStep step, rpc::Registered registered, Json answer) {
  PortResult<Done> done;
  done = co_await std::move(step);
  // On failure the registration is moved into a block of its own, so it is destroyed, and the
  // initiator withdrawn, before the failure is returned.
  if (!done) {
    { rpc::Registered withdrawn(std::move(registered)); }
    co_return failed(done.error());
  }
  // From here on the destructor no longer withdraws the initiator. Calling this before the step
  // has succeeded would leave an initiator for a turn that did not start.
  std::move(registered).keep();
  co_return answer;
}

struct SendAsk {
  std::string session_id;
  std::string text;
};

// Parameters are checked in order and the first bad one decides the error, so a call with both a
// bad session_id and a bad text is refused for the session_id.
std::expected<SendAsk, RpcError> send_ask_of(Params& p) {
  auto session_id = id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto text = p.opt_string("text", kTextChars);
  if (!text) return std::unexpected(text.error());
  if (!*text || !sendable(**text)) return p.refused_at("text");
  return SendAsk{std::move(*session_id), std::move(**text)};
}

Step send_job(Acting acting, SendAsk ask, Call call) {
  // A reference into the job's own copy of the request. It stays valid although the text is moved
  // out further down, since that leaves session_id untouched.
  const std::string& session_id = ask.session_id;
  const StreamsRef& streams = acting.streams;
  rpc::AuditObject object;
  object.session_id = session_id;
  call.audit_object(std::move(object));
  // The hold is taken before the port is asked, so it is in place before a turn can start.
  streams->hold_for(call);
  // The claim is needed twice, by the port and by the commit section. Without one the job ends
  // before the port is reached and no message is stored.
  const std::optional<rpc::Commit> commit = call.commit();
  if (!commit)
    co_return std::unexpected(RpcError::internal("session.send was run without a claim on its key"));
  PortResult<SendReceipt> receipt;
  // The receipt is a claim and not yet the effect: its commit step is what send_section runs to
  // store the message and start the turn.
  receipt = co_await acting.ports->sessions->claim_send(session_id, std::move(ask.text), *commit);
  if (!receipt) co_return failed(receipt.error());
  Json answer = receipt->to_json();
  // The turn is tied to its device before the commit step runs. A turn that ended at once could
  // otherwise reach publish before its initiator was known.
  streams->turn_started_by(session_id, receipt->turn_id, call);
  rpc::Registered registered(streams->initiators(), session_id, receipt->turn_id);
  // The section takes ownership of the step, the registration and the answer, so it can finish
  // even when the job that started it is gone.
  rpc::Body body = send_section(std::move(receipt->commit), std::move(registered), std::move(answer));
  rpc::Outcome out;
  out = co_await rpc::commit_section(call, *commit, std::move(body));
  co_return out;
}

// ---- session.stop ----

struct StopAsk {
  std::string session_id;
  std::string turn_id;
};

std::expected<StopAsk, RpcError> stop_ask_of(Params& p) {
  auto session_id = id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto turn_id = id(p, "turn_id");
  if (!turn_id) return std::unexpected(turn_id.error());
  return StopAsk{std::move(*session_id), std::move(*turn_id)};
}

Step stop_job(PortsRef ports, StopAsk ask, Call call) {
  call.audit_object(rpc::AuditObject::of(ask.session_id, ask.turn_id));
  // Checked here once, and handed to the port as a function so that it can ask again at the moment
  // it stops the turn.
  if (auto allowed = call.still_allowed(); !allowed) co_return std::unexpected(allowed.error());
  // Captures the standing and not the call. A call without a standing counts as allowed.
  std::function<bool()> still_allowed = [standing = call.standing()] {
    return !standing || standing->value().is_active();
  };
  PortResult<StopResult> stopped;
  stopped = co_await ports->sessions->stop(std::move(ask.session_id), std::move(ask.turn_id),
                                           std::move(still_allowed));
  if (!stopped) co_return failed(stopped.error());
  // Nothing was set to stop, so the call is marked as having changed nothing; the answer is still
  // a success and carries the turn's state.
  if (!stopped->stopping) call.unchanged()->store(true);
  co_return Json::object({{"stopping", stopped->stopping}, {"status", word(stopped->state)}});
}

// ---- approval.decide ----

struct Decide {
  std::string session_id;
  std::string approval_id;
  remote::Decision decision = remote::Decision::Allow;

  // True for both lasting decisions. decide_job uses it to choose the stream hold, the required
  // scope and the audit flag.
  bool always() const {
    return decision == remote::Decision::AllowAlways || decision == remote::Decision::DenyAlways;
  }
};

// The words have to match the list in decide_ask_of. One that is added there alone gets no
// decision here and is refused.
std::optional<remote::Decision> decision_of(std::string_view word) {
  if (word == "allow") return remote::Decision::Allow;
  if (word == "deny") return remote::Decision::Deny;
  if (word == "allow_always") return remote::Decision::AllowAlways;
  if (word == "deny_always") return remote::Decision::DenyAlways;
  return std::nullopt;
}

// Applies the decision; an always rule the port granted is remembered for
// the desktop user to see and withdraw.
rpc::Body decide_section(PortsRef ports, StreamsRef streams, Decide d, rpc::Commit commit,
                         std::optional<AlwaysScope> on_trail, DeviceId device) {
  PortResult<Decided> decided;
  decided = co_await ports->approvals->decide(d.session_id, d.approval_id, d.decision, commit);
  if (!decided) co_return failed(decided.error());
  if (decided->granted) {
    const AlwaysScope granted = *decided->granted;
    // The trail entry was written before the effect, so the scope that was granted is compared
    // with it afterwards. An empty on_trail also differs, which covers a rule granted on a plain
    // allow or deny.
    if (on_trail != granted) {
      common::log_event(*logger(), spdlog::level::err,
                        "an always rule was granted under another category than the one on the trail",
                        {{"granted", word(granted)}});
    }
    // Recorded under the scope the port really granted, even when it differs from the trail. The
    // boolean tells a lasting deny from a lasting allow.
    streams->always_grants()->record(AlwaysGrant{d.session_id, device, common::now_ms(), decided->grant,
                                                 d.decision == remote::Decision::DenyAlways, granted});
  }
  co_return decided->outcome.to_json();
}

std::expected<Decide, RpcError> decide_ask_of(Params& p) {
  auto session_id = id(p, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto approval_id = p.opt_string("approval_id", kApprovalIdChars);
  if (!approval_id) return std::unexpected(approval_id.error());
  // The length limit is applied by opt_string above, the character check here; an id left out is
  // refused under the same name.
  if (!*approval_id || !approval_id_ok(**approval_id)) return p.refused_at("approval_id");
  auto decision_word = p.opt_one_of("decision", {"allow", "deny", "allow_always", "deny_always"});
  if (!decision_word) return std::unexpected(decision_word.error());
  if (!*decision_word) return p.refused_at("decision");
  auto decision = decision_of(**decision_word);
  if (!decision) return p.refused_at("decision");
  return Decide{std::move(*session_id), std::move(**approval_id), *decision};
}

Step decide_job(Acting acting, Decide d, Call call) {
  const PortsRef& ports = acting.ports;
  const StreamsRef& streams = acting.streams;
  // Kept unchanged as the base: each flagged version below is a fresh copy of it that replaces the
  // one set before.
  const rpc::AuditObject object = rpc::AuditObject::of(d.session_id, d.approval_id);
  call.audit_object(object);
  // Only a lasting decision holds the event stream; a plain allow or deny goes on without it.
  if (d.always()) streams->hold_for(call);
  const std::optional<rpc::Commit> commit = call.commit();
  if (!commit) {
    co_return std::unexpected(RpcError::internal("approval.decide was run without a claim on its key"));
  }
  PortResult<CanDecide> can;
  can = co_await ports->approvals->can_decide(d.session_id, d.approval_id, d.decision, *commit);
  if (!can) co_return failed(can.error());
  // The approval is already settled, so its outcome is the answer and no decision is applied a
  // second time.
  if (const auto* settled = std::get_if<DecideSettled>(&*can)) co_return settled->outcome.to_json();
  const std::optional<AlwaysScope> category = std::get<DecideReady>(*can).always;

  // For session "s1" the prefix is "s1:cron_confirm:", so "s1:cron_confirm:7" matches and
  // "s2:cron_confirm:7" does not. Only a plain allow gets this flag; a lasting one gets its own
  // below.
  const std::string cron_prefix = d.session_id + ":cron_confirm:";
  if (d.decision == remote::Decision::Allow && d.approval_id.starts_with(cron_prefix)) {
    rpc::AuditObject flagged = object;
    flagged.flag = "cron_approval";
    call.audit_object(std::move(flagged));
  }
  if (d.always()) {
    if (!category)
      co_return std::unexpected(RpcError::internal("an always decision passed its checks without a scope"));
    // Asked again because the device may have lost its standing while can_decide was awaited, and
    // a lasting rule outlives this one call.
    if (auto allowed = call.still_allowed(); !allowed) co_return std::unexpected(allowed.error());
    rpc::AuditObject flagged = object;
    flagged.flag = d.decision == remote::Decision::AllowAlways ? "allow_always" : "deny_always";
    flagged.always_scope = trail_scope(*category);
    // The scope goes on the audit object before the section starts, so the trail names the rule
    // before it can be granted.
    call.audit_object(std::move(flagged));
  }
  // The request is moved away here, so nothing below may read it. The section owns its arguments
  // for the same reason as in send_job.
  rpc::Body body = decide_section(ports, streams, std::move(d), *commit, category, call.device());
  rpc::Outcome out;
  out = co_await rpc::commit_section(call, *commit, std::move(body));
  co_return out;
}

}  // namespace
}  // namespace writing

std::shared_ptr<const rpc::Method> session_send(std::shared_ptr<const Ports> ports,
                                                std::shared_ptr<DeviceStreams> streams) {
  return method_kit::job_method(remote_spec("session.send"),
                                writing::Acting{std::move(ports), std::move(streams)}, writing::send_ask_of,
                                writing::send_job);
}
// Takes no streams, because stopping a turn neither holds the event stream nor registers an
// initiator.
std::shared_ptr<const rpc::Method> session_stop(std::shared_ptr<const Ports> ports) {
  return method_kit::job_method(remote_spec("session.stop"), std::move(ports), writing::stop_ask_of,
                                writing::stop_job);
}
std::shared_ptr<const rpc::Method> approval_decide(std::shared_ptr<const Ports> ports,
                                                   std::shared_ptr<DeviceStreams> streams) {
  return method_kit::job_method(remote_spec("approval.decide"),
                                writing::Acting{std::move(ports), std::move(streams)}, writing::decide_ask_of,
                                writing::decide_job);
}

}  // namespace mirbex::tunnel::remote
