#pragma once
// What the files of the engine's session store share: the records, locks,
// staged files and journal format the parts use, and the helpers each part
// calls. One file per concern:
//
//   session.cpp            sessions and the index: creating, saving whole,
//                          loading, the index entries, the files written
//                          together with their folder synced once
//   session_journal.cpp    the journal beside a session file: its record
//                          format, and the replay of it when a session is read
//   session_save_line.cpp  the save line: saves journaled in order on a
//                          blocking thread, with awaitable and blocking waits
//                          for them to last and for the files to follow

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/engine_agent/session.hpp"

namespace mirbex::engine_agent::session_detail {

namespace fs = std::filesystem;

// A step's record in the journal: the messages it keeps, and the session's
// new fields with the messages after those.
struct SessionStep {
  std::uint64_t kept = 0;
  Session session;
};
MIRBEX_RECORD_DECL(SessionStep);

constexpr std::string_view kIndexFile = "index.json";
constexpr std::size_t kSummaryChars = 80;

SessionError os_error(const std::error_code& ec);
std::unexpected<SessionError> system_error();
SessionError file_error(const common::PrivateFileError& error);

// Locks by path: one table for session files, one for index files. A path
// maps to a fixed stripe, so the same path always gets the same lock. An
// operation that holds locks of both tables (a save of a session and its
// index entry together) takes the session file's first; none takes them the
// other way round.
class PathLocks {
 public:
  std::mutex& of(const fs::path& path) {
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    const auto key = (ec ? path : absolute).lexically_normal().string();
    return stripes_[std::hash<std::string>{}(key) % stripes_.size()];
  }

 private:
  std::array<std::mutex, 64> stripes_;
};

PathLocks& file_locks();
PathLocks& index_locks();

std::expected<std::string, std::error_code> read_file(const fs::path& path);
// Writes the text to a fresh private temporary file beside `path`, flushes
// it to disk and renames it over `path` (the data folder's files are the
// user's alone).
std::expected<void, SessionError> write_file_atomically(const fs::path& path, std::string_view text);

template <class T>
std::expected<void, SessionError> write_record(const fs::path& path, const T& value) {
  return write_file_atomically(path, common::json::indent_compact(common::record::write_text(value)));
}

std::expected<void, SessionError> create_folder(const fs::path& folder);

// A file's new content in a fresh private temporary file beside it, not yet
// synced; removed when dropped uncommitted.
class StagedFile {
 public:
  StagedFile(common::PrivateTempFile temp) : temp_(std::move(temp)) {}  // NOLINT(google-explicit-constructor)
  StagedFile(StagedFile&&) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!temp_.path.empty()) {
      temp_.fd.reset();
      ::unlink(temp_.path.c_str());
    }
  }

  int fd() const { return temp_.fd.get(); }

  // Starts the data's way to the disk without waiting (a hint: commit()
  // still syncs).
  void start_writeback() const {
    if (temp_.fd) ::sync_file_range(temp_.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Syncs the data and renames the file over `path` (the folder is synced
  // by the caller).
  std::expected<void, SessionError> commit(const fs::path& path) {
    if (::fdatasync(temp_.fd.get()) != 0 || ::close(temp_.fd.release()) != 0)
      return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
    if (::rename(temp_.path.c_str(), path.c_str()) != 0)
      return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
    temp_.path.clear();
    return {};
  }

 private:
  common::PrivateTempFile temp_;
};

std::expected<StagedFile, SessionError> stage_file(const fs::path& folder, const fs::path& path,
                                                   std::string_view text);

// ---- the journal of a session's saves ----
//
// The journal holds what the session file may not hold yet: a header that
// names the state its records build on, and records appended after it, each
// synced once. A record is a step (the messages a save added and the
// session's new fields) or the whole session. The header names the session
// file's text (its size and check) when the records build on the file, or
// nothing when the first record is whole. Records are written over blocks
// the journal already has (its room is given as zeros, twice what is
// needed): a file that keeps its size and blocks syncs without a change to
// the folder or the file's metadata, as a database's log does.
//
// Once the session file holds every record (written and synced), the next
// save starts the journal afresh at its beginning: a header naming that file
// and the save's record. A crash that tears that header leaves a journal
// that is not read, over a file that holds everything; one that leaves the
// old header names a file that is no more, and its records are not read
// either. A journal whose records the file may not hold (its write failed)
// is never written over in place: a fresh one holding the whole session
// replaces it (a temporary file, a rename, the folder synced).
//
// Header: kJournalMagic, then four numbers of 16 hexadecimal digits (the
// base's size, all f for none, and check; the journal's nonce; the check of
// what comes before it) and a line break. Record: its kind (kStep, kWhole),
// its payload's size and check (mixed with the nonce and the record's place,
// so that a record left by an earlier journal never reads as one of this
// one), a line break and the payload (JSON). The records end at the first
// one that is cut, altered or out of place; nothing after it is read.
constexpr std::string_view kJournalMagic = "mirbex-session-journal 3\n";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::size_t kJournalHeader = kJournalMagic.size() + 4 * 16 + 1;
constexpr std::size_t kRecordHead = 1 + 2 * 16 + 1;
constexpr std::size_t kJournalMinimum = 64 * 1024;
// The most of a journal that is read.
constexpr std::size_t kJournalReadLimit = std::size_t{1} << 30;
constexpr std::uint64_t kNoBase = ~std::uint64_t{0};
constexpr char kStep = 'A';
constexpr char kWhole = 'W';

// What names a session file's text in a journal's header.
struct FileMark {
  std::uint64_t size = 0;
  std::uint64_t check = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(std::string_view text);
std::string journal_header(const std::optional<FileMark>& base, std::uint64_t nonce);
// Appends the record `seq` (from 1) of the journal `nonce` to `out`.
void put_record(std::string& out, char kind, std::string_view payload, std::uint64_t nonce,
                std::uint64_t seq);
// Puts a step into `session`: its fields, and its messages after the `kept`
// that `session` holds. False (nothing changed) when it does not follow
// `session`.
bool apply_step(Session& session, Session step, std::uint64_t kept);
void remove_journal(const fs::path& folder, std::string_view file_name);
// Writes `bytes` at `offset` of the journal `fd` (`had` bytes long) and
// syncs them: a journal too short for them gets room after them first
// (zeros, twice what is needed, in the same write), and a new one its place
// in the folder.
std::expected<void, SessionError> write_synced(int fd, const fs::path& folder, std::size_t offset,
                                               std::string bytes, std::size_t had);

// The session file `file_name` of `folder` and its index entry, once the
// file's lock is held (or the folder failed, in `result.file`). `renamed`
// tells whether the file was renamed into its place, also when the folder's
// sync after it failed.
PreparedSaveResult write_files(const fs::path& folder, const std::string& file_name, std::string_view text,
                               const SessionMeta& entry, PreparedSaveResult result, bool* renamed = nullptr);

// The index entry of a session, and putting it into the index of `folder`
// (added, or replacing the entry of the same id) under the index lock.
SessionMeta entry_of(const Session& session);
std::expected<void, SessionError> put_index_entry(const fs::path& folder, SessionMeta entry);
// The text of the index of `folder` with that entry put in; the caller holds
// the index lock.
std::expected<std::string, SessionError> index_text_with(const fs::path& folder, SessionMeta entry);

}  // namespace mirbex::engine_agent::session_detail
