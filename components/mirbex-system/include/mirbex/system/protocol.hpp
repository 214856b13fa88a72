#pragma once
// Protocol detection: which wire protocol (OpenAI-compatible, Anthropic,
// Gemini) a base URL and key speak, found by asking each protocol's model
// list in an order guessed from the preference, the URL and the key, with a
// confidence, the models seen, a base-URL correction, a suggestion and, on
// request, a test of every key (five at a time).
//
//   POST /api/providers/detect-protocol   DetectProtocolRequest
//
// Every probe and key test is limited by the request's `timeout` (10000 ms
// when absent; 1 to 300000). Probe failures never fail the request; keys
// restored from a stored provider never reach the reply.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/provider.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/system/error.hpp"
#include "mirbex/system/provider.hpp"

namespace mirbex::system {

using api_types::provider::DetectionSuggestion;
using api_types::provider::DetectProtocolRequest;
using api_types::provider::KeyTestResult;
using api_types::provider::MultiKeyResult;
using api_types::provider::ProtocolDetectionResponse;
using common::ProtocolType;

// The vendor texts the hints look for; the defaults are the published ones.
struct DetectionHints {
  std::string gemini_host = "generativelanguage.googleapis.com";
  std::string anthropic_key_prefix = "sk-ant-";
  std::string google_key_prefix = "AIza";
};

inline constexpr std::uint64_t kDefaultProbeMs = 10000;
inline constexpr std::uint64_t kMaxProbeMs = 300000;
inline constexpr std::size_t kKeyTestPermits = 5;

namespace protocol {

// "baseUrl is required", "apiKey is required"; a `timeout` outside 1 to
// 300000 ms "timeout must be between 1 and 300000 milliseconds".
SystemResult<> validate_request(const DetectProtocolRequest& request);
// The key text split at "," and line feeds, trimmed, empty pieces dropped.
std::vector<std::string> key_list(std::string_view text);
std::optional<ProtocolType> infer_from_url(std::string_view base_url, const DetectionHints& hints);
std::optional<ProtocolType> infer_from_key(std::string_view key, const DetectionHints& hints);
std::vector<ProtocolType> build_test_order(std::optional<ProtocolType> preferred,
                                           std::optional<ProtocolType> url, std::optional<ProtocolType> key);
DetectionSuggestion success_suggestion(ProtocolType detected, std::optional<ProtocolType> preferred);
DetectionSuggestion check_key_suggestion();
std::string mask_api_key(std::string_view key);
// The masks of the stored keys in place of the tested keys' masks, and every
// stored key in an error text masked, longest first.
void hide_stored_keys(ProtocolDetectionResponse& response, std::string_view stored_key_text);

}  // namespace protocol

class ProtocolDetectionService {
 public:
  ProtocolDetectionService(std::shared_ptr<http::HttpClient> client,
                           std::shared_ptr<const ProviderService> providers, DetectionHints hints = {})
      : client_(std::move(client)), providers_(std::move(providers)), hints_(std::move(hints)) {}

  boost::asio::awaitable<SystemResult<ProtocolDetectionResponse>> detect_protocol(
      DetectProtocolRequest request) const;
  // Every key tested at `base_url` with the protocol's request, at most five
  // at once; sorted by index.
  boost::asio::awaitable<MultiKeyResult> test_all_keys(std::vector<std::string> keys, std::string base_url,
                                                       ProtocolType protocol,
                                                       std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<http::HttpClient> client_;
  std::shared_ptr<const ProviderService> providers_;
  DetectionHints hints_;
};

}  // namespace mirbex::system
