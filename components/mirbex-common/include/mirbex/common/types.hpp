#pragma once
// Small records shared by the API, the stored rows and the services.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::common {

// One answer the user can pick in a confirmation.
struct ConfirmationOption {
  std::string label;
  Json value;
  std::optional<std::map<std::string, std::string>> params;

  bool operator==(const ConfirmationOption&) const = default;
};
MIRBEX_RECORD_DECL(ConfirmationOption);

// A question put to the user before an action runs.
struct Confirmation {
  std::string id;
  std::string call_id;
  std::optional<std::string> title;
  std::optional<std::string> action;
  std::string description;
  std::optional<std::string> command_type;
  std::vector<ConfirmationOption> options;

  bool operator==(const Confirmation&) const = default;
};
MIRBEX_RECORD_DECL(Confirmation);

// A model choice stored with a conversation.
struct ProviderWithModel {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;

  bool operator==(const ProviderWithModel&) const = default;
};
MIRBEX_RECORD_DECL(ProviderWithModel);

}  // namespace mirbex::common
