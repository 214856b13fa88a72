#pragma once
// The contract of one chat-platform bot.
//
// Exclusive operations (initialize, start, stop) run while one holder alone
// has the object: before the manager registers it or after it took it out.
// The others may run at the same time as each other, from several threads.
// A plugin starts its connection task in `start`, never in `initialize`, so
// that a credential test connects nothing. When its connection task gives up
// for good, the plugin sets its status to Error and calls
// `PluginCallbacks::connection_lost` once with a fixed text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mirbex/channel/error.hpp"
#include "mirbex/channel/intake.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/channel.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::channel {

// Queues of 256 entries each, made once at start-up and read by the bridge.
inline constexpr std::size_t kChannelQueueCapacity = 256;

using IncomingReceiver = common::async::Channel<UnifiedIncomingMessage>::Receiver;
// (call id, chosen value) of a tool-confirmation button.
using ConfirmPair = std::pair<std::string, std::string>;
using ConfirmSender = common::async::Channel<ConfirmPair>::Sender;
using ConfirmReceiver = common::async::Channel<ConfirmPair>::Receiver;

// Where a plugin keeps the platform's position of what it took in (Weixin's
// getupdates cursor), in the store beside the messages it kept. A position
// is one account's (the bot account logged in): each call names it, and
// another account of the plugin has a position of its own. Empty
// functions: nothing is kept (a credential test).
struct PlatformCursor {
  // The account's position kept last (none: nothing kept yet).
  std::function<boost::asio::awaitable<ChannelResult<std::optional<std::string>>>(std::string account)> load;
  // Replaces it; called once every message delivered before it is kept.
  std::function<boost::asio::awaitable<ChannelResult<void>>(std::string account, std::string cursor)> save;
  // Moves the account's position that cannot be read out of the way (kept
  // in the store under another id); load then finds none.
  std::function<boost::asio::awaitable<ChannelResult<void>>(std::string account)> set_aside;
};

struct PluginCallbacks {
  IncomingSender message_tx;
  ConfirmSender confirm_tx;
  // Called by the plugin when its connection task gives up for good (with
  // why); the manager then records the plugin as failed. May be empty (a
  // credential test); may be called from any thread, and must not wait.
  std::function<void(std::string reason)> connection_lost;
  // Called by the plugin each time its platform answers again after its
  // connection's attempts failed (the plugin shown running again), so that
  // replies held for the platform go at once. May be empty; may be called
  // from any thread, and must not wait.
  std::function<void()> working_again;
  PlatformCursor cursor;
};

class ChannelPlugin {
 public:
  virtual ~ChannelPlugin() = default;

  // Exclusive. Checks the credentials (and asks the platform about its bot
  // where it can); Ready on success, Error with the last error on failure.
  virtual boost::asio::awaitable<ChannelResult<void>> initialize(PluginConfig config,
                                                                 PluginCallbacks callbacks) = 0;
  // Exclusive. Starts the connection task; Running. A second start starts no
  // second task. Before a successful initialize: PlatformApi.
  virtual boost::asio::awaitable<ChannelResult<void>> start() = 0;
  // Exclusive. Ends the connection task (waiting a bounded time); Stopped.
  virtual boost::asio::awaitable<ChannelResult<void>> stop() = 0;
  // Shared. The platform's id of the new message.
  virtual boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                          UnifiedOutgoingMessage message) = 0;
  // Shared. Replaces the text (and buttons) of a message the plugin sent.
  virtual boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id,
                                                                   std::string message_id,
                                                                   UnifiedOutgoingMessage message) = 0;
  // Shared. After an edit of the message answered edit_pending (the plugin
  // writes it again itself): waits until the platform took it (success) or
  // it was refused or given up, as the edit would have ended. A plugin with
  // no such edits answers at once.
  virtual boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string chat_id,
                                                                   std::string message_id) {
    (void)chat_id;
    (void)message_id;
    co_return ChannelResult<void>{};
  }

  // Any thread, must not wait. The server stops within `within`: a send
  // whose platform answer could not come by then is not started (it ends
  // as one the connection did not get to, and its reply stays for the next
  // start) rather than made and answered when nobody hears it. A plugin
  // whose sends are answered in their own call needs nothing of this.
  virtual void stopping(std::chrono::steady_clock::duration within) { (void)within; }

  // Whether a send or edit that succeeded was taken by the platform. A
  // plugin that answers once its frame is written (the platform's answer
  // comes later, on its connection) says no: its status shows whether the
  // platform takes its replies, and `PluginCallbacks::working_again` hears
  // when it takes them again.
  virtual bool answers_in_results() const { return true; }

  virtual std::size_t active_user_count() const { return 0; }
  // The account a user logged the bot in as, on a platform whose bot is
  // such an account (Weixin); none elsewhere. Any thread.
  virtual std::optional<std::string> account() const { return std::nullopt; }
  virtual std::optional<BotInfo> bot_info() const = 0;
  // The platform the plugin speaks to: the manager refuses to register a
  // plugin whose type is not its row's.
  virtual PluginType plugin_type() const = 0;
  // Never waits on I/O.
  virtual PluginStatus status() const = 0;
  virtual std::optional<std::string> last_error() const = 0;
};

// A new plugin of a type, or none when this build has no implementation.
using PluginFactory = std::function<std::unique_ptr<ChannelPlugin>(PluginType)>;

// The factory of the built-in platforms without dependencies: plugins that
// call their platform fail their initialize ("HTTP client init failed"). The
// one with dependencies is in plugins/platform_deps.hpp.
std::unique_ptr<ChannelPlugin> create_plugin(PluginType type);

}  // namespace mirbex::channel
