// Runtime preparation on request and at start-up, with progress events.

#include "mirbex/system/runtime_prepare.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/ai_agent/runtime_status.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/runtime/node/managed.hpp"
#include "mirbex/runtime/node/node_runtime.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

namespace node_rt = runtime::node_runtime;
namespace tool_rt = runtime::acp_tool_runtime;

// The reporter of the tool installer over an event reporter; a step without
// a message carries none.
tool_rt::ManagedAcpToolProgressReporter tool_reporter_over(
    std::shared_ptr<const ai_agent::ProgressReporter> events) {
  // The lambda owns a share of the event reporter, so it stays usable after the enclosing call
  // returns. With no event reporter it is still a callable function that drops each step.
  return [events = std::move(events)](tool_rt::ManagedAcpToolProgress step) {
    if (!events) return;
    ai_agent::ProgressStep converted;
    if (!step.message.empty()) converted.message = std::move(step.message);
    converted.status_code = step.http_status;
    converted.phase = step.phase;
    converted.failure_kind = step.failure_kind;
    (*events)(std::move(converted));
  };
}

}  // namespace

asio::awaitable<SystemResult<>> RuntimePrepareService::ensure_node_runtime(RuntimeStatusScope scope) const {
  std::shared_ptr<const ai_agent::ProgressReporter> reporter;
  // Without a broadcaster the reporter stays null, and the call below gets a null pointer in place
  // of a reporter.
  if (events_) reporter = ai_agent::scoped_runtime_reporter(events_, std::move(scope), std::nullopt);
  // This starting error is overwritten by the await below before anything reads it.
  std::expected<node_rt::ResolvedNodeRuntime, node_rt::NodeRuntimeError> node =
      std::unexpected(node_rt::NodeRuntimeError{});
  // Only a raw pointer is handed over; the local shared pointer keeps the reporter alive while the
  // coroutine is suspended.
  node = co_await node_rt::ensure_node_runtime_with_reporter(reporter.get());
  // The publisher's failure is not the caller's request at fault.
  if (!node && node_rt::managed::is_publisher_failure(node.error()))
    co_return std::unexpected(SystemError::UpstreamFailed(node.error().display()));
  // The publisher test has to come first, as this line takes whatever failure is left and blames
  // the request.
  if (!node) co_return std::unexpected(SystemError::BadRequest(node.error().display()));
  co_return SystemResult<>();
}

asio::awaitable<SystemResult<>> RuntimePrepareService::ensure_managed_acp_tool(
    std::string tool_id, RuntimeStatusScope scope) const {
  // The id is checked before any preparation, so an unsupported tool costs no Node.js work.
  const auto tool = tool_rt::tool_from_id(tool_id);
  if (!tool)
    co_return std::unexpected(
        SystemError::BadRequest(fmt::format("Unsupported managed ACP tool '{}'", tool_id)));
  // `scope` is copied here because it is moved into the tool's own reporter further down. A
  // Node.js failure is returned unchanged, with the kind already chosen there.
  auto node = co_await ensure_node_runtime(scope);
  if (!node) co_return node;
  std::shared_ptr<const ai_agent::ProgressReporter> events;
  if (events_)
    events =
        ai_agent::scoped_runtime_reporter(events_, std::move(scope), std::string(tool_rt::tool_id(*tool)));
  // Needs a name and a place in this coroutine, since its address is passed to the installer and
  // must hold until the await ends.
  const tool_rt::ManagedAcpToolProgressReporter reporter = tool_reporter_over(std::move(events));
  std::expected<tool_rt::ResolvedManagedAcpTool, tool_rt::ManagedAcpToolError> ensured =
      std::unexpected(tool_rt::ManagedAcpToolError{});
  ensured = co_await tool_rt::ensure_managed_acp_tool_with_reporter(*tool, &reporter);
  // The publisher's or the network's failure is not the caller's request at
  // fault.
  if (!ensured && tool_rt::is_publisher_failure(ensured.error()))
    co_return std::unexpected(SystemError::UpstreamFailed(ensured.error().display()));
  if (!ensured) co_return std::unexpected(SystemError::BadRequest(ensured.error().display()));
  co_return SystemResult<>();
}

// Prepares the runtimes one after another and stops at the first failure: if codex-acp fails,
// claude-agent-acp is not tried and the caller gets the codex-acp error.
asio::awaitable<SystemResult<>> prepare_runtimes_at_startup(
    std::shared_ptr<realtime::EventBroadcaster> events) {
  const RuntimePrepareService service(std::move(events));
  const RuntimeStatusScope scope{api_types::runtime::RuntimeStatusScopeKind::CustomAgent, "startup"};
  // Each tool call below ensures Node.js again, so a full run asks for it three times. Asking
  // first reports a Node.js failure before any tool is involved.
  auto node = co_await service.ensure_node_runtime(scope);
  if (!node) co_return node;
  for (const char* tool : {"codex-acp", "claude-agent-acp"}) {
    auto prepared = co_await service.ensure_managed_acp_tool(tool, scope);
    if (!prepared) co_return prepared;
  }
  co_return SystemResult<>();
}

}  // namespace mirbex::system
