#pragma once
// The tool dispatch of the guide server (guide/server.hpp): one admitted
// request's body in, one JSON object out.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/team/guide/assistant_port.hpp"
#include "mirbex/team/guide/server.hpp"

namespace mirbex::team::guide {

// The promise of the two non-owning handles the server's tools reach their
// services by; each read upgrades the handle (none until it is kept).
struct GuideSlots {
  std::shared_ptr<const common::Late<GuideServices>> services;

  std::shared_ptr<TeamSessionService> team() const {
    const auto kept = services->get();
    return kept ? kept->team.lock() : nullptr;
  }
  std::shared_ptr<GuideAssistantPort> assistant() const {
    const auto kept = services->get();
    return kept ? kept->assistants.lock() : nullptr;
  }
};

// The member `key` of the body when it is a string, else none.
const std::string* body_text(const Json& body, const char* key);

// Runs the tool the body names.
boost::asio::awaitable<Json> handle_tool_request(Json body, std::shared_ptr<const GuideSlots> slots);

}  // namespace mirbex::team::guide
