// The save line of a session: saves journaled in order on one blocking
// thread at a time, folded together while they wait, with awaitable and
// blocking waits for them to last and for the session file and index to
// follow the journal.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "session_parts.hpp"

namespace mirbex::engine_agent {

using namespace session_detail;
namespace fs = std::filesystem;

// What the writing thread of a line keeps between saves: the session as the
// saves handed over make it, and what the journal and the file hold of it.
struct SessionSaveLine::Writer {
  // The journal the line appends to: its records build `session` from its
  // base.
  struct OpenJournal {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t nonce = 0;
    std::uint64_t next_seq = 1;
    std::size_t end = 0;
    bool based = false;  // its records build on the session file `file_id`
  };
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  enum class Outcome { Journaled, Failed, Refused };

  std::optional<Session> session;
  fs::path folder;
  std::string file_name;
  // The session file's text holds `session` (written by the line or found
  // so): the next record starts the journal afresh over it.
  std::optional<FileMark> filed;
  // The session file the line wrote or found last, which a based journal
  // builds on: one written since by anyone else (a load that replayed the
  // journal, a direct save) ends the journal's run.
  std::optional<FileId> file_id;
  std::optional<OpenJournal> open;
  // The files are behind `session`.
  bool unfiled = false;
  // The size of the session file's text the line wrote or found last (0:
  // none known).
  std::size_t file_size = 0;
  std::uint64_t nonce_seed = 0;
  std::uint64_t nonces = 0;

  Writer() {
    std::random_device random;
    nonce_seed = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }

  std::uint64_t next_nonce() { return common::mix64(nonce_seed, ++nonces); }

  void take_up(fs::path new_folder, std::string new_file_name) {
    folder = std::move(new_folder);
    file_name = std::move(new_file_name);
    filed.reset();
    file_id.reset();
    open.reset();
    unfiled = false;
    file_size = 0;
  }

  // Whether the files are to be written from `session` now that nothing
  // newer waits: the journal makes every save last and load() replays it,
  // so the files are rewritten only once the journal has grown as large as
  // the session file (or half its least room), which keeps each turn to one
  // sync of the journal and the rewrites of the whole file and the folder's
  // index to a share of the turns that stays the same however long the
  // session grows. A journal that is not open holds nothing to build on.
  bool files_due() const {
    if (!open) return true;
    return open->end >= std::max(kJournalMinimum / 2, file_size);
  }

