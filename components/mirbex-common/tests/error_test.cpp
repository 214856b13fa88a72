#include "mirbex/common/error.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "mirbex/common/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using mirbex::Json;
using mirbex::common::ApiError;
using mirbex::common::ChainedError;
using mirbex::common::ErrorChain;
using mirbex::common::JsonRejection;
using mirbex::common::WorkspacePathValidationError;
using ApiKind = ApiError::Kind;

namespace {

struct VariantCase {
  ApiError error;
  ApiKind kind;
  int status;
  const char* code;
  const char* display;
  const char* body;
};

TEST(ApiError, EveryVariantOnTheWire) {
  const VariantCase cases[] = {
      {ApiError::NotFound("Conversation not found"), ApiKind::NotFound, 404, "NOT_FOUND",
       "Not found: Conversation not found",
       R"({"success":false,"error":"Conversation not found","code":"NOT_FOUND"})"},
      {ApiError::BadRequest("name is required"), ApiKind::BadRequest, 400, "BAD_REQUEST",
       "Bad request: name is required",
       R"({"success":false,"error":"name is required","code":"BAD_REQUEST"})"},
      {ApiError::PayloadTooLarge("limit 10"), ApiKind::PayloadTooLarge, 413, "PAYLOAD_TOO_LARGE",
       "Payload too large: limit 10",
       R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})"},
      {ApiError::UnsupportedMediaType("text/plain"), ApiKind::UnsupportedMediaType, 415,
       "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type: text/plain",
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {ApiError::Unauthorized("token expired"), ApiKind::Unauthorized, 401, "UNAUTHORIZED",
       "Unauthorized: token expired", R"({"success":false,"error":"token expired","code":"UNAUTHORIZED"})"},
      {ApiError::Forbidden("secret reason"), ApiKind::Forbidden, 403, "FORBIDDEN", "Forbidden: secret reason",
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})"},
      {ApiError::PathOutsideSandbox("/etc/passwd", "path", "read"), ApiKind::PathOutsideSandbox, 403,
       "PATH_OUTSIDE_SANDBOX", "Forbidden: /etc/passwd",
       R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{"field":"path","operation":"read"}})"},
      {ApiError::CsrfInvalid("missing token"), ApiKind::CsrfInvalid, 403, "CSRF_INVALID",
       "CSRF invalid: missing token", R"({"success":false,"error":"missing token","code":"CSRF_INVALID"})"},
      {ApiError::Conflict("already running"), ApiKind::Conflict, 409, "CONFLICT", "Conflict: already running",
       R"({"success":false,"error":"already running","code":"CONFLICT"})"},
      {ApiError::RateLimited(), ApiKind::RateLimited, 429, "RATE_LIMITED", "Rate limited",
       R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})"},
      {ApiError::Internal("db locked at /var/x"), ApiKind::Internal, 500, "INTERNAL_ERROR",
       "Internal error: db locked at /var/x",
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {ApiError::BadGateway("upstream 503"), ApiKind::BadGateway, 502, "BAD_GATEWAY",
       "Bad gateway: upstream 503",
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
      {ApiError::GatewayTimeout("30s"), ApiKind::GatewayTimeout, 504, "GATEWAY_TIMEOUT",
       "Request timeout: 30s", R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})"},
      {ApiError::UnprocessableEntity("bad cron"), ApiKind::UnprocessableEntity, 422, "UNPROCESSABLE_ENTITY",
       "Unprocessable entity: bad cron",
       R"({"success":false,"error":"bad cron","code":"UNPROCESSABLE_ENTITY"})"},
      {ApiError::ConversationArchived("c1 is archived"), ApiKind::ConversationArchived, 410,
       "CONVERSATION_ARCHIVED", "Conversation archived: c1 is archived",
       R"({"success":false,"error":"c1 is archived","code":"CONVERSATION_ARCHIVED"})"},
      {ApiError::WorkspacePathUnavailable("/w/a"), ApiKind::WorkspacePathUnavailable, 400,
       "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable: /w/a",
       R"({"success":false,"error":"Workspace path is unavailable.","code":"WORKSPACE_PATH_UNAVAILABLE","details":{"field":"workspace","operation":"create","workspace_path":"/w/a"}})"},
      {ApiError::WorkspacePathRuntimeUnavailable("/w/b"), ApiKind::WorkspacePathRuntimeUnavailable, 400,
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "Workspace path is unavailable during execution: /w/b",
       R"({"success":false,"error":"Workspace path is unavailable at runtime.","code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","details":{"field":"workspace","operation":"runtime","workspace_path":"/w/b"}})"},
      {ApiError::AssistantUnavailable("asst-1"), ApiKind::AssistantUnavailable, 409, "ASSISTANT_UNAVAILABLE",
       "Assistant unavailable: asst-1",
       R"({"success":false,"error":"The assistant this cron job uses (asst-1) is no longer available. Choose another assistant for the job, then run it again.","code":"ASSISTANT_UNAVAILABLE","details":{"assistant_id":"asst-1"}})"},
      {ApiError::CronConfirmationExpired(-5), ApiKind::CronConfirmationExpired, 409,
       "CRON_CONFIRMATION_EXPIRED", "Cron confirmation expired: run time -5",
       R"({"success":false,"error":"The one-off time requested for this cron job has already passed. Ask the assistant to schedule it again with a new time.","code":"CRON_CONFIRMATION_EXPIRED","details":{"run_at":-5}})"},
      {ApiError::PackageRejected("signature"), ApiKind::PackageRejected, 422, "PACKAGE_REJECTED",
       "Package rejected: signature",
       R"({"success":false,"error":"The package was rejected (signature).","code":"PACKAGE_REJECTED","details":{"reason":"signature"}})"},
      {ApiError::PackageConflict("installed"), ApiKind::PackageConflict, 409, "PACKAGE_CONFLICT",
       "Package conflict: installed",
       R"({"success":false,"error":"The package cannot be installed as requested (installed).","code":"PACKAGE_CONFLICT","details":{"reason":"installed"}})"},
      {ApiError::CatalogRejected("expired"), ApiKind::CatalogRejected, 422, "CATALOG_REJECTED",
       "Catalog rejected: expired",
       R"({"success":false,"error":"The marketplace catalog was rejected (expired).","code":"CATALOG_REJECTED","details":{"reason":"expired"}})"},
      {ApiError::MarketRefused("offline"), ApiKind::MarketRefused, 409, "MARKET_REFUSED",
       "Marketplace refused: offline",
       R"({"success":false,"error":"The marketplace request was refused (offline).","code":"MARKET_REFUSED","details":{"reason":"offline"}})"},
      {ApiError::MarketUnreachable("dns"), ApiKind::MarketUnreachable, 502, "MARKET_UNREACHABLE",
       "Marketplace unreachable: dns",
       R"({"success":false,"error":"The marketplace could not be reached (dns).","code":"MARKET_UNREACHABLE","details":{"reason":"dns"}})"},
      {ApiError::AssistantRevoked("a9"), ApiKind::AssistantRevoked, 409, "ASSISTANT_REVOKED",
       "Assistant revoked: a9",
       R"({"success":false,"error":"This assistant was withdrawn from the marketplace. Review the reason before going on.","code":"ASSISTANT_REVOKED","details":{"assistant_id":"a9","scope":"assistant"}})"},
      {ApiError::AssistantRemoved("a9", "c7"), ApiKind::AssistantRemoved, 409, "ASSISTANT_REMOVED",
       "Assistant removed: a9",
       R"({"success":false,"error":"This conversation is closed: its assistant was withdrawn from the marketplace and then removed.","code":"ASSISTANT_REMOVED","details":{"assistant_id":"a9","conversation_id":"c7","scope":"conversation"}})"},
  };
  ASSERT_EQ(std::size(cases), 26u);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<int>(c.error.kind()), index++) << "variants keep their order";
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.body_text(), c.body);
    // The body text, the body record and the accessors agree.
    const auto body = c.error.to_body();
    EXPECT_EQ(body.error, c.error.public_message());
    EXPECT_EQ(body.code, c.code);
    EXPECT_EQ(body.details, c.error.error_details());
    EXPECT_EQ(body.to_text(), c.body);
  }
}

