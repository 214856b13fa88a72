/*
 * Turns an extension error into a readable sentence and into the API error sent to clients. The
 * error's kind decides both the wording and the class of response: bad request, not found,
 * forbidden or internal. The mapping sends the full sentence for some kinds and the bare text for
 * others, so a change to a sentence reaches clients only where the mapping uses it.
 */
#include "mirbex/extension/error.hpp"

#include <fmt/format.h>

namespace mirbex::extension {

// What `a_`, `b_` and `c_` hold depends on the kind, so whoever creates an error must fill them in
// the order used here. For a timeout, `a_` is the hook and `b_` the extension: "start", "demo" and
// 30 give "Lifecycle hook 'start' timed out after 30s for extension 'demo'".
std::string ExtensionError::display() const {
  switch (kind_) {
    case Kind::ManifestValidation:
      return fmt::format("Manifest validation failed: {}", a_);
    case Kind::ReservedName:
      return fmt::format("Extension name '{}' uses reserved prefix '{}'", a_, b_);
    case Kind::InvalidVersion:
      return fmt::format("Invalid version '{}': {}", a_, b_);
    case Kind::UndefinedEnvVar:
      return fmt::format("Undefined environment variable: {}", a_);
    case Kind::FileRefNotFound:
      return fmt::format("File reference not found: {}", a_);
    case Kind::PathTraversal:
      return fmt::format("Path traversal detected: {}", a_);
    case Kind::EngineIncompatible:
      return fmt::format("Engine incompatible: extension '{}' requires zaredo {}, got {}", a_, b_, c_);
    case Kind::ApiVersionIncompatible:
      return fmt::format("API version incompatible: extension '{}' requires API {}, supported {}", a_, b_,
                         c_);
    case Kind::WebuiRouteNamespace:
      return fmt::format("WebUI route '{}' must be under '/{}/' namespace", a_, b_);
    case Kind::WebuiReservedPrefix:
      return fmt::format("WebUI route '{}' uses reserved prefix '{}'", a_, b_);
    case Kind::ThemeCssNotFound:
      return fmt::format("Theme CSS file not found: {}", a_);
    case Kind::ContributionResolution:
      return fmt::format("Contribution resolution failed for '{}': {}", a_, b_);
    case Kind::HookTimeout:
      return fmt::format("Lifecycle hook '{}' timed out after {}s for extension '{}'", a_, seconds_, b_);
    case Kind::HookFailed:
      return fmt::format("Lifecycle hook '{}' failed for extension '{}': {}", a_, b_, c_);
    case Kind::HookScriptNotFound:
      return fmt::format("Lifecycle hook script not found: {}", a_);
    case Kind::ExtensionNotFound:
      return fmt::format("Extension not found: {}", a_);
    case Kind::StatePersistence:
      return fmt::format("State persistence failed: {}", a_);
    case Kind::BuiltinSkillDelete:
      return fmt::format("Cannot delete built-in skill: {}", a_);
    case Kind::SkillNotFound:
      return fmt::format("Skill not found: {}", a_);
    case Kind::InvalidSkillPath:
      return fmt::format("Invalid skill path: {}", a_);
    case Kind::InvalidRequest:
      return fmt::format("Invalid request: {}", a_);
    case Kind::Forbidden:
      return fmt::format("Forbidden: {}", a_);
    case Kind::Internal:
      return fmt::format("Internal extension error: {}", a_);
    // These kinds get no prefix; their text is returned as it is.
    case Kind::Io:
    case Kind::Json:
      break;
  }
  return a_;
}

common::ApiError to_api_error(ExtensionError error) {
  using common::ApiError;
  using K = ExtensionError::Kind;
  switch (error.kind()) {
    case K::InvalidRequest:
      // When a field is named, the error is tied to that field; otherwise it is a general bad
      // request.
      if (!error.field().empty()) return ApiError::InvalidField(error.field(), error.text());
      return ApiError::BadRequest(error.text());
    // The bare text is sent, without the "Manifest validation failed" prefix that the full
    // sentence would add.
    case K::ManifestValidation:
    case K::Json:
      return ApiError::BadRequest(error.text());
    case K::ReservedName:
    case K::InvalidVersion:
    case K::UndefinedEnvVar:
    case K::PathTraversal:
    case K::EngineIncompatible:
    case K::ApiVersionIncompatible:
    case K::WebuiRouteNamespace:
    case K::WebuiReservedPrefix:
    case K::BuiltinSkillDelete:
    case K::InvalidSkillPath:
      // The full sentence is needed because the reason can be spread over several parts, such as
      // the extension, the version it requires and the one found.
      return ApiError::BadRequest(error.display());
    case K::FileRefNotFound:
    case K::ExtensionNotFound:
    case K::SkillNotFound:
      return ApiError::NotFound(error.display());
    case K::ThemeCssNotFound:
      // Worded separately from the full sentence, which says "Theme CSS file not found"; the hook
      // script case below also has its own wording.
      return ApiError::NotFound(fmt::format("Theme CSS not found: {}", error.text()));
    case K::HookScriptNotFound:
      return ApiError::NotFound(fmt::format("Hook script not found: {}", error.text()));
    case K::Forbidden:
      return ApiError::Forbidden(error.text());
    case K::ContributionResolution:
    case K::HookTimeout:
    case K::HookFailed:
      // Failures while resolving contributions or running hooks count as internal errors, yet
      // still name the hook or contribution concerned.
      return ApiError::Internal(error.display());
    // These leave the switch for the final return, an internal error with the bare text. Io ends
    // up here while Json, treated alike when displayed, was a bad request above.
    case K::StatePersistence:
    case K::Internal:
    case K::Io:
      break;
  }
  return ApiError::Internal(error.text());
}

}  // namespace mirbex::extension
