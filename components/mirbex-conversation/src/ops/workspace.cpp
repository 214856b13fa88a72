// Browsing a conversation's workspace one folder level at a time.
//
// The folder read is the canonical form of the requested one, and it must lie
// inside the canonical workspace: a link inside the workspace that leads
// outside it is listed (with the kind of what it points to) but never
// entered. A listing keeps at most kWorkspaceListCap entries.

#include "mirbex/conversation/ops/workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/confined_path.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using api_types::acp::WorkspaceBrowseQuery;
using api_types::acp::WorkspaceEntry;
using Listing = std::expected<std::vector<WorkspaceEntry>, ConversationError>;

namespace ops {

// Counts the pieces of a slash-separated path from its text alone, without touching the disk.
// Empty pieces are skipped, and so is "." unless it is the first piece: "a//b/./c" has 3
// components, "./a" has 2 and "" has 0. A ".." sets has_parent and is counted too.
RelativePathShape relative_path_shape(std::string_view relative) {
  RelativePathShape shape;
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    // Moving one past the slash, or past the end for the last piece, is what ends the loop: for
    // "a", end is 1, start becomes 2 and exceeds the size.
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == "." && !first) continue;
    first = false;
    if (piece == "..") shape.has_parent = true;
    ++shape.components;
  }
  return shape;
}

std::string fold_name(std::string_view name) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // as ASCII.
  const bool ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return common::unicode::to_lower(name);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ops

namespace {

// Closes the folder on every way out of list_folder. unique_ptr does not call it for a null
// pointer, so a failed opendir needs no special case.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The folded name travels beside its entry, so the filter and the sort share one folding per name;
// the key is dropped when the answer is built.
struct Sorted {
  WorkspaceEntry entry;
  std::string key;
};

// Steps from resolving the workspace to the sorted listing; runs on the
// blocking pool.
Listing list_folder(const std::string& conversation_id, const std::string& workspace,
                    const std::string& relative, const std::optional<std::string>& search) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec)
    return std::unexpected(ConversationError::internal("Failed to resolve workspace path: " + ec.message()));
  // canonical resolves links and fails when the path does not exist, so a missing folder ends in
  // the not-found answer below.
  const fs::path target =
      fs::canonical(relative.empty() ? fs::path(workspace) : fs::path(workspace) / relative, ec);
  if (ec) return std::unexpected(ConversationError::not_found_reason("Directory not found"));
  // The comparison needs both paths in canonical form; on the text as requested, a link leading
  // out of the workspace would look like any other folder.
  if (!common::lies_under(target, root)) {
    common::log_event(*logger(), spdlog::level::warn,
                      "Workspace browse refused a folder outside the workspace",
                      {{"conversation_id", conversation_id}, {"path", relative}});
    return std::unexpected(ConversationError::bad_request("Path traversal outside workspace is not allowed"));
  }
  // The depth is that of the requested path, not of the resolved target, so a link to a deep
  // folder counts as one component.
  if (ops::relative_path_shape(relative).components > ops::kWorkspaceMaxDepth)
    return std::unexpected(ConversationError::bad_request("Directory depth exceeds maximum of 10"));

  std::unique_ptr<DIR, DirCloser> dir(opendir(target.c_str()));
  if (!dir)
    return std::unexpected(
        ConversationError::internal(std::string("Failed to read directory: ") + std::strerror(errno)));
  // The descriptor belongs to dir and is valid only while dir is open; it must not be closed
  // separately.
  const int dir_fd = dirfd(dir.get());
  // Search text and names go through the same folding, so the match ignores case. An absent or
  // empty search leaves the needle empty, which turns the filter off.
  const std::string needle = search && !search->empty() ? ops::fold_name(*search) : std::string();

  std::vector<Sorted> entries;
  for (;;) {
    errno = 0;
    const dirent* next = readdir(dir.get());
    if (next == nullptr) break;  // the end, or a read failure: answer what was gathered
    const std::string_view raw(next->d_name);
    if (raw == "." || raw == "..") continue;
    // The converted name is for the answer and for matching; the stat below uses the raw d_name,
    // since the converted text may differ from the name on disk.
    std::string name = common::text::utf8_lossy(raw);
    std::string key = ops::fold_name(name);
    if (!needle.empty() && key.find(needle) == std::string::npos) continue;
    // The test comes after the filter, so only matching names count towards the cap, and before
    // the insertion, so a folder with exactly as many matches as the cap is listed whole without a
    // warning. Names arrive in no set order, so a cut listing is not the alphabetical beginning of
    // the folder.
    if (entries.size() == ConversationService::kWorkspaceListCap) {
      common::log_event(*logger(), spdlog::level::warn, "Workspace listing cut at its cap",
                        {{"conversation_id", conversation_id},
                         {"path", relative},
                         {"cap", static_cast<std::int64_t>(ConversationService::kWorkspaceListCap)}});
      break;
    }
    // The folder's own record of the kind serves for anything but a link
    // (whose kind is that of what it leads to) or an unknown kind.
    bool directory = next->d_type == DT_DIR;
    if (next->d_type == DT_LNK || next->d_type == DT_UNKNOWN) {
      struct stat info {};
      // Zero flags make fstatat follow links, so a link to a folder is listed as a directory. The
      // name is looked up relative to the open folder, with no need to rebuild a full path.
      if (fstatat(dir_fd, next->d_name, &info, 0) != 0) {
        return std::unexpected(ConversationError::internal(std::string("Failed to read entry metadata: ") +
                                                           std::strerror(errno)));
      }
      directory = S_ISDIR(info.st_mode);
    }
    entries.push_back({{std::move(name), directory ? "directory" : "file"}, std::move(key)});
  }
  // Folders come first because "directory" sorts before "file"; within a kind the folded names
  // decide. Names that fold alike, such as "README" and "Readme", keep the order in which they
  // were read.
  std::ranges::stable_sort(entries, [](const Sorted& a, const Sorted& b) {
    if (a.entry.type != b.entry.type) return a.entry.type < b.entry.type;
    return a.key < b.key;
  });
  std::vector<WorkspaceEntry> out;
  out.reserve(entries.size());
  for (auto& sorted : entries) out.push_back(std::move(sorted.entry));
  return out;
}

}  // namespace

