#pragma once
// The assistant marketplace: catalog state, catalog entries, installs,
// inspections, refreshes and conversation holds, with the bodies and the
// query of the marketplace routes. The word-valued members ("ok", "official",
// "install", ...) are plain strings that the marketplace service sets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/assistant.hpp"
#include "mirbex/api_types/assistant_package.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types::market {

struct MarketAuthor {
  std::string id;
  std::string name;

  bool operator==(const MarketAuthor&) const = default;
};
MIRBEX_RECORD_DECL(MarketAuthor);

// The package file of a catalog entry.
struct MarketPackageRef {
  std::string sha256;
  std::uint64_t size = 0;

  bool operator==(const MarketPackageRef&) const = default;
};
MIRBEX_RECORD_DECL(MarketPackageRef);

struct MarketDisplay {
  std::string name;
  std::string name_en;
  std::string summary;
  std::string description;
  std::string category;
  std::string icon;

  bool operator==(const MarketDisplay&) const = default;
};
MIRBEX_RECORD_DECL(MarketDisplay);

struct MarketRevocationInfo {
  std::string reason;
  std::int64_t revoked_at = 0;
  std::int64_t applied_at = 0;  // when the system acted on it
  std::uint64_t invisible_chars = 0;

  bool operator==(const MarketRevocationInfo&) const = default;
};
MIRBEX_RECORD_DECL(MarketRevocationInfo);

struct MarketLastRefresh {
  std::int64_t at = 0;
  bool ok = false;
  std::optional<std::string> reason;  // left out when absent

  bool operator==(const MarketLastRefresh&) const = default;
};
MIRBEX_RECORD_DECL(MarketLastRefresh);

// The state of the catalog; every member but `status` and `attention` is
// left out when absent.
struct MarketCatalogStatus {
  std::string status;  // "ok", "missing", "expired", "unusable" or "disabled"
  std::optional<std::string> code;
  std::optional<std::string> brand;
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> cert_serial;
  std::optional<std::uint64_t> issued_at;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> min_client_version;
  std::optional<std::string> client_version;
  std::optional<bool> client_meets_minimum;
  std::optional<std::uint64_t> entries;
  std::optional<std::uint64_t> revoked;
  std::optional<std::int64_t> accepted_at;
  std::optional<MarketLastRefresh> last_refresh;
  std::uint64_t attention = 0;

  bool operator==(const MarketCatalogStatus&) const = default;
};
MIRBEX_RECORD_DECL(MarketCatalogStatus);

// One installed marketplace item; the optional members are left out when
// absent.
struct MarketInstallRecord {
  std::string kind;  // "assistant" or "skill"
  std::string id;
  std::optional<std::string> assistant_id;
  std::string version;
  std::string package_sha256;
  std::uint64_t package_size = 0;
  std::string tier;  // "official" or "community"
  MarketAuthor author;
  std::uint64_t catalog_cert_serial = 0;
  std::uint64_t catalog_sequence = 0;
  std::uint64_t catalog_issued_at = 0;
  std::int64_t installed_at = 0;
  std::int64_t updated_at = 0;
  std::string status;  // "active", "revoked" or "revoked_kept"
  std::optional<MarketRevocationInfo> revocation;
  bool needs_reinstall = false;
  std::optional<bool> listed;

  bool operator==(const MarketInstallRecord&) const = default;
};
MIRBEX_RECORD_DECL(MarketInstallRecord);

// One catalog entry as offered; the optional members are left out when
// absent.
struct MarketEntry {
  std::string kind;
  std::string id;
  std::string version;
  std::string tier;
  MarketAuthor author;
  MarketPackageRef package;
  std::optional<std::string> min_app_version;
  MarketDisplay display;
  std::uint64_t invisible_chars = 0;
  std::optional<std::string> install_block;
  std::optional<MarketInstallRecord> installed;
  std::string action;  // "install", "update", "reinstall" or "none"

  bool operator==(const MarketEntry&) const = default;
};
MIRBEX_RECORD_DECL(MarketEntry);

// One skill that a marketplace assistant names.
struct MarketSkillState {
  std::string id;
  std::string source;
  std::string state;

  bool operator==(const MarketSkillState&) const = default;
};
MIRBEX_RECORD_DECL(MarketSkillState);

// Reply of the marketplace inspect route; `installed_version` left out when
// absent.
struct MarketInspection {
  MarketEntry entry;
  assistant_package::AssistantPackageInspection inspection;
  std::string conflict;
  std::optional<std::string> installed_version;
  std::vector<MarketSkillState> skills;

  bool operator==(const MarketInspection&) const = default;
};
MIRBEX_RECORD_DECL(MarketInspection);

// `local_twin` left out when absent.
struct MarketInstallResult {
  assistant::AssistantResponse assistant;
  MarketInstallRecord record;
  std::string outcome;
  std::optional<std::string> local_twin;

  bool operator==(const MarketInstallResult&) const = default;
};
MIRBEX_RECORD_DECL(MarketInstallResult);

struct MarketRefreshResult {
  MarketCatalogStatus catalog;
  std::vector<MarketInstallRecord> newly_revoked;

  bool operator==(const MarketRefreshResult&) const = default;
};
MIRBEX_RECORD_DECL(MarketRefreshResult);

// A conversation held because its marketplace assistant was revoked.
struct MarketConversationHold {
  std::string conversation_id;
  std::string assistant_id;
  std::string id;
  std::string version;
  std::string reason;
  std::int64_t held_at = 0;
  std::uint64_t invisible_chars = 0;  // in `reason`

  bool operator==(const MarketConversationHold&) const = default;
};
MIRBEX_RECORD_DECL(MarketConversationHold);

// Query of GET /api/market/catalog/entries.
struct MarketEntriesQuery {
  std::optional<std::string> kind;  // "assistant" or "skill"

  bool operator==(const MarketEntriesQuery&) const = default;
};
MIRBEX_RECORD_DECL(MarketEntriesQuery);

struct InspectMarketAssistantRequest {
  std::optional<std::string> locale;

  bool operator==(const InspectMarketAssistantRequest&) const = default;
};
MIRBEX_RECORD_DECL(InspectMarketAssistantRequest);

struct InstallMarketAssistantRequest {
  std::string expected_version;
  std::string expected_sha256;
  std::optional<std::string> locale;

  bool operator==(const InstallMarketAssistantRequest&) const = default;
};
MIRBEX_RECORD_DECL(InstallMarketAssistantRequest);

// The routes that take it act only when `confirm` is true.
struct MarketConfirmRequest {
  bool confirm = false;

  bool operator==(const MarketConfirmRequest&) const = default;
};
MIRBEX_RECORD_DECL(MarketConfirmRequest);

}  // namespace mirbex::api_types::market
