/*
 * Finds, deletes and repairs the engine's stored sessions. A session can show up as a dated JSON
 * file, as a journal of that file and as an entry in the index, so `session_ids` merges the file
 * names with the index and `remove_session` clears all three.
 * `remove_sessions_of_deleted_conversations` compares those ids with the conversation repository
 * and removes the ones without a row, doing file work through `run_blocking`.
 * `sanitize_session_messages` works on loaded messages only and drops tool calls that never got a
 * result.
 */
#include "mirbex/ai_agent/session_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <variant>

#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/session.hpp"

namespace mirbex::ai_agent {

namespace fs = std::filesystem;
namespace cb = engine_types::content_block;

namespace {

constexpr std::string_view kIndexFile = "index.json";

SessionFilesError io_error(std::error_code code, std::string message) {
  return SessionFilesError{code, std::move(message)};
}

// For failures that come with a message but no system code; the generic I/O code fills the field
// that `to_string` prints.
SessionFilesError other_error(std::string message) {
  return SessionFilesError{std::make_error_code(std::errc::io_error), std::move(message)};
}

// The index, or none when the file does not exist.
std::expected<std::optional<engine_agent::SessionIndex>, SessionFilesError> read_index(
    const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / kIndexFile, ec)) {
    // A missing index is a normal state and gives an empty optional; other lookup failures, such
    // as denied access, must not pass for "no index".
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(io_error(ec, "read index.json"));
    return std::nullopt;
  }
  auto index = engine_agent::SessionManager::load_index(folder);
  if (!index) return std::unexpected(other_error("parse index.json: " + index.error().message));
  return std::optional(std::move(*index));
}

// The names in `folder`; none when it does not exist.
std::expected<std::vector<std::string>, SessionFilesError> list_folder(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A folder that was never created holds no sessions, so this is an empty list and not an
    // error.
    if (ec == std::errc::no_such_file_or_directory) return names;
    return std::unexpected(io_error(ec, "list " + folder.string()));
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec, "list " + folder.string()));
    names.push_back(it->path().filename().string());
  }
  // A failed increment can leave `it` equal to `end`, which stops the loop before the check inside
  // it runs. Without this second check a partial listing would look complete.
  if (ec) return std::unexpected(io_error(ec, "list " + folder.string()));
  return names;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string SessionFilesError::to_string() const {
  return message.empty() ? code.message() : fmt::format("{}: {}", message, code.message());
}

fs::path mirbex_session_directory(const fs::path& base) { return base / "mirbex-cli-sessions"; }

// Expects four digits, '-', two digits, '-', two digits, '_', then the id. "0000-00-00_ab.json"
// has a 13-character stem and gives "ab"; digits are not checked as a calendar date. The minimum
// of 12 leaves at least one character for the id, and "index.json" fails it with a stem of 5.
std::optional<std::string> session_id_of_file(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  const auto stem = name.substr(0, name.size() - 5);
  if (stem.size() < 12) return std::nullopt;
  for (std::size_t i = 0; i < 11; ++i) {
    const char c = stem[i];
    const bool ok = i == 4 || i == 7 ? c == '-' : i == 10 ? c == '_' : is_digit(c);
    if (!ok) return std::nullopt;
  }
  return std::string(stem.substr(11));
}

// Ids come from both sources, so a file missing from the index and an index entry without a file
// are both found. The set removes duplicates.
std::expected<std::set<std::string>, SessionFilesError> session_ids(const fs::path& folder) {
  std::set<std::string> ids;
  auto names = list_folder(folder);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto id = session_id_of_file(name)) ids.insert(std::move(*id));
  }
  auto index = read_index(folder);
  if (!index) return std::unexpected(index.error());
  if (*index) {
    for (const auto& meta : (*index)->sessions) ids.insert(meta.id);
  }
  return ids;
}