  // The session file now; none when it cannot be looked at.
  std::optional<FileId> current_file_id() const {
    struct stat info {};
    if (::lstat((folder / file_name).c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
  }

  // The session file is still the one the line knows.
  bool file_unchanged() const { return file_id && current_file_id() == file_id; }

  void seed(Seed seeded) {
    take_up(std::move(seeded.folder), std::move(seeded.file_name));
    session = std::move(seeded.session);
    const std::string text = common::json::indent_compact(common::record::write_text(*session));
    std::lock_guard file_lock(file_locks().of(folder / file_name));
    // A file that is not the session handed over (a history cleaned on
    // load, a journal whose replay could not be written) is no base: the
    // first record holds the whole session.
    if (auto on_disk = read_file(folder / file_name); on_disk && *on_disk == text) {
      filed = mark_of(text);
      file_id = current_file_id();
      file_size = text.size();
    }
  }

  // The save put into `session` and written to the journal, synced.
  Outcome journal(PreparedSave save) {
    if (!session || save.folder != folder || save.file_name != file_name) {
      if (save.kept) return Outcome::Refused;
      take_up(std::move(save.folder), std::move(save.file_name));
    }
    std::string payload;
    char kind = kWhole;
    if (save.kept) {
      if (*save.kept != session->messages.size() || save.session.id != session->id ||
          save.session.created_at != session->created_at)
        return Outcome::Refused;
      SessionStep step{*save.kept, std::move(save.session)};
      payload = common::record::write_text(step);
      apply_step(*session, std::move(step.session), step.kept);
      kind = kStep;
    } else {
      payload = common::record::write_text(save.session);
      session = std::move(save.session);
    }
    unfiled = true;
    // The file no longer holds the session; it is what the record builds on.
    auto base = std::exchange(filed, std::nullopt);
    std::lock_guard file_lock(file_locks().of(folder / file_name));
    const fs::path path = folder / session_journal_name(file_name);
    if ((base || (open && open->based)) && !file_unchanged()) {
      base.reset();
      open.reset();
    }
    if (!base && open) {
      if (append(path, kind, payload)) return Outcome::Journaled;
      open.reset();
    }
    const bool written = base ? start_over(path, *base, kind, payload) : replace(path);
    if (written) return Outcome::Journaled;
    open.reset();
    // It may still hold a save before this one whole: it goes before the
    // files are written, or load() would read it over them (the folder's
    // sync after the renames makes its removal last).
    remove_journal(folder, file_name);
    return Outcome::Failed;
  }

  // The record after the open journal's last; false when the journal in
  // its place is not the one the line wrote (or the write failed).
  bool append(const fs::path& path, char kind, std::string_view payload) {
    auto opened = common::open_private_file(path, O_RDWR);
    if (!opened) return false;
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0 || info.st_dev != open->device || info.st_ino != open->inode ||
        static_cast<std::size_t>(info.st_size) < open->end)
      return false;
    std::string bytes;
    put_record(bytes, kind, payload, open->nonce, open->next_seq);
    const std::size_t size = bytes.size();
    if (auto written = write_synced(opened->get(), folder, open->end, std::move(bytes),
                                    static_cast<std::size_t>(info.st_size));
        !written) {
      logger()->warn("session journal write failed file={} error={}", file_name, written.error().message);
      return false;
    }
    open->end += size;
    ++open->next_seq;
    return true;
  }

  // A journal started afresh in its place over the file `base`, which holds
  // every record before this one.
  bool start_over(const fs::path& path, const FileMark& base, char kind, std::string_view payload) {
    auto opened = common::open_private_file(path, O_RDWR | O_CREAT);
    struct stat info {};
    if (!opened || ::fstat(opened->get(), &info) != 0) {
      logger()->warn("session journal open failed file={} error={}", file_name,
                     opened ? std::strerror(errno) : opened.error().reason());
      return false;
    }
    const auto nonce = next_nonce();
    std::string bytes = journal_header(base, nonce);
    put_record(bytes, kind, payload, nonce, 1);
    const std::size_t size = bytes.size();
    if (auto written =
            write_synced(opened->get(), folder, 0, std::move(bytes), static_cast<std::size_t>(info.st_size));
        !written) {
      logger()->warn("session journal write failed file={} error={}", file_name, written.error().message);
      return false;
    }
    open = OpenJournal{info.st_dev, info.st_ino, nonce, 2, size, true};
    return true;
  }

  // A fresh journal holding the whole session put in the old one's place at
  // once (its records may hold what the file does not).
  bool replace(const fs::path& path) {
    const auto nonce = next_nonce();
    std::string bytes = journal_header(std::nullopt, nonce);
    put_record(bytes, kWhole, common::record::write_text(*session), nonce, 1);
    const std::size_t size = bytes.size();
    auto staged = common::create_private_temp(folder, path.filename().string());
    if (!staged) {
      logger()->warn("session journal write failed file={} error={}", file_name, staged.error().reason());
      return false;
    }
    StagedFile temp(std::move(*staged));
    struct stat info {};
    auto written = write_synced(temp.fd(), folder, 0, std::move(bytes), 1);
    if (written && ::fstat(temp.fd(), &info) != 0) written = system_error();
    if (written) written = temp.commit(path);
    if (written) {
      if (auto synced = common::sync_directory(folder); !synced)
        written = std::unexpected(file_error(synced.error()));
    }
    if (!written) {
      logger()->warn("session journal write failed file={} error={}", file_name, written.error().message);
      return false;
    }
    open = OpenJournal{info.st_dev, info.st_ino, nonce, 2, size, false};
    return true;
  }

  // The session file and the index written from `session`.
  PreparedSaveResult write_files_now() {
    unfiled = false;
    PreparedSaveResult result;
    result.file = create_folder(folder);
    const std::string text = common::json::indent_compact(common::record::write_text(*session));
    bool renamed = false;
    std::unique_lock<std::mutex> file_lock;
    if (result.file) file_lock = std::unique_lock(file_locks().of(folder / file_name));
    result = write_files(folder, file_name, text, entry_of(*session), std::move(result), &renamed);
    if (result.file) {
      filed = mark_of(text);
      file_id = current_file_id();
      file_size = text.size();
    } else if (renamed) {
      // The file on disk may be the old one or this one: the journal's
      // records go on only in a fresh journal holding the whole session.
      open.reset();
    }
    if (!result.file)
      logger()->error("session file write failed file={} error={}", file_name, result.file.error().message);
    if (!result.index)
      logger()->error("session index update failed file={} error={}", file_name,
                      result.index.error().message);
    return result;
  }
};

SessionSaveLine::SessionSaveLine() : writer_(std::make_unique<Writer>()) {}

SessionSaveLine::~SessionSaveLine() = default;

void SessionSaveLine::seed(fs::path folder, std::string file_name, Session session) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{Seed{std::move(folder), std::move(file_name), std::move(session)}, {}, 0});
    if (writing_) return;
    writing_ = true;
  }
  common::async::post_blocking([self = shared_from_this()] { self->write_all(); });
}

