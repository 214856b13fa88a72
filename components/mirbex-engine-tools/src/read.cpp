/*
 * Returns a window of a file's lines with line numbers, or a short notice when the file is binary
 * or unchanged since the same window was last cached. ReadTool::run asks the cache first, then
 * lets WindowReader stream the file, and stores the result under the modification time taken
 * before the read. FileToolBase::execute moves that blocking work off the coroutine's thread. The
 * cache mutex is held for the lookup and the insert, but not while the file is read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_tools/file_tools.hpp"
#include "tool_args.hpp"

namespace mirbex::engine_tools {

const char* const kFileUnchangedNotice =
    "File unchanged since last read. The content from the earlier Read tool_result in this conversation is "
    "still "
    "current \u2014 refer to that instead of re-reading.";

namespace {

constexpr std::size_t kBinaryProbeBytes = 8192;

// Reads the file once, front to back, keeping only the lines of the window:
// a window near the start ends the read early, and no read holds more of the
// file than the lines it returns.
class WindowReader {
 public:
  // The window is zero-based and leaves out its end: offset 2 with limit 3 gives start 2 and end
  // 5, which returns the lines numbered 3, 4 and 5.
  WindowReader(std::uint64_t start, std::uint64_t end) : start_(start), end_(end) {}

  // The numbered text, or the binary notice, or the error number.
  std::expected<std::string, int> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      // st starts zeroed, so after a failed fstat it does not look like a folder and errno is
      // used.
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return std::unexpected(err);
    }
    std::string buffer(std::size_t{1} << 16, '\0');
    std::uint64_t total = 0;
    bool probed = false;
    std::string probe;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
      }
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      total += chunk.size();
      if (!probed) {
        // The binary test looks at the first 8192 bytes before any line is kept.
        probe.append(chunk.substr(0, std::min(chunk.size(), kBinaryProbeBytes - probe.size())));
        if (probe.find('\0') != std::string::npos) {
          ::close(fd);
          // The larger number is reported, because the file may have grown since fstat or may
          // report no size.
          return binary_notice(static_cast<std::uint64_t>(st.st_size) > total
                                   ? static_cast<std::uint64_t>(st.st_size)
                                   : total);
        }
        // Short reads are held back until 8192 bytes have been probed or the file ends. A 100-byte
        // file is held after the first read and fed when the second returns 0.
        if (probe.size() < kBinaryProbeBytes && n > 0) {
          pending_.append(chunk);
          continue;
        }
        probed = true;
        const std::string held = std::move(pending_);
        pending_.clear();
        feed(held);
      }
      if (n == 0) break;
      feed(chunk);
      // Stopping here leaves the rest of a large file unread.
      if (line_ >= end_) break;  // the window is complete
    }
    ::close(fd);
    // A last line without a line feed is still in partial_. Text before the window is never put
    // there, so an offset past the end of the file gives an empty result.
    if (!partial_.empty() && line_ < end_) take_line(partial_);
    return std::move(out_);
  }

 private:
  static std::string binary_notice(std::uint64_t size) {
    return "(binary file, " + std::to_string(size) + " bytes)";
  }

  void feed(std::string_view chunk) {
    while (!chunk.empty() && line_ < end_) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // A line can span several chunks, so its pieces gather in partial_; lines before the
        // window are only counted, which keeps memory use low.
        if (line_ >= start_) partial_.append(chunk);
        partial_nonempty_ = true;
        return;
      }
      if (line_ >= start_) {
        partial_.append(chunk.substr(0, nl));
        // The check is made on the joined line, so a carriage return that ended the previous chunk
        // is removed too.
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        take_line(partial_);
      } else {
        ++line_;
      }
      partial_.clear();
      partial_nonempty_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }

  void take_line(const std::string& raw) {
    // The separator goes before each line except the window's first, so the text does not end in a
    // line feed.
    if (line_ > start_) out_.push_back('\n');
    append_numbered_line(out_, line_ + 1, common::text::utf8_lossy(raw));
    ++line_;
  }

  std::uint64_t start_;
  std::uint64_t end_;
  std::uint64_t line_ = 0;  // lines completed so far
  std::string partial_;
  bool partial_nonempty_ = false;
  std::string pending_;
  std::string out_;
};

}  // namespace

std::string ReadTool::description() const {
  return args::lines(
      {"Reads a file from the local filesystem. Returns content with line numbers.", "",
       "Usage:", "- The file_path parameter must be an absolute path, not a relative path.",
       "- By default, it reads the entire file. Use offset and limit for partial reads on large files.",
       "- Results are returned with line numbers (1-based) followed by a tab and the line content.",
       "- Binary files return \"(binary file, N bytes)\" instead of content.",
       "- This tool can only read files, not directories. To list a directory, use ExecCommand with ls."});
}

Json ReadTool::input_schema() const {
  return args::object_schema({{"file_path", "string", "The absolute path to the file to read"},
                              {"offset", "integer", "Line number to start reading from (0-based)"},
                              {"limit", "integer", "Maximum number of lines to read"}},
                             {"file_path"});
}

std::string ReadTool::describe(const Json& input) const {
  return "Read " + args::text_or(input, "file_path", "unknown");
}

boost::asio::awaitable<ToolOutput> FileToolBase::execute(Json input) const {
  // The job uses input by reference; it is a by-value parameter, so it lives in the coroutine
  // frame during the wait.
  auto job = [this, &input] { return run(input); };
  co_return co_await common::async::run_blocking(job);
}

ToolOutput ReadTool::run(const Json& input) const {
  const std::string* file_path = args::string_arg(input, "file_path");
  if (file_path == nullptr) return ToolOutput::failure(args::missing("file_path"));
  const auto offset = args::count_arg(input, "offset");
  const auto limit = args::count_arg(input, "limit");
  const std::filesystem::path path = args::resolve(cwd_, *file_path);

  // Taken before the file is read: if the file changes during the read, the stored time is the
  // older one and the next read does not match it.
  const auto mtime = file_mtime_ms(path);
  if (cache_ && mtime.has_value()) {
    std::lock_guard lock(cache_->mutex);
    const auto entry = cache_->cache.get(path);
    // Offset and limit must match as well, since the cache keeps one entry per path and reading
    // another window replaces it.
    if (entry.has_value() && entry->offset == offset && entry->limit == limit && entry->mtime_ms == *mtime) {
      return ToolOutput::success(kFileUnchangedNotice);
    }
  }

  const std::uint64_t start = offset.value_or(0);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum is capped so that it cannot wrap: with start 10 and a limit of max - 5, 10 is greater
  // than 5 and the end becomes max.
  const std::uint64_t end = limit.has_value() ? (start > max - *limit ? max : start + *limit) : max;
  WindowReader reader(start, end);
  auto text = reader.read(path);
  if (!text.has_value()) {
    return ToolOutput::failure("Failed to read file " + *file_path + ": " +
                               args::os_error_text(text.error()));
  }
  // File text cannot be mistaken for the notice, because each line of it starts with a padded
  // number. Binary results are not cached.
  if (text->starts_with("(binary file, ")) return ToolOutput::success(std::move(*text));

  if (cache_ && mtime.has_value()) {
    std::lock_guard lock(cache_->mutex);
    cache_->cache.insert(path, FileState{offset, limit, *text, *mtime});
  }
  return ToolOutput::success(std::move(*text));
}

}  // namespace mirbex::engine_tools
