/*
 * Turns permission requests from two sources, ACP agents and the built-in one, into a common
 * PendingTool, and keeps them per conversation until they are decided, withdrawn or forgotten. A
 * request enters through register_replacing, waits in its conversation's pending list, and on
 * leaving by a decision or withdrawal goes to the ended map with its resolution and options, so a
 * late second answer learns the outcome. The registry's public methods hold one mutex for their
 * access to the slots. Turn starts raise a generation that dates the ended entries, and turn ends
 * stamp the time from which idle slots age until a sweep drops them.
 */
#include "mirbex/conversation/approvals.hpp"

#include <algorithm>

#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/remote_id.hpp"

namespace mirbex::conversation {

namespace acp = ai_agent::protocol::events;

namespace {

// Presence is compared first, so both values exist when they are dereferenced; two absent inputs
// count as equal.
bool same_optional_json(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || common::json::same_value(*a, *b);
}

// A non-object, a missing member and a member of another type all give nullopt, so callers can
// read agent-supplied JSON without a type error being thrown.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Leaves out created_at on purpose of the registry: the same request sent again with a later
// timestamp still matches and is skipped as a repeat. A new field of PendingTool that changes what
// is being approved must be added here, or a changed request would pass for the old one.
bool same_request(const PendingTool& a, const PendingTool& b) {
  return a.conversation_id == b.conversation_id && a.key == b.key && a.call_id == b.call_id && a.id == b.id &&
         a.title == b.title && a.description == b.description && a.kind == b.kind &&
         a.from_acp == b.from_acp && a.action == b.action && a.workspace == b.workspace &&
         a.category == b.category && same_optional_json(a.raw_input, b.raw_input) && a.options == b.options &&
         a.files == b.files;
}

bool PendingTool::operator==(const PendingTool& other) const {
  return created_at == other.created_at && same_request(*this, other);
}

// The key is the remote-safe form of the call id and is what the registry looks up; call_id and id
// keep the agent's own text.
PendingTool pending_from_acp(std::string_view conversation_id, const acp::AcpPermissionRequestData& request,
                             std::int64_t created_at) {
  const auto& call = request.tool_call;
  PendingTool tool;
  tool.conversation_id = std::string(conversation_id);
  tool.key = common::remote_safe_id(call.tool_call_id);
  tool.call_id = call.tool_call_id;
  tool.id = call.tool_call_id;
  // An absent and an empty title both fall back to "tool", so the title is never empty.
  tool.title = call.title.has_value() && !call.title->empty() ? *call.title : std::string("tool");
  if (call.raw_input.has_value()) {
    tool.description = string_member(*call.raw_input, "description").value_or("");
  }
  tool.raw_input = call.raw_input;
  tool.kind = "other";
  if (call.kind.has_value()) {
    switch (*call.kind) {
      case acp::AcpToolCallKind::Read:
        tool.kind = "read";
        break;
      case acp::AcpToolCallKind::Edit:
        tool.kind = "edit";
        break;
      case acp::AcpToolCallKind::Execute:
        // The Execute value alone does not settle the kind: with kind_is_execute false the request
        // is shown as "other".
        tool.kind = call.kind_is_execute ? "execute" : "other";
        break;
    }
  }
  for (const auto& option : request.options) {
    ToolOption::Kind kind{};
    switch (option.kind) {
      case acp::AcpPermissionOptionKind::AllowOnce:
        kind = ToolOption::Kind::AllowOnce;
        break;
      case acp::AcpPermissionOptionKind::AllowAlways:
        kind = ToolOption::Kind::AllowAlways;
        break;
      case acp::AcpPermissionOptionKind::RejectOnce:
        kind = ToolOption::Kind::RejectOnce;
        break;
      case acp::AcpPermissionOptionKind::RejectAlways:
        kind = ToolOption::Kind::RejectAlways;
        break;
      case acp::AcpPermissionOptionKind::Other:
        // Continues the loop over the options, not the switch, so an option of this kind is
        // dropped and never reaches the push below.
        continue;
    }
    tool.options.push_back(ToolOption{option.option_id, kind});
  }
  if (call.content.has_value()) {
    for (const auto& item : *call.content) {
      // Only diffs become file changes; other content items are passed over.
      if (const auto* diff = std::get_if<acp::AcpToolCallDiff>(&item)) {
        tool.files.push_back(FileChange{diff->path, diff->new_text, diff->old_text});
      }
    }
  }
  tool.created_at = created_at;
  tool.from_acp = true;
  return tool;
}

PendingTool pending_from_builtin(std::string_view conversation_id, const common::Confirmation& confirmation,
                                 std::optional<Json> raw_input, std::optional<std::string> workspace,
                                 std::int64_t created_at) {
  PendingTool tool;
  tool.conversation_id = std::string(conversation_id);
  tool.key = common::remote_safe_id(confirmation.call_id);
  tool.call_id = confirmation.call_id;
  tool.id = confirmation.id;
  // A title that is present wins even when empty: title "" with action "Edit" gives "tool", while
  // no title with action "Edit" gives "Edit".
  const std::optional<std::string>& named =
      confirmation.title.has_value() ? confirmation.title : confirmation.action;
  tool.title = named.has_value() && !named->empty() ? *named : std::string("tool");
  tool.description = confirmation.description;
  tool.action = confirmation.action;
  tool.kind = "other";
  const std::string command_type = confirmation.command_type.value_or("");
  if (command_type == "info") {
    tool.kind = "read";
    tool.category = "info";
  } else if (command_type == "edit") {
    tool.kind = "edit";
    tool.category = "edit";
  } else if (command_type == "exec") {
    tool.kind = "execute";
    tool.category = "exec";
  } else if (command_type == "mcp") {
    // The kind stays "other" here; only the category tells such a request from one of an unknown
    // command type.
    tool.category = "mcp";
  }
  // Values that are not strings, or not one of these three, are left out, so the list can be
  // shorter than the confirmation's, or empty.
  for (const auto& option : confirmation.options) {
    if (!option.value.is_string()) continue;
    const auto& value = option.value.get_ref<const std::string&>();
    if (value == "proceed_once") {
      tool.options.push_back(ToolOption{value, ToolOption::Kind::AllowOnce});
    } else if (value == "proceed_always") {
      tool.options.push_back(ToolOption{value, ToolOption::Kind::AllowAlways});
    } else if (value == "cancel") {
      tool.options.push_back(ToolOption{value, ToolOption::Kind::RejectOnce});
    }
  }
  // File changes are rebuilt from the tool's input and only when every needed member is a string.
  // An "Edit" with file_path and new_string but no old_string yields no file; a "Write" carries no
  // old text, as its input holds only the new content.
  if (command_type == "edit" && confirmation.action.has_value() && raw_input.has_value()) {
    const Json& input = *raw_input;
    const auto path = string_member(input, "file_path");
    if (*confirmation.action == "Edit") {
      const auto old_text = string_member(input, "old_string");
      const auto new_text = string_member(input, "new_string");
      if (path && old_text && new_text) tool.files.push_back(FileChange{*path, *new_text, *old_text});
    } else if (*confirmation.action == "Write") {
      const auto content = string_member(input, "content");
      if (path && content) tool.files.push_back(FileChange{*path, *content, std::nullopt});
    }
  }
  // Moved last, because the block above still reads the input through a reference.
  tool.raw_input = std::move(raw_input);
  tool.workspace = std::move(workspace);
  tool.created_at = created_at;
  tool.from_acp = false;
  return tool;
}

// ---- the registry -----------------------------------------------------------

void ApprovalRegistry::Slots::end(const std::string& key, ToolResolution resolution,
                                  std::vector<ToolOption> options) {
  // Overwrites any earlier entry of the key, options included, and dates it with the current
  // generation.
  ended.insert_or_assign(key, Ended{std::move(resolution), generation, std::move(options)});
}

// Unlike end, this takes no options: a key not seen before gets an entry with an empty list, which
// ended_options reports as nullopt.
void ApprovalRegistry::Slots::restate(const std::string& key, ToolResolution resolution) {
  auto& entry = ended[key];  // the options known for the key stay
  entry.resolution = std::move(resolution);
  entry.generation = generation;
}

std::optional<ToolResolution> ApprovalRegistry::Slots::resolution(const std::string& key) const {
  const auto it = ended.find(key);
  if (it == ended.end()) return std::nullopt;
  return it->second.resolution;
}

std::vector<PendingTool>::iterator ApprovalRegistry::Slots::find(std::string_view key) {
  return std::find_if(pending.begin(), pending.end(), [&](const PendingTool& t) { return t.key == key; });
}

// Takes no lock and creates nothing. The caller must hold mutex_ for as long as it uses the
// pointer, since a sweep or forget may erase the slots behind it.
ApprovalRegistry::Slots* ApprovalRegistry::slots_of(std::string_view conversation_id) {
  const auto it = slots_.find(std::string(conversation_id));
  return it == slots_.end() ? nullptr : &it->second;
}

const ApprovalRegistry::Slots* ApprovalRegistry::slots_of(std::string_view conversation_id) const {
  const auto it = slots_.find(std::string(conversation_id));
  return it == slots_.end() ? nullptr : &it->second;
}

// Runs under the caller's lock. Slots go only when a turn end is stamped, nothing is pending and
// the age exceeds kSweepAfterMs; an age of exactly that limit is kept.
void ApprovalRegistry::sweep(std::int64_t now) {
  std::erase_if(slots_, [&](const auto& entry) {
    const Slots& s = entry.second;
    if (!s.turn_ended_at.has_value() || !s.pending.empty()) return false;
    // Saturating: a clock that went back never sweeps.
    const std::int64_t age = now > *s.turn_ended_at ? now - *s.turn_ended_at : 0;
    return age > kSweepAfterMs;
  });
}

Registration ApprovalRegistry::register_replacing(PendingTool tool, bool force) {
  std::lock_guard lock(mutex_);
  // Must come before the slots are looked up: it may erase this very conversation's slots, which
  // would leave the reference below dangling.
  sweep(tool.created_at);
  Slots& s = slots_[tool.conversation_id];
  const auto it = s.find(tool.key);
  if (it != s.pending.end()) {
    // A repeat changes nothing, so the first created_at stays.
    if (same_request(*it, tool)) return {Registration::Kind::Skipped, std::nullopt};
    s.turn_ended_at.reset();
    // Replaces in place, so the request keeps its position in the list, and the caller gets the
    // old one back.
    PendingTool previous = std::exchange(*it, std::move(tool));
    return {Registration::Kind::Replaced, std::move(previous)};
  }
  // An ended key is not asked again unless the caller forces it or the key was set aside. This
  // stops a late repeat of a decided request from reopening it.
  if (!force && s.ended.contains(tool.key) && !s.set_aside.contains(tool.key)) {
    return {Registration::Kind::Skipped, std::nullopt};
  }
  // A newly pending request makes the conversation live again; without the reset, its slots could
  // be swept as soon as the request is decided, by the age of an earlier turn's end.
  s.turn_ended_at.reset();
  s.ended.erase(tool.key);
  s.set_aside.erase(tool.key);
  s.pending.push_back(std::move(tool));
  return {Registration::Kind::Registered, std::nullopt};
}

bool ApprovalRegistry::is_pending(std::string_view conversation_id, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Slots* s = slots_of(conversation_id);
  return s != nullptr && std::any_of(s->pending.begin(), s->pending.end(),
                                     [&](const PendingTool& t) { return t.key == key; });
}

std::vector<PendingTool> ApprovalRegistry::pending(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  const Slots* s = slots_of(conversation_id);
  return s != nullptr ? s->pending : std::vector<PendingTool>{};
}

// Copies under the lock and sorts after releasing it. Oldest come first; equal times are ordered
// by key, so the result does not hinge on the order of insertion within a conversation.
std::vector<PendingTool> ApprovalRegistry::all_pending() const {
  std::vector<PendingTool> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, s] : slots_) out.insert(out.end(), s.pending.begin(), s.pending.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const PendingTool& a, const PendingTool& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.key < b.key;
  });
  return out;
}

