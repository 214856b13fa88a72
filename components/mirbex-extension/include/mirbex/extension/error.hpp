#pragma once
// The one error of the extension component: manifests, templates, the
// loader, the state store, lifecycle hooks, the registry, and later the
// contribution resolvers and the extension and skill routes.
//
// Each kind displays one text ("{}" filled with what it carries, in order):
//
//   ManifestValidation      "Manifest validation failed: {}"
//   ReservedName            "Extension name '{}' uses reserved prefix '{}'"
//   InvalidVersion          "Invalid version '{}': {}"
//   UndefinedEnvVar         "Undefined environment variable: {}"
//   FileRefNotFound         "File reference not found: {}"
//   PathTraversal           "Path traversal detected: {}"
//   EngineIncompatible      "Engine incompatible: extension '{}' requires zaredo {}, got {}"
//   ApiVersionIncompatible  "API version incompatible: extension '{}' requires API {}, supported {}"
//   WebuiRouteNamespace     "WebUI route '{}' must be under '/{}/' namespace"
//   WebuiReservedPrefix     "WebUI route '{}' uses reserved prefix '{}'"
//   ThemeCssNotFound        "Theme CSS file not found: {}"
//   ContributionResolution  "Contribution resolution failed for '{}': {}"
//   HookTimeout             "Lifecycle hook '{}' timed out after {}s for extension '{}'"
//   HookFailed              "Lifecycle hook '{}' failed for extension '{}': {}"
//   HookScriptNotFound      "Lifecycle hook script not found: {}"
//   ExtensionNotFound       "Extension not found: {}"
//   StatePersistence        "State persistence failed: {}"
//   BuiltinSkillDelete      "Cannot delete built-in skill: {}"
//   SkillNotFound           "Skill not found: {}"
//   InvalidSkillPath        "Invalid skill path: {}"
//   InvalidRequest          "Invalid request: {}"
//   Forbidden               "Forbidden: {}"
//   Internal                "Internal extension error: {}"
//   Io                      the I/O error's own text
//   Json                    the JSON error's own text

#include <cstdint>
#include <string>
#include <system_error>

#include "mirbex/common/error.hpp"
#include "mirbex/common/text.hpp"

namespace mirbex::extension {

class ExtensionError : public common::ChainedError {
 public:
  enum class Kind {
    ManifestValidation,
    ReservedName,
    InvalidVersion,
    UndefinedEnvVar,
    FileRefNotFound,
    PathTraversal,
    EngineIncompatible,
    ApiVersionIncompatible,
    WebuiRouteNamespace,
    WebuiReservedPrefix,
    ThemeCssNotFound,
    ContributionResolution,
    HookTimeout,
    HookFailed,
    HookScriptNotFound,
    ExtensionNotFound,
    StatePersistence,
    BuiltinSkillDelete,
    SkillNotFound,
    InvalidSkillPath,
    InvalidRequest,
    Forbidden,
    Internal,
    Io,
    Json,
  };

