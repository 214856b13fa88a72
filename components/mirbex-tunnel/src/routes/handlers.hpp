#pragma once
// The handlers of the management routes (mirbex/tunnel/routes.hpp).

#include <boost/asio/awaitable.hpp>

#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/tunnel/routes.hpp"

namespace mirbex::tunnel {
struct ResetHalfWay;
}

namespace mirbex::tunnel::routes {

boost::asio::awaitable<http::Result<http::Response>> get_state(TunnelRouterState state,
                                                               http::RouteContext& context);
boost::asio::awaitable<http::Response> enable(TunnelRouterState state, http::Request& request,
                                              http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> disable(TunnelRouterState state,
                                                             http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> reset(TunnelRouterState state,
                                                           http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> list_devices(TunnelRouterState state,
                                                                  http::RouteContext& context);
boost::asio::awaitable<http::Response> list_audit(TunnelRouterState state, http::Request& request,
                                                  http::RouteContext& context);
boost::asio::awaitable<http::Response> rename_device(TunnelRouterState state, http::Request& request,
                                                     http::RouteContext& context);

boost::asio::awaitable<http::Result<http::Response>> pairing_start(TunnelRouterState state,
                                                                   http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> pairing_cancel(TunnelRouterState state,
                                                                    http::RouteContext& context);
boost::asio::awaitable<http::Response> pairing_confirm(TunnelRouterState state, http::Request& request,
                                                       http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> pairing_deny(TunnelRouterState state,
                                                                  http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> pairing_clear(TunnelRouterState state,
                                                                   http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> retry_roster(TunnelRouterState state,
                                                                  http::RouteContext& context);

boost::asio::awaitable<http::Result<http::Response>> revoke_all_devices(TunnelRouterState state,
                                                                        http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> revoke_device(TunnelRouterState state,
                                                                   http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> remove_device(TunnelRouterState state,
                                                                   http::RouteContext& context);
namespace removal {
boost::asio::awaitable<http::Result<http::Response>> force_remove(TunnelRouterState state,
                                                                  http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> revoke_and_remove(TunnelRouterState state,
                                                                       http::RouteContext& context);
}  // namespace removal

// The state in the success envelope, or the refusal of its read.
boost::asio::awaitable<http::Response> state_reply(std::shared_ptr<TunnelService> service);
// The answer while no service is there: every route refuses.
http::Response no_service();

boost::asio::awaitable<http::Result<http::Response>> list_workspaces(TunnelRouterState state,
                                                                     http::RouteContext& context);
boost::asio::awaitable<http::Response> add_workspace(TunnelRouterState state, http::Request& request,
                                                     http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> remove_workspace(TunnelRouterState state,
                                                                      http::RouteContext& context);

}  // namespace mirbex::tunnel::routes
