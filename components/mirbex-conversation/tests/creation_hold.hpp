#pragma once
// Holds a conversation's creation at one of its steps until the creation is
// cut: the stand-ins of the collaborators it waits for (the skill resolver
// here; the create tests add repositories) ask the hold at their call, and
// the call armed waits there, cut only by its caller's cancel.
//
//   auto hold = std::make_shared<CreationHold>();
//   deps.skill_resolver = std::make_shared<HeldSkillResolver>(deps.skill_resolver, hold);
//   hold->arm(kAutoInjectNames, 1);          // the next creation, once its workspace is made
//   ... start a creation, wait_until(hold->holding() == 1), cancel it ...
//   EXPECT_EQ(hold->cut(), 1);

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/async/notify.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"

namespace conversation_testing {

// The steps the stand-ins hold at.
inline constexpr const char* kAutoInjectNames = "the auto-injected skill names";  // the workspace made
inline constexpr const char* kSkillLinksMade = "the skill links made";
inline constexpr const char* kAgentLookup = "an agent catalogue lookup by backend";
inline constexpr const char* kRuntimeSeed = "the ACP session row's model seed";
inline constexpr const char* kPreferences = "the assistant's remembered choices";

// The step a creation is held at: the `nth` call (1-based) of one step
// from the moment it is armed. The held call waits until its caller is
// cancelled; nothing else ends the wait.
class CreationHold {
 public:
  void arm(std::string step, int nth) {
    std::lock_guard lock(mutex_);
    step_ = std::move(step);
    nth_ = nth;
    calls_ = 0;
  }
  void disarm() { arm("", 0); }

  boost::asio::awaitable<void> at(std::string_view step) {
    {
      std::lock_guard lock(mutex_);
      if (step != step_ || ++calls_ != nth_) co_return;
      ++holding_;
    }
    try {
      co_await never_.notified();
    } catch (...) {
      std::lock_guard lock(mutex_);
      --holding_;
      ++cut_;
      throw;
    }
  }

  // Calls waiting now.
  int holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  // Held calls that ended by their caller's cancel.
  int cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
  }

 private:
  mutable std::mutex mutex_;
  std::string step_;
  int nth_ = 0;
  int calls_ = 0;
  int holding_ = 0;
  int cut_ = 0;
  mirbex::common::async::Notify never_;  // never notified
};

// A skill resolver held at kAutoInjectNames (asked for the names every
// conversation gets) and at kSkillLinksMade (once its links are made), over
// `inner` (none: no skills at all).
class HeldSkillResolver final : public mirbex::conversation::SkillResolver {
 public:
  HeldSkillResolver(std::shared_ptr<mirbex::conversation::SkillResolver> inner,
                    std::shared_ptr<CreationHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  boost::asio::awaitable<std::vector<std::string>> auto_inject_names() const override {
    co_await hold_->at(kAutoInjectNames);
    if (!inner_) co_return std::vector<std::string>{};
    co_return co_await inner_->auto_inject_names();
  }
  boost::asio::awaitable<std::vector<mirbex::conversation::ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) const override {
    if (!inner_) co_return std::vector<mirbex::conversation::ResolvedAgentSkill>{};
    co_return co_await inner_->resolve_skills(std::move(names));
  }
  boost::asio::awaitable<std::size_t> link_workspace_skills(
      std::filesystem::path folder, std::vector<std::string> skills_dirs,
      std::vector<mirbex::conversation::ResolvedAgentSkill> skills) const override {
    std::size_t made = 0;
    if (inner_) {
      made = co_await inner_->link_workspace_skills(std::move(folder), std::move(skills_dirs),
                                                    std::move(skills));
    }
    co_await hold_->at(kSkillLinksMade);
    co_return made;
  }

 private:
  std::shared_ptr<mirbex::conversation::SkillResolver> inner_;
  std::shared_ptr<CreationHold> hold_;
};

}  // namespace conversation_testing
