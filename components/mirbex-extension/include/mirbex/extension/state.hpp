#pragma once
// The extension states file: whether each extension is enabled, counts as
// installed, and which version of it was seen last.
//
// ExtensionStateStore keeps the records in memory, keyed by extension name,
// and one writer task (started by the first change) rewrites the whole file
// 500 ms after a change, through "<name>.json.tmp" renamed over the file, so
// a reader sees the old or the new document, never a torn one. Every change
// within the delay lands in one write. A failed write is logged and tried
// again after the delay; flush() writes what is still pending at once (for
// shutdown). Writes never overlap.
//
// The file, pretty-printed with two spaces, keys in this order, extensions by
// name in byte order, no newline at the end:
//
//   {
//     "version": 1,
//     "extensions": {
//       "demo": {
//         "enabled": true,
//         "installed": true,
//         "lastVersion": "1.0.0"
//       }
//     }
//   }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "mirbex/extension/error.hpp"
#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

using StateMap = std::map<std::string, ExtensionState>;

inline constexpr std::string_view kStateFileName = "extension-states.json";
inline constexpr std::chrono::milliseconds kStateWriteDelay{500};

// MIRBEX_EXTENSION_STATES_FILE when it holds more than white space (trimmed),
// else "extension-states.json" in `data_dir`.
std::filesystem::path resolve_state_file_path(const std::filesystem::path& data_dir);

// The records of the states file; a missing file gives none. Io when it
// cannot be read, Json when it is not a states document, StatePersistence
// when its version is not 1.
std::expected<StateMap, ExtensionError> load_states_from_file(const std::filesystem::path& path);

// Writes `states` to `path` through the temporary file, creating missing
// parent folders.
std::expected<void, ExtensionError> save_states_to_file(const std::filesystem::path& path,
                                                        const StateMap& states);

// The document save_states_to_file writes.
std::string states_file_text(const StateMap& states);

class ExtensionStateStore {
 public:
  // Touches no file; the writer runs on `executor` once started.
  ExtensionStateStore(std::filesystem::path path, boost::asio::any_io_executor executor,
                      std::chrono::milliseconds write_delay = kStateWriteDelay);

  const std::filesystem::path& path() const;

  // Reads the file and, on success, replaces the records with it. Schedules
  // no write.
  std::expected<StateMap, ExtensionError> load();
  StateMap get_all() const;
  // Stores `state` under its name and schedules a write.
  void set(ExtensionState state);
  // Replaces every record and schedules a write.
  void set_all(StateMap states);

  // Writes the records now when a change is not yet in the file (after a
  // failed write too). Blocking; returns whether the file is up to date.
  bool flush();
  // Stops the writer and writes what is pending.
  boost::asio::awaitable<void> shutdown();

  // Files written so far (for tests and benchmarks).
  std::uint64_t writes() const;

  struct Inner;

 private:
  void schedule_write();
  std::shared_ptr<Inner> inner_;
};

}  // namespace mirbex::extension
