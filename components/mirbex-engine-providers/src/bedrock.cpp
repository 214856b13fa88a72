// The Bedrock client: Signature Version 4, the event-stream decoder and
// `stream`. Frame payloads and the events they carry are read straight from
// their text into their records (stream_records.hpp).

#include "mirbex/engine_providers/bedrock.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/digest.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/engine_providers/retry.hpp"
#include "request_log.hpp"
#include "stream_records.hpp"

namespace mirbex::engine_providers {

namespace asio = boost::asio;
namespace ev = engine_types::llm_event;

// ---- Signature Version 4 ----------------------------------------------------

namespace {

// A carriage return counts as a blank here, a line feed does not. The result is a view into the
// caller's text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

using common::hmac_sha256;

// Percent-encodes every byte of a path but the unreserved ones and "/".
std::string sigv4_encode_path(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  // The bytes are read as unsigned char so that the shift gives an index from 0 to 15; a negative
  // char would index before the table. For instance ':' (0x3A) becomes "%3A", and a '%' already in
  // the path becomes "%25".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

// Builds the canonical request, hashes it into the string to sign, derives a key from date, region
// and service, and returns the headers to add: date, payload hash, the session token if there is
// one, and the authorization. Host and the caller's own headers are signed but not returned, so
// they must be sent with the same values.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> sigv4_sign(
    const SigV4Request& request, const ResolvedCredentials& credentials, std::string_view region,
    std::string_view service, std::time_t now) {
  const auto scheme_end = request.url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("the URL has no scheme");
  const std::string_view scheme = std::string_view(request.url).substr(0, scheme_end);
  std::string_view rest = std::string_view(request.url).substr(scheme_end + 3);
  const auto slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (host.empty()) return std::unexpected("the URL has no host");
  if (path.find('?') != std::string_view::npos) return std::unexpected("a query is not signed here");
  // A default port is left out of the signed host, as HTTP clients leave it out of the Host
  // header: "h:443" under https is signed as "h", while "h:8443" keeps its port.
  if ((scheme == "https" && host.ends_with(":443")) || (scheme == "http" && host.ends_with(":80")))
    host.erase(host.rfind(':'));

  std::tm tm{};
  gmtime_r(&now, &tm);
  // Room for the 16 characters of YYYYMMDDTHHMMSSZ and the closing zero; the date below needs 8
  // and one.
  char amz_date[17];
  char date[9];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  const std::string payload_hash = common::sha256_hex(request.payload);

  std::vector<std::pair<std::string, std::string>> added{{"x-amz-date", amz_date},
                                                         {"x-amz-content-sha256", payload_hash}};
  if (credentials.session_token) added.emplace_back("x-amz-security-token", *credentials.session_token);

  // The map gives the sorted, unique names that the signature needs. The host and the added
  // headers are written last, so they replace a caller's header of the same name.
  std::map<std::string, std::string> canonical;  // lower-case name -> trimmed value
  for (const auto& [name, value] : request.headers)
    canonical[common::text::ascii_lower(name)] = std::string(trim_blanks(value));
  canonical["host"] = host;
  for (const auto& [name, value] : added) canonical[name] = value;

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : canonical) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // The empty line after the path stands for the query, which is why a URL with '?' is refused
  // above. Each entry of canonical_headers ends with a line feed, so the extra one makes the blank
  // line before the signed names.
  const std::string canonical_request = request.method + "\n" + sigv4_encode_path(path) + "\n\n" +
                                        canonical_headers + "\n" + signed_headers + "\n" + payload_hash;
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, common::sha256_hex(canonical_request));
  // Each HMAC result is the raw key of the next, in the order date, region, service, terminator.
  // These must be the values in scope, or the service derives another key; only the final
  // signature is written as hex.
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = common::text::hex_encode(hmac_sha256(key, string_to_sign));
  added.emplace_back("authorization",
                     fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                 credentials.access_key_id, scope, signed_headers, signature));
  return added;
}

// ---- the event stream -------------------------------------------------------

namespace {

std::uint32_t read_be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

constexpr std::uint32_t aws_prelude_and_crc = 16;  // prelude (12) and the closing CRC (4)

}  // namespace

// There are three outcomes: an error for a length that cannot be followed, an empty optional while
// the frame is incomplete, and a frame whose total_length the caller must skip. The payload is a
// view into buffer, so it ends with the next change to that buffer.
std::expected<std::optional<AwsFrame>, std::string> parse_aws_event(std::string_view buffer) {
  if (buffer.size() < 12) return std::nullopt;
  const std::uint32_t total = read_be32(buffer, 0);
  // A length below its own 4 bytes cannot be cut off the stream: taking it
  // would loop on a zero length or read before its start. Frames from 4 to
  // 15 bytes have no room for a payload and are stepped over.
  if (total < 4) return std::unexpected(fmt::format("invalid event-stream frame length {}", total));
  if (total > kEventFrameLimit)
    return std::unexpected(
        fmt::format("event-stream frame of {} bytes exceeds the limit of {} bytes", total, kEventFrameLimit));
  if (buffer.size() < total) return std::nullopt;
  // 64-bit sums keep 12 + headers from wrapping for a header length near 2^32. With total 120 and
  // headers 40 the payload runs from 52 to 116, which is 64 bytes; with total 16 and no headers it
  // is present but empty. When the headers overrun the frame it stays unset.
  const std::uint64_t headers = read_be32(buffer, 4);
  const std::uint64_t start = 12 + headers;
  const std::uint64_t end = total - 4;
  AwsFrame frame;
  frame.total_length = total;
  if (end >= start) frame.payload = buffer.substr(start, end - start);
  return frame;
}

