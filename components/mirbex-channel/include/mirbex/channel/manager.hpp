#pragma once
// The registry of the chat plugins running in this process, and the one
// place that moves a stored plugin through its life: restore at start-up,
// enable, stop, disable, failures recorded in the stored row, a status event
// after every change, the status records that clients see, and the routing
// of outgoing chat messages to the plugin that owns the chat.
//
// - Enables, disables, restores and stops of one plugin id run one at a
//   time, in the order they asked (a lock per id); other ids never wait.
// - An instance leaves service only through a stop: when it is replaced,
//   disabled or fails its start. One whose stored status cannot be written
//   after its start stays in service: the write is tried again (on the
//   store's waits, StoreRetry) until it passes or the instance left.
// - A stored plugin that could not come up for a passing cause is tried
//   again: on the store's waits (StoreRetry) while the store fails, as a
//   restore that could not read the rows is; on the waits of
//   kReconnectPolicy while its platform is out or a step runs past its limit.
// - Replies tell the plugin's status how its platform takes them: a send or
//   edit refused for a cause that may pass (a server error, no answer, a
//   refused login) shows the plugin failing with the platform's reason even
//   while its own connection works; the first reply delivered shows it
//   running again and sets its next_return signal.
// - A send or edit holds its plugin's entry for the whole platform call; a
//   removal takes the entry out of the registry first (later sends find no
//   plugin) and stops the instance only once the calls in flight ended (or
//   after kSendDrainLimit, logged).
// - A plugin whose connection gives up (PluginCallbacks::connection_lost)
//   is recorded as "error" in its row and announced, as long as that
//   instance is still the registered one.
// - An instance registered, and the registered one's platform answering
//   again after failures (PluginCallbacks::working_again), set the plugin's
//   next_return signal: the replies the outbox holds for it go at once.
//
// Thread-safe; shared by the routes, the bridge and the restore task.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/channel.hpp"
#include "mirbex/channel/error.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/common/async/keyed_signal.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/models/channel.hpp"

namespace mirbex::db {
class IChannelRepository;
}
namespace mirbex::realtime {
class EventBroadcaster;
}
namespace mirbex::common::async {
class Clock;
}

namespace mirbex::channel {

// Interface of the bridge's reply path.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string plugin_id,
                                                                          std::string chat_id,
                                                                          UnifiedOutgoingMessage message) = 0;
  virtual boost::asio::awaitable<ChannelResult<void>> edit_message(std::string plugin_id, std::string chat_id,
                                                                   std::string message_id,
                                                                   UnifiedOutgoingMessage message) = 0;
  // After an edit answered edit_pending: how it ends (ChannelPlugin::
  // edit_settled). A sender without such edits answers at once.
  virtual boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string plugin_id, std::string chat_id,
                                                                   std::string message_id) {
    (void)plugin_id;
    (void)chat_id;
    (void)message_id;
    co_return ChannelResult<void>{};
  }
  // The signal set the next time the plugin may take replies again: an
  // instance of it came up (enabled, restored, new credentials: a new
  // login), or its platform answers again after its connection failed.
  // Replies held for the platform are tried at once then. None: no such
  // signal (they wait for their next try).
  virtual std::shared_ptr<common::async::Event> next_return(const std::string& plugin_id) {
    (void)plugin_id;
    return nullptr;
  }
  // The platform account the plugin speaks as now, on a platform whose bot
  // is an account a user logs in as (Weixin); none: no such account, or
  // not known now. A reply kept for one account goes only through it.
  virtual std::optional<std::string> account_of(const std::string& plugin_id) {
    (void)plugin_id;
    return std::nullopt;
  }
  // Whether the plugin's running instance gave its login up (its platform
  // refused the credentials it polls or connects with, so it stopped):
  // nothing passes with that login any more, only with a new one (an
  // instance coming up again: next_return). False while the instance still
  // speaks to its platform with it, or when none is known.
  virtual bool login_given_up(const std::string& plugin_id) {
    (void)plugin_id;
    return false;
  }
};

inline constexpr std::string_view kPluginStatusChangedEvent = "channel.plugin-status-changed";

// The waits between the tries of the manager's own retries (a plugin that
// could not come up, a status that could not be written): StoreRetry's or
// kReconnectPolicy's, on this clock and jitter source. Tests fix both.
struct ManagerRetry {
  std::shared_ptr<common::async::Clock> clock;  // null: the steady clock
  std::function<double()> jitter;               // empty: a random source
};

// The bot name of the type's row in the table of platforms ("Telegram Bot",
// "WeChat Bot", ...); empty for a type without a row.
std::string default_plugin_name(PluginType type);

