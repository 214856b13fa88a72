#include "mirbex/extension/error.hpp"

#include <gtest/gtest.h>

namespace mirbex::extension {
namespace {

struct ErrorRow {
  ExtensionError error;
  std::string display;
  int status;
  std::string public_message;
};

TEST(ExtensionError, DisplaysAndHttpErrorsOfEveryKind) {
  const std::vector<ErrorRow> rows = {
      {ExtensionError::manifest_validation("extension name must not be empty"),
       "Manifest validation failed: extension name must not be empty", 400,
       "extension name must not be empty"},
      {ExtensionError::reserved_name("Tolv-x", "tolv-"),
       "Extension name 'Tolv-x' uses reserved prefix 'tolv-'", 400,
       "Extension name 'Tolv-x' uses reserved prefix 'tolv-'"},
      {ExtensionError::invalid_version("1.0", "why"), "Invalid version '1.0': why", 400,
       "Invalid version '1.0': why"},
      {ExtensionError::undefined_env_var("NOPE"), "Undefined environment variable: NOPE", 400,
       "Undefined environment variable: NOPE"},
      {ExtensionError::file_ref_not_found("a.md"), "File reference not found: a.md", 404,
       "File reference not found: a.md"},
      {ExtensionError::path_traversal("../x"), "Path traversal detected: ../x", 400,
       "Path traversal detected: ../x"},
      {ExtensionError::engine_incompatible("demo", ">=9", "0.1.0"),
       "Engine incompatible: extension 'demo' requires zaredo >=9, got 0.1.0", 400,
       "Engine incompatible: extension 'demo' requires zaredo >=9, got 0.1.0"},
      {ExtensionError::api_version_incompatible("demo", "2.0.0", "1.0.0"),
       "API version incompatible: extension 'demo' requires API 2.0.0, supported 1.0.0", 400,
       "API version incompatible: extension 'demo' requires API 2.0.0, supported 1.0.0"},
      {ExtensionError::webui_route_namespace("/x", "demo"),
       "WebUI route '/x' must be under '/demo/' namespace", 400,
       "WebUI route '/x' must be under '/demo/' namespace"},
      {ExtensionError::webui_reserved_prefix("/api/x", "/api/"),
       "WebUI route '/api/x' uses reserved prefix '/api/'", 400,
       "WebUI route '/api/x' uses reserved prefix '/api/'"},
      {ExtensionError::theme_css_not_found("themes/dark.css"), "Theme CSS file not found: themes/dark.css",
       404, "Theme CSS not found: themes/dark.css"},
      {ExtensionError::contribution_resolution("t", "m"), "Contribution resolution failed for 't': m", 500,
       "Internal server error."},
      {ExtensionError::hook_timeout("onInstall", 120, "demo"),
       "Lifecycle hook 'onInstall' timed out after 120s for extension 'demo'", 500, "Internal server error."},
      {ExtensionError::hook_failed("onActivate", "demo", "exit code 3: x"),
       "Lifecycle hook 'onActivate' failed for extension 'demo': exit code 3: x", 500,
       "Internal server error."},
      {ExtensionError::hook_script_not_found("/e/h.sh"), "Lifecycle hook script not found: /e/h.sh", 404,
       "Hook script not found: /e/h.sh"},
      {ExtensionError::extension_not_found("demo"), "Extension not found: demo", 404,
       "Extension not found: demo"},
      {ExtensionError::state_persistence("m"), "State persistence failed: m", 500, "Internal server error."},
      {ExtensionError::builtin_skill_delete("s"), "Cannot delete built-in skill: s", 400,
       "Cannot delete built-in skill: s"},
      {ExtensionError::skill_not_found("s"), "Skill not found: s", 404, "Skill not found: s"},
      {ExtensionError::invalid_skill_path("p"), "Invalid skill path: p", 400, "Invalid skill path: p"},
      {ExtensionError::invalid_request("bad"), "Invalid request: bad", 400, "bad"},
      {ExtensionError::forbidden("x"), "Forbidden: x", 403, "Forbidden."},
      {ExtensionError::internal("disk"), "Internal extension error: disk", 500, "Internal server error."},
      {ExtensionError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "No such file or directory", 500, "Internal server error."},
      {ExtensionError::json("missing field `id`"), "missing field `id`", 400, "missing field `id`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.error.display(), row.display);
    const auto api = to_api_error(row.error);
    EXPECT_EQ(api.status(), row.status);
    EXPECT_EQ(api.public_message(), row.public_message);
  }
}

TEST(ExtensionError, HiddenTextsStillReachTheLogSide) {
  // 403 and 500 carry their inner text for the log, never for the client.
  EXPECT_EQ(to_api_error(ExtensionError::forbidden("x")).text(), "x");
  EXPECT_EQ(to_api_error(ExtensionError::state_persistence("m")).text(), "m");
  EXPECT_EQ(to_api_error(ExtensionError::hook_timeout("onActivate", 30, "d")).text(),
            "Lifecycle hook 'onActivate' timed out after 30s for extension 'd'");
}

}  // namespace
}  // namespace mirbex::extension
