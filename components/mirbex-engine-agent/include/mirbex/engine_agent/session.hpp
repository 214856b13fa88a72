#pragma once
// The engine's conversations on disk: one JSON file per session and an
// "index.json" that lists every session with a short summary.
//
// Every write goes to a temporary file that is synced and then renamed over
// the old one, and the folder is synced after the rename: a reader (or a
// start after a crash) sees either the old or the new file whole, and a
// write that returned is on disk. The engine's saves go through a journal
// beside the session file first (SessionSaveLine). Within the process,
// saves of one session file are serialised by a lock per file and index
// updates by a lock per folder, so concurrent saves never lose an entry.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/utc_time.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::engine_agent {

using common::UtcTime;

struct Session {
  std::string id;
  UtcTime created_at;
  UtcTime updated_at;  // set by the engine before each save
  std::string provider;
  std::string model;
  std::string cwd;
  engine_types::TokenUsage total_usage;
  std::vector<engine_types::Message> messages;
  bool operator==(const Session&) const = default;
};
MIRBEX_RECORD_DECL(Session);

struct SessionMeta {
  std::string id;
  UtcTime created_at;
  UtcTime updated_at;
  std::string model;
  std::string summary;  // at most 80 characters of the first user message
  std::uint64_t message_count = 0;
  bool operator==(const SessionMeta&) const = default;
};
MIRBEX_RECORD_DECL(SessionMeta);

struct SessionIndex {
  std::vector<SessionMeta> sessions;
  bool operator==(const SessionIndex&) const = default;
};
MIRBEX_RECORD_DECL(SessionIndex);

struct SessionError {
  std::string message;
};

// A save made ready where the session lives, to be written on a thread that
// may block (the write waits for the disk and for other saves' locks): the
// whole session, or a step, what changed since the save handed over before
// it. A step keeps the first `kept` messages of that save and appends the
// messages of `session`; its other fields are the session's new ones (id
// and created_at, which name the file, never change in a step).
struct PreparedSave {
  std::filesystem::path folder;
  std::string file_name;
  std::optional<std::uint64_t> kept;  // none: `session` is whole
  Session session;
};

// What a write of the files did: the session file, then the index entry
// (tried even when the file failed, as save() and update_index() are). Both
// files are written together: their data synced in one batch, both renamed,
// and the folder synced once for the two renames.
struct PreparedSaveResult {
  std::expected<void, SessionError> file;
  std::expected<void, SessionError> index;
};

class SessionManager {
 public:
  // Touches no file. `limit` is the most sessions that create() keeps.
  SessionManager(std::filesystem::path folder, std::uint64_t limit);

  const std::filesystem::path& folder() const { return folder_; }
  std::uint64_t limit() const { return limit_; }

  // A new empty session, saved and indexed; the oldest sessions beyond the
  // limit are removed (files and entries). Without an id, one is made from
  // the clock (six hexadecimal digits).
  std::expected<Session, SessionError> create(std::string_view provider, std::string_view model,
                                              std::string_view cwd,
                                              std::optional<std::string> id = std::nullopt);
  // Writes the whole session to its file; the index is not touched.
  std::expected<void, SessionError> save(const Session& session) const;
  // save() and update_index() in two halves: the save made ready now, the
  // writes later (see PreparedSave). prepare_step() makes a step: `session`
  // holds the new fields and only the messages after the first `kept`.
  PreparedSave prepare_save(Session session) const;
  PreparedSave prepare_step(Session session, std::uint64_t kept) const;
  // Writes the files of a whole save (a step is refused).
  static PreparedSaveResult write_prepared(const PreparedSave& save);
  // The session with that id, or the last indexed one for "latest". Saves
  // found whole in the session's journal but not in its files (see
  // SessionSaveLine) are read over the file, and its files are written from
  // the result.
  std::expected<Session, SessionError> load(std::string_view id_or_latest) const;

  // An empty index when "index.json" is missing or not readable as text.
  static std::expected<SessionIndex, SessionError> load_index(const std::filesystem::path& folder);
  // Adds or refreshes the session's entry in place.
  static std::expected<void, SessionError> update_index(const std::filesystem::path& folder,
                                                        const Session& session);

 private:
  // The session file `file_name` with the journal's saves replayed over it.
  std::expected<Session, SessionError> read_session(const std::string& file_name) const;

  std::filesystem::path folder_;
  std::uint64_t limit_;
};

