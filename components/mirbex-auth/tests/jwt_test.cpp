#include "mirbex/auth/jwt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"

namespace jwt_test {

using mirbex::auth::AuthError;
using mirbex::auth::JwtService;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string claims(std::int64_t exp, std::string_view iss = "mirbex",
                   std::string_view aud = R"("mirbex-webui")") {
  return fmt::format(R"({{"user_id":"u1","username":"alice","iat":{},"exp":{},"iss":"{}","aud":{}}})",
                     exp - 86400, exp, iss, aud);
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

TEST(JwtServiceTest, SignedTokenVerifiesWithClaimsInOrder) {
  JwtService service("secret");
  auto token = service.sign("u1", "alice");
  ASSERT_TRUE(token);
  auto payload = service.verify(*token);
  ASSERT_TRUE(payload) << payload.error().display();
  EXPECT_EQ(payload->user_id, "u1");
  EXPECT_EQ(payload->exp - payload->iat, 86400U);
  auto middle = token->substr(token->find('.') + 1);
  middle = middle.substr(0, middle.find('.'));
  auto text = mirbex::common::base64::decode_url_unpadded(middle);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"user_id":"u1","username":"alice","iat":)"));
  const std::string tail = R"(,"iss":"mirbex","aud":"mirbex-webui","jti":")";
  const auto at = text->find(tail);
  ASSERT_NE(at, std::string::npos) << *text;
  const auto jti = text->substr(at + tail.size());
  EXPECT_EQ(jti.size(), 32U + 2U) << *text;  // the id, its closing quote and brace
  EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), 32U) << *text;
  EXPECT_TRUE(jti.ends_with(R"("})")) << *text;
}

std::uint64_t issued_at(JwtService& service, const std::string& token) { return service.verify(token)->iat; }

// Revocation goes by the token's hash: two sessions of one user opened in the
// same second must not share a token, or logging one out ends the other.
TEST(JwtServiceTest, TokensOfOneUserInOneSecondDifferAndAreRevokedApart) {
  JwtService service("secret");
  std::string first;
  std::string second;
  do {
    first = *service.sign("u1", "alice");
    second = *service.sign("u1", "alice");
  } while (issued_at(service, first) != issued_at(service, second));
  EXPECT_NE(first, second);
  service.blacklist_token(first);
  EXPECT_EQ(service.verify(first).error().kind(), AuthError::Kind::TokenBlacklisted);
  EXPECT_TRUE(service.verify(second));
  // A token signed right after the revocation is a new one.
  EXPECT_TRUE(service.verify(*service.sign("u1", "alice")));
}

TEST(JwtServiceTest, ExpiryHasSixtySecondsOfLeeway) {
  JwtService service("secret");
  EXPECT_TRUE(service.verify(service.sign_raw(kHeader, claims(now_s() - 59))));
  auto expired = service.verify(service.sign_raw(kHeader, claims(now_s() - 62)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), AuthError::Kind::TokenExpired);
  EXPECT_EQ(expired.error().to_api_error().public_message(), "Token expired");
}

TEST(JwtServiceTest, RefusesForeignAndMalformedTokens) {
  JwtService service("secret");
  JwtService other("other");
  const auto exp = now_s() + 3600;
  EXPECT_TRUE(service.verify(service.sign_raw(kHeader, claims(exp, "zaredo"))));
  const std::vector<std::string> refused = {
      service.sign_raw(kHeader, claims(exp, "someone")),
      service.sign_raw(R"({"alg":"HS384","typ":"JWT"})", claims(exp)),
      service.sign_raw(R"({"alg":"none"})", claims(exp)),
      service.sign_raw(kHeader, claims(exp, "mirbex", R"(["mirbex-webui"])")),
      service.sign_raw(kHeader,
                       R"({"user_id":"u1","iat":1,"exp":99999999999,"iss":"mirbex","aud":"mirbex-webui"})"),
      service.sign_raw(
          kHeader,
          R"({"user_id":"u1","user_id":"u2","username":"a","iat":1,"exp":99999999999,"iss":"mirbex","aud":"mirbex-webui"})"),
      service.sign_raw(
          kHeader,
          R"({"user_id":"u1","username":"a","iat":-1,"exp":99999999999,"iss":"mirbex","aud":"mirbex-webui"})"),
      *other.sign("u1", "alice"),
      "not-a-token",
      "a.b.c",
  };
  for (const auto& token : refused) {
    auto result = service.verify(token);
    ASSERT_FALSE(result) << token;
    EXPECT_EQ(result.error().kind(), AuthError::Kind::InvalidToken) << token;
    EXPECT_TRUE(result.error().message().starts_with("JWT verification failed: "))
        << result.error().message();
  }
  // A flipped signature byte.
  auto token = *service.sign("u1", "alice");
  token.back() = token.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(service.verify(token));
}

