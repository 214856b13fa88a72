#pragma once
// Decoding a chunked request body, strictly: every line (chunk sizes, the
// line end after each chunk's data, trailers) ends in CRLF, and a bare LF or
// CR anywhere outside chunk data makes the body malformed. Trailers are read
// and dropped.
//
//   ChunkedDecoder decoder(limit);
//   auto status = decoder.feed(bytes, used, &body);  // again with more bytes while NeedMore

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirbex::http::detail {

class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed, TooLarge };

  // `limit`: most data bytes the body may hold; `line_limit`: longest chunk
  // size line, and most trailer bytes.
  explicit ChunkedDecoder(std::size_t limit, std::size_t line_limit = 16 * 1024)
      : limit_(limit), line_limit_(line_limit) {}

  // Decodes from `in`, appending data to `out` (dropped when null); `used`
  // tells how many bytes of `in` were taken. At most `room` data bytes are
  // taken: decoding stops (NeedMore) before data that does not fit, and goes
  // on from there with the next call. Bytes after the body's end are left.
  // Once the status is not NeedMore, it stays.
  Status feed(std::string_view in, std::size_t& used, std::string* out,
              std::size_t room = static_cast<std::size_t>(-1));

  std::uint64_t size() const { return total_; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Finished };
  Status end_line(std::string_view line);

  std::size_t limit_;
  std::size_t line_limit_;
  State state_ = State::SizeLine;
  Status status_ = Status::NeedMore;
  std::string line_;  // the line read so far, without its CRLF
  std::uint64_t remaining_ = 0;
  std::uint64_t total_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace mirbex::http::detail
