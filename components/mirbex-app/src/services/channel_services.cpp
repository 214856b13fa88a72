/*
 * Wires the chat channel parts together in the constructor, then hands out the queues' receiving
 * ends through take_receivers. The sending ends go to the manager, while repo_ is shared by the
 * pairing check, the intake journal and the manager.
 */
#include "services/channel_services.hpp"

#include <utility>

#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/plugins/weixin_login.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::app {

ChannelServices::ChannelServices(boost::asio::any_io_executor executor,
                                 std::shared_ptr<const db::IChannelRepository> repo,
                                 std::shared_ptr<realtime::EventBroadcaster> event_bus, common::DataKey key,
                                 channel::PluginDeps deps,
                                 std::shared_ptr<const channel::PluginFactory> factory,
                                 std::shared_ptr<channel::WeixinLoginFlow> weixin_login)
    : repo_(std::move(repo)) {
  // This must come before the login flow and the factory are built, because both defaults take
  // their settings from deps. A check supplied by the caller is kept.
  if (!deps.user_authorized)
    deps.user_authorized = channel::authorized_by(std::make_shared<channel::PairingService>(repo_, event_bus));
  weixin_login_ = weixin_login ? std::move(weixin_login)
                               : std::make_shared<channel::plugins::weixin::WeixinQrLoginFlow>(
                                     channel::plugins::weixin::weixin_login_options(deps));
  // The default factory consumes deps, so the login options above have to be read first.
  factory_ = factory ? std::move(factory)
                     : std::make_shared<const channel::PluginFactory>(channel::builtin_plugin_factory(std::move(deps)));
  auto [messages_tx, messages_rx] =
      common::async::Channel<channel::UnifiedIncomingMessage>::make(channel::kChannelQueueCapacity);
  auto [confirm_tx, confirm_rx] =
      common::async::Channel<channel::ConfirmPair>::make(channel::kChannelQueueCapacity);
  // Every message the plugins take in is kept before their platforms hear it arrived.
  intake_ = std::make_shared<channel::IntakeJournal>(repo_, executor);
  // The last use of executor and event_bus, hence the moves; the journal and pairing service
  // received copies earlier.
  manager_ = std::make_shared<channel::ChannelManager>(std::move(executor), repo_, std::move(event_bus), key,
                                                       channel::IncomingSender(std::move(messages_tx), intake_),
                                                       std::move(confirm_tx));
  receivers_.emplace(ChannelReceivers{std::move(messages_rx), std::move(confirm_rx)});
}

std::optional<ChannelReceivers> ChannelServices::take_receivers() {
  // Exchanging under the lock means that of two concurrent callers, one gets the pair and the
  // other nullopt.
  std::lock_guard hold(mutex_);
  return std::exchange(receivers_, std::nullopt);
}

}  // namespace mirbex::app
