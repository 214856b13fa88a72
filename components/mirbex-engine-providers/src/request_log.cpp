#include "request_log.hpp"

#include "log.hpp"

namespace mirbex::engine_providers::detail {

void log_outgoing_request(const Json& body) {
  if (!logger()->should_log(spdlog::level::debug)) return;
  logger()->debug("outgoing request body={}", body.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace mirbex::engine_providers::detail
