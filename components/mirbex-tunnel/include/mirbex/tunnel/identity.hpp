#pragma once
// The desktop's identity for remote control: its long-term X25519 key,
// kept sealed under the data key in the one endpoint row, and the
// identifiers derived from it.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/crypto.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {

// Shared read-only between the supervisor, the link and the channels.
struct DesktopIdentity {
  StaticKey key;
  std::array<std::uint8_t, 32> public_key{};
  DesktopId id;

  static DesktopIdentity from_key(StaticKey key);
};

using SharedIdentity = std::shared_ptr<const DesktopIdentity>;

struct EndpointSettings {
  std::string desktop_name;
  bool enabled = false;
};

class IdentityStore {
 public:
  using Clock = std::function<std::int64_t()>;

  // `now_ms` gives the wall clock in milliseconds (common::now_ms unless a
  // test steps it).
  IdentityStore(std::shared_ptr<const db::ITunnelRepository> repo, common::DataKey data_key,
                Clock now_ms = {});
  ~IdentityStore();

  // The identity of a sealed key text; KeyUnreadable (reported, rate-limited)
  // when it does not open to 32 bytes.
  std::expected<SharedIdentity, TunnelError> open(std::string_view sealed) const;
  std::expected<std::string, TunnelError> seal(const StaticKey& key) const;

  using Loaded = std::optional<std::pair<SharedIdentity, EndpointSettings>>;
  boost::asio::awaitable<std::expected<Loaded, TunnelError>> load() const;
  boost::asio::awaitable<std::expected<SharedIdentity, TunnelError>> enable() const;
  boost::asio::awaitable<std::expected<SharedIdentity, TunnelError>> enable_existing(
      db::TunnelEndpointRow row) const;
  boost::asio::awaitable<std::expected<void, TunnelError>> set_desktop_name(std::string name) const;
  // Nothing when there is no row.
  boost::asio::awaitable<std::expected<std::optional<SharedIdentity>, TunnelError>> reset() const;

 private:
  void report_unreadable() const;

  std::shared_ptr<const db::ITunnelRepository> repo_;
  common::DataKey data_key_;
  Clock now_ms_;
  mutable std::atomic<std::int64_t> warned_at_ms_{0};
};

}  // namespace mirbex::tunnel
