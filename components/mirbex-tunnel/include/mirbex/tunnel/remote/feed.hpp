#pragma once
// The device streams as the application's pump of conversation events sees
// them (EventOut, event_out.hpp):
//
//   auto feed = std::make_shared<RemoteFeed>(streams);
//   start_pump(feed);   // publish, lost, wants, push_wants, turn_over, session_deleted

#include <memory>

#include "mirbex/tunnel/remote/event_out.hpp"
#include "mirbex/tunnel/remote/streams.hpp"

namespace mirbex::tunnel::remote {

class RemoteFeed final : public EventOut {
 public:
  explicit RemoteFeed(std::shared_ptr<DeviceStreams> streams) : streams_(std::move(streams)) {}

  void publish(RemoteEvent event) override;
  void lost() override;
  bool wants(const std::string& session_id) override;
  bool push_wants(const std::string& session_id, std::uint8_t kind) override;
  std::optional<DeviceId> turn_over(const std::string& session_id, const std::string& turn_id) override;
  void session_deleted(const std::string& session_id) override;

  const std::shared_ptr<DeviceStreams>& streams() const { return streams_; }

 private:
  std::shared_ptr<DeviceStreams> streams_;
};

}  // namespace mirbex::tunnel::remote
