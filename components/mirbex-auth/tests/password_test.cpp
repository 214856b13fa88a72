/*
 * Exercises password hashing, its timed variant, the generator and the input rules by calling them
 * directly, with no server. Hash tests compare a whole result with `true` or `false`, so an error
 * there fails as well as a wrong answer. The rule tests run a table of inputs in which an empty
 * refusal means the input must pass.
 */
#include "mirbex/auth/password.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/error.hpp"

namespace password_test {

namespace pw = mirbex::auth::password;
namespace validation = mirbex::auth::validation;
using mirbex::auth::AuthError;

TEST(PasswordTest, HashVerifiesAndOnlyFirst72BytesCount) {
  // The base fills all 72 bytes that bcrypt reads, so "first" and "second" fall outside the hash.
  // The 71-byte password below shows that the last of the 72 still counts.
  const std::string base(72, 'x');
  auto hash = pw::hash_password(base + "first");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 60U);
  EXPECT_TRUE(hash->starts_with("$2b$12$"));
  EXPECT_EQ(pw::verify_password(base + "second", *hash), true);
  EXPECT_EQ(pw::verify_password(std::string(71, 'x'), *hash), false);
}

TEST(PasswordTest, MalformedHashIsAnErrorAndNulBytesNeverMatch) {
  auto bad = pw::verify_password("pw", "not-a-hash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AuthError::Kind::PasswordHash);
  EXPECT_EQ(bad.error().to_api_error().public_message(), "Internal server error.");
  // A password cut at a NUL byte would otherwise match the text before it.
  auto hash = pw::hash_password("abcdefgh");
  ASSERT_TRUE(hash);
  // The explicit length 12 (8 letters, the NUL, 3 more) keeps the tail; built from the bare
  // literal, the string would stop at the NUL.
  EXPECT_EQ(pw::verify_password(std::string("abcdefgh\0zzz", 12), *hash), false);
}

TEST(PasswordTest, TimedCheckTakesAtLeastItsFloor) {
  mirbex::common::async::Runtime rt{1};
  const auto start = std::chrono::steady_clock::now();
  // The floor has to hold on the error path too, where there is no hash to compute.
  auto result = rt.block_on(pw::verify_password_timed("pw", "not-a-hash"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, pw::kVerifyFloor);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AuthError::Kind::PasswordHash);
  EXPECT_EQ(rt.block_on(pw::verify_password_timed("x", pw::dummy_hash())), false);
}

TEST(PasswordTest, StrongPasswordsHaveEveryClass) {
  // Lengths below four are raised to four, one character for each class.
  for (std::size_t length : {0U, 3U, 4U}) EXPECT_EQ(pw::generate_strong_password(length).size(), 4U);
  for (int i = 0; i < 50; ++i) {
    const auto password = pw::generate_strong_password(16);
    ASSERT_EQ(password.size(), 16U);
    EXPECT_NE(password.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(password.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(password.find_first_of("0123456789"), std::string::npos);
    EXPECT_NE(password.find_first_of("!@#$%^&*"), std::string::npos);
  }
}

struct RuleCase {
  std::string input;
  std::string refusal;  // empty: accepted
};

TEST(ValidationTest, PasswordRules) {
  // Both limits are inclusive: 8 and 128 pass. The common list ignores case but matches whole
  // passwords, so "password1" passes. Length counts bytes: four euro signs make 12.
  const std::vector<RuleCase> cases = {
      {"1234567", "Password must be at least 8 characters"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "Password must not exceed 128 characters"},
      {"Password", "Password is too common"},
      {"QWERTYUI", "Password is too common"},
      {"qwertyuiop", ""},
      {"password1", ""},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", ""},
  };
  for (const auto& c : cases) {
    auto result = validation::validate_password(c.input);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.input;
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error().message(), c.refusal);
      EXPECT_EQ(result.error().to_api_error().public_message(), c.refusal);
    }
  }
}

TEST(ValidationTest, UsernameRules) {
  // The split literal keeps "ce" out of the hex escape, since both letters are hex digits.
  const std::vector<RuleCase> cases = {
      {"ab", "Username must be at least 3 characters"},
      {"a-b", ""},
      {std::string(33, 'a'), "Username must not exceed 32 characters"},
      {"_alice", "Username must not start or end with a hyphen or underscore"},
      {"alice-", "Username must not start or end with a hyphen or underscore"},
      {"al\xc3\xa9"
       "ce",
       "Username may only contain letters, digits, underscores, and hyphens"},
      {"al ice", "Username may only contain letters, digits, underscores, and hyphens"},
  };
  for (const auto& c : cases) {
    auto result = validation::validate_username(c.input);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.input;
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error().message(), c.refusal);
    }
  }
}

}  // namespace password_test
