#pragma once
// What the assistant service keeps of the marketplace: the marketplace
// runtime of this launch (configuration, fetcher, catalog verdicts), held in
// a write-once cell, and the ids whose marketplace install or update is
// running. The runtime is opaque here; the marketplace brings its content.

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace mirbex::assistant {

class MarketRuntime {
 public:
  virtual ~MarketRuntime() = default;
};

namespace detail {
struct MarketWorkSet {
  std::mutex mutex;
  std::multiset<std::string> ids;
};
}  // namespace detail

// Keeps its id in the service's market-work set until it goes.
class MarketWork {
 public:
  MarketWork() = default;
  MarketWork(std::shared_ptr<detail::MarketWorkSet> set, std::string id);
  MarketWork(MarketWork&&) noexcept = default;
  MarketWork& operator=(MarketWork&&) = delete;
  ~MarketWork();

 private:
  std::shared_ptr<detail::MarketWorkSet> set_;
  std::string id_;
};

}  // namespace mirbex::assistant