// Appends the piece, then takes whole frames from start_ on: the frame's JSON holds base64 text,
// which decodes to an event, which apply_anthropic_event turns into entries of out and changes to
// state_. A frame that lacks one of these layers is skipped. Events put in out before an error
// stay there for the caller to deliver.
std::expected<void, std::string> AwsEventStreamReader::feed(std::string_view bytes,
                                                            std::vector<LlmEvent>& out) {
  // Consumed bytes are dropped once they are half the buffer, so each byte is
  // moved a bounded number of times however the body is cut.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  for (;;) {
    auto frame = parse_aws_event(std::string_view(buffer_).substr(start_));
    if (!frame) {
      // After a bad length there is no way to find where the next frame starts, so the rest is
      // dropped.
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = 0;
      return std::unexpected(std::move(frame.error()));
    }
    if (!*frame) return {};
    const AwsFrame f = **frame;
    // Advanced before the payload is looked at, so that each continue below moves past this frame.
    // buffer_ itself is left alone inside the loop because f.payload points into it.
    start_ += f.total_length;
    if (!f.payload) continue;
    detail::BedrockChunkPayload payload;
    if (!detail::read_stream_object(*f.payload, payload)) continue;
    const std::string* b64 = payload.bytes.get();
    if (b64 == nullptr) continue;
    auto decoded = common::base64::decode(*b64);
    if (!decoded || !common::text::is_valid_utf8(*decoded)) continue;
    if (logger()->should_log(spdlog::level::debug)) logger()->debug("bedrock event chunk chunk={}", *decoded);
    detail::AnthropicEvent event;
    if (!detail::read_stream_object(*decoded, event)) continue;
    const std::string type = event.type.value.value_or(std::string());
    std::optional<ProviderError> failure;
    detail::apply_anthropic_event(type, event, state_, out, &failure);
    if (failure) return std::unexpected(failure->message);
  }
}

// ---- the provider -----------------------------------------------------------

namespace {

// Owns the response and the sender, since it runs on after the call that started it has returned.
// It reads pieces until an empty one marks the end of the body, sends the events in order, and
// closes with an Error or, if tokens were counted, a Done. Once a send finds the receiver gone it
// stops without either.
asio::awaitable<void> bedrock_stream_task(http::ClientResponse response, EventSender sender) {
  const CancelOnReceiverGone cancel_on_drop(sender, response);
  AwsEventStreamReader reader;
  std::vector<LlmEvent> events;
  std::optional<ProviderError> failure;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      failure = ProviderError::connection_from(std::move(chunk.error()));
      break;
    }
    if (chunk->empty()) break;
    events.clear();
    // The result is looked at only after the events are sent, so those decoded ahead of a bad
    // frame still reach the receiver.
    auto fed = reader.feed(*chunk, events);
    for (auto& event : events) {
      const bool sent = co_await sender.send(std::move(event));
      if (!sent) co_return;
    }
    if (!fed) {
      failure = ProviderError::connection(fed.error());
      break;
    }
  }
  if (failure) {
    LlmEvent error = ev::Error{failure->display()};
    co_await sender.send(std::move(error));
    co_return;
  }
  const auto& s = reader.state();
  if (s.input_tokens != 0 || s.output_tokens != 0) {
    LlmEvent done = ev::Done{engine_types::TokenUsage{s.input_tokens, s.output_tokens,
                                                      s.cache_creation_tokens, s.cache_read_tokens},
                             engine_types::StopReason::EndTurn};
    co_await sender.send(std::move(done));
  }
}

}  // namespace

