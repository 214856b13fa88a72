#pragma once
// What the guide tools need of the assistant and skill services, which live
// above the team component: the application implements the port over them
// and hands the guide server a non-owning handle to it.
//
//   auto skills = co_await port->list_skills();       // or the error text
//   auto made = co_await port->create_assistant(draft);
//
// Every failure is a human-readable text that the guide server passes on
// unchanged. NoAssistantService stands in where there is no assistant
// service: every call fails with "assistant service unavailable".
//
// Thread-safe: implementations may be called from any thread at once.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirbex::team::guide {

struct GuideAssistantSummary {
  std::string id;
  std::string name;
  std::string agent_type;
  std::optional<std::string> description;  // written as null when absent

  bool operator==(const GuideAssistantSummary&) const = default;
};

struct GuideSkillSummary {
  std::string name;
  std::optional<std::string> description;  // written as null when absent

  bool operator==(const GuideSkillSummary&) const = default;
};

// The assistant to create; the guide server hands over trimmed, non-empty
// texts and skill names. No skill list (the call named none) is not an
// empty one: the assistant service chooses for the first.
struct GuideAssistantDraft {
  std::string name;
  std::string description;
  std::string agent_type;
  std::string rules;
  std::optional<std::vector<std::string>> enabled_skills;

  bool operator==(const GuideAssistantDraft&) const = default;
};

template <class T>
using GuideResult = std::expected<T, std::string>;

class GuideAssistantPort {
 public:
  virtual ~GuideAssistantPort() = default;
  virtual boost::asio::awaitable<GuideResult<std::vector<GuideAssistantSummary>>> list_assistants() = 0;
  virtual boost::asio::awaitable<GuideResult<std::vector<GuideSkillSummary>>> list_skills() = 0;
  virtual boost::asio::awaitable<GuideResult<GuideAssistantSummary>> create_assistant(
      GuideAssistantDraft draft) = 0;
};

class NoAssistantService final : public GuideAssistantPort {
 public:
  boost::asio::awaitable<GuideResult<std::vector<GuideAssistantSummary>>> list_assistants() override;
  boost::asio::awaitable<GuideResult<std::vector<GuideSkillSummary>>> list_skills() override;
  boost::asio::awaitable<GuideResult<GuideAssistantSummary>> create_assistant(
      GuideAssistantDraft draft) override;
};

}  // namespace mirbex::team::guide
