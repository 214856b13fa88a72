// The pairing window as the channel manager's pair handler.

#include "mirbex/tunnel/pairing/connect.hpp"

#include "state.hpp"

namespace mirbex::tunnel {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> closed_without_pairing(RelayHandle relay, std::uint32_t channel) {
  std::string reason = "pairing_closed";
  co_await relay.close_channel(channel, std::move(reason));
}

// Serves each pair channel in the manager's own channel task, so that the
// manager's watcher closes a channel whose task failed and its shutdown
// ends it; the handshake token comes from the manager's limiter, shared
// with the session channels.
class PairingHandler final : public PairHandler {
 public:
  explicit PairingHandler(std::weak_ptr<Pairing> pairing) : pairing_(std::move(pairing)) {}

  asio::awaitable<void> serve(ChannelCtx ctx, ChannelInputReceiver inputs) override {
    auto pairing = pairing_.lock();
    if (!pairing) {
      inputs.close();
      return closed_without_pairing(std::move(ctx.relay), ctx.channel);
    }
    std::function<bool()> admit = [limiter = ctx.handshakes] { return limiter && limiter->admit(); };
    return serve_pair_channel(std::move(pairing), std::move(ctx.relay), ctx.channel, ctx.device,
                              std::move(ctx.identity), std::move(inputs), std::move(admit));
  }

 private:
  std::weak_ptr<Pairing> pairing_;
};

}  // namespace

std::function<bool()> shared_handshake_admission(const ChannelManager& manager) {
  return [limiter = manager.handshake_limiter()] { return limiter->admit(); };
}

std::shared_ptr<PairHandler> pairing_handler(std::weak_ptr<Pairing> pairing) {
  return std::make_shared<PairingHandler>(std::move(pairing));
}

}  // namespace mirbex::tunnel
