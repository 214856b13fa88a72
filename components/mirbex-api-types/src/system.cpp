/*
 * Lists the JSON fields for system settings, system information and update checks, and tests
 * whether a language code is supported. ClientPreferenceUpdates has no fixed fields, so it gets a
 * hand-written codec: the reader checks the members one by one, and both writers pass the map on
 * to the general map codec.
 */
#include "mirbex/api_types/system.hpp"

#include <algorithm>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::system {

// The match is exact, so a code that differs only in letter case is not found.
bool is_supported_language(std::string_view code) {
  return std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), code) != kSupportedLanguages.end();
}

MIRBEX_RECORD(SystemSettingsResponse, MIRBEX_FIELD(language), MIRBEX_FIELD(notification_enabled),
              MIRBEX_FIELD(cron_notification_enabled), MIRBEX_FIELD(command_queue_enabled),
              MIRBEX_FIELD(save_upload_to_workspace));

MIRBEX_RECORD(UpdateSettingsRequest, MIRBEX_FIELD(language), MIRBEX_FIELD(notification_enabled),
              MIRBEX_FIELD(cron_notification_enabled), MIRBEX_FIELD(command_queue_enabled),
              MIRBEX_FIELD(save_upload_to_workspace));

MIRBEX_RECORD(ClientPrefQuery, MIRBEX_FIELD(keys).default_none());

// A missing quarnix_version is written as null and not left out, so the key is there in either
// case.
MIRBEX_RECORD(SystemInfoResponse, MIRBEX_FIELD(cache_dir), MIRBEX_FIELD(work_dir), MIRBEX_FIELD(log_dir),
              MIRBEX_FIELD(platform), MIRBEX_FIELD(arch), MIRBEX_FIELD(backend_version),
              MIRBEX_FIELD(quarnix_version).null_when_none());

MIRBEX_RECORD(UpdateCheckRequest, MIRBEX_FIELD(include_prerelease).default_value(), MIRBEX_FIELD(repo));

MIRBEX_RECORD(GitHubReleaseAsset, MIRBEX_FIELD(name), MIRBEX_FIELD(url), MIRBEX_FIELD(size),
              MIRBEX_FIELD(content_type).omit_when_none());

MIRBEX_RECORD(UpdateReleaseInfo, MIRBEX_FIELD(tag_name), MIRBEX_FIELD(version),
              MIRBEX_FIELD(name).omit_when_none(), MIRBEX_FIELD(body).omit_when_none(),
              MIRBEX_FIELD(html_url), MIRBEX_FIELD(published_at).omit_when_none(), MIRBEX_FIELD(prerelease),
              MIRBEX_FIELD(draft), MIRBEX_FIELD(assets), MIRBEX_FIELD(recommended_asset).omit_when_none());

MIRBEX_RECORD(UpdateCheckResult, MIRBEX_FIELD(current_version), MIRBEX_FIELD(update_available),
              MIRBEX_FIELD(latest).omit_when_none());

}  // namespace mirbex::api_types::system

namespace mirbex::common::record {

using api_types::system::ClientPreferenceUpdates;

bool FieldCodec<ClientPreferenceUpdates>::read(const detail::Value& v, ClientPreferenceUpdates& out,
                                               detail::Reader& r) {
  // Nesting beyond the limit has its own kind and is tested first; the next check would otherwise
  // report it as a wrong type.
  if (v.kind() == detail::Kind::TooDeep) return r.recursion_limit(v);
  if (v.kind() != detail::Kind::Object) return r.invalid_type(v, "a map");
  // Limits apply only to a bounded reader. The count is checked before anything is cleared or
  // stored, so an object with too many members leaves out as it was.
  if (r.bounded && !r.count_within(v.member_count(), v.open_pos())) return false;
  out.entries.clear();
  // Members are stored as they are read, so a failure partway leaves the earlier ones in
  // out.entries; a caller should not use out after false.
  return v.each_member([&](std::string_view key, const detail::Value& item, std::size_t at) {
    if (r.bounded && !r.key_within(key, at)) return false;
    Json value;
    // A bounded reader also records the key under which the value failed.
    if (!FieldCodec<Json>::read(item, value, r)) return r.bounded ? r.failed_under(key) : false;
    // emplace does not replace an existing entry, so {"a":1,"a":2} fails at the second "a" instead
    // of quietly keeping one of the values.
    if (!out.entries.emplace(std::string(key), std::move(value)).second)
      return r.fail(detail::duplicate_field(key), at);
    return true;
  });
}

// Entries come out in the sorted key order of std::map, not in the order they were read.
void FieldCodec<ClientPreferenceUpdates>::write_text(std::string& out, const ClientPreferenceUpdates& value) {
  FieldCodec<std::map<std::string, Json>>::write_text(out, value.entries);
}

Json FieldCodec<ClientPreferenceUpdates>::write_json(const ClientPreferenceUpdates& value) {
  return FieldCodec<std::map<std::string, Json>>::write_json(value.entries);
}

}  // namespace mirbex::common::record
