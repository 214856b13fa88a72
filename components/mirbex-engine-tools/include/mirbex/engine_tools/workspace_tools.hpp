#pragma once
// Glob, Grep and ExecCommand: the tools that work below the agent's working
// directory, against which their relative paths are resolved.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_tools {

class WorkspaceToolBase : public Tool {
 public:
  explicit WorkspaceToolBase(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}
  const std::filesystem::path& cwd() const { return cwd_; }

 protected:
  std::filesystem::path cwd_;
};

// One bounded scan: the matches (modification time in ms, path text), newest
// first, and whether the entry or time budget stopped it.
struct ScanOutcome {
  std::vector<std::pair<std::uint64_t, std::string>> matches;
  bool budget_hit = false;
};

// Walks `root` depth first without following links, never entering the
// bulky folders (".git", "node_modules", ...). A relative `pattern` is
// matched against paths relative to the root (so the root's own characters
// are taken literally); one beginning with "/" against full paths.
std::expected<ScanOutcome, std::string> scan_bounded(const std::string& pattern,
                                                     const std::filesystem::path& root,
                                                     std::size_t result_limit, std::uint64_t entry_budget,
                                                     std::chrono::milliseconds time_budget);

class GlobTool final : public WorkspaceToolBase {
 public:
  using WorkspaceToolBase::WorkspaceToolBase;
  std::string name() const override { return "Glob"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return true; }
  boost::asio::awaitable<ToolOutput> execute(Json input) const override;
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const Json& input) const override;
};

class GrepTool final : public WorkspaceToolBase {
 public:
  using WorkspaceToolBase::WorkspaceToolBase;
  std::string name() const override { return "Grep"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return true; }
  boost::asio::awaitable<ToolOutput> execute(Json input) const override;
  std::size_t max_result_size() const override { return 20000; }
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const Json& input) const override;

  // The programs tried in order (tests point them elsewhere).
  std::string rg_program = "rg";
  std::string grep_program = "grep";
};

class ExecCommandTool final : public WorkspaceToolBase {
 public:
  using WorkspaceToolBase::WorkspaceToolBase;
  std::string name() const override { return "ExecCommand"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return false; }
  boost::asio::awaitable<ToolOutput> execute(Json input) const override;
  ToolCategory category() const override { return ToolCategory::Exec; }
  std::string describe(const Json& input) const override;
};

// Finds deferred tools by name or description and returns their full
// definitions. Holds a copy of the definitions registered before it.
class ToolSearchTool final : public Tool {
 public:
  explicit ToolSearchTool(std::vector<engine_types::ToolDef> defs) : defs_(std::move(defs)) {}
  std::string name() const override { return "ToolSearch"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return true; }
  boost::asio::awaitable<ToolOutput> execute(Json input) const override;
  ToolCategory category() const override { return ToolCategory::Info; }

  ToolOutput run(const Json& input) const;

 private:
  std::vector<engine_types::ToolDef> defs_;
};

}  // namespace mirbex::engine_tools
