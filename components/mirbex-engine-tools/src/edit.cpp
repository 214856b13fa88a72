#include "file_io.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

namespace {

// Non-overlapping occurrences, each search going on after the previous match;
// an empty needle matches at every character boundary.
std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  if (needle.empty()) {
    for (std::size_t i = 0; i < text.size(); i += common::text::decode_utf8(text, i).length) out.push_back(i);
    out.push_back(text.size());
    return out;
  }
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    out.push_back(pos);
  }
  return out;
}

}  // namespace

std::string EditTool::description() const {
  return args::lines(
      {"Performs exact string replacements in files.", "",
       "Usage:", "- You must use the Read tool first before editing a file.",
       "- The old_string must be unique in the file. If multiple matches exist, the edit will fail. Provide "
       "more "
       "surrounding context to make it unique, or use replace_all to change every occurrence.",
       "- Use replace_all for renaming variables or replacing all instances of a string.",
       "- Prefer Edit over Write for modifying existing files \u2014 Edit only sends the diff.",
       "- When matching text from Read output, preserve the exact indentation (tabs/spaces)."});
}

Json EditTool::input_schema() const {
  return args::object_schema({{"file_path", "string", "The absolute path to the file to modify"},
                              {"old_string", "string", "The text to replace"},
                              {"new_string", "string", "The replacement text"},
                              {"replace_all", "boolean", "Replace all occurrences (default false)"}},
                             {"file_path", "old_string", "new_string"});
}

std::string EditTool::describe(const Json& input) const {
  return "Edit " + args::text_or(input, "file_path", "unknown");
}

ToolOutput EditTool::run(const Json& input) const {
  const std::string* file_path = args::string_arg(input, "file_path");
  if (file_path == nullptr) return ToolOutput::failure(args::missing("file_path"));
  const std::string* old_string = args::string_arg(input, "old_string");
  if (old_string == nullptr) return ToolOutput::failure(args::missing("old_string"));
  const std::string* new_string = args::string_arg(input, "new_string");
  if (new_string == nullptr) return ToolOutput::failure(args::missing("new_string"));
  const bool replace_all = args::flag_arg(input, "replace_all");
  const std::filesystem::path path = args::resolve(cwd_, *file_path);

  if (cache_) {
    std::lock_guard lock(cache_->mutex);
    const auto entry = cache_->cache.get(path);
    if (!entry.has_value()) {
      return ToolOutput::failure(
          "You must Read " + *file_path +
          " before editing. Use the Read tool first so the file content is loaded into "
          "context.");
    }
    const auto mtime = file_mtime_ms(path);
    if (mtime.has_value() && *mtime != entry->mtime_ms) {
      return ToolOutput::failure(
          "File " + *file_path +
          " has been modified externally since last read. Read the file again to see the "
          "current content before editing.");
    }
  }

  auto text = file_io::read_whole(path);
  if (!text.has_value()) {
    return ToolOutput::failure("Failed to read file " + *file_path + ": " +
                               args::os_error_text(text.error()));
  }
  if (!common::text::is_valid_utf8(*text)) {
    return ToolOutput::failure("Failed to read file " + *file_path + ": stream did not contain valid UTF-8");
  }
  const auto found = find_occurrences(*text, *old_string);
  if (found.empty()) return ToolOutput::failure("old_string not found in file");
  if (found.size() > 1 && !replace_all) {
    return ToolOutput::failure("Multiple matches found (" + std::to_string(found.size()) +
                               "). Use replace_all or provide more context.");
  }
  std::string updated;
  updated.reserve(text->size() + found.size() * new_string->size());
  std::size_t copied = 0;
  for (const std::size_t pos : found) {
    updated.append(*text, copied, pos - copied);
    updated.append(*new_string);
    copied = pos + old_string->size();
  }
  updated.append(*text, copied);

  // The file the path names (through links) gets the new text and stays the
  // same file: its other hard links, owner and mode are kept.
  if (auto written = file_io::replace_content(path, updated); !written.has_value()) {
    return ToolOutput::failure("Failed to write file: " + args::os_error_text(written.error()));
  }
  update_cache_after_write(cache_, path, updated);
  return ToolOutput::success("Edited " + *file_path + ": replaced " + std::to_string(found.size()) +
                             " occurrence(s)");
}

}  // namespace mirbex::engine_tools
