/*
 * Gives each test its own temporary database file, with repositories over it and services over the
 * repositories. SetUp builds them in that order, and TearDown closes the database. One data key is
 * shared by the repositories and the provider service, which lets a test decrypt a stored provider
 * key and compare it with what went in.
 */
#pragma once
// The system services over a real, migrated database file of the test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_client_preference.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_settings.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/system/client_pref.hpp"
#include "mirbex/system/provider.hpp"
#include "mirbex/system/settings.hpp"

namespace mirbex::system::testing {

using common::testing::run_to_end;

// Repeats one byte over the whole key, so the same fill gives the same key and different fills
// give different ones.
inline common::DataKey key_of(std::uint8_t fill) {
  common::DataKey key;
  key.fill(fill);
  return key;
}

class SystemServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_staged(dir_.path / "mirbex-backend.db");
    // A failure here leaves the optionals empty and skips the test body, but TearDown still runs,
    // hence its check of db_.
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    providers_ = std::make_shared<db::SqliteProviderRepository>(*db_, key_);
    preferences_ = std::make_shared<db::SqliteClientPreferenceRepository>(*db_, key_);
    provider_service_.emplace(providers_, key_);
    pref_service_.emplace(preferences_);
    settings_service_.emplace(std::make_shared<db::SqliteSettingsRepository>(*db_));
  }
  void TearDown() override {
    if (db_) db_->close();
  }

  // A provider stored through the service; its id.
  std::string create(CreateProviderRequest request) {
    auto created = run_to_end(provider_service_->create(std::move(request)));
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    // The check above does not end the test, so a failed create hands back an empty id.
    return created ? created->id : std::string();
  }
  static CreateProviderRequest openai(std::string key, std::string base_url = "https://api.example.test/v1") {
    CreateProviderRequest request;
    request.platform = "openai";
    request.name = "Example";
    request.base_url = std::move(base_url);
    request.api_key = api_types::SecretText(std::move(key));
    request.models = {"gpt-test"};
    return request;
  }
  // The stored key of a provider, opened.
  std::string stored_key(const std::string& id) {
    auto row = run_to_end(providers_->find_by_id(id));
    // A failed lookup and a missing row read the same; the markers make a failed comparison tell
    // its cause.
    if (!row || !*row) return "<no row>";
    auto key = common::decrypt_string((*row)->api_key_encrypted, key_);
    return key ? *key : "<unreadable>";
  }

  // First member, so destroyed last, after the database and the services that use it.
  common::testing::TempDir dir_{"mirbex-system"};
  common::DataKey key_ = key_of(7);
  std::optional<db::Database> db_;
  std::shared_ptr<db::SqliteProviderRepository> providers_;
  std::shared_ptr<db::SqliteClientPreferenceRepository> preferences_;
  std::optional<ProviderService> provider_service_;
  std::optional<ClientPrefService> pref_service_;
  std::optional<SettingsService> settings_service_;
};

}  // namespace mirbex::system::testing
