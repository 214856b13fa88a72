/*
 * Takes the chunk framing off a body that may arrive split at any byte. feed copies chunk data in
 * runs and collects everything else byte by byte into a line; end_line judges each complete line
 * and picks the next state. The cycle is size line, data, empty line, until a size of zero leads
 * to the trailers, whose empty line ends the body. Progress is kept in the members between calls.
 */
#include "chunked_body.hpp"

#include <algorithm>
#include <limits>

#include "mirbex/common/text.hpp"

namespace mirbex::http::detail {

namespace {

// chunk-size [ BWS ";" extensions ], extensions unchecked beyond being
// visible text.
bool parse_size_line(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size() && common::text::hex_value(line[i]) >= 0; ++i) {
    // Tested before the shift, which would otherwise push the top four bits out: sixteen F digits
    // fit, a seventeenth is refused. Leading zeros cost nothing here.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
    size = (size << 4) | static_cast<std::uint64_t>(common::text::hex_value(line[i]));
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size()) return true;
  if (line[i] != ';') return false;
  for (; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7F) return false;
  }
  return true;
}
}  // namespace

ChunkedDecoder::Status ChunkedDecoder::end_line(std::string_view line) {
  switch (state_) {
    case State::SizeLine: {
      std::uint64_t size = 0;
      if (!parse_size_line(line, size)) return Status::Malformed;
      // The min keeps the subtraction from wrapping below zero. With a limit of 100 and 60 bytes
      // taken, a chunk of 41 is refused at its size line, before its data is read.
      if (size > limit_ - std::min<std::uint64_t>(total_, limit_)) return Status::TooLarge;
      remaining_ = size;
      state_ = size == 0 ? State::Trailer : State::Data;
      return Status::NeedMore;
    }
    case State::DataEnd:
      if (!line.empty()) return Status::Malformed;
      state_ = State::SizeLine;
      return Status::NeedMore;
    case State::Trailer:
      if (line.empty()) {
        state_ = State::Finished;
        return Status::Done;
      }
      return Status::NeedMore;  // trailer fields are dropped
    case State::Data:
    case State::Finished:
      break;
  }
  return Status::Malformed;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::size_t& used, std::string* out,
                                            std::size_t room) {
  used = 0;
  while (status_ == Status::NeedMore && used < in.size()) {
    if (state_ == State::Data) {
      // remaining_ is above zero in this state and input is left, so n is zero just when room is.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size() - used, room}));
      if (n == 0) break;  // no room for the data
      if (out) out->append(in.data() + used, n);
      room -= n;
      used += n;
      remaining_ -= n;
      total_ += n;
      if (remaining_ == 0) state_ = State::DataEnd;
      continue;
    }
    // A line: up to CRLF. A CR must be followed by LF, and an LF preceded by CR.
    const char c = in[used++];
    // Counts the bytes of the whole trailer section, line ends included, so many short lines are
    // bounded like one long one.
    if (state_ == State::Trailer && ++trailer_bytes_ > line_limit_) {
      status_ = Status::Malformed;
      break;
    }
    if (c == '\n') {
      if (line_.empty() || line_.back() != '\r') {
        status_ = Status::Malformed;
        break;
      }
      line_.pop_back();
      status_ = end_line(line_);
      line_.clear();
      continue;
    }
    // The CR waits in line_ for the byte after it, which may come with the next call.
    if (!line_.empty() && line_.back() == '\r') {
      status_ = Status::Malformed;
      break;
    }
    if (line_.size() >= line_limit_) {
      status_ = Status::Malformed;
      break;
    }
    line_ += c;
  }
  return status_;
}

}  // namespace mirbex::http::detail
