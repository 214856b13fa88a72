/*
 * Writes a whole file for a tool call. run checks the arguments, creates missing parent folders,
 * writes the content to a temporary file and renames that over the path, so the old content is
 * replaced in one step. If the rename fails it writes to the path directly. The cache is updated
 * only after one of the two ways has succeeded.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "file_io.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

namespace {

// A last line without a line feed counts too: "a\nb\n" gives 2, "x" gives 1 and "" gives 0.
std::size_t count_written_lines(std::string_view content) {
  const auto feeds = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  return feeds + (!content.empty() && content.back() != '\n' ? 1 : 0);
}

}  // namespace

std::string WriteTool::description() const {
  return args::lines(
      {"Writes content to a file, creating parent directories if needed.", "",
       "Usage:", "- This tool overwrites the existing file completely (not append).",
       "- If the file already exists, you must use Read first to see its current content.",
       "- Prefer Edit over Write for modifying existing files \u2014 Edit only sends the diff.",
       "- Use Write only for creating new files or complete rewrites."});
}

Json WriteTool::input_schema() const {
  return args::object_schema({{"file_path", "string", "The absolute path to the file to write"},
                              {"content", "string", "The content to write to the file"}},
                             {"file_path", "content"});
}

std::string WriteTool::describe(const Json& input) const {
  return "Write to " + args::text_or(input, "file_path", "unknown");
}

ToolOutput WriteTool::run(const Json& input) const {
  const std::string* file_path = args::string_arg(input, "file_path");
  if (file_path == nullptr) return ToolOutput::failure(args::missing("file_path"));
  const std::string* content = args::string_arg(input, "content");
  // Empty content is valid and empties the file.
  if (content == nullptr) return ToolOutput::failure(args::missing("content"));
  const std::filesystem::path path = args::resolve(cwd_, *file_path);

  struct stat st {};
  // Taken before the write, since afterwards the path exists either way.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  const auto parent = path.parent_path();
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    // Folders made here stay even when the write fails later.
    std::filesystem::create_directories(parent, ec);
    if (ec) return ToolOutput::failure("Failed to create directories: " + ec.message());
  }

  const auto temporary = file_io::temporary_path_for(path);
  // The failed write may have left a partial file, so it is removed before returning.
  if (auto w = file_io::write_new_file(temporary, *content, std::nullopt); !w.has_value()) {
    ::unlink(temporary.c_str());
    return ToolOutput::failure("Failed to write file: " + args::os_error_text(w.error()));
  }
  if (::rename(temporary.c_str(), path.c_str()) == 0) {
    update_cache_after_write(cache_, path, *content);
    return ToolOutput::success(std::string(existed ? "Updated " : "Created ") + *file_path + " (" +
                               std::to_string(count_written_lines(*content)) + " lines)");
  }
  // Read errno before unlink, which can overwrite it.
  const std::string rename_error = args::os_error_text(errno);
  ::unlink(temporary.c_str());
  // If this fails as well, its error is the one reported and the rename's is dropped.
  if (auto w = file_io::write_in_place(path, *content); !w.has_value()) {
    return ToolOutput::failure("Failed to write file: " + args::os_error_text(w.error()));
  }
  update_cache_after_write(cache_, path, *content);
  return ToolOutput::success("Updated " + *file_path + " (rename failed: " + rename_error +
                             ", used direct write)");
}

}  // namespace mirbex::engine_tools
