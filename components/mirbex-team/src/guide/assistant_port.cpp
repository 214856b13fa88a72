/*
 * Answers for the assistant port when there is no assistant service: the three calls fail at once
 * with the same text and keep no state, so callers need nothing beyond their usual error handling.
 */
#include "mirbex/team/guide/assistant_port.hpp"

namespace mirbex::team::guide {

namespace {
constexpr const char* kUnavailable = "assistant service unavailable";
}

boost::asio::awaitable<GuideResult<std::vector<GuideAssistantSummary>>>
NoAssistantService::list_assistants() {
  co_return std::unexpected(std::string(kUnavailable));
}

boost::asio::awaitable<GuideResult<std::vector<GuideSkillSummary>>> NoAssistantService::list_skills() {
  co_return std::unexpected(std::string(kUnavailable));
}

boost::asio::awaitable<GuideResult<GuideAssistantSummary>> NoAssistantService::create_assistant(
    GuideAssistantDraft /*draft*/) {
  co_return std::unexpected(std::string(kUnavailable));
}

}  // namespace mirbex::team::guide
