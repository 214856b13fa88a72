/*
 * Decides which methods a remote peer can call and carries the small pieces a call uses while it
 * runs. MethodTable::make checks each method's name and flags once, and accepted() runs a method's
 * first step and refuses parameters it left untouched. AfterAnswer collects hooks and runs them
 * with a flag telling whether a successful answer was queued, and AnswerHooks runs them with false
 * if nothing else did. A Call carries the commit and standing of one request, and EventSink turns
 * event records into frames for the session's outbox.
 */
#include "mirbex/tunnel/rpc/method.hpp"

#include <array>
#include <set>

#include "mirbex/tunnel/rpc/panics.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

// Names are matched whole. An entry here is not enough to expose a method: make tests the never
// lists first, so a name that also matches one of those is refused.
constexpr std::array<std::string_view, 21> kAllowed{
    "tunnel.hello",   "tunnel.ping",  "push.register",    "push.unregister", "tunnel.forget",
    "session.list",   "session.get",  "session.messages", "session.message", "approval.list",
    "session.send",   "session.stop", "approval.decide",  "sub.open",        "sub.close",
    "assistant.list", "model.list",   "workspace.list",   "session.create",  "file.list",
    "file.read"};

// Matched from the start of the name. An entry ending in a dot closes a whole family, while one
// without also catches longer names: "file.write" stops "file.write_all". "tunnel.forget_" keeps
// its underscore because "tunnel.forget" itself is allowed.
constexpr std::array<std::string_view, 112> kNeverPrefixes{"admin.",
                                                           "auth.",
                                                           "password.",
                                                           "account.",
                                                           "user.",
                                                           "webui.",
                                                           "settings.",
                                                           "config.",
                                                           "env.",
                                                           "system.",
                                                           "provider.",
                                                           "gateway.",
                                                           "credential.",
                                                           "key.",
                                                           "secret.",
                                                           "token.",
                                                           "permission.",
                                                           "package.",
                                                           "assistant.install",
                                                           "assistant.import",
                                                           "assistant.export",
                                                           "assistant.create",
                                                           "assistant.update",
                                                           "assistant.delete",
                                                           "assistant.rule",
                                                           "assistant.enable",
                                                           "assistant.disable",
                                                           "assistant.set",
                                                           "assistant.duplicate",
                                                           "skill.",
                                                           "extension.",
                                                           "plugin.",
                                                           "mcp.",
                                                           "tool.",
                                                           "hook.",
                                                           "agent.",
                                                           "acp.",
                                                           "engine.",
                                                           "shell.",
                                                           "terminal.",
                                                           "exec.",
                                                           "process.",
                                                           "command.",
                                                           "fs.",
                                                           "file.write",
                                                           "file.delete",
                                                           "file.move",
                                                           "file.upload",
                                                           "file.create",
                                                           "file.rename",
                                                           "file.copy",
                                                           "file.mkdir",
                                                           "file.append",
                                                           "workspace.create",
                                                           "workspace.update",
                                                           "workspace.delete",
                                                           "workspace.allow",
                                                           "workspace.add",
                                                           "workspace.remove",
                                                           "workspace.set",
                                                           "cron.",
                                                           "db.",
                                                           "backup.",
                                                           "debug.",
                                                           "http.",
                                                           "proxy.",
                                                           "webhook.",
                                                           "channel.",
                                                           "team.",
                                                           "pairing.",
                                                           "device.",
                                                           "tunnel.admin",
                                                           "tunnel.enable",
                                                           "tunnel.disable",
                                                           "tunnel.reset",
                                                           "tunnel.config",
                                                           "tunnel.revoke",
                                                           "tunnel.remove",
                                                           "tunnel.device",
                                                           "tunnel.pair",
                                                           "tunnel.forget_",
                                                           "relay.",
                                                           "identity.",
                                                           "desktop.",
                                                           "push.send",
                                                           "push.test",
                                                           "session.delete",
                                                           "session.reset",
                                                           "session.clone",
                                                           "session.mode",
                                                           "session.model",
                                                           "approval.always",
                                                           "approval.policy",
                                                           "session.rename",
                                                           "session.pin",
                                                           "session.archive",
                                                           "session.search",
                                                           "session.warmup",
                                                           "session.btw",
                                                           "search.",
                                                           "usage.",
                                                           "update.",
                                                           "runtime.",
                                                           "install.",
                                                           "app.",
                                                           "audit.",
                                                           "log.",
                                                           "market.",
                                                           "billing.",
                                                           "payment.",
                                                           "wallet.",
                                                           "order."};

