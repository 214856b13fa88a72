/*
 * Converts Word, Excel and PowerPoint documents by running external tools under limits of time,
 * output and memory, and answers with Json or an OfficeError. An already opened document first
 * goes through convert_opened, which copies its bytes into a private folder and hands that copy's
 * path to convert. From there the target chooses a method; the Word and PowerPoint ones take a
 * conversion slot, check the document, find their tool, run it and turn its output or failure into
 * the result. Two server-wide sets of slots bound the work, and a copy slot must be taken before a
 * conversion slot.
 */
#include "mirbex/office/conversion.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "conversion_checks.hpp"
#include "document_size.hpp"
#include "mirbex/common/async/mutex.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/runtime/quarnix_runtime.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace fs = std::filesystem;
using runtime::spawn::Builder;
using Target = api_types::office::ConversionTarget;

namespace {

// The message of a converter that could not be run to its end.
std::string run_failure(const runtime::spawn::Error& error) {
  // Only runs that gave no Output come here; a tool that ran and exited with a failure is handled
  // by the callers. The two limits are named from the constants, so a caller must run its tool
  // with these same ones for the message to be true.
  switch (error.kind) {
    case runtime::spawn::Error::Kind::TimedOut:
      return fmt::format("timed out after {} s", kConverterLimit.count());
    case runtime::spawn::Error::Kind::OutputTooLarge:
      return fmt::format("output larger than {} bytes", kConverterOutputCap);
    default:
      return error.message;
  }
}

// The conversions that run at once, server-wide: each holds a slot for its
// whole run; a conversion that finds none free waits for one in line.
class ConversionSlots {
 public:
  boost::asio::awaitable<common::async::Mutex::Guard> take() {
    for (auto& slot : slots_) {
      if (auto guard = slot.try_lock()) co_return std::move(*guard);
    }
    // With every slot busy, waiters are spread by a running count: with 3 slots, counts 0, 1, 2, 3
    // go to slots 0, 1, 2, 0. A waiter stays with the slot it drew, even when another one frees
    // first.
    auto& slot = slots_[next_.fetch_add(1) % slots_.size()];
    co_return co_await slot.lock();
  }

