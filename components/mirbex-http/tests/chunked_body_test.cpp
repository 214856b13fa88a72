/*
 * Runs ChunkedDecoder over a table of chunked HTTP bodies, well formed and broken, and compares
 * status, decoded text and bytes consumed. Each body goes through three helpers that build a fresh
 * decoder and differ only in how they offer the input: in one call, byte by byte, or with little
 * room for output. Since one expected row serves all three, a result that depends on how the bytes
 * are split fails the test. A last test feeds a body with no output string.
 */
#include "chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mirbex::http::detail::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

namespace {

// Decimal, while the sizes in the bodies are hex: "20" is exactly 32 and passes, "21" is 33 and is
// TooLarge.
constexpr std::size_t kChunkLimit = 32;

struct Outcome {
  Status status;
  std::string body;
  std::size_t used;
};

Outcome decode_whole(std::string_view bytes, std::size_t limit) {
  ChunkedDecoder decoder(limit, 64);
  Outcome out{Status::NeedMore, {}, 0};
  out.status = decoder.feed(bytes, out.used, &out.body);
  return out;
}

// The same bytes one at a time: the outcome must not depend on how they arrive.
Outcome decode_bytewise(std::string_view bytes, std::size_t limit) {
  ChunkedDecoder decoder(limit, 64);
  Outcome out{Status::NeedMore, {}, 0};
  // Stopping at the first final status keeps `used` at the end of the body, so bytes of a
  // following request are never offered.
  for (std::size_t i = 0; i < bytes.size() && out.status == Status::NeedMore; ++i) {
    std::size_t used = 0;
    out.status = decoder.feed(bytes.substr(i, 1), used, &out.body);
    out.used += used;
  }
  return out;
}

// All the bytes offered each time, with room for `room` more data bytes:
// decoding stops before data that does not fit and goes on from there.
Outcome decode_in_rooms(std::string_view bytes, std::size_t limit, std::size_t room) {
  ChunkedDecoder decoder(limit, 64);
  Outcome out{Status::NeedMore, {}, 0};
  while (out.status == Status::NeedMore && out.used < bytes.size()) {
    // Counts this call alone, hence the sum below. With room for 2, "3\r\nabc" first yields "ab"
    // and uses 5 bytes; the next call starts at "c".
    std::size_t used = 0;
    const std::size_t before = out.body.size();
    out.status = decoder.feed(bytes.substr(out.used), used, &out.body, room);
    EXPECT_LE(out.body.size() - before, room);
    out.used += used;
    // A call that takes nothing would be repeated with the same input forever.
    if (used == 0) break;
  }
  return out;
}

}  // namespace

TEST(ChunkedDecoder, DecodesStrictlyWhateverTheBytesArriveIn) {
  struct Case {
    std::string name;
    std::string bytes;
    Status status;
    std::string body;
    // Compared for NeedMore too, where all input is taken; the 0 in error rows is not checked.
    std::size_t used;  // for Done: where the body ended
  };
  const std::string after = "GET / HTTP/1.1\r\n";
  // Limits count the total: hex 10 and 11 are 16 + 17 = 33, over 32, and the first chunk's text
  // stays in the body. Seventeen hex digits make 2^64, too big for 64 bits, and expect Malformed,
  // not TooLarge.
  const std::vector<Case> cases = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Status::Done, "abcde", 20},
      {"hex digits in both cases", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n", Status::Done,
       "0123456789abcdefghijk", 36},
      {"extensions and trailers", "3;name=v ; x\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", Status::Done,
       "abc", 46},
      {"data with bare line feeds", "4\r\na\nb\n\r\n0\r\n\r\n", Status::Done, "a\nb\n", 14},
      {"the next request stays", "1\r\nz\r\n0\r\n\r\n" + after, Status::Done, "z", 11},
      {"unfinished", "3\r\nab", Status::NeedMore, "ab", 5},
      {"bare LF after a size", "3\nabc\r\n0\r\n\r\n", Status::Malformed, "", 0},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", Status::Malformed, "abc", 0},
      {"bare LF after the last chunk", "0\n\r\n", Status::Malformed, "", 0},
      {"bare LF ending the trailers", "0\r\nX: 1\r\n\n", Status::Malformed, "", 0},
      {"CR without LF", "3\rabc\r\n0\r\n\r\n", Status::Malformed, "", 0},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", Status::Malformed, "ab", 0},
      {"no size", "\r\nabc\r\n0\r\n\r\n", Status::Malformed, "", 0},
      {"not hex", "x\r\n", Status::Malformed, "", 0},
      {"junk after the size", "3 x\r\nabc\r\n0\r\n\r\n", Status::Malformed, "", 0},
      {"size overflows", "10000000000000000\r\n", Status::Malformed, "", 0},
      {"size line too long", "3;" + std::string(70, 'e') + "\r\n", Status::Malformed, "", 0},
      {"trailers too long", "0\r\nX: " + std::string(70, 't') + "\r\n\r\n", Status::Malformed, "", 0},
      {"over the limit in one chunk", "21\r\n", Status::TooLarge, "", 0},
      {"over the limit in total", "10\r\n" + std::string(16, 'a') + "\r\n11\r\n", Status::TooLarge,
       std::string(16, 'a'), 0},
      {"exactly the limit", "20\r\n" + std::string(32, 'b') + "\r\n0\r\n\r\n", Status::Done,
       std::string(32, 'b'), 43},
  };
  for (const auto& c : cases) {
    for (const auto& out : {decode_whole(c.bytes, kChunkLimit), decode_bytewise(c.bytes, kChunkLimit),
                            decode_in_rooms(c.bytes, kChunkLimit, 2)}) {
      EXPECT_EQ(out.status, c.status) << c.name;
      // Checked for failures as well: data decoded before the error must still be there.
      EXPECT_EQ(out.body, c.body) << c.name;
      if (c.status == Status::Done || c.status == Status::NeedMore) {
        EXPECT_EQ(out.used, c.used) << c.name;
      }
    }
  }
}

TEST(ChunkedDecoder, DropsDataWithoutAnOutput) {
  ChunkedDecoder decoder(100);
  std::size_t used = 0;
  EXPECT_EQ(decoder.feed("3\r\nabc\r\n0\r\n\r\n", used, nullptr), Status::Done);
  // The size counts decoded data even when it is stored nowhere.
  EXPECT_EQ(decoder.size(), 3u);
}