// Conversations with nothing pending are absent from the map rather than listed with zero.
std::map<std::string, std::uint64_t> ApprovalRegistry::pending_counts(
    const std::vector<std::string>& conversation_ids) const {
  std::map<std::string, std::uint64_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& id : conversation_ids) {
    const Slots* s = slots_of(id);
    if (s != nullptr && !s->pending.empty()) out[id] = s->pending.size();
  }
  return out;
}

// Pending is checked before ended because a key can be in both: settle_as and set_aside may
// restate a key whose request still waits.
Taken ApprovalRegistry::peek(std::string_view conversation_id, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Slots* s = slots_of(conversation_id);
  if (s == nullptr) return Taken::missing();
  for (const auto& t : s->pending) {
    if (t.key == key) return Taken::pending(t);
  }
  if (auto r = s->resolution(std::string(key))) return Taken::resolved(std::move(*r));
  return Taken::missing();
}

Taken ApprovalRegistry::peek_unless_set_aside(std::string_view conversation_id, std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Slots* s = slots_of(conversation_id);
  if (s == nullptr) return Taken::missing();
  for (const auto& t : s->pending) {
    if (t.key == key) return Taken::pending(t);
  }
  const std::string k(key);
  const auto it = s->ended.find(k);
  // Besides keys set aside, outcomes of earlier turns are hidden. An entry ended in generation 3
  // is found until turn_started raises the count to 4; from then on this answers missing, while
  // peek still returns the resolution.
  if (it == s->ended.end() || s->set_aside.contains(k) || it->second.generation < s->generation) {
    return Taken::missing();
  }
  return Taken::resolved(it->second.resolution);
}

