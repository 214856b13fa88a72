#pragma once
// The office component's error and document kind.
//
// OfficeError has nine kinds, each with a fixed display text ("quarnix not
// found", "quarnix install failed: {}", ...). Two conversions: into the
// ApiError of the routes that fail with it, and into the preview error code
// that the start routes put into their successful reply.

#include <cstdint>
#include <string>
#include <string_view>

#include "mirbex/common/error.hpp"

namespace mirbex::office {

// The kind of a preview. Each start and stop route is bound to one.
enum class DocType : std::uint8_t { Word, Excel, Ppt };

// "word", "excel", "ppt": the text of session keys.
std::string_view doc_type_text(DocType kind);
// "word-preview", "excel-preview", "ppt-preview": the status events' prefix.
std::string_view event_prefix(DocType kind);
// "office-watch-proxy" (word, excel) or "ppt-proxy": the proxy route kind.
std::string_view proxy_route_kind(DocType kind);

struct OfficeError {
  enum class Kind {
    QuarnixNotFound,
    InstallFailed,
    StartFailed,
    PortTimeout,
    Io,
    Snapshot,
    Json,
    Conversion,
    ExternalToolNotFound,
  };
  Kind kind = Kind::Io;
  // What the kind carries: the install or start failure, the document path,
  // the I/O or JSON error, the conversion message or a tool name.
  std::string detail;

  static OfficeError quarnix_not_found() { return {Kind::QuarnixNotFound, {}}; }
  static OfficeError install_failed(std::string text) { return {Kind::InstallFailed, std::move(text)}; }
  static OfficeError start_failed(std::string text) { return {Kind::StartFailed, std::move(text)}; }
  static OfficeError port_timeout(std::string path) { return {Kind::PortTimeout, std::move(path)}; }
  static OfficeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static OfficeError snapshot(std::string text) { return {Kind::Snapshot, std::move(text)}; }
  static OfficeError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static OfficeError conversion(std::string text) { return {Kind::Conversion, std::move(text)}; }
  static OfficeError external_tool_not_found(std::string tool) {
    return {Kind::ExternalToolNotFound, std::move(tool)};
  }

  // The display text ("port readiness timeout for /tmp/a.docx").
  std::string text() const;
  common::ApiError to_api_error() const;
  // "QUARNIX_NOT_FOUND", "QUARNIX_INSTALL_FAILED", "QUARNIX_PORT_TIMEOUT",
  // else "QUARNIX_START_FAILED".
  std::string_view preview_error_code() const;
  // What a client is shown of a failed start: the display text, less the
  // carried detail of an install failure.
  std::string public_preview_message() const;

  bool operator==(const OfficeError&) const = default;
};

}  // namespace mirbex::office
