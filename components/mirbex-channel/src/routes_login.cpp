// GET /api/channel/weixin/login: one Weixin QR login per request, its events
// relayed as server-sent events while the client stays. Nothing of an event
// is logged (the "done" event carries the bot's credentials).

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mirbex/channel/routes.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::channel {

namespace {

namespace asio = boost::asio;
using http::Result;
using http::RouteContext;

// The events of one login as the text of server-sent events. Dropping it
// drops the receiving end, which ends the flow.
class LoginEventStream final : public http::StreamBody {
 public:
  LoginEventStream(WeixinLoginReceiver events, std::chrono::steady_clock::duration keep_alive)
      : events_(std::move(events)), keep_alive_(keep_alive) {}

  asio::awaitable<std::optional<std::string>> next() override {
    // The queue is looked at and then waited for beside the silence's
    // alarm: an event is taken only when it is given out here.
    common::async::Alarm silence(nullptr);
    silence.set(co_await asio::this_coro::executor, silence.clock()->now() + keep_alive_);
    std::optional<WeixinLoginEvent> event;
    bool silent = false;
    for (;;) {
      const auto seen = events_.waits().epoch();
      event = events_.try_recv();
      if (event || events_.ended()) break;
      if (silence.rang()) {
        silent = true;
        break;
      }
      (void)co_await common::async::wait_either(events_.waits(), seen, silence.waits(), silence.seen());
    }
    if (silent) co_return std::string(":\n\n");
    if (!event) co_return std::nullopt;
    std::string text = "event: ";
    text += event->name();
    text += "\ndata: ";
    text += event->to_json_data();
    text += "\n\n";
    co_return text;
  }

 private:
  WeixinLoginReceiver events_;
  std::chrono::steady_clock::duration keep_alive_;
};

asio::awaitable<Result<http::Response>> weixin_login_sse(WeixinLoginRouteState state, RouteContext&) {
  WeixinLoginReceiver events;
  if (state.flow && state.tasks) {
    events = state.flow->start(*state.tasks);
  } else {
    // No login flow in this build: the stream says so and ends.
    auto [tx, rx] = common::async::Channel<WeixinLoginEvent>::make(kWeixinLoginQueueCapacity);
    (void)tx.try_send(WeixinLoginEvent::failed("Weixin login is not available"));
    events = std::move(rx);
  }
  auto reply = http::Response::streamed(
      200, "text/event-stream", std::make_shared<LoginEventStream>(std::move(events), state.keep_alive));
  reply.headers.add("cache-control", "no-cache");
  co_return reply;
}

}  // namespace

void weixin_login_route(http::StateGroup<WeixinLoginRouteState> group) {
  group.get("/api/channel/weixin/login", weixin_login_sse);
}

}  // namespace mirbex::channel
