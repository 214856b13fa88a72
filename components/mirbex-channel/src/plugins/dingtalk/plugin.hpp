#pragma once
// The DingTalk bot: `initialize` proves the app credentials by reading the
// bot's record, `start` runs the stream-mode connection (registration,
// WebSocket, acknowledgements, reconnects with back-off), `stop` ends it.
// Replies are AI cards: `send_message` creates and delivers an empty card in
// progress, each `edit_message` streams the whole text into it and the edit
// that carries buttons finalises it. A message with buttons, and any reply
// whose card cannot be made, goes out as a robot markdown message.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/plugins/connected_plugin.hpp"
#include "mirbex/channel/plugins/ws_common.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "plugins/dingtalk/api.hpp"

namespace mirbex::channel::plugins::dingtalk {

inline constexpr std::size_t kDingtalkMessageLimit = 4000;
inline constexpr const char* kDingtalkCardTemplate = "382e4302-551d-4880-bf29-a30acfab2e71.schema";

// The "messageId" of a frame's headers: read from the frame when it is JSON,
// else looked for in its text (a frame cut at the reader's cap); none when
// neither finds one.
std::optional<std::string> dt_frame_message_id(std::string_view text);

// Turns one text message of the stream into unified messages and
// confirmations; the acknowledgement to send back, or none.
boost::asio::awaitable<std::optional<StreamAck>> handle_stream_frame(std::string text,
                                                                     IncomingSender message_tx,
                                                                     ConfirmSender confirm_tx);

struct DingtalkPluginDeps {
  std::shared_ptr<http::HttpClient> http_client;
  std::string host = kDefaultDingtalkHost;
  std::shared_ptr<common::async::Clock> clock;  // null: steady clock
  common::async::Backoff::Random jitter;        // of the back-off waits; empty: random
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
};

class DingtalkPlugin final : public ApiPlugin<DingtalkApi, DingtalkPluginDeps> {
 public:
  explicit DingtalkPlugin(DingtalkPluginDeps deps);

  boost::asio::awaitable<ChannelResult<std::string>> send_message(std::string chat_id,
                                                                  UnifiedOutgoingMessage message) override;
  boost::asio::awaitable<ChannelResult<void>> edit_message(std::string chat_id, std::string message_id,
                                                           UnifiedOutgoingMessage message) override;

  // For tests: the names of the tasks still running.
  std::vector<std::string> running_tasks() const { return running_task_names(); }
  PluginType plugin_type() const override { return PluginType::Dingtalk; }

 private:
  boost::asio::awaitable<CheckResult> check(PluginConfig config) override;
  boost::asio::awaitable<void> loop(PluginCallbacks callbacks,
                                    std::shared_ptr<common::async::Event> stop) override;

  boost::asio::awaitable<ChannelResult<std::string>> send_via_ai_card(std::shared_ptr<DingtalkApi> api,
                                                                      std::string chat_id);
  boost::asio::awaitable<ChannelResult<std::string>> send_via_open_api(std::shared_ptr<DingtalkApi> api,
                                                                       std::string chat_id, std::string text);
};

// "mirbex_<unix ms>_<n>" and "<unix ms>_<n>", each with a process-wide counter.
std::string generate_out_track_id();
std::string generate_guid();

}  // namespace mirbex::channel::plugins::dingtalk
