#pragma once
// Steps shared by the marketplace's catalog, refresh and install code.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mirbex/api_types/market.hpp"
#include "mirbex/assistant/error.hpp"
#include "mirbex/assistant/market.hpp"
#include "mirbex/db/models/market.hpp"

namespace mirbex::package {
struct Catalog;
struct Entry;
struct AssistantPackage;
}  // namespace mirbex::package

namespace mirbex::assistant::detail {

std::uint64_t unsigned_of(std::int64_t v);
// The largest signed value for anything above it.
std::int64_t signed_capped(std::uint64_t v);

// A verification code, or the verified catalog.
using CheckVerdict = std::variant<std::string, std::shared_ptr<const package::Accepted>>;

// One full verification on the blocking pool, counted by the runtime;
// Internal "Catalog check task failed: {}" when the job does not complete.
AssistantAwaitable<CheckVerdict> check_in_full(std::string envelope,
                                               std::shared_ptr<const std::string> trust_root,
                                               std::optional<std::string> state, std::uint64_t now,
                                               MarketRuntime& runtime);

api_types::market::MarketCatalogStatus status_of(const package::Accepted& accepted,
                                                 const MarketRuntime& runtime, std::string status,
                                                 std::optional<std::string> code, std::int64_t accepted_at,
                                                 std::uint64_t attention);

api_types::market::MarketEntry listed_entry(const package::Catalog& catalog, const MarketRuntime& runtime,
                                            bool expired, const package::Entry& entry,
                                            const db::MarketInstallRow* install);

std::string envelope_text(const db::MarketCatalogStateRow& row);

}  // namespace mirbex::assistant::detail
