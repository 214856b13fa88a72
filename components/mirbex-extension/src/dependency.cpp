/*
 * Works out a load order in which dependencies come before the extensions that need them, and
 * collects what is wrong with those dependencies. Extensions are placed once nothing they wait for
 * is left; whatever cannot be placed is searched for cycles and still appended to the order.
 * Validation first checks presence and version, then runs the ordering and adds its cycles as
 * issues, so problems are reported together rather than ending the work.
 */
#include "mirbex/extension/dependency.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "mirbex/extension/semver.hpp"

namespace mirbex::extension {
namespace {

using Graph = std::unordered_map<std::string, std::vector<std::string>>;

// Recursion without a stack of the process's: a long chain of dependencies
// cannot overflow it.
void find_cycles(const std::string& start, const Graph& graph, std::unordered_set<std::string>& visited,
                 std::vector<std::vector<std::string>>& cycles) {
  // `next` is the index of the dependency to look at next, so a node resumes where it left off
  // once a deeper one is finished.
  struct Frame {
    std::string node;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string> path;
  std::unordered_set<std::string> on_path;
  visited.insert(start);
  on_path.insert(start);
  path.push_back(start);
  stack.push_back({start, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto it = graph.find(frame.node);
    const std::vector<std::string>* deps = it == graph.end() ? nullptr : &it->second;
    // A finished node leaves `path` and `on_path` together but stays in `visited`; meeting it
    // again by another route is then not taken for a cycle.
    if (deps == nullptr || frame.next >= deps->size()) {
      on_path.erase(frame.node);
      path.pop_back();
      stack.pop_back();
      continue;
    }
    // The index must advance before the push below, which may move the stack's storage and leave
    // `frame` dangling. `dep` points into the graph and is unaffected.
    const std::string& dep = (*deps)[frame.next++];
    if (!visited.contains(dep)) {
      visited.insert(dep);
      on_path.insert(dep);
      path.push_back(dep);
      stack.push_back({dep, 0});
    } else if (on_path.contains(dep)) {
      // The cycle starts where the repeated name first stands on the path and ends with that name
      // again: path a, b, c with c needing b gives b, c, b.
      const auto first = std::find(path.begin(), path.end(), dep);
      std::vector<std::string> cycle(first, path.end());
      cycle.push_back(dep);
      cycles.push_back(std::move(cycle));
    }
  }
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> compute_topological_order(
    const std::vector<LoadedExtension>& extensions) {
  std::unordered_map<std::string, std::size_t> in_degree;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const auto& e : extensions) {
    in_degree.try_emplace(e.manifest.name, 0);
    dependents.try_emplace(e.manifest.name);
  }
  for (const auto& e : extensions) {
    for (const auto& [dep, required] : e.manifest.dependencies) {
      // A dependency that is not among the extensions adds no edge; counting it would keep the
      // dependent from ever reaching zero. Validation reports it separately.
      if (!in_degree.contains(dep)) continue;
      dependents[dep].push_back(e.manifest.name);
      ++in_degree[e.manifest.name];
    }
  }
  std::vector<std::string> start;
  for (const auto& [name, degree] : in_degree) {
    if (degree == 0) start.push_back(name);
  }
  // Hash map order is unspecified, so names are sorted to give the same result on every run.
  std::sort(start.begin(), start.end());
  std::deque<std::string> queue(start.begin(), start.end());
  std::vector<std::string> order;
  std::unordered_set<std::string> placed;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    std::vector<std::string> ready;
    for (const auto& dependent : dependents[name]) {
      // With b needing a, and c needing a and b, the counts start at 0, 1, 2. Placing a frees b,
      // placing b frees c, and the order is a, b, c.
      if (--in_degree[dependent] == 0) ready.push_back(dependent);
    }
    std::sort(ready.begin(), ready.end());
    for (auto& r : ready) queue.push_back(std::move(r));
    placed.insert(name);
    order.push_back(std::move(name));
  }
  std::vector<std::string> remaining;
  for (const auto& [name, degree] : in_degree) {
    // Left over are the members of cycles and also extensions that merely depend on one, directly
    // or through others.
    if (!placed.contains(name)) remaining.push_back(name);
  }
  if (remaining.empty()) return {std::move(order), {}};
  std::sort(remaining.begin(), remaining.end());
  const std::unordered_set<std::string> remaining_set(remaining.begin(), remaining.end());
  // Edges here run from an extension to its dependencies, the reverse of `dependents`.
  Graph graph;
  for (const auto& e : extensions) {
    if (!remaining_set.contains(e.manifest.name)) continue;
    auto& deps = graph[e.manifest.name];
    for (const auto& [dep, required] : e.manifest.dependencies) {
      if (remaining_set.contains(dep)) deps.push_back(dep);
    }
    std::sort(deps.begin(), deps.end());
  }
  std::unordered_set<std::string> visited;
  std::vector<std::vector<std::string>> cycles;
  for (const auto& name : remaining) {
    if (!visited.contains(name)) find_cycles(name, graph, visited, cycles);
  }
  order.insert(order.end(), remaining.begin(), remaining.end());
  return {std::move(order), std::move(cycles)};
}

DependencyValidationResult validate_dependencies(const std::vector<LoadedExtension>& extensions) {
  std::unordered_map<std::string, std::string> versions;
  // If a name occurs twice, the first entry's version is the one checked.
  for (const auto& e : extensions) versions.try_emplace(e.manifest.name, e.manifest.version);
  DependencyValidationResult result;
  for (const auto& e : extensions) {
    for (const auto& [dep, required] : e.manifest.dependencies) {
      const auto found = versions.find(dep);
      if (found == versions.end()) {
        result.issues.emplace_back(MissingDependency{e.manifest.name, dep, required});
        continue;
      }
      bool satisfied = false;
      if (auto version = semver::parse_version(found->second)) {
        // A requirement that starts with a digit is parsed with an equals sign, "1.2.3" as
        // "=1.2.3"; others, such as "^1.2", go in as written. A version or requirement that cannot
        // be parsed leaves `satisfied` false and is reported as a mismatch.
        const std::string text =
            !required.empty() && required[0] >= '0' && required[0] <= '9' ? "=" + required : required;
        if (auto req = semver::VersionReq::parse(text)) satisfied = req->matches(*version);
      }
      if (!satisfied)
        result.issues.emplace_back(VersionMismatch{e.manifest.name, dep, required, found->second});
    }
  }
  auto [order, cycles] = compute_topological_order(extensions);
  for (auto& cycle : cycles) result.issues.emplace_back(Cycle{std::move(cycle)});
  result.load_order = std::move(order);
  return result;
}

}  // namespace mirbex::extension
