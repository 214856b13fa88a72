#pragma once
// The background tasks of the start-up, started once the server is about to
// serve; they never stop the server and log their outcome:
//
//   - the preparation of the managed runtimes (Node.js, then "codex-acp",
//     then "claude-agent-acp"): "startup: managed runtime background
//     preparation started", then "... completed prepare_elapsed_ms=N" or
//     "... failed code=BOOTSTRAP_DEGRADED_MANAGED_RUNTIME_PREPARE
//     stage=runtime.prepare prepare_elapsed_ms=N error=<display text>";
//
// and the sweeps of leftovers of conversations deleted while the server was
// not running:
//
//   - the built-in engine's session files (<data>/mirbex-cli-sessions) of
//     conversations no longer in the database;
//   - the skill link folders prepared for remote devices
//     (<work>/conversations/.remote-skill-links/<conversation id>), older than
//     600 s, of conversations no longer in the database (at most 100,000
//     looked at and 1,000 removed per start).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::app {

// <base>/conversations/.remote-skill-links
std::filesystem::path remote_skill_links_root(const std::filesystem::path& base);

// The names of the folders and links directly in `root` modified before
// `cutoff`, ascending, at most `limit`. Blocking.
std::expected<std::vector<std::string>, std::string> old_link_dirs(const std::filesystem::path& root,
                                                                   std::filesystem::file_time_type cutoff,
                                                                   std::size_t limit);
// Removes a link (never what it points to) or a folder with its content; a
// missing path counts as removed. Blocking.
std::expected<void, std::string> remove_dir_or_link(const std::filesystem::path& path);
boost::asio::awaitable<std::expected<std::size_t, std::string>> remove_orphaned_skill_links_within(
    std::filesystem::path base, std::shared_ptr<const db::IConversationRepository> conversations,
    std::filesystem::file_time_type cutoff, std::size_t candidate_limit, std::size_t removal_limit);

// The background tasks with their log lines.
boost::asio::awaitable<void> prepare_managed_runtimes(std::shared_ptr<realtime::EventBroadcaster> events);
boost::asio::awaitable<void> sweep_engine_sessions(
    std::filesystem::path data_dir, std::shared_ptr<const db::IConversationRepository> conversations);
boost::asio::awaitable<void> sweep_skill_links(
    std::filesystem::path work_dir, std::shared_ptr<const db::IConversationRepository> conversations,
    std::filesystem::file_time_type cutoff);
boost::asio::awaitable<void> sweep_managed_tool_staging();

}  // namespace mirbex::app
