#include "mirbex/api_types/runtime.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::runtime {
namespace {

using namespace testing;

TEST(RuntimeRequests, Read) {
  const ReadCase cases[] = {
      text_case<EnsureNodeRuntimeRequest>(R"({"scope":{"kind":"conversation","id":"c1"}})",
                                          R"({"scope":{"kind":"conversation","id":"c1"}})"),
      text_case<EnsureNodeRuntimeRequest>(R"({"scope":["custom_agent","a1"]})",
                                          R"({"scope":{"kind":"custom_agent","id":"a1"}})"),
      text_case<EnsureNodeRuntimeRequest>("{}", "error: missing field `scope` at line 1 column 2"),
      text_case<EnsureNodeRuntimeRequest>(R"({"scope":{"id":"c1"}})",
                                          "error: missing field `kind` at line 1 column 20"),
      text_case<EnsureNodeRuntimeRequest>(R"({"scope":{"kind":"Conversation","id":"c1"}})",
                                          "error: unknown variant `Conversation`, expected one of "
                                          "`conversation`, `mcp`, `custom_agent` at line "
                                          "1 column 31"),
      text_case<EnsureNodeRuntimeRequest>(
          "[]",
          "error: invalid length 0, expected struct EnsureNodeRuntimeRequest with 1 "
          "element at line 1 column 2"),
      text_case<EnsureNodeRuntimeRequest>(
          R"({"scope":["mcp"]})",
          "error: invalid length 1, expected struct RuntimeStatusScope with 2 "
          "elements at line 1 column 16"),
      // The route judges the tool's name.
      text_case<EnsureManagedAcpToolRequest>(R"({"scope":{"kind":"mcp","id":"m"},"tool_id":"codex"})",
                                             R"({"scope":{"kind":"mcp","id":"m"},"tool_id":"codex"})"),
      text_case<EnsureManagedAcpToolRequest>(
          R"([["mcp","m"]])",
          "error: invalid length 1, expected struct EnsureManagedAcpToolRequest "
          "with 2 elements at line 1 column 13"),
  };
  check_reads(cases);
}

TEST(RuntimeStatusPayload, WrittenAsAnEventValue) {
  RuntimeStatusPayload p;
  p.resource = RuntimeResourceKind::Node;
  p.scope = {RuntimeStatusScopeKind::Conversation, "c1"};
  p.phase = RuntimeStatusPhase::Downloading;
  EXPECT_EQ(as_value_text(p),
            R"({"phase":"downloading","resource":"node","scope":{"id":"c1","kind":"conversation"}})");
  EXPECT_EQ(as_text(p),
            R"({"resource":"node","scope":{"kind":"conversation","id":"c1"},"phase":"downloading"})");

  p.resource = RuntimeResourceKind::AcpTool;
  p.resource_id = "codex-acp";
  p.scope = {RuntimeStatusScopeKind::Mcp, "m1"};
  p.phase = RuntimeStatusPhase::Failed;
  p.failure_kind = RuntimeFailureKind::HttpStatus;
  p.message = "download failed";
  p.status_code = 404;
  EXPECT_EQ(
      as_value_text(p),
      R"({"failure_kind":"http_status","message":"download failed","phase":"failed","resource":"acp_tool",)"
      R"("resource_id":"codex-acp","scope":{"id":"m1","kind":"mcp"},"status_code":404})");

  struct PhaseCase {
    RuntimeStatusPhase phase;
    std::string_view text;
  };
  const PhaseCase phases[] = {{RuntimeStatusPhase::WaitingForLock, "waiting_for_lock"},
                              {RuntimeStatusPhase::Extracting, "extracting"},
                              {RuntimeStatusPhase::Validating, "validating"},
                              {RuntimeStatusPhase::Ready, "ready"}};
  for (const auto& c : phases) EXPECT_EQ(common::record::to_string(c.phase), c.text);
  struct FailureCase {
    RuntimeFailureKind kind;
    std::string_view text;
  };
  const FailureCase failures[] = {{RuntimeFailureKind::Timeout, "timeout"},
                                  {RuntimeFailureKind::DownloadFailed, "download_failed"},
                                  {RuntimeFailureKind::ChecksumMismatch, "checksum_mismatch"},
                                  {RuntimeFailureKind::ValidationFailed, "validation_failed"},
                                  {RuntimeFailureKind::UnsupportedPlatform, "unsupported_platform"},
                                  {RuntimeFailureKind::BundledResourceMissing, "bundled_resource_missing"},
                                  {RuntimeFailureKind::BundledResourceInvalid, "bundled_resource_invalid"},
                                  {RuntimeFailureKind::Unknown, "unknown"}};
  for (const auto& c : failures) EXPECT_EQ(common::record::to_string(c.kind), c.text);
}

}  // namespace
}  // namespace mirbex::api_types::runtime
