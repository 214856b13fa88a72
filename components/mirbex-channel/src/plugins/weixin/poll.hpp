#pragma once
// The Weixin long poll: one task per running plugin that calls getupdates
// with its cursor again and again, remembers every sender's latest context
// token, fetches and decrypts the media of senders that are paired, and
// hands each message to the incoming queue. Failures are retried for ever:
// 2, 2, then 30 seconds, over and over; only the stop signal ends the loop.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "plugins/weixin/api.hpp"
#include "plugins/weixin/types.hpp"

namespace mirbex::channel::plugins::weixin {

// The largest inbound media file that is downloaded.
inline constexpr std::uint64_t kDefaultInboundMediaLimit = std::uint64_t{200} << 20;

// User id -> latest non-empty context token of that user; and the token
// each recent message came with (the latest kMessageTokens messages).
class ContextTokens {
 public:
  static constexpr std::size_t kMessageTokens = 4096;
  void set(const std::string& user, std::string token);
  std::optional<std::string> get(const std::string& user) const;
  void set_for_message(const std::string& message_id, std::string token);
  std::optional<std::string> get_for_message(const std::string& message_id) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
  std::unordered_map<std::string, std::string> by_message_;
  std::deque<std::string> message_order_;
};

// The context tokens of each account the bot was logged in as, kept for the
// server's life across the plugin's instances: a bot logged in again (as
// another account and back, say) replies with each user's latest token,
// also the replies held meanwhile. One account's tokens never go with
// another's replies.
class AccountContexts {
 public:
  std::shared_ptr<ContextTokens> of(const std::string& account);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<ContextTokens>> accounts_;  // guarded by mutex_
};

struct MediaSettings {
  std::string cdn_base;
  std::filesystem::path dir;  // empty: no media is fetched
  std::uint64_t limit = kDefaultInboundMediaLimit;
  UserAuthorizedCheck user_authorized;  // empty: nobody's media is fetched
};

// The platform refused the bot token (an expired or wrong one): what the
// poll loop learnt before it ended. Shared by the loop and its plugin.
struct TokenRefusal {
  void set(std::string text) {
    std::lock_guard hold(mutex);
    reason = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard hold(mutex);
    return reason;
  }
  mutable std::mutex mutex;
  std::optional<std::string> reason;  // guarded by mutex
};

// The getupdates code of a token the platform no longer accepts.
inline constexpr std::int64_t kTokenExpiredCode = -14;

struct PollInputs {
  std::shared_ptr<const WeixinApi> api;
  IncomingSender incoming_tx;
  std::shared_ptr<common::async::Event> stop;
  std::shared_ptr<ContextTokens> tokens;
  MediaSettings media;
  std::shared_ptr<common::async::Clock> clock;
  common::async::Backoff::Random jitter;  // of the back-off waits; empty: random
  // The plugin's status: failing while polls fail, running again at the
  // first one answered.
  std::shared_ptr<SharedState> shared;
  // Told when the platform refuses the token; the loop then ends.
  std::shared_ptr<TokenRefusal> refusal;
  std::function<void(std::string)> connection_lost;
  // Where the cursor is kept once the messages before it are: the first
  // poll starts from it (empty functions: from the empty cursor). It is kept
  // as the account's: another account has a cursor of its own, and one that
  // has none starts from the empty one.
  PlatformCursor cursor;
  std::string account;
  // The messages of the poll being handled, kept before the next poll.
  std::vector<UnifiedIncomingMessage> taken;
};

boost::asio::awaitable<void> poll_loop(PollInputs inputs);

// The kept cursor as stored: {"version":1,"account":...,"cursor":...}.
std::string kept_cursor_text(const std::string& account, const std::string& cursor);
// What a stored cursor says: the cursor of `account` (empty: another
// account's), or none when it cannot be read (another version's). A bare
// text is a cursor kept before accounts were: the plugin's one account's.
std::optional<std::string> cursor_of_account(const std::string& stored, const std::string& account);

// The messages of one getupdates answer, in order; one that cannot be read
// is skipped with a warning (the cursor moves past it all the same).
std::vector<WeixinRawMessage> read_message_batch(const Json& msgs);

enum class MediaKind : std::uint8_t { Image, File };

struct PendingMedia {
  std::string download_ref;
  std::optional<std::string> item_key;
  std::optional<std::string> media_key;
  std::optional<std::string> file_name;
  MediaKind kind = MediaKind::File;
};

struct ExtractedContent {
  std::string text;
  MessageContentType content_type = MessageContentType::Text;
  std::vector<PendingMedia> media;
};

ExtractedContent extract_content(const std::vector<WeixinRawItem>& items);
std::optional<PendingMedia> pending_media(const std::optional<MediaItemData>& item, MediaKind kind);
std::string sanitize_file_name(const std::optional<std::string>& name, MediaKind kind);
std::optional<std::string> guess_mime(std::string_view name);

// Makes the media folder (0700) and checks that it is a folder of ours, not
// a link.
ChannelResult<void> ensure_media_dir(const std::filesystem::path& dir);
// Removes regular files of the media folder last changed before `older_than`.
std::size_t sweep_media_dir(const std::filesystem::path& dir, std::chrono::system_clock::duration older_than);

boost::asio::awaitable<ChannelResult<UnifiedAttachment>> materialize_media(
    std::shared_ptr<const WeixinApi> api, MediaSettings media, PendingMedia pending);

boost::asio::awaitable<void> handle_message(WeixinRawMessage message, PollInputs* inputs);

}  // namespace mirbex::channel::plugins::weixin
