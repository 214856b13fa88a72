/*
 * Keeps timestamped copies of previewed text on disk: one directory per target under
 * preview-history, holding a file for each copy and an index.json that lists them. Saving, listing
 * and fetching all derive the directory from the target's fields, then do their file work in a
 * lambda on the blocking pool. A save writes the content file first, then reads, extends, trims
 * and rewrites the index, with a lock on that target held throughout; the two readers take no
 * lock. Creation time orders the entries and decides which ones are dropped beyond the limit.
 */
#include "mirbex/office/snapshot.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"

namespace asio = boost::asio;

namespace mirbex::office {

namespace fs = std::filesystem;

namespace {

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void sort_entries(std::vector<PreviewSnapshotInfoDto>& entries) {
  // Stable, so entries saved in the same millisecond keep the order they have in the index.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
}

std::string io_text(const common::PrivateFileError& error) { return error.to_string(); }

}  // namespace

std::int64_t current_timestamp_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, which also keeps the divisions in format_label free of
  // negative values.
  return ms < 0 ? 0 : ms;
}

std::string random_hex() {
  // The digits come from the nanoseconds within the current second, XORed with the process id, not
  // from a random source. They serve to tell apart ids whose millisecond timestamps are equal.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const auto sub = ns < 0 ? 0 : static_cast<std::uint32_t>(ns % 1'000'000'000);
  return fmt::format("{:08x}", sub ^ static_cast<std::uint32_t>(::getpid()));
}

// Formats UTC without the C time functions. For ms = 90'060'000, days is 1, hour is 25 - 24 = 1
// and minute is 1501 - 60 * 25 = 1, giving "1970-01-02 01:01". Expects ms >= 0.
std::string format_label(std::int64_t ms) {
  const std::int64_t days = ms / 86'400'000;
  const std::int64_t hour = ms / 3'600'000 - 24 * days;
  const std::int64_t minute = ms / 60'000 - 60 * (ms / 3'600'000);
  std::int64_t year = 1970;
  std::int64_t left = days;
  auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  // Takes off whole years until `left` is the zero-based day within `year`; the month loop then
  // reduces it to the day within the month.
  while (left >= (leap(year) ? 366 : 365)) {
    left -= leap(year) ? 366 : 365;
    ++year;
  }
  const int month_days[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (month < 11 && left >= month_days[month]) left -= month_days[month++];
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month + 1, left + 1, hour, minute);
}

SnapshotService::SnapshotService(const fs::path& data_dir) : root_(data_dir / "preview-history") {}

fs::path SnapshotService::target_dir(const PreviewHistoryTargetDto& target) const {
  std::string key(common::record::to_string(target.content_type));
  key.push_back('\0');
  // The order of the fields and the NUL after each one are part of the key: changing either moves
  // every target to a new directory and hides its history. The NUL keeps "ab" + "c" apart from "a"
  // + "bc". An absent field yields the same key as an empty one.
  for (const auto* field : {&target.file_path, &target.workspace, &target.file_name, &target.title,
                            &target.language, &target.conversation_id}) {
    if (*field) key += **field;
    key.push_back('\0');
  }
  // The digest gives a name of 40 hex digits whatever the length or characters of the paths and
  // titles in the key.
  return root_ / sha1_hex(key);
}

// A missing, unreadable or malformed index counts as empty, so a save can still go ahead. list()
// reads the file itself because it reports such errors.
std::vector<PreviewSnapshotInfoDto> SnapshotService::read_index(const fs::path& dir) {
  auto text = common::read_private_file(dir / "index.json", kSnapshotReadCap);
  if (!text) return {};
  auto entries = api_types::office::read_snapshot_index(*text);
  if (!entries) return {};
  return std::move(*entries);
}