// Matched anywhere in the name, so "session.token_list" is refused although no prefix covers it.
constexpr std::array<std::string_view, 10> kNeverWords{
    "password", "passwd", "secret", "credential", "jwt", "apikey", "api_key", "token", "oauth", "private"};

bool segment_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Accepts two non-empty segments joined by one dot, up to 64 characters in total. In "a.b.c" the
// first dot is at 1, and the one at 3 is then tested as a segment character and fails.
bool is_method_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && !segment_char(name[i])) return false;
  }
  return true;
}

// Writes the name as a JSON string, for a message about a name that has failed the form check and
// may hold anything.
std::string quoted_name(std::string_view name) {
  std::string out;
  common::json::write_string(out, name);
  return out;
}

}  // namespace

bool names::never_exposed(std::string_view name) {
  for (std::string_view p : kNeverPrefixes) {
    if (name.starts_with(p)) return true;
  }
  for (std::string_view w : kNeverWords) {
    if (name.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Builds the table or raises on the first method that breaks a rule, so no partly filled table
// gets out. The rules are tested against what spec() declares, not against what the method does.
std::shared_ptr<const MethodTable> MethodTable::make(std::vector<std::shared_ptr<const Method>> methods) {
  auto table = std::make_shared<MethodTable>();
  for (auto& method : methods) {
    const MethodSpec spec = method->spec();
    const std::string name(spec.name);
    // The form is tested first, because the later messages print the name unquoted.
    if (!is_method_name(name)) panics::raise(quoted_name(name) + " is not a method name");
    if (names::never_exposed(name)) panics::raise(name + " must never be exposed through the tunnel");
    if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end()) {
      panics::raise(name + " is not on the allow list");
    }
    if (spec.since == 0) panics::raise(name + ": interface versions start at 1");
    // A reading method may set neither idempotent nor detached. A writing one may set none,
    // detached alone, or both; idempotent alone is refused by the next test.
    if (!spec.writes && (spec.idempotent || spec.detached)) {
      panics::raise(name + ": a method that only reads takes no idempotency key and is not detached");
    }
    if (spec.writes && spec.idempotent && !spec.detached) {
      panics::raise(name + ": a method that takes an idempotency key is detached");
    }
    Entry entry{std::move(method), name, spec.since, spec.idempotent, spec.detached, spec.writes};
    // emplace leaves an existing entry alone and returns false in second, which is how a duplicate
    // name shows. The message can still use name, since it was copied, not moved, into the entry.
    if (!table->entries_.emplace(name, std::move(entry)).second) panics::raise(name + " is registered twice");
  }
  return table;
}

// Returns null for an unknown name. The pointer goes into the table, so it is valid while the
// table is kept alive.
const MethodTable::Entry* MethodTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const MethodTable::Entry*> MethodTable::entries() const {
  std::vector<const Entry*> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(&entry);
  return out;
}

// Runs the first step and then checks that it used all the parameters. accept takes members out of
// this function's own params, so with "id" and "extra" sent and just "id" taken, "extra" is still
// there and the call is refused by that name. The step that accept returned is then dropped
// without having run.
std::expected<Accepted, RpcError> accepted(const Method& method, Params params) {
  auto result = method.accept(params);
  if (!result) return std::unexpected(result.error());
  // A nested object kept open could be read later, when nothing checks its leftovers any more, so
  // this counts as an internal error of the method and not as a bad request. The leftover flag
  // below is read only once none is open.
  if (params.shared()->open.load() != 0) {
    return std::unexpected(RpcError::internal("a method kept a nested parameter object past its first step"));
  }
  // A member no step took: the first one named (one left in a nested
  // object is told by the shared record only).
  if (!params.empty()) return params.refused_at(params.members().begin()->first);
  if (params.shared()->leftover.load()) return std::unexpected(RpcError::bad_request());
  return result;
}

// ---- hooks ----

void run_hook(AfterAnswer::Hook& hook, bool flag) {
  // An exception from a hook is logged and goes no further: the hooks after it still run, and none
  // can escape through ~AnswerHooks, where it would end the process.
  panics::Region region;
  try {
    hook(flag);
  } catch (...) {
    panics::caught();
    method_logger()->error("a hook run once a request was answered panicked");
  }
}

// Keeps the hook for run or, once run has happened, calls it at once on this thread with false,
// whatever flag run was given.
void AfterAnswer::add(Hook hook) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  run_hook(hook, false);
}

// The first call settles the flag; later ones return at closed_. So serve's run with its real flag
// can be followed by the false from ~AnswerHooks without a hook running twice.
void AfterAnswer::run(bool flag) {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Swapped out under the lock and run after it is released, in the order they were added. A
    // hook added by one of them finds closed_ set and runs immediately with false, without waiting
    // on a mutex its own thread holds.
    hooks.swap(hooks_);
  }
  for (auto& hook : hooks) run_hook(hook, flag);
}