TEST(ApiError, DetailsVariants) {
  // PathOutsideSandbox always writes details, empty when neither word is given.
  EXPECT_EQ(
      ApiError::PathOutsideSandbox("x").body_text(),
      R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX","details":{}})");
  EXPECT_EQ(ApiError::PathOutsideSandbox("x", std::nullopt, "write").error_details(),
            Json::parse(R"({"operation":"write"})"));
  // AssistantRevoked with a conversation is conversation-scoped.
  EXPECT_EQ(ApiError::AssistantRevoked("a1", "c1").error_details(),
            Json::parse(R"({"assistant_id":"a1","conversation_id":"c1","scope":"conversation"})"));
  // A field whose value cannot be taken: its own text, and the field.
  EXPECT_EQ(ApiError::InvalidField("schedule.tz", "unknown time zone 'Mars/Olympus'").body_text(),
            R"({"success":false,"error":"unknown time zone 'Mars/Olympus'","code":"BAD_REQUEST",)"
            R"("details":{"field":"schedule.tz"}})");
  // An upstream's failure told as its cause; a plain BadGateway tells none.
  EXPECT_EQ(ApiError::UpstreamFailed("the publisher did not answer").body_text(),
            R"({"success":false,"error":"the publisher did not answer","code":"BAD_GATEWAY",)"
            R"("details":{"cause":"the publisher did not answer"}})");
  EXPECT_EQ(ApiError::BadGateway("x").body_text(),
            R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})");
  EXPECT_EQ(ApiError::UpstreamFailed("x").display(), "Bad gateway: x");
  // A refusal whose cause the client is told keeps the fixed text.
  EXPECT_EQ(ApiError::ForbiddenBecause("Sent elsewhere", "extra.teamId").body_text(),
            R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN",)"
            R"("details":{"cause":"Sent elsewhere","field":"extra.teamId"}})");
  EXPECT_EQ(ApiError::ForbiddenBecause("Sent elsewhere").error_details(),
            Json::parse(R"({"cause":"Sent elsewhere"})"));
  EXPECT_EQ(ApiError::Forbidden("internal route").error_details(), std::nullopt);
  // Large run times stay integers.
  EXPECT_EQ(
      mirbex::common::json::to_text(*ApiError::CronConfirmationExpired(1'700'000'000'123).error_details()),
      R"({"run_at":1700000000123})");
}

