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

boost::asio::awaitable<http::Result<http::Response>> list_workspaces(TunnelRouterState state,
                                                                     http::RouteContext& context);
boost::asio::awaitable<http::Response> add_workspace(TunnelRouterState state, http::Request& request,
                                                     http::RouteContext& context);
boost::asio::awaitable<http::Result<http::Response>> remove_workspace(TunnelRouterState state,
                                                                      http::RouteContext& context);

}  // namespace mirbex::tunnel::routes
