/*
 * Writes the request body to the debug log and turns it into the text to send, freeing the large
 * inputs early.
 */
#include "request_log.hpp"

#include "log.hpp"

namespace mirbex::engine_providers::detail {

void log_outgoing_request(const Json& body) {
  if (!logger()->should_log(spdlog::level::debug)) return;
  logger()->debug("outgoing request body={}", body.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string outgoing_text(engine_types::LlmRequest request, Json body) {
  log_outgoing_request(body);
  std::string text = common::json::to_text(body);
  // Frees the tree here; a by-value parameter may otherwise live until the caller's full
  // expression ends.
  body = Json();
  request = engine_types::LlmRequest{};
  return text;
}

}  // namespace mirbex::engine_providers::detail
