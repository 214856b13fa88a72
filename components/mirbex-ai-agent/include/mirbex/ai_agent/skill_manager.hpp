#pragma once
// The prefix of the first message of an ACP session: the conversation's
// assistant rules and an index of the skills the agent may ask for with
// "[LOAD_SKILL: skill-name]"; and the skill manager all ACP agents share,
// which finds the named skills among the available ones.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/async/mutex.hpp"

namespace mirbex::ai_agent {

struct SkillIndex {
  std::string name;
  std::string description;
};

// Empty for no skills; otherwise the heading, the loading convention and
// one line per skill, joined by line feeds, without a final one.
std::string build_skills_index_text(const std::vector<SkillIndex>& skills);

// The message, after an "[Assistant Rules]" block when rules are given (even
// empty) or skills are listed; the message unchanged otherwise.
std::string prepare_first_message_with_skills_index(std::string_view message,
                                                    const std::vector<SkillIndex>& skills,
                                                    const std::optional<std::string>& rules);

// One object for the whole server, shared by every ACP agent manager. The
// skills service sits above the agent layer, so the container hands in the
// listing of the available skills as a function.
//
// Each discovery replaces the cache with the named skills it found, so the
// cache holds those of the conversation whose first prompt ran last; the
// flag only ever turns true. Discoveries of different conversations run one
// after another: the cache lock is held across the flag's.
class AcpSkillManager {
 public:
  // The available skills, in the listing's order.
  using SkillLister = std::function<boost::asio::awaitable<std::vector<SkillIndex>>()>;

  explicit AcpSkillManager(SkillLister list) : list_(std::move(list)) {}

  // The index entries of the named skills that exist, in the listing's
  // order (a later listing of a name replaces an earlier one in place).
  // Names no skill has are left out; no names asks nothing of the listing.
  boost::asio::awaitable<std::vector<SkillIndex>> discover_by_names(std::vector<std::string> names);

  // Copies, for callers that only look.
  boost::asio::awaitable<std::map<std::string, SkillIndex>> skills_by_name();
  boost::asio::awaitable<bool> discovered();

  AcpSkillManager(const AcpSkillManager&) = delete;
  AcpSkillManager& operator=(const AcpSkillManager&) = delete;

 private:
  SkillLister list_;
  common::async::Mutex skills_lock_;
  std::map<std::string, SkillIndex> skills_by_name_;
  common::async::Mutex discovered_lock_;
  bool discovered_ = false;
};

}  // namespace mirbex::ai_agent
