#pragma once
// The frames of a device channel, each carried whole as the payload of one
// relay data frame. The first byte is the frame's type:
//
//   0x01 first handshake frame   phone -> desktop  type, version 0x00, kind, Noise message 1 (103 bytes)
//   0x02 second handshake frame  desktop -> phone  type, Noise message 2 (56 bytes)
//   0x03 record frame            both ways         type, one sealed record (18 to 65,536 bytes)
//   0x04 reject frame            desktop -> phone  type, lowest and highest frame version (3 bytes)
//
// Pure data handling: builders of what the desktop writes and readers that
// take a received frame apart without judging its Noise content (a short or
// long Noise message is for the handshake or the transport to refuse).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirbex::tunnel::proto::frame {

inline constexpr std::uint8_t kHs1Type = 0x01;
inline constexpr std::uint8_t kHs2Type = 0x02;
inline constexpr std::uint8_t kRecordType = 0x03;
inline constexpr std::uint8_t kRejectType = 0x04;

// The only handshake frame version spoken.
inline constexpr std::uint8_t kHsVersion = 0x00;
inline constexpr std::uint8_t kKindSession = 0x01;
inline constexpr std::uint8_t kKindPair = 0x02;

inline constexpr std::size_t kHs1FrameSize = 103;
inline constexpr std::size_t kHs2FrameSize = 56;
inline constexpr std::size_t kMinRecordFrame = 18;
inline constexpr std::size_t kMaxRecordFrame = 65'536;
inline constexpr std::size_t kRejectFrameSize = 3;

// 0x02 followed by the Noise answer.
std::vector<std::uint8_t> hs2_frame(std::span<const std::uint8_t> message);
// The three bytes 0x04, a, b.
std::vector<std::uint8_t> hs_reject_frame(std::uint8_t a, std::uint8_t b);
// 0x03 followed by one sealed record.
std::vector<std::uint8_t> record_frame(std::span<const std::uint8_t> sealed);

// The header of a first handshake frame and the Noise message after it.
struct Hs1Frame {
  std::uint8_t version = 0;
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> message;  // into the frame read
};
// Nothing when the frame is shorter than 3 bytes or does not start with 0x01.
std::optional<Hs1Frame> read_hs1_frame(std::span<const std::uint8_t> frame);

// The sealed record of a record frame (possibly empty or too short to
// open); nothing when the frame is empty or does not start with 0x03.
std::optional<std::span<const std::uint8_t>> read_record_frame(std::span<const std::uint8_t> frame);

}  // namespace mirbex::tunnel::proto::frame
