#pragma once
// The one error type of every HTTP route, its JSON body, the mapping of
// refused JSON request bodies, the workspace folder check and a printer for
// errors with a chain of causes.
//
// Each variant has two texts that must not be confused: the diagnostic text
// (`display()`, for logs and wrapping) and the public message (the `error`
// field of the body). Where the public message is a fixed sentence, the text
// carried by the variant never reaches the client.

#include <fmt/core.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"
#include "mirbex/common/store_fault.hpp"

namespace mirbex::common {

// The JSON body of every error reply: keys success (always false), error,
// code and, when present, details, in this order, written compactly.
struct ErrorBody {
  std::string error;
  std::string code;
  std::optional<Json> details;

  void write(std::string& out) const;
  std::string to_text() const;

  bool operator==(const ErrorBody&) const = default;
};

// What a reply of StoreBusy asks the client to wait, in seconds.
inline constexpr int kStoreRetryAfterSeconds = 2;

class ApiError {
 public:
  enum class Kind {
    NotFound,
    BadRequest,
    PayloadTooLarge,
    UnsupportedMediaType,
    Unauthorized,
    Forbidden,
    PathOutsideSandbox,
    CsrfInvalid,
    Conflict,
    RateLimited,
    Internal,
    BadGateway,
    GatewayTimeout,
    UnprocessableEntity,
    ConversationArchived,
    WorkspacePathUnavailable,
    WorkspacePathRuntimeUnavailable,
    AssistantUnavailable,
    CronConfirmationExpired,
    PackageRejected,
    PackageConflict,
    CatalogRejected,
    MarketRefused,
    MarketUnreachable,
    AssistantRevoked,
    AssistantRemoved,
    StorageFull,
    StoreBusy,
  };

  static ApiError NotFound(std::string text);
  static ApiError BadRequest(std::string text);
  static ApiError PayloadTooLarge(std::string text);
  static ApiError UnsupportedMediaType(std::string text);
  static ApiError Unauthorized(std::string text);
  static ApiError Forbidden(std::string text);
  // A Forbidden whose cause the client is told: the text stays "Forbidden.",
  // details {"cause": cause, "field": field} (the field when given) say why.
  // `cause` is a sentence written for users, never request text.
  static ApiError ForbiddenBecause(std::string cause, std::optional<std::string> field = std::nullopt);
  // `field` names the request field that held the path, `operation` the file
  // operation refused; both are short constant words chosen by the raiser.
  static ApiError PathOutsideSandbox(std::string text, std::optional<std::string> field = std::nullopt,
                                     std::optional<std::string> operation = std::nullopt);
  // A request body that does not fit its record: BAD_REQUEST with the fixed
  // text "Invalid JSON request body." and, as details, the field at fault
  // (a dotted path) and what it should hold, each when known.
  static ApiError InvalidBody(std::string field, std::string expected);
  // A request field whose value was read but cannot be taken: BAD_REQUEST
  // with `text` (what is wrong with it) and, as details, the field.
  static ApiError InvalidField(std::string field, std::string text);
  static ApiError CsrfInvalid(std::string text);
  static ApiError Conflict(std::string text);
  static ApiError RateLimited();
  static ApiError Internal(std::string text);
  // A write refused by a full disk (or quota): 507, and the client is told
  // so; `text` (the failed write) stays in the log.
  static ApiError StorageFull(std::string text);
  // A store that did not answer for a while (a lock another process holds,
  // a write lock held past its wait, an I/O error that may pass): 503 with a
  // Retry-After of kStoreRetryAfterSeconds; `text` stays in the log.
  static ApiError StoreBusy(std::string text);
  // The reply of a store failure that may pass (StoreFault): StorageFull for
  // a full disk, StoreBusy otherwise.
  static ApiError StoreFailed(StoreFault fault, std::string text);
  static ApiError BadGateway(std::string text);
  // A BadGateway whose cause the client is told, as its `error` and as
  // details {"cause": ...}: a text written for users (an upstream that did
  // not answer, its status), never a library's own.
  static ApiError UpstreamFailed(std::string cause);
  static ApiError GatewayTimeout(std::string text);
  static ApiError UnprocessableEntity(std::string text);
  static ApiError ConversationArchived(std::string text);
  static ApiError WorkspacePathUnavailable(std::string workspace_path);
  static ApiError WorkspacePathRuntimeUnavailable(std::string workspace_path);
  static ApiError AssistantUnavailable(std::string assistant_id);
  static ApiError CronConfirmationExpired(std::int64_t run_at);
  // Variants 19 to 23 carry a short constant reason word of the raiser.
  static ApiError PackageRejected(std::string reason);
  static ApiError PackageConflict(std::string reason);
  static ApiError CatalogRejected(std::string reason);
  static ApiError MarketRefused(std::string reason);
  static ApiError MarketUnreachable(std::string reason);
  static ApiError AssistantRevoked(std::string assistant_id,
                                   std::optional<std::string> conversation_id = std::nullopt);
  static ApiError AssistantRemoved(std::string assistant_id, std::string conversation_id);

