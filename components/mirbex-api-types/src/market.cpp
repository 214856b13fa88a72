/*
 * Ties the assistant market to its field names: the state of the catalog, its entries, what is
 * installed from it, and the requests to inspect and install. Small records such as author,
 * package reference and display texts come first, as parts for the larger ones. Many reply fields
 * are left out when none, so a missing key means "not known" or "does not apply", and a client
 * should not read it as false or zero.
 */
#include "mirbex/api_types/market.hpp"

#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::market {

MIRBEX_RECORD(MarketAuthor, MIRBEX_FIELD(id), MIRBEX_FIELD(name));

MIRBEX_RECORD(MarketPackageRef, MIRBEX_FIELD(sha256), MIRBEX_FIELD(size));

MIRBEX_RECORD(MarketDisplay, MIRBEX_FIELD(name), MIRBEX_FIELD(name_en), MIRBEX_FIELD(summary),
              MIRBEX_FIELD(description), MIRBEX_FIELD(category), MIRBEX_FIELD(icon));

MIRBEX_RECORD(MarketRevocationInfo, MIRBEX_FIELD(reason), MIRBEX_FIELD(revoked_at), MIRBEX_FIELD(applied_at),
              MIRBEX_FIELD(invisible_chars));

MIRBEX_RECORD(MarketLastRefresh, MIRBEX_FIELD(at), MIRBEX_FIELD(ok), MIRBEX_FIELD(reason).omit_when_none());

// Only status and attention are written in every reply; the other thirteen appear when they have a
// value. With no catalog at hand the reply can shrink to those two keys. client_meets_minimum
// therefore has three readings: true, false, and missing when nothing could be said.
MIRBEX_RECORD(MarketCatalogStatus, MIRBEX_FIELD(status), MIRBEX_FIELD(code).omit_when_none(),
              MIRBEX_FIELD(brand).omit_when_none(), MIRBEX_FIELD(sequence).omit_when_none(),
              MIRBEX_FIELD(cert_serial).omit_when_none(), MIRBEX_FIELD(issued_at).omit_when_none(),
              MIRBEX_FIELD(expires_at).omit_when_none(), MIRBEX_FIELD(min_client_version).omit_when_none(),
              MIRBEX_FIELD(client_version).omit_when_none(),
              MIRBEX_FIELD(client_meets_minimum).omit_when_none(), MIRBEX_FIELD(entries).omit_when_none(),
              MIRBEX_FIELD(revoked).omit_when_none(), MIRBEX_FIELD(accepted_at).omit_when_none(),
              MIRBEX_FIELD(last_refresh).omit_when_none(), MIRBEX_FIELD(attention));

// The record holds catalog_cert_serial, catalog_sequence and catalog_issued_at itself, so it can
// tell which catalog an install rests on without the catalog at hand. listed is left out when
// none, which is not the same as false, while needs_reinstall is written in every record.
MIRBEX_RECORD(MarketInstallRecord, MIRBEX_FIELD(kind), MIRBEX_FIELD(id),
              MIRBEX_FIELD(assistant_id).omit_when_none(), MIRBEX_FIELD(version),
              MIRBEX_FIELD(package_sha256), MIRBEX_FIELD(package_size), MIRBEX_FIELD(tier),
              MIRBEX_FIELD(author), MIRBEX_FIELD(catalog_cert_serial), MIRBEX_FIELD(catalog_sequence),
              MIRBEX_FIELD(catalog_issued_at), MIRBEX_FIELD(installed_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(status), MIRBEX_FIELD(revocation).omit_when_none(), MIRBEX_FIELD(needs_reinstall),
              MIRBEX_FIELD(listed).omit_when_none());

// A missing install_block means that no reason against installing is reported, and a missing
// installed that no installed copy is. action is written in every entry.
MIRBEX_RECORD(MarketEntry, MIRBEX_FIELD(kind), MIRBEX_FIELD(id), MIRBEX_FIELD(version), MIRBEX_FIELD(tier),
              MIRBEX_FIELD(author), MIRBEX_FIELD(package), MIRBEX_FIELD(min_app_version).omit_when_none(),
              MIRBEX_FIELD(display), MIRBEX_FIELD(invisible_chars),
              MIRBEX_FIELD(install_block).omit_when_none(), MIRBEX_FIELD(installed).omit_when_none(),
              MIRBEX_FIELD(action));

MIRBEX_RECORD(MarketSkillState, MIRBEX_FIELD(id), MIRBEX_FIELD(source), MIRBEX_FIELD(state));

// Sets the catalog's entry beside the inspection of the package, so a client can compare what is
// listed with what the package holds.
MIRBEX_RECORD(MarketInspection, MIRBEX_FIELD(entry), MIRBEX_FIELD(inspection), MIRBEX_FIELD(conflict),
              MIRBEX_FIELD(installed_version).omit_when_none(), MIRBEX_FIELD(skills));

MIRBEX_RECORD(MarketInstallResult, MIRBEX_FIELD(assistant), MIRBEX_FIELD(record), MIRBEX_FIELD(outcome),
              MIRBEX_FIELD(local_twin).omit_when_none());

MIRBEX_RECORD(MarketRefreshResult, MIRBEX_FIELD(catalog), MIRBEX_FIELD(newly_revoked));

MIRBEX_RECORD(MarketConversationHold, MIRBEX_FIELD(conversation_id), MIRBEX_FIELD(assistant_id),
              MIRBEX_FIELD(id), MIRBEX_FIELD(version), MIRBEX_FIELD(reason), MIRBEX_FIELD(held_at),
              MIRBEX_FIELD(invisible_chars));

// A missing kind reads as none, so the code behind the query can tell "no filter" from a kind that
// was asked for.
MIRBEX_RECORD(MarketEntriesQuery, MIRBEX_FIELD(kind).default_none());

MIRBEX_RECORD(InspectMarketAssistantRequest, MIRBEX_FIELD(locale).default_none());

// expected_version and expected_sha256 have no default here, unlike expected_sha256 in
// InstallAssistantPackageQuery. The client thus states which package it was shown, and the
// installer can notice when the catalog has moved on since.
MIRBEX_RECORD(InstallMarketAssistantRequest, MIRBEX_FIELD(expected_version), MIRBEX_FIELD(expected_sha256),
              MIRBEX_FIELD(locale).default_none());

// confirm has no default, so the mapping does not supply a confirmation that the body left out.
MIRBEX_RECORD(MarketConfirmRequest, MIRBEX_FIELD(confirm));

}  // namespace mirbex::api_types::market