// Finding, removing and recording happen under one lock, so of two racing answers exactly one gets
// the pending request; the other gets the resolution the first one recorded.
Taken ApprovalRegistry::take(std::string_view conversation_id, std::string_view key,
                             ToolResolution resolution) {
  std::lock_guard lock(mutex_);
  Slots* s = slots_of(conversation_id);
  if (s == nullptr) return Taken::missing();
  const auto it = s->find(key);
  if (it != s->pending.end()) {
    PendingTool tool = std::move(*it);
    s->pending.erase(it);
    s->end(tool.key, std::move(resolution), tool.options);
    return Taken::pending(std::move(tool));
  }
  if (auto r = s->resolution(std::string(key))) return Taken::resolved(std::move(*r));
  return Taken::missing();
}

Taken ApprovalRegistry::take_as_seen(std::string_view conversation_id, const PendingTool& seen,
                                     ToolResolution resolution) {
  std::lock_guard lock(mutex_);
  Slots* s = slots_of(conversation_id);
  if (s == nullptr) return Taken::missing();
  const auto it = s->find(seen.key);
  if (it != s->pending.end()) {
    // The key now belongs to a different request than the one the caller saw. The answer is not
    // applied to it: the newer request stays pending and the caller is told the seen one was
    // cancelled.
    if (!same_request(*it, seen)) return Taken::resolved(ToolResolution::system_cancellation(resolution.at));
    PendingTool tool = std::move(*it);
    s->pending.erase(it);
    s->end(tool.key, std::move(resolution), tool.options);
    return Taken::pending(std::move(tool));
  }
  if (auto r = s->resolution(seen.key)) return Taken::resolved(std::move(*r));
  return Taken::missing();
}

