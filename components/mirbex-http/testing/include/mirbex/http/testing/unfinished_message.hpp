#pragma once
// A WebSocket client that starts one large text message and never finishes
// it, for tests and benchmarks of what the server holds meanwhile: it sends
// the message in frames, none of them the last, on a raw non-blocking socket.
//
//   UnfinishedMessage client(port);             // upgraded on /ws-size
//   client.push(45 * 1024 * 1024, 10000);       // 45 MiB of the message are out
//   client.reset();                             // gone, with a reset (RST)

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mirbex::http::testing {

class UnfinishedMessage {
 public:
  static constexpr std::size_t kFrame = 1024 * 1024;

  // Upgrades on `target` of 127.0.0.1:`port`, with `headers` added to the
  // upgrade request.
  explicit UnfinishedMessage(unsigned short port, const std::string& target = "/ws-size",
                             const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~UnfinishedMessage();
  UnfinishedMessage(const UnfinishedMessage&) = delete;
  UnfinishedMessage& operator=(const UnfinishedMessage&) = delete;

  bool upgraded() const { return upgraded_; }
  // The connection failed while sending (or was reset by this side).
  bool failed() const { return failed_; }
  int native_handle() const { return fd_; }
  // The port of this side of the connection.
  unsigned short local_port() const;
  // Payload bytes of the message sent so far, in whole frames of kFrame.
  std::size_t payload_sent() const { return payload_sent_; }

  // Sends frames until `payload` bytes of the message are out, waiting at
  // most `wait_ms` for room in the socket each time it is full (0: sends
  // what the socket takes now); the payload bytes sent so far.
  std::size_t push(std::size_t payload, int wait_ms);
  // Closes with a reset (RST) instead of an orderly end of stream.
  void reset();

 private:
  int fd_ = -1;
  bool upgraded_ = false;
  bool failed_ = false;
  std::string frame_;    // one frame's payload
  std::string pending_;  // what is left of the frame being sent
  std::size_t payload_sent_ = 0;
};

// Pushes on every client what its socket takes until each has sent `payload`
// bytes (or failed), or none could send anything for `quiet`: then the
// server reads no more of them.
void push_until_stalled(std::span<const std::unique_ptr<UnfinishedMessage>> clients, std::size_t payload,
                        std::chrono::milliseconds quiet);

}  // namespace mirbex::http::testing
