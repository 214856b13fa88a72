#include "mirbex/engine_agent/session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::engine_agent {

MIRBEX_RECORD(Session, MIRBEX_FIELD(id), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(provider), MIRBEX_FIELD(model), MIRBEX_FIELD(cwd), MIRBEX_FIELD(total_usage),
              MIRBEX_FIELD(messages));
MIRBEX_RECORD(SessionMeta, MIRBEX_FIELD(id), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(model), MIRBEX_FIELD(summary), MIRBEX_FIELD(message_count));
MIRBEX_RECORD(SessionIndex, MIRBEX_FIELD(sessions));

namespace fs = std::filesystem;

namespace session_detail {

constexpr std::string_view kIndexFile = "index.json";
constexpr std::size_t kSummaryChars = 80;

SessionError os_error(const std::error_code& ec) { return SessionError{ec.message()}; }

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

PathLocks& file_locks() {
  static PathLocks locks;
  return locks;
}

PathLocks& index_locks() {
  static PathLocks locks;
  return locks;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return std::move(buffer).str();
}

SessionError file_error(const common::PrivateFileError& error) {
  if (error.kind == common::PrivateFileError::Kind::System)
    return os_error(std::error_code(error.error, std::generic_category()));
  return SessionError{error.reason()};
}

// Writes the text to a fresh private temporary file beside `path`, flushes
// it to disk and renames it over `path` (the data folder's files are the
// user's alone).
std::expected<void, SessionError> write_file_atomically(const fs::path& path, std::string_view text) {
  if (auto written = common::replace_private_file(path, text); !written)
    return std::unexpected(file_error(written.error()));
  return {};
}

template <class T>
std::expected<void, SessionError> write_record(const fs::path& path, const T& value) {
  return write_file_atomically(path, common::json::indent_compact(common::record::write_text(value)));
}

// Whether `name` is a session file of exactly `id`: "YYYY-MM-DD_{id}.json".
// The whole id must follow the date, so that "b" never takes the file of
// "a_b"; the id is taken as it is, never as a pattern.
bool names_session_file_of(std::string_view name, std::string_view id) {
  constexpr std::size_t kDate = 10;  // "YYYY-MM-DD"
  if (name.size() != kDate + 1 + id.size() + 5 || name[kDate] != '_' || !name.ends_with(".json"))
    return false;
  for (std::size_t i = 0; i < kDate; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return name.substr(kDate + 1, id.size()) == id;
}

// Names of the files of session `id` in `folder`, in name order.
std::vector<std::string> files_of_session(const fs::path& folder, std::string_view id) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (names_session_file_of(name, id)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string made_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000;
  return fmt::format("{:06x}", static_cast<std::uint64_t>(nanos < 0 ? nanos + 1000000000 : nanos) & 0xFFFFFF);
}

bool index_holds(const SessionIndex& index, std::string_view id) {
  return std::any_of(index.sessions.begin(), index.sessions.end(),
                     [&](const SessionMeta& meta) { return meta.id == id; });
}

std::expected<void, SessionError> create_folder(const fs::path& folder) {
  if (auto made = common::create_private_directories(folder); !made)
    return std::unexpected(file_error(made.error()));
  return {};
}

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
                                                   std::string_view text) {
  auto temp = common::create_private_temp(folder, path.filename().string());
  if (!temp) return std::unexpected(file_error(temp.error()));
  StagedFile staged(std::move(*temp));
  if (auto written = common::write_fully(staged.fd(), text); !written)
    return std::unexpected(os_error(std::error_code(written.error(), std::generic_category())));
  return staged;
}

// ---- the journal of a session's saves ----
//
// A save is first written whole to the session's journal (its entry and its
// text in one record, overwritten in place and synced: a file that keeps its
// size and its blocks syncs without a change to the folder or the file's
// metadata, as a database's log does), and then to the session file and the
// index. The journal is what makes a save last; the files follow, and the
// line (SessionSaveLine) starts the next journal record only once they are
// on disk, so a torn record always lies over files that hold the save
// before it. load() reads a whole record that differs from the file in the
// file's place.
//
// Record: kJournalMagic, the payload's size and its check (record_check,
// 16 hexadecimal digits each), a line break, and the payload: the entry as
// one line of JSON, a line break, the session's text. Bytes after the record
// (left by a longer one) are not part of it.
constexpr std::string_view kJournalMagic = "mirbex-session-journal 2\n";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::size_t kJournalHeader = kJournalMagic.size() + 16 + 16 + 1;
constexpr std::size_t kJournalMinimum = 64 * 1024;
// The most of a journal that is read: twice the largest session it holds.
constexpr std::size_t kJournalReadLimit = std::size_t{1} << 30;

// A 64-bit check of a record's payload, which finds a record that a crash
// left torn: four lanes over its 8-byte words (a multiply and a rotation
// each, so that the check of a large session keeps up with the memory
// rather than taking a multiply's latency a byte), the bytes that remain,
// and the lanes folded together.
std::uint64_t record_check(std::string_view bytes) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
  std::array<std::uint64_t, 4> lanes = {bytes.size(), kOdd, ~kOdd, bytes.size() * kOdd};
  const char* data = bytes.data();
  std::size_t at = 0;
  for (; at + 32 <= bytes.size(); at += 32) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + at + 8 * lane, 8);
      lanes[lane] = std::rotl((lanes[lane] ^ word) * kOdd, 31);
    }
  }
  std::uint64_t check = 0xcbf29ce484222325ULL;
  for (; at < bytes.size(); ++at) {
    check ^= static_cast<unsigned char>(data[at]);
    check *= 0x100000001b3ULL;
  }
  for (const auto lane : lanes) {
    check = (check ^ lane) * kOdd;
    check ^= check >> 29;
  }
  return check;
}

