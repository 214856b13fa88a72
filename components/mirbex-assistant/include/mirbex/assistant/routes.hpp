#pragma once
// The HTTP routes of the assistant service, mounted behind authentication:
//
//   GET    /api/assistants              list               200 [AssistantResponse]
//   POST   /api/assistants              create             201 AssistantResponse
//   GET    /api/assistants/{id}         detail (?locale=)  200 AssistantDetailResponse
//   PUT    /api/assistants/{id}         update             200 AssistantResponse
//   DELETE /api/assistants/{id}         delete (to its end)  200 {"success":true}
//   PATCH  /api/assistants/{id}/state   enable, order, use 200 AssistantResponse
//   GET    /api/assistants/{id}/avatar  the image bytes    200 image/...
//   POST   /api/assistants/import       import             200 ImportAssistantsResult
//   POST   /api/assistants/{id}/export-package  the package as base64, with what was left out
//
// and, in a group of their own whose bodies are read up to 2 MiB (the
// package file itself, in no envelope):
//
//   POST   /api/assistant-packages/inspect (?locale=)   AssistantPackageInspection
//   POST   /api/assistant-packages/install (?expected_sha256=&locale=&on_conflict=)
//                                           install (to its end)  InstallAssistantPackageResult
//
// Handlers read no current user: the group's authentication is enough. A
// JSON body is refused before the service runs (415, 413, then 400 "Invalid
// JSON request body."); a service error becomes its HTTP error
// (AssistantError::to_api_error). "/api/assistants/import" is a literal
// path, so another method on it answers 405 and never names an assistant.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/assistant/service.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/router.hpp"

namespace mirbex::assistant {

struct AssistantRouterState {
  std::shared_ptr<AssistantService> service;
};

// The query of the detail route; an empty locale counts as none.
struct GetAssistantDetailQuery {
  std::optional<std::string> locale;

  bool operator==(const GetAssistantDetailQuery&) const = default;
};
MIRBEX_RECORD_DECL(GetAssistantDetailQuery);

// What the package upload routes read at most.
inline constexpr std::size_t kPackageBodyLimit = 2 * 1024 * 1024;

// A package upload's body: the bytes; over the limit, PackageRejected
// "archive_too_large" (422); any other failure to read it, BadRequest
// "Invalid request body.".
std::expected<std::string_view, common::ApiError> package_body(const http::Request& request);

// "image/png", "image/jpeg" (jpg, jpeg), "image/webp", "image/gif",
// "image/svg+xml"; anything else (compared exactly) "application/octet-stream".
std::string_view content_type_for_extension(std::optional<std::string_view> extension);

void assistant_routes(http::StateGroup<AssistantRouterState> group);
// The package upload routes, with their own body limit (kPackageBodyLimit).
void assistant_package_routes(http::StateGroup<AssistantRouterState> group);

}  // namespace mirbex::assistant
