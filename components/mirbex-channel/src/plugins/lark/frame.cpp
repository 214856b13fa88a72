#include "mirbex/channel/plugins/lark/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::channel::plugins::lark {

namespace {

constexpr int kFrameNestingLimit = 100;

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// Reads protobuf wire form from one buffer; the first fault is kept and every
// later read fails at once.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }

  std::expected<std::uint64_t, std::string> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return std::unexpected(std::string("buffer underflow"));
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      if (shift == 63 && (byte & 0x7E) != 0) return std::unexpected(std::string("invalid varint"));
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(std::string("invalid varint"));
  }

  std::expected<std::string_view, std::string> bytes(std::size_t count) {
    if (count > rest_.size()) return std::unexpected(std::string("buffer underflow"));
    const auto out = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return out;
  }

  std::expected<std::string_view, std::string> delimited() {
    auto length = varint();
    if (!length) return std::unexpected(length.error());
    if (*length > rest_.size()) return std::unexpected(std::string("buffer underflow"));
    return bytes(static_cast<std::size_t>(*length));
  }

  struct Tag {
    std::uint32_t field = 0;
    std::uint32_t wire = 0;
  };

  std::expected<Tag, std::string> tag() {
    auto key = varint();
    if (!key) return std::unexpected(key.error());
    if (*key > 0xFFFF'FFFFULL) return std::unexpected(fmt::format("invalid tag value: {}", *key));
    const auto wire = static_cast<std::uint32_t>(*key & 7);
    const auto field = static_cast<std::uint32_t>(*key >> 3);
    if (wire > kFixed32) return std::unexpected(fmt::format("invalid wire type value: {}", wire));
    if (field == 0) return std::unexpected(std::string("invalid tag value: 0"));
    return Tag{field, wire};
  }

  // Skips the value of an unknown field; `depth` counts the levels of
  // nesting left for groups.
  std::expected<void, std::string> skip(Tag t, int depth) {
    switch (t.wire) {
      case kVarint: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case kFixed64: {
        auto v = bytes(8);
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case kFixed32: {
        auto v = bytes(4);
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case kDelimited: {
        auto v = delimited();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case kStartGroup: {
        if (depth <= 0) return std::unexpected(std::string("recursion limit reached"));
        for (;;) {
          auto inner = tag();
          if (!inner) return std::unexpected(inner.error());
          if (inner->wire == kEndGroup) {
            if (inner->field != t.field) return std::unexpected(std::string("unexpected end group tag"));
            return {};
          }
          auto skipped = skip(*inner, depth - 1);
          if (!skipped) return skipped;
        }
      }
      default:
        return std::unexpected(std::string("unexpected end group tag"));
    }
  }

 private:
  std::string_view rest_;
};

std::string frame_fault(std::string_view field, std::string_view what) {
  return fmt::format("failed to decode PbFrame: PbFrame.{}: {}", field, what);
}

std::string header_fault(std::string_view field, std::string_view what) {
  return fmt::format("failed to decode PbFrame: PbFrame.headers: PbHeader.{}: {}", field, what);
}

std::expected<PbHeader, std::string> decode_header(std::string_view bytes) {
  WireReader in(bytes);
  PbHeader out;
  while (!in.done()) {
    auto t = in.tag();
    if (!t) return std::unexpected(header_fault("tag", t.error()));
    if (t->field == 1 || t->field == 2) {
      const std::string_view name = t->field == 1 ? "key" : "value";
      if (t->wire != kDelimited) return std::unexpected(header_fault(name, "invalid wire type"));
      auto text = in.delimited();
      if (!text) return std::unexpected(header_fault(name, "delimited length exceeded"));
      if (!common::text::is_valid_utf8(*text))
        return std::unexpected(header_fault(name, "invalid string value: data is not UTF-8 encoded"));
      (t->field == 1 ? out.key : out.value) = std::string(*text);
      continue;
    }
    auto skipped = in.skip(*t, kFrameNestingLimit - 1);
    if (!skipped) return std::unexpected(header_fault("unknown", skipped.error()));
  }
  return out;
}

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::size_t delimited_size(std::size_t length) { return 1 + varint_size(length) + length; }

std::size_t header_body_size(const PbHeader& h) {
  std::size_t n = 0;
  if (!h.key.empty()) n += delimited_size(h.key.size());
  if (!h.value.empty()) n += delimited_size(h.value.size());
  return n;
}

void put_delimited(std::string& out, char key, std::string_view bytes) {
  out.push_back(key);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Signed fields travel sign-extended to 64 bits.
std::uint64_t as_wire(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

}  // namespace

std::optional<std::string_view> PbFrame::header(std::string_view key) const {
  for (const auto& h : headers)
    if (h.key == key) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<PbFrame, FrameError> decode_frame(std::string_view bytes) {
  WireReader in(bytes);
  PbFrame out;
  while (!in.done()) {
    auto t = in.tag();
    if (!t) return std::unexpected(FrameError{frame_fault("tag", t.error())});
    const auto field = t->field;
    if (field >= 1 && field <= 4) {
      static constexpr std::string_view kNames[] = {"seq_id", "log_id", "service", "method"};
      const auto name = kNames[field - 1];
      if (t->wire != kVarint) return std::unexpected(FrameError{frame_fault(name, "invalid wire type")});
      auto v = in.varint();
      if (!v) return std::unexpected(FrameError{frame_fault(name, v.error())});
      switch (field) {
        case 1:
          out.seq_id = *v;
          break;
        case 2:
          out.log_id = *v;
          break;
        case 3:
          out.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
          break;
        default:
          out.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
          break;
      }
      continue;
    }
    if (field >= 5 && field <= 9) {
      static constexpr std::string_view kNames[] = {"headers", "payload_encoding", "payload_type", "payload",
                                                    "log_id_new"};
      const auto name = kNames[field - 5];
      if (t->wire != kDelimited) return std::unexpected(FrameError{frame_fault(name, "invalid wire type")});
      auto body = in.delimited();
      if (!body) return std::unexpected(FrameError{frame_fault(name, body.error())});
      if (field == 5) {
        auto header = decode_header(*body);
        if (!header) return std::unexpected(FrameError{std::move(header.error())});
        out.headers.push_back(std::move(*header));
        continue;
      }
      if (field != 8 && !common::text::is_valid_utf8(*body))
        return std::unexpected(
            FrameError{frame_fault(name, "invalid string value: data is not UTF-8 encoded")});
      std::string& slot = field == 6   ? out.payload_encoding
                          : field == 7 ? out.payload_type
                          : field == 8 ? out.payload
                                       : out.log_id_new;
      slot.assign(body->data(), body->size());
      continue;
    }
    auto skipped = in.skip(*t, kFrameNestingLimit);
    if (!skipped) return std::unexpected(FrameError{frame_fault("unknown", skipped.error())});
  }
  return out;
}

std::string encode_frame(const PbFrame& frame) {
  std::size_t size = 0;
  if (frame.seq_id != 0) size += 1 + varint_size(frame.seq_id);
  if (frame.log_id != 0) size += 1 + varint_size(frame.log_id);
  if (frame.service != 0) size += 1 + varint_size(as_wire(frame.service));
  if (frame.method != 0) size += 1 + varint_size(as_wire(frame.method));
  for (const auto& h : frame.headers) size += delimited_size(header_body_size(h));
  if (!frame.payload_encoding.empty()) size += delimited_size(frame.payload_encoding.size());
  if (!frame.payload_type.empty()) size += delimited_size(frame.payload_type.size());
  if (!frame.payload.empty()) size += delimited_size(frame.payload.size());
  if (!frame.log_id_new.empty()) size += delimited_size(frame.log_id_new.size());

  std::string out;
  out.reserve(size);
  if (frame.seq_id != 0) {
    out.push_back(0x08);
    put_varint(out, frame.seq_id);
  }
  if (frame.log_id != 0) {
    out.push_back(0x10);
    put_varint(out, frame.log_id);
  }
  if (frame.service != 0) {
    out.push_back(0x18);
    put_varint(out, as_wire(frame.service));
  }
  if (frame.method != 0) {
    out.push_back(0x20);
    put_varint(out, as_wire(frame.method));
  }
  for (const auto& h : frame.headers) {
    out.push_back(0x2A);
    put_varint(out, header_body_size(h));
    if (!h.key.empty()) put_delimited(out, 0x0A, h.key);
    if (!h.value.empty()) put_delimited(out, 0x12, h.value);
  }
  if (!frame.payload_encoding.empty()) put_delimited(out, 0x32, frame.payload_encoding);
  if (!frame.payload_type.empty()) put_delimited(out, 0x3A, frame.payload_type);
  if (!frame.payload.empty()) put_delimited(out, 0x42, frame.payload);
  if (!frame.log_id_new.empty()) put_delimited(out, 0x4A, frame.log_id_new);
  return out;
}

PbFrame build_ack_frame(const PbFrame& frame) {
  PbFrame ack;
  ack.seq_id = frame.seq_id;
  ack.log_id = frame.log_id;
  ack.service = frame.service;
  ack.method = kFrameMethodData;
  ack.log_id_new = frame.log_id_new;
  for (const auto& h : frame.headers)
    if (h.key == "type" || h.key == "trace_id" || h.key == "message_id") ack.headers.push_back(h);
  ack.headers.push_back(PbHeader{"biz_rt", "0"});
  ack.payload = R"({"code":200})";
  return ack;
}

PbFrame build_ping_frame(std::int32_t service) {
  PbFrame ping;
  ping.service = service;
  ping.method = kFrameMethodControl;
  ping.headers.push_back(PbHeader{"type", "ping"});
  return ping;
}

std::expected<std::optional<std::string>, std::string> FragmentCache::push(const std::string& message_id,
                                                                           std::uint64_t sum,
                                                                           std::uint64_t seq,
                                                                           std::string_view data,
                                                                           Clock::time_point now) {
  auto found = entries_.find(message_id);
  if (found == entries_.end()) {
    if (sum > kMaxPieces)
      return std::unexpected(fmt::format("piece count {} over the limit of {}", sum, kMaxPieces));
    if (entries_.size() >= kMaxPending) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.created < b.second.created;
      });
      entries_.erase(oldest);
    }
    Entry entry;
    entry.slots.resize(static_cast<std::size_t>(sum));
    entry.created = now;
    found = entries_.emplace(message_id, std::move(entry)).first;
  }
  Entry& entry = found->second;
  if (seq < entry.slots.size()) {
    auto& slot = entry.slots[static_cast<std::size_t>(seq)];
    const std::size_t before = slot ? slot->size() : 0;
    if (entry.bytes - before + data.size() > kMaxPayloadBytes) {
      entries_.erase(found);
      return std::unexpected(fmt::format("payload over the limit of {} bytes", kMaxPayloadBytes));
    }
    entry.bytes = entry.bytes - before + data.size();
    slot = std::string(data);
  }
  for (const auto& slot : entry.slots)
    if (!slot) return std::optional<std::string>();
  std::string joined;
  joined.reserve(entry.bytes);
  for (const auto& slot : entry.slots) joined += *slot;
  entries_.erase(found);
  return std::optional<std::string>(std::move(joined));
}

void FragmentCache::purge_expired(Clock::duration max_age, Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.created >= max_age; });
}

MIRBEX_RECORD(PongPayload, field("PingInterval", &Self::ping_interval).required(),
              field("ReconnectCount", &Self::reconnect_count).required(),
              field("ReconnectInterval", &Self::reconnect_interval).required(),
              field("ReconnectNonce", &Self::reconnect_nonce).required());

std::optional<PongPayload> parse_pong_config(std::string_view payload) {
  auto read = common::record::read_text<PongPayload>(payload);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace mirbex::channel::plugins::lark
