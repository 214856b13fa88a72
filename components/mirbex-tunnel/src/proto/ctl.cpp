/*
 * Builds the JSON control messages for the relay, parses the ones it sends, and translates error
 * codes, close reasons and WebSocket close codes into enums. Inbound bytes pass through
 * read_strict, where the FieldCodec specialisation rebuilds the document as Json and refuses
 * repeated keys. parse_inbound then reads the type from "t" and removes each member it consumes
 * from the object. For an "ok" message the members left over travel on inside the result, since
 * their meaning depends on the request that was answered.
 */
#include "mirbex/tunnel/proto/ctl.hpp"

#include <array>
#include <limits>
#include <set>

#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"

namespace mirbex::tunnel::ctl {
namespace {
// A JSON document read by the house record reader, refusing repeated keys.
struct StrictDocument {
  Json value;
};
}  // namespace
}  // namespace mirbex::tunnel::ctl

namespace mirbex::common::record {

template <>
struct FieldCodec<tunnel::ctl::StrictDocument> {
  // Copies the reader's value tree into Json by recursion. The first failure returns false through
  // all levels, and out may then be half filled, so it must not be used.
  static bool read_value(const detail::Value& v, Json& out, detail::Reader& r) {
    switch (v.kind()) {
      case detail::Kind::Null:
        out = nullptr;
        return true;
      case detail::Kind::Bool:
        out = v.boolean();
        return true;
      case detail::Kind::UInt:
        out = v.uint();
        return true;
      case detail::Kind::Int:
        out = v.sint();
        return true;
      case detail::Kind::Double:
        out = v.real();
        return true;
      case detail::Kind::String:
        out = std::string(v.string());
        return true;
      case detail::Kind::Array: {
        out = Json::array();
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < n; ++i) {
          // The slot is added first and then filled in place through out.back(), so a nested value
          // is built where it will stay instead of being copied in afterwards.
          out.push_back(nullptr);
          if (!read_value(v.at(i), out.back(), r)) return false;
        }
        return true;
      }
      case detail::Kind::Object: {
        out = Json::object();
        return v.each_member([&](std::string_view key, const detail::Value& item, std::size_t pos) {
          // This test has to come before out[key], which would silently reuse the existing member.
          // With {"a":1,"a":2} the read fails at the second "a" instead of keeping the last value.
          if (out.contains(key)) return r.fail(detail::duplicate_field(key), pos);
          return read_value(item, out[std::string(key)], r);
        });
      }
      // Nesting beyond the reader's limit ends as a failure, which also bounds the recursion of
      // this function.
      case detail::Kind::TooDeep:
        return r.recursion_limit(v);
    }
    return false;
  }
  static bool read(const detail::Value& v, tunnel::ctl::StrictDocument& out, detail::Reader& r) {
    return read_value(v, out.value, r);
  }
  static void write_text(std::string& out, const tunnel::ctl::StrictDocument& value) {
    json::write(out, value.value);
  }
  static Json write_json(const tunnel::ctl::StrictDocument& value) { return value.value; }
  static bool is_none(const tunnel::ctl::StrictDocument&) { return false; }
  static bool is_empty(const tunnel::ctl::StrictDocument&) { return false; }
};

}  // namespace mirbex::common::record

