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
  EXPECT_FALSE(anthropic->build_headers()->contains("anthropic-beta"));

  config.provider_kind = ProviderKind::OpenAI;
  EXPECT_TRUE(std::dynamic_pointer_cast<OpenAIProvider>(create_provider(config, http_)));

  config.provider_kind = ProviderKind::Vertex;
  auto vertex = std::dynamic_pointer_cast<VertexProvider>(create_provider(config, http_));
  ASSERT_TRUE(vertex);
  EXPECT_EQ(vertex->project_id(), "");
  EXPECT_EQ(vertex->region(), "us-central1");
  EXPECT_FALSE(vertex->credentials_file());
}

TEST_F(FactoryTest, TheBedrockRegionFollowsTheConfigurationThenTheEnvironment) {
  Config config;
  config.provider_kind = ProviderKind::Bedrock;
  auto region = [&] {
    auto bedrock = std::dynamic_pointer_cast<BedrockProvider>(create_provider(config, http_));
    EXPECT_TRUE(bedrock);
    return bedrock ? bedrock->region() : std::string();
  };
  EXPECT_EQ(region(), "us-east-1");
  EXPECT_EQ(std::dynamic_pointer_cast<BedrockProvider>(create_provider(config, http_))->credentials(),
            AwsCredentials(aws_credentials::DefaultChain{}));
  ::setenv("AWS_DEFAULT_REGION", "eu-west-1", 1);
  EXPECT_EQ(region(), "eu-west-1");
  ::setenv("AWS_REGION", "ap-south-1", 1);
  EXPECT_EQ(region(), "ap-south-1");
  config.bedrock = BedrockConfig{"us-west-2", std::nullopt, std::nullopt, std::nullopt, "dev"};
  EXPECT_EQ(region(), "us-west-2");
  EXPECT_EQ(std::dynamic_pointer_cast<BedrockProvider>(create_provider(config, http_))->credentials(),
            AwsCredentials(aws_credentials::Profile{"dev"}));
}

}  // namespace
}  // namespace mirbex::engine_providers
