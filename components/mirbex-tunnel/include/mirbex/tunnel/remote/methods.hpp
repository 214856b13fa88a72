#pragma once
// The remote methods a paired phone may call, and what they share:
//
//   auto methods = remote::methods(remote::MethodDeps{sessions, approvals, streams, batch2});
//   auto dispatcher = rpc::production_dispatcher(executor, deps, rpc::RemoteParts{methods, hooks});
//
// Sixteen methods in one set. The first batch (sessions, messages,
// approvals, subscriptions) is always offered; the second (catalog, session
// creation, workspace files) only when the workspace allow-list was handed
// over before the set was built: otherwise those six names are Withheld and
// a phone sees them as if they did not exist ("unknown_method").
//
// Every method reads its parameters in its first step (bad input answers
// "bad_request" before any port is asked) and turns each PortError into an
// answer of its own (`port_failure`), so none escapes as a transport error.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/remote/ports.hpp"
#include "mirbex/tunnel/rpc/method.hpp"

namespace mirbex::tunnel {
class DeviceRegistry;
class WorkspaceAllowList;
}  // namespace mirbex::tunnel

namespace mirbex::tunnel::rpc {
class DeviceAllowances;
}  // namespace mirbex::tunnel::rpc

namespace mirbex::tunnel::remote {

class DeviceStreams;

// The ports of the first batch.
struct Ports {
  std::shared_ptr<SessionPort> sessions;
  std::shared_ptr<ApprovalPort> approvals;
};

// What the second batch needs; there only once the workspace allow-list
// was handed over.
struct Batch2Deps {
  std::shared_ptr<CatalogPort> catalog;
  std::shared_ptr<FilePort> files;
  std::shared_ptr<CreatePort> create;
  std::shared_ptr<const WorkspaceAllowList> workspaces;
  std::shared_ptr<DeviceRegistry> registry;
  std::shared_ptr<rpc::DeviceAllowances> allowances;
  std::shared_ptr<LeftoverPort> leftovers;
};

struct MethodDeps {
  std::shared_ptr<SessionPort> sessions;
  std::shared_ptr<ApprovalPort> approvals;
  std::shared_ptr<DeviceStreams> streams;
  std::optional<Batch2Deps> batch2;
};

using MethodList = std::vector<std::shared_ptr<const rpc::Method>>;

// The sixteen remote methods in the table's order (the production table
// puts them after the five methods of the tunnel itself).
MethodList methods(MethodDeps deps);

// A method that is not offered yet: every call is answered
// "unknown_method" in the first step.
class Withheld final : public rpc::Method {
 public:
  explicit Withheld(rpc::MethodSpec spec) : spec_(spec) {}
  rpc::MethodSpec spec() const override { return spec_; }
  std::expected<rpc::Accepted, rpc::RpcError> accept(rpc::Params& params) const override;

 private:
  rpc::MethodSpec spec_;
};

// The spec of one of the sixteen remote names; a panic for any other name.
rpc::MethodSpec remote_spec(std::string_view name);

// ---- what the methods share ----

// The sum of (compact size + 1) over the items of one list answer.
inline constexpr std::size_t kListBudget = 523'264;

// A required id parameter: a text of 1 to 120 characters that
// common::is_remote_id accepts; anything else is "bad_request".
std::expected<std::string, rpc::RpcError> id(rpc::Params& params, std::string_view name);

// The same id where it may be left out: none when the member is absent.
std::expected<std::optional<std::string>, rpc::RpcError> opt_id(rpc::Params& params, std::string_view name);

// A text a phone may send as a message: at most 65536 bytes, something
// besides white space, and no NUL.
bool sendable(std::string_view text);

// An optional non-negative JSON integer from `min` to `max`: `fallback` when
// the member is absent; null, a fraction, a text or a number out of range
// is "bad_request".
std::expected<std::uint64_t, rpc::RpcError> opt_count(rpc::Params& params, std::string_view name,
                                                      std::uint64_t min, std::uint64_t max,
                                                      std::uint64_t fallback);

// The answer of a port failure:
//   not found (and anything unknown)  not_found
//   busy with a retry time            busy, retry after 2000 ms
//   busy                              busy
//   not allowed                       not_allowed
//   already handled                   already_handled
//   expired                           expired
//   unavailable                       unavailable
//   bad request                       bad_request
//   internal                          internal ("a port failed", logged)
rpc::RpcError port_failure(PortError kind);

// One item of a list answer and the cursor that continues after it.
struct PageItem {
  Json value;
  std::string cursor;
};

// {"items", "has_more", "next"}: the items in their order, trimmed (from the
// front or from the end) while their sizes sum to more than kListBudget and
// two or more are left; "next" then names the item now at the trimmed end.
// The port's cursor counts only when it said there is more; an empty page
// has no more.
Json page_json(std::vector<PageItem> items, bool more, std::optional<std::string> next, bool from_front);

// ---- the methods ----

std::shared_ptr<const rpc::Method> session_list(std::shared_ptr<const Ports> ports);
std::shared_ptr<const rpc::Method> session_get(std::shared_ptr<const Ports> ports);
std::shared_ptr<const rpc::Method> session_messages(std::shared_ptr<const Ports> ports);
std::shared_ptr<const rpc::Method> session_message(std::shared_ptr<const Ports> ports);
std::shared_ptr<const rpc::Method> approval_list(std::shared_ptr<const Ports> ports);
std::shared_ptr<const rpc::Method> session_send(std::shared_ptr<const Ports> ports,
                                                std::shared_ptr<DeviceStreams> streams);
std::shared_ptr<const rpc::Method> session_stop(std::shared_ptr<const Ports> ports);
std::shared_ptr<const rpc::Method> approval_decide(std::shared_ptr<const Ports> ports,
                                                   std::shared_ptr<DeviceStreams> streams);

}  // namespace mirbex::tunnel::remote
