/*
 * Adds the leading type byte to outgoing frames and checks it on incoming ones. Builders return
 * new vectors, whereas read_record_frame returns a view that is valid only as long as the caller's
 * buffer.
 */
#include "mirbex/tunnel/proto/frame.hpp"

namespace mirbex::tunnel::proto::frame {
namespace {

std::vector<std::uint8_t> typed(std::uint8_t type, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + body.size());
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> hs2_frame(std::span<const std::uint8_t> message) {
  return typed(kHs2Type, message);
}

std::vector<std::uint8_t> hs_reject_frame(std::uint8_t a, std::uint8_t b) { return {kRejectType, a, b}; }

std::vector<std::uint8_t> record_frame(std::span<const std::uint8_t> sealed) {
  return typed(kRecordType, sealed);
}

std::optional<Hs1Frame> read_hs1_frame(std::span<const std::uint8_t> frame) {
  // The size check must come first, as bytes 0 to 2 are read directly. A frame of exactly 3 bytes
  // passes with an empty remainder.
  if (frame.size() < 3 || frame[0] != kHs1Type) return std::nullopt;
  return Hs1Frame{frame[1], frame[2], frame.subspan(3)};
}

std::optional<std::span<const std::uint8_t>> read_record_frame(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame[0] != kRecordType) return std::nullopt;
  // A frame of just the type byte gives an empty span, which differs from nullopt.
  return frame.subspan(1);
}

}  // namespace mirbex::tunnel::proto::frame
