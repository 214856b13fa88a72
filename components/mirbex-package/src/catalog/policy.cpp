// Questions asked of a verified catalog: lookups, revocation and whether
// this client may install an entry.

#include <array>

#include "mirbex/package/catalog.hpp"
#include "mirbex/package/text.hpp"

namespace mirbex::package {
namespace {

// Answers questions about an already parsed catalog by linear search and by comparing version
// numbers. Versions are split into three integers, so 1.10.0 ranks above 1.9.0, and text that is
// not a version yields no numbers, which the callers turn into a refusal or an empty result.
// Catalog::install_block combines the lookups and comparisons into the first reason that blocks an
// installation.
std::optional<std::array<std::uint32_t, 3>> numbers(std::string_view version) {
  if (!is_version(version)) return std::nullopt;
  std::array<std::uint32_t, 3> out{};
  std::size_t part = 0;
  for (char c : version) {
    if (c == '.') {
      ++part;
    } else {
      // Relies on is_version for digits, at most two dots and parts that fit 32 bits; loosening
      // that test could write past the array.
      out[part] = out[part] * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return out;
}

bool is_label_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view install_block_text(InstallBlock block) {
  switch (block) {
    case InstallBlock::revoked:
      return "revoked";
    case InstallBlock::client_too_old:
      return "client_too_old";
    case InstallBlock::app_too_old:
      return "app_too_old";
    case InstallBlock::no_public_package:
      return "no_public_package";
  }
  // Reached only by a value outside the enumeration, which is then reported as the strictest
  // block.
  return "revoked";
}

bool client_satisfies(std::string_view client, std::string_view minimum) {
  // The build label is cut off first since it may contain a dash: in "1.2.0+a-b" the dash would
  // otherwise mark a pre-release. The label has no influence on the order.
  if (const auto plus = client.find('+'); plus != std::string_view::npos) {
    if (!is_label_text(client.substr(plus + 1))) return false;
    client = client.substr(0, plus);
  }
  bool pre_release = false;
  if (const auto dash = client.find('-'); dash != std::string_view::npos) {
    if (!is_label_text(client.substr(dash + 1))) return false;
    client = client.substr(0, dash);
    pre_release = true;
  }
  const auto core = numbers(client);
  const auto min = numbers(minimum);
  if (!core || !min) return false;
  // A pre-release counts as older than its own release only: 2.0.0-beta satisfies a minimum of
  // 1.9.0 but not 2.0.0.
  if (*core != *min) return *core > *min;
  return !pre_release;
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto x = numbers(a);
  const auto y = numbers(b);
  if (!x || !y) return std::nullopt;
  return *x <=> *y;
}

// The pointer refers into entries and is valid only while that vector is unchanged.
const Entry* Catalog::entry(Kind kind, std::string_view id) const {
  for (const auto& e : entries) {
    if (e.kind == kind && e.id == id) return &e;
  }
  return nullptr;
}

const Revocation* Catalog::revocation(Kind kind, std::string_view id, std::string_view version) const {
  for (const auto& r : revocations) {
    // A revocation without a version covers each version of the item; the first match in list
    // order is returned.
    if (r.kind == kind && r.id == id && (!r.version || *r.version == version)) return &r;
  }
  return nullptr;
}

// The order decides which reason is reported when several apply: revocation outranks the version
// limits, and a missing package path comes last.
std::optional<InstallBlock> Catalog::install_block(const Entry& e, std::string_view client_version) const {
  if (revocation(e.kind, e.id, e.version)) return InstallBlock::revoked;
  if (!client_satisfies(client_version, min_client_version)) return InstallBlock::client_too_old;
  if (e.min_app_version && !client_satisfies(client_version, *e.min_app_version))
    return InstallBlock::app_too_old;
  if (!e.package.path) return InstallBlock::no_public_package;
  return std::nullopt;
}

}  // namespace mirbex::package
