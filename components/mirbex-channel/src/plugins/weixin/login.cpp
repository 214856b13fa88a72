/*
 * Runs one QR login from fetching the code to its outcome and reports each step as an event.
 * WeixinQrLogin::start makes the queue, spawns login_flow with the sending end and returns the
 * receiving end to the caller. The flow keeps its state in local variables, so logins do not share
 * any here. The code is fetched and delivered first, and only then does the poll loop start; every
 * way out of that loop but an undelivered "scanned" event sends a final event before returning.
 */
#include "plugins/weixin/login.hpp"

#include <spdlog/spdlog.h>

#include "mirbex/common/url_log.hpp"
#include "plugins/weixin/api.hpp"

namespace asio = boost::asio;

namespace mirbex::channel::plugins::weixin {

asio::awaitable<void> login_flow(LoginEvents::Sender tx, LoginOptions options) {
  bool sent = false;
  std::shared_ptr<http::HttpClient> http;
  // Stays the reason when new_client is empty or returns null; an exception replaces it with its
  // own text.
  std::string init_failure = "no HTTP client";
  try {
    if (options.new_client) http = options.new_client();
  } catch (const std::exception& e) {
    init_failure = e.what();
  }
  if (!http) {
    auto event = WeixinLoginEvent::failed("HTTP client init failed: " + init_failure);
    sent = co_await tx.send(std::move(event));
    co_return;
  }
  auto clock = options.clock ? options.clock : common::async::steady_clock_source();
  // The token is empty because the login is what yields one; the two calls used here are the
  // unauthenticated ones.
  const WeixinApi api(std::move(http), options.api_base, "");

  ChannelResult<QrCodeData> qr = std::unexpected(ChannelError::platform_api(""));
  qr = co_await api.get_bot_qrcode();
  if (!qr) {
    weixin_logger()->error("Failed to fetch WeChat QR code error={}", qr.error().display());
    auto event = WeixinLoginEvent::failed("Failed to fetch QR code: " + qr.error().display());
    sent = co_await tx.send(std::move(event));
    co_return;
  }
  // The ticket names this login in every later poll, and the image content is what the user scans.
  // Without either the login cannot go on.
  if (!qr->qrcode || qr->qrcode->empty()) {
    auto event = WeixinLoginEvent::failed("QR code response missing ticket");
    sent = co_await tx.send(std::move(event));
    co_return;
  }
  if (!qr->qrcode_img_content || qr->qrcode_img_content->empty()) {
    auto event = WeixinLoginEvent::failed("QR code response missing qrcode_img_content");
    sent = co_await tx.send(std::move(event));
    co_return;
  }
  const std::string ticket = *qr->qrcode;
  weixin_logger()->info("WeChat QR code generated, waiting for scan");
  {
    auto event = WeixinLoginEvent::qr_ready(*qr->qrcode_img_content);
    sent = co_await tx.send(std::move(event));
    // An undelivered code cannot be scanned, so no polling is begun.
    if (!sent) co_return;
  }
  // Counted from the moment the code was delivered. The loop tests it before each sleep, so the
  // last poll may pass it a little: a round begun at 299 seconds sleeps 2 and polls at 301.
  const auto deadline = clock->now() + kQrLoginDeadline;
  bool scanned_sent = false;
  for (;;) {
    if (clock->now() >= deadline) {
      auto event = WeixinLoginEvent::failed("QR code login timeout");
      sent = co_await tx.send(std::move(event));
      co_return;
    }
    // Sleeping before the request also spaces out the rounds that a timeout sends back to the top.
    co_await clock->sleep(kQrPollInterval);
    ChannelResult<QrCodeStatusData> status = std::unexpected(ChannelError::platform_api(""));
    status = co_await api.get_qrcode_status(ticket);
    if (!status) {
      const std::string text = status.error().display();
      // A timed-out poll says nothing about the login, so it is only repeated. It is recognised by
      // the error's text, in either wording; other errors end the login.
      if (text.find("timed out") != std::string::npos || text.find("Timeout") != std::string::npos) {
        weixin_logger()->debug("QR status poll timeout, retrying");
        continue;
      }
      weixin_logger()->error("Failed to poll QR code status error={}", text);
      auto event = WeixinLoginEvent::failed("Status poll failed: " + text);
      sent = co_await tx.send(std::move(event));
      co_return;
    }
    // A missing status counts as "wait". That state, like one not named below, leads to another
    // round.
    const std::string state = status->status.value_or("wait");
    weixin_logger()->debug("WeChat QR code status status={}", state);
    if (state == "confirmed") {
      std::string account = status->ilink_bot_id.value_or("");
      weixin_logger()->info("WeChat QR code login confirmed account_id={}", account);
      // The bot token is later sent only to an https host.
      std::string base = status->baseurl.value_or(api.base_url());
      if (!is_https_url(base)) {
        weixin_logger()->warn("WeChat login gave a base URL that is not https, using the default base_url={}",
                              common::url_for_log(api.base_url()));
        base = api.base_url();
      }
      auto event =
          WeixinLoginEvent::done(std::move(account), status->bot_token.value_or(""), std::move(base));
      sent = co_await tx.send(std::move(event));
      co_return;
    }
    if (state == "scaned") {
      // The status can stay the same over many polls, while the event goes out once.
      if (!scanned_sent) {
        scanned_sent = true;
        auto event = WeixinLoginEvent::scanned();
        sent = co_await tx.send(std::move(event));
        if (!sent) co_return;
      }
    } else if (state == "expired") {
      auto event = WeixinLoginEvent::failed("QR code expired");
      sent = co_await tx.send(std::move(event));
      co_return;
    }
  }
}

LoginOptions weixin_login_options(const PluginDeps& deps) {
  return LoginOptions{
      .new_client = deps.new_http_client, .api_base = deps.hosts.get("weixin_api_base"), .clock = deps.clock};
}

LoginEvents::Receiver WeixinQrLogin::start(common::async::TaskGroup& tasks, LoginOptions options) {
  auto [tx, rx] = LoginEvents::make(kLoginQueueCapacity);
  tasks.spawn(login_flow(std::move(tx), std::move(options)), "weixin-qr-login");
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

}  // namespace mirbex::channel::plugins::weixin
