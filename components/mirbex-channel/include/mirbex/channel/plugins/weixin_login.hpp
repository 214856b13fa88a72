#pragma once
// The Weixin QR login as a stream of events, for the channel routes: each
// event has a name ("qr", "scanned", "done", "error") and a JSON data text,
// served as one server-sent event. The events of one login come in this
// order: "qr", at most one "scanned", then one "done" or "error" (or a
// single "error" when no QR code could be had). The login is a task of the
// caller's group that ends by itself (at the latest 300 seconds after its
// QR code); the stream ends after its last event. A receiver that is
// dropped ends the login at its next event. Nothing is stored: the
// credentials leave the login only in the "done" event.
//
//   auto events = WeixinQrLogin::start(tasks, weixin_login_options(deps));
//   while (auto event = co_await events.recv()) send_sse(event->name(), event->to_json_data());

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mirbex/channel/plugins/platform_deps.hpp"
#include "mirbex/channel/weixin_login.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::channel::plugins::weixin {

// The login stream's event (qr, scanned, done, error) of the channel core.
using WeixinLoginEvent = channel::WeixinLoginEvent;

inline constexpr std::size_t kLoginQueueCapacity = kWeixinLoginQueueCapacity;
inline constexpr std::chrono::seconds kQrPollInterval{2};
inline constexpr std::chrono::seconds kQrLoginDeadline{300};

using LoginEvents = common::async::Channel<WeixinLoginEvent>;

struct LoginOptions {
  // Makes the login's own HTTP client, one for each login, so that a login
  // never waits behind the plugins' calls on their shared client's
  // connections (nor they behind it). Null, or one that fails: the login
  // fails at once ("HTTP client init failed: ...").
  std::function<std::shared_ptr<http::HttpClient>()> new_client;
  std::string api_base;                         // the default bot API base URL
  std::shared_ptr<common::async::Clock> clock;  // null: the steady clock
};

// The hosts and clock of `deps`; each login makes its own client
// (PluginDeps::new_http_client).
LoginOptions weixin_login_options(const PluginDeps& deps);

// One QR login: spawned into `tasks` (the owner's group, which stops it at
// shutdown); the receiving end of its events.
class WeixinQrLogin {
 public:
  static LoginEvents::Receiver start(common::async::TaskGroup& tasks, LoginOptions options);
};

// The login route's flow: each request starts one WeixinQrLogin.
class WeixinQrLoginFlow final : public WeixinLoginFlow {
 public:
  explicit WeixinQrLoginFlow(LoginOptions options) : options_(std::move(options)) {}
  WeixinLoginReceiver start(common::async::TaskGroup& tasks) override {
    return WeixinQrLogin::start(tasks, options_);
  }

 private:
  LoginOptions options_;
};

}  // namespace mirbex::channel::plugins::weixin
