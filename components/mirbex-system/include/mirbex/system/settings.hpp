#pragma once
// The server-wide settings: the interface language and four switches, kept
// in the one row of `system_settings`.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "mirbex/api_types/system.hpp"
#include "mirbex/db/repository/settings.hpp"
#include "mirbex/system/error.hpp"

namespace mirbex::system {

using api_types::system::SystemSettingsResponse;
using api_types::system::UpdateSettingsRequest;

namespace settings {

// One of the 19 supported codes, exactly (case-sensitive, untrimmed); else
// BadRequest "Unsupported language code: '{code}'".
SystemResult<> validate_language(std::string_view code);

}  // namespace settings

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<const db::ISettingsRepository> repository)
      : repository_(std::move(repository)) {}

  // The stored settings, or the defaults ("en-US", notifications on, the
  // other switches off) while none are stored; Internal "Failed to get
  // settings: {}" on a database failure.
  boost::asio::awaitable<SystemResult<SystemSettingsResponse>> get_settings() const;
  // Checks the language first (nothing is read or written for a bad one),
  // then reads, merges and writes the row in one transaction, so that two
  // updates at once never lose each other's fields; the stored record.
  // Internal "Failed to update settings: {}" on a database failure.
  boost::asio::awaitable<SystemResult<SystemSettingsResponse>> update_settings(
      UpdateSettingsRequest request) const;

 private:
  std::shared_ptr<const db::ISettingsRepository> repository_;
};

}  // namespace mirbex::system
