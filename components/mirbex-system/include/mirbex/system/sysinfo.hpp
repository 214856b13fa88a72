#pragma once
// System information: where the server's cache, work files and logs lie, the
// platform and processor, the server's version and the office tool's.
//
// The folders: MIRBEX_CACHE_DIR, MIRBEX_WORK_DIR and MIRBEX_LOG_DIR when set
// to valid UTF-8 that is not empty (unchanged, not even trimmed); else the
// user's cache folder joined with "mirbex", the user's data folder joined
// with "mirbex", and the user's data folder joined with "mirbex/logs" (the
// XDG folders of common/user_dirs.hpp: ~/.cache/mirbex,
// ~/.local/share/mirbex, ~/.local/share/mirbex/logs); "" when none is known.
// Platform and processor in Node.js's names: "linux", and "x64" or "arm64".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/system.hpp"

namespace mirbex::system {

using api_types::system::SystemInfoResponse;

inline constexpr std::string_view kBackendVersion = "0.1.49";

namespace sysinfo {

// Reads the environment anew at every call; cannot fail.
SystemInfoResponse get_system_info_with(std::optional<std::string> quarnix_version);

// The office tool's version as `quarnix --version` tells it: the trimmed
// standard output of a run that exits with status 0, else none (no tool
// found, a start failure, another exit, an empty answer, or no answer within
// the version query's limit, the tool's process group then killed).
boost::asio::awaitable<std::optional<std::string>> probe_quarnix_version();

}  // namespace sysinfo

// A value asked once per process and kept: the first caller starts the
// probe, callers that come while it runs wait for it, and later ones read the
// kept value without a lock. The probe runs as a task of the cache's own group
// on the first caller's executor, so a caller that goes away does not end it.
class VersionCache {
 public:
  using Probe = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

  explicit VersionCache(Probe probe);
  ~VersionCache();
  VersionCache(const VersionCache&) = delete;
  VersionCache& operator=(const VersionCache&) = delete;

  boost::asio::awaitable<std::optional<std::string>> get();
  // Ends a probe still running and returns once it has ended (at most
  // `limit`; the server's stop); a value kept stays, and a later get()
  // starts the probe again when there is none.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration limit);

  // The cache of the installed quarnix (sysinfo::probe_quarnix_version).
  static VersionCache& quarnix();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirbex::system