std::expected<void, OfficeError> SnapshotService::trim_and_write_index(
    const fs::path& dir, std::vector<PreviewSnapshotInfoDto> entries) {
  sort_entries(entries);
  // The oldest entries are at the front after sorting. With a limit of N and N + 1 entries, drop
  // is 1 and only the first one goes.
  if (entries.size() > kMaxSnapshotsPerTarget) {
    const auto drop = entries.size() - kMaxSnapshotsPerTarget;
    for (std::size_t i = 0; i < drop; ++i) {
      const auto file = dir / (entries[i].id + ".md");
      std::error_code ec;
      // A file that can't be removed is only logged: its entry leaves the index all the same, and
      // the save doesn't fail because of it.
      if (!fs::remove(file, ec) || ec)
        snapshot_logger()->warn("failed to remove old snapshot file path={} error={}", file.string(),
                                ec ? ec.message() : std::string("no such file"));
    }
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  auto written =
      common::replace_private_file(dir / "index.json", api_types::office::write_snapshot_index(entries));
  if (!written) return std::unexpected(OfficeError::io(io_text(written.error())));
  return {};
}

asio::awaitable<std::expected<PreviewSnapshotInfoDto, OfficeError>> SnapshotService::save(
    PreviewHistoryTargetDto target, std::string content) {
  const fs::path dir = target_dir(target);
  // Saves of one target take turns (read, change and write the index).
  std::string key = dir.string();
  // Held until the coroutine ends, so it covers the blocking work too. Without it two saves could
  // read the same index and the later write would lose the other's entry.
  auto turn = co_await saves_.lock(std::move(key));
  auto work = [&]() -> std::expected<PreviewSnapshotInfoDto, OfficeError> {
    if (auto made = common::create_private_directories(dir); !made)
      return std::unexpected(OfficeError::io(io_text(made.error())));
    PreviewSnapshotInfoDto entry;
    entry.created_at = current_timestamp_ms();
    entry.id = fmt::format("{}-{}", entry.created_at, random_hex());
    // Written before the index, so a failure here leaves the index without an entry for content
    // that was never stored.
    if (auto written = common::replace_private_file(dir / (entry.id + ".md"), content); !written)
      return std::unexpected(OfficeError::io(io_text(written.error())));
    entry.label = format_label(entry.created_at);
    entry.size = content.size();
    entry.content_type = target.content_type;
    entry.file_name = target.file_name;
    entry.file_path = target.file_path;
    auto entries = read_index(dir);
    entries.push_back(entry);
    auto trimmed = trim_and_write_index(dir, std::move(entries));
    if (!trimmed) return std::unexpected(trimmed.error());
    return entry;
  };
  std::expected<PreviewSnapshotInfoDto, OfficeError> result;
  // The lambda refers to the parameters and locals by reference; awaiting it here keeps the
  // coroutine frame, and so all of them, alive until it has finished.
  result = co_await common::async::run_blocking(work);
  co_return result;
}

asio::awaitable<std::expected<std::vector<PreviewSnapshotInfoDto>, OfficeError>> SnapshotService::list(
    PreviewHistoryTargetDto target) {
  const fs::path index = target_dir(target) / "index.json";
  auto work = [&]() -> std::expected<std::vector<PreviewSnapshotInfoDto>, OfficeError> {
    std::error_code ec;
    // A target that was never saved has no index, which is an empty history and not an error.
    if (!fs::exists(index, ec) || ec) return std::vector<PreviewSnapshotInfoDto>();
    auto text = common::read_private_file(index, kSnapshotReadCap);
    if (!text) return std::unexpected(OfficeError::io(io_text(text.error())));
    auto entries = api_types::office::read_snapshot_index(*text);
    if (!entries) return std::unexpected(OfficeError::json(entries.error().message));
    sort_entries(*entries);
    return std::move(*entries);
  };
  std::expected<std::vector<PreviewSnapshotInfoDto>, OfficeError> result;
  result = co_await common::async::run_blocking(work);
  co_return result;
}

asio::awaitable<std::expected<std::optional<std::pair<PreviewSnapshotInfoDto, std::string>>, OfficeError>>
SnapshotService::get_content(PreviewHistoryTargetDto target, std::string snapshot_id) {
  using Found = std::optional<std::pair<PreviewSnapshotInfoDto, std::string>>;
  const fs::path dir = target_dir(target);
  auto work = [&]() -> std::expected<Found, OfficeError> {
    auto entries = read_index(dir);
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == snapshot_id; });
    // The id goes into a file name only after it has matched an index entry, so a caller's
    // arbitrary text can't choose the path.
    if (it == entries.end()) return Found();
    const auto file = dir / (snapshot_id + ".md");
    std::error_code ec;
    // An indexed entry whose file is gone is reported as not found, the same as an unknown id.
    if (!fs::exists(file, ec) || ec) return Found();
    auto text = common::read_private_file(file, kSnapshotReadCap);
    if (!text) return std::unexpected(OfficeError::io(io_text(text.error())));
    return Found(std::pair{std::move(*it), std::move(*text)});
  };
  std::expected<Found, OfficeError> result;
  result = co_await common::async::run_blocking(work);
  co_return result;
}

}  // namespace mirbex::office
