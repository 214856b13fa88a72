#pragma once
// The preview history: snapshots of what the client previews, kept under
// "<data folder>/preview-history/<target folder>/", one "<id>.md" file per
// snapshot and "index.json" listing them oldest first, 50 per target at most.
// A target folder's name is the SHA-1 of the target's seven fields (see
// target_dir). Shared by all users; nothing of the caller enters the keys.
//
// Saves of one target take turns, and "index.json" is replaced whole (a
// temporary file renamed into place), so no save loses another's entry.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/api_types/office.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/office/error.hpp"

namespace mirbex::office {

using api_types::office::PreviewHistoryTargetDto;
using api_types::office::PreviewSnapshotInfoDto;

inline constexpr std::size_t kMaxSnapshotsPerTarget = 50;
// The largest "index.json" or snapshot file read back.
inline constexpr std::size_t kSnapshotReadCap = std::size_t{64} << 20;

class SnapshotService {
 public:
  explicit SnapshotService(const std::filesystem::path& data_dir);

  std::filesystem::path target_dir(const PreviewHistoryTargetDto& target) const;
  // The entries of "index.json" in `dir`; empty when it is missing or bad.
  static std::vector<PreviewSnapshotInfoDto> read_index(const std::filesystem::path& dir);

  boost::asio::awaitable<std::expected<PreviewSnapshotInfoDto, OfficeError>> save(
      PreviewHistoryTargetDto target, std::string content);
  boost::asio::awaitable<std::expected<std::vector<PreviewSnapshotInfoDto>, OfficeError>> list(
      PreviewHistoryTargetDto target);
  boost::asio::awaitable<
      std::expected<std::optional<std::pair<PreviewSnapshotInfoDto, std::string>>, OfficeError>>
  get_content(PreviewHistoryTargetDto target, std::string snapshot_id);

  // Sorts by created_at (stable), drops the oldest beyond 50 with their
  // files, and replaces "index.json".
  static std::expected<void, OfficeError> trim_and_write_index(const std::filesystem::path& dir,
                                                               std::vector<PreviewSnapshotInfoDto> entries);

 private:
  std::filesystem::path root_;
  common::async::KeyedMutex<std::string> saves_;
};

std::int64_t current_timestamp_ms();
std::string random_hex();
// "YYYY-MM-DD HH:MM" (UTC) of milliseconds since the epoch.
std::string format_label(std::int64_t ms);

}  // namespace mirbex::office