 private:
  std::array<common::async::Mutex, kConversionsAtOnce> slots_;
  std::atomic<std::size_t> next_{0};
};

// Kept for the whole run of the process (never destroyed under a waiter).
ConversionSlots& conversion_slots() {
  static auto* slots = new ConversionSlots();
  return *slots;
}

// As many private copies as conversions may exist at once; a conversion of
// an opened document holds one from before its copy is made until the copy
// is gone (taken before, never while, a conversion slot is held).
ConversionSlots& copy_slots() {
  static auto* slots = new ConversionSlots();
  return *slots;
}

// Whether a converter's failed run ended for want of memory: the GHC
// runtime's heap overflow (pandoc's heap limit, exit status 251) or an
// allocation refused under the data limit, in the words the usual runtimes
// use for it.
bool out_of_memory(const runtime::spawn::Output& out) {
  if (out.exit_status == 251) return true;
  // The match is case-sensitive, hence the two spellings of "out of memory". Callers ask only
  // after a failed run, so a successful one that merely prints such words keeps its output.
  const std::string_view err(out.stderr_bytes);
  for (const std::string_view sign : {"Heap exhausted", "out of memory", "Out of memory", "MemoryError",
                                      "bad_alloc", "Cannot allocate memory", "OutOfMemory"}) {
    if (err.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

OfficeError too_large(std::uint64_t limit) {
  return OfficeError::conversion(
      fmt::format("the document is too large to convert: it needs more than {} bytes of memory", limit));
}

}  // namespace

namespace {

// The folder of one conversion's private copy ("convert-" and a random
// part), created below `scratch` (mode 0700), and removed with the copy
// when the value goes.
class PrivateCopy {
 public:
  // An empty value owns no folder and its destructor does nothing; convert_opened needs one to
  // declare its result before the copy is made.
  PrivateCopy() = default;
  // The source's folder_ must end up empty, which a plain move of a path does not promise:
  // otherwise its destructor would delete the folder the new value now owns.
  PrivateCopy(PrivateCopy&& o) noexcept : folder_(std::exchange(o.folder_, {})), file_(std::move(o.file_)) {}
  PrivateCopy& operator=(PrivateCopy&& o) noexcept {
    // Without this test, assigning a value to itself would delete its own folder.
    if (this != &o) {
      remove();
      folder_ = std::exchange(o.folder_, {});
      file_ = std::move(o.file_);
    }
    return *this;
  }
  ~PrivateCopy() { remove(); }

  // Copies what `document` holds, at most `cap` bytes, into a file named
  // `name` of a new folder below `scratch`.
  static std::expected<PrivateCopy, OfficeError> make(int document, const fs::path& scratch,
                                                      const std::string& name, std::uint64_t cap,
                                                      const std::string& path) {
    // Declared before the folder exists, so that each failed return below removes the folder and a
    // partly written file through the destructor.
    PrivateCopy copy;
    if (auto made = common::create_private_directories(scratch); !made)
      return std::unexpected(OfficeError::io(
          fmt::format("cannot create {}: {}", scratch.string(), std::strerror(made.error().error))));
    // mkdtemp writes the random part over the six X in place, so it needs a string of its own that
    // it may change.
    std::string folder = (scratch / "convert-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
      return std::unexpected(OfficeError::io(
          fmt::format("cannot create a folder in {}: {}", scratch.string(), std::strerror(errno))));
    copy.folder_ = folder;
    copy.file_ = copy.folder_ / name;
    // O_EXCL makes the open fail if the name exists already, and O_NOFOLLOW refuses a link there,
    // so the bytes can only go into a file created by this call.
    common::UniqueFd out(
        ::open(copy.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
      return std::unexpected(OfficeError::io(fmt::format("cannot copy {}: {}", path, std::strerror(errno))));
    std::array<char, 64 * 1024> buffer;
    std::uint64_t copied = 0;
    // Reading begins at the descriptor's current offset, so the document must be handed over
    // positioned at its start. A read may return fewer bytes than asked for; only 0 ends the loop,
    // and an empty document gives an empty copy.
    for (;;) {
      const ssize_t n = ::read(document, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(
            OfficeError::io(fmt::format("cannot read {}: {}", path, std::strerror(errno))));
      if (n == 0) break;
      // Counted before the write, so the copy never holds more than `cap` bytes. With a cap of
      // 100000 and full reads of 65536, the first block is written and the second brings the count
      // to 131072, which ends the copy unwritten.
      copied += static_cast<std::uint64_t>(n);
      // (A file that grew past the cap after it was measured.)
      if (copied > cap) return std::unexpected(larger_than(copied, cap));
      if (auto written =
              common::write_fully(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          !written)
        return std::unexpected(
            OfficeError::io(fmt::format("cannot copy {}: {}", path, std::strerror(written.error()))));
    }
    // The local is moved into the result, which leaves its folder_ empty, so its destructor
    // removes nothing.
    return copy;
  }

  static OfficeError larger_than(std::uint64_t size, std::uint64_t cap) {
    return OfficeError::conversion(
        fmt::format("the document is {} bytes, larger than the {} bytes read", size, cap));
  }

  const fs::path& file() const { return file_; }

 private:
  // Errors are ignored, as this runs in destructors; a folder that stays behind is taken by the
  // sweep in ConversionService's constructor. Clearing folder_ makes a second call do nothing.
  void remove() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    folder_.clear();
  }

  // Marks ownership: while it is not empty, this value must remove the folder.
  fs::path folder_;
  fs::path file_;
};

}  // namespace

ConversionService::ConversionService() : ConversionService(file::system_temp_dir() / "mirbex-conversions") {}

// Sweeps away copies left by a process that ended before its destructors ran. The sweep cannot
// tell a leftover from a copy in use, so no other service may be converting in the same scratch
// folder when one is constructed. A missing folder sets `ec` and the loop is skipped.
ConversionService::ConversionService(fs::path scratch) : scratch_(std::move(scratch)) {
  std::error_code ec;
  for (fs::directory_iterator it(scratch_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().native().starts_with("convert-")) continue;
    // A separate error code, because the loop stops on `ec`: one folder that cannot be removed
    // must not keep the others from being tried.
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

asio::awaitable<std::expected<Json, OfficeError>> ConversionService::convert_opened(common::UniqueFd document,
                                                                                    std::string path,
                                                                                    Target target) const {
  std::expected<Json, OfficeError> result;
  const bool workbook = target == Target::ExcelJson;
  const std::uint64_t cap = workbook ? kMaxWorkbookFile : kMaxDocumentUnpacked;
  auto copy_it = [&]() -> std::expected<PrivateCopy, OfficeError> {
    struct stat st {};
    // Measured on the descriptor, not the path, so the answer is about the very file that will be
    // read. This refuses a large document before anything is written; the count in
    // PrivateCopy::make covers one that grows afterwards.
    if (::fstat(document.get(), &st) != 0)
      return std::unexpected(OfficeError::io(fmt::format("cannot read {}: {}", path, std::strerror(errno))));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(OfficeError::conversion(fmt::format("not a file: {}", path)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > cap) {
      if (workbook)
        return std::unexpected(
            OfficeError::conversion(fmt::format("failed to open workbook: {}", workbook_too_large(size))));
      return std::unexpected(PrivateCopy::larger_than(size, cap));
    }
    // (A descriptor opened without blocking reads a regular file as any other.)
    return PrivateCopy::make(document.get(), scratch_, fs::path(path).filename().string(), cap, path);
  };
  // Declared before `copy`, so it is destroyed after it: the slot is given back only once the
  // folder is gone, which keeps the number of copies on disk within the number of slots.
  auto copying = co_await copy_slots().take();
  std::expected<PrivateCopy, OfficeError> copy;
  // The lambda refers to locals of this coroutine, which stay alive in its frame while it waits
  // here.
  copy = co_await common::async::run_blocking(copy_it);
  // The tool reads the copy by its path, so the descriptor need not stay open during the wait for
  // a slot and the conversion.
  document.reset();
  if (!copy) {
    result = std::unexpected(std::move(copy.error()));
    co_return result;
  }
  // The conversion slot is taken inside this call, with the copy slot still held. Were some path
  // to take them the other way round, each side could wait for what the other holds.
  result = co_await convert(copy->file().string(), target);
  co_return result;
}

// Gives code outside the unnamed namespace the same slots. The caller must keep the guard for its
// whole conversion, since the slot is free again as soon as the guard goes.
boost::asio::awaitable<common::async::Mutex::Guard> take_conversion_slot() {
  co_return co_await conversion_slots().take();
}

std::optional<std::string> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // On the last entry `colon` is npos, and substr then takes all that is left.
    const auto dir = rest.substr(0, colon);
    // Empty entries are skipped, though a shell reads them as the current directory:
    // "/usr/local/bin::/usr/bin" searches just the two named folders, in that order.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      // A directory can pass the X_OK test too, so the file type is checked as well. An entry that
      // cannot be examined counts as no match and the search goes on.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return file::path_text(candidate);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<Json, OfficeError>> ConversionService::convert(std::string path,
                                                                             Target target) const {
  std::expected<Json, OfficeError> result;
  switch (target) {
    case Target::Markdown: {
      std::expected<std::string, OfficeError> markdown;
      markdown = co_await word_to_markdown(std::move(path));
      if (markdown) {
        // The Markdown text becomes a single Json string, so that all targets share one return
        // type.
        result = Json(std::move(*markdown));
      } else {
        result = std::unexpected(markdown.error());
      }
      break;
    }
    case Target::ExcelJson:
      result = co_await excel_to_json(std::move(path));
      break;
    case Target::PptJson:
      result = co_await ppt_to_json(std::move(path));
      break;
  }
  co_return result;
}

asio::awaitable<std::expected<std::string, OfficeError>> ConversionService::word_to_markdown(
    std::string path) const {
  std::expected<std::string, OfficeError> result;
  // Taken before the check, so checking the document counts as part of the conversion; held until
  // the method returns, which covers a second pandoc run as well.
  auto turn = co_await take_conversion_slot();
  if (auto bad = check_document(path)) {
    result = std::unexpected(std::move(*bad));
    co_return result;
  }
  const auto pandoc = find_executable("pandoc");
  if (!pandoc) {
    result = std::unexpected(
        OfficeError::external_tool_not_found("pandoc not installed. Install it via: brew install pandoc "
                                             "(macOS) or apt-get install pandoc (Linux)"));
    co_return result;
  }
  // A pandoc built without runtime options refuses the heap limit: it runs
  // again under the data limit alone.
  const auto run = [&](bool heap_limit) {
    auto builder = Builder::clean_cli(*pandoc);
    // The GHC runtime takes what stands between +RTS and -RTS for itself, so pandoc never sees it
    // as its own options; -M with a bare number is a heap limit in bytes.
    if (heap_limit) builder.args({"+RTS", fmt::format("-M{}", kPandocHeap), "-RTS"});
    builder.args({"-f", "docx", "-t", "markdown", "--wrap=none"})
        .arg(path)
        .output_cap(kConverterOutputCap)
        .memory_limit(kConverterMemory);
    return builder.output_within(kConverterLimit);
  };
  std::expected<runtime::spawn::Output, runtime::spawn::Error> out;
  out = co_await run(true);
  // Only a failed run with the runtime's own refusal in its error output is repeated; any other
  // failure goes on to the branches below, which judge whichever run came last.
  if (out && !out->success() &&
      std::string_view(out->stderr_bytes).find("RTS options are disabled") != std::string_view::npos)
    out = co_await run(false);
  if (!out) {
    result = std::unexpected(
        OfficeError::conversion(fmt::format("failed to run pandoc: {}", run_failure(out.error()))));
  } else if (!out->success() && out_of_memory(*out)) {
    result = std::unexpected(too_large(kPandocHeap));
  } else if (!out->success()) {
    result = std::unexpected(OfficeError::conversion(
        fmt::format("pandoc failed: {}", common::text::utf8_lossy(out->stderr_bytes))));
  } else {
    // Output that is not valid UTF-8 is repaired here, because the text ends up in a Json string.
    result = common::text::utf8_lossy(out->stdout_bytes);
  }
  co_return result;
}

asio::awaitable<std::expected<Json, OfficeError>> ConversionService::ppt_to_json(std::string path) const {
  std::expected<Json, OfficeError> result;
  auto turn = co_await take_conversion_slot();
  if (auto bad = check_document(path)) {
    result = std::unexpected(std::move(*bad));
    co_return result;
  }
  const auto quarnix = runtime::quarnix_runtime::resolve_path();
  if (!quarnix) {
    result = std::unexpected(OfficeError::external_tool_not_found(
        "quarnix not installed. Install Cordale/Quarnix to enable PPT -> JSON conversion"));
    co_return result;
  }
  auto builder = Builder::clean_cli(quarnix->string());
  // No runtime heap option is given here, so the data limit is the one that a memory failure below
  // reports.
  builder.arg("ppt2json").arg(path).output_cap(kConverterOutputCap).memory_limit(kConverterMemory);
  std::expected<runtime::spawn::Output, runtime::spawn::Error> out;
  out = co_await builder.output_within(kConverterLimit);
  if (!out) {
    result = std::unexpected(
        OfficeError::conversion(fmt::format("failed to run quarnix ppt2json: {}", run_failure(out.error()))));
  } else if (!out->success() && out_of_memory(*out)) {
    result = std::unexpected(too_large(kConverterMemory));
  } else if (!out->success()) {
    result = std::unexpected(OfficeError::conversion(
        fmt::format("quarnix ppt2json failed: {}", common::text::utf8_lossy(out->stderr_bytes))));
  } else {
    // Exit status 0 does not prove that the output is JSON, so a parse failure is reported as a
    // failed conversion of its own.
    auto parsed = common::json::parse(out->stdout_bytes);
    if (!parsed) {
      result = std::unexpected(OfficeError::conversion(
          fmt::format("failed to parse quarnix ppt2json output: {}", parsed.error())));
    } else {
      result = std::move(*parsed);
    }
  }
  co_return result;
}

}  // namespace mirbex::office
