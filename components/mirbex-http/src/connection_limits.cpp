/*
 * Derives connection caps from the process's file limit and does the time arithmetic for slow
 * transfers and repeated failures. Only open_file_limit() asks the system; the rest works on its
 * arguments and members. TransferPace and RepeatLimiter get the time from their caller and take no
 * lock, so calls on one object must not overlap.
 */
#include "connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace mirbex::http::detail {

namespace {
constexpr std::uint64_t kUnlimitedFiles = 1u << 20;
constexpr std::uint64_t kMinReserve = 128;
}  // namespace

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimitedFiles;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t connection_limit_for(std::uint64_t open_files) {
  open_files = std::min(open_files, kUnlimitedFiles);
  const std::uint64_t reserve = std::max(kMinReserve, open_files / 4);
  // 1,024 files reserve 256 and give 768 connections; with 256 files the reserve of 128 is already
  // half, so the result is 128.
  if (open_files <= 2 * reserve) return static_cast<std::size_t>(std::max<std::uint64_t>(1, open_files / 2));
  return static_cast<std::size_t>(open_files - reserve);
}

std::size_t websocket_limit_for(std::size_t connections) {
  // 768 connections keep 96 back and return 672; 16 would all be kept back, so half of them, 8, is
  // returned.
  const std::size_t kept = std::clamp<std::size_t>(connections / 8, 16, 1024);
  return connections > kept ? connections - kept : std::max<std::size_t>(1, connections / 2);
}

void TransferPace::moved(Clock::time_point now, std::uint64_t bytes) {
  const Clock::time_point latest = now + grace_;
  if (min_rate_ == 0) {
    deadline_ = std::max(deadline_, latest);
    return;
  }
  // Whole seconds and the rest apart, so that no product overflows.
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      seconds(bytes / min_rate_) + nanoseconds((bytes % min_rate_) * 1'000'000'000 / min_rate_));
  // 6,144 bytes at 4,096 a second earn 1.5 s. Comparing the gap before adding keeps a huge
  // `earned` from overflowing the deadline, which never moves back.
  if (deadline_ < latest) deadline_ = latest - deadline_ > earned ? deadline_ + earned : latest;
}

bool RepeatLimiter::allow(Clock::time_point now, std::size_t& skipped) {
  if (now < next_report_) {
    ++skipped_;
    return false;
  }
  skipped = skipped_;
  skipped_ = 0;
  next_report_ = now + period_;
  return true;
}

std::size_t RepeatLimiter::due(Clock::time_point now) {
  if (skipped_ == 0 || now < next_report_) return 0;
  const std::size_t skipped = skipped_;
  skipped_ = 0;
  next_report_ = now + period_;
  return skipped;
}

}  // namespace mirbex::http::detail