TEST(ApiError, CarriedTextNeverLeaksThroughFixedMessages) {
  const std::string secret = "password=hunter2";
  for (const auto& e : {ApiError::Internal(secret), ApiError::Forbidden(secret), ApiError::BadGateway(secret),
                        ApiError::GatewayTimeout(secret), ApiError::PayloadTooLarge(secret),
                        ApiError::UnsupportedMediaType(secret), ApiError::PathOutsideSandbox(secret)}) {
    EXPECT_EQ(e.body_text().find("hunter2"), std::string::npos) << e.body_text();
    EXPECT_NE(e.display().find("hunter2"), std::string::npos);
  }
}

TEST(ApiError, EmptyAndSpecialTextsAreCarriedAsIs) {
  EXPECT_EQ(ApiError::NotFound("").body_text(), R"({"success":false,"error":"","code":"NOT_FOUND"})");
  EXPECT_EQ(ApiError::BadRequest("a \"b\"\n").body_text(),
            R"({"success":false,"error":"a \"b\"\n","code":"BAD_REQUEST"})");
  // A "{}" inside a reason is inserted verbatim, not expanded again.
  EXPECT_EQ(ApiError::PackageRejected("{}").public_message(), "The package was rejected ({}).");
}

TEST(ApiError, AssistantUnavailableMessageEqualsPublicMessage) {
  EXPECT_EQ(
      mirbex::common::assistant_unavailable_message("x-1"),
      "The assistant this cron job uses (x-1) is no longer available. Choose another assistant for the job, "
      "then run it again.");
  EXPECT_EQ(mirbex::common::assistant_unavailable_message("x-1"),
            ApiError::AssistantUnavailable("x-1").public_message());
}

