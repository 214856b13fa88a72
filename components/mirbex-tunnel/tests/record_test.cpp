// Device channel frames byte for byte, the record layer's split and
// reassembly at its limits, notice records, and whole messages sealed by
// the desktop's transport and opened by an independent phone (and back).

#include "mirbex/tunnel/proto/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "channel_pair.hpp"
#include "mirbex/tunnel/proto/frame.hpp"

namespace mirbex::tunnel {
namespace {

namespace frame = proto::frame;
namespace record = proto::record;
using Bytes = std::vector<std::uint8_t>;

// The bytes run 7, 38, 69 and so on, and repeat after 256. A full piece of 65,518 bytes is no
// multiple of 256, so the second piece starts 238 bytes into the run. Swapped or repeated pieces
// therefore join to a different message.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Builds a plain record by hand, independent of the splitter: the flag byte, then the piece. The
// cases below use flag 0 for the last piece of a message, 1 for a piece with more to follow and 2
// for a notice.
Bytes rec(std::uint8_t flag, const Bytes& piece) {
  Bytes out{flag};
  out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// ---- frames ----

TEST(ChannelFrames, BuildersWriteTheFixedBytes) {
  EXPECT_EQ(frame::hs_reject_frame(0, 0), (Bytes{0x04, 0x00, 0x00}));
  const Bytes answer = pattern(kHs2);
  const auto hs2 = frame::hs2_frame(answer);
  ASSERT_EQ(hs2.size(), frame::kHs2FrameSize);
  EXPECT_EQ(hs2[0], 0x02);
  EXPECT_TRUE(std::equal(answer.begin(), answer.end(), hs2.begin() + 1));
  // 17 bytes are the smallest sealed record: the flag byte and a 16-byte tag, with an empty piece.
  // The type byte in front makes the smallest frame 18 bytes.
  const auto rf = frame::record_frame(pattern(17));
  ASSERT_EQ(rf.size(), frame::kMinRecordFrame);
  EXPECT_EQ(rf[0], 0x03);
}

TEST(ChannelFrames, FirstHandshakeFrameOfEveryShortLengthAndWrongType) {
  // The fill byte is also the right type, so from one byte up the length alone is the reason for
  // the refusal. The header needs three bytes: type, version and kind.
  for (std::size_t n = 0; n < 3; ++n) EXPECT_FALSE(frame::read_hs1_frame(Bytes(n, 0x01))) << n;
  // These frames have the full size, which leaves the type byte as the reason to refuse them.
  // 0x02, 0x03 and 0x04 are types of other channel frames.
  for (std::uint8_t type : {0x00, 0x02, 0x03, 0x04, 0xFF}) {
    Bytes f(frame::kHs1FrameSize, 0);
    f[0] = type;
    EXPECT_FALSE(frame::read_hs1_frame(f)) << int(type);
  }
  // The pattern fills the Noise message, then the three header bytes are written over its start.
  Bytes f = pattern(frame::kHs1FrameSize);
  f[0] = 0x01;
  f[1] = 0x01;
  f[2] = 0x02;
  const auto read = frame::read_hs1_frame(f);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 0x01);
  EXPECT_EQ(read->kind, frame::kKindPair);
  EXPECT_EQ(read->message.size(), kHs1);
  // The header alone is a frame whose Noise message is empty.
  const auto header = frame::read_hs1_frame(Bytes{0x01, 0x00, 0x01});
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->message.empty());
}

TEST(ChannelFrames, AFirstHandshakeFrameOfAnyWrongLengthIsRefusedByTheHandshake) {
  const auto key = *StaticKey::generate();
  // Reading the frame checks only that the header is there, so all these lengths get through it.
  // The handshake reader must catch them: 102 and 104 lie one byte to each side of 103, and 3
  // leaves an empty message.
  for (std::size_t n : {3u, 4u, 50u, 102u, 104u, 200u, 65'536u}) {
    Bytes f(n, 0x11);
    f[0] = 0x01;
    f[1] = 0x00;
    f[2] = 0x01;
    const auto read = frame::read_hs1_frame(f);
    ASSERT_TRUE(read) << n;
    auto responder = E2eResponder::read_hs1(key, false, read->message);
    ASSERT_FALSE(responder) << n;
    EXPECT_EQ(responder.error(), NoiseError::BadLength) << n;
  }
}

TEST(ChannelFrames, RecordFramesOfEveryShortLengthFailToOpen) {
  EXPECT_FALSE(frame::read_record_frame(Bytes{}));
  EXPECT_FALSE(frame::read_record_frame(Bytes{0x02, 0, 0}));
  // Runs from the type byte alone (nothing sealed behind it) to 17 bytes, where 16 sealed bytes
  // could hold a tag but no flag. The frame reader takes them all, and opening is the step that
  // refuses them.
  for (std::size_t n = 1; n < frame::kMinRecordFrame; ++n) {
    // A new pair for each length, because a failed open leaves the desktop's transport failed and
    // would hide the result of the next length.
    auto pair = testing::make_channel_pair();
    const Bytes f = [&] {
      Bytes out(n, 0x55);
      out[0] = 0x03;
      return out;
    }();
    const auto sealed = frame::read_record_frame(f);
    ASSERT_TRUE(sealed) << n;
    EXPECT_EQ(sealed->size(), n - 1);
    EXPECT_FALSE(pair.desktop.open(*sealed)) << n;
    EXPECT_TRUE(pair.desktop.failed()) << n;
  }
}

// ---- split ----

struct SplitCase {
  // Becomes the last part of the generated test name, so it may hold only letters and digits and
  // must differ from case to case.
  const char* name;
  std::size_t length;
  std::size_t records;
  // Bytes in the final record without its flag byte; 0 for the empty message, which still takes
  // one record.
  std::size_t last_piece;
};

class RecordSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(RecordSplit, SplitsIntoFullPiecesAndOneLast) {
  const auto& c = GetParam();
  const Bytes message = pattern(c.length);
  const auto records = record::split_message(message);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), c.records);
  // The count worked out from the length alone must agree with the split that was really made.
  EXPECT_EQ(record::record_count(c.length), c.records);
  Bytes joined;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    // Must stop here on an empty record, because the flag is read from its first byte next.
    ASSERT_FALSE(r.empty());
    const bool last = i + 1 == records->size();
    EXPECT_EQ(r[0], last ? record::kLast : record::kMore);
    // A record before the last must be full. A short piece in the middle would still join
    // correctly, so the comparison of the joined bytes would not notice it.
    EXPECT_EQ(r.size() - 1, last ? c.last_piece : record::kMaxPiece);
    joined.insert(joined.end(), r.begin() + 1, r.end());
  }
  EXPECT_EQ(joined, message);
}

