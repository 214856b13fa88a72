/*
 * Lists the fields by which the health check, mode, model, side question and workspace browsing
 * records are read and written, one list per struct. There is no other logic here: the options
 * chained to a field decide what happens when its member is none or missing.
 */
#include "mirbex/api_types/acp.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::acp {

MIRBEX_RECORD(AcpHealthCheckRequest, MIRBEX_FIELD(backend));

MIRBEX_RECORD(AcpHealthCheckResponse, MIRBEX_FIELD(available), MIRBEX_FIELD(latency).omit_when_none(),
              MIRBEX_FIELD(error).omit_when_none());

MIRBEX_RECORD(SetModeRequest, MIRBEX_FIELD(mode));

MIRBEX_RECORD(AgentModeResponse, MIRBEX_FIELD(mode), MIRBEX_FIELD(initialized));

MIRBEX_RECORD(SetModelRequest, MIRBEX_FIELD(model_id));

MIRBEX_RECORD(ModelInfoEntry, MIRBEX_FIELD(id), MIRBEX_FIELD(label));

MIRBEX_RECORD(ModelInfoPayload, MIRBEX_FIELD(current_model_id), MIRBEX_FIELD(current_model_label),
              MIRBEX_FIELD(available_models));

MIRBEX_RECORD(GetModelInfoResponse, MIRBEX_FIELD(model_info));

MIRBEX_RECORD(SideQuestionRequest, MIRBEX_FIELD(question));

MIRBEX_RECORD(SideQuestionResponse, MIRBEX_FIELD(status), MIRBEX_FIELD(answer).omit_when_none());

// A query without `search` reads it as none; `path` is given no default.
MIRBEX_RECORD(WorkspaceBrowseQuery, MIRBEX_FIELD(path), MIRBEX_FIELD(search).default_none());

MIRBEX_RECORD(WorkspaceEntry, MIRBEX_FIELD(name), MIRBEX_FIELD(type));

}  // namespace mirbex::api_types::acp