// Records a decision whether or not the request is still pending, creating the slots if needed.
// The result is the request removed from the pending list, or nullopt if none waited.
std::optional<PendingTool> ApprovalRegistry::record_decided(std::string_view conversation_id,
                                                            std::string_view key, ToolResolution resolution) {
  std::lock_guard lock(mutex_);
  auto [it, created] = slots_.try_emplace(std::string(conversation_id));
  Slots& s = it->second;
  // Slots made only for this record have no turn end to wait for; without a stamp the sweep would
  // pass over them until some later turn ended.
  if (created) s.turn_ended_at = resolution.at;
  std::optional<PendingTool> removed;
  std::vector<ToolOption> options;
  const auto found = s.find(key);
  if (found != s.pending.end()) {
    removed = std::move(*found);
    s.pending.erase(found);
    options = removed->options;
  } else if (const auto e = s.ended.find(std::string(key)); e != s.ended.end()) {
    // Carries the known options over, since end below would otherwise replace them with an empty
    // list.
    options = e->second.options;
  }
  const std::string k(key);
  s.end(k, std::move(resolution), std::move(options));
  s.set_aside.erase(k);
  return removed;
}

void ApprovalRegistry::settle_as(std::string_view conversation_id, std::string_view key,
                                 ToolResolution resolution) {
  std::lock_guard lock(mutex_);
  if (Slots* s = slots_of(conversation_id)) s->restate(std::string(key), std::move(resolution));
}