TEST(ApiError, FromRejection) {
  struct Case {
    JsonRejection rejection;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {JsonRejection::MissingJsonContentType, 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {JsonRejection::BodyTooLarge, 413,
       R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})"},
      {JsonRejection::Invalid, 400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})"},
  };
  for (const auto& c : cases) {
    const auto e = mirbex::common::from_rejection(c.rejection);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.body_text(), c.body);
  }
}

TEST(ApiError, WorkspacePathDetailsKeyOrder) {
  EXPECT_EQ(mirbex::common::json::to_text(mirbex::common::workspace_path_details("/a b", "runtime")),
            R"({"field":"workspace","operation":"runtime","workspace_path":"/a b"})");
}

// ---- workspace folder check ----

class WorkspacePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "file.txt") << "x";
  }
  void TearDown() override {
    // Let the folder be removed with everything in it.
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
  }
  const mirbex::common::testing::TempDir tmp_{"mirbex-ws"};
  const fs::path& root_ = tmp_.path;
};

using VKind = WorkspacePathValidationError::Kind;

TEST_F(WorkspacePathTest, Outcomes) {
  using mirbex::common::validate_workspace_path_availability;
  const std::string dir = (root_ / "dir").string();
  const std::string file = (root_ / "file.txt").string();
  fs::create_directory_symlink(root_ / "dir", root_ / "link");

  EXPECT_EQ(validate_workspace_path_availability(dir).value(), dir);
  EXPECT_EQ(validate_workspace_path_availability((root_ / "link").string()).value(),
            (root_ / "link").string());

  struct Case {
    std::string path;
    VKind kind;
  };
  const Case cases[] = {
      {"", VKind::Empty},
      {"   \t\n", VKind::Empty},
      {"\xe3\x80\x80 ", VKind::Empty},  // ideographic space counts as white space
      // Overlong forms of a space are no text at all, so no white space either.
      {"\xc0\xa0", VKind::NotFound},
      {" \xe0\x80\xa0", VKind::NotFound},
      {(root_ / "missing").string(), VKind::NotFound},
      {" " + dir, VKind::NotFound},  // checked untrimmed
      {file, VKind::NotADirectory},
      {file + "/sub", VKind::Unreadable},  // a file used as a folder
      {dir + std::string("\0x", 2), VKind::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = validate_workspace_path_availability(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == VKind::Empty) {
      EXPECT_TRUE(r.error().path.empty());
    } else {
      EXPECT_EQ(r.error().path, c.path);
    }
  }
  const auto through_file = validate_workspace_path_availability(file + "/sub");
  EXPECT_EQ(through_file.error().os_error, "Not a directory");
}

TEST_F(WorkspacePathTest, FolderThatMayNotBeSearched) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can search any folder";
  fs::create_directories(root_ / "locked" / "inner");
  fs::permissions(root_ / "locked", fs::perms::none);
  const auto r = mirbex::common::validate_workspace_path_availability((root_ / "locked" / "inner").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, VKind::Unreadable);
  EXPECT_EQ(r.error().os_error, "Permission denied");
}

// ---- ErrorChain ----

struct TestError : ChainedError {
  std::string text;
  std::unique_ptr<TestError> cause;
  explicit TestError(std::string t, std::unique_ptr<TestError> c = nullptr)
      : text(std::move(t)), cause(std::move(c)) {}
  std::string display() const override { return text; }
  const ChainedError* source() const override { return cause.get(); }
};

TEST(ErrorChain, PrintsEachCause) {
  EXPECT_EQ(ErrorChain(TestError("A")).to_string(), "A");
  const TestError chained("A", std::make_unique<TestError>("B", std::make_unique<TestError>("C")));
  EXPECT_EQ(ErrorChain(chained).to_string(), "A: B: C");
  EXPECT_EQ(fmt::format("err={}", ErrorChain(chained)), "err=A: B: C");
}

TEST(ErrorChain, NestedExceptions) {
  try {
    try {
      throw std::runtime_error("B");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("A"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(ErrorChain(e).to_string(), "A: B");
  }
  EXPECT_EQ(ErrorChain(std::runtime_error("solo")).to_string(), "solo");
}

}  // namespace
