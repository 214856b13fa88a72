/*
 * Streams Anthropic-format answers from Google Vertex AI, authorized by an OAuth access token.
 * stream() builds the URL and body, asks get_access_token() for a token and hands the finished
 * request to the retry layer. A token comes from the cache while it has more than a minute left;
 * otherwise fetch_token() gets one, either with a JWT signed by a service account key or with the
 * refresh token of the gcloud credentials file. Both ways end in post_token_form(). The token
 * cache is the state that calls share, guarded by token_mu_, which is not held while a token is
 * fetched.
 */
#include "mirbex/engine_providers/vertex.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "form.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/retry.hpp"
#include "request_log.hpp"

namespace mirbex::engine_providers {

// All three are required: a key file lacking one is refused while it is parsed, before anything is
// signed or sent.
MIRBEX_RECORD(ServiceAccountKey, MIRBEX_FIELD(client_email).required(), MIRBEX_FIELD(private_key).required(),
              MIRBEX_FIELD(token_uri).required());
MIRBEX_RECORD(AdcCredentials, MIRBEX_FIELD(client_id).required(), MIRBEX_FIELD(client_secret).required(),
              MIRBEX_FIELD(refresh_token).required());
// A token answer without `expires_in` lives 3600 s, the struct's default.
MIRBEX_RECORD(GoogleTokenResponse, MIRBEX_FIELD(access_token).required(),
              MIRBEX_FIELD(expires_in).default_value(GoogleTokenResponse{}.expires_in));
MIRBEX_RECORD(JwtClaims, MIRBEX_FIELD(iss), MIRBEX_FIELD(scope), MIRBEX_FIELD(aud), MIRBEX_FIELD(iat),
              MIRBEX_FIELD(exp));

namespace asio = boost::asio;

namespace {

// A clock set before 1970 counts as 0, since the negative value would wrap to a huge unsigned
// number and make cached tokens look expired.
std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that they don't
// turn up in the text of a later failure.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Blocks while it reads, so the coroutines here call it through run_blocking.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Posts a token form and reads the answer as a token response, whatever its status.
asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, ProviderError>> post_token_form(
    std::shared_ptr<http::HttpClient> client, std::string url, std::string form, ProviderSettings settings,
    std::string failure_prefix) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.add("content-type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  req.connect_timeout = settings.connect_timeout;
  req.idle_timeout = settings.idle_timeout;
  // The answer is limited to 1 MiB. A failure to get one carries the caller's prefix, which tells
  // the two token flows apart.
  auto reply = co_await client->fetch(std::move(req), 1024 * 1024);
  if (!reply) co_return std::unexpected(ProviderError::connection(failure_prefix + reply.error().message));
  // The status is not looked at: an error answer without `access_token` fails here, as a token
  // parse error.
  auto token = common::record::read_text<GoogleTokenResponse>(reply->body);
  if (!token)
    co_return std::unexpected(ProviderError::connection("Token parse error: " + token.error().message));
  // The second value is a lifetime in seconds, not a point in time; get_access_token() adds the
  // clock to it.
  co_return std::pair{std::move(token->access_token), token->expires_in};
}

}  // namespace

std::expected<std::string, std::string> sign_rs256_jwt(const JwtClaims& claims,
                                                       std::string_view private_key_pem) {
  // The BIO reads the caller's bytes in place. It can be freed once the key is parsed, because the
  // key does not refer to it.
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (bio == nullptr) return std::unexpected("Invalid RSA key: " + openssl_error_text());
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A PEM key of another kind, such as EC, parses well but cannot make an RS256 signature, so it
  // is refused here and freed.
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    if (key != nullptr) EVP_PKEY_free(key);
    return std::unexpected("Invalid RSA key: " + openssl_error_text());
  }
  // The signature covers this encoded text, not the JSON, so the same string is signed and
  // returned. JWTs use the URL alphabet of base64 without padding.
  const std::string signing_input = common::base64::encode_url_unpadded(R"({"alg":"RS256","typ":"JWT"})") +
                                    "." +
                                    common::base64::encode_url_unpadded(common::record::write_text(claims));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1;
  std::size_t length = 0;
  // With a null buffer this call signs nothing and reports the largest size the signature can
  // have, 256 bytes for a 2048-bit key.
  ok = ok &&
       EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                      signing_input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(signing_input.data()),
                        signing_input.size()) == 1;
    // The second call sets `length` to the bytes really written, which may be fewer than the size
    // asked for.
    signature.resize(length);
  }
  // Reached on success and on failure alike, so both objects are freed on every way out from here;
  // EVP_MD_CTX_free accepts null.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected("JWT encode error: " + openssl_error_text());
  return signing_input + "." + common::base64::encode_url_unpadded(signature);
}

VertexProvider::VertexProvider(std::string project_id, std::string region,
                               std::optional<std::string> credentials_file, bool prompt_caching,
                               engine_config::ProviderCompat compat, std::shared_ptr<http::HttpClient> client,
                               ProviderSettings settings, VertexEndpoints endpoints)
    : project_id_(std::move(project_id)),
      region_(std::move(region)),
      credentials_file_(std::move(credentials_file)),
      prompt_caching_(prompt_caching),
      compat_(std::move(compat)),
      client_(std::move(client)),
      settings_(settings),
      endpoints_(std::move(endpoints)) {}

