// The journal beside a session file: its header and records (format,
// check), and the replay of what it holds when the session is read.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/record_impl.hpp"
#include "session_parts.hpp"

namespace mirbex::engine_agent {

namespace session_detail {

MIRBEX_RECORD(SessionStep, MIRBEX_FIELD(kept), MIRBEX_FIELD(session));

FileMark mark_of(std::string_view text) { return FileMark{text.size(), common::check64(text)}; }

std::uint64_t placed_check(std::string_view payload, char kind, std::uint64_t nonce, std::uint64_t seq) {
  return common::mix64(common::mix64(common::check64(payload), nonce),
                       (seq << 8) | static_cast<unsigned char>(kind));
}

std::string journal_header(const std::optional<FileMark>& base, std::uint64_t nonce) {
  std::string header = fmt::format("{}{:016x}{:016x}{:016x}", kJournalMagic, base ? base->size : kNoBase,
                                   base ? base->check : 0, nonce);
  header += fmt::format("{:016x}\n", common::check64(header));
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
  if (common::check64(bytes.substr(0, kJournalMagic.size() + 48)) != numbers[3]) return std::nullopt;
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
// save, kFormerJournalMagic, its payload's size and check (check64, 16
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
  if (common::check64(payload) != check || line_end == std::string_view::npos) return std::nullopt;
  return payload.substr(line_end + 1);
}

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

}  // namespace session_detail

using namespace session_detail;

namespace fs = std::filesystem;

std::string session_journal_name(std::string_view file_name) {
  return fmt::format(".{}{}", file_name, session_detail::kJournalSuffix);
}

std::optional<std::string> journaled_file_of(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(session_detail::kJournalSuffix)) return std::nullopt;
  return std::string(name.substr(1, name.size() - 1 - session_detail::kJournalSuffix.size()));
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

}  // namespace mirbex::engine_agent
