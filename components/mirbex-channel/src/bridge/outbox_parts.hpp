#pragma once
// What the outbox's files share among themselves (outbox_*.cpp): how a
// wait ends and what ends it early (outbox_waits.cpp), whether a held reply
// is still wanted (outbox_held.cpp), a held reply as a row of the store and
// back (outbox_store.cpp), and the checks of the kept files' names and
// places (outbox_files.cpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::channel::bridge {

// How the outbox's wait ended.
enum class WaitEnd : std::uint8_t { Passed, Woken, ProbeFree, Stopped };
// What ends an outbox's wait early: the plugin back (a new login, a
// connection ready), a reply of any chat taken, the plugin's probe free.
struct WakeSignals {
  std::shared_ptr<common::async::Event> back;
  std::shared_ptr<common::async::Event> answered;
  std::shared_ptr<common::async::Event> probe_free;
};

// The wait of `wait`, ended early by `back` or `answered` (woken), by
// `probe_free` (the plugin's probe left), or by `stop`.
boost::asio::awaitable<WaitEnd> sleep_unless_woken(std::shared_ptr<common::async::Clock> clock,
                                                   std::chrono::steady_clock::duration wait,
                                                   const WakeSignals& wake,
                                                   const std::shared_ptr<common::async::Event>& stop);

// Whether the reply is still wanted: its user still bound and its
// conversation still there; one that is not is logged as dropped.
boost::asio::awaitable<bool> still_bound(const RetryPlan& plan, const OpenReply& reply);

// The row of the held reply `key`, and a row read back as a reply (its file
// a plain name until checked).
db::OutboxRow row_of(std::uint64_t key, const OpenReply& reply);
OpenReply reply_of(db::OutboxRow row);

// A kept file as the file names it: a plain name in the folder of the kept
// files (nothing else is ever read or removed through it).
bool plain_file_name(std::string_view name);
// What stands at `path` goes to "<path>.refused-<n>" (nothing there is
// replaced, nothing it points to is touched), told in the log; false when it
// could not be moved.
bool move_aside(const std::filesystem::path& path, std::string_view what, std::string_view found);
// What is at `path`, named for the log, when it is not of the kind `wanted`
// (a link counts as a link, never as what it points to); empty when it is,
// or when nothing is there.
std::string_view stands_instead(const std::filesystem::path& path, std::filesystem::file_type wanted);

}  // namespace mirbex::channel::bridge
