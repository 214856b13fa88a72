#pragma once
// The error of every remote call: one of fifteen codes, each shown to a
// phone only with its fixed message text. An unexpected failure becomes
// `internal` with a reference (RpcError::internal): the phone sees eight
// hexadecimal digits, the desktop log ties them to the cause.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirbex::tunnel::rpc {

// In this order; the order is kept when outcomes are stored.
enum class ErrorCode : std::uint8_t {
  BadRequest,
  UnknownMethod,
  Unsupported,
  NotAllowed,
  TooManyRequests,
  IdemConflict,
  InProgress,
  TooLarge,
  Timeout,
  Internal,
  NotFound,
  Busy,
  AlreadyHandled,
  Expired,
  Unavailable,
};

inline constexpr std::size_t kErrorCodeCount = 15;

// The wire name ("bad_request", ...).
std::string_view as_str(ErrorCode code);
// The code of a wire name; nothing for any other text (exact, case-sensitive).
std::optional<ErrorCode> parse_error_code(std::string_view text);
// The fixed message text; for internal the words before the reference.
std::string_view message_text(ErrorCode code);
// Whether "retry_ms" reaches the wire for this code.
bool carries_retry(ErrorCode code);

struct RpcError {
  std::optional<std::uint64_t> retry_ms;
  // A bad_request that lies in one member of the request: its name, shown
  // to the phone as "field" beside the fixed message ("idem" for a request
  // without the idempotency key its method needs, or with one it does not
  // take).
  std::optional<std::string> field;
  // Internal errors: the incident number, shown as its four bytes in memory
  // order, two lower-case hexadecimal digits each.
  std::optional<std::uint32_t> reference;
  ErrorCode code = ErrorCode::Internal;

  RpcError() = default;
  explicit RpcError(ErrorCode c) : code(c) {}
  static RpcError with_retry(ErrorCode c, std::uint64_t retry) {
    RpcError e(c);
    e.retry_ms = retry;
    return e;
  }
  static RpcError bad_request() { return RpcError(ErrorCode::BadRequest); }
  static RpcError bad_field(std::string name) {
    RpcError e(ErrorCode::BadRequest);
    e.field = std::move(name);
    return e;
  }

  // Code internal with a fresh reference from the system's random source
  // (zeros when it fails); logs "remote call failed" with the reference and
  // the cause, which never reaches the phone.
  static RpcError internal(std::string_view cause);

  // The eight digits of the reference (zeros when there is none).
  std::string reference_text() const;
  // The message as the phone reads it.
  std::string message() const;

  bool operator==(const RpcError&) const = default;
};

}  // namespace mirbex::tunnel::rpc