void ApprovalRegistry::set_aside(std::string_view conversation_id, std::string_view key,
                                 ToolResolution resolution) {
  std::lock_guard lock(mutex_);
  Slots* s = slots_of(conversation_id);
  if (s == nullptr) return;
  const std::string k(key);
  s->restate(k, std::move(resolution));
  // Only a key that is not pending is marked, so a waiting request is never set aside. The mark
  // lets register_replacing accept the key again without force.
  if (s->find(key) == s->pending.end()) s->set_aside.insert(k);
}

std::optional<PendingTool> ApprovalRegistry::withdraw(std::string_view conversation_id, std::string_view key,
                                                      std::int64_t now) {
  std::lock_guard lock(mutex_);
  Slots* s = slots_of(conversation_id);
  if (s == nullptr) return std::nullopt;
  const auto it = s->find(key);
  if (it == s->pending.end()) return std::nullopt;
  PendingTool tool = std::move(*it);
  s->pending.erase(it);
  s->end(tool.key, ToolResolution::system_cancellation(now), tool.options);
  return tool;
}

std::vector<PendingTool> ApprovalRegistry::withdraw_all(std::string_view conversation_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Slots* s = slots_of(conversation_id);
  if (s == nullptr) return {};
  std::vector<PendingTool> out = std::move(s->pending);
  // A moved-from vector is valid but its content is unspecified; clearing it makes sure nothing
  // stays pending.
  s->pending.clear();
  for (const auto& tool : out) s->end(tool.key, ToolResolution::system_cancellation(now), tool.options);
  // Dropping the marks means that keys set aside earlier again count as ended, and an unforced
  // registration of them is skipped.
  s->set_aside.clear();
  return out;
}

// Entries are not touched; raising the generation is enough to make the earlier ones old to
// peek_unless_set_aside.
void ApprovalRegistry::turn_started(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  if (Slots* s = slots_of(conversation_id)) ++s->generation;
}

void ApprovalRegistry::turn_ended(std::string_view conversation_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Stamped before the sweep, so this conversation is measured from now and not from the end of an
  // earlier turn. Requests still pending stay until they are decided or withdrawn.
  if (Slots* s = slots_of(conversation_id)) s->turn_ended_at = now;
  sweep(now);
}

// Drops pending requests without recording an outcome for them; callers that need the list must
// withdraw first.
void ApprovalRegistry::forget(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  slots_.erase(std::string(conversation_id));
}

std::optional<std::vector<ToolOption>> ApprovalRegistry::ended_options(std::string_view conversation_id,
                                                                       std::string_view key) const {
  std::lock_guard lock(mutex_);
  const Slots* s = slots_of(conversation_id);
  if (s == nullptr) return std::nullopt;
  const auto it = s->ended.find(std::string(key));
  if (it == s->ended.end() || it->second.options.empty()) return std::nullopt;
  return it->second.options;
}

}  // namespace mirbex::conversation
