#pragma once
// The package format's check of bytes that came from outside (an upload, a
// download) or that an export wrote, run on the blocking pool: the package,
// or PackageRejected with the format's code (logged "assistant package
// rejected" with `reason` and `size`), or Internal when the check's task
// failed.

#include <memory>
#include <string>

#include "mirbex/assistant/error.hpp"
#include "mirbex/package/assistant.hpp"

namespace mirbex::assistant::detail {

AssistantAwaitable<std::shared_ptr<const package::AssistantPackage>> checked_package(std::string bytes);

}  // namespace mirbex::assistant::detail
