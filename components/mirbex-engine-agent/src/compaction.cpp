#include "mirbex/engine_agent/compaction.hpp"

namespace mirbex::engine_agent {

std::uint64_t estimate_tokens_from_messages(const std::vector<engine_types::Message>&) { return 0; }

bool should_microcompact(const std::vector<engine_types::Message>&, const engine_config::CompactConfig&,
                         std::uint64_t) {
  return false;
}

std::pair<std::uint64_t, std::uint64_t> microcompact(std::vector<engine_types::Message>&,
                                                     const engine_config::CompactConfig&) {
  return {0, 0};
}

std::string CompactError::display() const { return "Empty response from LLM"; }

boost::asio::awaitable<std::expected<CompactResult, CompactError>> autocompact(
    std::shared_ptr<engine_providers::LlmProvider>, std::string, const std::vector<engine_types::Message>&,
    const engine_config::CompactConfig&, std::uint64_t, std::uint32_t&) {
  co_return std::unexpected(CompactError{});
}

}  // namespace mirbex::engine_agent
