#pragma once
// The frames of the Lark long connection: every WebSocket message, both ways,
// is one binary message holding one frame in protobuf wire form. Written by
// hand (nine fields and a header pair do not warrant generated code): the
// decoder accepts any proto3 writer's output (fields in any order, unknown
// fields of every wire type skipped, the last scalar wins), the encoder
// writes the canonical form (field-number order, defaults left out).
//
// Also here: the acknowledgement of a data frame, the keep-alive ping, the
// cache that joins a payload sent in pieces, and the pong's configuration.
// Nothing does I/O; the connection loop owns every value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::channel::plugins::lark {

struct PbHeader {
  std::string key;
  std::string value;

  bool operator==(const PbHeader&) const = default;
};

struct PbFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control (ping, pong), 1 data
  std::vector<PbHeader> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;  // bytes
  std::string log_id_new;

  bool operator==(const PbFrame&) const = default;
  // The value of the first header with exactly this key.
  std::optional<std::string_view> header(std::string_view key) const;
};

inline constexpr std::int32_t kFrameMethodControl = 0;
inline constexpr std::int32_t kFrameMethodData = 1;

struct FrameError {
  std::string message;  // names the fault and the field path
};

// Unknown fields are skipped with groups nested at most 100 deep (99 inside
// a header). No partial frame is ever returned.
std::expected<PbFrame, FrameError> decode_frame(std::string_view bytes);
std::string encode_frame(const PbFrame& frame);

// The answer to a data frame: its "type", "trace_id" and "message_id"
// headers in their order, then "biz_rt" = "0"; payload {"code":200};
// seq_id, log_id, service and log_id_new copied; method 1.
PbFrame build_ack_frame(const PbFrame& frame);
// method 0, the service id, one header "type" = "ping".
PbFrame build_ping_frame(std::int32_t service);

// Joins the pieces of payloads sent in several data frames, keyed by the
// frames' "message_id". One per connection. Bounded: a payload of more than
// kMaxPieces pieces or kMaxPayloadBytes bytes is refused (and its entry
// dropped), and at most kMaxPending payloads wait at once (the oldest gives
// way). Incomplete payloads expire through purge_expired.
class FragmentCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxPieces = 1024;
  static constexpr std::size_t kMaxPayloadBytes = std::size_t{16} * 1024 * 1024;
  static constexpr std::size_t kMaxPending = 64;

  // The whole payload when this piece completes it; nothing while pieces are
  // missing (a `seq` at or past the entry's count is dropped, the entry
  // stays); an error text (for a warning) when the piece is refused by the
  // bounds. The count of the piece that made the entry holds.
  std::expected<std::optional<std::string>, std::string> push(const std::string& message_id,
                                                              std::uint64_t sum, std::uint64_t seq,
                                                              std::string_view data, Clock::time_point now);
  // Drops every entry whose age is `max_age` or more.
  void purge_expired(Clock::duration max_age, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<std::optional<std::string>> slots;
    std::size_t bytes = 0;
    Clock::time_point created;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// The configuration in a pong's payload; every key required.
struct PongPayload {
  std::uint64_t ping_interval = 0;  // "PingInterval", seconds
  std::int32_t reconnect_count = 0;
  std::uint64_t reconnect_interval = 0;
  std::uint64_t reconnect_nonce = 0;
};
MIRBEX_RECORD_DECL(PongPayload);

std::optional<PongPayload> parse_pong_config(std::string_view payload);

}  // namespace mirbex::channel::plugins::lark
