#pragma once
// The handlers of the device-leftover and always-rule routes
// (mirbex/tunnel/routes/leftovers.hpp).

#include <boost/asio/awaitable.hpp>

#include "mirbex/http/request.hpp"
#include "mirbex/http/response.hpp"
#include "mirbex/http/router.hpp"
#include "mirbex/tunnel/routes.hpp"

namespace mirbex::tunnel::routes {

boost::asio::awaitable<http::Result<http::Response>> device_leftovers(TunnelRouterState state,
                                                                      http::RouteContext& context);
boost::asio::awaitable<http::Response> stop_device_leftovers(TunnelRouterState state, http::Request& request,
                                                             http::RouteContext& context);
boost::asio::awaitable<http::Response> list_always_rules(TunnelRouterState state, http::Request& request,
                                                         http::RouteContext& context);
boost::asio::awaitable<http::Response> revoke_always_rule(TunnelRouterState state, http::Request& request,
                                                          http::RouteContext& context);

}  // namespace mirbex::tunnel::routes
