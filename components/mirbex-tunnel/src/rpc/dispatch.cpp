/*
 * Turns the messages of a device's session into running calls and enforces the session's limits.
 * Dispatcher::open checks the channel, takes a seat for the device and returns either a live
 * session or one that refuses. on_message parses a request, puts it through the checks in a fixed
 * order and spawns run_job for what passes. Session and jobs share the SessionState, whose mutex
 * guards the hello stage and the calls in flight. Throughout, a returned string ends the session
 * with that reason, while an empty result keeps it open.
 */
#include "mirbex/tunnel/rpc/dispatch.hpp"

#include <cmath>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "rpc/dispatch_internal.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

constexpr double kRate = 20.0;
constexpr double kBurst = 40.0;

// Milliseconds until one token is there, rounded up from whole
// microseconds, at least 1.
std::uint64_t retry_ms_for(const TokenBucket& bucket, TokenBucket::Instant now) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(bucket.retry_after_many(1, now)).count();
  // For example, 50000 microseconds give 50 and 50001 give 51, while 0 is raised to 1 so that a
  // client is not told to retry at once.
  return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(us) + 999) / 1000);
}

// What open returns for a session it turns down. The first message, whatever it holds, is answered
// with the reason, and no seat is held.
class Refused final : public RpcConversation {
 public:
  explicit Refused(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> on_message(std::string_view) override { return reason_; }
  void on_end() override {}
  void on_revoked() override {}

 private:
  std::string reason_;
};

}  // namespace

// Uses hooks.audit without a null test, so the hooks must carry an audit.
void write_record(const Hooks& hooks, const RequestIdentity& who, AuditOutcome outcome, AuditObject object) {
  AuditRecord r;
  r.object = std::move(object);
  r.outcome = outcome;
  r.at_ms = common::now_ms();
  r.device = who.device;
  r.method = who.method;
  r.access = who.access;
  hooks.audit->record(r);
}

// One session of a device. It keeps the dispatcher and its seat for as long as it lives, while its
// calls get shared pointers and copies, so a detached call can outlast it.
class DispatchSession final : public RpcConversation {
 public:
  DispatchSession(std::shared_ptr<Dispatcher> dispatcher, ChannelInfo channel, DeviceId device,
                  std::shared_ptr<SessionOutbox> outbox, Seat seat, std::shared_ptr<Standing> standing)
      : d_(std::move(dispatcher)),
        channel_(channel),
        device_(device),
        outbox_(std::move(outbox)),
        seat_(std::move(seat)),
        standing_(std::move(standing)),
        key_(SessionKey::fresh()) {
    opened_at_ = d_->options_.clock->now();
    bucket_ = TokenBucket(kRate, kBurst, opened_at_);
  }

  // Calls that are not detached are cancelled before the watch learns that the session has ended.
  // The sightings are moved out, since nothing reads them afterwards.
  ~DispatchSession() override {
    stop(false);
    if (d_->watch_) d_->watch_->session_ended(device_, key_, channel_.channel, std::move(sightings_));
  }

  std::optional<std::string> on_message(std::string_view message) override;
  void on_end() override { stop(false); }
  void on_revoked() override {
    // The standing changes before the cancelling, so a commit section asked for after this point
    // is refused.
    standing_->set(Revocation::revoked());
    stop(true);
  }

 private:
  std::optional<std::string> close(const RequestIdentity& who, std::string_view reason) {
    write_record(d_->hooks_, who, AuditOutcome::closed(reason));
    return std::string(reason);
  }
  std::optional<std::string> refuse(std::uint32_t id, const RequestIdentity& who, const RpcError& error);
  void stop(bool revoked);
  void debug(std::string_view message) {
    const std::string dev = device_.log();
    common::log_event(*rpc_logger(), spdlog::level::debug, message,
                      {{"channel", channel_.channel}, {"device", dev}});
  }

  std::shared_ptr<Dispatcher> d_;
  Sightings sightings_;
  std::chrono::steady_clock::time_point opened_at_;
  TokenBucket bucket_{kRate, kBurst, TokenBucket::Instant{}};
  ChannelInfo channel_;
  DeviceId device_;
  std::shared_ptr<SessionOutbox> outbox_;
  std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>();
  Seat seat_;
  std::shared_ptr<Standing> standing_;
  SessionKey key_;
  // Messages in a row that found the bucket empty; one that gets a token sets it back to zero.
  std::uint32_t over_rate_ = 0;
};

// Records the refusal, then queues the answer by the path that fits its size. If the outbox has no
// room the session ends, so that the client is not left waiting for an answer that was lost.
std::optional<std::string> DispatchSession::refuse(std::uint32_t id, const RequestIdentity& who,
                                                   const RpcError& error) {
  write_record(d_->hooks_, who, AuditOutcome::refused(error.code));
  std::string answer = response_err(id, error);
  const bool queued = answer.size() > SessionOutbox::kSmall ? outbox_->try_send(std::move(answer))
                                                            : outbox_->try_send_small(std::move(answer));
  if (queued) return std::nullopt;
  debug("no room for an answer; ending the session");
  return std::string("protocol_error");
}

