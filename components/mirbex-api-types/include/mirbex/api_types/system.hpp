#pragma once
// The system routes: the server-wide settings with their defaults and
// accepted languages, the system information, and the update check against
// a repository's releases.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::system {

// The interface languages a setting may hold, compared case-sensitively.
inline constexpr std::array<std::string_view, 19> kSupportedLanguages = {
    "en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "fr-FR", "de-DE", "es-ES", "pt-BR", "ru-RU",
    "ar-SA", "it-IT", "nl-NL", "pl-PL", "tr-TR", "vi-VN", "th-TH", "id-ID", "uk-UA"};

bool is_supported_language(std::string_view code);

// The settings; the member values are those in force before anything is
// stored. Written only.
struct SystemSettingsResponse {
  std::string language = "en-US";
  bool notification_enabled = true;
  bool cron_notification_enabled = false;
  bool command_queue_enabled = false;
  bool save_upload_to_workspace = false;

  bool operator==(const SystemSettingsResponse&) const = default;
};
MIRBEX_RECORD_DECL(SystemSettingsResponse);

// Body of PATCH /api/settings: none keeps the stored value. In the array form
// all five elements are needed.
struct UpdateSettingsRequest {
  std::optional<std::string> language;
  std::optional<bool> notification_enabled;
  std::optional<bool> cron_notification_enabled;
  std::optional<bool> command_queue_enabled;
  std::optional<bool> save_upload_to_workspace;

  bool operator==(const UpdateSettingsRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateSettingsRequest);

// Query of GET /api/settings/client: `keys`, preference keys separated by
// commas; none (or no key in it) asks for every preference.
struct ClientPrefQuery {
  std::optional<std::string> keys;

  bool operator==(const ClientPrefQuery&) const = default;
};
MIRBEX_RECORD_DECL(ClientPrefQuery);

// Body of PUT /api/settings/client: one object of preference keys and their
// new values (null deletes the key). A key given twice is refused like a
// record's duplicate field.
struct ClientPreferenceUpdates {
  std::map<std::string, Json> entries;

  bool operator==(const ClientPreferenceUpdates&) const = default;
};

// Reply of GET /api/system/info; `quarnix_version` is written as null when
// the office tool does not answer.
struct SystemInfoResponse {
  std::string cache_dir;
  std::string work_dir;
  std::string log_dir;
  std::string platform;
  std::string arch;
  std::string backend_version;
  std::optional<std::string> quarnix_version;

  bool operator==(const SystemInfoResponse&) const = default;
};
MIRBEX_RECORD_DECL(SystemInfoResponse);

// Body of POST /api/system/check-update. `repo` is "owner/name"; none or
// empty leaves the choice to the server.
struct UpdateCheckRequest {
  bool include_prerelease = false;
  std::optional<std::string> repo;

  bool operator==(const UpdateCheckRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateCheckRequest);

// One downloadable file of a release; `content_type` left out when absent.
struct GitHubReleaseAsset {
  std::string name;
  std::string url;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;

  bool operator==(const GitHubReleaseAsset&) const = default;
};
MIRBEX_RECORD_DECL(GitHubReleaseAsset);

// One release; the optional members are left out when absent.
struct UpdateReleaseInfo {
  std::string tag_name;
  std::string version;  // the tag without a leading "v"
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::string html_url;
  std::optional<std::string> published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<GitHubReleaseAsset> assets;
  std::optional<GitHubReleaseAsset> recommended_asset;

  bool operator==(const UpdateReleaseInfo&) const = default;
};
MIRBEX_RECORD_DECL(UpdateReleaseInfo);

// `latest` is left out when no release qualifies.
struct UpdateCheckResult {
  std::string current_version;
  bool update_available = false;
  std::optional<UpdateReleaseInfo> latest;

  bool operator==(const UpdateCheckResult&) const = default;
};
MIRBEX_RECORD_DECL(UpdateCheckResult);

}  // namespace mirbex::api_types::system

namespace mirbex::common::record {

template <>
struct FieldCodec<api_types::system::ClientPreferenceUpdates> {
  using M = api_types::system::ClientPreferenceUpdates;
  static bool read(const detail::Value& v, M& out, detail::Reader& r);
  static void write_text(std::string& out, const M& value);
  static Json write_json(const M& value);
  static bool is_none(const M&) { return false; }
  static bool is_empty(const M& value) { return value.entries.empty(); }
  static Json sample(detail::Sampler& s) { return detail::sample_of<std::map<std::string, Json>>(s); }
};

}  // namespace mirbex::common::record
