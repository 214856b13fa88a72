// What the agent sends AcpProtocol besides responses: session updates (onto
// the notification channel and, translated, the event broadcast), permission
// requests (to the user and the decision back), and a refusal for any other
// request.
#include <algorithm>
#include <utility>

#include "acp_parts.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/protocol/translate.hpp"
#include "mirbex/common/async/let_woken_run.hpp"

namespace mirbex::ai_agent::protocol::acp_parts {

namespace asio = boost::asio;

asio::awaitable<void> handle_session_notification(Handlers& h, Json notification, bool after_wait) {
  h.calls->record(notification);
  auto translated = events::session_notification_to_events(notification);
  // The session's state is kept from the notifications that change it; the
  // pieces of a streamed reply do not go there.
  const auto changes_state = [](const auto& event) { return events::changes_session_state(event.type()); };
  if (std::ranges::any_of(translated, changes_state)) (void)co_await h.notification_tx.send(notification);
  if (h.loading_session->load()) co_return;
  log_agent_update(notification);
  for (auto& event : translated) {
    if (h.event_tx.send(std::move(event)) == 0) {
      common::log_event(*logger(), spdlog::level::debug, "Dropping ACP event: no active broadcast receivers",
                        {{"error", "channel closed"}});
    }
  }
  // A turn's relay that falls behind slows the agent down rather than lose
  // its output: the next message waits here, and the reader stops reading
  // the agent's output once the queued bytes reach their cap.
  if (!h.event_tx.has_room()) {
    co_await h.event_tx.wait_for_room();
  } else if (after_wait) {
    // The next message waits its turn behind what these events woke on this
    // executor (a turn's relay, most often), so that the first update of a
    // burst reaches the clients before the rest of it is handled; the rest
    // is then handled in one go. Deferred, not posted: the woken relay runs
    // next on this thread rather than the other runtime thread being woken
    // to take this dispatcher while this one runs the relay.
    co_await common::async::let_woken_run();
  }
}

bool is_session_update(const Json& message) {
  const Json* method = member(message, "method");
  const Json* params = member(message, "params");
  // Compared as a string: a comparison with a literal would build a JSON
  // value from it for every line the agent writes.
  return method != nullptr && method->is_string() &&
         method->get_ref<const std::string&>() == "session/update" && member(message, "id") == nullptr &&
         params != nullptr && params->is_object();
}

namespace {

Json permission_outcome(const std::optional<std::string>& option_id) {
  if (option_id.has_value()) return {{"outcome", {{"outcome", "selected"}, {"optionId", *option_id}}}};
  return {{"outcome", {{"outcome", "cancelled"}}}};
}

asio::awaitable<void> answer(Handlers& h, const Json& id, Json result) {
  Json message = rpc_message(id, nullptr, std::move(result), "result");
  (void)co_await h.connection->write(message);
}

asio::awaitable<void> handle_permission_request(Handlers& h, Json id, Json request) {
  if (Json* tool_call = request.contains("toolCall") ? &request["toolCall"] : nullptr)
    h.calls->fill_in(*tool_call);
  log_agent_request("session/request_permission", json_str(request));
  auto [reply_tx, reply_rx] = Oneshot<PermissionDecision>::make();
  h.asking->store(true);
  struct Asked {
    Flag& asking;
    ~Asked() { asking->store(false); }
  } asked{h.asking};
  PermissionRequest item;
  item.request = std::move(request);
  item.reply = std::make_shared<Oneshot<PermissionDecision>::Sender>(std::move(reply_tx));
  bool queued = false;
  queued = co_await h.permission_tx.send(std::move(item));
  if (!queued) {
    logger()->warn("Permission channel closed, cancelling request");
    Json cancelled = permission_outcome(std::nullopt);
    co_await answer(h, id, std::move(cancelled));
    co_return;
  }
  std::optional<PermissionDecision> decision;
  decision = co_await reply_rx.recv();
  Json result = permission_outcome(decision.has_value() ? decision->option_id : std::nullopt);
  log_client_response("session/request_permission", json_str(result));
  co_await answer(h, id, std::move(result));
}

}  // namespace

asio::awaitable<void> handle_agent_message(Handlers& h, Json message, bool after_wait) {
  const Json* method = member(message, "method");
  const std::string name = method->is_string() ? method->get<std::string>() : std::string();
  const Json* id = member(message, "id");
  Json params = message.contains("params") ? std::move(message["params"]) : Json();
  if (id == nullptr) {
    if (name == "session/update" && params.is_object())
      co_await handle_session_notification(h, std::move(params), after_wait);
    co_return;  // other notifications are not acted on
  }
  if (name == "session/request_permission" && params.is_object()) {
    co_await handle_permission_request(h, *id, std::move(params));
    co_return;
  }
  const Json code = name == "session/request_permission" ? kInvalidParams : kMethodNotFound;
  const char* text = name == "session/request_permission" ? "Invalid params" : "Method not found";
  Json refusal = rpc_message(*id, nullptr, rpc_error(code, text), "error");
  (void)co_await h.connection->write(refusal);
}

}  // namespace mirbex::ai_agent::protocol::acp_parts
