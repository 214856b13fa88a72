/*
 * Decides whether a requested workspace may be used, giving its canonical path or nothing. The
 * path is resolved and compared with the roots through run_blocking; one under a root is accepted
 * for any caller, while one elsewhere needs the system user and a yes from KnownWorkspaces.
 */
#include <algorithm>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/file/routes.hpp"

namespace asio = boost::asio;

namespace mirbex::file {

namespace fs = std::filesystem;

bool workspaces_widen_for(const http::RouteContext& ctx) {
  const auto* user = auth::current_user(ctx.request());
  return user != nullptr && user->user_id == auth::kSystemUserId;
}

asio::awaitable<std::optional<std::string>> known_workspace(Roots roots,
                                                            std::shared_ptr<const KnownWorkspaces> known,
                                                            const http::RouteContext& ctx,
                                                            std::optional<std::string> workspace) {
  if (!workspace) co_return std::nullopt;
  auto resolve = [&]() -> std::optional<std::pair<fs::path, bool>> {
    auto canonical = try_canonical(fs::path(*workspace));
    // A path that resolves to "/" is refused here, even when a root would cover it.
    if (!canonical || *canonical == canonical->root_path()) return std::nullopt;
    // The server's own data folder is never a workspace, however it is named.
    if (is_excluded(*canonical, roots)) return std::nullopt;
    const bool under_roots = std::any_of(roots.begin(), roots.end(), [&](auto& root) {
      auto r = try_canonical(root);
      return r && lies_under(*canonical, *r);
    });
    return std::pair{std::move(*canonical), under_roots};
  };
  // The lambda holds references to roots and workspace, which stay valid because both are by-value
  // parameters kept in the coroutine frame across this await.
  auto resolved = co_await common::async::run_blocking(resolve);
  if (!resolved) co_return std::nullopt;
  std::string canonical = path_text(resolved->first);
  if (resolved->second) co_return canonical;
  // Outside the allowed folders only the server's owner widens the call.
  if (!known || !workspaces_widen_for(ctx)) co_return std::nullopt;
  const auto* user = auth::current_user(ctx.request());
  // Both spellings are asked about, so a link "/w/a" leading to "/data/b" is found under either
  // name.
  std::vector<std::string> spellings{*workspace};
  if (canonical != *workspace) spellings.push_back(canonical);
  const bool is_known = co_await known->is_conversation_workspace(user->user_id, std::move(spellings));
  if (is_known) co_return canonical;
  co_return std::nullopt;
}

}  // namespace mirbex::file
