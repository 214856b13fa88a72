#pragma once
// The error of every file operation, and its reply.
//
// The text of an error is the variant's text alone (for PathOutsideSandbox,
// its message). `field` and `operation` are fixed words of the program,
// never request text.

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "mirbex/common/error.hpp"

namespace mirbex::file {

struct FileError {
  enum class Kind { BadRequest, Forbidden, PathOutsideSandbox, NotFound, Internal, StorageFull, Unavailable };

  Kind kind = Kind::Internal;
  std::string message;
  std::optional<std::string> field;      // PathOutsideSandbox, or Forbidden with a cause
  std::optional<std::string> operation;  // PathOutsideSandbox only
  std::optional<std::string> cause;      // Forbidden: the reason the client is told

  static FileError bad_request(std::string text) { return {Kind::BadRequest, std::move(text), {}, {}}; }
  static FileError forbidden(std::string text) { return {Kind::Forbidden, std::move(text), {}, {}}; }
  // A Forbidden whose cause (a fixed text of the program) and field the
  // client is told.
  static FileError forbidden_because(std::string text, std::string cause, std::string field) {
    return {Kind::Forbidden, std::move(text), std::move(field), {}, std::move(cause)};
  }
  static FileError outside_sandbox(std::string text, std::string field, std::string operation) {
    return {Kind::PathOutsideSandbox, std::move(text), std::move(field), std::move(operation)};
  }
  static FileError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}, {}}; }
  static FileError internal(std::string text) { return {Kind::Internal, std::move(text), {}, {}}; }
  // A sound request this machine cannot serve now (no inotify instance
  // left for the server's user): the routes answer 503 with the text, which
  // names the reason (unavailable_reply in the routes; as an ApiError it is
  // an Internal).
  static FileError unavailable(std::string text) { return {Kind::Unavailable, std::move(text), {}, {}}; }
  // A write that failed: on a full disk (or quota) StorageFull, which the
  // client is told as such, else Internal.
  static FileError write_failed(std::string text, const std::error_code& ec) {
    const bool full = ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
    return {full ? Kind::StorageFull : Kind::Internal, std::move(text), {}, {}};
  }

  // The same error naming `name` as the request field that held the path
  // (for PathOutsideSandbox and a Forbidden with a cause; any other kind is
  // returned unchanged).
  FileError in_field(std::string name) && {
    if (kind == Kind::PathOutsideSandbox || cause) field = std::move(name);
    return std::move(*this);
  }

  const std::string& text() const { return message; }
  common::ApiError to_api_error() const;

  bool operator==(const FileError&) const = default;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// An operating-system error as the file texts quote it: the platform's
// message, then "(os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace mirbex::file
