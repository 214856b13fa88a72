#pragma once
// The JSON control messages between the desktop and the relay: the texts the
// desktop writes (compact, keys in byte order), the strict reading of what
// the relay sends, the relay's error codes and channel close reasons, and
// the classification of the link's close.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/devices/types.hpp"
#include "mirbex/tunnel/proto/ident.hpp"

namespace mirbex::tunnel {

enum class ErrCode {
  BadRequest,
  UnknownType,
  NotAllowed,
  DesktopOffline,
  NotPaired,
  PairingClosed,
  TooManyDevices,
  QuotaChannels,
  QuotaBytes,
  QuotaPush,
  NoToken,
  TokenInvalid,
  ProviderError,
  Internal,
  RateLimited,
  Unknown,
};
// Never fails: an unknown text is Unknown ("refused").
ErrCode parse_err_code(std::string_view text);
std::string_view err_code_text(ErrCode code);

enum class ClosedReason {
  PeerClosed,
  PeerGone,
  Replaced,
  NotPaired,
  SlowConsumer,
  QuotaBytes,
  RelayShutdown,
  Done,
  HandshakeTimeout,
  HandshakeFailed,
  ProtocolError,
  DecryptFailed,
  PairingClosed,
  Other,
};
ClosedReason parse_closed_reason(std::string_view text);

struct LinkEnd {
  enum class Kind {
    Dropped,
    UnsupportedVersion,
    AuthTimeout,
    AuthFailed,
    ProtocolError,
    Replaced,
    SessionExpired,
    RateLimited,
    RelayShutdown,
    FrameTooLarge,
    IdleTimeout,
    SlowConsumer,
    Other,
    Local,
  };
  Kind kind = Kind::Dropped;
  std::optional<std::uint8_t> min;        // UnsupportedVersion
  std::optional<std::uint8_t> max;        // UnsupportedVersion
  std::optional<std::uint64_t> retry_ms;  // RateLimited
  std::uint16_t code = 0;                 // Other

  bool operator==(const LinkEnd&) const = default;
};

// A close frame of the link: its code and reason text.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

LinkEnd classify_close(const std::optional<CloseFrame>& frame);

struct LinkClosed {
  std::optional<std::uint64_t> retry_ms;
  LinkEnd end;
  std::chrono::milliseconds lifetime{0};
};

struct RequestError {
  enum class Kind { Offline, Timeout, Refused, Busy, TooLarge };
  Kind kind = Kind::Offline;
  ErrCode code = ErrCode::Unknown;        // Refused
  std::optional<std::uint64_t> retry_ms;  // Refused

  bool operator==(const RequestError&) const = default;
};

struct RelayLimits {
  std::optional<std::uint32_t> max_devices;
  std::optional<std::uint32_t> max_channels;
  std::optional<std::uint32_t> pairing_attempts;
  std::optional<std::uint64_t> channel_buffer_bytes;

  bool operator==(const RelayLimits&) const = default;
};

struct HelloOk {
  DesktopId id;
  std::uint64_t session_ttl_s = 0;
  RelayLimits limits;
};

enum class ChannelMode { Pair, Session };

namespace inbound {
struct Ok {
  std::uint32_t rid = 0;
  Json rest;  // the object without "t" and "rid"
};
struct Err {
  std::uint32_t rid = 0;
  std::string code;
  std::optional<std::uint64_t> retry_ms;
};
struct ChannelOpened {
  std::uint32_t channel = 0;
  DeviceId device;
  ChannelMode mode = ChannelMode::Session;
};
struct ChannelClosed {
  std::uint32_t channel = 0;
  std::string reason;
};
struct PushTokenInvalid {
  DeviceId device;
};
struct Bye {
  std::string reason;
  std::optional<std::uint64_t> retry_ms;
};
struct Unknown {};
}  // namespace inbound

using Inbound = std::variant<inbound::Ok, inbound::Err, inbound::ChannelOpened, inbound::ChannelClosed,
                             inbound::PushTokenInvalid, inbound::Bye, inbound::Unknown>;

enum class NoticeKind { TaskDone, ApprovalNeeded, TaskFailed };
std::string_view notice_kind_text(NoticeKind kind);

namespace ctl {

// Builders: the message text, compact with keys in ascending byte order.
std::string hello(std::uint32_t rid, std::string_view version, std::string_view platform);
std::string devices_set(std::uint32_t rid, std::span<const RosterEntry> entries);
std::string pairing_open(std::uint32_t rid, std::span<const std::uint8_t, 16> pairing_id,
                         std::uint32_t ttl_s);
std::string pairing_close(std::uint32_t rid);
std::string channel_close(std::uint32_t channel, std::string_view reason);
std::string push_send(std::uint32_t rid, const DeviceId& device, NoticeKind kind,
                      const std::optional<std::string>& lang, const std::optional<std::string>& collapse);
Json push_value(const PushRegistration& push);
std::string encode(const Json& message);

// The plaintext of one received control frame: one JSON object read
// strictly (UTF-8, no repeated key at any level); nothing when malformed.
std::optional<Inbound> parse_inbound(std::span<const std::uint8_t> bytes);
std::optional<HelloOk> parse_hello_ok(const Json& rest);

// Strict reading of one JSON document: nothing for invalid JSON, ill-formed
// UTF-8 or a key repeated in an object.
std::optional<Json> read_strict(std::string_view text);

}  // namespace ctl

}  // namespace mirbex::tunnel
