#pragma once
// The journals of work that replaces an assistant's content through the
// marketplace's staging folder: an update of a marketplace assistant
// (market_update.cpp) and the replace of an assistant by a package file
// (package_replace.cpp). Each piece of work has a folder of its own there,
// named by a time-ordered id, whose journal is written whole and synced
// before the work changes anything, and which goes once the work has ended
// either way; a journal found at a start is one of work that the end of the
// process cut short.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mirbex/assistant/error.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::assistant::detail {

inline constexpr std::string_view kJournal = "journal.json";
// The member that marks the journal of a package replace (the id of the
// assistant it replaces).
inline constexpr const char* kReplacedKey = "replaced";
// The most a journal, or a file kept beside it, holds when it is read back.
inline constexpr std::size_t kJournalLimit = std::size_t{64} << 20;

// Writes `journal` as the journal of `folder` (made when missing), whole and
// synced, and syncs the staging folder and the work folder above it, so
// that the journal is there after a crash. `what` begins the error text.
AssistantResult<> write_journal(const std::filesystem::path& folder, const Json& journal,
                                std::string_view what);

// The folders of `staging` that hold a journal (links passed over), the
// latest first.
std::vector<std::filesystem::path> journal_folders(const std::filesystem::path& staging);

// Removes the folder of a journal and what lies inside it (a link inside is
// removed, never followed), and the staging folder when it is empty then.
// The error of the folder's removal.
std::error_code remove_staging(const std::filesystem::path& folder);

// A text member of `object`, or none when it is absent, null or no text.
std::optional<std::string> journal_text_of(const Json& object, const char* key);

// A file name of a journal's lists: one name of the assistant's own
// ("<id>.<...>"), nothing that leads out of its folder.
bool is_own_file_name(std::string_view name, std::string_view id);

}  // namespace mirbex::assistant::detail
