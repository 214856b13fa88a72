#pragma once
// Agent checks and the operations on the agent of one conversation: health
// check, session mode, model, side question and workspace browsing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::acp {

// Body of POST /api/agents/health-check.
struct AcpHealthCheckRequest {
  std::string backend;

  bool operator==(const AcpHealthCheckRequest&) const = default;
};
MIRBEX_RECORD_DECL(AcpHealthCheckRequest);

struct AcpHealthCheckResponse {
  bool available = false;
  std::optional<std::uint64_t> latency;  // left out when absent
  std::optional<std::string> error;      // left out when absent

  bool operator==(const AcpHealthCheckResponse&) const = default;
};
MIRBEX_RECORD_DECL(AcpHealthCheckResponse);

// Body of PUT /api/conversations/{id}/mode and of a team's session-mode route.
struct SetModeRequest {
  std::string mode;

  bool operator==(const SetModeRequest&) const = default;
};
MIRBEX_RECORD_DECL(SetModeRequest);

struct AgentModeResponse {
  std::string mode;
  bool initialized = false;

  bool operator==(const AgentModeResponse&) const = default;
};
MIRBEX_RECORD_DECL(AgentModeResponse);

// Body of PUT /api/conversations/{id}/model.
struct SetModelRequest {
  std::string model_id;

  bool operator==(const SetModelRequest&) const = default;
};
MIRBEX_RECORD_DECL(SetModelRequest);

struct ModelInfoEntry {
  std::string id;
  std::string label;

  bool operator==(const ModelInfoEntry&) const = default;
};
MIRBEX_RECORD_DECL(ModelInfoEntry);

// The models of an agent session; no key is ever left out.
struct ModelInfoPayload {
  std::optional<std::string> current_model_id;     // null when absent
  std::optional<std::string> current_model_label;  // null when absent
  std::vector<ModelInfoEntry> available_models;

  bool operator==(const ModelInfoPayload&) const = default;
};
MIRBEX_RECORD_DECL(ModelInfoPayload);

struct GetModelInfoResponse {
  std::optional<ModelInfoPayload> model_info;  // null when absent

  bool operator==(const GetModelInfoResponse&) const = default;
};
MIRBEX_RECORD_DECL(GetModelInfoResponse);

// Body of POST /api/conversations/{id}/side-question.
struct SideQuestionRequest {
  std::string question;

  bool operator==(const SideQuestionRequest&) const = default;
};
MIRBEX_RECORD_DECL(SideQuestionRequest);

// `status` is "ok" (with an answer) or "unsupported".
struct SideQuestionResponse {
  std::string status;
  std::optional<std::string> answer;  // left out when absent

  bool operator==(const SideQuestionResponse&) const = default;
};
MIRBEX_RECORD_DECL(SideQuestionResponse);

// Query of GET /api/conversations/{id}/workspace.
struct WorkspaceBrowseQuery {
  std::string path;
  std::optional<std::string> search;

  bool operator==(const WorkspaceBrowseQuery&) const = default;
};
MIRBEX_RECORD_DECL(WorkspaceBrowseQuery);

// `type` is "file" or "directory".
struct WorkspaceEntry {
  std::string name;
  std::string type;

  bool operator==(const WorkspaceEntry&) const = default;
};
MIRBEX_RECORD_DECL(WorkspaceEntry);

}  // namespace mirbex::api_types::acp
