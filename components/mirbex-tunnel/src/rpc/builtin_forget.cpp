// "tunnel.forget": the device unpairs itself. The answer goes first, the
// session's revocation close right after it, and the settling (channels,
// the device table, the roster) runs in the background once per device.

#include <atomic>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

using SharedDeps = std::shared_ptr<const TunnelMethodDeps>;

// Progress of one forget, shared between the job and its hook. kUndecided is what the hook finds
// when the job ended before it could act on a result from the registry.
enum : std::uint8_t { kUndecided = 0, kForgotten = 1, kNothing = 2 };

// Without a settler: the device only leaves the roster.
boost::asio::awaitable<void> retire(SharedDeps deps, DeviceId device) {
  std::expected<bool, db::DbError> retired;
  retired = co_await deps->registry->retire_from_roster(device);
  if (!retired) {
    const std::string dev = device.log();
    const std::string why = retired.error().to_string();
    common::log_event(*rpc_logger(), spdlog::level::warn, "a forgotten device could not leave the roster",
                      {{"device", dev}, {"error", why}});
    co_return;
  }
  // A false result is no error: nothing is declared and nothing is logged.
  if (*retired) builtin::declare_soon(*deps, device);
}

// Runs as the call's hook and decides whether a settling is still due. With the job undecided it
// goes by the standing: if that already says Forgotten under another session key or request id,
// the other request has the settling to do and this one stops. For example, request 7 returns here
// when the standing names request 9 of the same session. In the remaining undecided cases the
// settling goes ahead, because the registry's result is not known.
void after_answer(SharedDeps deps, std::shared_ptr<std::atomic<std::uint8_t>> state,
                  std::shared_ptr<Standing> standing, SessionKey key, std::uint32_t request, DeviceId device,
                  bool delivered) {
  const std::uint8_t now = state->load();
  if (now == kNothing) return;
  if (now == kUndecided) {
    const Revocation value = standing->value();
    if (value.state == Revocation::State::Forgotten && !(value.key == key && value.request == request))
      return;
  }
  if (!deps->tasks) {
    const std::string dev = device.log();
    common::log_event(*rpc_logger(), spdlog::level::warn, "a forgotten device has nowhere to be settled",
                      {{"device", dev}});
    return;
  }
  if (deps->settle_forgotten) {
    // Made here, in the hook, so that a settler registers what it waits for
    // (the revocation close) before that close is queued.
    auto settling = deps->settle_forgotten(device, delivered);
    deps->tasks->spawn(deps->executor, std::move(settling), "tunnel-forget-settle");
    return;
  }
  // The coroutine takes its arguments by value, so its frame keeps the dependencies alive after
  // the hook has returned.
  deps->tasks->spawn(deps->executor, retire(deps, device), "tunnel-forget-settle");
}

// Adds the hook before the first co_await, so that it is in place however the job ends, then asks
// the registry and records the result in the shared state for after_answer.
Step forget_job(SharedDeps deps, Call call) {
  const DeviceId device = call.device();
  auto state = std::make_shared<std::atomic<std::uint8_t>>(kUndecided);
  call.hooks()->add(
      [deps, state, standing = call.standing(), key = call.session_key(), request = call.id(),
       device](bool delivered) { after_answer(deps, state, standing, key, request, device, delivered); });
  std::expected<bool, db::DbError> forgot;
  forgot = co_await deps->registry->forget(device);
  if (!forgot) {
    // Tells the hook to do nothing: after a failed forget there is no unpairing to settle.
    state->exchange(kNothing);
    co_return std::unexpected(RpcError::internal(builtin::with_source(TunnelError::storage(forgot.error()))));
  }
  if (!*forgot) {
    state->exchange(kNothing);
    call.unchanged()->store(true);
    co_return Json::object();
  }
  // No co_await follows, so the state, the standing and the request to close change without a
  // suspension between them.
  state->exchange(kForgotten);
  // The dispatcher compares the key of a Forgotten standing with each session's own: the session
  // that forgot goes quiet, the device's others are closed as revoked.
  static_cast<void>(call.standing()->forget_if_active(call.session_key(), call.id()));
  if (deps->allowances) deps->allowances->forget_device(device);
  if (deps->on_change) deps->on_change();
  call.close_after_answer()->store(true);
  co_return Json::object();
}

class Forget final : public Method {
 public:
  explicit Forget(SharedDeps deps) : deps_(std::move(deps)) {}
  MethodSpec spec() const override { return {"tunnel.forget", 1, false, false, true}; }
  // The parameters are not looked at, so unexpected ones are no error.
  std::expected<Accepted, RpcError> accept(Params&) const override {
    return Accepted([deps = deps_](Call call) { return forget_job(deps, std::move(call)); });
  }

 private:
  SharedDeps deps_;
};

}  // namespace

namespace builtin {
std::shared_ptr<const Method> forget(SharedDeps deps) { return std::make_shared<Forget>(std::move(deps)); }
}  // namespace builtin

}  // namespace mirbex::tunnel::rpc
