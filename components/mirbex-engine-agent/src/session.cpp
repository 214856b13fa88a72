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
#include <random>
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

namespace session_detail {

// A step's record in the journal: the messages it keeps, and the session's
// new fields with the messages after those.
struct SessionStep {
  std::uint64_t kept = 0;
  Session session;
};
MIRBEX_RECORD_DECL(SessionStep);
MIRBEX_RECORD(SessionStep, MIRBEX_FIELD(kept), MIRBEX_FIELD(session));

}  // namespace session_detail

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
constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;

// A 64-bit check of a record's payload, which finds a record that a crash
// left torn: four lanes over its 8-byte words (a multiply and a rotation
// each, so that the check of a large session keeps up with the memory
// rather than taking a multiply's latency a byte), the bytes that remain,
// and the lanes folded together.
std::uint64_t record_check(std::string_view bytes) {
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

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  a = (a ^ b) * kOdd;
  return a ^ (a >> 29);
}

// What names a session file's text in a journal's header.
struct FileMark {
  std::uint64_t size = 0;
  std::uint64_t check = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(std::string_view text) { return FileMark{text.size(), record_check(text)}; }

std::uint64_t placed_check(std::string_view payload, char kind, std::uint64_t nonce, std::uint64_t seq) {
  return mix(mix(record_check(payload), nonce), (seq << 8) | static_cast<unsigned char>(kind));
}

std::string journal_header(const std::optional<FileMark>& base, std::uint64_t nonce) {
  std::string header = fmt::format("{}{:016x}{:016x}{:016x}", kJournalMagic, base ? base->size : kNoBase,
                                   base ? base->check : 0, nonce);
  header += fmt::format("{:016x}\n", record_check(header));
  return header;
}

// Appends the record `seq` (from 1) of the journal `nonce` to `out`.
void put_record(std::string& out, char kind, std::string_view payload, std::uint64_t nonce,
                std::uint64_t seq) {
  out += kind;
  out += fmt::format("{:016x}{:016x}\n", payload.size(), placed_check(payload, kind, nonce, seq));
  out += payload;
}

// Exactly 16 lowercase hexadecimal digits, as they are written: any other
// byte there is an altered record.
bool read_hex(std::string_view text, std::uint64_t& value) {
  if (text.size() != 16) return false;
  value = 0;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && (c < 'a' || c > 'f')) return false;
    value = (value << 4) | static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return true;
}

struct JournalRecord {
  char kind = kWhole;
  std::string_view payload;
};

struct JournalView {
  std::optional<FileMark> base;
  std::uint64_t nonce = 0;
  std::vector<JournalRecord> records;  // the whole ones, in order
};

// The journal's header and its whole records; none when the header is not
// whole.
std::optional<JournalView> parse_journal(std::string_view bytes) {
  if (bytes.size() < kJournalHeader || !bytes.starts_with(kJournalMagic) || bytes[kJournalHeader - 1] != '\n')
    return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i)
    if (!read_hex(bytes.substr(kJournalMagic.size() + 16 * i, 16), numbers[i])) return std::nullopt;
  if (record_check(bytes.substr(0, kJournalMagic.size() + 48)) != numbers[3]) return std::nullopt;
  JournalView view;
  if (numbers[0] != kNoBase) view.base = FileMark{numbers[0], numbers[1]};
  view.nonce = numbers[2];
  std::size_t at = kJournalHeader;
  for (std::uint64_t seq = 1; bytes.size() - at >= kRecordHead; ++seq) {
    const char kind = bytes[at];
    std::uint64_t size = 0;
    std::uint64_t check = 0;
    if ((kind != kStep && kind != kWhole) || !read_hex(bytes.substr(at + 1, 16), size) ||
        !read_hex(bytes.substr(at + 17, 16), check) || bytes[at + kRecordHead - 1] != '\n')
      break;
    at += kRecordHead;
    if (size > bytes.size() - at) break;
    const std::string_view payload = bytes.substr(at, size);
    if (placed_check(payload, kind, view.nonce, seq) != check) break;
    view.records.push_back(JournalRecord{kind, payload});
    at += size;
  }
  return view;
}

// The journal of the program before steps: one record holding a whole
// save, kFormerJournalMagic, its payload's size and check (record_check, 16
// hexadecimal digits each), a line break, and the payload: the index entry
// on one line, a line break, the session's text. Still read, so that a save
// it alone holds is not lost to the program after it.
constexpr std::string_view kFormerJournalMagic = "mirbex-session-journal 2\n";

