#include "mirbex/common/types.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::common {

MIRBEX_RECORD(ConfirmationOption, MIRBEX_FIELD(label), MIRBEX_FIELD(value), MIRBEX_FIELD(params));

MIRBEX_RECORD(Confirmation, MIRBEX_FIELD(id), MIRBEX_FIELD(call_id), MIRBEX_FIELD(title),
              MIRBEX_FIELD(action), MIRBEX_FIELD(description), MIRBEX_FIELD(command_type),
              MIRBEX_FIELD(options));

MIRBEX_RECORD(ProviderWithModel, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(model), MIRBEX_FIELD(use_model));

}  // namespace mirbex::common
