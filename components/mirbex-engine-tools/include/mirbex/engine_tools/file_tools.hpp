#pragma once
// Read, Write and Edit: the tools that read and change one file. They share
// the agent's file-state cache when one is given (without it, Read always
// returns the content, Edit edits without the read-first rule and nothing is
// recorded). A relative `file_path` is resolved against the agent's working
// directory.

#include <filesystem>

#include "mirbex/engine_tools/file_cache.hpp"
#include "mirbex/engine_tools/tool.hpp"

namespace mirbex::engine_tools {

// The notice that answers a repeated identical read of an unchanged file.
extern const char* const kFileUnchangedNotice;

class FileToolBase : public Tool {
 public:
  explicit FileToolBase(FileCacheHandle cache = nullptr, std::filesystem::path cwd = {})
      : cache_(std::move(cache)), cwd_(std::move(cwd)) {}
  // Runs `run` on a blocking thread.
  boost::asio::awaitable<ToolOutput> execute(Json input) const override;
  // The call itself.
  virtual ToolOutput run(const Json& input) const = 0;

 protected:
  FileCacheHandle cache_;
  std::filesystem::path cwd_;
};

class ReadTool final : public FileToolBase {
 public:
  using FileToolBase::FileToolBase;
  std::string name() const override { return "Read"; }
  std::string description() const override;
  Json input_schema() const override;
  bool is_concurrency_safe(const Json&) const override { return true; }
  std::size_t max_result_size() const override { return 100000; }
  ToolCategory category() const override { return ToolCategory::Info; }
  std::string describe(const Json& input) const override;
  ToolOutput run(const Json& input) const override;
};

// Write and Edit: edit calls, run one at a time.
class FileChangeToolBase : public FileToolBase {
 public:
  using FileToolBase::FileToolBase;
  bool is_concurrency_safe(const Json&) const override { return false; }
  std::size_t max_result_size() const override { return 10000; }
  ToolCategory category() const override { return ToolCategory::Edit; }
};

class WriteTool final : public FileChangeToolBase {
 public:
  using FileChangeToolBase::FileChangeToolBase;
  std::string name() const override { return "Write"; }
  std::string description() const override;
  Json input_schema() const override;
  std::string describe(const Json& input) const override;
  ToolOutput run(const Json& input) const override;
};

class EditTool final : public FileChangeToolBase {
 public:
  using FileChangeToolBase::FileChangeToolBase;
  std::string name() const override { return "Edit"; }
  std::string description() const override;
  Json input_schema() const override;
  std::string describe(const Json& input) const override;
  ToolOutput run(const Json& input) const override;
};

}  // namespace mirbex::engine_tools