asio::awaitable<Listing> ConversationService::browse_workspace(std::string conversation_id,
                                                               WorkspaceBrowseQuery query,
                                                               std::optional<std::string> owner) const {
  // Only a blank path is refused; the workspace root itself is asked for with "/".
  if (common::is_blank(query.path))
    co_return std::unexpected(ConversationError::bad_request("path must not be empty"));
  auto row = co_await conversation_repo()->get(conversation_id);
  if (!row)
    co_return std::unexpected(ConversationError::store_failed("Failed to load conversation: ", row.error()));
  // A conversation of another owner gets the same answer as a missing one, so the reply does not
  // reveal that it exists. Without an owner the check is skipped.
  if (!*row || (owner && (*row)->user_id != *owner))
    co_return std::unexpected(ConversationError::not_found(conversation_id));
  auto extra = common::json::parse((*row)->extra);
  if (!extra) co_return std::unexpected(ConversationError::internal("Invalid extra JSON: " + extra.error()));
  // Stays empty when extra is not an object, or when the workspace is missing, not a string or
  // only white space; all of these end in the same answer.
  std::string workspace;
  if (extra->is_object()) {
    const auto it = extra->find("workspace");
    if (it != extra->end() && it->is_string())
      workspace = std::string(common::trim_white_space(it->get_ref<const std::string&>()));
  }
  if (workspace.empty())
    co_return std::unexpected(ConversationError::bad_request("Conversation has no workspace assigned"));

  // Leading slashes must go, because joining an absolute path to the workspace with the / operator
  // would replace the workspace. "/src/a" becomes "src/a"; for "/" nothing is found, min picks the
  // size, and the result is empty, which list_folder takes as the root.
  std::string relative = query.path.substr(std::min(query.path.find_first_not_of('/'), query.path.size()));
  // Refuses ".." even where the path would end up inside the workspace, as in "a/../b", and does
  // so before any disk access.
  if (ops::relative_path_shape(relative).has_parent)
    co_return std::unexpected(
        ConversationError::bad_request("Path traversal outside workspace is not allowed"));

  // The job captures by reference; what it reads lives in this coroutine's frame, which is why the
  // run is awaited here and not started and left.
  auto job = [&] { return list_folder(conversation_id, workspace, relative, query.search); };
  co_return co_await common::async::run_blocking(job);
}

}  // namespace mirbex::conversation
