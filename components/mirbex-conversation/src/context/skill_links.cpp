/*
 * Links a conversation's skills into the folders where its agent looks for them, and removes such
 * links again. ensure_workspace_skill_links chooses a target folder, asks native_skills_dirs for
 * the agent's skill folders and leaves the linking to the resolver, stopping quietly as soon as
 * one of these has nothing to offer. Conversations created by remote use a folder under the work
 * folder in place of their workspace, and discard_remote_skill_links derives the same folder for
 * removal.
 */
#include "mirbex/conversation/context/skill_links.hpp"

#include <system_error>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/paths.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/context/extra.hpp"
#include "mirbex/conversation/context/session_context.hpp"

namespace mirbex::conversation::context {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The built-in engine's own skills folder.
constexpr const char* kEngineSkillsDir = ".mirbex-cli/skills";

// Only a Mirbex session can be remote in this sense; an ACP context gives false.
bool created_by_remote(const ai_agent::BuildTaskOptions& options) {
  const auto* engine = std::get_if<ai_agent::MirbexSessionBuildContext>(&options.kind);
  return engine != nullptr && engine->extra.created_by == "remote";
}

}  // namespace

// nullopt means there is nowhere to link. A failed lookup, an unknown backend and unreadable JSON
// all end that way, without an error for the caller.
asio::awaitable<std::optional<std::vector<std::string>>> native_skills_dirs(
    std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata, common::AgentType agent_type,
    std::optional<Json> backend) {
  if (agent_type == common::AgentType::Acp && backend && backend->is_string() &&
      !backend->get_ref<const std::string&>().empty()) {
    auto row = co_await agent_metadata->find_builtin_by_backend(backend->get<std::string>());
    if (!row) co_return std::nullopt;
    const std::optional<db::AgentMetadataRow>& found = *row;
    if (!found || !found->native_skills_dirs) co_return std::nullopt;
    auto value = common::json::parse(*found->native_skills_dirs);
    if (!value) co_return std::nullopt;
    // One entry that is no string voids the whole list, as parse_string_array accepts all or
    // nothing.
    co_return parse_string_array(&*value);
  }
  if (agent_type == common::AgentType::Mirbex) co_return std::vector<std::string>{kEngineSkillsDir};
  co_return std::nullopt;
}

// nullopt arises only for a remote conversation whose identifier is refused. Otherwise the result
// may be an empty path when the workspace is blank, which ensure_workspace_skill_links rules out
// beforehand.
std::optional<fs::path> skill_link_target(const fs::path& work_dir, std::string_view conversation_id,
                                          const ai_agent::BuildTaskOptions& options) {
  if (created_by_remote(options)) {
    auto folder = common::remote_skill_link_dir(work_dir, conversation_id);
    if (!folder) {
      common::log_event(*context_logger(), spdlog::level::debug,
                        "Not linking skills: the conversation identifier is not one path segment",
                        {{"conversation_id", conversation_id}});
    }
    return folder;
  }
  return fs::path(std::string(common::trim_white_space(options.workspace.path)));
}

asio::awaitable<void> ensure_workspace_skill_links(
    fs::path work_dir, std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
    std::shared_ptr<const SkillResolver> resolver, std::string conversation_id,
    ai_agent::BuildTaskOptions options) {
  auto backend = context_backend_value(options);
  // The tests that need no waiting come first, so a conversation without a workspace or skills
  // costs neither a store lookup nor a skill resolution. A blank workspace also stops a remote
  // conversation, although its links would go elsewhere.
  if (common::trim_white_space(options.workspace.path).empty()) co_return;
  auto target = skill_link_target(work_dir, conversation_id, options);
  if (!target) co_return;
  auto names = context_skill_names(options);
  if (names.empty()) co_return;
  auto dirs =
      co_await native_skills_dirs(std::move(agent_metadata), options.agent_type(), std::move(backend));
  if (!dirs || dirs->empty()) co_return;
  auto resolved = co_await resolver->resolve_skills(std::move(names));
  if (resolved.empty()) co_return;
  // Has to precede the linking, which might otherwise create the folder itself without the private
  // permissions.
  if (created_by_remote(options)) {
    // The link folder lies in the work folder, whose folders are private;
    // what the linking makes below it is then private too.
    auto make_private = [&target] { return common::create_private_directories(*target); };
    try {
      (void)co_await common::async::run_blocking(make_private);
    } catch (...) {
      // The linking reports what it cannot make.
    }
  }
  const std::size_t links =
      co_await resolver->link_workspace_skills(*target, std::move(*dirs), std::move(resolved));
  // A path need not be valid UTF-8, so the log gets a converted copy while the linking above used
  // the real path.
  const std::string workspace = common::text::utf8_lossy(target->native());
  common::log_event(*context_logger(), spdlog::level::debug, "ensured skill symlinks in workspace",
                    {{"conversation_id", conversation_id},
                     {"workspace", workspace},
                     {"is_custom", options.workspace.custom},
                     {"links", links}});
}

asio::awaitable<void> discard_remote_skill_links(fs::path work_dir, std::string conversation_id) {
  // Must be given the same work folder and identifier as the linking, since the folder is computed
  // anew and not remembered. A refused identifier never had a folder to link into, so nothing is
  // left to remove.
  auto folder = common::remote_skill_link_dir(work_dir, conversation_id);
  if (!folder) {
    common::log_event(*context_logger(), spdlog::level::debug,
                      "Not removing skill links: the conversation identifier is not one path segment",
                      {{"conversation_id", conversation_id}});
    co_return;
  }
  co_await remove_links(std::move(*folder));
}

asio::awaitable<void> remove_links(fs::path folder) {
  auto remove = [&folder]() -> std::error_code {
    std::error_code ec;
    // remove_all deletes symbolic links themselves and does not follow them, so the skills they
    // point to remain. The error_code form reports failure as a value.
    fs::remove_all(folder, ec);
    return ec;
  };
  std::string error;
  try {
    // The lambda refers to folder, which lives in this coroutine's frame and so lasts until the
    // blocking work is finished.
    const std::error_code ec = co_await common::async::run_blocking(remove);
    // A folder that is already gone counts as success, so removing twice is harmless.
    if (ec && ec != std::errc::no_such_file_or_directory) error = ec.message();
  } catch (...) {
    error = "background task failed";
  }
  // A failure to remove ends as a warning; the caller gets no result that tells of it.
  if (!error.empty()) {
    common::log_event(*context_logger(), spdlog::level::warn,
                      "Failed to remove the skill links of a deleted conversation", {{"error", error}});
  }
}

}  // namespace mirbex::conversation::context