// The saves of one engine's session, written on the blocking pool one after
// another in the order they were handed over, so a later state never lies
// under an earlier one. Each save is first appended to the session's
// journal as one record holding what it changed (a step: the new messages
// and fields; the whole session where it is not an append), synced once:
// it then lasts, and load() replays it over the file after a crash. The
// session file and the index are written from the line's own copy of the
// session after that, off the caller's way, when no newer save waits and
// the journal has grown as large as the session file (or 32 KiB), or when
// someone waits for the line to be idle; until then the journal is the
// session's record, and the index entry keeps its earlier count and time
// (load() writes both files from the journal). Once they are on disk the
// next record starts the journal afresh over them.
// Shared by the engine and whoever waits for its saves; thread-safe.
//
//   line->seed(folder, file_name, session);      // the session as its file holds it
//   line->start(manager.prepare_step(changed, kept));   // returns at once
//   ...
//   co_await line->lasting();                     // survives a crash now
//   co_await line->idle();                        // files written too
//   for (auto& written : line->take_results()) report(written);
class SessionSaveLine : public std::enable_shared_from_this<SessionSaveLine> {
 public:
  SessionSaveLine();
  ~SessionSaveLine();
  SessionSaveLine(const SessionSaveLine&) = delete;
  SessionSaveLine& operator=(const SessionSaveLine&) = delete;

  // The state the saves after it build on: the session as it was loaded or
  // created. Its file is compared with it on the blocking pool; where they
  // agree, the first step is journaled over that file, else the first
  // record holds the whole session.
  void seed(std::filesystem::path folder, std::string file_name, Session session);
  void start(PreparedSave save);
  // True once (and reset): a step did not follow the state the line holds
  // (it was refused and reported); the next save must be whole.
  bool take_out_of_step();
  // Completes once every save handed over lasts: in its journal, or (when
  // the journal could not be written) in its files, or failed there.
  boost::asio::awaitable<void> lasting();
  // The same, blocking the calling thread.
  void wait_lasting();
  // Completes once nothing handed over is left to write, the files of every
  // save included; files held back (hold_files) are let go first.
  boost::asio::awaitable<void> idle();
  // The same, blocking the calling thread.
  void wait_idle();
  // The files of the saves handed over from now on wait, once their journal
  // makes them last, until release_files: an owner keeps them from taking
  // the machine while it still finishes what the save was for (a turn's
  // end). What waits is in the journal, which a load replays.
  void hold_files();
  // Lets the files that wait be written (on the blocking pool) once due, and
  // those of later saves follow their journal as without a hold again.
  void release_files();
  // Whether files wait for release_files now (for tests and diagnostics).
  bool files_waiting() const;
  // The outcomes of the file writes ended since the last call, oldest first.
  std::vector<PreparedSaveResult> take_results();

 private:
  struct Seed {
    std::filesystem::path folder;
    std::string file_name;
    Session session;
  };
  struct Item {
    std::optional<Seed> seed;
    PreparedSave save;
    std::uint64_t seq = 0;  // of a save
  };
  struct Writer;

  void write_all();
  void mark_lasting(std::uint64_t seq);
  // Lets every file behind its journal be written now (idle, wait_idle).
  void ask_files();

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool writing_ = false;       // guarded by mutex_
  std::vector<Item> queue_;    // guarded by mutex_
  std::uint64_t started_ = 0;  // guarded by mutex_: saves handed over
  std::uint64_t lasting_ = 0;  // guarded by mutex_: the newest that lasts
  // Guarded by mutex_: the first save whose files are held (none: the
  // largest value), the newest save journaled, and whether files wait.
  std::uint64_t hold_from_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t journaled_ = 0;
  bool files_waiting_ = false;
  // Guarded by mutex_: files behind their journal, not due yet; files asked
  // for by a wait for the line to be idle.
  bool files_behind_ = false;
  bool files_asked_ = false;
  // Guarded by mutex_: release_files let files go; they are written (once
  // due) before the saves handed over after it are journaled.
  bool files_released_ = false;
  std::vector<PreparedSaveResult> results_;  // guarded by mutex_
  std::atomic<bool> out_of_step_{false};
  // The journal and the copy of the session: used by the writing thread
  // alone (one at a time, see writing_).
  std::unique_ptr<Writer> writer_;
  common::async::WaitSet changed_;
};

// The lock that every rewrite of the index of `folder` holds within the
// process: the engine's own saves and whoever else edits the index.
std::mutex& index_lock(const std::filesystem::path& folder);
// Writes `index` as the index of `folder`, whole, through a temporary file
// and a rename. The caller holds index_lock(folder).
std::expected<void, SessionError> write_index(const std::filesystem::path& folder, const SessionIndex& index);

// "2026-03-05_4f09a2.json": the UTC date of created_at, "_", the id.
std::string session_file_name(const Session& session);
// The journal of the session file `file_name` in the same folder:
// ".2026-03-05_4f09a2.json.journal" (see SessionSaveLine). Whoever removes a
// session's files removes its journal too.
std::string session_journal_name(std::string_view file_name);
// The session file whose journal is named `name`; none for other names.
std::optional<std::string> journaled_file_of(std::string_view name);
// The first text of the first user message, at most 80 characters ("..."
// ends a longer one).
std::string session_summary(const Session& session);

}  // namespace mirbex::engine_agent
