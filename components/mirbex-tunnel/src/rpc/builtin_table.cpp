// The production method table and dispatcher.

#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"

namespace mirbex::tunnel::rpc {

namespace builtin {

// Built on the first call and then shared, so the returned reference stays valid. The 16 rows and
// the five built-in methods of production_table make 21 entries when the remote methods are filled
// in from here; a row added or removed changes the number that is checked against kMethodCount.
const std::vector<MethodSpec>& remote_specs() {
  static const std::vector<MethodSpec> specs = {
      {"session.list", 1, false, false, false},     {"session.get", 1, false, false, false},
      {"session.messages", 1, false, false, false}, {"session.message", 1, false, false, false},
      {"approval.list", 1, false, false, false},    {"session.send", 1, true, true, true},
      {"session.stop", 1, false, false, true},      {"approval.decide", 1, true, true, true},
      {"sub.open", 1, false, false, false},         {"sub.close", 1, false, false, false},
      {"assistant.list", 1, false, false, false},   {"model.list", 1, false, false, false},
      {"workspace.list", 1, false, false, false},   {"session.create", 1, true, true, true},
      {"file.list", 1, false, false, false},        {"file.read", 1, false, false, false},
  };
  return specs;
}

}  // namespace builtin

std::shared_ptr<const MethodTable> production_table(std::shared_ptr<const TunnelMethodDeps> deps,
                                                    std::vector<std::shared_ptr<const Method>> remote) {
  // One object for both push methods, so that registering and unregistering work on the same
  // change state.
  auto changes = std::make_shared<PushChanges>(deps->clock);
  std::vector<std::shared_ptr<const Method>> methods{
      builtin::hello(deps), builtin::ping(), builtin::push_register(deps, changes),
      builtin::push_unregister(deps, changes), builtin::forget(deps)};
  for (auto& m : remote) methods.push_back(std::move(m));
  // Stops the start-up when the five built-ins and the remote methods do not add up to the
  // expected number. The comparison is by count, so a new method needs kMethodCount changed with
  // it.
  if (methods.size() != builtin::kMethodCount) panics::raise("a listed method has no implementation");
  return MethodTable::make(std::move(methods));
}

// Without remote parts the dispatcher still knows the remote names: each spec gets a Missing
// entry, and the hooks keep their defaults.
std::shared_ptr<Dispatcher> production_dispatcher(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<const TunnelMethodDeps> deps,
                                                  std::optional<RemoteParts> parts,
                                                  DispatcherOptions options) {
  std::vector<std::shared_ptr<const Method>> remote;
  Hooks hooks;
  if (parts) {
    remote = std::move(parts->methods);
    hooks = std::move(parts->hooks);
  } else {
    for (const auto& spec : builtin::remote_specs()) remote.push_back(std::make_shared<Missing>(spec));
  }
  // The clock and the watch have to be read before deps is moved into production_table below;
  // afterwards the pointer is empty.
  if (!options.clock) options.clock = deps->clock;
  // Without a watch of its own the dispatcher reports to the streams. Both may be null, and the
  // dispatcher tests for that before each use.
  std::shared_ptr<SessionWatch> watch = deps->watch ? deps->watch : deps->streams;
  auto table = production_table(std::move(deps), std::move(remote));
  return Dispatcher::watched(std::move(executor), std::move(table), std::move(hooks), std::move(watch),
                             std::move(options));
}

}  // namespace mirbex::tunnel::rpc
