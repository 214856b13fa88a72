#pragma once
// The readers of this component under odd input: what a target is, the round
// trips it runs, and the targets, declared in three parts so that no file of
// the test holds every instantiation.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/acp.hpp"
#include "mirbex/api_types/agent_build_extra.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/api_types/assistant.hpp"
#include "mirbex/api_types/assistant_package.hpp"
#include "mirbex/api_types/auth.hpp"
#include "mirbex/api_types/channel.hpp"
#include "mirbex/api_types/confirmation.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/cron.hpp"
#include "mirbex/api_types/custom_agent.hpp"
#include "mirbex/api_types/extension.hpp"
#include "mirbex/api_types/file.hpp"
#include "mirbex/api_types/market.hpp"
#include "mirbex/api_types/mcp.hpp"
#include "mirbex/api_types/office.hpp"
#include "mirbex/api_types/provider.hpp"
#include "mirbex/api_types/remote_agent.hpp"
#include "mirbex/api_types/runtime.hpp"
#include "mirbex/api_types/shell.hpp"
#include "mirbex/api_types/skill.hpp"
#include "mirbex/api_types/system.hpp"
#include "mirbex/api_types/team.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/api_types/token_usage.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::fuzz {

namespace rec = common::record;

// What a reader made of an input: "read", "refused", or what went wrong.
constexpr std::string_view kRead = "read";
constexpr std::string_view kRefused = "refused";

struct Target {
  std::string name;
  // Read the text or the value.
  std::function<std::string(std::string_view)> text;
  std::function<std::string(const Json&)> value;
  std::vector<std::string> examples;
};

template <class T>
std::string text_round_trip(std::string_view input) {
  const auto first = rec::read_text<T>(input);
  if (!first.has_value()) return std::string(kRefused);
  const std::string written = rec::write_text(*first);
  const auto again = rec::read_text<T>(written);
  if (!again.has_value()) return "written text does not read: " + written + ": " + again.error().message;
  if (rec::write_text(*again) != written) return "written text changes on a second trip: " + written;
  return std::string(kRead);
}

template <class T>
std::string value_round_trip(const Json& input) {
  const auto first = rec::read_json<T>(input);
  if (!first.has_value()) return std::string(kRefused);
  const Json written = rec::write_json(*first);
  const auto again = rec::read_json<T>(written);
  if (!again.has_value()) return "written value does not read: " + again.error().message;
  if (common::json::to_text(rec::write_json(*again)) != common::json::to_text(written))
    return "written value changes on a second trip";
  return std::string(kRead);
}

template <class T>
Target target(std::string name, std::vector<std::string> examples) {
  return {std::move(name), &text_round_trip<T>, &value_round_trip<T>, std::move(examples)};
}

// The targets, in three parts (fuzz_targets_1.cpp to fuzz_targets_3.cpp).
std::vector<Target> targets_part_1();
std::vector<Target> targets_part_2();
std::vector<Target> targets_part_3();

}  // namespace mirbex::api_types::fuzz
