// The pairing routes: open a window and show its QR text, cancel it, type
// or deny the code a phone shows, drop the last result, and declare the
// roster again.

#include <utility>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/tunnel/routes/service.hpp"
#include "mirbex/tunnel/service.hpp"
#include "routes/handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelPairingStartResponse, MIRBEX_FIELD(qr_text), MIRBEX_FIELD(expires_at_ms));
MIRBEX_RECORD(TunnelPairingConfirmRequest, MIRBEX_FIELD(code));
MIRBEX_RECORD(TunnelPairingConfirmResponse, MIRBEX_FIELD(result),
              MIRBEX_FIELD(attempts_left).omit_when_none());
MIRBEX_RECORD(TunnelRosterRetryResponse);

namespace routes {

asio::awaitable<http::Result<http::Response>> pairing_start(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  std::expected<PairingStart, TunnelError> started = std::unexpected(TunnelError::no_answer());
  started = co_await state.service->start_pairing();
  if (!started) co_return refusal_reply(refusal_of(std::move(started.error())));
  TunnelPairingStartResponse response;
  response.qr_text = started->qr_text();
  // The window's expiry; a phone that took the window at once leaves it
  // closed, and the window's lifetime from now stands for it.
  response.expires_at_ms = common::now_ms() + std::int64_t{kPairingWindowSeconds} * 1000;
  if (auto window = state.service->pairing()) {
    const PairingPhase phase = window->phase();
    if (phase.kind == PairingPhase::Kind::Open) response.expires_at_ms = phase.expires_at;
  }
  http::Response reply = success_reply(std::move(response));
  wipe_text(response.qr_text);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> pairing_cancel(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  state.service->cancel_pairing();
  http::Response reply = co_await state_reply(state.service);
  co_return reply;
}

asio::awaitable<http::Response> pairing_confirm(TunnelRouterState state, http::Request& request,
                                                http::RouteContext&) {
  const auto bytes = http::raw_body(request);
  if (!bytes) co_return http::error_reply(bytes.error());
  if (!state.service) co_return no_service();
  auto parsed = body<TunnelPairingConfirmRequest>(*bytes, {"code"});
  if (!parsed) co_return refusal_reply(parsed.error());
  std::expected<CodeCheck, TunnelError> checked = std::unexpected(TunnelError::no_answer());
  checked = co_await state.service->confirm_pairing(std::move(parsed->code));
  if (!checked) co_return refusal_reply(refusal_of(std::move(checked.error())));
  TunnelPairingConfirmResponse response;
  switch (checked->kind) {
    case CodeCheck::Kind::Accepted:
      response.result = "accepted";
      break;
    case CodeCheck::Kind::Wrong:
      response.result = "wrong";
      response.attempts_left = checked->attempts_left;
      break;
    case CodeCheck::Kind::Exhausted:
      response.result = "void";
      break;
  }
  co_return success_reply(std::move(response));
}

asio::awaitable<http::Result<http::Response>> pairing_deny(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  std::expected<void, TunnelError> denied = std::unexpected(TunnelError::no_answer());
  denied = co_await state.service->deny_pairing();
  if (!denied) co_return refusal_reply(refusal_of(std::move(denied.error())));
  http::Response reply = co_await state_reply(state.service);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> pairing_clear(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  state.service->clear_pairing();
  http::Response reply = co_await state_reply(state.service);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> retry_roster(TunnelRouterState state, http::RouteContext&) {
  if (!state.service) co_return no_service();
  std::expected<void, TunnelError> asked = std::unexpected(TunnelError::no_answer());
  asked = co_await state.service->retry_roster();
  if (!asked) co_return refusal_reply(refusal_of(std::move(asked.error())));
  co_return success_reply(TunnelRosterRetryResponse{});
}

}  // namespace routes

}  // namespace mirbex::tunnel
