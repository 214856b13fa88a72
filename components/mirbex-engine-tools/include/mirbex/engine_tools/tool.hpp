#pragma once
// The interface every engine tool implements, the per-agent registry of
// tools, and the helpers the tools share.
//
// A tool never fails by error code: a refusal, a bad argument or a failure of
// the operating system comes back as a `ToolOutput` with `is_error` set and an
// English sentence in `content`. Tool objects are shared and may run several
// calls at once; whatever they share mutably sits behind its own lock.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_config/hooks.hpp"
#include "mirbex/engine_protocol/tool_approval.hpp"
#include "mirbex/engine_types/skill_types.hpp"
#include "mirbex/engine_types/tool.hpp"

namespace mirbex::engine_tools {

using engine_protocol::ToolCategory;

struct ToolOutput {
  std::string content;
  bool is_error = false;

  static ToolOutput success(std::string content) { return {std::move(content), false}; }
  static ToolOutput failure(std::string content) { return {std::move(content), true}; }
  bool operator==(const ToolOutput&) const = default;
};

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // A fresh JSON Schema object on each call.
  virtual Json input_schema() const = 0;
  virtual bool is_concurrency_safe(const Json& input) const = 0;
  virtual boost::asio::awaitable<ToolOutput> execute(Json input) const = 0;
  virtual std::optional<engine_types::ContextModifier> context_modifier_for(const Json& input) const;
  virtual std::optional<engine_config::HooksConfig> skill_hooks_for(const Json& input) const;
  // Bytes above which the engine shortens one call's output.
  virtual std::size_t max_result_size() const { return 50000; }
  virtual ToolCategory category() const = 0;
  virtual bool runs_commands(const Json& input) const;
  // True when the call's context modifier grants a non-empty list of tools.
  virtual bool grants_tools(const Json& input) const;
  virtual bool is_deferred() const { return false; }
  // The name, ": " and the input as compact JSON.
  virtual std::string describe(const Json& input) const;
};

// The tools of one agent in registration order. Filled while the agent is
// built, read-only afterwards. A second tool under a taken name is listed but
// never found by `get`.
class ToolRegistry {
 public:
  void register_tool(std::shared_ptr<Tool> tool);
  // The first tool of exactly that name (case-sensitive).
  std::shared_ptr<Tool> get(std::string_view name) const;
  std::vector<std::string> tool_names() const;
  std::vector<engine_types::ToolDef> to_tool_defs() const;
  std::size_t size() const { return tools_.size(); }
  // Changes with every registration and differs between registries with
  // different contents (0 while empty), so that what is derived from the
  // tools can be kept while it stays the same.
  std::uint64_t generation() const { return generation_; }
  // What a call of a tool the registry lacks is told besides (the tools
  // that could not be had, and why); empty by default.
  void set_missing_note(std::string note) { missing_note_ = std::move(note); }
  const std::string& missing_note() const { return missing_note_; }

 private:
  std::vector<std::shared_ptr<Tool>> tools_;
  std::uint64_t generation_ = 0;
  std::string missing_note_;
};

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);

// The input as compact JSON with sorted keys ("" when it cannot be written).
std::string compact_input_text(const Json& input);

}  // namespace mirbex::engine_tools