TEST(JwtServiceTest, RevokedTokenIsReportedAsRevokedFirst) {
  JwtService service("secret");
  const auto expired = service.sign_raw(kHeader, claims(now_s() - 3600));
  service.blacklist_token(expired);
  auto result = service.verify(expired);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AuthError::Kind::TokenBlacklisted);
  EXPECT_EQ(result.error().to_api_error().public_message(), "Token has been revoked");

  service.blacklist_token("garbage");
  auto expiry = service.revoked_expiry("garbage");
  ASSERT_TRUE(expiry);
  EXPECT_NEAR(static_cast<double>(*expiry), static_cast<double>(now_s() + 86400), 5.0);
}

TEST(JwtServiceTest, RotationInvalidatesEarlierTokensAndEmptiesTheList) {
  JwtService service("secret");
  auto before = *service.sign("u1", "alice");
  service.blacklist_token(*service.sign("u2", "bob"));
  auto fresh = service.rotate_secret();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 88U);
  EXPECT_EQ(service.revoked_count(), 0U);
  auto old = service.verify(before);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), AuthError::Kind::InvalidToken);
  EXPECT_TRUE(service.verify(*service.sign("u1", "alice")));
}

TEST(JwtServiceTest, RevocationSurvivesARestartWithTheRevocationFile) {
  mirbex::common::testing::TempDir dir;
  const auto file = dir.path / "revoked";
  std::string token;
  {
    JwtService service("secret", file);
    token = *service.sign("u1", "alice");
    service.blacklist_token(token);
  }
  JwtService restarted("secret", file);
  auto result = restarted.verify(token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AuthError::Kind::TokenBlacklisted);
  // Without the file (the old behaviour) the token would verify again.
  JwtService memory_only("secret");
  EXPECT_TRUE(memory_only.verify(token));
}

// The secret given at start (JWT_SECRET) may be the one a rotation replaced:
// the tokens that rotation ended stay refused under it, and new ones verify.
TEST(JwtServiceTest, ARotationOutlastsARestartWithTheEarlierSecret) {
  mirbex::common::testing::TempDir dir;
  const auto file = dir.path / "revoked";
  std::string ended;
  std::string after;
  {
    JwtService service("env-secret", file);
    ended = *service.sign("u1", "alice");
    service.blacklist_token(*service.sign("u2", "bob"));
    ASSERT_TRUE(service.rotate_secret());
    after = *service.sign("u1", "alice");  // within the rotation's second, too
    EXPECT_TRUE(service.verify(after));
  }
  for (int start = 0; start < 2; ++start) {  // the mark is kept when the file is loaded
    JwtService restarted("env-secret", file);
    auto result = restarted.verify(ended);
    ASSERT_FALSE(result) << start;
    EXPECT_EQ(result.error().kind(), AuthError::Kind::TokenBlacklisted);
    auto fresh = restarted.sign("u1", "alice");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(restarted.verify(*fresh)) << start;
  }
  // A token of the rotated secret is not this secret's.
  EXPECT_FALSE(JwtService("env-secret", file).verify(after));
}

TEST(JwtServiceTest, ARotationThatCannotBeRecordedChangesNothing) {
  mirbex::common::testing::TempDir dir;
  JwtService service("secret", dir.path / "missing-folder" / "revoked");
  const auto token = *service.sign("u1", "alice");
  EXPECT_FALSE(service.rotate_secret());
  EXPECT_TRUE(service.verify(token));
}

TEST(JwtServiceTest, ExpiredRevocationsAreDroppedWhenLoaded) {
  mirbex::common::testing::TempDir dir;
  const auto file = dir.path / "revoked";
  {
    std::ofstream out(file);
    out << std::string(64, 'a') << " 1000\n" << std::string(64, 'b') << " " << now_s() + 100 << "\n";
  }
  JwtService service("secret", file);
  EXPECT_EQ(service.revoked_count(), 1U);
}

