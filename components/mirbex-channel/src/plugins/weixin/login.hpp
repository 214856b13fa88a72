#pragma once
// The Weixin QR login as a stream of events: a QR code is fetched and its
// content handed on ("qr"), its status polled every 2 seconds until the
// user scanned it ("scanned", once) and confirmed it ("done", with the bot's
// account id, token and API base URL), or until it expired, a poll failed
// or 300 seconds passed ("error"). Each login is one task of its own that
// ends by itself; the stream ends after its last event. Nothing is stored.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mirbex/channel/plugins/weixin_login.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/channel.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "plugins/weixin/types.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::channel::plugins::weixin {

// The login itself; sends its events on `tx` and returns at its end.
boost::asio::awaitable<void> login_flow(LoginEvents::Sender tx, LoginOptions options);

}  // namespace mirbex::channel::plugins::weixin
