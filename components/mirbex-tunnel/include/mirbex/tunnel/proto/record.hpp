#pragma once
// The record layer inside record frames. A record's plaintext is one flag
// byte and a piece:
//
//   0x00  the last (or only) piece of a message
//   0x01  a piece with more to follow (never empty)
//   0x02  a notice: the peer's last word, valid UTF-8 of at most 64 bytes
//
// A message of up to 1 MiB is split into pieces of at most 65,518 bytes, so
// a sealed record is at most 65,535 bytes. The reassembler puts a message
// back together with one reservation, hands it out without copying it again,
// and breaks for the rest of the channel at the first fault.
//
//   auto records = split_message(answer);             // nothing: over 1 MiB
//   for (auto& record : *records) send(seal(record));
//
//   std::size_t at = 0;                               // or one at a time,
//   auto frame = unsealed_record_frame(answer, at);   // sealed in place:
//   transport.seal_in_place(std::span(frame).subspan(1)); send(frame);
//
//   Reassembler in;
//   auto got = in.push(transport.open(sealed));      // Partial, Message, Notice or Broken

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirbex::tunnel::proto::record {

inline constexpr std::uint8_t kLast = 0x00;
inline constexpr std::uint8_t kMore = 0x01;
inline constexpr std::uint8_t kNotice = 0x02;

inline constexpr std::size_t kMaxPiece = 65'518;
inline constexpr std::size_t kMaxMessage = 1'048'576;
inline constexpr std::size_t kMaxNoticeText = 64;

// The plaintext records of one message, in order; nothing when it is longer
// than 1 MiB. The empty message is the single record 0x00.
std::optional<std::vector<std::vector<std::uint8_t>>> split_message(std::span<const std::uint8_t> message);
// The same records one at a time, as unsealed record frames to be sealed
// where they lie: the frame type 0x03, the record plaintext of the piece
// that starts at `offset` (which moves past it) and kSealRoom bytes of room
// for the tag. Transport::seal_in_place over all but the first byte makes
// it the record frame to send. The message (1 MiB at most) has gone out
// whole once a frame's flag (its second byte) is kLast; the empty message is
// one frame of the record 0x00.
inline constexpr std::size_t kSealRoom = 16;
std::vector<std::uint8_t> unsealed_record_frame(std::span<const std::uint8_t> message, std::size_t& offset);
// The plaintext size of the record that starts at `offset` of a message of
// `length` bytes.
std::size_t next_record_size(std::size_t length, std::size_t offset);
// How many records split_message gives for a message of `length` bytes
// (1 MiB at most).
std::size_t record_count(std::size_t length);
// The notice record 0x02 followed by the text; nothing when the text is
// longer than 64 bytes or not valid UTF-8.
std::optional<std::vector<std::uint8_t>> notice_record(std::string_view text);

enum class BrokenCause { MessageTooLarge, Protocol };

namespace pushed {
struct Partial {};
struct Message {
  std::vector<std::uint8_t> bytes;
};
struct Notice {
  std::string text;
};
struct Broken {
  BrokenCause cause = BrokenCause::Protocol;
};
}  // namespace pushed

using Pushed = std::variant<pushed::Partial, pushed::Message, pushed::Notice, pushed::Broken>;

// One per established channel and direction of reading.
class Reassembler {
 public:
  // `record` is one opened record plaintext.
  Pushed push(std::span<const std::uint8_t> record);
  bool broken() const { return broken_; }
  // Bytes of the message being put together.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  pushed::Broken brk(BrokenCause cause);

  std::vector<std::uint8_t> buffer_;
  bool broken_ = false;
};

}  // namespace mirbex::tunnel::proto::record