void SessionSaveLine::start(PreparedSave save) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::nullopt, std::move(save), ++started_});
    if (writing_) return;
    writing_ = true;
  }
  common::async::post_blocking([self = shared_from_this()] { self->write_all(); });
}

bool SessionSaveLine::take_out_of_step() { return out_of_step_.exchange(false); }

void SessionSaveLine::mark_lasting(std::uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    lasting_ = std::max(lasting_, seq);
  }
  ended_.notify_all();
  changed_.notify_all();
}

namespace session_detail {

// Folds the save `next` into `into`, both waiting to be written: one save
// holding both. False when `next` does not follow `into`.
bool fold_saves(PreparedSave& into, PreparedSave& next) {
  if (!next.kept) {
    into = std::move(next);
    return true;
  }
  const std::uint64_t count = into.kept.value_or(0) + into.session.messages.size();
  if (next.folder != into.folder || next.file_name != into.file_name || *next.kept != count) return false;
  auto added = std::move(next.session.messages);
  next.session.messages = std::move(into.session.messages);
  next.session.messages.insert(next.session.messages.end(), std::make_move_iterator(added.begin()),
                               std::make_move_iterator(added.end()));
  into.session = std::move(next.session);
  return true;
}

}  // namespace session_detail

void SessionSaveLine::write_all() {
  Writer& writer = *writer_;
  const auto push_result = [this](PreparedSaveResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
  };
  const auto write = [&](PreparedSave save, std::uint64_t seq) {
    switch (writer.journal(std::move(save))) {
      case Writer::Outcome::Journaled:
        mark_lasting(seq);
        return;
      case Writer::Outcome::Failed:
        logger()->warn("session journal write failed, the save lasts once its files are written file={}",
                       writer.file_name);
        push_result(writer.write_files_now());
        mark_lasting(seq);
        return;
      case Writer::Outcome::Refused: {
        logger()->error("session save refused: it does not follow the save before it file={}",
                        writer.file_name);
        out_of_step_ = true;
        const SessionError refused{
            "the save did not follow the one before it; the next save writes it whole"};
        push_result(PreparedSaveResult{std::unexpected(refused), std::unexpected(refused)});
        mark_lasting(seq);
        return;
      }
    }
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    // Files let go by release_files are written before anything handed over
    // since is journaled: a newer save (the next turn's, held again) must
    // not carry them over into its own hold, or on a busy machine, where the
    // next turn's save is handed over before this thread runs, the files
    // would never be rewritten however far the journal outgrew them.
    if (std::exchange(files_released_, false) && writer.unfiled && writer.session &&
        (files_asked_ || writer.files_due())) {
      files_waiting_ = false;
      files_behind_ = false;
      lock.unlock();
      push_result(writer.write_files_now());
      lock.lock();
      continue;
    }
    if (queue_.empty()) {
      // Nothing newer waits: the files follow the journal now, unless they
      // are held (release_files lets them go) or not due yet (idle() and
      // wait_idle() ask for them).
      if (!writer.unfiled || !writer.session) {
        files_asked_ = false;
        files_behind_ = false;
        break;
      }
      if (journaled_ >= hold_from_) {
        files_waiting_ = true;
        break;
      }
      files_waiting_ = false;
      if (!files_asked_ && !writer.files_due()) {
        files_behind_ = true;
        break;
      }
      files_behind_ = false;
      lock.unlock();
      push_result(writer.write_files_now());
      lock.lock();
      continue;
    }
    auto items = std::exchange(queue_, {});
    lock.unlock();
    std::optional<PreparedSave> run;
    std::uint64_t run_seq = 0;
    for (auto& item : items) {
      if (item.seed) {
        if (run) write(std::move(*std::exchange(run, std::nullopt)), run_seq);
        writer.seed(std::move(*item.seed));
        continue;
      }
      if (run && !fold_saves(*run, item.save)) write(std::move(*std::exchange(run, std::nullopt)), run_seq);
      if (!run) run.emplace(std::move(item.save));
      run_seq = item.seq;
    }
    if (run) write(std::move(*run), run_seq);
    lock.lock();
    journaled_ = std::max(journaled_, run_seq);
  }
  writing_ = false;
  lock.unlock();
  ended_.notify_all();
  changed_.notify_all();
}