// The record of a save, its text copied once: the header's place is kept,
// the payload put after it, and the header written over its place once the
// payload's check is known.
std::string journal_record(const PreparedSave& save) {
  const std::string entry = common::record::write_text(save.entry);
  std::string record(kJournalHeader, '\0');
  record.reserve(kJournalHeader + entry.size() + 1 + save.text.size());
  record += entry;
  record += '\n';
  record += save.text;
  const std::string_view payload = std::string_view(record).substr(kJournalHeader);
  const std::string header =
      fmt::format("{}{:016x}{:016x}\n", kJournalMagic, payload.size(), record_check(payload));
  record.replace(0, kJournalHeader, header);
  return record;
}

std::optional<std::pair<SessionMeta, std::string>> parse_journal(std::string_view bytes) {
  if (bytes.size() < kJournalHeader || !bytes.starts_with(kJournalMagic)) return std::nullopt;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  const char* numbers = bytes.data() + kJournalMagic.size();
  if (std::from_chars(numbers, numbers + 16, size, 16).ptr != numbers + 16 ||
      std::from_chars(numbers + 16, numbers + 32, hash, 16).ptr != numbers + 32 ||
      bytes[kJournalHeader - 1] != '\n' || size > bytes.size() - kJournalHeader)
    return std::nullopt;
  const std::string_view payload = bytes.substr(kJournalHeader, size);
  if (record_check(payload) != hash) return std::nullopt;
  const auto line_end = payload.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  auto entry = common::record::read_text<SessionMeta>(payload.substr(0, line_end));
  if (!entry) return std::nullopt;
  return std::pair{std::move(*entry), std::string(payload.substr(line_end + 1))};
}

// Writes the save's record over the journal of its file and syncs it; a new
// or longer journal is first given room (zeros, twice what is needed), and
// a new one its place in the folder, so that the saves after it find their
// blocks already there.
std::expected<void, SessionError> write_journal(const PreparedSave& save) {
  // Under the session file's lock, as the files: load() reads the file and
  // its journal as one.
  std::lock_guard file_lock(file_locks().of(save.folder / save.file_name));
  const fs::path path = save.folder / session_journal_name(save.file_name);
  auto opened = common::open_private_file(path, O_RDWR | O_CREAT);
  if (!opened) return std::unexpected(file_error(opened.error()));
  const int fd = opened->get();
  const auto system = [] {
    return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system();
  const std::string record = journal_record(save);
  const auto had = static_cast<std::size_t>(info.st_size);
  if (record.size() > had) {
    const std::size_t room = std::max(record.size() * 2, kJournalMinimum);
    const std::string zeros(room - had, '\0');
    if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(had)) !=
        static_cast<ssize_t>(zeros.size()))
      return system();
    if (::fdatasync(fd) != 0) return system();
    if (had == 0) {
      if (auto synced = common::sync_directory(save.folder); !synced)
        return std::unexpected(file_error(synced.error()));
    }
  }
  for (std::size_t done = 0; done < record.size();) {
    const auto n = ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return system();
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return system();
  return {};
}

