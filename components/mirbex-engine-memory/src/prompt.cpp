/*
 * Builds the memory section of the system prompt from fixed guidance and the index file on disk.
 * The file is read afresh on each call, passed through truncate_index, and placed last, after the
 * guidance. A missing, unreadable or blank index yields a placeholder sentence instead of an
 * error.
 */
#include "mirbex/engine_memory/prompt.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_memory/index.hpp"

namespace mirbex::engine_memory {

namespace {

constexpr std::string_view kMemoryGuidance =
    "You should build up this memory system over time so that future conversations can have a complete "
    "picture of "
    "who the user is, how they'd like to collaborate with you, what behaviors to avoid or repeat, and the "
    "context "
    "behind the work the user gives you.\n"
    "\n"
    "If the user explicitly asks you to remember something, save it immediately. If they ask you to forget "
    "something, find and remove the relevant entry.\n"
    "\n"
    "Memory types: user, feedback, project, reference. Each memory is a Markdown file with YAML frontmatter "
    "(name, "
    "description, type). MEMORY.md is the index — one line per entry, never write content directly into it.\n"
    "\n"
    "Before saving, read existing memories to avoid duplicates. Verify file/function names from memory still "
    "exist "
    "before recommending them.";

std::string memory_index_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  // For an empty file this inserts nothing and sets failbit on s, not on in; str() still gives an
  // empty string.
  s << in.rdbuf();
  return in.bad() ? std::string() : std::move(s).str();
}

}  // namespace

std::string build_memory_prompt_minimal(const std::filesystem::path& memory_dir) {
  const std::string index = memory_index_text(memory_dir / "MEMORY.md");
  // Blank text is caught here because truncate_index would return empty content and leave the
  // section without a body.
  const std::string shown =
      common::trim_white_space(index).empty()
          ? std::string(
                "Your MEMORY.md is currently empty. When you save new memories, they will appear here.")
          : truncate_index(index).content;
  // The prompt asserts that the folder exists, yet nothing here checks or creates it, so the
  // caller must ensure that beforehand. Guidance and index are passed as arguments, so braces
  // inside them are not read as format fields.
  return fmt::format(
      "# auto memory\n\nYou have a persistent, file-based memory system at `{}`. This directory already "
      "exists — "
      "write to it directly with the Write tool (do not run mkdir or check for its existence).\n\n{}\n\n"
      "## MEMORY.md\n\n{}",
      memory_dir.string(), kMemoryGuidance, shown);
}

}  // namespace mirbex::engine_memory
