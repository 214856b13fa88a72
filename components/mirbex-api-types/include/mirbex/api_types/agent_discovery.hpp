#pragma once
// The agent catalogue as clients see it: one entry per agent a user can start
// a conversation with, its launch settings, capability flags, what it
// reported in its protocol handshake, and why it may be unavailable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::agent_discovery {

// Where a catalogue entry comes from.
enum class AgentSource : std::uint8_t { Internal, Builtin, Extension, Custom };

// Read and written; every member is left out when absent.
struct AgentSourceInfo {
  std::optional<std::string> binary_name;
  std::optional<std::string> bridge_binary;
  std::optional<std::string> hub_package_id;
  std::optional<std::string> version;

  bool operator==(const AgentSourceInfo&) const = default;
};
MIRBEX_RECORD_DECL(AgentSourceInfo);

// One environment variable of an agent's launch.
struct AgentEnvEntry {
  std::string name;
  std::string value;
  std::optional<std::string> description;  // left out when absent

  bool operator==(const AgentEnvEntry&) const = default;
};
MIRBEX_RECORD_DECL(AgentEnvEntry);

// Capability flags; each reads as false when missing and is always written.
struct BehaviorPolicy {
  bool supports_side_question = false;
  bool self_identity_sticky = false;
  bool session_load_via_meta_field = false;
  bool supports_team = false;

  bool operator==(const BehaviorPolicy&) const = default;
};
MIRBEX_RECORD_DECL(BehaviorPolicy);

// What the agent reported in its protocol handshake, each value as reported;
// written as an object, `{}` when every member is absent.
struct AgentHandshake {
  std::optional<Json> agent_capabilities;
  std::optional<Json> auth_methods;
  std::optional<Json> config_options;
  std::optional<Json> available_modes;
  std::optional<Json> available_models;
  std::optional<Json> available_commands;

  bool operator==(const AgentHandshake&) const = default;
};
MIRBEX_RECORD_DECL(AgentHandshake);

// One catalogue entry. Written only.
struct AgentMetadata {
  std::string id;
  std::optional<std::string> icon;
  std::string name;
  std::optional<Json> name_i18n;
  std::optional<std::string> description;
  std::optional<Json> description_i18n;
  std::optional<std::string> backend;
  common::AgentType agent_type = common::AgentType::Acp;
  AgentSource agent_source = AgentSource::Builtin;
  AgentSourceInfo agent_source_info;
  bool enabled = false;
  bool available = false;
  std::optional<std::string> command;
  std::vector<std::string> args;                               // left out when empty
  std::vector<AgentEnvEntry> env;                              // left out when empty
  std::optional<std::vector<std::string>> native_skills_dirs;  // left out when absent, [] when empty
  BehaviorPolicy behavior_policy;
  std::optional<std::string> yolo_id;
  std::int64_t sort_order = 1000;
  bool team_capable = false;
  std::optional<bool> auth_failed;  // left out when unknown
  AgentHandshake handshake;

  // The executable the availability probe found; never written.
  std::optional<std::string> resolved_path;

  bool operator==(const AgentMetadata&) const = default;
};
MIRBEX_RECORD_DECL(AgentMetadata);

// Why an agent cannot be used; tagged by "kind".
struct ReasonDisabled {
  bool operator==(const ReasonDisabled&) const = default;
};
MIRBEX_RECORD_DECL(ReasonDisabled);

struct ReasonNoCommand {
  bool operator==(const ReasonNoCommand&) const = default;
};
MIRBEX_RECORD_DECL(ReasonNoCommand);

struct ReasonBridgeMissing {
  std::string bridge;
  bool operator==(const ReasonBridgeMissing&) const = default;
};
MIRBEX_RECORD_DECL(ReasonBridgeMissing);

struct ReasonPrimaryMissing {
  std::string binary;
  bool operator==(const ReasonPrimaryMissing&) const = default;
};
MIRBEX_RECORD_DECL(ReasonPrimaryMissing);

struct ReasonCommandMissing {
  std::string command;
  bool operator==(const ReasonCommandMissing&) const = default;
};
MIRBEX_RECORD_DECL(ReasonCommandMissing);

struct ReasonManagedRuntimeUnavailable {
  std::string resource;
  std::string detail;
  bool operator==(const ReasonManagedRuntimeUnavailable&) const = default;
};
MIRBEX_RECORD_DECL(ReasonManagedRuntimeUnavailable);

using AgentUnavailableReason =
    std::variant<ReasonDisabled, ReasonNoCommand, ReasonBridgeMissing, ReasonPrimaryMissing,
                 ReasonCommandMissing, ReasonManagedRuntimeUnavailable>;
MIRBEX_RECORD_DECL(AgentUnavailableReason);

// A catalogue entry with the reason it cannot be used: the keys of the entry,
// then `unavailable_reason`, left out for a usable agent. Written only.
struct AgentDiagnostic {
  AgentMetadata agent;
  std::optional<AgentUnavailableReason> unavailable_reason;

  bool operator==(const AgentDiagnostic&) const = default;
};
MIRBEX_RECORD_DECL(AgentDiagnostic);

}  // namespace mirbex::api_types::agent_discovery

namespace mirbex::common::record {

template <>
struct EnumInfo<api_types::agent_discovery::AgentSource> {
  using E = api_types::agent_discovery::AgentSource;
  static constexpr std::string_view name = "AgentSource";
  static constexpr EnumName<E> names[] = {
      {"internal", E::Internal}, {"builtin", E::Builtin}, {"extension", E::Extension}, {"custom", E::Custom}};
};

}  // namespace mirbex::common::record