// The save in the journal of `file_name`, when the journal holds a whole
// record.
std::optional<std::pair<SessionMeta, std::string>> read_journal(const fs::path& folder,
                                                                std::string_view file_name) {
  // A link or other non-file in the journal's place is not followed.
  auto bytes = common::read_private_file(folder / session_journal_name(file_name), kJournalReadLimit);
  if (!bytes) return std::nullopt;
  return parse_journal(*bytes);
}

void remove_journal(const fs::path& folder, std::string_view file_name) {
  std::error_code ignored;
  fs::remove(folder / session_journal_name(file_name), ignored);
}

// write_prepared() once the session file's lock is held (or the folder
// failed, in `result.file`): the file and the index entry.
PreparedSaveResult write_files(const PreparedSave& save, PreparedSaveResult result);

// The index entry of a session, and putting it into the index of `folder`
// (added, or replacing the entry of the same id) under the index lock.
SessionMeta entry_of(const Session& session);
std::expected<void, SessionError> put_index_entry(const fs::path& folder, SessionMeta entry);
// The text of the index of `folder` with that entry put in; the caller holds
// the index lock.
std::expected<std::string, SessionError> index_text_with(const fs::path& folder, SessionMeta entry);

}  // namespace session_detail

using namespace session_detail;

std::string session_journal_name(std::string_view file_name) {
  return fmt::format(".{}{}", file_name, session_detail::kJournalSuffix);
}

std::optional<std::string> journaled_file_of(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(session_detail::kJournalSuffix)) return std::nullopt;
  return std::string(name.substr(1, name.size() - 1 - session_detail::kJournalSuffix.size()));
}

std::string session_file_name(const Session& session) {
  return fmt::format("{}_{}.json", common::to_rfc3339(session.created_at).substr(0, 10), session.id);
}

std::string session_summary(const Session& session) {
  const auto first_user =
      std::find_if(session.messages.begin(), session.messages.end(),
                   [](const engine_types::Message& m) { return m.role == engine_types::Role::User; });
  if (first_user == session.messages.end()) return {};
  for (const auto& block : first_user->content) {
    const auto* text = std::get_if<engine_types::content_block::Text>(&block);
    if (text == nullptr) continue;
    if (common::text::utf8_length(text->text) <= kSummaryChars) return text->text;
    return fmt::format("{}...", common::text::utf8_first_chars(text->text, kSummaryChars - 3));
  }
  return {};
}

SessionManager::SessionManager(fs::path folder, std::uint64_t limit)
    : folder_(std::move(folder)), limit_(limit) {}

std::expected<Session, SessionError> SessionManager::create(std::string_view provider, std::string_view model,
                                                            std::string_view cwd,
                                                            std::optional<std::string> id) {
  if (auto made = create_folder(folder_); !made) return std::unexpected(made.error());
  Session session;
  if (id.has_value()) {
    auto index = load_index(folder_);
    if (!index) return std::unexpected(index.error());
    if (index_holds(*index, *id))
      return std::unexpected(SessionError{fmt::format("Session ID '{}' already exists", *id)});
    session.id = std::move(*id);
  } else {
    // A made id that a file or entry of the folder already carries would
    // overwrite that session: take the next value instead.
    const auto index = load_index(folder_);
    std::uint32_t value = static_cast<std::uint32_t>(std::stoul(made_id(), nullptr, 16));
    for (int attempt = 0; attempt < 4096; ++attempt) {
      session.id = fmt::format("{:06x}", value);
      if (files_of_session(folder_, session.id).empty() && !(index && index_holds(*index, session.id))) break;
      value = (value + 1) & 0xFFFFFF;
    }
  }
  session.created_at = UtcTime::now();
  session.updated_at = UtcTime::now();
  session.provider = std::string(provider);
  session.model = std::string(model);
  session.cwd = std::string(cwd);

  if (auto saved = save(session); !saved) return std::unexpected(saved.error());
  if (auto indexed = update_index(folder_, session); !indexed) return std::unexpected(indexed.error());

  std::lock_guard lock(index_lock(folder_));
  auto index = load_index(folder_);
  if (!index) return std::unexpected(index.error());
  if (index->sessions.size() <= limit_) return session;

  std::stable_sort(index->sessions.begin(), index->sessions.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.created_at < b.created_at; });
  const auto removed = static_cast<std::ptrdiff_t>(index->sessions.size() - limit_);
  for (auto it = index->sessions.begin(); it != index->sessions.begin() + removed; ++it) {
    for (const auto& name : files_of_session(folder_, it->id)) {
      std::error_code ignored;
      fs::remove(folder_ / name, ignored);
      remove_journal(folder_, name);
    }
  }
  index->sessions.erase(index->sessions.begin(), index->sessions.begin() + removed);
  if (auto written = write_index(folder_, *index); !written) return std::unexpected(written.error());
  return session;
}

