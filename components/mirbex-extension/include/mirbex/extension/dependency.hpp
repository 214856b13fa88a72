#pragma once
// Declared dependencies between extensions: what is wrong with them, and the
// load order that lists every extension after those it depends on. Problems
// never remove an extension; they are reported as data.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/extension/types.hpp"

namespace mirbex::extension {

struct MissingDependency {
  std::string extension;
  std::string dependency;
  std::string required;
  bool operator==(const MissingDependency&) const = default;
};

struct VersionMismatch {
  std::string extension;
  std::string dependency;
  std::string required;  // as declared
  std::string found;
  bool operator==(const VersionMismatch&) const = default;
};

// From the first extension of the cycle along its dependencies, ending with
// that extension again ("a", "b", "a").
struct Cycle {
  std::vector<std::string> path;
  bool operator==(const Cycle&) const = default;
};

using DependencyIssue = std::variant<MissingDependency, VersionMismatch, Cycle>;

struct DependencyValidationResult {
  std::vector<DependencyIssue> issues;  // dependency problems first, then cycles
  std::vector<std::string> load_order;  // every extension once
};

// Checks every declared dependency (a requirement starting with a digit is
// exact: "1.2" admits any 1.2.x) and computes the load order.
DependencyValidationResult validate_dependencies(const std::vector<LoadedExtension>& extensions);

// Kahn's order with batches sorted by name; the members of cycles and what
// depends on them follow, sorted by name. Gives the order and the cycles.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> compute_topological_order(
    const std::vector<LoadedExtension>& extensions);

}  // namespace mirbex::extension
