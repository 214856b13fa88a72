/*
 * Hands out claim numbers, decides which errors are worth keeping and computes the digest that
 * tells one request from another. The digest covers the device, the method and all parameters,
 * written so that the order in which a client sent its names makes no difference. NoIdempotency
 * answers every call with the news that there is no store.
 */
#include "mirbex/tunnel/rpc/idempotency.hpp"

#include <atomic>

namespace mirbex::tunnel::rpc {

namespace {

// Counts from 1 again in each process, so numbers are unique within one run only.
std::atomic<std::uint64_t> g_next_claim{1};

constexpr std::string_view kDigestLabel = "mirbex-tunnel/idempotency/v1";

void feed_name(common::Sha256& hash, const std::string& name, std::string& scratch) {
  scratch.clear();
  // Written as a quoted JSON string, so a name that contains ':' or ',' cannot pass for the marks
  // between members.
  common::json::write_string(scratch, name);
  hash.update(std::string_view(scratch));
}

}  // namespace

ClaimId ClaimId::fresh() { return ClaimId{g_next_claim.fetch_add(1)}; }

// These four errors are stored and replayed. Any other code abandons the claim, so the same key
// can be tried again.
StoredOutcome StoredOutcome::for_error(ErrorCode c) {
  switch (c) {
    case ErrorCode::TooLarge:
    case ErrorCode::NotFound:
    case ErrorCode::AlreadyHandled:
    case ErrorCode::Expired:
      return of_error(c);
    default:
      return abandon();
  }
}

boost::asio::awaitable<Begun> NoIdempotency::begin(ClaimKey) { co_return Begun::unkept_by(Unkept::NoStore); }

boost::asio::awaitable<std::expected<void, Unkept>> NoIdempotency::complete(ClaimKey, ClaimId,
                                                                            StoredOutcome) {
  co_return std::unexpected(Unkept::NoStore);
}

namespace idempotency {

void feed_scalar(common::Sha256& hash, const Json& value) {
  std::string scratch;
  scratch.reserve(32);
  common::json::write(scratch, value);
  hash.update(std::string_view(scratch));
}

// Each member ends with a comma, the last one too: {"a":1} is fed as {"a":1,}.
void feed_object(common::Sha256& hash, const Json::object_t& members) {
  // The object's map keeps its names in ascending byte order already.
  std::string scratch;
  hash.update('{');
  for (const auto& [name, item] : members) {
    feed_name(hash, name, scratch);
    hash.update(':');
    feed(hash, item);
    hash.update(',');
  }
  hash.update('}');
}

void feed(common::Sha256& hash, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      feed_object(hash, value.get_ref<const Json::object_t&>());
      return;
    case Json::value_t::array:
      hash.update('[');
      for (const auto& item : value) {
        feed(hash, item);
        hash.update(',');
      }
      hash.update(']');
      return;
    default:
      feed_scalar(hash, value);
      return;
  }
}

Digest request_digest(const DeviceId& device, std::string_view method, const Members& params) {
  common::Sha256 hash;
  hash.update(kDigestLabel);
  hash.update(std::span<const std::uint8_t>(device.bytes()));
  const auto len = static_cast<std::uint64_t>(method.size());
  // The length goes in as eight bytes, highest first, so it is clear where the method ends and the
  // parameters begin. A length of 12 gives seven zero bytes and then 0x0c.
  for (int shift = 56; shift >= 0; shift -= 8) hash.update(static_cast<char>((len >> shift) & 0xff));
  hash.update(method);
  std::string scratch;
  hash.update('{');
  for (const auto& [name, item] : params) {
    feed_name(hash, name, scratch);
    hash.update(':');
    feed(hash, item);
    hash.update(',');
  }
  hash.update('}');
  return hash.finish();
}

}  // namespace idempotency

}  // namespace mirbex::tunnel::rpc