// Empties the map under the lock and cancels outside it, so a cancelled job that needs the same
// mutex is not blocked by this loop. Detached calls are cancelled only on revocation; otherwise
// just their handles are dropped, which does not stop them. A repeated call finds an empty map.
void DispatchSession::stop(bool revoked) {
  std::map<std::uint32_t, InFlight> taken;
  {
    std::lock_guard lock(state_->mutex);
    taken.swap(state_->in_flight);
  }
  for (auto& [id, f] : taken) {
    if (revoked || !f.detached) f.task.cancel();
  }
}

std::optional<std::string> DispatchSession::on_message(std::string_view message) {
  const RequestIdentity nobody{device_, std::nullopt, Access::None};
  const Revocation rev = standing_->value();
  // This very session forgot the device. Further messages are ignored rather than closing the
  // session, and they are audited only while the bucket has tokens, so a flood does not fill the
  // audit.
  if (rev.state == Revocation::State::Forgotten && rev.key == key_) {
    if (bucket_.try_take(d_->options_.clock->now())) {
      write_record(d_->hooks_, nobody, AuditOutcome::dropped());
    }
    return std::nullopt;
  }
  if (!rev.is_active()) return close(nobody, "revoked");
  if (message.size() > Dispatcher::kMaxMessage) {
    const std::string dev = device_.log();
    common::log_event(*rpc_logger(), spdlog::level::debug,
                      "a request over the size limit; ending the session",
                      {{"channel", channel_.channel}, {"device", dev}, {"bytes", message.size()}});
    return close(nobody, "message_too_large");
  }
  auto parsed = parse_envelope(message);
  // A faulty request whose id could be read is answered under that id, but only after the time and
  // rate checks below, so it costs a token like a good one.
  std::optional<std::uint32_t> invalid_id;
  if (!parsed) {
    sightings_.mark_asked();
    if (parsed.error().not_request()) {
      const std::string dev = device_.log();
      common::log_event(*rpc_logger(), spdlog::level::debug,
                        "an application message that is no request; ending the session",
                        {{"channel", channel_.channel}, {"device", dev}, {"bytes", message.size()}});
      return close(nobody, "protocol_error");
    }
    invalid_id = parsed.error().id;
  }
  const std::uint32_t id = parsed ? parsed->id : *invalid_id;
  const MethodTable::Entry* entry = nullptr;
  std::string_view name;
  if (parsed) {
    name = parsed->method;
    if (name != "tunnel.ping") sightings_.read(name, parsed->params, common::now_ms());
    // A longer name is not looked up and ends as an unknown method: 64 bytes are still searched
    // for, 65 are not.
    if (name.size() <= 64) entry = d_->methods_->find(name);
  }
  RequestIdentity who = nobody;
  if (entry != nullptr) {
    // Views the name in the method table, not the one in the message, so it does not depend on the
    // message's lifetime.
    who.method = std::string_view(entry->name);
    who.access = entry->writes ? Access::Write : Access::Read;
  }

  // Held until the return, so what the checks find about the hello, the id and the number of calls
  // is still true when the new call is entered.
  std::lock_guard lock(state_->mutex);
  const auto now = d_->options_.clock->now();
  // Only stage 2 lifts the time limit. It is tested when a message arrives; no timer runs here.
  if (state_->hello != 2 && now - opened_at_ > std::chrono::seconds(60)) {
    debug("no hello in time; ending the session");
    return close(who, "protocol_error");
  }
  if (!bucket_.try_take(now)) {
    if (over_rate_ < std::numeric_limits<std::uint32_t>::max()) ++over_rate_;
    // The first 100 messages in a row over the rate are refused with a retry time; the 101st ends
    // the session.
    if (over_rate_ <= 100)
      return refuse(id, who, RpcError::with_retry(ErrorCode::TooManyRequests, retry_ms_for(bucket_, now)));
    debug("requests keep coming faster than the rate; ending the session");
    return close(who, "protocol_error");
  }
  over_rate_ = 0;
  if (!parsed) {
    auto& field = parsed.error().field;
    return refuse(id, who, field ? RpcError::bad_field(std::move(*field)) : RpcError::bad_request());
  }
  if (state_->in_flight.contains(id)) return refuse(id, who, RpcError::bad_request());
  if (state_->in_flight.size() >= Dispatcher::kMaxInFlight) {
    return refuse(id, who, RpcError(ErrorCode::TooManyRequests));
  }
  const bool hello_call = name == "tunnel.hello";
  // At stage 0 only the hello passes, at stage 1, while it runs, nothing does, and at stage 2
  // everything except another hello.
  if ((state_->hello == 0 && !hello_call) || (state_->hello == 2 && hello_call) || state_->hello == 1) {
    return refuse(id, who, RpcError(ErrorCode::NotAllowed));
  }
  if (entry == nullptr) {
    const std::string dev = device_.log();
    common::log_event(*rpc_logger(), spdlog::level::debug, "unknown method",
                      {{"channel", channel_.channel}, {"device", dev}, {"name_bytes", name.size()}});
    return refuse(id, who, RpcError(ErrorCode::UnknownMethod));
  }
  if (channel_.version < entry->since) return refuse(id, who, RpcError(ErrorCode::Unsupported));
  // The key must be there exactly when the method is idempotent: a missing one and a superfluous
  // one are refused alike.
  if (parsed->idem.has_value() != entry->idempotent) return refuse(id, who, RpcError::bad_field("idem"));
  std::shared_ptr<Work> work = d_->devices_->work(device_);
  if (!work) {
    report_full(device_);
    return refuse(id, who, RpcError(ErrorCode::TooManyRequests));
  }

  // Set before the job starts, so a second message cannot start another hello while the first is
  // running.
  if (hello_call) state_->hello = 1;
  auto start = std::make_shared<JobStart>(JobStart{Call(channel_, key_, id, device_, parsed->idem, standing_,
                                                        EventSink(outbox_, standing_), work, d_->sections_),
                                                   std::move(parsed->params), entry, d_->methods_, work,
                                                   outbox_, state_, d_->hooks_, who, hello_call,
                                                   d_->options_.clock, d_->options_.call_limit});
  auto task = common::async::spawn(d_->executor_, run_job(std::move(start)), "remote-call");
  // Still under the lock: a job already running on another thread cannot get at the map before its
  // own entry is in it.
  state_->in_flight[id] = InFlight{std::move(task), entry->detached};
  return std::nullopt;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(boost::asio::any_io_executor executor, std::shared_ptr<const MethodTable> methods,
                       Hooks hooks, std::shared_ptr<SessionWatch> watch, DispatcherOptions options)
    : executor_(std::move(executor)),
      methods_(std::move(methods)),
      hooks_(std::move(hooks)),
      watch_(std::move(watch)),
      options_(std::move(options)) {
  // Sessions read the clock without a null test, so there has to be one.
  if (!options_.clock) options_.clock = common::async::steady_clock_source();
}

std::shared_ptr<Dispatcher> Dispatcher::watched(boost::asio::any_io_executor executor,
                                                std::shared_ptr<const MethodTable> methods, Hooks hooks,
                                                std::shared_ptr<SessionWatch> watch,
                                                DispatcherOptions options) {
  return std::make_shared<Dispatcher>(std::move(executor), std::move(methods), std::move(hooks),
                                      std::move(watch), std::move(options));
}

std::unique_ptr<RpcConversation> Dispatcher::open(const ChannelInfo& channel, const DeviceRecord& device,
                                                  std::shared_ptr<SessionOutbox> outbox) {
  if (channel.flag != 0 || channel.device != device.id || !device.active) {
    const std::string dev = device.id.log();
    common::log_event(*rpc_logger(), spdlog::level::err,
                      "a session that is not an authenticated active device's; refusing it",
                      {{"channel", channel.channel}, {"device", dev}});
    return std::make_unique<Refused>("protocol_error");
  }
  auto taken = devices_->take_seat(device.id);
  // A seat is refused for two kinds of reason: a revoked device is told so, anything else is
  // logged as too many sessions and ends as a protocol error.
  if (!taken) {
    if (taken.error() == Devices::NoSeat::Revoked) return std::make_unique<Refused>("revoked");
    const std::string dev = device.id.log();
    common::log_event(*rpc_logger(), spdlog::level::debug, "too many sessions of one device; refusing one",
                      {{"channel", channel.channel}, {"device", dev}});
    return std::make_unique<Refused>("protocol_error");
  }
  // shared_from_this needs a dispatcher that is owned by a shared_ptr, as watched makes it.
  return std::make_unique<DispatchSession>(shared_from_this(), channel, device.id, std::move(outbox),
                                           std::move(taken->seat), std::move(taken->standing));
}

void Dispatcher::device_revoked(const DeviceId& device) {
  // Revoked here first, so that the watch, when told, already finds the device without its
  // standing.
  devices_->revoke(device);
  if (watch_) watch_->device_revoked(device);
}

// Stops new commit sections, which then get Busy; those already running go on.
void Dispatcher::close_sections() { sections_->close(); }

boost::asio::awaitable<void> Dispatcher::flush_audit() {
  co_await hooks_.audit->flush(std::chrono::seconds(2));
}

}  // namespace mirbex::tunnel::rpc
