#pragma once
// The built-in engine's session folder as the server sees it: which sessions
// it holds, removing the session of one conversation, the start-up sweep of
// sessions whose conversation is gone, and the history clean-up applied
// before a saved session is resumed.
//
// A conversation's engine session carries the conversation's id. Its files
// are "YYYY-MM-DD_<id>.json" (one per date it was saved on) beside the
// folder's "index.json". Every rewrite of the index holds the engine's lock
// of that folder and replaces the file by rename, so the engine's own saves
// and removals here never lose each other's entries.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::ai_agent {

// Failures of the session folder: the error and what was being done.
struct SessionFilesError {
  std::error_code code;
  std::string message;
  std::string to_string() const;
};

// `base`/mirbex-cli-sessions.
std::filesystem::path mirbex_session_directory(const std::filesystem::path& base);

// The session id of "YYYY-MM-DD_<id>.json" (digits not checked as a date);
// none for every other name.
std::optional<std::string> session_id_of_file(std::string_view file_name);

// The ids of the folder's session files and of its index entries. A missing
// folder or index holds none; an index that is not readable fails. Blocking.
std::expected<std::set<std::string>, SessionFilesError> session_ids(const std::filesystem::path& folder);

// Deletes every file of the session and its index entries. A missing folder
// or index is success; the index is rewritten only when it listed the id.
// Blocking.
std::expected<void, SessionFilesError> remove_session(const std::filesystem::path& folder,
                                                      std::string_view session_id);

// Removes the sessions whose conversation no longer exists; the number
// removed. A repository failure stops the sweep before anything is deleted;
// a failed removal does not stop the others and its error is returned.
boost::asio::awaitable<std::expected<std::size_t, SessionFilesError>>
remove_sessions_of_deleted_conversations(std::filesystem::path folder,
                                         std::shared_ptr<const db::IConversationRepository> conversations);

// True for an assistant message that holds no text but blanks and at least
// one tool call that `answered` does not list.
bool is_orphaned_assistant_tool_call(const engine_types::Message& message,
                                     const std::set<std::string>& answered);

// Removes the orphaned assistant tool-call messages; how many were removed.
std::size_t sanitize_session_messages(std::vector<engine_types::Message>& messages);

}  // namespace mirbex::ai_agent
