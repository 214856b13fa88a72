#pragma once
// The Lark (Feishu) bot: `initialize` proves the app credentials by reading
// the bot's record, `start` runs the long connection (events in, frames
// acknowledged, pings at the server's interval, reconnects with back-off),
// `stop` ends it. Replies are
// interactive cards, edited in place by replacing their content.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/http/client.hpp"
#include "plugins/lark/api.hpp"

namespace mirbex::channel::plugins::lark {

// Reply text limit, in characters.
inline constexpr std::size_t kLarkMessageLimit = 4000;
// The lowest ping interval used, whatever the server announces (0 included).
inline constexpr std::chrono::seconds kLarkMinPingInterval{5};

// What the plugin is handed: the process's HTTP client, the platform host,
// and (for tests) the clock that back-off, pings, expiry and tokens use.
struct LarkPluginDeps {
  std::shared_ptr<http::HttpClient> http_client;
  std::string host = kDefaultLarkHost;
  std::shared_ptr<common::async::Clock> clock;  // null: steady clock
  common::async::Backoff::Random jitter;        // of the back-off waits; empty: random
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
};

struct LarkLoop;

// Turns the text payload of one complete data frame ("event" or "card") into
// unified messages and confirmations; never fails (problems are logged).
// `frame_id`: the frame's "message_id" header (empty when absent), which a
// card press carries to the intake as its delivery id.
boost::asio::awaitable<void> handle_ws_text(std::string payload, std::string frame_type, std::string frame_id,
                                            IncomingSender message_tx, ConfirmSender confirm_tx);

class LarkPlugin final : public ApiPlugin<LarkApi, LarkPluginDeps> {
 public:
  explicit LarkPlugin(LarkPluginDeps deps);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  // For tests: the names of the tasks still running.
  std::vector<std::string> running_tasks() const { return running_task_names(); }
  PluginType plugin_type() const override { return PluginType::Lark; }

 private:
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;
};

}  // namespace mirbex::channel::plugins::lark