namespace mirbex::tunnel {

namespace {

// The position of a text is the numeric value of its ErrCode, and the casts in both directions
// rely on it. Adding, removing or moving an entry needs the same change in the enum.
constexpr std::array<std::string_view, 15> kErrCodeTexts{
    "bad_request",    "unknown_type",     "not_allowed",    "desktop_offline", "not_paired",
    "pairing_closed", "too_many_devices", "quota_channels", "quota_bytes",     "quota_push",
    "no_token",       "token_invalid",    "provider_error", "internal",        "rate_limited",
};

// Position and ClosedReason value must match here too, because parse_closed_reason casts the index
// directly.
constexpr std::array<std::string_view, 13> kClosedReasonTexts{
    "peer_closed",    "peer_gone",      "replaced",       "not_paired",        "slow_consumer",
    "quota_bytes",    "relay_shutdown", "done",           "handshake_timeout", "handshake_failed",
    "protocol_error", "decrypt_failed", "pairing_closed",
};

}  // namespace

// "not_paired" is found at index 4 and becomes the ErrCode with value 4. A text outside the table
// gives Unknown, so an unfamiliar code does not make the message unreadable.
ErrCode parse_err_code(std::string_view text) {
  for (std::size_t i = 0; i < kErrCodeTexts.size(); ++i) {
    if (kErrCodeTexts[i] == text) return static_cast<ErrCode>(i);
  }
  return ErrCode::Unknown;
}

std::string_view err_code_text(ErrCode code) {
  const auto i = static_cast<std::size_t>(code);
  // The range check keeps a value without a table entry from reading past the array; such a value
  // gets the general text "refused".
  return i < kErrCodeTexts.size() ? kErrCodeTexts[i] : std::string_view("refused");
}

ClosedReason parse_closed_reason(std::string_view text) {
  for (std::size_t i = 0; i < kClosedReasonTexts.size(); ++i) {
    if (kClosedReasonTexts[i] == text) return static_cast<ClosedReason>(i);
  }
  // An unlisted reason is still a closed channel, so it maps to Other instead of failing.
  return ClosedReason::Other;
}

std::string_view notice_kind_text(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::TaskDone:
      return "task_done";
    case NoticeKind::ApprovalNeeded:
      return "approval_needed";
    case NoticeKind::TaskFailed:
      return "task_failed";
  }
  // Reached only when the value matches no case above, so that a text is returned on every path.
  return "task_done";
}

namespace {

// A non-negative JSON integer that fits 64 bits.
std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // A number stored as signed can still be non-negative, so it is accepted after the sign check.
    // A floating-point value such as 5.0 matches neither branch and is refused.
    const auto s = v.get<std::int64_t>();
    if (s >= 0) return static_cast<std::uint64_t>(s);
  }
  return std::nullopt;
}

// A missing key and a value that is no valid unsigned integer both give nullopt, so a caller
// cannot tell them apart.
std::optional<std::uint64_t> optional_u64(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return as_u64(*it);
}

// Moves the member's value out and erases the member, so obj ends up holding just what nobody has
// consumed. The move must precede the erase, which destroys the value and invalidates the
// iterator. The member is gone even if the caller then rejects its type.
std::optional<Json> take(Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  Json value = std::move(*it);
  obj.erase(it);
  return value;
}

std::optional<std::uint32_t> take_u32(Json& obj, std::string_view key) {
  auto v = take(obj, key);
  if (!v) return std::nullopt;
  auto n = as_u64(*v);
  // Checked before narrowing, because 4294967296 would otherwise turn into 0 and pass as a real
  // value.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> take_channel(Json& obj) {
  auto n = take_u32(obj, "channel");
  // Zero is not accepted as a channel number, so a message that carries it is rejected like one
  // without a channel.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<DeviceId> take_id(Json& obj) {
  auto v = take(obj, "device");
  if (!v || !v->is_string()) return std::nullopt;
  return DeviceId::parse(v->get_ref<const std::string&>());
}

