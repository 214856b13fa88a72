/*
 * Stores engine sessions as one JSON file apiece beside a shared index, and creates, saves, finds
 * and prunes them in one folder. Writes of a session together with its index entry go through
 * write_files, which stages both texts, renames them into place and syncs the folder once. Loading
 * goes from the index entry to a file name and on to read_session, which also replays the file's
 * journal. The shared state is two tables of non-recursive mutexes, so a helper that takes a lock
 * must not be called while the caller holds it.
 */
#include "mirbex/engine_agent/session.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "session_parts.hpp"

namespace mirbex::engine_agent {

MIRBEX_RECORD(Session, MIRBEX_FIELD(id), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(provider), MIRBEX_FIELD(model), MIRBEX_FIELD(cwd), MIRBEX_FIELD(total_usage),
              MIRBEX_FIELD(messages));
MIRBEX_RECORD(SessionMeta, MIRBEX_FIELD(id), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(model), MIRBEX_FIELD(summary), MIRBEX_FIELD(message_count));
MIRBEX_RECORD(SessionIndex, MIRBEX_FIELD(sessions));

namespace fs = std::filesystem;

namespace session_detail {

SessionError os_error(const std::error_code& ec) { return SessionError{ec.message()}; }

// Reads errno, so it has to be called straight after the failing system call, before another call
// can change the value.
std::unexpected<SessionError> system_error() {
  return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
}

PathLocks& file_locks() {
  static PathLocks locks;
  return locks;
}

// A table apart from file_locks(): with a single one, a session file and its index could fall on
// the same stripe, and a thread locking both would block on itself.
PathLocks& index_locks() {
  static PathLocks locks;
  return locks;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A stream need not set errno when opening fails; ENOENT stands in, so that the error never
    // carries code 0, which means success.
    return std::unexpected(std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file yields an empty string: inserting no characters sets failbit on `buffer`, not on
  // `in`, and only a real read error sets badbit here.
  if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return std::move(buffer).str();
}

// Only the System kind carries an errno value in `error`; for other kinds the message comes from
// reason().
SessionError file_error(const common::PrivateFileError& error) {
  if (error.kind == common::PrivateFileError::Kind::System)
    return os_error(std::error_code(error.error, std::generic_category()));
  return SessionError{error.reason()};
}

std::expected<void, SessionError> write_file_atomically(const fs::path& path, std::string_view text) {
  if (auto written = common::replace_private_file(path, text); !written)
    return std::unexpected(file_error(written.error()));
  return {};
}

// Whether `name` is a session file of exactly `id`: "YYYY-MM-DD_{id}.json".
// The whole id must follow the date, so that "b" never takes the file of
// "a_b"; the id is taken as it is, never as a pattern.
bool names_session_file_of(std::string_view name, std::string_view id) {
  constexpr std::size_t kDate = 10;  // "YYYY-MM-DD"
  // The 5 is the length of ".json". For the id "ab" the name must have 10 + 1 + 2 + 5 = 18 bytes,
  // as "2024-05-06_ab.json" has. Checking the size first also keeps the indexing below within the
  // name.
  if (name.size() != kDate + 1 + id.size() + 5 || name[kDate] != '_' || !name.ends_with(".json"))
    return false;
  for (std::size_t i = 0; i < kDate; ++i) {
    const bool dash = i == 4 || i == 7;
    // Only the shape of a date is checked, not the calendar: "9999-99-99" passes.
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return name.substr(kDate + 1, id.size()) == id;
}

// Names of the files of session `id` in `folder`, in name order.
std::vector<std::string> files_of_session(const fs::path& folder, std::string_view id) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives no names, and an error midway ends the list with the
  // names found so far; neither is reported to the caller.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (names_session_file_of(name, id)) names.push_back(std::move(name));
  }
  // Directory order is unspecified. With the date in front, name order is date order, so the first
  // name is the oldest file.
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the low 24 bits of the nanoseconds within the current second as six hexadecimal digits:
// 500000000 is 0x1dcd6500, which gives "cd6500". Values repeat, so create() checks the result
// against the folder before using it.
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

std::expected<StagedFile, SessionError> stage_file(const fs::path& folder, const fs::path& path,
                                                   std::string_view text) {
  auto temp = common::create_private_temp(folder, path.filename().string());
  if (!temp) return std::unexpected(file_error(temp.error()));
  // From here `staged` owns the temporary file: returning on a failed write destroys it, which
  // unlinks the file.
  StagedFile staged(std::move(*temp));
  if (auto written = common::write_fully(staged.fd(), text); !written)
    return std::unexpected(os_error(std::error_code(written.error(), std::generic_category())));
  return staged;
}

}  // namespace session_detail

using namespace session_detail;

// The date comes from created_at, which must therefore stay the same over a session's life: a
// changed day would send the next save to a second file.
std::string session_file_name(const Session& session) {
  return fmt::format("{}_{}.json", common::to_rfc3339(session.created_at).substr(0, 10), session.id);
}

// Looks only at the first user message and takes its first text block; the result is empty when
// there is no such message or block.
std::string session_summary(const Session& session) {
  const auto first_user =
      std::find_if(session.messages.begin(), session.messages.end(),
                   [](const engine_types::Message& m) { return m.role == engine_types::Role::User; });
  if (first_user == session.messages.end()) return {};
  for (const auto& block : first_user->content) {
    const auto* text = std::get_if<engine_types::content_block::Text>(&block);
    if (text == nullptr) continue;
    // Lengths are in UTF-8 characters, not bytes, so a cut never splits one. A text of 80
    // characters is kept whole; one of 81 becomes its first 77 and "...", again 80.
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
    // An id given by the caller is refused when the index already holds it, and an index that
    // cannot be parsed stops the creation before anything of the session is written.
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
    // Counts upwards from the made value, wrapping from ffffff to 000000, until neither a file nor
    // an index entry has the id. If the index did not load, only the files are asked.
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

  {
    // The file and its entry written together: both synced in one batch and
    // the folder once for the two renames. No journal of an earlier session
    // of the same name may be read over the new file.
    const fs::path path = folder_ / session_file_name(session);
    std::lock_guard lock(file_locks().of(path));
    remove_journal(folder_, session_file_name(session));
    const std::string text = common::json::indent_compact(common::record::write_text(session));
    auto written = write_files(folder_, session_file_name(session), text, entry_of(session), {});
    if (!written.file) return std::unexpected(written.file.error());
    if (!written.index) return std::unexpected(written.index.error());
  }

  // write_files took and released this lock itself, so it can be taken only now. The index is read
  // again under it, since other saves may have changed it in between.
  std::lock_guard lock(index_lock(folder_));
  auto index = load_index(folder_);
  if (!index) return std::unexpected(index.error());
  if (index->sessions.size() <= limit_) return session;

  // Oldest first, with entries of equal time left in their index order. The index is then written
  // back in this order.
  std::stable_sort(index->sessions.begin(), index->sessions.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.created_at < b.created_at; });
  // With a limit of 3 and 5 entries this is 2: the two oldest go. The early return above keeps the
  // subtraction from wrapping below zero.
  const auto removed = static_cast<std::ptrdiff_t>(index->sessions.size() - limit_);
  for (auto it = index->sessions.begin(); it != index->sessions.begin() + removed; ++it) {
    for (const auto& name : files_of_session(folder_, it->id)) {
      // Removal is best effort: a file that is already gone or cannot be deleted does not keep its
      // entry in the index.
      std::error_code ignored;
      fs::remove(folder_ / name, ignored);
      remove_journal(folder_, name);
    }
  }
  index->sessions.erase(index->sessions.begin(), index->sessions.begin() + removed);
  if (auto written = write_index(folder_, *index); !written) return std::unexpected(written.error());
  return session;
}

// Writes the session file alone; the index entry is left as it was, and update_index is the call
// that refreshes it.
std::expected<void, SessionError> SessionManager::save(const Session& session) const {
  if (auto made = create_folder(folder_); !made) return made;
  const fs::path path = folder_ / session_file_name(session);
  std::lock_guard lock(file_locks().of(path));
  // A save that is not journaled makes the file the whole truth: an older
  // record must not be read over it.
  remove_journal(folder_, session_file_name(session));
  return write_record(path, session);
}

// Touches no disk. The empty `kept` marks the session as whole, which write_prepared requires.
PreparedSave SessionManager::prepare_save(Session session) const {
  std::string file_name = session_file_name(session);
  return PreparedSave{folder_, std::move(file_name), std::nullopt, std::move(session)};
}

PreparedSave SessionManager::prepare_step(Session session, std::uint64_t kept) const {
  // The name is taken before `session` is moved into the result; afterwards its id could no longer
  // be relied on.
  std::string file_name = session_file_name(session);
  return PreparedSave{folder_, std::move(file_name), kept, std::move(session)};
}

PreparedSaveResult SessionManager::write_prepared(const PreparedSave& save) {
  // A step's session does not stand for the full message list, so writing it over the file would
  // lose the kept messages. Both results carry the refusal.
  if (save.kept) {
    const SessionError refused{"a step is not a whole session"};
    return PreparedSaveResult{std::unexpected(refused), std::unexpected(refused)};
  }
  PreparedSaveResult result;
  // A failure here skips the session file and its lock, but write_files still tries the index and
  // reports that outcome separately.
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

// The two outcomes are independent: either file may fail to be staged or renamed while the other
// goes through. The caller must not hold the index lock, which is taken here.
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
  // Held from reading the index to renaming the new one: an entry that another writer put in
  // between would otherwise be overwritten by the older copy.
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
    // Set only when a session file was staged; otherwise the caller's variable keeps its value, so
    // it needs one beforehand.
    if (renamed_file != nullptr) *renamed_file = renamed;
  }
  if (index) {
    result.index = index->commit(index_path);
    renamed = renamed || result.index.has_value();
  }
  if (renamed) {
    if (auto synced = common::sync_directory(folder); !synced) {
      const auto error = file_error(synced.error());
      // A rename that may not last counts as failed, so a success turns into the sync error. An
      // error from an earlier stage is kept, being the more exact one.
      if (file && result.file) result.file = std::unexpected(error);
      if (index && result.index) result.index = std::unexpected(error);
    }
  }
  return result;
}

}  // namespace session_detail

