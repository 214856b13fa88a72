#pragma once
// Stand-ins for the chat platforms in the running server: scripted plugins
// handed out by an injected factory, whose start, sends and final edits (the
// edits that carry buttons) can be held open until the test releases them,
// through which the test writes as a chat user, and a scripted Weixin login
// flow.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirbex/channel/plugin.hpp"
#include "mirbex/channel/weixin_login.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/wait_set.hpp"

namespace mirbex::app::testing::channel_stand_ins {

namespace ch = mirbex::channel;

// A point where a scripted operation waits until the test releases it.
struct HeldStep {
  std::atomic<bool> armed{false};
  std::atomic<int> reached{0};
  common::async::Event release;

  boost::asio::awaitable<void> pass() {
    if (!armed.load()) co_return;
    ++reached;
    co_await release.wait();
  }
};

// What one plugin instance was asked to do; read by the test from its own
// thread.
struct PluginLog {
  std::atomic<int> initialized{0};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> sends{0};
  std::atomic<int> sends_done{0};
  std::atomic<bool> stopped_during_send{false};
  // Final edits that were cancelled while held.
  std::atomic<int> final_edits_cancelled{0};
  std::mutex mutex;
  std::optional<ch::PluginConfig> config;  // guarded by mutex
  ch::IncomingSender incoming;             // guarded by mutex
  // The texts of the edits, in order (guarded by mutex).
  std::vector<std::string> edits;

  std::optional<ch::PluginConfig> last_config() {
    std::lock_guard hold(mutex);
    return config;
  }
  std::vector<std::string> edit_texts() {
    std::lock_guard hold(mutex);
    return edits;
  }
  // The queue the plugin hands chat messages to.
  ch::IncomingSender incoming_sender() {
    std::lock_guard hold(mutex);
    return incoming;
  }
};

// The shared script of every instance the factory makes: held steps, a
// token that fails initialisation, and the log of each instance in order.
class PluginBoard {
 public:
  HeldStep start_hold;
  HeldStep send_hold;
  HeldStep final_edit_hold;
  std::string refused_token = "bad-token";
  // Types the factory has no implementation for.
  std::vector<ch::PluginType> missing{ch::PluginType::Lark};

  std::shared_ptr<PluginLog> add_instance() {
    auto log = std::make_shared<PluginLog>();
    std::lock_guard hold(mutex_);
    logs_.push_back(log);
    return log;
  }
  std::vector<std::shared_ptr<PluginLog>> instances() {
    std::lock_guard hold(mutex_);
    return logs_;
  }
  std::size_t count() {
    std::lock_guard hold(mutex_);
    return logs_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<PluginLog>> logs_;
};

class ScriptedChatPlugin final : public ch::ChannelPlugin {
 public:
  ScriptedChatPlugin(std::shared_ptr<PluginBoard> board, ch::PluginType type)
      : board_(std::move(board)), type_(type), log_(board_->add_instance()) {}

  boost::asio::awaitable<ch::ChannelResult<void>> initialize(ch::PluginConfig config,
                                                             ch::PluginCallbacks callbacks) override {
    ++log_->initialized;
    const auto token = ch::credential_field(config.credentials, "token");
    {
      std::lock_guard hold(log_->mutex);
      log_->config = std::move(config);
      log_->incoming = std::move(callbacks.message_tx);
    }
    if (token && *token == board_->refused_token) {
      status_ = ch::PluginStatus::Error;
      co_return std::unexpected(ch::ChannelError::platform_api("401 Unauthorized"));
    }
    status_ = ch::PluginStatus::Ready;
    co_return ch::ChannelResult<void>{};
  }
  boost::asio::awaitable<ch::ChannelResult<void>> start() override {
    co_await board_->start_hold.pass();
    ++log_->started;
    status_ = ch::PluginStatus::Running;
    co_return ch::ChannelResult<void>{};
  }
  boost::asio::awaitable<ch::ChannelResult<void>> stop() override {
    if (log_->sends.load() != log_->sends_done.load()) log_->stopped_during_send = true;
    ++log_->stopped;
    status_ = ch::PluginStatus::Stopped;
    co_return ch::ChannelResult<void>{};
  }
  boost::asio::awaitable<ch::ChannelResult<std::string>> send_message(std::string chat_id,
                                                                      ch::UnifiedOutgoingMessage) override {
    ++log_->sends;
    co_await board_->send_hold.pass();
    ++log_->sends_done;
    co_return "sent-to-" + chat_id;
  }
  boost::asio::awaitable<ch::ChannelResult<void>> edit_message(std::string, std::string,
                                                               ch::UnifiedOutgoingMessage message) override {
    if (message.buttons) {
      try {
        co_await board_->final_edit_hold.pass();
      } catch (...) {
        ++log_->final_edits_cancelled;
        throw;
      }
    }
    std::lock_guard hold(log_->mutex);
    log_->edits.push_back(message.text.value_or(""));
    co_return ch::ChannelResult<void>{};
  }
  std::optional<ch::BotInfo> bot_info() const override {
    return ch::BotInfo{"42", "Scripted", std::string("scripted_bot")};
  }
  ch::PluginType plugin_type() const override { return type_; }
  ch::PluginStatus status() const override { return status_.load(); }
  std::optional<std::string> last_error() const override { return std::nullopt; }

 private:
  std::shared_ptr<PluginBoard> board_;
  ch::PluginType type_;
  std::shared_ptr<PluginLog> log_;
  std::atomic<ch::PluginStatus> status_{ch::PluginStatus::Created};
};

inline std::shared_ptr<const ch::PluginFactory> scripted_factory(const std::shared_ptr<PluginBoard>& board) {
  return std::make_shared<const ch::PluginFactory>(
      [board](ch::PluginType type) -> std::unique_ptr<ch::ChannelPlugin> {
        for (auto missing : board->missing) {
          if (missing == type) return nullptr;
        }
        return std::make_unique<ScriptedChatPlugin>(board, type);
      });
}

// A login that reports the given events, then ends; `ended` counts the
// flows that found the queue closed or ran out of events.
class ScriptedLoginFlow final : public ch::WeixinLoginFlow {
 public:
  explicit ScriptedLoginFlow(std::vector<ch::WeixinLoginEvent> events) : events_(std::move(events)) {}

  ch::WeixinLoginReceiver start(common::async::TaskGroup& tasks) override {
    auto [tx, rx] = common::async::Channel<ch::WeixinLoginEvent>::make(ch::kWeixinLoginQueueCapacity);
    tasks.spawn(run(std::move(tx), events_, &ended), "scripted-weixin-login");
    return std::move(rx);
  }

  std::atomic<int> ended{0};

 private:
  static boost::asio::awaitable<void> run(ch::WeixinLoginSender tx, std::vector<ch::WeixinLoginEvent> events,
                                          std::atomic<int>* ended) {
    for (auto& event : events) {
      bool sent = false;
      sent = co_await tx.send(std::move(event));
      if (!sent) break;
    }
    ++*ended;
  }

  std::vector<ch::WeixinLoginEvent> events_;
};

}  // namespace mirbex::app::testing::channel_stand_ins