std::expected<void, SessionError> SessionManager::save(const Session& session) const {
  if (auto made = create_folder(folder_); !made) return made;
  const fs::path path = folder_ / session_file_name(session);
  std::lock_guard lock(file_locks().of(path));
  // A save that is not journaled makes the file the whole truth: an older
  // record must not be read over it.
  remove_journal(folder_, session_file_name(session));
  return write_record(path, session);
}

PreparedSave SessionManager::prepare_save(const Session& session) const {
  return PreparedSave{folder_, session_file_name(session),
                      common::json::indent_compact(common::record::write_text(session)),
                      session_detail::entry_of(session)};
}

PreparedSaveResult SessionManager::write_prepared(const PreparedSave& save) {
  PreparedSaveResult result;
  result.file = session_detail::create_folder(save.folder);
  // The session file's lock, then the index's: nothing takes them the other
  // way round. Both are held until the renames, so no other save of this
  // session or of this folder's index comes between the read and the write.
  std::unique_lock<std::mutex> file_lock;
  if (result.file) file_lock = std::unique_lock(file_locks().of(save.folder / save.file_name));
  return session_detail::write_files(save, std::move(result));
}

namespace session_detail {

PreparedSaveResult write_files(const PreparedSave& save, PreparedSaveResult result) {
  const fs::path path = save.folder / save.file_name;
  const fs::path index_path = save.folder / kIndexFile;
  std::optional<StagedFile> file;
  if (result.file) {
    auto staged = stage_file(save.folder, path, save.text);
    if (staged) {
      file.emplace(std::move(*staged));
    } else {
      result.file = std::unexpected(std::move(staged.error()));
    }
  }
  std::lock_guard index_guard(index_lock(save.folder));
  std::optional<StagedFile> index;
  // The folder is not created here: a store whose folder is gone reports it.
  if (auto text = index_text_with(save.folder, save.entry); !text) {
    result.index = std::unexpected(std::move(text.error()));
  } else if (auto staged = stage_file(save.folder, index_path, *text); !staged) {
    result.index = std::unexpected(std::move(staged.error()));
  } else {
    index.emplace(std::move(*staged));
  }
  // The disk is asked for both files' data before either is waited for,
  // so that their writes go out together; then each is synced and renamed
  // over its file, and one sync of the folder makes both renames last.
  if (file) file->start_writeback();
  if (index) index->start_writeback();
  bool renamed = false;
  if (file) {
    result.file = file->commit(path);
    renamed = renamed || result.file.has_value();
  }
  if (index) {
    result.index = index->commit(index_path);
    renamed = renamed || result.index.has_value();
  }
  if (renamed) {
    if (auto synced = common::sync_directory(save.folder); !synced) {
      const auto error = file_error(synced.error());
      if (file && result.file) result.file = std::unexpected(error);
      if (index && result.index) result.index = std::unexpected(error);
    }
  }
  return result;
}

}  // namespace session_detail

void SessionSaveLine::start(PreparedSave save) {
  {
    std::lock_guard lock(mutex_);
    next_ = std::move(save);
    next_seq_ = ++started_;
    if (writing_) return;
    writing_ = true;
  }
  common::async::post_blocking([self = shared_from_this()] { self->write_all(); });
}

void SessionSaveLine::mark_lasting(std::uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    lasting_ = std::max(lasting_, seq);
  }
  ended_.notify_all();
  changed_.notify_all();
}

void SessionSaveLine::write_all() {
  std::unique_lock lock(mutex_);
  while (next_) {
    PreparedSave save = std::move(*next_);
    const std::uint64_t seq = next_seq_;
    next_.reset();
    lock.unlock();
    const auto journaled = write_journal(save);
    if (journaled) {
      mark_lasting(seq);
    } else {
      // The journal may still hold the save before this one whole: it goes
      // before the files are written, or load() would read it over them
      // (the folder's sync after the renames makes its removal last).
      logger()->warn(
          "session journal write failed, the save lasts once its files are written file={} error={}",
          save.file_name, journaled.error().message);
      std::lock_guard file_lock(file_locks().of(save.folder / save.file_name));
      remove_journal(save.folder, save.file_name);
    }
    PreparedSaveResult written = SessionManager::write_prepared(save);
    if (!written.file)
      logger()->error("session file write failed file={} error={}", save.file_name,
                      written.file.error().message);
    if (!written.index)
      logger()->error("session index update failed file={} error={}", save.file_name,
                      written.index.error().message);
    if (!journaled) mark_lasting(seq);
    lock.lock();
    results_.push_back(std::move(written));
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

boost::asio::awaitable<void> SessionSaveLine::idle() {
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
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !writing_; });
}

