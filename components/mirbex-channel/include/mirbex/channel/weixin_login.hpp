#pragma once
// The Weixin QR login as the login stream route drives it: one flow per
// request, reporting its steps on a small queue that the route turns into
// server-sent events.
//
//   auto events = flow->start(tasks);          // returns at once
//   while (auto event = co_await events.recv()) write(event->name(), event->to_json_data());
//
// The flow runs as a task of its own in the group it is given and drops its
// sending end when it ends; it ends early, without error, once it finds the
// queue closed (the client went away and the route dropped the receiver).
// The "done" event carries the bot's credentials: they go to the client
// only, never into a log line.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/common/async/channel.hpp"

namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::channel {

inline constexpr std::size_t kWeixinLoginQueueCapacity = 16;

struct WeixinLoginEvent {
  enum class Kind { QrReady, Scanned, Done, Failed };

  Kind kind = Kind::Failed;
  std::string qrcode_data;  // QrReady
  std::string account_id;   // Done
  std::string bot_token;    // Done; a secret
  std::string base_url;     // Done
  std::string message;      // Failed

  static WeixinLoginEvent qr_ready(std::string qrcode_data);
  static WeixinLoginEvent scanned();
  static WeixinLoginEvent done(std::string account_id, std::string bot_token, std::string base_url);
  static WeixinLoginEvent failed(std::string message);

  // "qr", "scanned", "done", "error".
  std::string_view name() const;
  // Compact JSON: {"qrcodeData":..}, {}, {"accountId":..,"botToken":..,"baseUrl":..}, {"message":..}.
  std::string to_json_data() const;
};

using WeixinLoginSender = common::async::Channel<WeixinLoginEvent>::Sender;
using WeixinLoginReceiver = common::async::Channel<WeixinLoginEvent>::Receiver;

class WeixinLoginFlow {
 public:
  virtual ~WeixinLoginFlow() = default;
  // Starts one independent login in `tasks` and returns the receiving end of
  // its queue (kWeixinLoginQueueCapacity). Never fails: a failure arrives as
  // a Failed event.
  virtual WeixinLoginReceiver start(common::async::TaskGroup& tasks) = 0;
};

}  // namespace mirbex::channel
