/*
 * Provides the methods that greet a device, answer a ping, and set or clear its push registration.
 * A method's accept checks the parameters without waiting and returns a closure; called with the
 * Call, it starts a coroutine that does the work. Jobs that change something ask again whether the
 * call is still allowed after their waits and before they write. Changes of push registration are
 * limited per device and then announced through declare_soon.
 */
#include "mirbex/tunnel/rpc/builtin.hpp"

#include <array>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "noise/primitives.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

using Deps = std::shared_ptr<const TunnelMethodDeps>;

// Reads a required text of 1 to `max` characters.
std::expected<std::string, RpcError> required_text(Params& p, std::string_view name, std::size_t max) {
  auto v = p.opt_string(name, max);
  if (!v) return std::unexpected(v.error());
  // No error but also no value means that the parameter is absent, which is a refusal here.
  if (!*v) return p.refused_at(name);
  return std::move(**v);
}

// Passes "zh-Hans" and refuses "en_US". An empty text passes as well, so the caller must have
// ruled it out, as required_text does.
bool lang_bytes_ok(std::string_view s) {
  for (const unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Lower-case letters, digits and underscore, 1 to 32 bytes: "abc_1" passes, "Abc" does not.
bool provider_bytes_ok(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (const unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Accepts the visible ASCII characters; the space, at 0x20, is just outside the range, as are
// control characters and bytes above 0x7E.
bool token_bytes_ok(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  for (const unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// ---- tunnel.hello ----

Json hello_answer(const TunnelMethodDeps& deps, const std::string& desktop_name, std::uint16_t api,
                  const remote::Greeting& greeting) {
  Json limits = Json::object();
  limits["replay_events"] = remote::streams::kReplayEvents;
  limits["replay_bytes"] = remote::streams::kReplayBytes;
  limits["retention_s"] = remote::streams::kRetentionS;
  limits["max_subs"] = remote::streams::kMaxSubs;
  Json answer = Json::object();
  answer["desktop_version"] = deps.desktop_version;
  answer["api"] = api;
  answer["epoch"] = greeting.epoch;
  answer["next_seq"] = greeting.next_seq;
  answer["resumed"] = greeting.resumed;
  answer["session_ttl_s"] = builtin::kSessionTtlS;
  answer["limits"] = std::move(limits);
  // The name and the gap reason are added only when there is one, so their keys may be missing
  // from the answer.
  if (!desktop_name.empty()) answer["desktop_name"] = desktop_name;
  if (greeting.gap_reason) answer["gap_reason"] = std::string(remote::gap_reason_word(*greeting.gap_reason));
  return answer;
}

// Everything that can fail comes before greet: loading the identity, drawing random bytes, the
// permission and the registry. A refused hello therefore attaches no stream. The parameters are
// taken by value because the coroutine outlives the closure's call.
Step hello_job(Deps deps, std::string lang, std::optional<remote::Resume> resume, Call call) {
  std::expected<IdentityStore::Loaded, TunnelError> loaded;
  loaded = co_await deps->identity->load();
  if (!loaded) co_return std::unexpected(RpcError::internal(builtin::with_source(loaded.error())));
  if (!loaded->has_value())
    co_return std::unexpected(RpcError::internal("a session without a desktop identity"));
  // Copied out first, because the reset on the next line destroys the loaded identity.
  const std::string desktop_name = (*loaded)->second.desktop_name;
  loaded->reset();  // the key material goes at once

  std::array<std::uint8_t, 8> drawn{};
  // There is no weaker source to fall back on; without random bytes the hello fails.
  if (!noise::primitive::random_bytes(drawn))
    co_return std::unexpected(RpcError::internal("the system random source is unavailable"));
  std::string candidate = b64u::encode(drawn);

  // The permission may have been withdrawn while the identity was loading, so it is asked before
  // the registry is written.
  if (auto allowed = call.still_allowed(); !allowed) co_return std::unexpected(allowed.error());

  std::expected<bool, db::DbError> touched;
  touched = co_await deps->registry->touch_with_lang(call.device(), lang);
  if (!touched) co_return std::unexpected(builtin::storage_failure(TunnelError::storage(touched.error())));
  // False means the registry did not find the device. Through storage_failure this becomes
  // NotAllowed, not an internal error.
  if (!*touched) co_return std::unexpected(builtin::storage_failure(TunnelError::device_not_found()));

  if (!deps->streams) co_return std::unexpected(RpcError::internal("a session without device streams"));
  // There is no wait between this call and adding the hook, so an attached stream is not left
  // without one.
  const remote::Greeting greeting = deps->streams->greet(call.device(), call.session_key(), std::move(resume),
                                                         call.sink(), std::move(candidate));
  // Until the answer is out the stream holds its events back.
  std::weak_ptr<remote::DeviceStreams> weak = deps->streams;
  const DeviceId device = call.device();
  const std::uint64_t attach_id = greeting.attach_id;
  // A delivered answer releases the events held back, and a failed one detaches the stream. The
  // attach id names this very greeting, and the weak pointer keeps a pending answer from
  // prolonging the life of the streams.
  call.hooks()->add([weak, device, attach_id](bool delivered) {
    auto streams = weak.lock();
    if (!streams) return;
    if (delivered) {
      streams->release(device, attach_id);
    } else {
      streams->detach(device, attach_id);
    }
  });
  co_return hello_answer(*deps, desktop_name, call.channel().version, greeting);
}

// Checks the whole request in accept, so a malformed hello is refused before the identity or the
// registry is touched.
class Hello final : public Method {
 public:
  explicit Hello(Deps deps) : deps_(std::move(deps)) {}
  MethodSpec spec() const override { return {"tunnel.hello", 1, false, false, true}; }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto app_version = required_text(p, "app_version", 32);
    if (!app_version) return std::unexpected(app_version.error());
    auto platform = p.opt_one_of("platform", {"macos", "windows", "linux", "ios", "android", "ohos"});
    if (!platform) return std::unexpected(platform.error());
    if (!*platform) return p.refused_at("platform");
    auto lang = required_text(p, "lang", 35);
    if (!lang) return std::unexpected(lang.error());
    std::optional<remote::Resume> resume;
    // A resume that is present but not an object is refused instead of being taken as absent,
    // which would quietly start without resuming.
    if (const Json* r = p.peek("resume"); r != nullptr && !r->is_object()) {
      static_cast<void>(p.opt_object("resume"));
      return p.refused_at("resume");
    }
    auto nested = p.opt_object("resume");
    if (!nested) return std::unexpected(nested.error());
    if (*nested) {
      // Within resume both parts are required: an epoch of 1 to 16 characters and a last_seq no
      // greater than kMaxEventSeq.
      auto epoch = required_text(**nested, "epoch", 16);
      if (!epoch) return std::unexpected(epoch.error());
      auto seq = (*nested)->u64("last_seq", kMaxEventSeq);
      if (!seq) return std::unexpected(seq.error());
      resume = remote::Resume{std::move(*epoch), *seq};
    }
    // Checked after the other parameters are read, so a faulty resume is reported before wrong
    // characters in lang.
    if (!lang_bytes_ok(*lang)) return p.refused_at("lang");
    // The closure is mutable because it moves lang and resume on into the job; it is meant to be
    // called once.
    return Accepted([deps = deps_, lang = std::move(*lang), resume = std::move(resume)](Call call) mutable {
      return hello_job(deps, std::move(lang), std::move(resume), std::move(call));
    });
  }

 private:
  Deps deps_;
};

// ---- tunnel.ping ----

Step ping_job(Call) { co_return Json::object({{"time", common::now_ms()}}); }

// Needs neither dependencies nor parameters, and its answer is just the current time in
// milliseconds.
class Ping final : public Method {
 public:
  MethodSpec spec() const override { return {"tunnel.ping", 1, false, false, false}; }
  std::expected<Accepted, RpcError> accept(Params&) const override {
    return Accepted([](Call call) { return ping_job(std::move(call)); });
  }
};

// ---- push registration ----

std::expected<std::optional<PushRegistration>, RpcError> stored_push_of(
    const std::expected<std::optional<PushRegistration>, TunnelError>& stored) {
  if (!stored) return std::unexpected(builtin::storage_failure(stored.error()));
  return *stored;
}

// Compares with the stored registration first. An app that sends the same one at every start is
// answered as unchanged and uses up none of its allowance.
Step register_job(Deps deps, std::shared_ptr<PushChanges> changes, PushRegistration push, Call call) {
  std::expected<std::optional<PushRegistration>, TunnelError> stored;
  stored = co_await deps->registry->push_of(call.device());
  auto current = stored_push_of(stored);
  if (!current) co_return std::unexpected(current.error());
  if (*current && **current == push) {
    // Marks the call so that it can be told from one that changed something; the answer is an
    // empty object in both cases.
    call.unchanged()->store(true);
    co_return Json::object();
  }
  // Taken for a real change only. The token is spent even if the permission check or the write
  // then fails.
  if (auto taken = changes->take(call.device()); !taken) co_return std::unexpected(taken.error());
  if (auto allowed = call.still_allowed(); !allowed) co_return std::unexpected(allowed.error());
  std::expected<void, TunnelError> set;
  set = co_await deps->registry->set_push(call.device(), push);
  if (!set) {
    const auto& e = set.error();
    // A lack of room and an unacceptable registration get codes of their own; the rest goes
    // through storage_failure.
    if (e.kind() == TunnelError::Kind::PushNoRoom)
      co_return std::unexpected(RpcError(ErrorCode::Unavailable));
    if (e.kind() == TunnelError::Kind::InvalidInput) co_return std::unexpected(RpcError::bad_request());
    co_return std::unexpected(builtin::storage_failure(e));
  }
  // Comes after the write, so what is announced is already stored. The call succeeds even if there
  // is no link yet.
  builtin::declare_soon(*deps, call.device());
  co_return Json::object();
}

class PushRegister final : public Method {
 public:
  PushRegister(Deps deps, std::shared_ptr<PushChanges> changes)
      : deps_(std::move(deps)), changes_(std::move(changes)) {}
  MethodSpec spec() const override { return {"push.register", 1, false, false, true}; }
  std::expected<Accepted, RpcError> accept(Params& p) const override {
    auto provider = required_text(p, "provider", 32);
    if (!provider) return std::unexpected(provider.error());
    auto token = required_text(p, "token", 512);
    if (!token) return std::unexpected(token.error());
    auto env = p.opt_one_of("env", {"prod", "sandbox"});
    if (!env) return std::unexpected(env.error());
    if (const Json* kid = p.peek("kid"); kid != nullptr) {
      // Only an unsigned whole number up to 255 fits: 0 and 255 pass, while 256, -1 and 1.5 are
      // refused.
      const bool fits = kid->is_number_unsigned() && kid->get<std::uint64_t>() <= 255;
      auto taken = p.u64("kid", 255);
      if (!taken || !fits) return p.refused_at("kid");
    }
    auto key = p.opt_string("key", 43);
    if (!key) return std::unexpected(key.error());
    // The key must decode to exactly 32 bytes. These are 256 bits, which at 6 bits a character
    // take 43 characters, hence the limit above.
    if (*key && !b64u::decode_exact<32>(**key)) return p.refused_at("key");
    // The characters are checked last, after the types and lengths of all parameters.
    if (!provider_bytes_ok(*provider)) return p.refused_at("provider");
    if (!token_bytes_ok(*token)) return p.refused_at("token");
    PushRegistration push{std::move(*provider), std::move(*token), std::move(*env)};
    return Accepted([deps = deps_, changes = changes_, push = std::move(push)](Call call) mutable {
      return register_job(deps, changes, std::move(push), std::move(call));
    });
  }

 private:
  Deps deps_;
  std::shared_ptr<PushChanges> changes_;
};

// The counterpart of register_job, with the same order of steps. With nothing stored it is marked
// unchanged and costs nothing from the allowance.
Step unregister_job(Deps deps, std::shared_ptr<PushChanges> changes, Call call) {
  std::expected<std::optional<PushRegistration>, TunnelError> stored;
  stored = co_await deps->registry->push_of(call.device());
  auto current = stored_push_of(stored);
  if (!current) co_return std::unexpected(current.error());
  if (!*current) {
    call.unchanged()->store(true);
    co_return Json::object();
  }
  if (auto taken = changes->take(call.device()); !taken) co_return std::unexpected(taken.error());
  if (auto allowed = call.still_allowed(); !allowed) co_return std::unexpected(allowed.error());
  std::expected<void, TunnelError> set;
  // Writing no value is what clears the registration.
  set = co_await deps->registry->set_push(call.device(), std::nullopt);
  if (!set) co_return std::unexpected(builtin::storage_failure(set.error()));
  builtin::declare_soon(*deps, call.device());
  co_return Json::object();
}

class PushUnregister final : public Method {
 public:
  PushUnregister(Deps deps, std::shared_ptr<PushChanges> changes)
      : deps_(std::move(deps)), changes_(std::move(changes)) {}
  MethodSpec spec() const override { return {"push.unregister", 1, false, false, true}; }
  std::expected<Accepted, RpcError> accept(Params&) const override {
    return Accepted([deps = deps_, changes = changes_](Call call) {
      return unregister_job(deps, changes, std::move(call));
    });
  }

 private:
  Deps deps_;
  std::shared_ptr<PushChanges> changes_;
};

}  // namespace

// Devices whose bucket is full again are swept first, then one token is taken. The lock covers the
// whole step, so two calls of one device cannot spend the same token.
std::expected<void, RpcError> PushChanges::take(const DeviceId& device) {
  std::lock_guard hold(mutex_);
  const auto now = clock_ ? clock_->now() : std::chrono::steady_clock::now();
  std::erase_if(buckets_, [&](const auto& entry) {
    // The refill is tried on a copy, so the test leaves the stored bucket untouched.
    TokenBucket copy = entry.second;
    copy.refill(now);
    return copy.tokens() >= copy.capacity();
  });
  auto it = buckets_.find(device);
  if (it == buckets_.end()) it = buckets_.emplace(device, TokenBucket(kRate, kCapacity, now)).first;
  if (it->second.try_take(now)) return {};
  // The wait until one token is there goes back with the refusal, so the device knows when to try
  // again.
  return std::unexpected(
      RpcError::with_retry(ErrorCode::TooManyRequests, retry_ms_of(it->second.retry_after_many(1, now))));
}

// The supervisor is asked for at each call and not captured once, so one that appears later is
// found. The closure returns false when there is none, which declare_soon relies on.
DeclareRoster declare_through(std::function<std::optional<Supervisor>()> supervisor) {
  return [supervisor = std::move(supervisor)] {
    std::optional<Supervisor> current = supervisor ? supervisor() : std::nullopt;
    if (!current) return false;
    current->declare_soon();
    return true;
  };
}

// Refuses in accept, so no job is started for such a method.
std::expected<Accepted, RpcError> Missing::accept(Params&) const {
  return std::unexpected(RpcError(ErrorCode::Unavailable));
}

namespace builtin {

std::shared_ptr<const Method> hello(Deps deps) { return std::make_shared<Hello>(std::move(deps)); }
std::shared_ptr<const Method> ping() { return std::make_shared<Ping>(); }
// Registering and unregistering draw on one allowance when both are given the same PushChanges.
std::shared_ptr<const Method> push_register(Deps deps, std::shared_ptr<PushChanges> changes) {
  return std::make_shared<PushRegister>(std::move(deps), std::move(changes));
}
std::shared_ptr<const Method> push_unregister(Deps deps, std::shared_ptr<PushChanges> changes) {
  return std::make_shared<PushUnregister>(std::move(deps), std::move(changes));
}

// With a database error behind it the text reads "display: cause"; otherwise it is the display
// text alone.
std::string with_source(const TunnelError& error) {
  std::string out = error.display();
  if (const auto* db = error.db_error()) {
    out += ": ";
    out += db->to_string();
  }
  return out;
}

// A device that is gone is told it is not allowed; other failures are internal and carry their
// source text.
RpcError storage_failure(const TunnelError& error) {
  if (error.kind() == TunnelError::Kind::DeviceNotFound) return RpcError(ErrorCode::NotAllowed);
  return RpcError::internal(with_source(error));
}

void declare_soon(const TunnelMethodDeps& deps, const DeviceId& device) {
  // The function may be unset, and it returns false when there is no supervisor. Both cases lead
  // to the warning and leave the stored change in place.
  if (deps.declare_roster && deps.declare_roster()) return;
  const std::string dev = device.log();
  common::log_event(*rpc_logger(), spdlog::level::warn,
                    "a push registration changed before the link was set up; it is declared later",
                    {{"device", dev}});
}

}  // namespace builtin

}  // namespace mirbex::tunnel::rpc
