#pragma once
// Values filled in when a contribution is put to use: environment templates
// ("${NAME}" replaced by the variable's value) and "@file:" references (the
// whole text of a file inside the extension folder).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirbex/extension/error.hpp"

namespace mirbex::extension {

// Replaces every "${NAME}" of `text` by the environment variable NAME. "${}"
// and a "${" at the very end stay "${}"; a "$" not followed by "{" stays; an
// unclosed "${NAME" is looked up as NAME. A variable that is not set (or not
// valid UTF-8) fails with UndefinedEnvVar when `strict`, else becomes empty.
// Values are not scanned again.
std::expected<std::string, ExtensionError> resolve_env_templates(std::string_view text, bool strict);

// The text of the file that an "@file:<path>" value names inside `folder`
// (exactly as read); any other value unchanged. FileRefNotFound for "@file:"
// alone and for a path that does not exist (with the joined path);
// PathTraversal (with the path as written) when the file, links followed,
// lies outside the folder; Io when it cannot be read.
std::expected<std::string, ExtensionError> resolve_file_reference(std::string_view value,
                                                                  const std::filesystem::path& folder);

}  // namespace mirbex::extension
