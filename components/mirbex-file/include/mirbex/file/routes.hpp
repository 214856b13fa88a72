#pragma once
// The routes under /api/fs, all behind the authentication layer, and the
// state they share.
//
// A workspace named by a request widens the sandbox of that call only when
// the server knows it: a folder already under the allowed roots, or, for
// the server's owner (the system user, every caller in local mode), the
// workspace of one of the owner's stored conversations (asked through
// KnownWorkspaces). Any other user of a normal-mode server reaches the
// allowed roots only: naming a folder (/etc, another user's workspace) as a
// conversation's workspace does not make it theirs, and a call that needs
// it is refused as outside the sandbox, naming the field that carried the
// path. "/" and any other folder add nothing. The same rule admits the
// folder of an office watch, the workspace of every snapshot call (one that
// does not resolve is left to the snapshot service to answer) and what the
// opener (mirbex-shell) opens; a file watch needs a path that passes the
// read check.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/file/browse.hpp"
#include "mirbex/file/path_safety.hpp"
#include "mirbex/file/service.hpp"
#include "mirbex/file/snapshot_service.hpp"
#include "mirbex/file/watch_service.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::file {

// Whether a user's stored conversation names a folder as its workspace.
class KnownWorkspaces {
 public:
  virtual ~KnownWorkspaces() = default;
  // `spellings`: the folder as the request gave it and its canonical form.
  virtual boost::asio::awaitable<bool> is_conversation_workspace(
      std::string user_id, std::vector<std::string> spellings) const = 0;
};

// Whether a stored conversation's workspace outside the allowed roots may
// widen a call of the caller of `ctx`: only for the server's owner.
bool workspaces_widen_for(const http::RouteContext& ctx);

// The canonical form of `workspace` when it may widen the sandbox of a call
// by the caller of `ctx` (the rule above), else none. Other route groups that
// take a workspace (the office routes, the opener) use the same rule.
boost::asio::awaitable<std::optional<std::string>> known_workspace(
    Roots roots, std::shared_ptr<const KnownWorkspaces> known, const http::RouteContext& ctx,
    std::optional<std::string> workspace);

struct FileRouterState {
  Roots allowed_roots;
  std::shared_ptr<IFileService> file_service;
  std::shared_ptr<IFileWatchService> watch_service;
  std::shared_ptr<const KnownWorkspaces> known_workspaces;  // none: no workspace widens the sandbox
  BrowseRoots browse_roots;
  std::shared_ptr<ISnapshotService> snapshot_service;
};

// The upload route's own body limit (30 MiB).
inline constexpr std::size_t kUploadBodyLimit = 31'457'280;

// The JSON routes (under the server's default body limit of 10 MiB) ...
void file_routes(http::StateGroup<FileRouterState> group);
// ... and POST /api/fs/upload, a multipart form under its own limit: mount it
// on a group of its own.
void file_upload_routes(http::StateGroup<FileRouterState> group);

}  // namespace mirbex::file
