/*
 * Runs start-up work whose failures end in the log instead of reaching the caller. The skill link
 * sweep lists old entries on a blocking thread, looks each name up as a conversation id in the
 * repository, and then removes the entries without a row in a second blocking step. Lookups come
 * before the first removal, so a database error leaves the folder untouched. The other tasks hand
 * their work to the runtime and engine modules and report the result.
 */
#include "services/startup_sweeps.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>

#include "log.hpp"
#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/private_files.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/runtime/acp_tool/acp_tool_runtime.hpp"
#include "mirbex/system/runtime_prepare.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace mirbex::app {

namespace {

const common::ComponentLogger skill_links_logger{"mirbex_conversation::service::remote_skill_links"};

}  // namespace

fs::path remote_skill_links_root(const fs::path& base) {
  return base / "conversations" / ".remote-skill-links";
}

// Any read error discards the names gathered so far, so a caller gets either the result of a full
// listing or an error.
std::expected<std::vector<std::string>, std::string> old_link_dirs(const fs::path& root,
                                                                   fs::file_time_type cutoff,
                                                                   std::size_t limit) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // No folder means no links were ever prepared here, which is an empty result and not a failure.
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const auto name = it->path().filename().string();
    // The name is later used as a conversation id and joined to the root for removal, so it must
    // be one plain path component and valid UTF-8.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        !common::text::is_valid_utf8(name)) {
      continue;
    }
    std::error_code entry_ec;
    const auto status = fs::symlink_status(it->path(), entry_ec);
    if (entry_ec || (status.type() != fs::file_type::symlink && status.type() != fs::file_type::directory))
      continue;
    // The entry's own time, not its target's.
    struct stat st {};
    // lstat is used because fs::last_write_time would follow a link and give the target's time. An
    // entry that can no longer be read is skipped and does not fail the listing.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < cutoff) names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check; the error is caught here.
  if (ec) return std::unexpected(ec.message());
  // Sorting comes before the cut, so the limit keeps the lowest names whatever order the folder is
  // read in: c, a, b with a limit of 2 gives a, b.
  std::sort(names.begin(), names.end());
  if (names.size() > limit) names.resize(limit);
  return names;
}

std::expected<void, std::string> remove_dir_or_link(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Tested before the error code, which may also be set for a missing path; in the other order an
  // entry that is already gone would be reported as a failure.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(ec.message());
  if (status.type() == fs::file_type::symlink) {
    if (::unlink(path.c_str()) == 0) return {};
    if (::rmdir(path.c_str()) == 0) return {};
    return std::unexpected(std::generic_category().message(errno));
  }
  // remove_all never follows the links inside the folder.
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The lambdas capture locals of this coroutine by reference; that holds because each blocking call
// is awaited before the coroutine goes on, so its frame outlives them.
asio::awaitable<std::expected<std::size_t, std::string>> remove_orphaned_skill_links_within(
    fs::path base, std::shared_ptr<const db::IConversationRepository> conversations,
    fs::file_time_type cutoff, std::size_t candidate_limit, std::size_t removal_limit) {
  const auto root = remote_skill_links_root(base);
  auto list = [&] { return old_link_dirs(root, cutoff, candidate_limit); };
  auto names = co_await common::async::run_blocking(list);
  if (!names) co_return std::unexpected(names.error());
  std::vector<std::string> orphans;
  for (const auto& name : *names) {
    // The removal limit ends the lookups too: with a limit of 1,000, the names after the 1,000th
    // orphan are not looked up in this run.
    if (orphans.size() >= removal_limit) break;
    auto row = co_await conversations->get(name);
    // A failed lookup must not be read as a missing row, or the links of a living conversation
    // would be removed; the whole sweep ends instead.
    if (!row) co_return std::unexpected(row.error().to_string());
    if (!*row) orphans.push_back(name);
  }
  if (orphans.empty()) co_return 0;
  auto remove = [&] {
    std::size_t removed = 0;
    for (const auto& name : orphans) {
      // One entry that cannot be removed is logged and left out of the count, and the rest are
      // still tried.
      if (auto done = remove_dir_or_link(root / name); done) {
        ++removed;
      } else {
        skill_links_logger()->warn("Failed to remove the skill links of a deleted conversation error={}",
                                   done.error());
      }
    }
    return removed;
  };
  co_return co_await common::async::run_blocking(remove);
}

asio::awaitable<void> prepare_managed_runtimes(std::shared_ptr<realtime::EventBroadcaster> events) {
  // A steady clock keeps the elapsed time right when the system clock is changed during the
  // preparation.
  const auto began = std::chrono::steady_clock::now();
  logger()->info("startup: managed runtime background preparation started");
  auto prepared = co_await system::prepare_runtimes_at_startup(std::move(events));
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
          .count());
  if (prepared) {
    common::log_event(*logger(), spdlog::level::info,
                      "startup: managed runtime background preparation completed",
                      {{"prepare_elapsed_ms", elapsed_ms}});
    co_return;
  }
  // The preparation's own text: its kind is the routes' answer, not a cause.
  const std::string error = prepared.error().message;
  common::log_event(*logger(), spdlog::level::warn, "startup: managed runtime background preparation failed",
                    {{"code", "BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE"},
                     {"stage", "runtime.prepare"},
                     {"prepare_elapsed_ms", elapsed_ms},
                     {"error", error}});
}

asio::awaitable<void> sweep_engine_sessions(
    fs::path data_dir, std::shared_ptr<const db::IConversationRepository> conversations) {
  auto removed = co_await ai_agent::remove_sessions_of_deleted_conversations(
      ai_agent::mirbex_session_directory(data_dir), std::move(conversations));
  if (!removed) {
    logger()->warn("startup: sweeping built-in engine sessions of deleted conversations failed error={}",
                   removed.error().to_string());
  } else if (*removed > 0) {
    // A sweep that found nothing to remove stays silent.
    logger()->info("startup: removed built-in engine sessions of deleted conversations count={}", *removed);
  }
}

asio::awaitable<void> sweep_skill_links(fs::path work_dir,
                                        std::shared_ptr<const db::IConversationRepository> conversations,
                                        fs::file_time_type cutoff) {
  // Bounds for one run: at most 100,000 old names are kept as candidates, and at most 1,000
  // orphans are removed.
  constexpr std::size_t kCandidates = 100'000;
  constexpr std::size_t kRemovals = 1'000;
  auto removed = co_await remove_orphaned_skill_links_within(std::move(work_dir), std::move(conversations),
                                                             cutoff, kCandidates, kRemovals);
  if (!removed) {
    logger()->warn("startup: sweeping skill links of deleted conversations failed error={}", removed.error());
  } else if (*removed > 0) {
    logger()->info("startup: removed skill links of deleted conversations count={}", *removed);
  }
}

asio::awaitable<void> sweep_managed_tool_staging() {
  const std::size_t removed = co_await runtime::acp_tool_runtime::remove_staging_left_by_earlier_runs();
  if (removed > 0)
    logger()->info("startup: removed managed tool staging folders an earlier run left count={}", removed);
}

}  // namespace mirbex::app
