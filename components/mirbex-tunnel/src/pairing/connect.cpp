// The pairing window installed on the channel manager.

#include "mirbex/tunnel/pairing/connect.hpp"

namespace mirbex::tunnel {

std::function<bool()> shared_handshake_admission(const ChannelManager& manager) {
  return [limiter = manager.handshake_limiter()] { return limiter->admit(); };
}

void serve_pairing_on(ChannelManager& manager, std::shared_ptr<Pairing> pairing) {
  manager.set_pair_handler(pair_handler_from([pairing](ChannelCtx ctx, ChannelInputReceiver inputs) {
    pairing->pair_channel_opened(std::move(ctx.relay), ctx.channel, ctx.device, std::move(ctx.identity),
                                 std::move(inputs));
  }));
}

}  // namespace mirbex::tunnel
