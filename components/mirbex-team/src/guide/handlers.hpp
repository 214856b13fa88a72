#pragma once
// The tool dispatch of the guide server (guide/server.hpp): one admitted
// request's body in, one JSON object out.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/team/guide/assistant_port.hpp"

namespace mirbex::team {
class TeamSessionService;
}

namespace mirbex::team::guide {

// The two non-owning handles the server's tools reach their services by;
// each read takes the lock only to copy and upgrade the handle.
struct GuideSlots {
  mutable std::shared_mutex mutex;
  std::weak_ptr<TeamSessionService> team_service;
  std::weak_ptr<GuideAssistantPort> assistant_service;

  std::shared_ptr<TeamSessionService> team() const {
    std::shared_lock lock(mutex);
    return team_service.lock();
  }
  std::shared_ptr<GuideAssistantPort> assistant() const {
    std::shared_lock lock(mutex);
    return assistant_service.lock();
  }
};

// The member `key` of the body when it is a string, else none.
const std::string* body_text(const Json& body, const char* key);

// Runs the tool the body names.
boost::asio::awaitable<Json> handle_tool_request(Json body, std::shared_ptr<const GuideSlots> slots);

}  // namespace mirbex::team::guide