class ChannelManager final : public ChannelSender {
 public:
  // How long a removal waits for the sends and edits in flight on the
  // instance before it stops it anyway.
  static constexpr std::chrono::seconds kSendDrainLimit{30};
  // How long a plugin's initialize may take, and then its start, when it is
  // enabled, restored or tested. Past it the attempt fails as a connection
  // failure ("<step> did not finish within 60 s") and an instance whose start
  // ran over is stopped.
  static constexpr std::chrono::seconds kPluginStepLimit{60};

  ChannelManager(boost::asio::any_io_executor executor, std::shared_ptr<const db::IChannelRepository> repo,
                 std::shared_ptr<realtime::EventBroadcaster> event_bus, common::DataKey encryption_key,
                 IncomingSender message_tx, ConfirmSender confirm_tx,
                 std::chrono::steady_clock::duration step_limit = kPluginStepLimit, ManagerRetry retry = {});
  ~ChannelManager() override;
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  // Brings back every enabled stored plugin, one after another; a failed
  // plugin is marked "error" and announced, the others go on (one that
  // failed for a passing cause is tried again). Fails only when the stored
  // rows cannot be read (the restore is then tried again). A plugin
  // enabled, disabled or brought up otherwise since the rows were read is
  // left as it is then.
  boost::asio::awaitable<ChannelResult<void>> restore_plugins(PluginFactory factory);
  boost::asio::awaitable<ChannelResult<void>> restore_single_plugin(db::ChannelPluginRow row,
                                                                    PluginFactory factory);

  // Stores the configuration (`config` JSON; null or {} reuses the saved one),
  // sealed, and starts a fresh instance in place of a running one.
  boost::asio::awaitable<ChannelResult<void>> enable_plugin(std::string plugin_id, Json config,
                                                            PluginFactory factory);
  struct SavedConfig {
    PluginConfig config;
    std::string sealed;
  };
  boost::asio::awaitable<ChannelResult<SavedConfig>> saved_config(std::string plugin_id);
  // Records a plugin contributed by an extension: its configuration sealed,
  // status "stopped", enabled; nothing is created or started (a running
  // instance of the id is stopped first). Announced.
  boost::asio::awaitable<ChannelResult<void>> enable_extension_plugin(std::string plugin_id, std::string name,
                                                                      PluginConfig config);
  // Initialises a throw-away instance with the configuration (its own queues,
  // never started, registered or stored); the bot's user name, if it told one.
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> test_plugin(std::string plugin_id,
                                                                                PluginConfig config,
                                                                                PluginFactory factory);

  // Unregisters and stops the instance; the row is not touched and nothing is
  // announced. Unknown ids: nothing happens.
  boost::asio::awaitable<void> stop_plugin(std::string plugin_id);
  // Stops the instance and stores "stopped", not enabled; announced.
  boost::asio::awaitable<ChannelResult<void>> disable_plugin(std::string plugin_id);
  // Stores "error" for the plugin (the text is only logged when that fails).
  boost::asio::awaitable<void> update_plugin_error(std::string plugin_id, std::string error_text);
  // Publishes "channel.plugin-status-changed" with the plugin's record.
  boost::asio::awaitable<void> broadcast_status_change(std::string plugin_id);
  // One record per stored plugin, oldest first.
  boost::asio::awaitable<ChannelResult<std::vector<api_types::channel::PluginStatusResponse>>>
  get_plugin_status();
  api_types::channel::PluginStatusResponse row_to_status_response(
      const db::ChannelPluginRow& row, std::optional<std::string> live_status) const;

