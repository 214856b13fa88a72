#pragma once
// What the route files of the channel component share.

#include "mirbex/channel/routes.hpp"

namespace mirbex::channel {

// The pairing, user, session and settings routes.
void channel_people_routes(http::StateGroup<ChannelRouterState>& group);

}  // namespace mirbex::channel
