// Rule and skill files as other components see them: reads serve built-ins
// from the registry and user assistants from their own files; writes and
// deletions refuse built-ins, marketplace assistants and ids kept for
// installed assistants, and never touch another assistant's file.

#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/path_guard.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/package/text.hpp"

namespace asio = boost::asio;

namespace mirbex::assistant {

namespace {

// The view points into `text`, so the caller's string must outlive it and a temporary must not be
// passed. An empty string gives an empty view, not none.
std::optional<std::string_view> locale_view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// A rule or skill text is bounded as the guide's tool bounds an assistant's
// rules (mirbex/common/field_bounds.hpp), told under the write's `content`.
AssistantResult<> check_content(std::string_view content) {
  if (auto fault = common::bounds::bounded_rules("content", content))
    return std::unexpected(AssistantError::invalid_field(std::move(fault->field), std::move(fault->text)));
  return {};
}

}  // namespace

// The registry is asked first, so a built-in is refused as a bad request in the caller's own words
// before any install is looked up. Every other id goes through the marketplace checks, which
// answer with "forbidden".
AssistantAwaitable<> AssistantService::refuse_dispatched_change(std::string id, std::string builtin_refusal) {
  if (builtin_->has(id)) co_return std::unexpected(AssistantError::bad_request(std::move(builtin_refusal)));
  co_return co_await refuse_market_file_change(std::move(id));
}

AssistantAwaitable<> AssistantService::write_rule(std::string id, std::optional<std::string> locale,
                                                  std::string content) {
  // The text is checked before the id, so content out of bounds is reported as a field error even
  // when the assistant could not be written to anyway.
  if (auto fits = check_content(content); !fits) co_return std::unexpected(std::move(fits.error()));
  if (auto refused = co_await refuse_dispatched_change(id, "Cannot write rule for built-in assistant");
      !refused)
    co_return std::unexpected(std::move(refused.error()));
  co_return co_await store_rule_file(std::move(id), std::move(locale), std::move(content));
}

// There is no locale to give, so a caller cannot ask for the rule of just one language to be
// deleted.
AssistantAwaitable<bool> AssistantService::delete_rule(std::string id) {
  if (auto refused = co_await refuse_dispatched_change(id, "Cannot delete rule for built-in assistant");
      !refused)
    co_return std::unexpected(std::move(refused.error()));
  co_return co_await remove_assistant_md_files(user_rules_dir(), std::move(id));
}

// Built-ins and installed marketplace assistants answer with an empty text, not an error, and no
// file is looked for. Only the install itself is checked; the twin and reserved-id checks apply to
// changes alone.
AssistantAwaitable<std::string> AssistantService::read_skill(std::string id,
                                                             std::optional<std::string> locale) {
  if (builtin_->has(id)) co_return std::string();
  auto install = co_await market_install_of(id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (*install) co_return std::string();
  co_return co_await read_own_file(user_skills_dir(), std::move(id), std::move(locale));
}

AssistantAwaitable<> AssistantService::write_skill(std::string id, std::optional<std::string> locale,
                                                   std::string content) {
  if (auto fits = check_content(content); !fits) co_return std::unexpected(std::move(fits.error()));
  if (auto refused = co_await refuse_dispatched_change(id, "Cannot write skill for built-in assistant");
      !refused)
    co_return std::unexpected(std::move(refused.error()));
  // An id or locale that gives no valid path ends the call here, before anything is stored. The
  // view of `locale` is needed only for this call, which has to come before `locale` is moved away
  // below.
  auto path = assistant_md_path(user_skills_dir(), id, locale_view_of(locale));
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await store_own_file(std::move(*path), std::move(id), std::move(content), std::move(locale));
}

AssistantAwaitable<bool> AssistantService::delete_skill(std::string id) {
  if (auto refused = co_await refuse_dispatched_change(id, "Cannot delete skill for built-in assistant");
      !refused)
    co_return std::unexpected(std::move(refused.error()));
  co_return co_await remove_assistant_md_files(user_skills_dir(), std::move(id));
}

// Success means the files may be changed. The checks run in order: an install under this id, a
// marketplace twin of it, then whether the id is reserved. A failed lookup is returned as an error
// and never taken as permission.
AssistantAwaitable<> AssistantService::refuse_market_file_change(std::string id) {
  static constexpr std::string_view kMarketFiles =
      "Cannot change the rule or skill files of a marketplace assistant";
  auto install = co_await market_install_of(id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (*install) co_return std::unexpected(AssistantError::forbidden(std::string(kMarketFiles)));
  auto twin = co_await market_twin_of(id);
  if (!twin) co_return std::unexpected(std::move(twin.error()));
  if (*twin) co_return std::unexpected(AssistantError::forbidden(std::string(kMarketFiles)));
  // An ordinary id is done here, whether or not an assistant exists under it.
  if (!reserved_prefix_reason(id)) co_return AssistantResult<>();
  auto taken = co_await is_assistant_id_taken(id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // A reserved id is accepted only if an assistant already has it. An unused one is refused, so
  // that no files can be laid down in advance for an assistant installed under that id later.
  if (*taken) co_return AssistantResult<>();
  co_return std::unexpected(
      AssistantError::forbidden("Cannot write files under an id that is kept for installed assistants"));
}

api_types::market::MarketInstallRecord AssistantService::install_record(const db::MarketInstallRow& row) {
  const auto unsigned_of = [](std::int64_t v) {
    // Negative stored numbers become 0. A plain cast would turn -1 into 18446744073709551615.
    return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
  };
  api_types::market::MarketInstallRecord record;
  record.kind = row.kind;
  record.id = row.item_id;
  record.assistant_id = row.assistant_key;
  record.version = row.version;
  record.package_sha256 = row.package_sha256;
  record.package_size = unsigned_of(row.package_size);
  record.tier = row.tier;
  record.author = {row.author_id, row.author_name};
  record.catalog_cert_serial = unsigned_of(row.catalog_cert_serial);
  record.catalog_sequence = unsigned_of(row.catalog_sequence);
  record.catalog_issued_at = unsigned_of(row.catalog_issued_at);
  record.installed_at = row.installed_at;
  record.updated_at = row.updated_at;
  record.status = row.status;
  // The reason decides whether a revocation is reported at all: without one the field stays unset,
  // even if the row has revocation times. With one, a missing time is given as 0. The count of
  // invisible characters is worked out from the reason here, not read from the row.
  if (row.revocation_reason) {
    record.revocation = api_types::market::MarketRevocationInfo{
        *row.revocation_reason, row.revoked_at.value_or(0), row.revocation_applied_at.value_or(0),
        package::count_invisible(*row.revocation_reason)};
  }
  // The row's pending update is what callers see as the need to reinstall.
  record.needs_reinstall = row.pending_update;
  return record;
}

}  // namespace mirbex::assistant
