#pragma once
// Shared pieces of the provider tests: a runtime, the HTTP client, quick
// retry waits, and collecting a turn's events.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/engine_providers/provider.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/http/testing/scripted_server.hpp"

namespace mirbex::engine_providers::provider_testing {

using http::testing::RecordedRequest;
using http::testing::ScriptedConnection;
using http::testing::ScriptedServer;

// Waits short enough for tests, in the same proportions.
inline ProviderSettings quick_settings() {
  ProviderSettings s;
  s.stream_retry_delay = std::chrono::milliseconds(10);
  s.stream_retry_cap = std::chrono::milliseconds(150);
  s.connect_retry_delay = std::chrono::milliseconds(3);
  s.connect_retry_cap = std::chrono::milliseconds(20);
  // Only a failure bound here (a loaded machine may hold a stand-in's stream
  // for seconds); the tests of the idle limit set their own.
  s.idle_timeout = std::chrono::minutes(10);
  return s;
}

struct TurnResult {
  std::optional<ProviderError> error;  // stream() refused
  std::vector<LlmEvent> events;
};

// Sends `request` and reads every event until the channel closes.
boost::asio::awaitable<TurnResult> collect_turn(std::shared_ptr<LlmProvider> provider, LlmRequest request);

// The body of an OK response: head, then `body` in pieces of `piece` bytes.
void send_in_pieces(ScriptedConnection& conn, std::string_view content_type, std::string_view body,
                    std::size_t piece);

class ProviderTest : public ::testing::Test {
 protected:
  common::async::Runtime runtime_{2};
  std::shared_ptr<http::HttpClient> http_ = std::make_shared<http::HttpClient>();

  TurnResult turn(std::shared_ptr<LlmProvider> provider, LlmRequest request) {
    return runtime_.block_on(collect_turn(std::move(provider), std::move(request)));
  }
};

// Unsets the named environment variables and restores them when it ends.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<const char*> names);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The field `name` of an urlencoded form body, percent-decoded; "(absent)"
// when the body has none.
std::string form_field(std::string_view body, std::string_view name);

std::string event_text(const LlmEvent& event);  // a readable form for failures
std::string events_text(const std::vector<LlmEvent>& events);

}  // namespace mirbex::engine_providers::provider_testing
