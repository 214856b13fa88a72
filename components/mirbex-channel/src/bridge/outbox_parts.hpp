#pragma once
// What the outbox's files share among themselves (outbox_*.cpp): how a
// wait ends and what ends it early (outbox_waits.cpp), whether a held reply
// is still wanted (outbox_held.cpp), a held reply as a row of the store and
// back (outbox_store.cpp), and the checks of the kept files' names and
// places (outbox_files.cpp); the figures of the store's reads and writes
// and what the chat of a final that cannot be kept is told.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/db/repository/channel_outbox.hpp"

namespace mirbex::channel::bridge {

// How many of a chat's held replies a start reads from the store at once.
inline constexpr std::uint32_t kLeftWindow = 4;
// Once this many replies were held at once, the memory they took is given
// back to the system when none is held any more.
inline constexpr std::size_t kGiveBackAfter = 256;

// How long the last cross-off of a chat's drain (the start's, or the held
// finals woken at a platform's return) waits (on the steady clock: no retry,
// only a gathering) for others to share its write (the chats that end at the
// outbox's pace within it): a drain writes a commit for about every twenty
// chats that end, not one each; the chat's next replies wait that much
// longer.
inline constexpr std::chrono::milliseconds kCrossOffGather{100};

// What the chat of a final that cannot be kept is told; `reason` in plain
// words ("the disk is full").
std::string unkept_reply_notice(std::string_view reason);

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
