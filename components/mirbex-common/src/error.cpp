/*
 * Turns failures into what a client sees and what a diagnostic line shows. An ApiError holds a
 * kind plus the values it carries; the kind picks a row of kVariants, which supplies status, code
 * and wording. From there two paths part: to_body builds the JSON answer from public_message and
 * error_details, while display gives the internal text, which may hold more than the client is
 * told. The rest checks workspace paths and joins a chain of causes into one line.
 */
#include "mirbex/common/error.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "mirbex/common/white_space.hpp"

namespace mirbex::common {

namespace {

// Per variant: status, code, the diagnostic prefix (the carried value follows
// it) and the public message; an empty public message means "the carried
// text"; a public message containing "{}" takes the carried value.
struct VariantInfo {
  int status;
  std::string_view code;
  std::string_view display_prefix;
  std::string_view public_message;
};

// Rows are found by position, so their order must be that of ApiError::Kind. A kind inserted in
// the middle of the enum needs its row at the same place, or the kinds after it take their
// neighbour's status and text. With fewer than 28 rows the array still compiles and ends in rows
// of status 0.
constexpr std::array<VariantInfo, 28> kVariants = {{
    {404, "NOT_FOUND", "Not found: ", ""},
    {400, "BAD_REQUEST", "Bad request: ", ""},
    {413, "PAYLOAD_TOO_LARGE", "Payload too large: ", "Request body is too large."},
    {415, "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type: ", "Unsupported media type."},
    {401, "UNAUTHORIZED", "Unauthorized: ", ""},
    {403, "FORBIDDEN", "Forbidden: ", "Forbidden."},
    {403, "PATH_OUTSIDE_SANDBOX", "Forbidden: ", "Path is outside the allowed sandbox."},
    {403, "CSRF_INVALID", "CSRF invalid: ", ""},
    {409, "CONFLICT", "Conflict: ", ""},
    {429, "RATE_LIMITED", "Rate limited", "Rate limited"},
    {500, "INTERNAL_ERROR", "Internal error: ", "Internal server error."},
    {502, "BAD_GATEWAY", "Bad gateway: ", "Upstream service unavailable."},
    {504, "GATEWAY_TIMEOUT", "Request timeout: ", "Request timed out."},
    {422, "UNPROCESSABLE_ENTITY", "Unprocessable entity: ", ""},
    {410, "CONVERSATION_ARCHIVED", "Conversation archived: ", ""},
    {400, "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable: ", "Workspace path is unavailable."},
    {400, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE",
     "Workspace path is unavailable during execution: ", "Workspace path is unavailable at runtime."},
    {409, "ASSISTANT_UNAVAILABLE", "Assistant unavailable: ",
     "The assistant this cron job uses ({}) is no longer available. Choose another assistant for the job, "
     "then "
     "run it again."},
    {409, "CRON_CONFIRMATION_EXPIRED", "Cron confirmation expired: run time ",
     "The one-off time requested for this cron job has already passed. Ask the assistant to schedule it "
     "again "
     "with a new time."},
    {422, "PACKAGE_REJECTED", "Package rejected: ", "The package was rejected ({})."},
    {409, "PACKAGE_CONFLICT", "Package conflict: ", "The package cannot be installed as requested ({})."},
    {422, "CATALOG_REJECTED", "Catalog rejected: ", "The marketplace catalog was rejected ({})."},
    {409, "MARKET_REFUSED", "Marketplace refused: ", "The marketplace request was refused ({})."},
    {502, "MARKET_UNREACHABLE", "Marketplace unreachable: ", "The marketplace could not be reached ({})."},
    {409, "ASSISTANT_REVOKED", "Assistant revoked: ",
     "This assistant was withdrawn from the marketplace. Review the reason before going on."},
    {409, "ASSISTANT_REMOVED", "Assistant removed: ",
     "This conversation is closed: its assistant was withdrawn from the marketplace and then removed."},
    {507, "INSUFFICIENT_STORAGE", "Storage full: ", "The disk is full: no space left on the device."},
    {503, "SERVICE_UNAVAILABLE", "Store busy: ", "The database is busy. Try again in a moment."},
}};

const VariantInfo& info(ApiError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// Replaces the single "{}" of `tmpl` with `value`, inserted as it is.
std::string fill(std::string_view tmpl, std::string_view value) {
  // Replaces the first "{}" only and does not look at the value, so braces in a value are
  // harmless: "rejected ({})." with "x{}" gives "rejected (x{}).".
  const auto at = tmpl.find("{}");
  std::string out;
  if (at == std::string_view::npos) {
    out.assign(tmpl);
    return out;
  }
  out.reserve(tmpl.size() + value.size());
  out.append(tmpl.substr(0, at));
  out.append(value);
  out.append(tmpl.substr(at + 2));
  return out;
}

Json reason_details(const std::string& reason) {
  Json d = Json::object();
  d["reason"] = reason;
  return d;
}

}  // namespace

// ---- ErrorBody ----

void ErrorBody::write(std::string& out) const {
  // The keys are literal text in a fixed order; json::write_string supplies the quotes around the
  // two values.
  out.append("{\"success\":false,\"error\":");
  json::write_string(out, error);
  out.append(",\"code\":");
  json::write_string(out, code);
  // Without details the key is left out, not written as null. An empty object is still written.
  if (details) {
    out.append(",\"details\":");
    json::write(out, *details);
  }
  out.push_back('}');
}

std::string ErrorBody::to_text() const {
  std::string out;
  write(out);
  return out;
}

// ---- ApiError ----

ApiError ApiError::NotFound(std::string text) { return ApiError(Kind::NotFound, std::move(text)); }
ApiError ApiError::BadRequest(std::string text) { return ApiError(Kind::BadRequest, std::move(text)); }
ApiError ApiError::StorageFull(std::string text) { return ApiError(Kind::StorageFull, std::move(text)); }
ApiError ApiError::StoreBusy(std::string text) { return ApiError(Kind::StoreBusy, std::move(text)); }
ApiError ApiError::StoreFailed(StoreFault fault, std::string text) {
  // Whatever is not Full becomes StoreBusy, and so a 503 that asks for a retry.
  return fault == StoreFault::Full ? StorageFull(std::move(text)) : StoreBusy(std::move(text));
}

std::optional<int> ApiError::retry_after_seconds() const {
  // StoreBusy is the one kind with a retry delay; the others give nullopt.
  if (kind_ == Kind::StoreBusy) return kStoreRetryAfterSeconds;
  return std::nullopt;
}
ApiError ApiError::PayloadTooLarge(std::string text) {
  return ApiError(Kind::PayloadTooLarge, std::move(text));
}
ApiError ApiError::UnsupportedMediaType(std::string text) {
  return ApiError(Kind::UnsupportedMediaType, std::move(text));
}
ApiError ApiError::Unauthorized(std::string text) { return ApiError(Kind::Unauthorized, std::move(text)); }
ApiError ApiError::Forbidden(std::string text) { return ApiError(Kind::Forbidden, std::move(text)); }
ApiError ApiError::ForbiddenBecause(std::string cause, std::optional<std::string> field) {
  // The cause is copied here because the next line moves it: it serves both as the text for
  // display and as the detail for the client.
  ApiError e(Kind::Forbidden, cause);
  e.cause_ = std::move(cause);
  e.field_ = std::move(field);
  return e;
}
// The message is fixed; what was wrong goes into the details. An empty argument leaves its member
// unset, so InvalidBody("name", "") yields details with just the field.
ApiError ApiError::InvalidBody(std::string field, std::string expected) {
  ApiError e(Kind::BadRequest, "Invalid JSON request body.");
  if (!field.empty()) e.field_ = std::move(field);
  if (!expected.empty()) e.expected_ = std::move(expected);
  return e;
}

// Unlike InvalidBody, the text itself reaches the client, since the BadRequest row has no public
// message. The field is set even when it is empty.
ApiError ApiError::InvalidField(std::string field, std::string text) {
  ApiError e(Kind::BadRequest, std::move(text));
  e.field_ = std::move(field);
  return e;
}

// The text shows up in display alone; the client gets the fixed message of the row, plus field and
// operation when given.
ApiError ApiError::PathOutsideSandbox(std::string text, std::optional<std::string> field,
                                      std::optional<std::string> operation) {
  ApiError e(Kind::PathOutsideSandbox, std::move(text));
  e.field_ = std::move(field);
  e.operation_ = std::move(operation);
  return e;
}
ApiError ApiError::CsrfInvalid(std::string text) { return ApiError(Kind::CsrfInvalid, std::move(text)); }
ApiError ApiError::Conflict(std::string text) { return ApiError(Kind::Conflict, std::move(text)); }
ApiError ApiError::RateLimited() { return ApiError(Kind::RateLimited); }
ApiError ApiError::Internal(std::string text) { return ApiError(Kind::Internal, std::move(text)); }
ApiError ApiError::BadGateway(std::string text) { return ApiError(Kind::BadGateway, std::move(text)); }
// Setting cause_ is what separates this from BadGateway: public_message then returns the cause
// instead of the general upstream wording, and the details carry it too. Use BadGateway for a text
// that must not reach the client.
ApiError ApiError::UpstreamFailed(std::string cause) {
  ApiError e(Kind::BadGateway, cause);
  e.cause_ = std::move(cause);
  return e;
}
ApiError ApiError::GatewayTimeout(std::string text) {
  return ApiError(Kind::GatewayTimeout, std::move(text));
}
ApiError ApiError::UnprocessableEntity(std::string text) {
  return ApiError(Kind::UnprocessableEntity, std::move(text));
}
ApiError ApiError::ConversationArchived(std::string text) {
  return ApiError(Kind::ConversationArchived, std::move(text));
}
ApiError ApiError::WorkspacePathUnavailable(std::string workspace_path) {
  return ApiError(Kind::WorkspacePathUnavailable, std::move(workspace_path));
}
ApiError ApiError::WorkspacePathRuntimeUnavailable(std::string workspace_path) {
  return ApiError(Kind::WorkspacePathRuntimeUnavailable, std::move(workspace_path));
}
ApiError ApiError::AssistantUnavailable(std::string assistant_id) {
  return ApiError(Kind::AssistantUnavailable, std::move(assistant_id));
}
// The time is kept as a number in run_at_, not in the text, so that the details can carry it as a
// JSON number.
ApiError ApiError::CronConfirmationExpired(std::int64_t run_at) {
  ApiError e(Kind::CronConfirmationExpired);
  e.run_at_ = run_at;
  return e;
}
ApiError ApiError::PackageRejected(std::string reason) {
  return ApiError(Kind::PackageRejected, std::move(reason));
}
ApiError ApiError::PackageConflict(std::string reason) {
  return ApiError(Kind::PackageConflict, std::move(reason));
}
ApiError ApiError::CatalogRejected(std::string reason) {
  return ApiError(Kind::CatalogRejected, std::move(reason));
}
ApiError ApiError::MarketRefused(std::string reason) {
  return ApiError(Kind::MarketRefused, std::move(reason));
}
ApiError ApiError::MarketUnreachable(std::string reason) {
  return ApiError(Kind::MarketUnreachable, std::move(reason));
}
// Whether a conversation is given decides the scope in the details: "conversation" with its id, or
// "assistant" without one.
ApiError ApiError::AssistantRevoked(std::string assistant_id, std::optional<std::string> conversation_id) {
  ApiError e(Kind::AssistantRevoked, std::move(assistant_id));
  e.conversation_id_ = std::move(conversation_id);
  return e;
}
ApiError ApiError::AssistantRemoved(std::string assistant_id, std::string conversation_id) {
  ApiError e(Kind::AssistantRemoved, std::move(assistant_id));
  e.conversation_id_ = std::move(conversation_id);
  return e;
}

int ApiError::status() const { return info(kind_).status; }

std::string_view ApiError::code() const { return info(kind_).code; }

// The sources are tried in order: the cause of a failed upstream, the carried text if the row has
// no message, then the row's message with the text filled in. A message without "{}" drops the
// text: Internal("x") tells the client "Internal server error." while display gives "Internal
// error: x".
std::string ApiError::public_message() const {
  const auto& v = info(kind_);
  // Must come before the table lookup, as the BadGateway row has a message of its own that would
  // hide the cause.
  if (kind_ == Kind::BadGateway && cause_) return *cause_;
  if (v.public_message.empty()) return text_;
  return fill(v.public_message, text_);
}

std::optional<Json> ApiError::error_details() const {
  switch (kind_) {
    case Kind::BadRequest: {
      // A plain BadRequest has neither member, and then the body has no details key at all.
      if (!field_ && !expected_) return std::nullopt;
      Json d = Json::object();
      if (field_) d["field"] = *field_;
      if (expected_) d["expected"] = *expected_;
      return d;
    }
    // Unlike BadRequest, this gives an object even when neither member is set, so the body holds
    // an empty details object.
    case Kind::PathOutsideSandbox: {
      Json d = Json::object();
      if (field_) d["field"] = *field_;
      if (operation_) d["operation"] = *operation_;
      return d;
    }
    case Kind::Forbidden: {
      // Tells ForbiddenBecause from Forbidden: without a cause no details are sent.
      if (!cause_) return std::nullopt;
      Json d = Json::object();
      d["cause"] = *cause_;
      if (field_) d["field"] = *field_;
      return d;
    }
    case Kind::BadGateway: {
      if (!cause_) return std::nullopt;
      Json d = Json::object();
      d["cause"] = *cause_;
      return d;
    }
    // Both workspace kinds carry the path as their text. Their fixed messages leave it out, but
    // the details do send it to the client.
    case Kind::WorkspacePathUnavailable:
      return workspace_path_details(text_, "create");
    case Kind::WorkspacePathRuntimeUnavailable:
      return workspace_path_details(text_, "runtime");
    case Kind::AssistantUnavailable: {
      Json d = Json::object();
      d["assistant_id"] = text_;
      return d;
    }
    case Kind::CronConfirmationExpired: {
      Json d = Json::object();
      d["run_at"] = run_at_;
      return d;
    }
    case Kind::PackageRejected:
    case Kind::PackageConflict:
    case Kind::CatalogRejected:
    case Kind::MarketRefused:
    case Kind::MarketUnreachable:
      return reason_details(text_);
    case Kind::AssistantRevoked:
    case Kind::AssistantRemoved: {
      Json d = Json::object();
      d["assistant_id"] = text_;
      if (conversation_id_) {
        d["scope"] = "conversation";
        d["conversation_id"] = *conversation_id_;
      } else {
        d["scope"] = "assistant";
      }
      return d;
    }
    // A new kind lands here and sends no details until it gets a case of its own.
    default:
      return std::nullopt;
  }
}

std::string ApiError::display() const {
  const auto& v = info(kind_);
  std::string out(v.display_prefix);
  switch (kind_) {
    // This prefix has no colon behind it and the kind carries no text, so the prefix is the whole
    // line.
    case Kind::RateLimited:
      break;
    case Kind::CronConfirmationExpired:
      // A run time of 1700 reads "Cron confirmation expired: run time 1700".
      out.append(std::to_string(run_at_));
      break;
    default:
      out.append(text_);
      break;
  }
  return out;
}

ErrorBody ApiError::to_body() const {
  // Takes public_message and not display, which keeps the text of kinds such as Internal out of
  // the answer.
  return ErrorBody{public_message(), std::string(code()), error_details()};
}

std::string ApiError::body_text() const { return to_body().to_text(); }

// ---- helpers ----

ApiError from_rejection(JsonRejection rejection) {
  switch (rejection) {
    case JsonRejection::MissingJsonContentType:
      return ApiError::UnsupportedMediaType("Unsupported media type.");
    case JsonRejection::BodyTooLarge:
      return ApiError::PayloadTooLarge("Request body is too large.");
    case JsonRejection::Invalid:
      // Leaves the switch for the return below, which also catches a value outside the enum. That
      // text is what the client reads; for the two cases above the client's wording comes from
      // their rows.
      break;
  }
  return ApiError::BadRequest("Invalid JSON request body.");
}

std::string assistant_unavailable_message(std::string_view assistant_id) {
  // Reads the same row as public_message, so both give identical wording without an ApiError being
  // built.
  return fill(info(ApiError::Kind::AssistantUnavailable).public_message, assistant_id);
}

Json workspace_path_details(std::string_view workspace_path, std::string_view operation) {
  Json d = Json::object();
  // The field name is fixed; the operation tells apart the two kinds that use this.
  d["field"] = "workspace";
  d["operation"] = std::string(operation);
  d["workspace_path"] = std::string(workspace_path);
  return d;
}

std::string WorkspacePathValidationError::display() const {
  switch (kind) {
    case Kind::Empty:
      return "workspace path is empty";
    case Kind::NotFound:
      return fmt::format("workspace path does not exist: {}", path);
    case Kind::NotADirectory:
      return fmt::format("workspace path is not a directory: {}", path);
    case Kind::Unreadable:
      break;
  }
  // Unreadable is the one kind that shows os_error; the others leave it empty.
  return fmt::format("workspace path cannot be read: {}: {}", path, os_error);
}

// Returns the path exactly as given, neither trimmed nor resolved. The answer holds for the moment
// of the call: the directory can vanish right after.
std::expected<std::string, WorkspacePathValidationError> validate_workspace_path_availability(
    std::string_view path) {
  using E = WorkspacePathValidationError;
  if (is_blank(path)) return std::unexpected(E{E::Kind::Empty, {}, {}});
  std::string owned(path);
  // stat stops at the first NUL, so "/srv", a NUL and "x" would otherwise be checked as "/srv" and
  // accepted under the longer name.
  if (owned.find('\0') != std::string::npos) {
    // The operating system cannot be asked about such a name at all.
    return std::unexpected(E{E::Kind::Unreadable, owned, "file name contained an unexpected NUL byte"});
  }
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0) {
    // Saved at once, because the string work below may change errno.
    const int err = errno;
    // ENOENT also covers a link whose target is gone, since stat follows links. Other errors, such
    // as a parent that may not be searched, become Unreadable with the system's message.
    if (err == ENOENT) return std::unexpected(E{E::Kind::NotFound, owned, {}});
    return std::unexpected(E{E::Kind::Unreadable, owned, std::generic_category().message(err)});
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(E{E::Kind::NotADirectory, owned, {}});
  return owned;
}

// ---- ErrorChain ----

namespace {

// Writes one exception and then recurses into the one nested in it: "open config" around "no such
// file" gives "open config: no such file". The recursion runs inside the handler, where the inner
// exception is still alive.
void append_exception_chain(std::string& out, const std::exception& e, int depth) {
  if (depth > 0) out.append(": ");
  out.append(e.what());
  // Bounded so that a cyclic or absurdly deep chain cannot hang a log line.
  if (depth >= 64) return;
  try {
    // Throws only if e carries a nested exception; otherwise it returns and the chain ends here.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    append_exception_chain(out, inner, depth + 1);
  } catch (...) {
    // Something not derived from std::exception has no text to show and cannot be followed
    // further.
    out.append(": unknown error");
  }
}

}  // namespace

std::string ErrorChain::to_string() const {
  std::string out;
  // A ChainedError takes precedence over an exception; with neither, the result is empty.
  if (chained_ != nullptr) {
    out = chained_->display();
    int depth = 0;
    // Follows at most 64 causes behind the first error, the same bound as for nested exceptions,
    // so a cycle ends here too.
    for (const ChainedError* cause = chained_->source(); cause != nullptr && depth < 64;
         cause = cause->source(), ++depth) {
      out.append(": ");
      out.append(cause->display());
    }
  } else if (exception_ != nullptr) {
    append_exception_chain(out, *exception_, 0);
  }
  return out;
}

}  // namespace mirbex::common
