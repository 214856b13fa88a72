// The remote-call dispatcher serving device sessions.

#include <string_view>

#include "mirbex/tunnel/channel/session.hpp"
#include "mirbex/tunnel/rpc/dispatch.hpp"
#include "mirbex/tunnel/rpc/outbox_port.hpp"

namespace mirbex::tunnel {
namespace session_rpc {

// Adapts a dispatcher conversation to the interface the session loop drives. Calls pass straight
// through, so a reason returned by the inner conversation ends the session.
class RpcSessionConversation final : public Conversation {
 public:
  explicit RpcSessionConversation(std::unique_ptr<rpc::RpcConversation> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> on_message(std::vector<std::uint8_t> message) override {
    // The bytes are viewed as text without a copy. The view dies with message when this call
    // returns, so the inner conversation has to copy whatever it keeps.
    return inner_->on_message(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  }
  void on_end() override { inner_->on_end(); }
  void on_revoked() override { inner_->on_revoked(); }

 private:
  std::unique_ptr<rpc::RpcConversation> inner_;
};

class DispatcherSessionHandler final : public SessionHandler {
 public:
  explicit DispatcherSessionHandler(std::shared_ptr<rpc::Dispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  std::unique_ptr<Conversation> open(const SessionPeer& peer, const Device& device, Outbox outbox) override {
    rpc::ChannelInfo channel;
    channel.device = peer.device;
    channel.channel = peer.channel;
    channel.version = peer.version;
    // A snapshot taken when the conversation opens: the record carries the id and whether the
    // device was active then, and a later state change does not alter it.
    const rpc::DeviceRecord record{device.id, device.state == DeviceState::Active};
    // The outbox moves into a shared port, which the dispatcher's conversation can go on holding
    // after open() returns.
    auto port = std::make_shared<rpc::ChannelOutbox>(std::move(outbox));
    return std::make_unique<RpcSessionConversation>(dispatcher_->open(channel, record, std::move(port)));
  }
  void device_revoked(const DeviceId& device) override { dispatcher_->device_revoked(device); }

 private:
  std::shared_ptr<rpc::Dispatcher> dispatcher_;
};

}  // namespace session_rpc

std::shared_ptr<SessionHandler> dispatcher_session_handler(std::shared_ptr<rpc::Dispatcher> dispatcher) {
  return std::make_shared<session_rpc::DispatcherSessionHandler>(std::move(dispatcher));
}

}  // namespace mirbex::tunnel