// The body comes first and unchanged, then the service's error type in brackets, then a hint on
// its own line for the statuses that have one. A 404 with {"__type":"X"} gives the body, " [X]"
// and the hint about the model. A body that is not a JSON object gets no type.
std::string bedrock_error_message(int status, std::string_view body) {
  std::string suffix;
  auto parsed = common::json::parse(body);
  const Json json = parsed ? std::move(*parsed) : Json();
  if (json.is_object()) {
    // "__type" wins over "type": once it is present, even as something other than a string, "type"
    // is not looked at.
    if (auto t = json.find("__type"); t != json.end()) {
      if (t->is_string()) suffix = " [" + t->get<std::string>() + "]";
    } else if (auto t2 = json.find("type"); t2 != json.end() && t2->is_string()) {
      suffix = " [" + t2->get<std::string>() + "]";
    }
  }
  std::string hint;
  if (status == 400) {
    hint = body.find("schema") != std::string_view::npos || body.find("Schema") != std::string_view::npos
               ? "Request schema validation failed. If using tools, try enabling sanitize_schema=true in "
                 "[providers.bedrock.compat]."
               : "Bad request \xE2\x80\x94 check model parameters and message format.";
  } else if (status == 403) {
    hint =
        "Check IAM permissions: the role/user needs bedrock:InvokeModelWithResponseStream. Also verify the "
        "model is "
        "enabled in the Bedrock console for your account.";
  } else if (status == 404) {
    hint =
        "Model not found in this region. Verify the model ID and that it's available in your configured AWS "
        "region.";
  } else if (status == 503 || status == 529) {
    hint =
        "Service overloaded or throttled. You may have exceeded your provisioned throughput quota. Retry "
        "after a "
        "moment or request a quota increase.";
  }
  std::string message = std::string(body) + suffix;
  if (!hint.empty()) message += "\nHint: " + hint;
  return message;
}

// Members are initialised in the order the class declares them, not in the order written here.
// chain_ is built from client_ and region_, so both must be declared before it; it reads the
// members because the parameters have been moved from.
BedrockProvider::BedrockProvider(std::string region, AwsCredentials credentials, bool prompt_caching,
                                 engine_config::ProviderCompat compat,
                                 std::shared_ptr<http::HttpClient> client, ProviderSettings settings,
                                 std::string endpoint, AwsEndpoints aws)
    : region_(std::move(region)),
      credentials_(std::move(credentials)),
      prompt_caching_(prompt_caching),
      compat_(std::move(compat)),
      client_(std::move(client)),
      settings_(settings),
      endpoint_(endpoint.empty() ? "https://bedrock-runtime.{region}.amazonaws.com" : std::move(endpoint)),
      chain_(std::make_shared<AwsCredentialChain>(client_, region_, std::move(aws), settings)) {}

asio::awaitable<std::expected<ResolvedCredentials, ProviderError>> BedrockProvider::resolve_credentials() {
  co_return co_await chain_->resolve_source(credentials_);
}

std::string BedrockProvider::url(std::string_view model) const {
  std::string root = endpoint_;
  // 8 is the length of "{region}". An endpoint without the placeholder is used as it stands.
  if (auto at = root.find("{region}"); at != std::string::npos) root.replace(at, 8, region_);
  return root + "/model/" + std::string(model) + "/invoke-with-response-stream";
}

Json BedrockProvider::build_body(const LlmRequest& request) const {
  Json body = anthropic_shared::build_common_body(request, compat_, prompt_caching_,
                                                  compat_.sanitize_schema.value_or(false));
  body["anthropic_version"] = "bedrock-2023-05-31";
  return body;
}

// Returns once the status is known: credential, signing, connection and status errors come back as
// the result, while later ones reach the receiver as an Error event. The credentials are resolved
// before the clock is read, so a slow lookup does not age the signature.
asio::awaitable<std::expected<EventReceiver, ProviderError>> BedrockProvider::stream(LlmRequest request) {
  const std::string url = this->url(request.model);
  Json body = build_body(request);
  // The URL and the body are taken before this, because request is moved from here. The text made
  // here is both signed and sent; a change between the two would break the payload hash.
  std::string payload = detail::outgoing_text(std::move(request), std::move(body));

  auto creds = co_await resolve_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));

  SigV4Request to_sign{"POST", url, {{"content-type", "application/json"}}, payload};
  auto signed_headers = sigv4_sign(to_sign, *creds, region_, "bedrock", std::time(nullptr));
  if (!signed_headers)
    co_return std::unexpected(ProviderError::connection("SigV4 signing error: " + signed_headers.error()));
  http::Headers headers;
  headers.add("content-type", "application/json");
  for (auto& [name, value] : *signed_headers) {
    if (!anthropic_shared::valid_header_value(value))
      co_return std::unexpected(
          ProviderError::connection("Header value error: failed to parse header value"));
    headers.set(name, value);
  }
  retry::RequestSpec spec{url, std::move(headers), std::move(payload)};
  auto response = co_await client_->send(retry::make_post(spec, settings_));
  if (!response) co_return std::unexpected(ProviderError::from_http(std::move(response.error())));
  const int status = response->status();
  if (status < 200 || status > 299) {
    auto text = co_await retry::read_error_body(*response);
    if (status == 429) co_return std::unexpected(ProviderError::rate_limited(5000));
    co_return std::unexpected(
        ProviderError::api(static_cast<std::uint16_t>(status), bedrock_error_message(status, text)));
  }
  auto channel = make_event_channel();
  auto executor = co_await asio::this_coro::executor;
  channel.receiver.own_producer(common::async::spawn(
      executor, bedrock_stream_task(std::move(*response), std::move(channel.sender)), "bedrock stream"));
  co_return std::move(channel.receiver);
}

}  // namespace mirbex::engine_providers