std::optional<std::string> take_string(Json& obj, std::string_view key) {
  auto v = take(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  // The local Json is about to be destroyed, so its string is moved out instead of copied.
  return std::move(v->get_ref<std::string&>());
}

std::optional<std::uint32_t> limit_u32(const Json& limits, std::string_view key) {
  auto n = optional_u64(limits, key);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

namespace ctl {

// Every read failure, whether broken syntax, a repeated key or too much nesting, is reduced to
// nullopt; the detail is dropped. The result may be any JSON value, so callers check for an object
// themselves.
std::optional<Json> read_strict(std::string_view text) {
  auto doc = common::record::read_text<StrictDocument>(text);
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

std::string encode(const Json& message) { return common::json::to_text(message); }

std::string hello(std::uint32_t rid, std::string_view version, std::string_view platform) {
  Json m = Json::object();
  m["t"] = "hello";
  m["rid"] = rid;
  m["role"] = "desktop";
  m["client"] = Json{{"ver", std::string(version)}, {"platform", std::string(platform)}};
  return encode(m);
}

Json push_value(const PushRegistration& push) {
  Json v = Json::object();
  v["provider"] = push.provider;
  v["token"] = push.token;
  // An unset env is left out of the object altogether, not written as null.
  if (push.env) v["env"] = *push.env;
  return v;
}

// The message lists all given entries in their order; an empty span produces an empty "devices"
// array, not a missing member.
std::string devices_set(std::uint32_t rid, std::span<const RosterEntry> entries) {
  Json list = Json::array();
  for (const auto& entry : entries) {
    Json e = Json::object();
    e["id"] = entry.device.text();
    // A device without a registration carries an explicit null, so "push" is present for each
    // device.
    e["push"] = entry.push ? push_value(*entry.push) : Json(nullptr);
    list.push_back(std::move(e));
  }
  Json m = Json::object();
  m["t"] = "devices.set";
  m["rid"] = rid;
  m["devices"] = std::move(list);
  return encode(m);
}

std::string pairing_open(std::uint32_t rid, std::span<const std::uint8_t, 16> pairing_id,
                         std::uint32_t ttl_s) {
  Json m = Json::object();
  m["t"] = "pairing.open";
  m["rid"] = rid;
  m["pairing_id"] = b64u::encode(pairing_id);
  m["ttl_s"] = ttl_s;
  return encode(m);
}

std::string pairing_close(std::uint32_t rid) {
  Json m = Json::object();
  m["t"] = "pairing.close";
  m["rid"] = rid;
  return encode(m);
}

std::string channel_close(std::uint32_t channel, std::string_view reason) {
  Json m = Json::object();
  m["t"] = "channel.close";
  m["channel"] = channel;
  m["reason"] = std::string(reason);
  return encode(m);
}

// The kind goes out as its text, and the optional lang and collapse members appear only when they
// are set.
std::string push_send(std::uint32_t rid, const DeviceId& device, NoticeKind kind,
                      const std::optional<std::string>& lang, const std::optional<std::string>& collapse) {
  Json m = Json::object();
  m["t"] = "push.send";
  m["rid"] = rid;
  m["device"] = device.text();
  m["kind"] = std::string(notice_kind_text(kind));
  if (lang) m["lang"] = *lang;
  if (collapse) m["collapse"] = *collapse;
  return encode(m);
}

// A required member that is missing or has the wrong type rejects the whole message with nullopt.
// An unfamiliar "t" is different: it yields Unknown, so callers can tell a well-formed message of
// a new type from a malformed one.
std::optional<Inbound> parse_inbound(std::span<const std::uint8_t> bytes) {
  auto doc = read_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  Json& obj = *doc;
  auto type = take_string(obj, "t");
  if (!type) return std::nullopt;
  if (*type == "ok") {
    auto rid = take_u32(obj, "rid");
    if (!rid) return std::nullopt;
    // "t" and "rid" have already been taken out, so {"t":"ok","rid":7,"x":1} yields rid 7 and the
    // rest {"x":1}.
    return Inbound{inbound::Ok{*rid, std::move(obj)}};
  }
  if (*type == "err") {
    auto rid = take_u32(obj, "rid");
    if (!rid) return std::nullopt;
    auto code = take_string(obj, "code");
    if (!code) return std::nullopt;
    // The retry hint is optional: if it is absent or not a valid integer, the error is still
    // delivered without one.
    return Inbound{inbound::Err{*rid, std::move(*code), optional_u64(obj, "retry_ms")}};
  }
  if (*type == "bye") {
    auto reason = take_string(obj, "reason");
    if (!reason) return std::nullopt;
    return Inbound{inbound::Bye{std::move(*reason), optional_u64(obj, "retry_ms")}};
  }
  if (*type == "channel.opened") {
    auto channel = take_channel(obj);
    if (!channel) return std::nullopt;
    auto device = take_id(obj);
    if (!device) return std::nullopt;
    auto mode = take_string(obj, "mode");
    if (!mode) return std::nullopt;
    if (*mode == "pair") return Inbound{inbound::ChannelOpened{*channel, *device, ChannelMode::Pair}};
    if (*mode == "session") return Inbound{inbound::ChannelOpened{*channel, *device, ChannelMode::Session}};
    // Unlike an unknown message type, an unknown mode is refused, since there is no ChannelMode to
    // report it with.
    return std::nullopt;
  }
  if (*type == "channel.closed") {
    auto channel = take_channel(obj);
    if (!channel) return std::nullopt;
    // The channel has closed whatever the reason says, so a missing or non-string reason becomes
    // an empty string and the message is kept.
    return Inbound{inbound::ChannelClosed{*channel, take_string(obj, "reason").value_or("")}};
  }
  if (*type == "push.token_invalid") {
    auto device = take_id(obj);
    if (!device) return std::nullopt;
    return Inbound{inbound::PushTokenInvalid{*device}};
  }
  return Inbound{inbound::Unknown{}};
}

// The id and a non-zero session_ttl_s are mandatory; without either there is no result.
std::optional<HelloOk> parse_hello_ok(const Json& rest) {
  if (!rest.is_object()) return std::nullopt;
  const auto id_it = rest.find("id");
  if (id_it == rest.end() || !id_it->is_string()) return std::nullopt;
  auto id = DesktopId::parse(id_it->get_ref<const std::string&>());
  if (!id) return std::nullopt;
  auto ttl = optional_u64(rest, "session_ttl_s");
  if (!ttl || *ttl == 0) return std::nullopt;
  HelloOk out{*id, *ttl, {}};
  const auto limits = rest.find("limits");
  // Limits are advisory for parsing: a missing or non-object "limits" is skipped, and a single bad
  // value leaves just that limit unset.
  if (limits != rest.end() && limits->is_object()) {
    out.limits.max_devices = limit_u32(*limits, "max_devices");
    out.limits.max_channels = limit_u32(*limits, "max_channels");
    out.limits.pairing_attempts = limit_u32(*limits, "pairing_attempts");
    out.limits.channel_buffer_bytes = optional_u64(*limits, "channel_buffer_bytes");
  }
  return out;
}

}  // namespace ctl

// Turns the way a connection ended into a LinkEnd. No close frame at all means the link was
// dropped, and details in the reason text are read only for codes 4000 and 4006.
LinkEnd classify_close(const std::optional<CloseFrame>& frame) {
  using K = LinkEnd::Kind;
  if (!frame) return LinkEnd{K::Dropped};
  const auto reason_object = [&]() -> std::optional<Json> {
    // A WebSocket control frame carries at most 125 bytes, two of which are the code, so a reason
    // cannot exceed 123. Longer text is not parsed.
    if (frame->reason.size() > 123) return std::nullopt;
    auto doc = ctl::read_strict(frame->reason);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
  };
  switch (frame->code) {
    case 1009:
      return LinkEnd{K::FrameTooLarge};
    case 4000: {
      LinkEnd end{K::UnsupportedVersion};
      // The code alone decides the kind; an unreadable reason merely leaves min and max without
      // values.
      if (auto obj = reason_object()) {
        const auto version = [&](std::string_view key) -> std::optional<std::uint8_t> {
          auto n = optional_u64(*obj, key);
          // Without this check a version of 256 would wrap to 0 in the cast.
          if (!n || *n > 255) return std::nullopt;
          return static_cast<std::uint8_t>(*n);
        };
        end.min = version("min");
        end.max = version("max");
      }
      return end;
    }
    case 4001:
      return LinkEnd{K::AuthTimeout};
    case 4002:
      return LinkEnd{K::AuthFailed};
    case 4003:
      return LinkEnd{K::ProtocolError};
    case 4004:
      return LinkEnd{K::Replaced};
    case 4005:
      return LinkEnd{K::SessionExpired};
    case 4006: {
      LinkEnd end{K::RateLimited};
      if (auto obj = reason_object()) end.retry_ms = optional_u64(*obj, "retry_ms");
      return end;
    }
    case 4007:
      return LinkEnd{K::RelayShutdown};
    // Yields the same kind as the standard code 1009, so later code handles both alike.
    case 4008:
      return LinkEnd{K::FrameTooLarge};
    case 4009:
      return LinkEnd{K::IdleTimeout};
    case 4010:
      return LinkEnd{K::SlowConsumer};
    default:
      break;
  }
  LinkEnd end{K::Other};
  // The raw number is kept because the kind Other says nothing about which code arrived.
  end.code = frame->code;
  return end;
}

}  // namespace mirbex::tunnel