  static ExtensionError manifest_validation(std::string message) {
    return {Kind::ManifestValidation, message};
  }
  static ExtensionError reserved_name(std::string name, std::string prefix) {
    return {Kind::ReservedName, std::move(name), std::move(prefix)};
  }
  static ExtensionError invalid_version(std::string version, std::string reason) {
    return {Kind::InvalidVersion, std::move(version), std::move(reason)};
  }
  static ExtensionError undefined_env_var(std::string name) { return {Kind::UndefinedEnvVar, name}; }
  static ExtensionError file_ref_not_found(std::string path) { return {Kind::FileRefNotFound, path}; }
  static ExtensionError path_traversal(std::string path) { return {Kind::PathTraversal, path}; }
  static ExtensionError engine_incompatible(std::string name, std::string required, std::string actual) {
    return {Kind::EngineIncompatible, std::move(name), std::move(required), std::move(actual)};
  }
  static ExtensionError api_version_incompatible(std::string name, std::string required,
                                                 std::string supported) {
    return {Kind::ApiVersionIncompatible, std::move(name), std::move(required), std::move(supported)};
  }
  static ExtensionError webui_route_namespace(std::string route, std::string ns) {
    return {Kind::WebuiRouteNamespace, std::move(route), std::move(ns)};
  }
  static ExtensionError webui_reserved_prefix(std::string route, std::string prefix) {
    return {Kind::WebuiReservedPrefix, std::move(route), std::move(prefix)};
  }
  static ExtensionError theme_css_not_found(std::string path) { return {Kind::ThemeCssNotFound, path}; }
  static ExtensionError contribution_resolution(std::string subject, std::string message) {
    return {Kind::ContributionResolution, std::move(subject), std::move(message)};
  }
  static ExtensionError hook_timeout(std::string hook, std::uint64_t seconds, std::string extension) {
    ExtensionError e{Kind::HookTimeout, std::move(hook), std::move(extension)};
    e.seconds_ = seconds;
    return e;
  }
  static ExtensionError hook_failed(std::string hook, std::string extension, std::string message) {
    return {Kind::HookFailed, std::move(hook), std::move(extension), std::move(message)};
  }
  static ExtensionError hook_script_not_found(std::string path) { return {Kind::HookScriptNotFound, path}; }
  static ExtensionError extension_not_found(std::string name) { return {Kind::ExtensionNotFound, name}; }
  static ExtensionError state_persistence(std::string message) { return {Kind::StatePersistence, message}; }
  static ExtensionError builtin_skill_delete(std::string name) { return {Kind::BuiltinSkillDelete, name}; }
  static ExtensionError skill_not_found(std::string name) { return {Kind::SkillNotFound, name}; }
  static ExtensionError invalid_skill_path(std::string path) { return {Kind::InvalidSkillPath, path}; }
  static ExtensionError invalid_request(std::string message) { return {Kind::InvalidRequest, message}; }
  // An invalid request whose fault is one request field (a bound): its HTTP
  // error names the field in details.
  static ExtensionError invalid_field(std::string field, std::string message) {
    return {Kind::InvalidRequest, std::move(message), std::move(field)};
  }
  static ExtensionError forbidden(std::string message) { return {Kind::Forbidden, message}; }
  static ExtensionError internal(std::string message) { return {Kind::Internal, message}; }
  // An I/O failure, displayed as the operating system's text of `code`.
  static ExtensionError io(std::error_code code) { return {Kind::Io, code.message()}; }
  // A failure of the system on a path the request gave: where the path
  // itself is at fault (too long, a part that is no folder, a loop of
  // links, a name the system refuses) InvalidSkillPath with the path shown
  // (by its start) and the system's word; any other an I/O failure.
  static ExtensionError path_io(std::error_code code, const std::string& shown) {
    using std::errc;
    if (code == errc::filename_too_long || code == errc::not_a_directory ||
        code == errc::too_many_symbolic_link_levels || code == errc::invalid_argument ||
        code == errc::illegal_byte_sequence)
      return invalid_skill_path(common::text::quoted_start(shown) + ": " + code.message());
    return io(code);
  }
  // An I/O failure described by a text of its own.
  static ExtensionError io(std::string text) { return {Kind::Io, text}; }
  static ExtensionError json(std::string text) { return {Kind::Json, text}; }

  Kind kind() const { return kind_; }
  // The first text carried: the message, name, path or route of the kind.
  const std::string& text() const { return a_; }
  // The request field of invalid_field; empty for every other error.
  const std::string& field() const { return kind_ == Kind::InvalidRequest ? b_ : kEmpty; }
  std::string display() const override;

  bool operator==(const ExtensionError&) const = default;

 private:
  ExtensionError(Kind kind, std::string a, std::string b = {}, std::string c = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}

  static inline const std::string kEmpty;

  Kind kind_;
  std::string a_;
  std::string b_;
  std::string c_;
  std::uint64_t seconds_ = 0;
};

// The HTTP error of an extension failure: 400, 403, 404 or 500 with the text
// each kind carries (for 403 and 500 the client sees only the fixed text).
common::ApiError to_api_error(ExtensionError error);

}  // namespace mirbex::extension
