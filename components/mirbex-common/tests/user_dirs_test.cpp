// The user's XDG folders and the SHA-256 and HMAC-SHA-256 digests, each
// looked up or computed in one place for the whole tree.

#include "mirbex/common/user_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mirbex/common/digest.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::common {
namespace {

using testing::ScopedEnv;

TEST(UserDirs, AbsoluteVariablesWinElseTheHomeFolderElseNone) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_CACHE_HOME", "/var/cache/u");
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CONFIG_HOME", "");
  env.set("XDG_STATE_HOME", "/var/state/u");
  EXPECT_EQ(user_dirs::home(), "/home/u");
  EXPECT_EQ(user_dirs::cache_home(), "/var/cache/u");
  EXPECT_EQ(user_dirs::data_home(), "/home/u/.local/share");
  EXPECT_EQ(user_dirs::config_home(), "/home/u/.config");
  EXPECT_EQ(user_dirs::config_home(std::filesystem::path("/other")), "/other/.config");
  EXPECT_EQ(user_dirs::state_home(), "/var/state/u");
  env.set("XDG_STATE_HOME", "state");
  EXPECT_EQ(user_dirs::state_home(std::filesystem::path("/other")), "/other/.local/state");

  EXPECT_EQ(user_dirs::data_home(std::nullopt), std::nullopt);
  EXPECT_EQ(user_dirs::cache_home(std::nullopt), "/var/cache/u");
}

// The process user's home folder as the password database gives it.
std::optional<std::filesystem::path> password_database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(entry->pw_dir);
}

// An empty or missing HOME never gives a folder under "/" (".local/bin"
// below an empty text): the password database names the home instead.
TEST(UserDirs, AnEmptyOrMissingHomeFallsBackToThePasswordDatabase) {
  const auto expected = password_database_home();
  ASSERT_TRUE(expected) << "the test user has no home folder in the password database";
  ScopedEnv env;
  env.set("XDG_DATA_HOME", std::nullopt);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    env.set("HOME", value);
    EXPECT_EQ(user_dirs::home(), expected);
    EXPECT_EQ(user_dirs::data_home(), *expected / ".local" / "share");
  }
  // Neither: no home and no folder below one.
  env.hide_home();
  EXPECT_EQ(user_dirs::home(), std::nullopt);
  EXPECT_EQ(user_dirs::data_home(), std::nullopt);
}

TEST(Digest, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
}

// Known answers (RFC 4231 and the empty key), each computed after another key
// was used on the same thread and again on a fresh thread: the digest
// contexts and their last key are kept per thread, so no call may see the key
// of the last one, and a call under the last key must start afresh from it.
TEST(Digest, HmacSha256KnownAnswersWhateverKeyCameBefore) {
  struct Case {
    std::string key;
    std::string data;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      // The same key again with other data, then a key of the same length that differs in one byte.
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Jefe", "Hi There", "6bfb115ca30df3be0dfdffe79a51cbee88186db55acc287af148d7ff6220f92e"},
      {"Jefd", "what do ya want for nothing?",
       "f8d53118ce0680a281eda49c53a20bf1332f9440d35b08e3545dfb8877dde5a6"},
  };
  auto check_all = [&cases](const char* where) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[round == 0 ? i : cases.size() - 1 - i];
        EXPECT_EQ(text::hex_encode(hmac_sha256(c.key, c.data)), c.hex)
            << where << " key size " << c.key.size();
      }
    }
  };
  check_all("this thread");
  std::thread other([&] { check_all("another thread"); });
  other.join();
}

}  // namespace
}  // namespace mirbex::common
