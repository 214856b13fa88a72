#pragma once
// Idempotency of remote calls: a request that carries a key is carried out
// at most once per device and key. A repeat with the same content is
// answered from the record of the first; the same key with other content is
// idem_conflict; a repeat while the first runs is in_progress. Two requests
// under one key are the same request exactly when their digests are equal.
//
//   auto begun = co_await store->begin(key);      // Claimed, Replay, ...
//   ... run the method ...
//   co_await store->complete(key, claim, StoredOutcome::result(text));

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/common/digest.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"
#include "mirbex/tunnel/rpc/error.hpp"

namespace mirbex::tunnel::rpc {

using IdemKey = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

struct ClaimKey {
  DeviceId device;
  Digest digest{};
  IdemKey key{};
  bool operator==(const ClaimKey&) const = default;
};

// One claim of a key, unique among the claims of one run; the first is 1.
struct ClaimId {
  std::uint64_t value = 0;
  static ClaimId fresh();
  bool operator==(const ClaimId&) const = default;
};

// No store (0), or a store that could not be asked, read or written (1).
enum class Unkept : std::uint8_t { NoStore, StoreFailed };

// What a store holds for an answered request.
struct StoredAnswer {
  // A result: its compact JSON text (keys in ascending order); or an error code.
  std::variant<std::string, ErrorCode> value;
  static StoredAnswer result(std::string text) { return {std::move(text)}; }
  static StoredAnswer error(ErrorCode code) { return {code}; }
  bool operator==(const StoredAnswer&) const = default;
};

struct Begun {
  enum class Kind : std::uint8_t { Claimed, Replay, Conflict, InProgress, Unkept };
  Kind kind = Kind::Claimed;
  ClaimId claim;                    // Claimed
  StoredAnswer answer;              // Replay
  Unkept unkept = Unkept::NoStore;  // Unkept

  static Begun claimed(ClaimId id) { return {Kind::Claimed, id, {}, {}}; }
  static Begun replay(StoredAnswer a) { return {Kind::Replay, {}, std::move(a), {}}; }
  static Begun conflict() { return {Kind::Conflict, {}, {}, {}}; }
  static Begun in_progress() { return {Kind::InProgress, {}, {}, {}}; }
  static Begun unkept_by(Unkept why) { return {Kind::Unkept, {}, {}, why}; }
  bool operator==(const Begun&) const = default;
};

// What complete() keeps: a result text, an error code, or nothing
// (abandon: the key may be tried again).
struct StoredOutcome {
  enum class Kind : std::uint8_t { Result, Error, Abandon };
  Kind kind = Kind::Abandon;
  std::string result;
  ErrorCode code = ErrorCode::Internal;

  static StoredOutcome of_result(std::string text) { return {Kind::Result, std::move(text), {}}; }
  static StoredOutcome of_error(ErrorCode c) { return {Kind::Error, {}, c}; }
  static StoredOutcome abandon() { return {}; }
  // The outcome kept for an error answer: too_large, not_found,
  // already_handled and expired are kept; every other code abandons.
  static StoredOutcome for_error(ErrorCode c);
};

// Shared by every session and job; usable from any task at once.
class IdempotencyStore {
 public:
  virtual ~IdempotencyStore() = default;
  virtual boost::asio::awaitable<Begun> begin(ClaimKey key) = 0;
  virtual boost::asio::awaitable<std::expected<void, Unkept>> complete(ClaimKey key, ClaimId claim,
                                                                       StoredOutcome outcome) = 0;
  // Never waits (called from drops).
  virtual void abandon(const ClaimKey& key, ClaimId claim) {
    static_cast<void>(key);
    static_cast<void>(claim);
  }
  // Pins the claim for a commit section; false when it is no longer held.
  virtual bool hold(const ClaimKey& key, ClaimId claim) = 0;
  virtual void release(const ClaimKey& key, ClaimId claim) = 0;
};

// The store that keeps nothing: every idempotent call answers internal.
class NoIdempotency final : public IdempotencyStore {
 public:
  boost::asio::awaitable<Begun> begin(ClaimKey key) override;
  boost::asio::awaitable<std::expected<void, Unkept>> complete(ClaimKey key, ClaimId claim,
                                                               StoredOutcome outcome) override;
  bool hold(const ClaimKey&, ClaimId) override { return false; }
  void release(const ClaimKey&, ClaimId) override {}
};

namespace idempotency {

// SHA-256 of "mirbex-tunnel/idempotency/v1", the device id, the method
// name's length (8 bytes big-endian) and name, and the canonical form of the
// parameters: members sorted by their bytes, every member and element
// followed by a comma, scalars as the JSON writer prints them.
Digest request_digest(const DeviceId& device, std::string_view method, const Members& params);

// The canonical form of one value, an object's members or a scalar, written
// into the running hash.
void feed(common::Sha256& hash, const Json& value);
void feed_object(common::Sha256& hash, const Json::object_t& members);
void feed_scalar(common::Sha256& hash, const Json& value);

}  // namespace idempotency

}  // namespace mirbex::tunnel::rpc
