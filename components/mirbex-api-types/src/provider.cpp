#include "mirbex/api_types/provider.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::provider {

MIRBEX_RECORD(BedrockConfig, MIRBEX_FIELD(auth_method), MIRBEX_FIELD(region),
              MIRBEX_FIELD(access_key_id).omit_when_none(), MIRBEX_FIELD(secret_access_key).omit_when_none(),
              MIRBEX_FIELD(profile).omit_when_none());

MIRBEX_RECORD(ProviderHealthCheckRequest, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(model));

MIRBEX_RECORD(ProviderHealthCheckResponse, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(platform),
              MIRBEX_FIELD(model), MIRBEX_FIELD(status), MIRBEX_FIELD(elapsed_ms),
              MIRBEX_FIELD(message).omit_when_none(), MIRBEX_FIELD(error_kind).omit_when_none(),
              MIRBEX_FIELD(http_status).omit_when_none(), MIRBEX_FIELD(timeout_stage).omit_when_none());

}  // namespace mirbex::api_types::provider
