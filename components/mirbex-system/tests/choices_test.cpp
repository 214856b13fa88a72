// The models offered to paired devices: chat models only, by their names,
// of enabled providers whose key and columns can be read.

#include <gtest/gtest.h>

#include "system_fixture.hpp"

namespace mirbex::system::testing {
namespace {

TEST(ModelChoiceNames, ChatModelsAreOfferedAndOthersAreNot) {
  struct Case {
    const char* model;
    bool offered;
  };
  const Case cases[] = {
      {"GPT-4o", true},
      {"gpt-4.1-mini", true},
      {"claude-sonnet-4", true},
      {"text-embedding-3-small", false},
      {"BGE_Reranker", false},
      {"gemini-1.5-pro", false},
      {"gemini-2.5-flash", true},
      {"gemini-2.5-flash-image", false},
      {"Imagen 3", false},
      {"aqa", false},
      {"openai/o1-mini-2024", false},
      {"o1-preview", false},
      {"dall_e_3", false},
      {"FLUX.1", false},
      {"stable diffusion xl", false},
      {"Midjourney", false},
      {"deepseek-chat", true},
      {"通义千问-max", true},
      {"qwen:image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(choices::is_offered_by_the_desktop(c.model), c.offered);
  }
}

class ModelChoices : public SystemServices {};

TEST_F(ModelChoices, OnlyUsableProvidersOfferTheirEnabledChatModelsInOrder) {
  auto first = openai("sk-first-0001");
  first.name = "First";
  first.models = {"gpt-4o", "text-embedding-3-small", "   ", "gpt-off", "gpt-unlisted"};
  first.model_enabled = std::map<std::string, bool>{{"gpt-off", false}, {"gpt-4o", true}};
  const std::string first_id = create(first);

  auto disabled = openai("sk-disabled-01");
  disabled.enabled = false;
  create(disabled);
  auto vertex = openai("sk-vertex-0001");
  vertex.platform = "gemini-vertex-ai";
  create(vertex);
  const std::string unreadable = create(openai("sk-unread-0001"));
  ASSERT_TRUE(db_->execute("UPDATE providers SET api_key_encrypted = 'not-sealed' WHERE id = ?", unreadable));
  const std::string bad_health = create(openai("sk-health-0001"));
  ASSERT_TRUE(db_->execute("UPDATE providers SET model_health = '[' WHERE id = ?", bad_health));

  auto second = openai("sk-second-001");
  second.name = "Second";
  second.models = {"claude-x", "gpt-4o"};
  const std::string second_id = create(second);

  auto offered = run_to_end(provider_service_->model_choices());
  ASSERT_TRUE(offered) << offered.error().display();
  const std::vector<ModelChoice> expected = {{first_id, "First", "gpt-4o"},
                                             {first_id, "First", "gpt-unlisted"},
                                             {second_id, "Second", "claude-x"},
                                             {second_id, "Second", "gpt-4o"}};
  EXPECT_EQ(*offered, expected);
}

}  // namespace
}  // namespace mirbex::system::testing
