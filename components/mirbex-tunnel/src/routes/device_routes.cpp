// The routes that take devices out of use: revoke one or all, remove one
// anyway, revoke and remove, and forget a retired one. Every one but the
// last runs to its end when its client goes away.

#include <limits>
#include <utility>

#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/tunnel/routes/service.hpp"
#include "mirbex/tunnel/service.hpp"
#include "routes/handlers.hpp"

namespace asio = boost::asio;

namespace mirbex::tunnel {

MIRBEX_RECORD(TunnelRevokeAllResponse, MIRBEX_FIELD(revoked), MIRBEX_FIELD(discarded), MIRBEX_FIELD(failed));
MIRBEX_RECORD(TunnelRevokeAndRemoveResponse, MIRBEX_FIELD(device), MIRBEX_FIELD(outcome));
MIRBEX_RECORD(TunnelDeviceRemovedResponse, MIRBEX_FIELD(removed));

namespace {

std::uint32_t count_of(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

asio::awaitable<std::expected<void, TunnelError>> revoke_of(std::shared_ptr<TunnelService> service,
                                                            DeviceId id) {
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await service->revoke_device(id);
  co_return done;
}

asio::awaitable<std::expected<RevokedAll, TunnelError>> revoke_all_of(
    std::shared_ptr<TunnelService> service) {
  std::expected<RevokedAll, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await service->revoke_all_devices();
  co_return done;
}

asio::awaitable<std::expected<ForceRemoved, TunnelError>> force_remove_of(
    std::shared_ptr<TunnelService> service, DeviceId id) {
  std::expected<ForceRemoved, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await service->force_remove_device(id);
  co_return done;
}

asio::awaitable<std::expected<RevokeAndRemove, TunnelError>> revoke_and_remove_of(
    std::shared_ptr<TunnelService> service, DeviceId id) {
  std::expected<RevokeAndRemove, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await service->revoke_and_remove_device(id);
  co_return done;
}

// The device's item as it is read now, or the refusal of that read.
asio::awaitable<std::expected<TunnelDeviceItem, Refusal>> item_now(std::shared_ptr<TunnelService> service,
                                                                   DeviceId id) {
  std::expected<DeviceView, TunnelError> view = std::unexpected(TunnelError::no_answer());
  view = co_await service->device(id);
  if (!view) co_return std::unexpected(refusal_of(std::move(view.error())));
  co_return device_item(*view);
}

asio::awaitable<http::Response> item_reply(std::shared_ptr<TunnelService> service, DeviceId id) {
  std::expected<TunnelDeviceItem, Refusal> item = std::unexpected(refusal("internal", 500));
  item = co_await item_now(std::move(service), id);
  if (!item) co_return refusal_reply(item.error());
  co_return success_reply(std::move(*item));
}

}  // namespace

namespace routes {

asio::awaitable<http::Result<http::Response>> revoke_all_devices(TunnelRouterState state,
                                                                 http::RouteContext&) {
  if (!state.service) co_return no_service();
  std::expected<RevokedAll, TunnelError> all = std::unexpected(TunnelError::no_answer());
  all = co_await common::async::to_the_end(state.executor, state.writes, revoke_all_of(state.service));
  if (!all) co_return refusal_reply(refusal_of(std::move(all.error())));
  co_return success_reply(TunnelRevokeAllResponse{count_of(all->revoked.size()), count_of(all->discarded),
                                                  count_of(all->failed.size())});
}

asio::awaitable<http::Result<http::Response>> revoke_device(TunnelRouterState state,
                                                            http::RouteContext& context) {
  if (!state.service) co_return no_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await common::async::to_the_end(state.executor, state.writes, revoke_of(state.service, *id));
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  http::Response reply = co_await item_reply(state.service, *id);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> remove_device(TunnelRouterState state,
                                                            http::RouteContext& context) {
  if (!state.service) co_return no_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<void, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await state.service->delete_device(*id);
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  co_return success_reply(TunnelDeviceRemovedResponse{true});
}

namespace removal {

asio::awaitable<http::Result<http::Response>> force_remove(TunnelRouterState state,
                                                           http::RouteContext& context) {
  if (!state.service) co_return no_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<ForceRemoved, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done =
      co_await common::async::to_the_end(state.executor, state.writes, force_remove_of(state.service, *id));
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  http::Response reply = co_await item_reply(state.service, *id);
  co_return reply;
}

asio::awaitable<http::Result<http::Response>> revoke_and_remove(TunnelRouterState state,
                                                                http::RouteContext& context) {
  if (!state.service) co_return no_service();
  const auto id = DeviceId::parse(context.param("id"));
  if (!id) co_return refusal_reply(refusal("invalid_request", 400));
  std::expected<RevokeAndRemove, TunnelError> done = std::unexpected(TunnelError::no_answer());
  done = co_await common::async::to_the_end(state.executor, state.writes,
                                            revoke_and_remove_of(state.service, *id));
  if (!done) co_return refusal_reply(refusal_of(std::move(done.error())));
  std::expected<TunnelDeviceItem, Refusal> item = std::unexpected(refusal("internal", 500));
  item = co_await item_now(state.service, *id);
  if (!item) co_return refusal_reply(item.error());
  co_return success_reply(
      TunnelRevokeAndRemoveResponse{std::move(*item), std::string(revoke_and_remove_text(*done))});
}

}  // namespace removal

}  // namespace routes

}  // namespace mirbex::tunnel
