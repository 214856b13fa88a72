#pragma once
// The user's answer to a pending tool approval.

#include <string>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::confirmation {

// Body of POST /api/conversations/{id}/confirmations/{callId}/confirm.
// `data` must be given, null included.
struct ConfirmRequest {
  std::string msg_id;
  Json data;
  bool always_allow = false;

  bool operator==(const ConfirmRequest&) const = default;
};
MIRBEX_RECORD_DECL(ConfirmRequest);

}  // namespace mirbex::api_types::confirmation