std::string VertexProvider::url(std::string_view model) const {
  std::string root = endpoints_.api_root;
  // The 8 is the length of "{region}". Just the first occurrence is replaced: with region
  // "us-east5", "{region}-host" becomes "us-east5-host". A root without the placeholder is used as
  // it stands.
  if (auto at = root.find("{region}"); at != std::string::npos) root.replace(at, 8, region_);
  return fmt::format("{}/v1/projects/{}/locations/{}/publishers/anthropic/models/{}:streamRawPredict", root,
                     project_id_, region_, model);
}

Json VertexProvider::build_body(const LlmRequest& request) const {
  Json body = anthropic_shared::build_common_body(request, compat_, prompt_caching_, false);
  // The version travels as a member of the body here, and the model is named in the URL.
  body["anthropic_version"] = "vertex-2023-10-16";
  body["stream"] = true;
  return body;
}

asio::awaitable<std::expected<std::pair<std::string, std::uint64_t>, ProviderError>>
VertexProvider::fetch_token() {
  // A configured key file decides the flow: when it cannot be read or parsed, the call fails and
  // does not fall back to the gcloud credentials.
  if (credentials_file_) {
    auto path = *credentials_file_;
    auto read = [path]() { return read_whole_file(path); };
    auto text = co_await common::async::run_blocking(read);
    if (!text)
      co_return std::unexpected(ProviderError::connection("Failed to read key file: " + text.error()));
    auto key = common::record::read_text<ServiceAccountKey>(*text);
    if (!key)
      co_return std::unexpected(
          ProviderError::connection("Failed to parse key file: " + key.error().message));
    const std::uint64_t now = unix_seconds();
    // The assertion is valid for an hour: issued at 1000, it expires at 4600. Its audience is the
    // `token_uri` it is posted to below.
    JwtClaims claims{key->client_email, endpoints_.scope, key->token_uri, now, now + 3600};
    auto assertion = sign_rs256_jwt(claims, key->private_key);
    if (!assertion) co_return std::unexpected(ProviderError::connection(assertion.error()));
    std::string form = detail::form_encode(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}});
    co_return co_await post_token_form(client_, key->token_uri, std::move(form), settings_,
                                       "Token exchange error: ");
  }
  std::string path;
  if (endpoints_.adc_file) {
    path = *endpoints_.adc_file;
  } else {
    // The home directory is needed just for the default path, so a configured `adc_file` works
    // without one.
    const auto home = common::user_dirs::home();
    if (!home) co_return std::unexpected(ProviderError::connection("Cannot determine home dir"));
    path = home->string() + "/.config/gcloud/application_default_credentials.json";
  }
  auto read = [path]() { return read_whole_file(path); };
  auto text = co_await common::async::run_blocking(read);
  if (!text)
    co_return std::unexpected(ProviderError::connection(fmt::format(
        "Failed to read ADC at {}: {}. Run 'gcloud auth application-default login'.", path, text.error())));
  auto adc = common::record::read_text<AdcCredentials>(*text);
  if (!adc)
    co_return std::unexpected(ProviderError::connection("Failed to parse ADC: " + adc.error().message));
  std::string form = detail::form_encode({{"client_id", adc->client_id},
                                          {"client_secret", adc->client_secret},
                                          {"refresh_token", adc->refresh_token},
                                          {"grant_type", "refresh_token"}});
  // The credentials file names no token address, so this flow takes it from the endpoints.
  co_return co_await post_token_form(client_, endpoints_.token_url, std::move(form), settings_,
                                     "ADC token refresh error: ");
}

asio::awaitable<std::expected<std::string, ProviderError>> VertexProvider::get_access_token() {
  {
    // The inner block releases the lock before the co_await below; holding it there could block
    // other threads and unlock on a different one. Callers that miss the cache together may each
    // fetch a token, and the last to finish is the one kept.
    std::lock_guard lock(token_mu_);
    // The 60 s margin keeps a token from expiring on its way. One fetched at 1000 for 3600 s
    // expires at 4600 and is reused up to 4539; one that lives 60 s or less is never reused.
    if (token_cache_ && token_cache_->expires_at > unix_seconds() + 60) co_return token_cache_->token;
  }
  auto fetched = co_await fetch_token();
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  std::lock_guard lock(token_mu_);
  token_cache_ = CachedToken{fetched->first, unix_seconds() + fetched->second};
  co_return std::move(fetched->first);
}

asio::awaitable<std::expected<EventReceiver, ProviderError>> VertexProvider::stream(LlmRequest request) {
  retry::RequestSpec spec;
  spec.url = url(request.model);
  // `request` is moved from in the next statement, so the URL and the body have to be made from it
  // first.
  Json body = build_body(request);
  spec.body = detail::outgoing_text(std::move(request), std::move(body));
  auto token = co_await get_access_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token comes from outside and is checked before it goes into a header; one that is no valid
  // header value ends the call with no request sent to the model.
  if (!anthropic_shared::valid_header_value(*token))
    co_return std::unexpected(ProviderError::connection("Header error: failed to parse header value"));
  spec.headers.add("content-type", "application/json");
  spec.headers.add("authorization", "Bearer " + *token);
  co_return co_await retry::send_first_and_stream(client_, std::move(spec), settings_,
                                                  StreamFormat::AnthropicSse);
}

}  // namespace mirbex::engine_providers