std::expected<void, SessionFilesError> remove_session(const fs::path& folder, std::string_view session_id) {
  // Held from the listing to the index write, so that others who take this lock cannot change the
  // index between its read and its rewrite.
  std::lock_guard lock(engine_agent::index_lock(folder));
  auto names = list_folder(folder);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    // A session file, or the journal of one.
    const auto journaled = engine_agent::journaled_file_of(name);
    // A name that yields no id compares unequal to every `session_id` and is skipped.
    if (session_id_of_file(journaled ? *journaled : name) != session_id) continue;
    std::error_code ec;
    fs::remove(folder / name, ec);
    // Returning here leaves the index entry in place, so the session is still listed and a later
    // call can try again.
    if (ec) return std::unexpected(io_error(ec, "remove " + name));
  }
  auto index = read_index(folder);
  if (!index) return std::unexpected(index.error());
  if (!*index) return {};
  auto& sessions = (*index)->sessions;
  const auto removed = std::erase_if(sessions, [&](const auto& meta) { return meta.id == session_id; });
  // Nothing was erased, so the index is not rewritten. An unknown session therefore counts as
  // success.
  if (removed == 0) return {};
  if (auto written = engine_agent::write_index(folder, **index); !written)
    return std::unexpected(other_error("write index.json: " + written.error().message));
  return {};
}

boost::asio::awaitable<std::expected<std::size_t, SessionFilesError>>
remove_sessions_of_deleted_conversations(fs::path folder,
                                         std::shared_ptr<const db::IConversationRepository> conversations) {
  auto list = [&folder] { return session_ids(folder); };
  std::expected<std::set<std::string>, SessionFilesError> ids;
  ids = co_await common::async::run_blocking(list);
  if (!ids) co_return std::unexpected(ids.error());

  std::vector<std::string> orphaned;
  for (const auto& id : *ids) {
    std::expected<std::optional<db::ConversationRow>, db::DbError> row;
    row = co_await conversations->get(id);
    // A failed lookup ends the run before anything is deleted; a database error must not be taken
    // for a deleted conversation.
    if (!row) co_return std::unexpected(other_error("look up conversation: " + row.error().to_string()));
    if (!*row) orphaned.push_back(id);
  }
  if (orphaned.empty()) co_return std::size_t{0};

  // One failure does not stop the rest. With three orphans and the second failing, the first and
  // third are still removed, but the caller gets the error instead of the count 2. The captured
  // references stay valid because the coroutine awaits the work.
  auto remove_all = [&folder, &orphaned]() -> std::expected<std::size_t, SessionFilesError> {
    std::size_t removed = 0;
    std::optional<SessionFilesError> first_error;
    for (const auto& id : orphaned) {
      if (auto done = remove_session(folder, id)) {
        ++removed;
      } else if (!first_error) {
        first_error = done.error();
      }
    }
    if (first_error) return std::unexpected(*first_error);
    return removed;
  };
  std::expected<std::size_t, SessionFilesError> removed = std::size_t{0};
  removed = co_await common::async::run_blocking(remove_all);
  co_return removed;
}

// True for an assistant message that has no visible text and at least one tool call without a
// result. With calls "a" and "b" and only "a" answered it is true; any non-blank text keeps the
// message.
bool is_orphaned_assistant_tool_call(const engine_types::Message& message,
                                     const std::set<std::string>& answered) {
  if (message.role != engine_types::Role::Assistant || message.content.empty()) return false;
  bool unanswered = false;
  for (const auto& block : message.content) {
    if (const auto* text = std::get_if<cb::Text>(&block)) {
      if (!common::is_blank(text->text)) return false;
    } else if (const auto* use = std::get_if<cb::ToolUse>(&block)) {
      if (!answered.contains(use->id)) unanswered = true;
    }
  }
  return unanswered;
}

std::size_t sanitize_session_messages(std::vector<engine_types::Message>& messages) {
  if (messages.empty()) return 0;
  // Results come in other messages than their calls, so all ids are collected before any message
  // is judged. The return value is the number of messages dropped.
  std::set<std::string> answered;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* result = std::get_if<cb::ToolResult>(&block)) answered.insert(result->tool_use_id);
    }
  }
  return std::erase_if(messages, [&](const auto& m) { return is_orphaned_assistant_tool_call(m, answered); });
}

}  // namespace mirbex::ai_agent
