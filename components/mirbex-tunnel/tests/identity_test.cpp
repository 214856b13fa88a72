// The identity store on a real database file: the key sealed in the endpoint
// row under the data key, a wrong data key, the rate-limited report of an
// unreadable key, rename and reset.

#include "mirbex/tunnel/identity.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

using testing::run_to_end;

common::DataKey data_key(std::uint8_t b) {
  common::DataKey key{};
  key.fill(b);
  return key;
}

class IdentityStoreTest : public ::testing::Test {
 protected:
  IdentityStore store(std::uint8_t key_byte = 1) {
    return IdentityStore(db_.repo(), data_key(key_byte), [this] { return now_.load(); });
  }
  std::optional<db::TunnelEndpointRow> row() { return run_to_end(db_.repo()->get_endpoint()).value(); }

  testing::TunnelDb db_;
  std::atomic<std::int64_t> now_{1'000'000};
};

TEST_F(IdentityStoreTest, EnableCreatesTheRowOnceAndSealsTheKey) {
  auto s = store();
  EXPECT_FALSE(run_to_end(s.load()).value());
  auto first = run_to_end(s.enable());
  ASSERT_TRUE(first);
  auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->desktop_name, "");
  // Sealed: the stored text opens under the data key to the key's base64url
  // text, and holds neither the key nor its text in clear.
  const std::string key_text = b64u::encode((*first)->key.bytes());
  EXPECT_EQ(stored->static_key_enc.find(key_text), std::string::npos);
  EXPECT_EQ(common::decrypt_string(stored->static_key_enc, data_key(1)).value(), key_text);

  auto second = run_to_end(s.enable());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->id, (*first)->id);
  auto loaded = run_to_end(s.load()).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first->id, (*first)->id);
  EXPECT_TRUE(loaded->second.enabled);
  // A new store (the next start of the process) finds the same desktop.
  EXPECT_EQ(run_to_end(store().load()).value()->first->id, (*first)->id);
}

TEST_F(IdentityStoreTest, EnableTurnsADisabledRowBackOn) {
  auto s = store();
  auto first = run_to_end(s.enable()).value();
  ASSERT_TRUE(run_to_end(db_.repo()->set_endpoint_enabled(false)).value());
  EXPECT_EQ(run_to_end(s.enable()).value()->id, first->id);
  EXPECT_TRUE(row()->enabled);
}

TEST_F(IdentityStoreTest, AWrongDataKeyIsReportedAndNothingIsOverwritten) {
  auto id = run_to_end(store(1).enable()).value()->id;
  const auto sealed = row()->static_key_enc;
  ASSERT_TRUE(run_to_end(db_.repo()->set_endpoint_enabled(false)).value());
  auto wrong = store(2);
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::debug);
  EXPECT_EQ(run_to_end(wrong.load()).error().kind(), TunnelError::Kind::KeyUnreadable);
  // An unreadable key never turns remote control on and is never replaced.
  EXPECT_EQ(run_to_end(wrong.enable()).error().kind(), TunnelError::Kind::KeyUnreadable);
  EXPECT_EQ(row()->static_key_enc, sealed);
  EXPECT_FALSE(row()->enabled);
  EXPECT_EQ(log.count("error the stored desktop key cannot be read; remote control stays off until it can"),
            1);
  EXPECT_EQ(log.count("debug the stored desktop key cannot be read"), 1);
  // A minute after the last report another error line is due.
  now_ += 59'999;
  EXPECT_FALSE(wrong.open(sealed));
  EXPECT_EQ(log.count("error the stored"), 1);
  now_ += 1;
  EXPECT_FALSE(wrong.open(sealed));
  EXPECT_EQ(log.count("error the stored"), 2);
  // The right key still opens it.
  EXPECT_EQ(run_to_end(store(1).load()).value()->first->id, id);
}

TEST_F(IdentityStoreTest, OpenRefusesTextsThatAreNot32BytesOfBase64url) {
  auto s = store();
  const std::vector<std::string> plaintexts = {
      std::string(42, 'A'),
      std::string(44, 'A'),
      std::string(42, 'A') + "B",
      "not base64url at all",
      common::base64::encode(std::string(32, 'k')),
  };
  for (const auto& text : plaintexts) {
    auto sealed = common::encrypt_string(text, data_key(1)).value();
    EXPECT_EQ(s.open(sealed).error().kind(), TunnelError::Kind::KeyUnreadable) << text;
  }
  EXPECT_EQ(s.open("not sealed").error().kind(), TunnelError::Kind::KeyUnreadable);
}

TEST_F(IdentityStoreTest, RenameCleansTheNameAndNeedsTheRow) {
  auto s = store();
  EXPECT_EQ(run_to_end(s.set_desktop_name("Desk")).error().kind(), TunnelError::Kind::NotEnabled);
  ASSERT_TRUE(run_to_end(s.enable()));
  ASSERT_TRUE(run_to_end(s.set_desktop_name("  Work\u200B desk\n ")));
  EXPECT_EQ(row()->desktop_name, "Work desk");
  auto refused = run_to_end(s.set_desktop_name(std::string(65, 'n')));
  EXPECT_EQ(refused.error().display(), "invalid input: the desktop name is too long");
  EXPECT_EQ(row()->desktop_name, "Work desk");
}

TEST_F(IdentityStoreTest, ResetReplacesTheKeyOnlyWhenThereIsARow) {
  auto s = store();
  EXPECT_FALSE(run_to_end(s.reset()).value());
  EXPECT_FALSE(row());
  auto first = run_to_end(s.enable()).value();
  auto replaced = run_to_end(s.reset()).value();
  ASSERT_TRUE(replaced);
  EXPECT_NE((*replaced)->id, first->id);
  EXPECT_EQ(run_to_end(s.load()).value()->first->id, (*replaced)->id);
  // The old identity stays usable for whoever holds it.
  EXPECT_EQ(first->id, desktop_id_of(first->public_key));
}

}  // namespace
}  // namespace mirbex::tunnel
