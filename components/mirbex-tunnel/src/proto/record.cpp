/*
 * Splits messages into records, each a flag byte and a piece of up to kMaxPiece bytes, and joins
 * received records again. split_message makes all records at once, while unsealed_record_frame
 * makes one per call and advances the caller's offset. Reassembler gathers pieces until one is
 * flagged kLast; after any violation or a notice it accepts nothing more.
 */
#include "mirbex/tunnel/proto/record.hpp"

#include <utility>

#include "mirbex/common/text.hpp"
#include "mirbex/tunnel/proto/frame.hpp"

namespace mirbex::tunnel::proto::record {

std::size_t record_count(std::size_t length) {
  // An empty message still takes one record. Otherwise the division rounds up, so kMaxPiece + 1
  // bytes need two.
  if (length <= kMaxPiece) return 1;
  return (length + kMaxPiece - 1) / kMaxPiece;
}

namespace {

// The record of `message` from `offset` on, with `head` bytes before the
// flag and `room` bytes left after the piece; `offset` moves past the piece.
std::vector<std::uint8_t> record_at(std::span<const std::uint8_t> message, std::size_t& offset,
                                    std::span<const std::uint8_t> head, std::size_t room) {
  // offset must not exceed the message size, or this subtraction wraps around.
  const std::size_t rest = message.size() - offset;
  const std::size_t length = rest > kMaxPiece ? kMaxPiece : rest;
  const auto piece = message.subspan(offset, length);
  std::vector<std::uint8_t> record;
  record.reserve(head.size() + 1 + length + room);
  record.assign(head.begin(), head.end());
  // A remainder of exactly kMaxPiece is already the last piece, so no empty record follows it.
  record.push_back(rest > kMaxPiece ? kMore : kLast);
  record.insert(record.end(), piece.begin(), piece.end());
  record.resize(record.size() + room);
  offset += length;
  return record;
}

}  // namespace

std::optional<std::vector<std::vector<std::uint8_t>>> split_message(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessage) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> records;
  records.reserve(message.size() / kMaxPiece + 1);
  std::size_t offset = 0;
  // The body runs at least once so that an empty message yields a record. front() is the flag only
  // because no head bytes are passed here.
  do {
    records.push_back(record_at(message, offset, {}, 0));
  } while (records.back().front() == kMore);
  return records;
}

// The caller repeats this until offset reaches the message size; an empty message needs one call
// as well, which leaves offset at 0.
std::vector<std::uint8_t> unsealed_record_frame(std::span<const std::uint8_t> message, std::size_t& offset) {
  const std::uint8_t type = frame::kRecordType;
  return record_at(message, offset, std::span(&type, 1), kSealRoom);
}

// Counts flag and piece but neither the type byte nor the seal room. The piece limit must stay the
// same as in record_at.
std::size_t next_record_size(std::size_t length, std::size_t offset) {
  const std::size_t rest = length - offset;
  return 1 + (rest > kMaxPiece ? kMaxPiece : rest);
}

std::optional<std::vector<std::uint8_t>> notice_record(std::string_view text) {
  if (text.size() > kMaxNoticeText || !common::text::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(1 + text.size());
  out.push_back(kNotice);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The swap gives the buffer's memory back, whereas clear() would keep its capacity.
pushed::Broken Reassembler::brk(BrokenCause cause) {
  broken_ = true;
  std::vector<std::uint8_t>().swap(buffer_);
  return pushed::Broken{cause};
}

Pushed Reassembler::push(std::span<const std::uint8_t> record) {
  // The specific cause is reported once; later pushes get Protocol whatever broke the stream.
  if (broken_) return pushed::Broken{BrokenCause::Protocol};
  if (record.empty()) return brk(BrokenCause::Protocol);
  const auto piece = record.subspan(1);
  switch (record[0]) {
    case kLast: {
      if (buffer_.size() + piece.size() > kMaxMessage) return brk(BrokenCause::MessageTooLarge);
      // A message in a single record bypasses the buffer, and an empty piece here is a valid empty
      // message.
      if (buffer_.empty()) return pushed::Message{std::vector<std::uint8_t>(piece.begin(), piece.end())};
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
      // The buffer goes out whole; the next message starts a new one.
      return pushed::Message{std::exchange(buffer_, {})};
    }
    case kMore: {
      // Empty pieces would never bring the size limit closer, so a peer could go on sending them
      // without end. Refusing them also means an empty buffer_ proves that no message has been
      // started.
      if (piece.empty()) return brk(BrokenCause::Protocol);
      if (buffer_.size() + piece.size() > kMaxMessage) return brk(BrokenCause::MessageTooLarge);
      // One reservation per message: room for the largest one there may be,
      // so that the pieces are copied once and never moved again.
      if (buffer_.empty()) buffer_.reserve(kMaxMessage);
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
      return pushed::Partial{};
    }
    case kNotice: {
      const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
      if (record.size() > 1 + kMaxNoticeText || !common::text::is_valid_utf8(text))
        return brk(BrokenCause::Protocol);
      // The peer's last word: nothing may follow it.
      brk(BrokenCause::Protocol);
      // text views the caller's record and not buffer_, so it is still valid after brk has freed
      // the buffer.
      return pushed::Notice{std::string(text)};
    }
    default:
      return brk(BrokenCause::Protocol);
  }
}

}  // namespace mirbex::tunnel::proto::record