// A start whose list has nothing to drop writes nothing (no temporary file,
// no folder sync): the file keeps its inode and bytes, and a missing one is
// not made. A list with something to drop, or written in another form, is
// written again as the service keeps it.
TEST(JwtServiceTest, LoadingRewritesTheListOnlyWhenItChanges) {
  const std::string live = std::string(64, 'b') + " " + std::to_string(now_s() + 100) + "\n";
  const std::string mark = "rotated 1000\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: still no file
    bool rewritten;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, false},
      {"empty", "", "", false},
      {"live entry and mark", live + mark, live + mark, false},
      {"expired entry", std::string(64, 'a') + " 1000\n" + live, live, true},
      {"entry after the mark", mark + live, live + mark, true},
      {"extra spaces", std::string(64, 'b') + "  " + std::to_string(now_s() + 100) + "\n", live, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirbex::common::testing::TempDir dir;
    const auto file = dir.path / "revoked";
    if (c.before) {
      std::ofstream(file, std::ios::binary) << *c.before;
      std::filesystem::permissions(file,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    struct stat before {};
    if (c.before) {
      ASSERT_EQ(::stat(file.c_str(), &before), 0);
    }
    auto service = JwtService::with_revocation_file("secret", file);
    ASSERT_TRUE(service) << service.error();
    if (!c.after) {
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.after);
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), c.after ? 1 : 0);
  }
}

// The revocation file is private and its links are never followed: a link
// planted under the temporary name a rewrite once used is left alone by
// loading, revoking and rotating; a link under the file's own name is
// refused when the file must be read, naming it, and nothing is written
// through it.
TEST(JwtServiceTest, TheRevocationFileIsPrivateAndNeverALink) {
  mirbex::common::testing::TempDir dir;
  const auto file = dir.path / "revoked";
  const auto victim = dir.path / "victim";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, dir.path / "revoked.tmp");
  {
    auto service = JwtService::with_revocation_file("secret", file);
    ASSERT_TRUE(service) << service.error();
    (*service)->blacklist_token(*(*service)->sign("u1", "alice"));
    ASSERT_TRUE((*service)->rotate_secret());
    (*service)->blacklist_token("not a token");
  }
  EXPECT_EQ(read(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "revoked.tmp"));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::filesystem::remove(file);
  std::filesystem::create_symlink(victim, file);
  auto refused = JwtService::with_revocation_file("secret", file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the revoked session list cannot be read: " + file.string() +
                                 ": it is a symbolic link; the backend never opens a file of its data folder "
                                 "through a link");
  // A service that goes on without the file's entries never writes through it.
  JwtService lenient("secret", file);
  lenient.blacklist_token(*lenient.sign("u1", "alice"));
  EXPECT_EQ(read(victim), "precious");
  ASSERT_TRUE(lenient.rotate_secret());  // the link is replaced by the file, never written through
  EXPECT_EQ(read(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(file));
}

// A thread keeps the last token it verified, so that a session's next
// request is not checked from scratch; what a token kept there may still be
// refused for must be refused all the same.
TEST(JwtServiceTest, ATokenVerifiedBeforeIsStillRefusedOnceRevokedRotatedOrTouched) {
  JwtService service("secret");
  const auto token = *service.sign("u1", "alice");
  auto first = service.verify(token);
  ASSERT_TRUE(first);
  auto again = service.verify(token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user_id, "u1");
  EXPECT_EQ(again->username, "alice");
  EXPECT_EQ(again->exp, first->exp);
  EXPECT_EQ(again->iat, first->iat);

  // One byte changed anywhere, the length kept: the kept token does not
  // stand for it, and it is then checked as any other (and refused).
  for (const std::size_t at : {std::size_t{0}, token.size() / 2, token.size() - 1}) {
    std::string touched = token;
    touched[at] = touched[at] == 'A' ? 'B' : 'A';
    auto refused = service.verify(touched);
    ASSERT_FALSE(refused) << at;
    EXPECT_EQ(refused.error().kind(), AuthError::Kind::InvalidToken) << at;
    EXPECT_TRUE(service.verify(token)) << at;
  }

  service.blacklist_token(token);
  auto revoked = service.verify(token);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind(), AuthError::Kind::TokenBlacklisted);

  const auto other = *service.sign("u1", "alice");
  ASSERT_TRUE(service.verify(other));
  ASSERT_TRUE(service.rotate_secret());
  auto rotated = service.verify(other);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind(), AuthError::Kind::InvalidToken);
}

// What one service verified is no answer for another: a token signed under
// one secret stays refused by a service of another on the same thread, and
// a service of the same secret checks it itself.
TEST(JwtServiceTest, ATokenVerifiedByOneServiceIsCheckedByAnotherItself) {
  JwtService first("secret-one");
  const auto token = *first.sign("u1", "alice");
  ASSERT_TRUE(first.verify(token));
  {
    JwtService other("secret-two");
    auto refused = other.verify(token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AuthError::Kind::InvalidToken);
  }
  JwtService same("secret-one");
  ASSERT_TRUE(first.verify(token));
  auto accepted = same.verify(token);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->user_id, "u1");
  same.blacklist_token(token);
  EXPECT_FALSE(same.verify(token));
  EXPECT_TRUE(first.verify(token));
}

