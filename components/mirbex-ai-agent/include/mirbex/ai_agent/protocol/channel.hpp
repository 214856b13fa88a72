#pragma once
// The two small channels the ACP connection hands its traffic over with are
// the common ones (mirbex/common/async/channel.hpp): Channel<T>, bounded with
// many senders and one receiver, and Oneshot<T>, one value from one sender to
// one receiver.

#include "mirbex/common/async/channel.hpp"

namespace mirbex::ai_agent::protocol {

template <class T>
using Channel = common::async::Channel<T>;
template <class T>
using Oneshot = common::async::Oneshot<T>;

}  // namespace mirbex::ai_agent::protocol
