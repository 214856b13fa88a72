// Building the configured client.

#include "mirbex/engine_providers/factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "mirbex/engine_providers/anthropic.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/engine_providers/openai.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

using engine_config::BedrockConfig;
using engine_config::Config;
using engine_config::ProviderKind;

// Each test gets its own HTTP client and a guard over the two AWS region variables. The Bedrock
// test relies on both being unset when it starts, since its first expectation is the built-in
// region, and it then sets them itself.
class FactoryTest : public ::testing::Test {
 protected:
  provider_testing::ScopedEnvironment env_{{"AWS_REGION", "AWS_DEFAULT_REGION"}};
  std::shared_ptr<http::HttpClient> http_ = std::make_shared<http::HttpClient>();
};

TEST_F(FactoryTest, BuildsTheClientOfTheConfiguredKind) {
  Config config;
  config.provider_kind = ProviderKind::Anthropic;
  config.prompt_caching = false;
  auto anthropic = std::dynamic_pointer_cast<AnthropicProvider>(create_provider(config, http_));
  ASSERT_TRUE(anthropic);
  EXPECT_FALSE(anthropic->prompt_caching());
  // Turning caching off has to reach the request as well as the flag: the beta header must be
  // absent.
  EXPECT_FALSE(anthropic->build_headers()->contains("anthropic-beta"));

  config.provider_kind = ProviderKind::OpenAI;
  EXPECT_TRUE(std::dynamic_pointer_cast<OpenAIProvider>(create_provider(config, http_)));

  config.provider_kind = ProviderKind::Vertex;
  auto vertex = std::dynamic_pointer_cast<VertexProvider>(create_provider(config, http_));
  ASSERT_TRUE(vertex);
  // A Vertex client can be built with no project configured: the id is then empty and the region
  // falls back to us-central1.
  EXPECT_EQ(vertex->project_id(), "");
  EXPECT_EQ(vertex->region(), "us-central1");
  EXPECT_FALSE(vertex->credentials_file());
}

TEST_F(FactoryTest, TheBedrockRegionFollowsTheConfigurationThenTheEnvironment) {
  Config config;
  config.provider_kind = ProviderKind::Bedrock;
  // Captures config by reference, so each call builds a new client from the configuration and
  // environment of that moment. A failed cast is reported and gives an empty string instead of a
  // null dereference.
  auto region = [&] {
    auto bedrock = std::dynamic_pointer_cast<BedrockProvider>(create_provider(config, http_));
    EXPECT_TRUE(bedrock);
    return bedrock ? bedrock->region() : std::string();
  };
  // Nothing is unset between the steps, so each new source must outrank those before it: none
  // gives us-east-1, AWS_DEFAULT_REGION gives eu-west-1, AWS_REGION wins over it with ap-south-1,
  // and the configured us-west-2 wins over both.
  EXPECT_EQ(region(), "us-east-1");
  EXPECT_EQ(std::dynamic_pointer_cast<BedrockProvider>(create_provider(config, http_))->credentials(),
            AwsCredentials(aws_credentials::DefaultChain{}));
  ::setenv("AWS_DEFAULT_REGION", "eu-west-1", 1);
  EXPECT_EQ(region(), "eu-west-1");
  ::setenv("AWS_REGION", "ap-south-1", 1);
  EXPECT_EQ(region(), "ap-south-1");
  config.bedrock = BedrockConfig{"us-west-2", std::nullopt, std::nullopt, std::nullopt, "dev"};
  EXPECT_EQ(region(), "us-west-2");
  // The profile named in the configuration takes the place of the default credential chain seen
  // above.
  EXPECT_EQ(std::dynamic_pointer_cast<BedrockProvider>(create_provider(config, http_))->credentials(),
            AwsCredentials(aws_credentials::Profile{"dev"}));
}

// The configuration's stream_idle_timeout_secs is the idle-read limit of the
// clients the factory builds (0 counts as the default, a day at most).
TEST_F(FactoryTest, TheIdleLimitComesFromTheConfiguration) {
  // The last case also guards the conversion: 2^62 seconds times 1000 is a multiple of 2^64, so a
  // product that wrapped would come out as 0 ms instead of the one-day cap.
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {300, std::chrono::seconds(300)},
      {0, std::chrono::seconds(300)},
      {7, std::chrono::seconds(7)},
      {std::uint64_t{1} << 62, std::chrono::hours(24)},
  };
  for (const auto& [secs, limit] : cases) {
    Config config;
    config.stream_idle_timeout_secs = secs;
    EXPECT_EQ(provider_settings(config).idle_timeout, limit) << secs;
  }

  // The same setting through a whole turn: the server sends only headers and then holds the
  // connection for up to 60 seconds, so the client's one-second limit ends the turn first.
  common::async::Runtime runtime(1);
  provider_testing::ScriptedServer stalls(
      [](const provider_testing::RecordedRequest&, provider_testing::ScriptedConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n");
        conn.wait_peer_closed(std::chrono::seconds(60));
      });
  Config config;
  config.provider_kind = ProviderKind::OpenAI;
  config.base_url = stalls.url();
  config.stream_idle_timeout_secs = 1;
  auto result =
      runtime.block_on(provider_testing::collect_turn(create_provider(config, http_), LlmRequest{}));
  // The timeout comes as an event of the stream, not as the turn's own error, and the request is
  // not sent again.
  ASSERT_FALSE(result.error);
  EXPECT_EQ(provider_testing::events_text(result.events),
            "error:Connection error: no data received for 1000 ms\n");
  EXPECT_EQ(stalls.request_count(), 1u);
}

}  // namespace
}  // namespace mirbex::engine_providers
