#pragma once
// A provider that refuses every request, for tests of engines that must not
// reach a model; it counts the requests it was sent.

#include <atomic>
#include <memory>

#include "mirbex/engine_providers/provider.hpp"

namespace mirbex::engine_agent::testing {

class OfflineProvider final : public engine_providers::LlmProvider {
 public:
  boost::asio::awaitable<std::expected<engine_providers::EventReceiver, engine_providers::ProviderError>>
  stream(engine_types::LlmRequest) override {
    ++requests;
    co_return std::unexpected(engine_providers::ProviderError::connection("offline"));
  }
  std::atomic<int> requests{0};
};

}  // namespace mirbex::engine_agent::testing
