#pragma once
// The guide tools' way to the assistants and skills: the guide assistant port
// over the assistant service and the skill folders of this launch.

#include <memory>

#include "mirbex/extension/skills/paths.hpp"
#include "mirbex/team/guide/assistant_port.hpp"

namespace mirbex::assistant {
class AssistantService;
}

namespace mirbex::app {

class GuideAssistantAdapter final : public team::guide::GuideAssistantPort {
 public:
  GuideAssistantAdapter(std::shared_ptr<assistant::AssistantService> assistants,
                        std::shared_ptr<const extension::skills::SkillPaths> skill_paths);

  // Every live assistant as the desktop lists them.
  boost::asio::awaitable<team::guide::GuideResult<std::vector<team::guide::GuideAssistantSummary>>>
  list_assistants() override;
  // The user's skills (newest first), then the built-in ones that no user
  // skill of the same name hides (by name); an empty description is none.
  // Never fails: a folder that cannot be read adds nothing.
  boost::asio::awaitable<team::guide::GuideResult<std::vector<team::guide::GuideSkillSummary>>> list_skills()
      override;
  // A user assistant from the draft (its skill list only when the draft has
  // one), then its rules as its rule file: "assistant created but its rules
  // could not be saved: {reason}" when only the second step fails.
  boost::asio::awaitable<team::guide::GuideResult<team::guide::GuideAssistantSummary>> create_assistant(
      team::guide::GuideAssistantDraft draft) override;

 private:
  std::shared_ptr<assistant::AssistantService> assistants_;
  std::shared_ptr<const extension::skills::SkillPaths> skill_paths_;
};

}  // namespace mirbex::app
