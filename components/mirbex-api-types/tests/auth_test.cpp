/*
 * Checks how login, password and token requests are read, and how the auth replies are written.
 * Secrets in requests come back masked, so the table alone cannot show that the real value was
 * kept; a separate read with `reveal()` does that. Replies carry their tokens and the generated
 * password in full.
 */
#include "mirbex/api_types/auth.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::auth {
namespace {

using namespace testing;

TEST(AuthRequests, Read) {
  // A mask shows the last four characters of a longer secret, so "correct horse" becomes
  // `***orse`. The two-character "pw" becomes a bare `***`, since a tail would give all of it
  // away, and an empty password stays empty. Unknown keys are skipped and names are
  // case-sensitive, so `Username` counts as unknown and `username` as missing. A repeated key is
  // refused as soon as its name has been read: column 37 is the end of the second `new_username`,
  // before its value.
  const ReadCase cases[] = {
      // Passwords and tokens read in the clear and are written back only as masks.
      text_case<LoginRequest>(R"({"username":"admin","password":"correct horse","extra":1})",
                              R"({"username":"admin","password":"***orse"})"),
      text_case<LoginRequest>(R"({"username":"admin"})",
                              "error: missing field `password` at line 1 column 20"),
      text_case<LoginRequest>(R"({"Username":"admin","password":"p"})",
                              "error: missing field `username` at line 1 column 35"),
      text_case<LoginRequest>(R"(["admin","pw"])", R"({"username":"admin","password":"***"})"),
      text_case<LoginRequest>(
          R"(["admin"])",
          "error: invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 9"),
      text_case<LoginRequest>(
          R"(["admin","pw","x"])",
          "error: invalid length 3, expected fewer elements in array at line 1 column 18"),
      text_case<LoginRequest>(R"({"username":"","password":""})", R"({"username":"","password":""})"),
      text_case<LoginRequest>(
          R"("admin")",
          "error: invalid type: string \"admin\", expected struct LoginRequest at line 1 column 7"),
      text_case<QrLoginRequest>(R"({"qr_token":"0123456789abcdef"})", R"({"qr_token":"***cdef"})"),
      text_case<RefreshTokenRequest>(R"({"token":null})",
                                     "error: invalid type: null, expected a string at line 1 column 13"),
      text_case<ChangePasswordRequest>(R"(["old-password","new-password"])",
                                       R"({"current_password":"***word","new_password":"***word"})"),
      text_case<WebuiChangePasswordRequest>(R"({"current_password":"x","new_password":"abcdefgh"})",
                                            R"({"new_password":"***efgh"})"),
      text_case<WebuiChangeUsernameRequest>(R"({"new_username":"root","new_username":"x"})",
                                            "error: duplicate field `new_username` at line 1 column 37"),
  };
  check_reads(cases);

  const auto login =
      common::record::read_text<LoginRequest>(R"({"username":"admin","password":"correct horse"})");
  // Stops the test when the read failed, so that the next line does not reach into a result
  // without a value.
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->password.reveal(), "correct horse");
}

TEST(AuthReplies, Written) {
  // `make` supplies the success flag and the message; the caller gives just the user and the
  // token.
  const LoginResponse login = LoginResponse::make(PublicUser{"u1", "admin"}, "eyJ.token");
  EXPECT_EQ(as_text(login),
            R"({"success":true,"message":"Login successful","user":{"id":"u1","username":"admin"},)"
            R"("token":"eyJ.token"})");
  EXPECT_EQ(as_text(AuthStatusResponse{true, false, 1, true}),
            R"({"success":true,"needs_setup":false,"user_count":1,"is_authenticated":true})");
  EXPECT_EQ(as_text(UserInfoResponse{true, {"u1", "admin"}}),
            R"({"success":true,"user":{"id":"u1","username":"admin"}})");
  EXPECT_EQ(as_text(RefreshResponse{true, "t2"}), R"({"success":true,"token":"t2"})");
  // 2592000000 is above 2147483647, so this row would break if the field were narrowed to a signed
  // 32-bit integer.
  EXPECT_EQ(as_text(WsTokenResponse{true, "ws", 2592000000}),
            R"({"success":true,"ws_token":"ws","expires_in":2592000000})");
  EXPECT_EQ(as_text(WebuiChangeUsernameResponse{"root"}), R"({"username":"root"})");
  EXPECT_EQ(as_text(WebuiResetPasswordResponse{"Gen3rated!Pass"}), R"({"new_password":"Gen3rated!Pass"})");
  // The expiry is signed, and a negative value is written as it stands.
  EXPECT_EQ(as_text(WebuiGenerateQrTokenResponse{"qr", -1}), R"({"token":"qr","expires_at_ms":-1})");
}

}  // namespace
}  // namespace mirbex::api_types::auth
