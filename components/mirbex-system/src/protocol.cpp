// Protocol detection: request checks, hints and test order, the three
// probes, the per-key test and the scrubbing of stored keys.

#include "mirbex/system/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "log.hpp"
#include "mirbex/common/async/every_one.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/system/provider.hpp"
#include "outbound.hpp"

namespace asio = boost::asio;

namespace mirbex::system {

namespace {

using api_types::provider::DetectionSuggestionType;

// Used in probe messages and suggestions shown to callers. Unknown leaves the switch by break and
// shares the final return with values outside the enum, so some text is returned for any input.
std::string_view display_name(ProtocolType protocol) {
  switch (protocol) {
    case ProtocolType::Openai:
      return "OpenAI";
    case ProtocolType::Anthropic:
      return "Anthropic";
    case ProtocolType::Gemini:
      return "Gemini";
    case ProtocolType::Unknown:
      break;
  }
  return "Unknown";
}

// The lower-case counterpart of display_name, used here for the test order and the failed probes
// in the debug log.
std::string_view wire_name(ProtocolType protocol) {
  switch (protocol) {
    case ProtocolType::Openai:
      return "openai";
    case ProtocolType::Anthropic:
      return "anthropic";
    case ProtocolType::Gemini:
      return "gemini";
    case ProtocolType::Unknown:
      break;
  }
  return "unknown";
}

// Both ends count: 200 and 299 pass, 199 and 300 do not.
bool success(int status) { return status >= 200 && status <= 299; }

// The request of one protocol's model list at `base` with `key`.
http::ClientRequest list_request(ProtocolType protocol, const std::string& base, const std::string& key,
                                 std::chrono::milliseconds limit) {
  // `base` must come without a trailing "/", since each path starts with one; the callers run
  // trim_slashes first. Anthropic and Gemini get their version segment here, while the OpenAI form
  // adds only "/models", so there a "/v1" has to be part of `base`.
  switch (protocol) {
    case ProtocolType::Anthropic: {
      auto request = outbound::get(base + "/v1/models", limit);
      request.headers.add("x-api-key", key);
      request.headers.add("anthropic-version", "2023-06-01");
      return request;
    }
    // Here the key travels in the URL and not in a header, which is why errors from these requests
    // must go through without_url before anyone sees them.
    case ProtocolType::Gemini:
      return outbound::get(base + "/v1beta/models?key=" + key, limit);
    // Unknown would also land here, but no caller passes it: build_test_order drops it and
    // test_single_key handles it before building a request.
    default: {
      auto request = outbound::get(base + "/models", limit);
      request.headers.add("authorization", "Bearer " + key);
      return request;
    }
  }
}

// The server answered 2xx with a readable model list. fixed_base_url is set only when the list was
// found at another base than the one given.
struct ProbeSuccess {
  std::vector<std::string> models;
  std::uint8_t confidence = 0;
  std::optional<std::string> fixed_base_url;
};
// The server answered 401 or 403: the protocol's path seems to exist there, but the key was
// refused. detect_protocol keeps this as a weaker finding than a success.
struct KeyRejected {
  std::optional<std::string> fixed_base_url;
};
// Anything else, such as a transport error, another status or a list that could not be read. The
// message goes to the debug log and detection moves on to the next protocol.
struct ProbeFailure {
  std::string message;
};
using ProbeOutcome = std::variant<ProbeSuccess, KeyRejected, ProbeFailure>;

// One GET; the status, and for a 2xx answer the body (or why it could not be
// read).
struct Answer {
  // The body has meaning only with a 2xx status; for other statuses it stays the empty string it
  // starts as.
  int status = 0;
  std::expected<std::string, std::string> body = std::string();
};

// The outer error means that no response arrived. Once there is a status, a failure to read the
// body is stored in Answer::body instead, so the caller can tell "probe failed" from "Parse
// failed".
asio::awaitable<std::expected<Answer, std::string>> ask(std::shared_ptr<http::HttpClient> client,
                                                        http::ClientRequest request) {
  // Copied before the request is moved into send, because both error paths below need the URL to
  // strip it from their texts.
  const std::string url = request.url;
  std::expected<http::ClientResponse, http::ClientError> response;
  response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(outbound::without_url(response.error(), url));
  Answer answer{response->status()};
  if (!success(answer.status)) {
    response->cancel();  // bodies of refusals are not read
    co_return answer;
  }
  // Reading stops at kBodyLimit, 8 MiB, so an endless or huge answer ends as a body error and not
  // as unbounded memory use.
  auto body = co_await response->read_all(outbound::kBodyLimit);
  if (!body)
    answer.body = std::unexpected(outbound::without_url(body.error(), url));
  else
    answer.body = std::move(*body);
  co_return answer;
}

// Covers the protocols with a single model-list address, Anthropic and Gemini. The arguments are
// taken by value so that they live in the coroutine's frame across its suspensions.
asio::awaitable<ProbeOutcome> probe_vendor(std::shared_ptr<http::HttpClient> client, ProtocolType protocol,
                                           std::string base, std::string key,
                                           std::chrono::milliseconds limit) {
  // The view points at a string literal, so it stays valid while the coroutine is suspended.
  const std::string_view vendor = display_name(protocol);
  auto answer = co_await ask(std::move(client), list_request(protocol, base, key, limit));
  if (!answer) co_return ProbeFailure{fmt::format("{} probe failed: {}", vendor, answer.error())};
  if (success(answer->status)) {
    if (!answer->body) co_return ProbeFailure{"Parse failed: " + answer->body.error()};
    auto names = protocol == ProtocolType::Gemini ? outbound::read_gemini_list(*answer->body)
                                                  : outbound::read_id_list(*answer->body);
    if (!names) co_return ProbeFailure{"Parse failed: " + names.error()};
    // The confidence is fixed per protocol, 95 for Anthropic and 90 for Gemini; it does not depend
    // on how many models were listed. An empty list that parses is still a success.
    co_return ProbeSuccess{std::move(*names),
                           static_cast<std::uint8_t>(protocol == ProtocolType::Gemini ? 90 : 95),
                           std::nullopt};
  }
  // Example: a 403 becomes KeyRejected, whereas a 404 becomes a ProbeFailure reading "Gemini
  // returned" followed by the status text.
  if (answer->status == 401 || answer->status == 403) co_return KeyRejected{};
  co_return ProbeFailure{fmt::format("{} returned {}", vendor, outbound::status_text(answer->status))};
}

// Tries the base as given and then with "/v1" added, since list_request adds no version for this
// protocol. Each try has its own time limit, so the probe can last up to twice `limit`.
asio::awaitable<ProbeOutcome> probe_openai(std::shared_ptr<http::HttpClient> client, std::string base,
                                           std::string key, std::chrono::milliseconds limit) {
  struct Candidate {
    std::string base;
    std::optional<std::string> fixed;
    std::uint8_t confidence;
  };
  // The second entry carries its base twice: once to ask, once to report as the corrected address.
  // Its confidence is 80 instead of 90 because the given URL had to be changed.
  const Candidate candidates[] = {{base, std::nullopt, 90}, {base + "/v1", base + "/v1", 80}};
  std::optional<KeyRejected> rejected;
  for (const auto& candidate : candidates) {
    auto answer = co_await ask(client, list_request(ProtocolType::Openai, candidate.base, key, limit));
    // A transport error at one candidate does not end the probe; the other one is still asked.
    if (!answer) continue;
    if (success(answer->status)) {
      if (!answer->body) co_return ProbeFailure{"Parse failed: " + answer->body.error()};
      auto ids = outbound::read_id_list(*answer->body);
      if (!ids) co_return ProbeFailure{"Parse failed: " + ids.error()};
      co_return ProbeSuccess{std::move(*ids), candidate.confidence, candidate.fixed};
    }
    // Remembered but not returned, because the next candidate may still accept the key. A later
    // refusal replaces an earlier one: if both answer 401, the result names the "/v1" base.
    if (answer->status == 401 || answer->status == 403) rejected = KeyRejected{candidate.fixed};
  }
  if (rejected) co_return *rejected;
  // Reached when no candidate gave a 2xx, 401 or 403.
  co_return ProbeFailure{"OpenAI probe failed"};
}

// Picks the probe by protocol and passes its outcome on unchanged, so that detect_protocol can
// treat the three alike.
asio::awaitable<ProbeOutcome> probe(std::shared_ptr<http::HttpClient> client, ProtocolType protocol,
                                    std::string base, std::string key, std::chrono::milliseconds limit) {
  if (protocol == ProtocolType::Openai)
    co_return co_await probe_openai(std::move(client), std::move(base), std::move(key), limit);
  co_return co_await probe_vendor(std::move(client), protocol, std::move(base), std::move(key), limit);
}

// Five permits: a sender waits while five are out.
using Permits = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Tests one key against one known protocol. A refusal or a transport error is not returned as an
// error but as a result with valid set to false, so that one bad key cannot disturb the other
// tests.
asio::awaitable<KeyTestResult> test_single_key(std::shared_ptr<http::HttpClient> client, std::string base,
                                               std::string key, std::size_t index, ProtocolType protocol,
                                               std::chrono::milliseconds limit,
                                               std::shared_ptr<Permits> permits) {
  // Sending takes a permit: it completes at once while the channel has room and otherwise waits
  // until another test receives. The clock starts only afterwards, so waiting in the queue does
  // not count as latency.
  co_await permits->async_send(boost::system::error_code(), asio::use_awaitable);
  // Gives the permit back on every way out, including an exception, by taking one message from the
  // channel. It must be declared after the send: a send that throws took no permit, and receiving
  // then would free someone else's. The reference stays valid because the shared_ptr parameter
  // outlives the locals.
  struct Release {
    Permits& permits;
    ~Release() {
      permits.try_receive([](boost::system::error_code) {});
    }
  } release{*permits};
  const auto started = std::chrono::steady_clock::now();
  std::optional<SystemError> failure;
  if (protocol == ProtocolType::Unknown) {
    failure = SystemError::Internal("Cannot test unknown protocol");
  } else {
    auto request = list_request(protocol, base, key, limit);
    const std::string url = request.url;
    std::expected<http::ClientResponse, http::ClientError> response;
    response = co_await client->send(std::move(request));
    if (!response) {
      failure = SystemError::BadGateway("Request failed: " + outbound::without_url(response.error(), url));
    } else {
      const int status = response->status();
      // The status alone decides, so the body is dropped unread and the latency covers the
      // exchange up to the response's status.
      response->cancel();
      if (!success(status)) failure = SystemError::BadGateway("Status: " + outbound::status_text(status));
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  KeyTestResult result;
  // The position in the caller's key list; test_all_keys sorts by it and hide_stored_keys uses it
  // to find the key again.
  result.index = index;
  result.masked_key = api_types::provider::show_tested_key(key);
  result.valid = !failure;
  result.latency = elapsed.count();
  if (failure) result.error = failure->display();
  co_return result;
}

}  // namespace

namespace protocol {

// Expects the stored credentials to be filled in already, as detect_protocol does, because a blank
// key is refused here. An absent timeout passes and gets its default later, while an explicit 0 is
// an error.
SystemResult<> validate_request(const DetectProtocolRequest& request) {
  if (common::is_blank(request.base_url)) return std::unexpected(SystemError::Required("base_url"));
  if (common::is_blank(request.api_key.reveal())) return std::unexpected(SystemError::Required("api_key"));
  if (auto fits = probe_bounds(request.base_url, request.api_key.reveal()); !fits) return fits;
  if (request.timeout && (*request.timeout == 0 || *request.timeout > kMaxProbeMs))
    return std::unexpected(
        SystemError::BadRequest(fmt::format("timeout must be between 1 and {} milliseconds", kMaxProbeMs)));
  return {};
}

// Splits at commas and line breaks, trims each piece and drops the empty ones. Order and
// duplicates are kept, because results refer to keys by position.
std::vector<std::string> key_list(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The "<=" lets the loop also handle the piece after a final separator, and it ends text without
  // any separator. Example: "a,,b\n" gives the pieces "a", "", "b" and "", so the result holds "a"
  // at 0 and "b" at 1.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = common::trim_white_space(text.substr(start, end - start));
    if (!piece.empty()) keys.emplace_back(piece);
    start = end + 1;
  }
  return keys;
}

// Looks for a word anywhere in the URL, ignoring ASCII case. The order matters when several match:
// a URL with the Gemini host and "openai" in its path is taken as Gemini.
std::optional<ProtocolType> infer_from_url(std::string_view base_url, const DetectionHints& hints) {
  const std::string url = common::text::ascii_lower(base_url);
  if (url.find("anthropic") != std::string::npos) return ProtocolType::Anthropic;
  // An unset hint must be skipped, since searching for an empty string succeeds at position 0 and
  // would make every remaining URL Gemini.
  if (!hints.gemini_host.empty() &&
      url.find(common::text::ascii_lower(hints.gemini_host)) != std::string::npos)
    return ProtocolType::Gemini;
  if (url.find("openai") != std::string::npos) return ProtocolType::Openai;
  return std::nullopt;
}

// Compares prefixes with exact case. As with the host hint, an empty prefix would match any key
// and is therefore ignored. OpenAI is never inferred here; such keys simply give no hint.
std::optional<ProtocolType> infer_from_key(std::string_view key, const DetectionHints& hints) {
  if (!hints.anthropic_key_prefix.empty() && key.starts_with(hints.anthropic_key_prefix))
    return ProtocolType::Anthropic;
  if (!hints.google_key_prefix.empty() && key.starts_with(hints.google_key_prefix))
    return ProtocolType::Gemini;
  return std::nullopt;
}

// Puts the likeliest protocols first and then fills in the rest, so the order has exactly three
// entries whatever the hints say. Example: preferred Gemini, URL hint OpenAI and no key hint give
// Gemini, OpenAI, Anthropic.
std::vector<ProtocolType> build_test_order(std::optional<ProtocolType> preferred,
                                           std::optional<ProtocolType> url, std::optional<ProtocolType> key) {
  std::vector<ProtocolType> order;
  const auto add = [&order](std::optional<ProtocolType> protocol) {
    if (!protocol || *protocol == ProtocolType::Unknown) return;
    // A protocol named by several hints keeps its earliest place and is probed once.
    if (std::find(order.begin(), order.end(), *protocol) == order.end()) order.push_back(*protocol);
  };
  add(preferred);
  add(url);
  add(key);
  add(ProtocolType::Openai);
  add(ProtocolType::Anthropic);
  add(ProtocolType::Gemini);
  return order;
}

// A preference of Unknown counts as no preference, so only a real, different choice leads to the
// advice to switch.
DetectionSuggestion success_suggestion(ProtocolType detected, std::optional<ProtocolType> preferred) {
  if (!preferred || *preferred == ProtocolType::Unknown || *preferred == detected)
    return {DetectionSuggestionType::None, fmt::format("Detected {} protocol", display_name(detected)),
            "settings.protocolDetected"};
  return {DetectionSuggestionType::SwitchPlatform,
          fmt::format("Detected {} protocol, but preferred was {}", display_name(detected),
                      display_name(*preferred)),
          "settings.protocolMismatch"};
}

DetectionSuggestion check_key_suggestion() {
  return {DetectionSuggestionType::CheckKey, "Could not detect protocol. Please check your API key and URL.",
          "settings.protocolDetectionFailed"};
}

std::string mask_api_key(std::string_view key) { return api_types::provider::show_tested_key(key).value(); }

// Replaces what the response shows of keys that came from storage. `stored_key_text` must be the
// very text the tests were run with, because each detail's index is looked up in the list split
// from it.
void hide_stored_keys(ProtocolDetectionResponse& response, std::string_view stored_key_text) {
  if (!response.multi_key_result) return;
  const auto keys = key_list(stored_key_text);
  // Sorted as a copy, since `keys` must keep its order for the index lookup. Longer keys go first:
  // with keys "abc" and "abcdef", replacing "abc" first would leave "def" standing in the text.
  std::vector<std::string> longest_first = keys;
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (auto& detail : response.multi_key_result->details) {
    const std::string mask =
        detail.index < keys.size() ? common::mask_secret(keys[detail.index]) : std::string();
    // The text is masked already, so the function passed along returns it unchanged.
    detail.masked_key = api_types::ShownText::masked(mask, [](const std::string& m) { return m; });
    if (!detail.error) continue;
    for (const auto& key : longest_first) {
      if (key.empty()) continue;
      const std::string key_mask = common::mask_secret(key);
      std::string& text = *detail.error;
      // The search resumes behind the inserted mask, so a mask that itself contains the key cannot
      // make the loop run forever.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + key_mask.size()))
        text.replace(at, key.size(), key_mask);
    }
  }
}

}  // namespace protocol

// Runs one test per key, side by side, with the channel limiting how many are active. The details
// come back in the order of `keys`.
asio::awaitable<MultiKeyResult> ProtocolDetectionService::test_all_keys(
    std::vector<std::string> keys, std::string base_url, ProtocolType protocol,
    std::chrono::milliseconds limit) const {
  const std::string base = outbound::trim_slashes(base_url);
  const auto executor = co_await asio::this_coro::executor;
  // Shared by pointer, so that the channel lives as long as any test that still has to give its
  // permit back.
  auto permits = std::make_shared<Permits>(executor, kKeyTestPermits);
  using Operation = decltype(asio::co_spawn(
      executor, test_single_key(client_, base, {}, 0, protocol, limit, permits), asio::deferred));
  // With asio::deferred the operations are only described here and start when every_one runs them.
  // The call inside decltype is not evaluated; it merely names their type.
  std::vector<Operation> tests;
  tests.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    tests.push_back(asio::co_spawn(
        executor, test_single_key(client_, base, keys[i], i, protocol, limit, permits), asio::deferred));
  MultiKeyResult result;
  result.total = keys.size();
  // With no keys the group is skipped and all counts stay at zero.
  if (!tests.empty()) {
    auto [order, failures, outcomes] = co_await common::async::every_one(std::move(tests));
    for (const std::size_t i : order)
      if (!failures[i]) result.details.push_back(std::move(outcomes[i]));
  }
  // `order` need not follow the key list, so the details are put back in index order.
  std::stable_sort(result.details.begin(), result.details.end(),
                   [](const KeyTestResult& a, const KeyTestResult& b) { return a.index < b.index; });
  for (const auto& detail : result.details) result.valid += detail.valid ? 1 : 0;
  // Taken from the total and not from the details, because a test that ended in an exception has
  // no detail. Example: of 5 keys, 3 pass, 1 is refused and 1 throws; that gives 4 details, valid
  // 3 and invalid 2.
  result.invalid = result.total - result.valid;
  co_return result;
}

// Probes the protocols one after another with the first key and stops at the first success. In the
// longest case that is four requests, two of them for OpenAI, each with its own `limit`.
asio::awaitable<SystemResult<ProtocolDetectionResponse>> ProtocolDetectionService::detect_protocol(
    DetectProtocolRequest request) const {
  std::string key_text = request.api_key.reveal();
  bool stored_keys = false;
  if (request.provider_id) {
    // Must come before validate_request, so that a request for a saved provider can be checked
    // with the key text this call leaves. The returned flag decides at the end whether keys are
    // hidden.
    auto restored = co_await providers_->with_stored_credentials(*request.provider_id, request.base_url,
                                                                 key_text, std::nullopt, nullptr);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    stored_keys = *restored;
    request.api_key = api_types::SecretText(key_text);
  }
  if (auto valid = protocol::validate_request(request); !valid)
    co_return std::unexpected(std::move(valid.error()));
  const auto keys = protocol::key_list(key_text);
  // A text such as "," is not blank and passes the validation, yet contains no key; without this
  // check keys.front() below would be undefined.
  if (keys.empty()) co_return std::unexpected(SystemError::Required("api_key"));
  const std::chrono::milliseconds limit(request.timeout.value_or(kDefaultProbeMs));
  const auto url_hint = protocol::infer_from_url(request.base_url, hints_);
  const auto key_hint = protocol::infer_from_key(keys.front(), hints_);
  const auto order = protocol::build_test_order(request.preferred_protocol, url_hint, key_hint);
  {
    std::string names;
    for (const auto p : order) names += (names.empty() ? "" : ",") + std::string(wire_name(p));
    protocol_logger()->debug(
        "Protocol detection: built test order url_inferred={} key_inferred={} test_order={}",
        url_hint ? wire_name(*url_hint) : "none", key_hint ? wire_name(*key_hint) : "none", names);
  }
  const std::string base = outbound::trim_slashes(request.base_url);
  ProtocolDetectionResponse response;
  std::optional<ProtocolType> detected;
  std::optional<std::pair<ProtocolType, KeyRejected>> first_rejection;
  // Without a client no probe runs, and the response ends as Unknown with confidence 0.
  if (client_) {
    for (const auto candidate : order) {
      auto outcome = co_await probe(client_, candidate, base, keys.front(), limit);
      if (auto* found = std::get_if<ProbeSuccess>(&outcome)) {
        detected = candidate;
        response.protocol = candidate;
        response.confidence = found->confidence;
        response.fixed_base_url = std::move(found->fixed_base_url);
        response.models = std::move(found->models);
        response.suggestion = protocol::success_suggestion(candidate, request.preferred_protocol);
        break;
      }
      if (auto* rejected = std::get_if<KeyRejected>(&outcome)) {
        // Only the first refusal in test order is kept, so hints and preference also decide which
        // protocol is reported when several servers' paths refuse the key.
        if (!first_rejection) first_rejection.emplace(candidate, std::move(*rejected));
        continue;
      }
      protocol_logger()->debug("Protocol probe failed protocol={} error={}", wire_name(candidate),
                               std::get<ProbeFailure>(outcome).message);
    }
  }
  // Looked at only after all probes, so a success further down the order beats an earlier refusal.
  // The confidence of 50 lies below the 80 to 95 of a success.
  if (!detected && first_rejection) {
    detected = first_rejection->first;
    response.protocol = first_rejection->first;
    response.confidence = 50;
    response.fixed_base_url = first_rejection->second.fixed_base_url;
    response.suggestion = protocol::check_key_suggestion();
  }
  if (!detected) {
    response.protocol = ProtocolType::Unknown;
    response.confidence = 0;
    response.suggestion = protocol::check_key_suggestion();
  }
  // `detected` is also set after a refusal, so the other keys are still tested when the first one
  // was rejected. The corrected base is used if a probe found one; otherwise OpenAI requests would
  // go to the address that did not answer.
  if (detected && request.test_all_keys && keys.size() > 1) {
    response.multi_key_result =
        co_await test_all_keys(keys, response.fixed_base_url.value_or(request.base_url), *detected, limit);
  }
  // Has to follow the key tests, as it rewrites their details. Keys that the caller typed in are
  // left as show_tested_key displays them.
  if (stored_keys) protocol::hide_stored_keys(response, key_text);
  co_return response;
}

}  // namespace mirbex::system