  Kind kind() const { return kind_; }
  // The HTTP status of the variant.
  int status() const;
  // The machine-readable code, e.g. "NOT_FOUND".
  std::string_view code() const;
  // The `error` string shown to clients.
  std::string public_message() const;
  // The details object, or nothing for variants without details.
  std::optional<Json> error_details() const;
  // The diagnostic text, for logs only.
  std::string display() const;

  // What the variant carries: its text, workspace path, assistant identifier
  // or reason (empty for RateLimited and CronConfirmationExpired).
  const std::string& text() const { return text_; }
  const std::optional<std::string>& field() const { return field_; }
  const std::optional<std::string>& operation() const { return operation_; }
  const std::optional<std::string>& conversation_id() const { return conversation_id_; }
  std::int64_t run_at() const { return run_at_; }
  // The seconds the client is asked to wait before it tries again (the
  // reply's Retry-After), for the variants that name one.
  std::optional<int> retry_after_seconds() const;

  ErrorBody to_body() const;
  // The compact JSON body of the reply.
  std::string body_text() const;

  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::string> field_;
  std::optional<std::string> operation_;
  std::optional<std::string> conversation_id_;
  std::optional<std::string> expected_;
  std::optional<std::string> cause_;
  std::int64_t run_at_ = 0;
};

// What the JSON body extractor of the HTTP layer refused.
enum class JsonRejection {
  MissingJsonContentType,  // -> 415 "Unsupported media type."
  BodyTooLarge,            // -> 413 "Request body is too large."
  Invalid,                 // anything else -> 400 "Invalid JSON request body."
};

ApiError from_rejection(JsonRejection rejection);

// "The assistant this cron job uses ({id}) is no longer available. ..." -- the
// public message of ApiError::AssistantUnavailable.
std::string assistant_unavailable_message(std::string_view assistant_id);

// {"field":"workspace","operation":<operation>,"workspace_path":<path>}
Json workspace_path_details(std::string_view workspace_path, std::string_view operation);

// A failed workspace folder check. It carries no wording for clients: each
// caller turns it into its own error.
struct WorkspacePathValidationError {
  enum class Kind { Empty, NotFound, NotADirectory, Unreadable };
  Kind kind;
  std::string path;      // empty for Empty
  std::string os_error;  // the operating-system error text, only for Unreadable

  // Text for log lines.
  std::string display() const;
  bool operator==(const WorkspacePathValidationError&) const = default;
};

// Checks that `path` names an existing folder (symbolic links followed). A
// path that is empty or only white space is Empty; otherwise the path is used
// exactly as given (untrimmed). Gives the path back on success.
std::expected<std::string, WorkspacePathValidationError> validate_workspace_path_availability(
    std::string_view path);

// An error with an optional cause, for printing a whole chain of causes in a
// log line. Component errors that wrap another error implement it.
class ChainedError {
 public:
  virtual ~ChainedError() = default;
  virtual std::string display() const = 0;
  virtual const ChainedError* source() const { return nullptr; }
};

// Display wrapper around a reference to an error: writes the error, then
// ": " and each cause in turn. Works with ChainedError and with standard
// exceptions, whose causes are the exceptions nested by
// std::throw_with_nested.
class ErrorChain {
 public:
  explicit ErrorChain(const ChainedError& error) : chained_(&error) {}
  explicit ErrorChain(const std::exception& error) : exception_(&error) {}

  std::string to_string() const;

 private:
  const ChainedError* chained_ = nullptr;
  const std::exception* exception_ = nullptr;
};

}  // namespace mirbex::common

template <>
struct fmt::formatter<mirbex::common::ErrorChain> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const mirbex::common::ErrorChain& chain, Ctx& ctx) const {
    const std::string text = chain.to_string();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