// Covers the ways out that do not reach serve's own run, such as a cancellation or a call revoked
// before it began.
AnswerHooks::~AnswerHooks() {
  if (hooks_) hooks_->run(false);
}

void AnswerHooks::run(bool flag) {
  if (hooks_) hooks_->run(flag);
}

// ---- calls ----

Call::Call(ChannelInfo channel, SessionKey key, std::uint32_t id, DeviceId device,
           std::optional<std::string> idem, std::shared_ptr<Standing> standing, EventSink sink,
           std::shared_ptr<Work> work, std::shared_ptr<Tally> sections)
    : channel_(channel),
      key_(key),
      id_(id),
      device_(device),
      idem_(std::move(idem)),
      standing_(std::move(standing)),
      sink_(std::move(sink)),
      work_(std::move(work)),
      sections_(std::move(sections)) {}

// Has to be called before the call is copied into its second step, as serve does, or that copy
// would lack the commit.
void Call::set_commit(Commit commit, CommitTrail trail) {
  commit_.emplace(std::move(commit));
  trail_.emplace(std::move(trail));
}

// A call without a standing passes. is_active asks about the standing as a whole, while serve uses
// covers to ask about one session key and request id.
std::expected<void, RpcError> Call::still_allowed() const {
  if (standing_ && !standing_->value().is_active()) return std::unexpected(RpcError(ErrorCode::NotAllowed));
  return {};
}

// ---- event sink ----

OfferOutcome EventSink::offer(const EventRecord& record, bool strict) const {
  if (!standing_ || !outbox_ || !standing_->value().is_active()) return OfferOutcome::Closed;
  auto frame = event_frame(record);
  if (!frame) return OfferOutcome::Rejected;
  // The gap kind outranks strict: a TunnelGap record offered with strict set still goes in as Gap.
  const auto klass = record.kind == EventKind::TunnelGap ? SessionOutbox::EventClass::Gap
                     : strict                            ? SessionOutbox::EventClass::Strict
                                                         : SessionOutbox::EventClass::Ordinary;
  // The switch has no default, so a compiler that warns about unhandled enumerators will point at
  // one added later. The final return covers a value outside the enum.
  switch (outbox_->offer_event(std::move(*frame), klass)) {
    case SessionOutbox::Offer::Queued:
      return OfferOutcome::Queued;
    case SessionOutbox::Offer::Full:
      return OfferOutcome::Full;
    case SessionOutbox::Offer::Stopped:
      return OfferOutcome::Stopped;
    case SessionOutbox::Offer::Closed:
      return OfferOutcome::Closed;
  }
  return OfferOutcome::Closed;
}

}  // namespace mirbex::tunnel::rpc
