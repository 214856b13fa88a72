/*
 * Ties the confirmation request to its field names; a body without always_allow gets that type's
 * default value.
 */
#include "mirbex/api_types/confirmation.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::confirmation {

MIRBEX_RECORD(ConfirmRequest, MIRBEX_FIELD(msg_id), MIRBEX_FIELD(data),
              MIRBEX_FIELD(always_allow).default_value());

}  // namespace mirbex::api_types::confirmation