// The session's text in a former journal; none when its record is not whole.
std::optional<std::string_view> former_journal_text(std::string_view bytes) {
  const std::size_t header = kFormerJournalMagic.size() + 2 * 16 + 1;
  std::uint64_t size = 0;
  std::uint64_t check = 0;
  if (bytes.size() < header || !bytes.starts_with(kFormerJournalMagic) ||
      !read_hex(bytes.substr(kFormerJournalMagic.size(), 16), size) ||
      !read_hex(bytes.substr(kFormerJournalMagic.size() + 16, 16), check) || bytes[header - 1] != '\n' ||
      size > bytes.size() - header)
    return std::nullopt;
  const std::string_view payload = bytes.substr(header, size);
  const auto line_end = payload.find('\n');
  if (record_check(payload) != check || line_end == std::string_view::npos) return std::nullopt;
  return payload.substr(line_end + 1);
}

// Puts a step into `session`: its fields, and its messages after the `kept`
// that `session` holds. False (nothing changed) when it does not follow
// `session`.
bool apply_step(Session& session, Session step, std::uint64_t kept) {
  if (kept != session.messages.size() || step.id != session.id || step.created_at != session.created_at)
    return false;
  auto added = std::move(step.messages);
  step.messages = std::move(session.messages);
  step.messages.insert(step.messages.end(), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
  session = std::move(step);
  return true;
}

// Replays a record over `session` (none before a whole record); false when
// it cannot be read or does not follow.
bool apply_record(std::optional<Session>& session, const JournalRecord& record) {
  if (record.kind == kWhole) {
    auto whole = common::record::read_text<Session>(record.payload);
    if (!whole) return false;
    session = std::move(*whole);
    return true;
  }
  if (!session) return false;
  auto step = common::record::read_text<SessionStep>(record.payload);
  if (!step) return false;
  return apply_step(*session, std::move(step->session), step->kept);
}

void remove_journal(const fs::path& folder, std::string_view file_name) {
  std::error_code ignored;
  fs::remove(folder / session_journal_name(file_name), ignored);
}

std::unexpected<SessionError> system_error() {
  return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
}

// Writes `bytes` at `offset` of the journal `fd` (`had` bytes long) and
// syncs them: a journal too short for them gets room after them first
// (zeros, twice what is needed, in the same write), and a new one its place
// in the folder.
std::expected<void, SessionError> write_synced(int fd, const fs::path& folder, std::size_t offset,
                                               std::string bytes, std::size_t had) {
  const std::size_t need = offset + bytes.size();
  if (need > had) bytes.resize(std::max(need * 2, kJournalMinimum) - offset, '\0');
  for (std::size_t done = 0; done < bytes.size();) {
    const auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    if (n == 0) return std::unexpected(os_error(std::make_error_code(std::errc::no_space_on_device)));
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return system_error();
  if (had == 0) {
    if (auto synced = common::sync_directory(folder); !synced)
      return std::unexpected(file_error(synced.error()));
  }
  return {};
}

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

PreparedSave SessionManager::prepare_save(Session session) const {
  std::string file_name = session_file_name(session);
  return PreparedSave{folder_, std::move(file_name), std::nullopt, std::move(session)};
}

PreparedSave SessionManager::prepare_step(Session session, std::uint64_t kept) const {
  std::string file_name = session_file_name(session);
  return PreparedSave{folder_, std::move(file_name), kept, std::move(session)};
}

PreparedSaveResult SessionManager::write_prepared(const PreparedSave& save) {
  if (save.kept) {
    const SessionError refused{"a step is not a whole session"};
    return PreparedSaveResult{std::unexpected(refused), std::unexpected(refused)};
  }
  PreparedSaveResult result;
  result.file = session_detail::create_folder(save.folder);
  // The session file's lock, then the index's: nothing takes them the other
  // way round. Both are held until the renames, so no other save of this
  // session or of this folder's index comes between the read and the write.
  std::unique_lock<std::mutex> file_lock;
  if (result.file) file_lock = std::unique_lock(file_locks().of(save.folder / save.file_name));
  const std::string text = common::json::indent_compact(common::record::write_text(save.session));
  return session_detail::write_files(save.folder, save.file_name, text,
                                     session_detail::entry_of(save.session), std::move(result));
}

namespace session_detail {

PreparedSaveResult write_files(const fs::path& folder, const std::string& file_name, std::string_view text,
                               const SessionMeta& entry, PreparedSaveResult result, bool* renamed_file) {
  const fs::path path = folder / file_name;
  const fs::path index_path = folder / kIndexFile;
  std::optional<StagedFile> file;
  if (result.file) {
    auto staged = stage_file(folder, path, text);
    if (staged) {
      file.emplace(std::move(*staged));
    } else {
      result.file = std::unexpected(std::move(staged.error()));
    }
  }
  std::lock_guard index_guard(index_lock(folder));
  std::optional<StagedFile> index;
  // The folder is not created here: a store whose folder is gone reports it.
  if (auto index_text = index_text_with(folder, entry); !index_text) {
    result.index = std::unexpected(std::move(index_text.error()));
  } else if (auto staged = stage_file(folder, index_path, *index_text); !staged) {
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
    renamed = result.file.has_value();
    if (renamed_file != nullptr) *renamed_file = renamed;
  }
  if (index) {
    result.index = index->commit(index_path);
    renamed = renamed || result.index.has_value();
  }
  if (renamed) {
    if (auto synced = common::sync_directory(folder); !synced) {
      const auto error = file_error(synced.error());
      if (file && result.file) result.file = std::unexpected(error);
      if (index && result.index) result.index = std::unexpected(error);
    }
  }
  return result;
}

}  // namespace session_detail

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
  std::uint64_t nonce_seed = 0;
  std::uint64_t nonces = 0;

  Writer() {
    std::random_device random;
    nonce_seed = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }

  std::uint64_t next_nonce() { return mix(nonce_seed, ++nonces); }

  void take_up(fs::path new_folder, std::string new_file_name) {
    folder = std::move(new_folder);
    file_name = std::move(new_file_name);
    filed.reset();
    file_id.reset();
    open.reset();
    unfiled = false;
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
    if (queue_.empty()) {
      // Nothing newer waits: the files follow the journal now, unless they
      // are held (release_files writes them).
      if (!writer.unfiled || !writer.session) break;
      if (journaled_ >= hold_from_) {
        files_waiting_ = true;
        break;
      }
      files_waiting_ = false;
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
    // A line still writing reaches the files itself.
    if (!files_waiting_ || writing_) return;
    files_waiting_ = false;
    writing_ = true;
  }
  common::async::post_blocking([self = shared_from_this()] { self->write_all(); });
}

bool SessionSaveLine::files_waiting() const {
  std::lock_guard lock(mutex_);
  return files_waiting_;
}

boost::asio::awaitable<void> SessionSaveLine::idle() {
  release_files();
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
  release_files();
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
  return read_session(names.front());
}

std::expected<Session, SessionError> SessionManager::read_session(const std::string& file_name) const {
  // The file and its journal are read as one: no save of the session comes
  // between them.
  std::lock_guard lock(file_locks().of(folder_ / file_name));
  auto text = read_file(folder_ / file_name);
  const auto from_file = [&]() -> std::expected<Session, SessionError> {
    if (!text) return std::unexpected(os_error(text.error()));
    auto session = common::record::read_text<Session>(*text);
    if (!session) return std::unexpected(SessionError{std::move(session.error().message)});
    return std::move(*session);
  };
  // Saves that last in the journal while the files were not written (the
  // process ended before): the files are written now, so the file and the
  // index hold the session again.
  const auto written_back = [&](Session session) -> std::expected<Session, SessionError> {
    const std::string replayed_text = common::json::indent_compact(common::record::write_text(session));
    if (text && *text == replayed_text) return session;
    const auto written =
        write_files(folder_, file_name, replayed_text, entry_of(session), PreparedSaveResult{});
    if (!written.file || !written.index)
      logger()->warn("session journal replay failed file={} error={}", file_name,
                     (written.file ? written.index : written.file).error().message);
    return session;
  };
  // A link or other non-file in the journal's place is not followed.
  const auto bytes = common::read_private_file(folder_ / session_journal_name(file_name), kJournalReadLimit);
  if (!bytes) return from_file();
  if (const auto former = former_journal_text(*bytes)) {
    if (text && *former == *text) return from_file();
    auto saved = common::record::read_text<Session>(*former);
    if (!saved) return from_file();
    return written_back(std::move(*saved));
  }
  const auto journal = parse_journal(*bytes);
  if (!journal || journal->records.empty()) return from_file();
  std::optional<Session> session;
  if (journal->base) {
    // Records over a file that is no more: the file holds them.
    if (!text || mark_of(*text) != *journal->base) return from_file();
    auto base = from_file();
    if (!base) return base;
    session = std::move(*base);
  }
  bool replayed = false;
  for (const auto& record : journal->records) {
    if (!apply_record(session, record)) break;
    replayed = true;
  }
  if (!replayed) return from_file();
  return written_back(std::move(*session));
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