// The cases sit on the edges of a piece. 65,536 - 65,518 leaves 18 bytes for a second record, and
// 1,048,576 - 16 * 65,518 leaves 288 for a seventeenth. A length that is an exact multiple, such
// as 131,036, gets no empty record at the end.
INSTANTIATE_TEST_SUITE_P(Lengths, RecordSplit,
                         ::testing::Values(SplitCase{"Empty", 0, 1, 0}, SplitCase{"OneByte", 1, 1, 1},
                                           SplitCase{"OnePiece", 65'518, 1, 65'518},
                                           SplitCase{"OnePieceAndOneByte", 65'519, 2, 1},
                                           SplitCase{"SixtyFourKiB", 65'536, 2, 18},
                                           SplitCase{"TwoPieces", 131'036, 2, 65'518},
                                           SplitCase{"OneMiB", 1'048'576, 17, 288}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordSplit, AMessageOneByteOverTheLimitGivesNothing) {
  EXPECT_FALSE(record::split_message(pattern(1'048'577)));
}

// ---- reassembly ----

bool is_broken(const record::Pushed& p, record::BrokenCause cause) {
  // get_if gives null for any other outcome, so a Partial or Message makes the check false instead
  // of throwing.
  const auto* b = std::get_if<record::pushed::Broken>(&p);
  return b != nullptr && b->cause == cause;
}

TEST(Reassembler, PutsEverySplitMessageBackTogether) {
  for (std::size_t n : {0u, 1u, 65'518u, 65'519u, 300'000u, 1'048'576u}) {
    const Bytes message = pattern(n);
    record::Reassembler in;
    const auto records = *record::split_message(message);
    // Every record but the last must leave the message open. For 0, 1 and 65,518 bytes there is
    // one record and the loop does not run.
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
      ASSERT_TRUE(std::holds_alternative<record::pushed::Partial>(in.push(records[i]))) << n;
    auto got = in.push(records.back());
    ASSERT_TRUE(std::holds_alternative<record::pushed::Message>(got)) << n;
    EXPECT_EQ(std::get<record::pushed::Message>(got).bytes, message) << n;
    // The finished message is handed over and nothing of it stays behind, so it cannot count
    // toward the limit of the next one.
    EXPECT_EQ(in.buffered(), 0u);
    // The next message starts afresh.
    auto again = in.push(rec(record::kLast, Bytes{9}));
    EXPECT_EQ(std::get<record::pushed::Message>(again).bytes, Bytes{9});
  }
}

TEST(Reassembler, TheLimitIsExactAndBreakingIsForGood) {
  // 16 full pieces and 288 bytes are exactly 1 MiB; 289 are one byte over.
  for (const bool over : {false, true}) {
    record::Reassembler in;
    for (int i = 0; i < 16; ++i)
      ASSERT_TRUE(std::holds_alternative<record::pushed::Partial>(in.push(rec(1, pattern(65'518)))));
    // The full pieces give 16 * 65,518 = 1,048,288 bytes, so the totals are 1,048,576 and
    // 1,048,577.
    auto last = in.push(rec(0, pattern(over ? 289 : 288)));
    if (!over) {
      ASSERT_TRUE(std::holds_alternative<record::pushed::Message>(last));
      EXPECT_EQ(std::get<record::pushed::Message>(last).bytes.size(), 1'048'576u);
      continue;
    }
    EXPECT_TRUE(is_broken(last, record::BrokenCause::MessageTooLarge));
    EXPECT_TRUE(in.broken());
    EXPECT_EQ(in.buffered(), 0u);
    // The size fault is named once, by the push that caused it. Later pushes report Protocol, even
    // for this record, which would be a valid empty message on a new reassembler.
    EXPECT_TRUE(is_broken(in.push(rec(0, {})), record::BrokenCause::Protocol));
  }
  // A "more" piece that would pass the limit breaks as well.
  record::Reassembler in;
  for (int i = 0; i < 16; ++i) in.push(rec(1, pattern(65'518)));
  // The limit is checked as a piece arrives, not when the message ends; otherwise a peer could
  // make the buffer grow by never sending a last record.
  EXPECT_TRUE(is_broken(in.push(rec(1, pattern(289))), record::BrokenCause::MessageTooLarge));
  EXPECT_TRUE(is_broken(in.push(rec(0, {1})), record::BrokenCause::Protocol));
}

struct BadRecord {
  const char* name;
  // The whole record with its flag byte, as it would come out of an opened frame.
  Bytes record;
};

class ReassemblerBadRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(ReassemblerBadRecord, BreaksTheLayer) {
  record::Reassembler in;
  // Half a message is dropped with the fault.
  ASSERT_TRUE(std::holds_alternative<record::pushed::Partial>(in.push(rec(1, pattern(100)))));
  EXPECT_TRUE(is_broken(in.push(GetParam().record), record::BrokenCause::Protocol));
  EXPECT_TRUE(in.broken());
  EXPECT_EQ(in.buffered(), 0u);
  // This record is sound and would have completed the 100 bytes pushed before, so its refusal
  // shows that the fault stays.
  EXPECT_TRUE(is_broken(in.push(rec(0, {1, 2})), record::BrokenCause::Protocol));
}

// A record needs a flag, and a "more" record needs at least one byte, while a last record may be
// empty. Flags above 2 are unknown. The notices fail on length (65 bytes, one over), on a two-byte
// letter cut after its first byte, and on ED A0 80, which would encode the surrogate U+D800 that
// UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(Records, ReassemblerBadRecord,
                         ::testing::Values(BadRecord{"Empty", {}}, BadRecord{"EmptyMore", {0x01}},
                                           BadRecord{"Flag3", {0x03, 'a'}}, BadRecord{"Flag3Alone", {0x03}},
                                           BadRecord{"FlagFF", {0xFF, 'a'}},
                                           BadRecord{"NoticeOf65Bytes", rec(2, Bytes(65, 'a'))},
                                           BadRecord{"NoticeBadUtf8", {0x02, 0xC3}},
                                           BadRecord{"NoticeSurrogate", {0x02, 0xED, 0xA0, 0x80}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembler, EmptyMessageAndNotices) {
  record::Reassembler in;
  // The flag alone is a complete message of no bytes, which the reader must tell from a record
  // without a flag.
  auto empty = in.push(Bytes{0x00});
  ASSERT_TRUE(std::holds_alternative<record::pushed::Message>(empty));
  EXPECT_TRUE(std::get<record::pushed::Message>(empty).bytes.empty());
  // 64 bytes of UTF-8 (32 two-byte letters) are the longest notice.
  std::string text;
  for (int i = 0; i < 32; ++i) text += "\xC3\xA9";
  const auto notice = record::notice_record(text);
  ASSERT_TRUE(notice);
  // The limit counts the text only: 64 bytes plus the flag.
  EXPECT_EQ(notice->size(), 65u);
  auto got = in.push(*notice);
  ASSERT_TRUE(std::holds_alternative<record::pushed::Notice>(got));
  EXPECT_EQ(std::get<record::pushed::Notice>(got).text, text);
  // The notice was the last word.
  EXPECT_TRUE(is_broken(in.push(Bytes{0x00}), record::BrokenCause::Protocol));
  // The builder applies the same limits as the reader, 65 bytes of text and broken UTF-8, so a
  // notice that the other side would refuse is not sent.
  EXPECT_FALSE(record::notice_record(text + "a"));
  EXPECT_FALSE(record::notice_record("\xC3"));
  EXPECT_EQ(*record::notice_record("revoked"), rec(2, Bytes{'r', 'e', 'v', 'o', 'k', 'e', 'd'}));
  // An empty text is allowed and gives the flag alone.
  EXPECT_EQ(*record::notice_record(""), Bytes{0x02});
}

// ---- through the transport, both ways ----

TEST(RecordLayer, MessagesOfOneByte64KiBAndOneMiBBothWays) {
  // One pair and both reassemblers serve all three sizes, so the nonce counters and the reassembly
  // state run on from message to message as on a live channel.
  auto pair = testing::make_channel_pair();
  record::Reassembler desktop_in;
  record::Reassembler phone_in;
  for (std::size_t n : {1u, 65'536u, 1'048'576u}) {
    const Bytes message = pattern(n);
    const auto records = *record::split_message(message);
    // Phone to desktop (the desktop answers only once the phone has spoken).
    std::optional<Bytes> at_desktop;
    // Records must be sealed, opened and pushed in order. The nonce is a running count that is not
    // sent along, so a record out of turn would not verify.
    for (const auto& r : records) {
      const auto f = frame::record_frame(pair.phone.seal(r));
      auto opened = pair.desktop.open(*frame::read_record_frame(f));
      ASSERT_TRUE(opened);
      auto got = desktop_in.push(*opened);
      // Stays unset while records are partial; the assertion after the loop thus shows that the
      // last record completed the message.
      if (auto* m = std::get_if<record::pushed::Message>(&got)) at_desktop = std::move(m->bytes);
    }
    ASSERT_TRUE(at_desktop) << n;
    EXPECT_EQ(*at_desktop, message);
    // Desktop to phone.
    std::optional<Bytes> at_phone;
    for (const auto& r : records) {
      auto sealed = pair.desktop.seal(r);
      ASSERT_TRUE(sealed);
      const auto f = frame::record_frame(*sealed);
      // A full piece gives the largest frame: type byte, flag, 65,518 bytes and the 16-byte tag
      // make 65,536.
      ASSERT_LE(f.size(), frame::kMaxRecordFrame);
      auto opened = pair.phone.open(Bytes(f.begin() + 1, f.end()));
      ASSERT_TRUE(opened);
      auto got = phone_in.push(*opened);
      if (auto* m = std::get_if<record::pushed::Message>(&got)) at_phone = std::move(m->bytes);
    }
    ASSERT_TRUE(at_phone) << n;
    EXPECT_EQ(*at_phone, message);
  }
}

TEST(RecordLayer, ATamperedTagFailsTheTransportForGood) {
  auto pair = testing::make_channel_pair();
  Bytes sealed = pair.phone.seal(rec(0, pattern(40)));
  // The tag is the last 16 bytes of a sealed record, so this changes the tag and leaves the
  // ciphertext alone.
  sealed.back() ^= 0x01;
  EXPECT_FALSE(pair.desktop.open(sealed));
  EXPECT_TRUE(pair.desktop.failed());
  // Nothing opens after the fault, not even a sound record.
  EXPECT_FALSE(pair.desktop.open(pair.phone.seal(rec(0, pattern(4)))));
}

// Cut one at a time into unsealed frames, a message gives exactly its split
// records behind the frame type, with the tag's room after each; sealed
// where they lie, the phone reads the message back whole, and the desktop
// opens the phone's frames where they lie.
TEST(RecordLayer, FramesCutOneAtATimeAndSealedInPlaceCarryTheSplitRecords) {
  auto pair = testing::make_channel_pair();
  record::Reassembler desktop_in;
  record::Reassembler phone_in;
  for (std::size_t n : {0u, 1u, 65'518u, 65'519u, 131'036u, 131'037u, 1'048'576u}) {
    const Bytes message = pattern(n);
    const auto records = *record::split_message(message);
    // Phone to desktop first: the desktop answers only once the phone has spoken.
    std::optional<Bytes> at_desktop;
    for (const auto& r : records) {
      auto f = frame::record_frame(pair.phone.seal(r));
      // The type byte is not sealed, so the span starts behind it.
      auto opened = pair.desktop.open_in_place(std::span(f).subspan(1));
      ASSERT_TRUE(opened);
      // What is returned is a view into the frame's own buffer, not a copy. The frame must outlive
      // it, and here it does until the record has been pushed.
      EXPECT_EQ(opened->data(), f.data() + 1);
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), r);
      auto got = desktop_in.push(*opened);
      if (auto* m = std::get_if<record::pushed::Message>(&got)) at_desktop = std::move(m->bytes);
    }
    ASSERT_TRUE(at_desktop) << n;
    EXPECT_EQ(*at_desktop, message);
    // Each call that builds a frame moves this on by the length of the piece it took, and the next
    // call carries on from there.
    std::size_t offset = 0;
    std::optional<Bytes> at_phone;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Written as less than n + 1 so that the empty message, with offset 0 and n 0, may still
      // give its one record. For longer messages the record count bounds the loop.
      ASSERT_LT(offset, n + 1) << n;
      // Asked before the frame is built, because building moves the offset. The size includes the
      // flag but neither the type byte nor the room for the tag.
      EXPECT_EQ(record::next_record_size(n, offset), records[i].size());
      auto f = record::unsealed_record_frame(message, offset);
      Bytes expected{frame::kRecordType};
      expected.insert(expected.end(), records[i].begin(), records[i].end());
      ASSERT_EQ(f.size(), expected.size() + record::kSealRoom) << n << " record " << i;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f.begin())) << n << " record " << i;
      // Only the last record says so.
      EXPECT_EQ(f[1] == record::kLast, i + 1 == records.size()) << n << " record " << i;
      // The span covers the record and the room behind it. Sealing writes the tag into that room,
      // so the frame keeps its size and needs no second buffer.
      ASSERT_TRUE(pair.desktop.seal_in_place(std::span(f).subspan(1)));
      ASSERT_LE(f.size(), frame::kMaxRecordFrame);
      auto opened = pair.phone.open(Bytes(f.begin() + 1, f.end()));
      ASSERT_TRUE(opened);
      auto got = phone_in.push(*opened);
      if (auto* m = std::get_if<record::pushed::Message>(&got)) at_phone = std::move(m->bytes);
    }
    // The pieces together took the message exactly, with no byte left over.
    EXPECT_EQ(offset, n);
    ASSERT_TRUE(at_phone) << n;
    EXPECT_EQ(*at_phone, message);
  }
}

// Sealing in place keeps the limits and order of the copying seal; a frame
// that does not verify leaves nothing of its plaintext behind and fails the
// transport for good.
TEST(RecordLayer, InPlaceSealAndOpenKeepTheLimitsAndWipeWhatDoesNotVerify) {
  auto pair = testing::make_channel_pair();
  // 20 bytes are room for a tag and a few bytes of plaintext, so the refusal comes from the order
  // and not from the length.
  Bytes early(20);
  EXPECT_EQ(pair.desktop.seal_in_place(early).error(), NoiseError::NotYet);
  Bytes first = pair.phone.seal(rec(0, {}));
  // Opening a record from the phone is what allows the desktop to seal.
  ASSERT_TRUE(pair.desktop.open_in_place(first));
  // One byte short of the tag alone, so there is no room for even an empty plaintext.
  Bytes short_buffer(kNoiseTag - 1);
  EXPECT_EQ(pair.desktop.seal_in_place(short_buffer).error(), NoiseError::BadLength);
  // One byte more plaintext than allowed. The buffer length includes the tag's room, which is why
  // the tag is added on top.
  Bytes too_long(kMaxSealPlaintext + 1 + kNoiseTag);
  EXPECT_EQ(pair.desktop.seal_in_place(too_long).error(), NoiseError::TooLong);
  Bytes largest(kMaxSealPlaintext + kNoiseTag, 0x5a);
  // The refused calls before this used up no nonce and did not fail the transport: the phone,
  // which counts for itself, can still open this record.
  ASSERT_TRUE(pair.desktop.seal_in_place(largest));
  EXPECT_EQ(*pair.phone.open(largest), Bytes(kMaxSealPlaintext, 0x5a));
  EXPECT_FALSE(pair.desktop.failed());

  Bytes tampered = pair.phone.seal(rec(0, pattern(40)));
  // Byte 5 lies in the ciphertext, which is 41 bytes here (the flag and 40 of pattern) with the
  // tag behind it.
  tampered[5] ^= 0x01;
  EXPECT_EQ(pair.desktop.open_in_place(tampered).error(), NoiseError::Decrypt);
  // The 41 bytes where plaintext would have appeared must be zero. The tag's bytes are left out of
  // the check.
  EXPECT_TRUE(std::all_of(tampered.begin(), tampered.end() - kNoiseTag, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(pair.desktop.failed());
  Bytes sound = pair.phone.seal(rec(0, pattern(4)));
  // The cause changes from Decrypt to Closed: the record is no longer tried. Sealing is closed by
  // the same fault, so one bad record ends both directions.
  EXPECT_EQ(pair.desktop.open_in_place(sound).error(), NoiseError::Closed);
  Bytes after(20);
  EXPECT_EQ(pair.desktop.seal_in_place(after).error(), NoiseError::Closed);
}

}  // namespace
}  // namespace mirbex::tunnel
