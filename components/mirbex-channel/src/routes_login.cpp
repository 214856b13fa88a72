// GET /api/channel/weixin/login: one Weixin QR login per request, its events
// relayed as server-sent events while the client stays. Nothing of an event
// is logged (the "done" event carries the bot's credentials).

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "mirbex/channel/routes.hpp"
#include "mirbex/http/typed_route.hpp"

namespace mirbex::channel {

namespace {

namespace asio = boost::asio;
using http::Result;
using http::RouteContext;

asio::awaitable<void> login_silence(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The events of one login as the text of server-sent events. Dropping it
// drops the receiving end, which ends the flow.
class LoginEventStream final : public http::StreamBody {
 public:
  LoginEventStream(WeixinLoginReceiver events, std::chrono::steady_clock::duration keep_alive)
      : events_(std::move(events)), keep_alive_(keep_alive) {}

  asio::awaitable<std::optional<std::string>> next() override {
    using namespace boost::asio::experimental::awaitable_operators;
    // A receive that loses the race takes nothing from the queue.
    auto outcome = co_await (events_.recv() || login_silence(keep_alive_));
    if (outcome.index() == 1) co_return std::string(":\n\n");
    auto& event = std::get<0>(outcome);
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
