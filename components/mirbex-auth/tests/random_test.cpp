// CSRF tokens: their shape, no repeats across many batches of the random
// source, and none shared between a process and a child it forks.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mirbex/auth/extract.hpp"

namespace random_test {

using mirbex::auth::generate_csrf_token;

TEST(CsrfTokenTest, SixtyFourHexDigitsAndNoRepeatsAcrossBatches) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {  // about 60 batches of the per-thread source
    const auto token = generate_csrf_token();
    ASSERT_EQ(token.size(), 64U);
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    ASSERT_TRUE(seen.insert(token).second) << "repeated: " << token;
  }
}

// The cookie a reply sets: its text for a plain and an HTTPS server.
TEST(CsrfTokenTest, TheCookieCarriesTheTokenAndTheServersAttributes) {
  struct Case {
    const char* https;
    std::string cookie;
  };
  const std::string token(64, 'a');
  for (const Case& c :
       {Case{nullptr, "mirbex-csrf-token=" + token + "; Path=/; SameSite=Lax; Max-Age=2592000"},
        Case{"TRUE", "mirbex-csrf-token=" + token + "; Path=/; SameSite=Strict; Secure; Max-Age=2592000"}}) {
    SCOPED_TRACE(c.https ? c.https : "plain");
    const auto config = mirbex::auth::CookieConfig::from_value(
        c.https ? std::optional<std::string_view>(c.https) : std::nullopt);
    EXPECT_EQ(config.build_csrf_cookie(token), c.cookie);
  }
}

// The parent's batch is half used when it forks: the child must not hand
// out what the parent hands out next.
TEST(CsrfTokenTest, AForkedChildDrawsOtherBytesThanItsParent) {
  (void)generate_csrf_token();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto token = generate_csrf_token();
    const bool written = ::write(fds[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const auto parent_token = generate_csrf_token();
  std::string child_token(64, '\0');
  std::size_t got = 0;
  while (got < child_token.size()) {
    const auto n = ::read(fds[0], child_token.data() + got, child_token.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 64U);
  EXPECT_NE(child_token, parent_token);
}

}  // namespace random_test
