#pragma once
// What the files of AcpAgentManager share: its log line, the JSON readers
// and request bodies they all use, and the exit of its process as the log and
// close reasons name it. One file per concern:
//
//   agent_manager.cpp            start (spawn, register, handshake race, tasks)
//                                and what clients read
//   agent_manager_session.cpp    session opening: new, resumed, rebuilt
//   agent_manager_reconcile.cpp  reconciliation of the desired state and the
//                                time-limited requests that change the session
//   agent_manager_turn.cpp       the turn and its terminal event
//   agent_manager_controls.cpp   cancel, permissions, kill, and the mode and
//                                model switches (one path)
//   agent_manager_events.cpp     the session event tracker and slash commands

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "log.hpp"
#include "mirbex/ai_agent/manager/acp/agent_manager.hpp"
#include "mirbex/common/log.hpp"

namespace mirbex::ai_agent::manager::acp {

inline void log(spdlog::level::level_enum level, std::string_view message,
                std::initializer_list<common::LogField> fields) {
  common::log_event(*logger(), level, message, fields);
}

inline std::optional<std::string> text_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<std::int32_t> exit_code_of(const ExitStatus& status) {
  if (status.exit_status) return *status.exit_status;
  return std::nullopt;
}

inline std::optional<std::string> signal_of(const ExitStatus& status) {
  if (status.signal) return fmt::format("signal:{}", *status.signal);
  return std::nullopt;
}

// Request bodies and event data are built by these functions.

// {"sessionId": id}, with `key` set to `value` when a key is given.
inline Json session_request(const std::string& session_id, const char* key, Json value) {
  Json body = Json::object();
  body["sessionId"] = session_id;
  if (key != nullptr) body[key] = std::move(value);
  return body;
}

}  // namespace mirbex::ai_agent::manager::acp
