#include "mirbex/ai_agent/manager/acp/permission_router.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "mirbex/ai_agent/protocol/translate.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::ai_agent::manager::acp {

namespace {

constexpr std::string_view kTeamServers[] = {"mirbex-team", "mirbex-team-guide"};

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

const Json& tool_call_of(const Json& request) {
  static const Json empty = Json::object();
  if (!request.is_object()) return empty;
  const auto it = request.find("toolCall");
  return it != request.end() && it->is_object() ? *it : empty;
}

std::vector<Json> options_of(const Json& request) {
  std::vector<Json> out;
  if (!request.is_object()) return out;
  const auto it = request.find("options");
  if (it == request.end() || !it->is_array()) return out;
  for (const auto& option : *it)
    if (option.is_object()) out.push_back(option);
  return out;
}

void answer(const std::shared_ptr<protocol::Oneshot<protocol::PermissionDecision>::Sender>& responder,
            std::optional<std::string> option_id) {
  if (responder) responder->send(protocol::PermissionDecision{std::move(option_id)});
}

// The server of a "mcp__<server>__<tool>" title.
std::optional<std::string> server_of_title(const std::string& title) {
  constexpr std::string_view prefix = "mcp__";
  if (title.size() <= prefix.size() - 1 || !title.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(title).substr(prefix.size());
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
  return std::string(rest.substr(0, sep));
}

// The server the raw input names: the first of "server_name", "server" and
// "serverName" that it has (a member that is there but no text names none).
// The codex adapter writes "server" into the calls it announces (whose
// fields a later request of the same call is filled in from) and
// "serverName" into an approval of a call it announced no other way.
std::optional<std::string> server_of_raw_input(const Json& tool_call) {
  const auto raw = tool_call.find("rawInput");
  if (raw == tool_call.end() || !raw->is_object()) return std::nullopt;
  for (const char* key : {"server_name", "server", "serverName"}) {
    const auto member = raw->find(key);
    if (member == raw->end()) continue;
    if (!member->is_string() || member->get_ref<const std::string&>().empty()) return std::nullopt;
    return member->get<std::string>();
  }
  return std::nullopt;
}

// An approval the adapter itself raised for an MCP tool call (its request's
// own "_meta", which no model argument reaches): its raw input is the
// adapter's too.
bool is_mcp_tool_approval(const Json& request) {
  if (!request.is_object()) return false;
  const auto meta = request.find("_meta");
  if (meta == request.end() || !meta->is_object()) return false;
  const auto flag = meta->find("is_mcp_tool_approval");
  return flag != meta->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

ServerNaming server_naming_of(std::string_view backend) {
  return backend == "codex" ? ServerNaming::TitleThenRawInput : ServerNaming::TitleOnly;
}

std::optional<std::string> extract_mcp_server_name(const Json& request, ServerNaming naming) {
  const Json& tool_call = tool_call_of(request);
  // A title of the "mcp__" form is written by the agent itself; the raw input
  // may be the model's own arguments (Claude's are), so a model could name a
  // team server there for another server's tool. The title wins where it
  // names a server; only an agent whose adapter writes the raw input (codex)
  // names it there.
  if (auto server = server_of_title(text_at(tool_call, "title"))) return server;
  if (naming == ServerNaming::TitleOnly && !is_mcp_tool_approval(request)) return std::nullopt;
  return server_of_raw_input(tool_call);
}

std::optional<std::string> auto_approve_option_id(const Json& request, ServerNaming naming) {
  const auto server = extract_mcp_server_name(request, naming);
  if (!server ||
      std::find(std::begin(kTeamServers), std::end(kTeamServers), *server) == std::end(kTeamServers))
    return std::nullopt;
  const auto options = options_of(request);
  for (const char* kind : {"allow_always", "allow_once"})
    for (const auto& option : options)
      if (text_at(option, "kind") == kind && option.contains("optionId") && option["optionId"].is_string())
        return option["optionId"].get<std::string>();
  return std::nullopt;
}

PermissionRouter::PermissionRouter(Receiver requests, ServerNaming naming)
    : requests_(std::move(requests)), naming_(naming) {}

boost::asio::awaitable<void> PermissionRouter::start(std::shared_ptr<PermissionRouter> router,
                                                     AgentRuntime runtime) {
  // Only this task reads the channel; it owns the receiver from here on.
  std::optional<Receiver> requests = std::exchange(router->requests_, std::nullopt);
  if (!requests) co_return;
  for (;;) {
    std::optional<protocol::PermissionRequest> next;
    next = co_await requests->recv();
    if (!next) break;
    runtime.touch();
    const Json& request = next->request;
    const std::string call_id = text_at(tool_call_of(request), "toolCallId");
    if (auto option = auto_approve_option_id(request, router->naming_)) {
      const auto server = extract_mcp_server_name(request, router->naming_).value_or("");
      common::log_event(*logger(), spdlog::level::info, "ACP team MCP permission auto-approved",
                        {{"conversation_id", runtime.conversation_id()},
                         {"call_id", call_id},
                         {"option_id", *option},
                         {"server_name", server}});
      answer(next->reply, *option);
      continue;
    }
    auto data = protocol::events::permission_request_to_event_data(request);
    Pending entry;
    entry.confirmation = data.to_confirmation();
    const Json& tool_call = tool_call_of(request);
    if (const auto it = tool_call.find("rawInput"); it != tool_call.end() && !it->is_null()) entry.args = *it;
    for (const auto& option : options_of(request))
      if (text_at(option, "kind") == "allow_always")
        entry.always_option_ids.push_back(text_at(option, "optionId"));
    entry.responder = next->reply;
    {
      std::lock_guard lock(router->mutex_);
      auto [it, inserted] = router->pending_.try_emplace(call_id, std::move(entry));
      if (!inserted) {
        answer(it->second.responder, std::nullopt);
        it->second = std::move(entry);
      }
    }
    common::log_event(*logger(), spdlog::level::debug, "ACP permission pending confirmation registered",
                      {{"conversation_id", runtime.conversation_id()}, {"call_id", call_id}});
    auto event =
        protocol::events::AgentStreamEvent::make<protocol::events::AgentStreamEventType::AcpPermission>(
            protocol::events::AcpPermissionEventData(std::move(data)));
    if (runtime.send(std::move(event)) == 0) {
      // Nobody would see the question: the agent is told it was cancelled.
      std::shared_ptr<protocol::Oneshot<protocol::PermissionDecision>::Sender> responder;
      {
        std::lock_guard lock(router->mutex_);
        if (auto it = router->pending_.find(call_id); it != router->pending_.end()) {
          responder = it->second.responder;
          router->pending_.erase(it);
        }
      }
      answer(responder, std::nullopt);
    }
  }
}

std::expected<void, AgentError> PermissionRouter::confirm(const std::string& call_id,
                                                          const std::string& option_id,
                                                          const std::string& conversation_id) {
  std::optional<Pending> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pending_.find(call_id); it != pending_.end()) {
      entry = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!entry)
    return std::unexpected(
        AgentError::bad_request(fmt::format("Pending ACP permission not found: {}", call_id)));
  if (!entry->responder || !entry->responder->send(protocol::PermissionDecision{option_id}))
    return std::unexpected(
        AgentError::bad_request(fmt::format("Pending ACP permission expired: {}", call_id)));
  if (std::find(entry->always_option_ids.begin(), entry->always_option_ids.end(), option_id) !=
      entry->always_option_ids.end())
    always_allowed_.store(true);
  common::log_event(*logger(), spdlog::level::debug, "ACP permission response forwarded",
                    {{"conversation_id", conversation_id}, {"call_id", call_id}});
  return {};
}

void PermissionRouter::cancel_all() {
  std::map<std::string, Pending> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
  }
  for (auto& [id, entry] : taken) answer(entry.responder, std::nullopt);
}

std::vector<common::Confirmation> PermissionRouter::get_confirmations() const {
  std::lock_guard lock(mutex_);
  std::vector<common::Confirmation> out;
  for (const auto& [id, entry] : pending_) out.push_back(entry.confirmation);
  return out;
}

std::optional<Json> PermissionRouter::confirmation_args(std::string_view call_id) const {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(std::string(call_id));
  if (it == pending_.end()) return std::nullopt;
  return it->second.args;
}

std::size_t PermissionRouter::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace mirbex::ai_agent::manager::acp
