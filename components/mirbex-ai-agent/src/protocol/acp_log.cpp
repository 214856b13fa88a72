/*
 * Writes one structured log line per JSON-RPC message given to it, and separately remembers
 * announced tool calls so that later messages about them can be completed. The functions for each
 * direction choose a level and a message text and end in log_summary, which attaches the fields.
 * Those fields hold the payload's size, whether it parsed and the ids found in it, not the payload
 * itself. For AnnouncedToolCalls the order matters: record has to see a call's announcement before
 * fill_in can supply its title and input, and a mutex guards the map they share.
 */
#include "mirbex/ai_agent/protocol/acp_log.hpp"

#include <fmt/format.h>

#include <array>

#include "log.hpp"

namespace mirbex::ai_agent::protocol {

namespace {

using spdlog::level::level_enum;

enum class Direction : unsigned char {
  AgentNotify,
  AgentRequest,
  AgentResponse,
  ClientNotify,
  ClientRequest,
  ClientResponse
};

// Indexed by the numeric value of Direction, so the names must keep the order of the enumerators:
// ClientNotify is 3 and gives "client_notify". A new direction needs its name here at the same
// position.
constexpr std::array<std::string_view, 6> kDirections = {
    "agent_notify", "agent_request", "agent_response", "client_notify", "client_request", "client_response"};

void log_summary(Direction direction, level_enum level, std::string_view message, std::string_view method,
                 const AcpLogSummary& summary) {
  auto& logger = *acp_logger();
  // The view points into `summary` or at a literal, so it holds for the whole call. A missing id
  // is logged as "none", which keeps the field present on every line.
  const std::string_view session = summary.session_id ? std::string_view(*summary.session_id) : "none";
  const std::string_view dir = kDirections[static_cast<std::size_t>(direction)];
  if (direction == Direction::AgentNotify) {
    const std::string_view kind =
        summary.session_update_kind ? std::string_view(*summary.session_update_kind) : "none";
    common::log_event(logger, level, message,
                      {{"direction", dir},
                       {"method", method},
                       {"payload_bytes", summary.payload_bytes},
                       {"payload_json", summary.payload_json},
                       {"session_id", session},
                       {"session_update_kind", kind}});
  } else {
    common::log_event(logger, level, message,
                      {{"direction", dir},
                       {"method", method},
                       {"payload_bytes", summary.payload_bytes},
                       {"payload_json", summary.payload_json},
                       {"session_id", session}});
  }
}

// The line of one message, when its level is logged: the payload is read
// and the message text made only then (a prompt and its answer, debug
// lines, cost nothing at the default level). `arrow` alone is the message
// when `with_method` is false, else "<arrow> $<method>".
void log_traffic(Direction direction, level_enum level, std::string_view arrow, bool with_method,
                 std::string_view method, std::string_view payload) {
  if (!acp_logger()->should_log(level)) return;
  const std::string message = with_method ? fmt::format("{} ${}", arrow, method) : std::string(arrow);
  log_summary(direction, level, message, method, AcpLogSummary::from_payload(payload));
}

// The request line, the answer line and logs_request_of all take their level from here, so they
// agree on when a prompt is logged. The match is exact and case-sensitive.
level_enum prompt_level(std::string_view method) {
  return method == "session/prompt" ? spdlog::level::debug : spdlog::level::info;
}

// True for the update kinds that are logged at debug; a kind not listed here stays at info.
bool is_busy_update(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kBusy = {"plan",
                                                            "tool_call",
                                                            "tool_call_update",
                                                            "user_message_chunk",
                                                            "agent_message_chunk",
                                                            "agent_thought_chunk"};
  for (const auto busy : kBusy) {
    if (kind == busy) return true;
  }
  return false;
}

std::optional<std::string> string_at(const Json& value, std::string_view pointer) {
  try {
    const Json::json_pointer ptr{std::string(pointer)};
    // Asked first so that an ordinary missing key does not reach at(), which would throw. The
    // catch below is left for pointers that cannot be followed or parsed.
    if (!value.contains(ptr)) return std::nullopt;
    const Json& found = value.at(ptr);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;  // a pointer through a value of another type
  }
}

}  // namespace

// The second pointer is tried whenever the first yields no string, also when a value of another
// type sits there: {"sessionId": 7, "session_id": "s1"} gives "s1".
std::optional<std::string> string_pointer(const Json& value, std::string_view first,
                                          std::string_view second) {
  if (auto found = string_at(value, first)) return found;
  return string_at(value, second);
}

AcpLogSummary AcpLogSummary::from_payload(std::string_view payload) {
  AcpLogSummary summary;
  // Set before parsing, so text that is not JSON still reports its length, with no ids filled in.
  summary.payload_bytes = payload.size();
  auto parsed = common::json::parse(payload);
  if (!parsed.has_value()) return summary;
  summary.payload_json = true;
  summary.session_id = string_pointer(*parsed, "/sessionId", "/session_id");
  summary.session_update_kind = string_pointer(*parsed, "/update/sessionUpdate", "/update/session_update");
  return summary;
}

// True when log_client_request would write a line for this method, so a caller can ask before
// making the payload text.
bool logs_request_of(std::string_view method) { return acp_logger()->should_log(prompt_level(method)); }

// The message is the bare arrow here; the method still appears in the line's "method" field.
void log_client_request(std::string_view method, std::string_view payload) {
  log_traffic(Direction::ClientRequest, prompt_level(method), "[ACP] ->", false, method, payload);
}

// A JSON-RPC response carries no method, so the caller must pass the one of the request it
// answers. That also puts the answer to a prompt at debug, like the prompt itself.
void log_agent_response(std::string_view method, std::string_view payload) {
  log_traffic(Direction::AgentResponse, prompt_level(method), "[ACP] <-", true, method, payload);
}

void log_client_notify(std::string_view method, std::string_view payload) {
  log_traffic(Direction::ClientNotify, spdlog::level::info, "[ACP] ->", true, method, payload);
}

void log_agent_request(std::string_view method, std::string_view payload) {
  log_traffic(Direction::AgentRequest, spdlog::level::info, "[ACP] <-", true, method, payload);
}

void log_client_response(std::string_view method, std::string_view payload) {
  log_traffic(Direction::ClientResponse, spdlog::level::info, "[ACP] ->", true, method, payload);
}

namespace {

// The level of a "session/update" notification's line: only the camel-case
// key chooses it.
level_enum update_level(const Json& notification) {
  // Looked up member by member: this runs for every update the agent sends.
  const auto update = notification.find("update");
  if (update == notification.end() || !update->is_object()) return spdlog::level::info;
  const auto kind = update->find("sessionUpdate");
  // The type check has to come before get_ref, which throws on a value that is not a string. With
  // {"update": {"session_update": "plan"}} `kind` is not found, so the line is logged at info
  // although its summary names the kind "plan".
  const bool busy =
      kind != update->end() && kind->is_string() && is_busy_update(kind->get_ref<const std::string&>());
  return busy ? spdlog::level::debug : spdlog::level::info;
}

}  // namespace

// The level of a session update depends on its content, so the payload is read before the logger
// is asked, unlike in log_traffic.
void log_agent_notify(std::string_view method, std::string_view payload) {
  const auto summary = AcpLogSummary::from_payload(payload);
  level_enum level = spdlog::level::info;
  if (method == "session/update" && summary.payload_json) {
    const auto parsed = common::json::parse(payload);
    if (parsed.has_value()) level = update_level(*parsed);
  }
  if (!acp_logger()->should_log(level)) return;
  log_summary(Direction::AgentNotify, level, fmt::format("[ACP] <- ${}", method), method, summary);
}

// For a notification that is already parsed: the level comes from the object, and the text is made
// only when the line will be written. payload_bytes is then the length of that new text, not of
// what the agent sent.
void log_agent_update(const Json& notification) {
  constexpr std::string_view kMethod = "session/update";
  const level_enum level = update_level(notification);
  if (!acp_logger()->should_log(level)) return;
  const std::string payload = json_str(notification);
  log_summary(Direction::AgentNotify, level, fmt::format("[ACP] <- ${}", kMethod), kMethod,
              AcpLogSummary::from_payload(payload));
}

std::string json_str(const Json& message) { return common::json::to_text(message); }

// Keeps the title and raw input of a "tool_call" update under its toolCallId. Other kinds,
// "tool_call_update" among them, change nothing, and a second announcement with the same id
// replaces the first.
void AnnouncedToolCalls::record(const Json& notification) {
  const auto update = notification.find("update");
  if (update == notification.end() || !update->is_object()) return;
  const auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "tool_call")
    return;
  const auto id = update->find("toolCallId");
  if (id == update->end() || !id->is_string()) return;
  const auto title = update->find("title");
  const auto input = update->find("rawInput");
  std::lock_guard lock(mutex_);
  // A full map is emptied as a whole, so it never holds more than kCapacity calls. Calls announced
  // before that can no longer be filled in.
  if (calls_.size() > kCapacity - 1) calls_.clear();
  // A missing title is stored as an empty string but a missing input as none, so fill_in can
  // always write a title and writes rawInput only when one was announced.
  calls_[id->get<std::string>()] = {title != update->end() ? *title : Json(""),
                                    input != update->end() ? std::optional<Json>(*input) : std::nullopt};
}

// Adds only what the message lacks, where null counts as lacking; values already there win. An
// unknown id leaves the message as it was, and the entry stays in the map for later messages about
// the same call.
void AnnouncedToolCalls::fill_in(Json& tool_call) {
  if (!tool_call.is_object()) return;
  const auto id = tool_call.find("toolCallId");
  if (id == tool_call.end() || !id->is_string()) return;
  std::lock_guard lock(mutex_);
  if (calls_.empty()) return;
  const auto found = calls_.find(id->get<std::string>());
  if (found == calls_.end()) return;
  const auto absent = [&](const char* key) {
    const auto member = tool_call.find(key);
    return member == tool_call.end() || member->is_null();
  };
  if (absent("title")) tool_call["title"] = found->second.first;
  if (absent("rawInput") && found->second.second.has_value()) tool_call["rawInput"] = *found->second.second;
}

std::size_t AnnouncedToolCalls::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace mirbex::ai_agent::protocol
