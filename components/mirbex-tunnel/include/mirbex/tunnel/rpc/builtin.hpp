#pragma once
// The methods that belong to the tunnel itself, and the production method
// table and dispatcher built around them:
//
//   "tunnel.hello"     greets the session (first call of every session)
//   "tunnel.ping"      {"time": now}
//   "push.register"    stores the phone's push registration, then the roster
//   "push.unregister"  is declared to the relay again
//   "tunnel.forget"    the device unpairs itself: the answer, the revocation
//                      close of its session, then the settling in the back
//
//   auto deps = std::make_shared<TunnelMethodDeps>(...);
//   auto dispatcher = production_dispatcher(executor, deps, std::nullopt);
//
// Without the remote parts every remote method answers "unavailable".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/devices/registry.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/identity.hpp"
#include "mirbex/tunnel/relay/supervisor.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/rpc/allowances.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/rpc/method.hpp"

namespace mirbex::tunnel::rpc {

// Asks for the roster to be declared to the relay again; false when the
// link was never set up (the supervisor's state is not there yet).
using DeclareRoster = std::function<bool()>;

// The declaration through the link supervisor, once `supervisor` gives one.
DeclareRoster declare_through(std::function<std::optional<Supervisor>()> supervisor);

// Settles a device that forgot itself, once its answer went out (or could
// not): ends its channels and takes it out of the device table and the
// roster. `delivered` tells whether the phone got the answer.
using SettleForgotten = std::function<boost::asio::awaitable<void>(DeviceId device, bool delivered)>;

struct TunnelMethodDeps {
  std::string desktop_version;
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<const IdentityStore> identity;
  DeclareRoster declare_roster;
  // The device event streams: every greeting attaches to them, and they
  // watch the sessions' ends (unless `watch` names another watcher).
  std::shared_ptr<remote::DeviceStreams> streams;
  std::shared_ptr<SessionWatch> watch;
  std::shared_ptr<DeviceAllowances> allowances;
  // Called after a device forgot itself (the tunnel service wires it to
  // its state notifier).
  std::function<void()> on_change;
  // Null: the device is retired from the roster and the roster declared.
  SettleForgotten settle_forgotten;
  // Where the settling runs; it outlives the call and its session.
  boost::asio::any_io_executor executor;
  std::shared_ptr<common::async::TaskGroup> tasks;
  // Paces the push buckets (the steady clock when null).
  std::shared_ptr<common::async::Clock> clock;
};

// What the application hands over for the remote interface.
struct RemoteParts {
  std::vector<std::shared_ptr<const Method>> methods;
  Hooks hooks;
  // Asked by the push notices whether a device still has approvals waiting
  // (none: no notices after a closed channel or lost events).
  std::shared_ptr<remote::ApprovalPort> approvals;
  // Kept by the service at hand-over, so that the leftover and always-rule
  // administration reach the application also while remote control is off.
  std::shared_ptr<remote::LeftoverPort> leftover_port;
};

// How often a device may change its push registration: 3 in a burst, then
// one every 20 seconds.
class PushChanges {
 public:
  static constexpr double kRate = 0.05;
  static constexpr double kCapacity = 3.0;

  explicit PushChanges(std::shared_ptr<common::async::Clock> clock = nullptr) : clock_(std::move(clock)) {}
  std::expected<void, RpcError> take(const DeviceId& device);

 private:
  std::shared_ptr<common::async::Clock> clock_;
  std::mutex mutex_;
  std::map<DeviceId, TokenBucket> buckets_;
};

// A remote method that cannot be offered: its own spec, every call answered
// "unavailable".
class Missing final : public Method {
 public:
  explicit Missing(MethodSpec spec) : spec_(spec) {}
  MethodSpec spec() const override { return spec_; }
  std::expected<Accepted, RpcError> accept(Params& params) const override;

 private:
  MethodSpec spec_;
};

namespace builtin {

inline constexpr std::size_t kMethodCount = 21;
inline constexpr std::int64_t kSessionTtlS = 3600;

// The sixteen remote methods' specs, in the table's order.
const std::vector<MethodSpec>& remote_specs();

std::shared_ptr<const Method> hello(std::shared_ptr<const TunnelMethodDeps> deps);
std::shared_ptr<const Method> ping();
std::shared_ptr<const Method> push_register(std::shared_ptr<const TunnelMethodDeps> deps,
                                            std::shared_ptr<PushChanges> changes);
std::shared_ptr<const Method> push_unregister(std::shared_ptr<const TunnelMethodDeps> deps,
                                              std::shared_ptr<PushChanges> changes);
std::shared_ptr<const Method> forget(std::shared_ptr<const TunnelMethodDeps> deps);

// "device not found" is not_allowed; anything else internal, its cause
// logged with the error's source.
RpcError storage_failure(const TunnelError& error);
std::string with_source(const TunnelError& error);
// Asks for the roster declaration, or logs that it comes later.
void declare_soon(const TunnelMethodDeps& deps, const DeviceId& device);

}  // namespace builtin

// The five built-in methods, then `remote` in its order; exactly 21.
std::shared_ptr<const MethodTable> production_table(std::shared_ptr<const TunnelMethodDeps> deps,
                                                    std::vector<std::shared_ptr<const Method>> remote);

std::shared_ptr<Dispatcher> production_dispatcher(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<const TunnelMethodDeps> deps,
                                                  std::optional<RemoteParts> parts,
                                                  DispatcherOptions options = {});

}  // namespace mirbex::tunnel::rpc