boost::asio::awaitable<void> SessionSaveLine::lasting() {
  for (;;) {
    const auto seen = changed_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (lasting_ >= started_) co_return;
    }
    co_await changed_.wait(seen);
  }
}

void SessionSaveLine::wait_lasting() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return lasting_ >= started_; });
}

void SessionSaveLine::hold_files() {
  std::lock_guard lock(mutex_);
  hold_from_ = started_ + 1;
}

void SessionSaveLine::release_files() {
  {
    std::lock_guard lock(mutex_);
    hold_from_ = std::numeric_limits<std::uint64_t>::max();
    if (!files_waiting_ && !writing_) return;
    files_released_ = true;
    // A line still writing reaches the files itself.
    if (writing_) return;
    files_waiting_ = false;
    writing_ = true;
  }
  common::async::post_blocking([self = shared_from_this()] { self->write_all(); });
}

bool SessionSaveLine::files_waiting() const {
  std::lock_guard lock(mutex_);
  return files_waiting_;
}

void SessionSaveLine::ask_files() {
  {
    std::lock_guard lock(mutex_);
    hold_from_ = std::numeric_limits<std::uint64_t>::max();
    // A line still writing reaches the files itself; one with nothing
    // behind has nothing to write.
    if (writing_) {
      files_asked_ = true;
      return;
    }
    if (!files_waiting_ && !files_behind_) return;
    files_asked_ = true;
    files_waiting_ = false;
    files_behind_ = false;
    writing_ = true;
  }
  common::async::post_blocking([self = shared_from_this()] { self->write_all(); });
}

boost::asio::awaitable<void> SessionSaveLine::idle() {
  ask_files();
  for (;;) {
    const auto seen = changed_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (!writing_) co_return;
    }
    co_await changed_.wait(seen);
  }
}

void SessionSaveLine::wait_idle() {
  ask_files();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !writing_; });
}

std::vector<PreparedSaveResult> SessionSaveLine::take_results() {
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

}  // namespace mirbex::engine_agent
