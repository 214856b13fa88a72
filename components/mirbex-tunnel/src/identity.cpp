#include "mirbex/tunnel/identity.hpp"

#include <openssl/crypto.h>

#include "log.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"

namespace mirbex::tunnel {

DesktopIdentity DesktopIdentity::from_key(StaticKey key) {
  DesktopIdentity out;
  out.public_key = key.public_key();
  out.id = desktop_id_of(out.public_key);
  out.key = std::move(key);
  return out;
}

IdentityStore::IdentityStore(std::shared_ptr<const db::ITunnelRepository> repo, common::DataKey data_key,
                             Clock now_ms)
    : repo_(std::move(repo)),
      data_key_(data_key),
      now_ms_(now_ms ? std::move(now_ms) : Clock(common::now_ms)) {}

IdentityStore::~IdentityStore() { OPENSSL_cleanse(data_key_.data(), data_key_.size()); }

void IdentityStore::report_unreadable() const {
  constexpr std::int64_t kReportEvery = 60'000;
  const std::int64_t now = now_ms_();
  const std::int64_t last = warned_at_ms_.load(std::memory_order_relaxed);
  if (last != 0) {
    // Saturating: a clock that stepped back counts as no time passed.
    const std::int64_t since = now > last ? now - last : 0;
    if (since < kReportEvery) {
      logger()->debug("the stored desktop key cannot be read");
      return;
    }
  }
  warned_at_ms_.store(now < 2 ? 1 : now, std::memory_order_relaxed);
  logger()->error("the stored desktop key cannot be read; remote control stays off until it can");
}

std::expected<SharedIdentity, TunnelError> IdentityStore::open(std::string_view sealed) const {
  auto plain = common::decrypt_string(sealed, data_key_);
  if (!plain) {
    report_unreadable();
    return std::unexpected(TunnelError::key_unreadable());
  }
  auto bytes = b64u::decode_exact<32>(*plain);
  wipe_text(*plain);
  if (!bytes) {
    report_unreadable();
    return std::unexpected(TunnelError::key_unreadable());
  }
  StaticKey key(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(std::move(key)));
}

std::expected<std::string, TunnelError> IdentityStore::seal(const StaticKey& key) const {
  std::string text = b64u::encode(key.bytes());
  auto sealed = common::encrypt_string(text, data_key_);
  wipe_text(text);
  if (!sealed) return std::unexpected(TunnelError::random_unavailable());
  return std::move(*sealed);
}

boost::asio::awaitable<std::expected<IdentityStore::Loaded, TunnelError>> IdentityStore::load() const {
  std::expected<std::optional<db::TunnelEndpointRow>, db::DbError> row;
  row = co_await repo_->get_endpoint();
  if (!row) co_return std::unexpected(TunnelError::storage(std::move(row.error())));
  if (!row->has_value()) co_return Loaded{};
  auto identity = open((*row)->static_key_enc);
  if (!identity) co_return std::unexpected(identity.error());
  co_return Loaded{std::pair{std::move(*identity), EndpointSettings{(*row)->desktop_name, (*row)->enabled}}};
}

boost::asio::awaitable<std::expected<SharedIdentity, TunnelError>> IdentityStore::enable() const {
  std::expected<std::optional<db::TunnelEndpointRow>, db::DbError> row;
  row = co_await repo_->get_endpoint();
  if (!row) co_return std::unexpected(TunnelError::storage(std::move(row.error())));
  if (row->has_value()) co_return co_await enable_existing(std::move(**row));

  auto key = StaticKey::generate();
  if (!key) co_return std::unexpected(TunnelError::random_unavailable());
  auto sealed = seal(*key);
  if (!sealed) co_return std::unexpected(sealed.error());
  std::expected<db::TunnelEndpointRow, db::DbError> created;
  std::string no_name;
  created = co_await repo_->create_endpoint(std::move(*sealed), std::move(no_name), true);
  if (created) {
    auto identity = std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(std::move(*key)));
    common::log_event(*logger(), spdlog::level::info, "generated the desktop key for remote control",
                      {{"desktop", identity->id.log()}});
    co_return identity;
  }
  // Another enable may have created the row meanwhile: that key wins, ours
  // is dropped (and wiped).
  key.reset();
  std::expected<std::optional<db::TunnelEndpointRow>, db::DbError> again;
  again = co_await repo_->get_endpoint();
  if (again && again->has_value()) co_return co_await enable_existing(std::move(**again));
  co_return std::unexpected(TunnelError::storage(std::move(created.error())));
}

boost::asio::awaitable<std::expected<SharedIdentity, TunnelError>> IdentityStore::enable_existing(
    db::TunnelEndpointRow row) const {
  auto identity = open(row.static_key_enc);
  if (!identity) co_return std::unexpected(identity.error());
  if (row.enabled) co_return identity;
  std::expected<bool, db::DbError> set;
  set = co_await repo_->set_endpoint_enabled(true);
  if (!set) co_return std::unexpected(TunnelError::storage(std::move(set.error())));
  co_return identity;
}

boost::asio::awaitable<std::expected<void, TunnelError>> IdentityStore::set_desktop_name(
    std::string name) const {
  auto cleaned = clean_name(name);
  if (!cleaned) co_return std::unexpected(TunnelError::invalid_input("the desktop name is too long"));
  std::expected<bool, db::DbError> changed;
  changed = co_await repo_->set_endpoint_name(std::move(*cleaned));
  if (!changed) co_return std::unexpected(TunnelError::storage(std::move(changed.error())));
  if (!*changed) co_return std::unexpected(TunnelError::not_enabled());
  co_return std::expected<void, TunnelError>{};
}

boost::asio::awaitable<std::expected<std::optional<SharedIdentity>, TunnelError>> IdentityStore::reset()
    const {
  auto key = StaticKey::generate();
  if (!key) co_return std::unexpected(TunnelError::random_unavailable());
  auto sealed = seal(*key);
  if (!sealed) co_return std::unexpected(sealed.error());
  std::expected<bool, db::DbError> replaced;
  replaced = co_await repo_->replace_endpoint_key(std::move(*sealed));
  if (!replaced) co_return std::unexpected(TunnelError::storage(std::move(replaced.error())));
  if (!*replaced) co_return std::optional<SharedIdentity>{};
  auto identity = std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(std::move(*key)));
  common::log_event(*logger(), spdlog::level::info, "replaced the desktop key for remote control",
                    {{"desktop", identity->id.log()}});
  co_return std::optional<SharedIdentity>{std::move(identity)};
}

}  // namespace mirbex::tunnel
