/*
 * Gives every error code its wire name, fixed message and retry rule from one table, and builds
 * internal errors. The cause of an internal error goes to the log together with a random
 * reference, while the error handed back carries only the reference. message() shows that
 * reference, so an answer can be matched to its log entry without revealing the cause.
 */
#include "mirbex/tunnel/rpc/error.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "rpc/log.hpp"

namespace mirbex::tunnel::rpc {

namespace {

struct CodeText {
  std::string_view wire;
  std::string_view message;
  bool retry;
};

// Rows are found by the number of the ErrorCode, so their order must follow the enum. A row moved
// here alone would give codes the wrong name, message and retry flag.
constexpr std::array<CodeText, kErrorCodeCount> kCodes{{
    {"bad_request", "the request is not valid", false},
    {"unknown_method", "no such method", false},
    {"unsupported", "not available in the selected interface version", false},
    {"not_allowed", "not allowed in this state", false},
    {"too_many_requests", "too many requests", true},
    {"idem_conflict", "the idempotency key was used for a different request", false},
    {"in_progress", "the request is still being processed", true},
    {"too_large", "the result is too large", false},
    {"timeout", "the desktop took too long", false},
    {"internal", "internal error", false},
    {"not_found", "no such object", false},
    {"busy", "a turn is already running", true},
    {"already_handled", "already handled", false},
    {"expired", "no longer valid", false},
    {"unavailable", "not available for this object", false},
}};

}  // namespace

std::string_view as_str(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].wire; }

// The reverse of as_str, by exact comparison. An unknown name gives nothing, which callers must
// handle.
std::optional<ErrorCode> parse_error_code(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].wire == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string_view message_text(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].message; }

bool carries_retry(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].retry; }

// Always eight lowercase digits, two for each byte: 0x3f gives "3f". Without a reference the bytes
// stay zero and the text is "00000000".
std::string RpcError::reference_text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 4> bytes{};
  if (reference) std::memcpy(bytes.data(), &*reference, bytes.size());
  std::string out;
  out.reserve(8);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string RpcError::message() const {
  std::string out(message_text(code));
  if (code == ErrorCode::Internal) {
    out.append(" (ref ");
    out.append(reference_text());
    out.push_back(')');
  }
  return out;
}

RpcError RpcError::internal(std::string_view cause) {
  std::array<unsigned char, 4> bytes{};
  // If no random bytes can be had, the reference becomes zero and the error is still logged and
  // returned.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) bytes.fill(0);
  std::uint32_t number = 0;
  std::memcpy(&number, bytes.data(), bytes.size());
  RpcError e(ErrorCode::Internal);
  e.reference = number;
  const std::string ref = e.reference_text();
  common::log_event(*rpc_logger(), spdlog::level::err, "remote call failed",
                    {{"reference", ref}, {"cause", cause}});
  return e;
}

}  // namespace mirbex::tunnel::rpc
