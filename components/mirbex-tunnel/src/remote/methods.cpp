// The remote method set and what its methods share.

#include "mirbex/tunnel/remote/methods.hpp"

#include <map>

#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/tunnel/remote/catalog_methods.hpp"
#include "mirbex/tunnel/remote/create_method.hpp"
#include "mirbex/tunnel/remote/file_methods.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "mirbex/tunnel/remote/subscriptions.hpp"
#include "mirbex/tunnel/rpc/builtin.hpp"
#include "mirbex/tunnel/rpc/panics.hpp"

namespace mirbex::tunnel::remote {

namespace method_set {
namespace {

// The second batch as it is withheld.
constexpr std::string_view kWithheld[] = {"assistant.list", "model.list", "workspace.list",
                                          "session.create", "file.list",  "file.read"};

}  // namespace
}  // namespace method_set

rpc::MethodSpec remote_spec(std::string_view name) {
  for (const auto& spec : rpc::builtin::remote_specs()) {
    if (spec.name == name) return spec;
  }
  rpc::panics::raise(std::string(name) + " is not a remote method");
}

std::expected<rpc::Accepted, rpc::RpcError> Withheld::accept(rpc::Params&) const {
  return std::unexpected(rpc::RpcError(rpc::ErrorCode::UnknownMethod));
}

MethodList methods(MethodDeps deps) {
  auto ports = std::make_shared<const Ports>(Ports{std::move(deps.sessions), std::move(deps.approvals)});
  MethodList out{
      session_list(ports),
      session_get(ports),
      session_messages(ports),
      session_message(ports),
      approval_list(ports),
      session_send(ports, deps.streams),
      session_stop(ports),
      approval_decide(ports, deps.streams),
      sub_open(ports->sessions, deps.streams),
      sub_close(deps.streams),
  };
  if (deps.batch2) {
    const Batch2Deps& b = *deps.batch2;
    // The catalog comes in the table's order: assistants, models, workspaces.
    std::map<std::string_view, std::shared_ptr<const rpc::Method>> catalog;
    for (auto& m : catalog_methods(b.catalog, b.workspaces, b.registry)) {
      const std::string_view name = m->spec().name;
      catalog.emplace(name, std::move(m));
    }
    for (std::string_view name : {"assistant.list", "model.list", "workspace.list"})
      out.push_back(std::move(catalog.at(name)));
    HoldStream hold = [streams = deps.streams](const rpc::Call& call) { streams->hold_for(call); };
    rpc::TurnInitiators initiators = deps.streams->initiators();
    TurnStarted started = [streams = deps.streams](const std::string& session_id, const std::string& turn_id,
                                                   const rpc::Call& call) {
      streams->turn_started_by(session_id, turn_id, call);
    };
    out.push_back(session_create_method(b.create, b.leftovers, b.allowances, std::move(initiators),
                                        std::move(hold), std::move(started)));
    for (auto& m : file_methods(b.files, b.allowances)) out.push_back(std::move(m));
  } else {
    for (std::string_view name : method_set::kWithheld)
      out.push_back(std::make_shared<Withheld>(remote_spec(name)));
  }
  return out;
}

std::expected<std::string, rpc::RpcError> id(rpc::Params& params, std::string_view name) {
  auto value = params.opt_text(name, 120);
  if (!value) return std::unexpected(value.error());
  if (!*value || !common::is_remote_id(**value)) return params.refused_at(name);
  return std::move(**value);
}

std::expected<std::optional<std::string>, rpc::RpcError> opt_id(rpc::Params& params, std::string_view name) {
  if (params.peek(name) == nullptr) return std::optional<std::string>();
  auto value = id(params, name);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

bool sendable(std::string_view text) {
  return text.size() <= 65'536 && !common::is_blank(text) && text.find('\0') == std::string_view::npos;
}

std::expected<std::uint64_t, rpc::RpcError> opt_count(rpc::Params& params, std::string_view name,
                                                      std::uint64_t min, std::uint64_t max,
                                                      std::uint64_t fallback) {
  if (params.peek(name) == nullptr) return fallback;
  auto n = params.u64(name, max);
  if (!n) return std::unexpected(n.error());
  if (*n < min) return params.refused_at(name);
  return *n;
}

rpc::RpcError port_failure(PortError kind) {
  using rpc::ErrorCode;
  switch (kind) {
    case PortError::NotFound:
      return rpc::RpcError(ErrorCode::NotFound);
    case PortError::BusyRetry:
      return rpc::RpcError::with_retry(ErrorCode::Busy, 2000);
    case PortError::Busy:
      return rpc::RpcError(ErrorCode::Busy);
    case PortError::NotAllowed:
      return rpc::RpcError(ErrorCode::NotAllowed);
    case PortError::AlreadyHandled:
      return rpc::RpcError(ErrorCode::AlreadyHandled);
    case PortError::Expired:
      return rpc::RpcError(ErrorCode::Expired);
    case PortError::Unavailable:
      return rpc::RpcError(ErrorCode::Unavailable);
    case PortError::BadRequest:
      return rpc::RpcError::bad_request();
    case PortError::Internal:
      return rpc::RpcError::internal("a port failed");
  }
  return rpc::RpcError(ErrorCode::NotFound);
}

}  // namespace mirbex::tunnel::remote
