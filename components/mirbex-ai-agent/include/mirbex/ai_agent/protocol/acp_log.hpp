#pragma once
// ACP traffic logging: one structured event per JSON-RPC message exchanged
// with an agent, in both directions, telling the method, the session, the
// size and whether the payload was JSON, never the payload itself, so that
// prompts, file contents and tool inputs stay out of the log files. Busy
// traffic (streamed chunks, tool-call updates, plans, prompts) is logged at
// debug level, the rest at info level.
//
// AnnouncedToolCalls remembers, per connection, the title and raw input of
// each announced tool call, so that a later permission request that names
// the tool call by its id alone can be shown with them.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::protocol {

struct AcpLogSummary {
  std::optional<std::string> session_id;
  std::optional<std::string> session_update_kind;
  std::size_t payload_bytes = 0;
  bool payload_json = false;

  static AcpLogSummary from_payload(std::string_view payload);
};

// The string at `first`, else at `second` (JSON pointers); a pointer that
// resolves to anything but a string counts as not found.
std::optional<std::string> string_pointer(const Json& value, std::string_view first, std::string_view second);

// Whether the lines of a request of `method` and of its answer are logged at
// the logger's level (a prompt's are debug lines): a caller that has to write
// the payload out for them does so only then.
bool logs_request_of(std::string_view method);
void log_client_request(std::string_view method, std::string_view payload);
void log_agent_response(std::string_view method, std::string_view payload);
void log_client_notify(std::string_view method, std::string_view payload);
void log_agent_request(std::string_view method, std::string_view payload);
void log_client_response(std::string_view method, std::string_view payload);
void log_agent_notify(std::string_view method, std::string_view payload);
// A "session/update" notification as log_agent_notify logs its text; the
// notification is written out only when its line is logged (the updates of a
// streamed reply are logged at debug level).
void log_agent_update(const Json& notification);

// The compact JSON text of a message.
std::string json_str(const Json& message);

class AnnouncedToolCalls {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Remembers the tool call a "tool_call" session update announces (the
  // params of a session/update); other updates are ignored. A full memory is
  // emptied first.
  void record(const Json& notification);
  // Completes the `toolCall` of a permission request: a missing title or
  // raw input is taken from the announcement of the same tool call.
  void fill_in(Json& tool_call);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<Json, std::optional<Json>>> calls_;  // id -> (title, raw input)
};

}  // namespace mirbex::ai_agent::protocol