// A token past its expiry is refused as expired each time it comes, also
// right after another was kept; the kept one still holds after it.
TEST(JwtServiceTest, AnExpiredTokenIsNeverTakenForTheKeptOne) {
  JwtService service("secret");
  const auto held = service.sign_raw(kHeader, claims(now_s() - 30));
  ASSERT_TRUE(service.verify(held));
  ASSERT_TRUE(service.verify(held));
  const auto past = service.sign_raw(kHeader, claims(now_s() - 3600));
  for (int i = 0; i < 2; ++i) {
    auto refused = service.verify(past);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AuthError::Kind::TokenExpired);
  }
  EXPECT_TRUE(service.verify(held));
}

TEST(ResolveJwtSecretTest, EnvironmentThenStoredThenGenerated) {
  using mirbex::auth::resolve_jwt_secret;
  auto env = resolve_jwt_secret("from-env", "stored");
  EXPECT_EQ(env.secret, "from-env");
  EXPECT_FALSE(env.generated);
  EXPECT_EQ(resolve_jwt_secret(std::nullopt, "stored").secret, "stored");
  auto generated = resolve_jwt_secret(std::nullopt, "");
  EXPECT_TRUE(generated.generated);
  EXPECT_EQ(generated.secret.size(), 88U);
  EXPECT_TRUE(generated.secret.ends_with("=="));
  // An empty environment value would sign with an empty key: it counts as absent.
  EXPECT_TRUE(resolve_jwt_secret("", std::nullopt).generated);
}

// A secret made at a start is written beside the serving: until its write is
// done nothing is signed and no rotation is made; a signing road that waits
// for the write (held open here) goes on once it is done, and a failed write
// leaves every signing refused with the write's error, never done later.
struct SecretWriteRow {
  const char* name;
  bool write_fails;
};

boost::asio::awaitable<void> sign_once_saved(std::shared_ptr<JwtService> service,
                                             std::shared_ptr<std::optional<std::string>> signed_token,
                                             std::shared_ptr<std::optional<std::string>> refusal) {
  auto saved = co_await service->secret_saved();
  if (!saved) {
    *refusal = saved.error().display();
    co_return;
  }
  auto token = service->sign("u1", "alice");
  if (token) *signed_token = *token;
}

class JwtSecretWrite : public ::testing::TestWithParam<SecretWriteRow> {};

TEST_P(JwtSecretWrite, SigningWaitsForTheSecretsWriteAndAFailedWriteIsNeverTakenForDone) {
  const auto row = GetParam();
  const mirbex::common::testing::TempDir tmp("jwt-secret-write");
  auto saved = std::make_shared<mirbex::common::async::DurableWrite>();
  auto service = JwtService::with_revocation_file("fresh-secret", tmp.path / "revoked-sessions", saved);
  ASSERT_TRUE(service.has_value()) << service.error();
  // Before the write ends: no token, no rotation.
  auto early = (*service)->sign("u1", "alice");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), AuthError::Kind::SecretUnsaved);
  auto rotated = (*service)->rotate_secret();
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().kind(), AuthError::Kind::SecretUnsaved);

  mirbex::common::async::Runtime rt{2};
  auto signed_token = std::make_shared<std::optional<std::string>>();
  auto refusal = std::make_shared<std::optional<std::string>>();
  auto signing = mirbex::common::async::spawn(rt.executor(), sign_once_saved(*service, signed_token, refusal),
                                              "sign-once-saved");
  ASSERT_TRUE(mirbex::common::testing::wait_until([&] { return saved->waiting() == 1; }));
  EXPECT_EQ(signing.outcome(), mirbex::common::async::TaskOutcome::Running);
  if (row.write_fails) {
    saved->fail("Failed to persist JWT secret: database or disk is full");
  } else {
    saved->succeed();
  }
  // A second settle changes nothing.
  saved->succeed();
  rt.block_on(signing.join());
  auto later = (*service)->sign("u1", "alice");
  if (row.write_fails) {
    EXPECT_FALSE(signed_token->has_value());
    ASSERT_TRUE(refusal->has_value());
    EXPECT_EQ(**refusal,
              "The session signing secret is not saved: Failed to persist JWT secret: database or disk is "
              "full");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), **refusal);
    EXPECT_FALSE((*service)->rotate_secret().has_value());
  } else {
    EXPECT_FALSE(refusal->has_value()) << **refusal;
    ASSERT_TRUE(signed_token->has_value());
    EXPECT_TRUE((*service)->verify(**signed_token).has_value());
    EXPECT_TRUE(later.has_value());
    EXPECT_TRUE((*service)->rotate_secret().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, JwtSecretWrite,
                         ::testing::Values(SecretWriteRow{"Done", false}, SecretWriteRow{"Failed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace jwt_test
