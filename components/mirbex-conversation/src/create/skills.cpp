/*
 * Computes a conversation's starting skills from the request keys in its extra, the assistant
 * snapshot and the auto-injected names, and can store such a list in the extra.
 */
#include <set>

#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::conversation::create {

namespace {

// An empty array passes, so it counts as a given value in take_string_array.
bool is_string_array(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

// Returns the first well-formed array and erases what it reads. With "enabled_skills" as second
// key, a first value of 5 is erased and the second is tried; a first value of ["a"] ends the
// search and leaves the second key in place.
std::vector<std::string> take_string_array(Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (const auto key : keys) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    Json value = std::move(*it);
    object.erase(it);
    if (is_string_array(value)) return value.get<std::vector<std::string>>();
  }
  return {};
}

// Exclusions apply only to auto-injected names. Auto a, b with enabled b, c and excluded b gives
// a, b, c, since enabling puts b back. The sets make the result sorted and free of duplicates.
std::vector<std::string> compute_initial_skills(const std::vector<std::string>& auto_inject,
                                                const std::vector<std::string>& enabled,
                                                const std::vector<std::string>& excluded) {
  const std::set<std::string, std::less<>> excluded_set(excluded.begin(), excluded.end());
  std::set<std::string, std::less<>> out;
  for (const auto& name : auto_inject) {
    if (!excluded_set.contains(name)) out.insert(name);
  }
  out.insert(enabled.begin(), enabled.end());
  return {out.begin(), out.end()};
}

void freeze_skills(Json& extra, std::vector<std::string> skills) {
  if (!extra.is_object()) return;
  extra["skills"] = Json(std::move(skills));
}

boost::asio::awaitable<std::vector<std::string>> initial_skills(
    const ConversationService& service, Json& extra, const std::optional<AssistantSnapshot>& snapshot) {
  std::vector<std::string> enabled;
  std::vector<std::string> excluded;
  // For an extra that is not an object the snapshot's lists are not used either, leaving only the
  // auto-injected names.
  if (extra.is_object()) {
    enabled = take_string_array(extra, {"preset_enabled_skills", "enabled_skills"});
    excluded = take_string_array(extra, {"exclude_auto_inject_skills", "exclude_builtin_skills"});
    if (snapshot) {
      enabled = union_preserving_order(snapshot->resolved_defaults.skill_ids, std::move(enabled));
      excluded =
          union_preserving_order(snapshot->resolved_defaults.disabled_builtin_skill_ids, std::move(excluded));
    }
    extra.erase("loaded_skills");
  }
  std::vector<std::string> auto_inject;
  // Without a resolver nothing is auto-injected and only enabled skills remain.
  if (const auto& resolver = service.skill_resolver()) auto_inject = co_await resolver->auto_inject_names();
  co_return compute_initial_skills(auto_inject, enabled, excluded);
}

}  // namespace mirbex::conversation::create
