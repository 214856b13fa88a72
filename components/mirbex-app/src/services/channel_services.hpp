#pragma once
// The chat channels' part of the service container: the two queues the
// plugins report on (256 entries each), the one plugin manager that holds
// their sending ends, the plugin factory and the Weixin login flow of this
// launch. The receiving ends wait here until the router assembly takes them
// (once) for the conversation bridge.

#include <memory>
#include <mutex>
#include <optional>

#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/channel/weixin_login.hpp"

namespace mirbex::app {

struct ChannelReceivers {
  channel::IncomingReceiver messages;
  channel::ConfirmReceiver confirmations;
};

class ChannelServices {
 public:
  // The factory and the flow of the launch configuration; none: the
  // built-in platforms over `deps` (their pairing check is added here), and
  // the Weixin QR login.
  ChannelServices(boost::asio::any_io_executor executor, std::shared_ptr<const db::IChannelRepository> repo,
                  std::shared_ptr<realtime::EventBroadcaster> event_bus, common::DataKey key,
                  channel::PluginDeps deps,
                  std::shared_ptr<const channel::PluginFactory> factory,
                  std::shared_ptr<channel::WeixinLoginFlow> weixin_login);

  const std::shared_ptr<channel::ChannelManager>& manager() const { return manager_; }
  const std::shared_ptr<const db::IChannelRepository>& repo() const { return repo_; }
  const std::shared_ptr<const channel::PluginFactory>& plugin_factory() const { return factory_; }
  const std::shared_ptr<channel::WeixinLoginFlow>& weixin_login() const { return weixin_login_; }
  // Where the plugins' messages are kept until their turns are stored.
  const std::shared_ptr<channel::IntakeJournal>& intake() const { return intake_; }
  // The receiving ends, the first time; none after.
  std::optional<ChannelReceivers> take_receivers();

 private:
  std::shared_ptr<const db::IChannelRepository> repo_;
  std::shared_ptr<const channel::PluginFactory> factory_;
  std::shared_ptr<channel::WeixinLoginFlow> weixin_login_;
  std::shared_ptr<channel::IntakeJournal> intake_;
  std::shared_ptr<channel::ChannelManager> manager_;
  std::mutex mutex_;
  std::optional<ChannelReceivers> receivers_;  // guarded by mutex_
};

}  // namespace mirbex::app