std::vector<PreparedSaveResult> SessionSaveLine::take_results() {
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

std::expected<Session, SessionError> SessionManager::load(std::string_view id_or_latest) const {
  auto index = load_index(folder_);
  if (!index) return std::unexpected(index.error());
  const SessionMeta* entry = nullptr;
  if (id_or_latest == "latest") {
    if (index->sessions.empty()) return std::unexpected(SessionError{"No sessions found"});
    entry = &index->sessions.back();
  } else {
    for (const auto& meta : index->sessions) {
      if (meta.id == id_or_latest) {
        entry = &meta;
        break;
      }
    }
    if (entry == nullptr)
      return std::unexpected(SessionError{fmt::format("Session '{}' not found", id_or_latest)});
  }
  const auto names = files_of_session(folder_, entry->id);
  if (names.empty())
    return std::unexpected(SessionError{fmt::format("Session file not found for '{}'", entry->id)});
  auto text = read_session_text(names.front());
  if (!text) return std::unexpected(os_error(text.error()));
  auto session = common::record::read_text<Session>(*text);
  if (!session) return std::unexpected(SessionError{std::move(session.error().message)});
  return std::move(*session);
}

std::expected<std::string, std::error_code> SessionManager::read_session_text(
    const std::string& file_name) const {
  // The file and its journal are read as one: no save of the session comes
  // between them.
  std::lock_guard lock(file_locks().of(folder_ / file_name));
  auto text = read_file(folder_ / file_name);
  auto journaled = read_journal(folder_, file_name);
  if (!journaled || (text && journaled->second == *text)) return text;
  // A save that lasts in the journal while its files were not written (the
  // process ended between the two): its files are written now, so the index
  // agrees with the session again.
  PreparedSave save{folder_, file_name, std::move(journaled->second), std::move(journaled->first)};
  const auto written = write_files(save, PreparedSaveResult{});
  if (!written.file || !written.index)
    logger()->warn("session journal replay failed file={} error={}", file_name,
                   (written.file ? written.index : written.file).error().message);
  return std::move(save.text);
}

std::expected<SessionIndex, SessionError> SessionManager::load_index(const fs::path& folder) {
  auto text = read_file(folder / kIndexFile);
  if (!text || !common::text::is_valid_utf8(*text)) return SessionIndex{};
  auto index = common::record::read_text<SessionIndex>(*text);
  if (!index) return std::unexpected(SessionError{std::move(index.error().message)});
  return std::move(*index);
}

std::expected<void, SessionError> SessionManager::update_index(const fs::path& folder,
                                                               const Session& session) {
  return session_detail::put_index_entry(folder, session_detail::entry_of(session));
}

namespace session_detail {

SessionMeta entry_of(const Session& session) {
  return SessionMeta{session.id,    session.created_at,       session.updated_at,
                     session.model, session_summary(session), session.messages.size()};
}

std::expected<std::string, SessionError> index_text_with(const fs::path& folder, SessionMeta entry) {
  auto index = SessionManager::load_index(folder);
  if (!index) return std::unexpected(index.error());
  auto same = std::find_if(index->sessions.begin(), index->sessions.end(),
                           [&](const SessionMeta& meta) { return meta.id == entry.id; });
  if (same != index->sessions.end()) {
    *same = std::move(entry);
  } else {
    index->sessions.push_back(std::move(entry));
  }
  return common::json::indent_compact(common::record::write_text(*index));
}

std::expected<void, SessionError> put_index_entry(const fs::path& folder, SessionMeta entry) {
  std::lock_guard lock(index_lock(folder));
  auto text = index_text_with(folder, std::move(entry));
  if (!text) return std::unexpected(text.error());
  // The folder is not created here: a store whose folder is gone reports it.
  return write_file_atomically(folder / kIndexFile, *text);
}

}  // namespace session_detail

std::mutex& index_lock(const fs::path& folder) {
  return session_detail::index_locks().of(folder / session_detail::kIndexFile);
}

std::expected<void, SessionError> write_index(const fs::path& folder, const SessionIndex& index) {
  return session_detail::write_record(folder / session_detail::kIndexFile, index);
}

}  // namespace mirbex::engine_agent
