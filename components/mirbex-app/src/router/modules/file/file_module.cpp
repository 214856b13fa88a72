/*
 * Builds the file service, its watch service and the snapshot service into one router state, then
 * mounts the upload routes and the other file routes from it. The roots come from the work, data
 * and state directories, and the hosts for remote images from the environment. Watch loops run in
 * the module's task group, which the spawn callback reaches through a weak pointer.
 */
#include "router/modules/file/file_module.hpp"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/file/routes.hpp"
#include "mirbex/file/service.hpp"
#include "mirbex/file/snapshot_service.hpp"
#include "mirbex/http/client.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

// The workspaces of stored conversations, for the file routes.
class ConversationWorkspaces final : public file::KnownWorkspaces {
 public:
  explicit ConversationWorkspaces(std::shared_ptr<const db::IConversationRepository> repo)
      : repo_(std::move(repo)) {}

  boost::asio::awaitable<bool> is_conversation_workspace(std::string user_id,
                                                         std::vector<std::string> spellings) const override {
    auto known = co_await repo_->has_workspace(std::move(user_id), std::move(spellings));
    // A lookup that gives no value is answered as false, so a workspace counts as known only when
    // the repository confirms it.
    co_return known.value_or(false);
  }

 private:
  std::shared_ptr<const db::IConversationRepository> repo_;
};

// MIRBEX_REMOTE_IMAGE_HOSTS: the hosts remote images may come from, comma
// separated (GitHub's by default; tests name a loopback stand-in).
std::vector<std::string> image_hosts() {
  const char* text = std::getenv("MIRBEX_REMOTE_IMAGE_HOSTS");
  // Unset and empty both mean the defaults. A value of commas alone does not: it passes this check
  // and ends as an empty list.
  if (text == nullptr || *text == '\0') return file::default_image_hosts();
  std::vector<std::string> hosts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Without a comma left, substr takes the whole rest. "A.com,,b.org" gives "a.com" and "b.org":
    // the empty piece between the commas is skipped.
    auto host = common::text::ascii_lower(rest.substr(0, comma));
    if (!host.empty()) hosts.push_back(std::move(host));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return hosts;
}

std::expected<file::FileRouterState, RouterBuildError> build_file_state(const ModuleContext& context) {
  const auto& services = context.services();
  auto roots = file::default_allowed_roots(services.work_dir(), services.data_dir(), services.state_dirs());
  // `roots` is passed without a move because the router state takes it further down.
  auto service = std::make_shared<file::FileService>(services.event_bus(), roots,
                                                     file::RemoteImages{image_hosts(), services.http_client()});
  // The watchers' loops are tasks of the module's group, ended by its stop.
  // The group is not kept alive by the service: after it is gone, a new
  // watch starts no loop.
  auto spawn = [tasks = std::weak_ptr(context.task_group())](boost::asio::awaitable<void> task,
                                                             std::string name) {
    const auto group = tasks.lock();
    // With the group gone, the task is dropped unstarted and the caller gets an empty handle.
    return group ? group->spawn(std::move(task), std::move(name)) : common::async::TaskHandle();
  };
  auto watches = file::FileWatchService::create(services.event_bus(), std::move(spawn));
  if (!watches)
    return std::unexpected(RouterBuildError("router.file_watch", "failed to initialize file watch service")
                               .with_source(watches.error().text()));
  // Copied out first: the braced initializers below run left to right, so `roots` is already moved
  // from when the snapshot service is made.
  auto excluded = roots.excluded;
  return file::FileRouterState{std::move(roots),
                               std::move(service),
                               std::move(*watches),
                               conversation_workspaces(services),
                               {},
                               std::make_shared<file::SnapshotService>(std::move(excluded))};
}

void mount_file_routes(ModuleRoutes& routes, file::FileRouterState state) {
  // The first group gets a copy and the second takes the original, so both route sets share one
  // FileService.
  file::file_upload_routes(routes.protected_group(state));
  file::file_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::shared_ptr<const file::KnownWorkspaces> conversation_workspaces(const AppServices& services) {
  return std::make_shared<ConversationWorkspaces>(services.conversation_repo());
}

std::unique_ptr<Module> file_module() { return make_module(build_file_state, mount_file_routes); }

}  // namespace mirbex::app