  // The server stops within `within`: every registered plugin is told
  // (ChannelPlugin::stopping), so that none starts a send it would have the
  // answer of only after that.
  void stopping(std::chrono::steady_clock::duration within);
  // Stops every registered plugin and the manager's own tasks (shutdown).
  boost::asio::awaitable<void> stop_all();

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string plugin_id, std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string plugin_id, std::string chat_id,
                                                           std::string message_id,
                                                           UnifiedOutgoingMessage message) override;
  std::shared_ptr<common::async::Event> next_return(const std::string& plugin_id) override;
  std::optional<std::string> account_of(const std::string& plugin_id) override;
  bool login_given_up(const std::string& plugin_id) override;
  // Tells a chat of the plugin, as a plain line, that its message (or a
  // reply) waits to be kept; a send refused for now is tried again under
  // DeliveryRetry, one that still fails is logged.
  boost::asio::awaitable<void> tell_chat(std::string plugin_id, std::string chat_id, std::string text);
  // Waits on the registered instance without holding it: a removal stops
  // it meanwhile (which ends the wait), the plugin not found otherwise.
  boost::asio::awaitable<ChannelResult<void>> edit_settled(std::string plugin_id, std::string chat_id,
                                                           std::string message_id) override;

  // Whether an instance is registered under the id (for tests and views).
  bool is_registered(const std::string& plugin_id) const;
  // The enables, disables, restores and stops of the id running or waiting
  // right now (for tests and diagnostics).
  std::size_t operations_on(const std::string& plugin_id) const { return id_locks_.users(plugin_id); }

  struct Entry;

 private:
  using Guard = common::async::KeyedMutex<std::string>::Guard;

  boost::asio::awaitable<ChannelResult<void>> restore_locked(db::ChannelPluginRow row, PluginFactory factory);
  // The restore of one row read at start: nothing when the plugin runs by
  // now or its row is no longer enabled (the row as it is then restored).
  boost::asio::awaitable<ChannelResult<void>> restore_if_still_stored(std::string plugin_id,
                                                                      PluginFactory factory);
  boost::asio::awaitable<void> stop_locked(const std::string& plugin_id);
  boost::asio::awaitable<void> stop_instance(const std::string& plugin_id, std::shared_ptr<Entry> entry);
  // Initialises and starts a fresh instance, writes "running" and registers
  // it (stopping whatever it replaced). Errors of initialise and start are
  // marked `start_failed`.
  struct BringUpError {
    ChannelError error;
    bool start_failed = false;
  };
  boost::asio::awaitable<std::expected<void, BringUpError>> bring_up(const std::string& plugin_id,
                                                                     PluginType type, PluginConfig config,
                                                                     const PluginFactory& factory);
  PluginCallbacks callbacks_for(const std::string& plugin_id, std::uint64_t serial);
  boost::asio::awaitable<ChannelResult<std::optional<std::string>>> load_cursor(std::string plugin_id,
                                                                                std::string account);
  boost::asio::awaitable<ChannelResult<void>> save_cursor(std::string plugin_id, std::string account,
                                                          std::string cursor);
  boost::asio::awaitable<void> handle_connection_lost(std::string plugin_id, std::uint64_t serial,
                                                      std::string reason);
  std::shared_ptr<Entry> find(const std::string& plugin_id) const;
  std::optional<std::string> live_status(const std::string& plugin_id) const;
  // Sets the plugin's next_return signal (a fresh one is handed out after).
  void announce_return(const std::string& plugin_id);
  // How the platform took a reply sent or edited through the entry: see
  // the header's comment. A change of what the status shows is announced.
  void note_delivery(const std::string& plugin_id, const std::shared_ptr<Entry>& entry,
                     const ChannelError* refused);
  // Stores "running", connected now.
  boost::asio::awaitable<std::expected<void, db::DbError>> write_running(const std::string& plugin_id);
  // Writes "running" for the registered instance `serial` until the write
  // passes or the instance left.
  boost::asio::awaitable<void> write_running_until_stored(std::string plugin_id, std::uint64_t serial);
  // The restore of one plugin tried again until it came up, failed for a
  // cause that will not pass, or the plugin is enabled, disabled or stopped
  // otherwise meanwhile. A failure of the store (`store_failed`, the first
  // and every later one) waits as the store's retries do (StoreRetry), any
  // other as a platform loop (the reconnect policy).
  boost::asio::awaitable<void> retry_restore(std::string plugin_id, PluginFactory factory, bool store_failed);
  // The whole restore tried again until the rows could be read (StoreRetry).
  boost::asio::awaitable<void> retry_restore_all(PluginFactory factory);
  // restore_plugins without its retry.
  boost::asio::awaitable<ChannelResult<void>> restore_all_once(const PluginFactory& factory);

  std::shared_ptr<const db::IChannelRepository> repo_;
  std::shared_ptr<realtime::EventBroadcaster> event_bus_;
  common::DataKey key_;
  IncomingSender message_tx_;
  ConfirmSender confirm_tx_;

  mutable std::mutex plugins_mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> plugins_;  // guarded by plugins_mutex_
  // The text of each plugin's last error since it last came up (the stored
  // row keeps only the status); guarded by plugins_mutex_.
  std::map<std::string, std::string, std::less<>> last_errors_;
  std::atomic<std::uint64_t> next_serial_{1};
  // Each plugin's next_return signal.
  common::async::KeyedSignal returns_;
  std::chrono::steady_clock::duration step_limit_;
  ManagerRetry retry_;
  common::async::KeyedMutex<std::string> id_locks_;
  // Declared last: its tasks use the members above.
  common::async::TaskGroup tasks_;
};

}  // namespace mirbex::channel