// Ends in read_session, which takes the file's lock and may rewrite the file and index after a
// replay, so the caller must hold neither lock.
std::expected<Session, SessionError> SessionManager::load(std::string_view id_or_latest) const {
  auto index = load_index(folder_);
  if (!index) return std::unexpected(index.error());
  const SessionMeta* entry = nullptr;
  if (id_or_latest == "latest") {
    if (index->sessions.empty()) return std::unexpected(SessionError{"No sessions found"});
    // "latest" is the last entry in index order, not the one saved last: a save replaces an entry
    // where it stands, and new sessions are appended. The word is matched before ids, so a session
    // with that id cannot be asked for by it.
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
  // Should several dated files carry the id, the one with the earliest date is read.
  return read_session(names.front());
}

// Takes no lock itself, because callers that go on to write already hold the index lock.
std::expected<SessionIndex, SessionError> SessionManager::load_index(const fs::path& folder) {
  auto text = read_file(folder / kIndexFile);
  // An index that cannot be read, as in a new folder, or that is not valid UTF-8 counts as empty.
  // Valid UTF-8 that does not parse as an index is an error instead.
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

// The values are positional and must follow the member order of SessionMeta. The session has to be
// whole, since the count and the summary come from its messages.
SessionMeta entry_of(const Session& session) {
  return SessionMeta{session.id,    session.created_at,       session.updated_at,
                     session.model, session_summary(session), session.messages.size()};
}

std::expected<std::string, SessionError> index_text_with(const fs::path& folder, SessionMeta entry) {
  auto index = SessionManager::load_index(folder);
  if (!index) return std::unexpected(index.error());
  // At most one entry per id is added this way: a known id is replaced in place and keeps its
  // position, an unknown one goes to the end, where load() looks for "latest".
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
  // Covers both the read and the write, so two sessions saved at once do not drop each other's
  // entry.
  std::lock_guard lock(index_lock(folder));
  auto text = index_text_with(folder, std::move(entry));
  if (!text) return std::unexpected(text.error());
  // The folder is not created here: a store whose folder is gone reports it.
  return write_file_atomically(folder / kIndexFile, *text);
}

}  // namespace session_detail

// Locks by the index file's path, made absolute and normalized, so different spellings such as
// "data" and "./data" give the same mutex.
std::mutex& index_lock(const fs::path& folder) {
  return session_detail::index_locks().of(folder / session_detail::kIndexFile);
}

// Does not lock: a caller that changes a loaded index holds index_lock(folder) from load_index
// until this returns, as create() does.
std::expected<void, SessionError> write_index(const fs::path& folder, const SessionIndex& index) {
  return session_detail::write_record(folder / session_detail::kIndexFile, index);
}

}  // namespace mirbex::engine_agent
