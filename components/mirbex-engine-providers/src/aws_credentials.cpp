// The AWS credential chain of the Bedrock client (see aws_credentials.hpp):
// the shared files, role assumption through STS (signed with our SigV4),
// web identity, single sign-on, container credentials and IMDSv2.

#include "mirbex/engine_providers/aws_credentials.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "form.hpp"
#include "log.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/user_dirs.hpp"
#include "mirbex/common/utc_time.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "stream_records.hpp"

namespace mirbex::engine_providers {

// A complete key pair wins over a profile, and a profile over the default chain. With only one of
// the two keys set, the pair is passed over and the session token is dropped with it, since the
// token goes only with a full pair.
AwsCredentials credentials_from_config(const engine_config::BedrockConfig& config) {
  if (config.access_key_id && config.secret_access_key)
    return aws_credentials::StaticKeys{*config.access_key_id, *config.secret_access_key,
                                       config.session_token};
  if (config.profile) return aws_credentials::Profile{*config.profile};
  return aws_credentials::DefaultChain{};
}

// ---- what the services answer -----------------------------------------------

namespace detail {

// Not a network answer: sso() reads this from the token file in the user's single sign-on cache.
// expires_at is kept as text and parsed there by aws_expiry().
struct AwsSsoToken {
  std::string access_token;
  std::string expires_at;
};
MIRBEX_RECORD_DECL(AwsSsoToken);
MIRBEX_RECORD(AwsSsoToken, field("accessToken", &Self::access_token), field("expiresAt", &Self::expires_at));

struct AwsSsoRoleCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // The other sources give RFC 3339 text and ResolvedCredentials counts seconds, so sso() divides
  // this by 1000 before storing it.
  std::optional<std::int64_t> expiration;  // milliseconds since the Unix epoch
};
MIRBEX_RECORD_DECL(AwsSsoRoleCredentials);
MIRBEX_RECORD(AwsSsoRoleCredentials, field("accessKeyId", &Self::access_key_id),
              field("secretAccessKey", &Self::secret_access_key), field("sessionToken", &Self::session_token),
              field("expiration", &Self::expiration));

struct AwsSsoAnswer {
  AwsSsoRoleCredentials role_credentials;
};
MIRBEX_RECORD_DECL(AwsSsoAnswer);
MIRBEX_RECORD(AwsSsoAnswer, field("roleCredentials", &Self::role_credentials));

// Container and instance metadata credentials.
struct AwsMetadataCredentials {
  // Checked by metadata_answer(): an answer without a code is accepted, while one with a code
  // other than "Success" becomes an error.
  std::optional<std::string> code;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> token;
  std::optional<std::string> expiration;
};
MIRBEX_RECORD_DECL(AwsMetadataCredentials);
MIRBEX_RECORD(AwsMetadataCredentials, field("Code", &Self::code), field("AccessKeyId", &Self::access_key_id),
              field("SecretAccessKey", &Self::secret_access_key), field("Token", &Self::token),
              field("Expiration", &Self::expiration));

}  // namespace detail

namespace {

namespace asio = boost::asio;
using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;
// A source's answer: credentials, nothing (the source has none), or an error.
using Found = std::expected<std::optional<ResolvedCredentials>, ProviderError>;

constexpr std::size_t kAwsAnswerLimit = 256 * 1024;
constexpr std::int64_t kAwsRefreshMargin = 300;  // seconds before expiry a kept credential is renewed

const char* const kNoCredentials =
    "No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or configure "
    "credentials in ~/.aws/credentials";

ProviderError aws_failure(std::string reason) {
  return ProviderError::connection("AWS credential error: " + std::move(reason));
}

// A variable set to the empty string counts as unset, so exporting a blank AWS_PROFILE does not
// select a profile with an empty name.
std::optional<std::string> aws_variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string_view aws_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Whole seconds since the Unix epoch, the same unit as ResolvedCredentials::expiry, so the two can
// be compared directly.
std::int64_t aws_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RFC 3339 text to Unix seconds, with the fraction dropped. Absent and unparsable text both give
// nothing, and callers differ in what that means: keep() does not store such credentials, while
// sso() treats such a login token as expired.
std::optional<std::int64_t> aws_expiry(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto time = common::parse_rfc3339(*text);
  if (!time) return std::nullopt;
  return time->unix_nanos / 1'000'000'000;
}

// An AWS shared file: sections of "key = value" lines; nothing when it
// cannot be read. Lines that continue a value (indented) are not needed by
// any key read here and are skipped.
IniFile read_aws_file(const std::string& path) {
  IniFile out;
  std::ifstream in(path);
  if (!in) return out;
  // Points into a node of `out`. Inserting into a std::map does not move existing nodes, so the
  // pointer stays valid while further sections are added.
  Section* current = nullptr;
  std::string raw;
  while (std::getline(in, raw)) {
    // This has to look at the raw line: after aws_trim() an indented continuation could no longer
    // be told from a key of its own.
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) continue;
    const std::string_view line = aws_trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Text after the bracket is ignored, so "[default] # main" opens "default"; without a
      // closing bracket the rest of the line is the name. A title that appears twice reopens the
      // same section, and its keys are merged.
      const auto close = line.find(']');
      const std::string_view name =
          aws_trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      current = &out[std::string(name)];
      continue;
    }
    // The split is at the first '=', so "key = a=b" gives the value "a=b". Keys before the first
    // section header are dropped, and a repeated key takes its last value. Comments are recognised
    // only at the start of a line, so a '#' inside a value stays part of it.
    const auto eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    (*current)[std::string(aws_trim(line.substr(0, eq)))] = std::string(aws_trim(line.substr(eq + 1)));
  }
  return out;
}

// The file `variable` names, else <home>/.aws/<leaf>; "" (a file that cannot
// be opened: nothing is read) without a home folder.
std::string aws_home_path(const char* variable, const char* leaf) {
  if (auto path = aws_variable(variable)) return *path;
  const auto home = common::user_dirs::home();
  if (!home) return {};
  return home->string() + "/.aws/" + leaf;
}

// One snapshot of both shared files, taken by resolve() for a single lookup. Profiles are merged
// from both, while "sso-session" sections are looked up in the config file only.
struct AwsFiles {
  IniFile credentials;
  IniFile config;
};

// A profile's keys: the config file's section under the credentials file's.
std::optional<Section> aws_profile_section(const AwsFiles& files, const std::string& name) {
  std::optional<Section> out;
  // The config file titles its sections "profile NAME", except that the default profile may be
  // plain "default". For "default" the loop tries "default" and then "profile default" and takes
  // the first match without merging the two; for other names both entries are the same title.
  for (const std::string& title :
       {name == "default" ? std::string("default") : "profile " + name, std::string("profile ") + name}) {
    if (auto it = files.config.find(title); it != files.config.end()) {
      out = it->second;
      break;
    }
  }
  // The credentials file uses the bare name as title. Its keys are laid over the config ones one
  // by one: a region from the config file survives while an aws_access_key_id present in both
  // comes from the credentials file. A profile found in just one file is still a profile.
  if (auto it = files.credentials.find(name); it != files.credentials.end()) {
    if (!out) out.emplace();
    for (const auto& [key, value] : it->second) (*out)[key] = value;
  }
  return out;
}

// An empty value counts as a missing key. The pointer refers into the section, so the section must
// outlive its use, including across a co_await.
const std::string* aws_key(const Section& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() || it->second.empty() ? nullptr : &it->second;
}

// Both keys are needed; half a pair yields nothing, not an error. The result has no expiry, so
// keep() would not store it.
std::optional<ResolvedCredentials> aws_static_keys(const Section& s) {
  const std::string* id = aws_key(s, "aws_access_key_id");
  const std::string* secret = aws_key(s, "aws_secret_access_key");
  if (id == nullptr || secret == nullptr) return std::nullopt;
  ResolvedCredentials creds{*id, *secret, std::nullopt, std::nullopt, "mirbex-sdk"};
  if (const std::string* token = aws_key(s, "aws_session_token")) creds.session_token = *token;
  return creds;
}

std::optional<ResolvedCredentials> aws_environment_keys() {
  // With one of the two variables missing or empty this reports nothing, and resolve() moves on to
  // the next source.
  auto id = aws_variable("AWS_ACCESS_KEY_ID");
  auto secret = aws_variable("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  return ResolvedCredentials{*id, *secret, aws_variable("AWS_SESSION_TOKEN"), std::nullopt, "mirbex-sdk"};
}

std::expected<std::string, std::string> aws_read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  // The buffer has one byte more than the limit so that an oversized file can be told from one
  // that just fits: 65536 bytes are read and accepted, while anything longer fills all 65537 and
  // is refused below without reading the rest.
  std::string text(64 * 1024 + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > 64 * 1024) return std::unexpected(std::string("the file is larger than 64 KiB"));
  return text;
}

std::string with_region(std::string root, std::string_view region) {
  if (auto at = root.find("{region}"); at != std::string::npos) root.replace(at, 8, region);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// The text of the first <name>...</name> element of an XML answer, with the
// predefined entities replaced. STS answers hold the credentials in four
// leaf elements; nothing else of the document is needed.
std::optional<std::string> xml_leaf(std::string_view xml, std::string_view name) {
  // The opening tag is matched literally, so an element carrying attributes or a namespace prefix
  // is not found.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string out;
  std::string_view text = xml.substr(from, end - from);
  // Each entity is decoded once, from left to right, and its output is not scanned again:
  // "a&amp;lt;b" becomes "a&lt;b", not "a<b". An '&' that starts none of the five entities is
  // copied as it stands, which also leaves numeric references such as "&#10;" untouched and
  // guarantees that every pass shortens the text.
  while (!text.empty()) {
    const auto amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp);
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      if (text.starts_with(entity)) {
        out.push_back(c);
        text.remove_prefix(entity.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back('&');
      text.remove_prefix(1);
    }
  }
  return out;
}

// Whether a container credentials URI over plain HTTP names a host that
// stays on this machine or the container agent's link-local addresses.
bool container_host_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    // An IPv6 literal keeps its brackets, so "[::1]:8080" gives "[::1]" and the colons inside are
    // not taken for a port separator. Without a closing bracket, npos + 1 wraps to 0 and the host
    // becomes empty, which matches nothing below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

}  // namespace

// ---- one resolution ---------------------------------------------------------

struct AwsCredentialChain::Lookup {
  // Held by reference: the chain must outlive the lookup. The cache and its mutex live in the
  // chain and are shared between lookups, while the files and visited set belong to this one.
  AwsCredentialChain& chain;
  AwsFiles files;
  std::set<std::string> visited;  // profiles on the way to the current one

  // Applies the timeouts from the settings. container() and instance_metadata() tighten them
  // afterwards, because probing a service that may not exist should not hold up the chain for
  // long.
  http::ClientRequest request(std::string method, std::string url) const {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.connect_timeout = chain.settings_.connect_timeout;
    req.idle_timeout = chain.settings_.idle_timeout;
    return req;
  }

  std::optional<ResolvedCredentials> kept(const std::string& key) {
    std::lock_guard lock(chain.cache_mu_);
    auto it = chain.cache_.find(key);
    if (it == chain.cache_.end()) return std::nullopt;
    // Credentials are treated as expired 300 seconds early, so a request signed with them does not
    // run out on the way. At time 1000 an expiry of 1300 is erased and an expiry of 1301 is still
    // returned.
    if (!it->second.expiry || *it->second.expiry <= aws_now() + kAwsRefreshMargin) {
      chain.cache_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }

  void keep(const std::string& key, const ResolvedCredentials& creds) {
    // Without an expiry there is no way to tell when an entry goes stale, so it is not cached and
    // the source is asked again next time.
    if (!creds.expiry) return;
    std::lock_guard lock(chain.cache_mu_);
    chain.cache_[key] = creds;
  }

  // Turns only a failed exchange into an error. A reply with a status such as 403 comes back as a
  // success, so callers must check the status themselves. Both parameters are taken by value, so
  // they live in the coroutine's frame while it is suspended.
  asio::awaitable<std::expected<http::ClientReply, ProviderError>> fetch(http::ClientRequest req,
                                                                         std::string what) {
    auto reply = co_await chain.client_->fetch(std::move(req), kAwsAnswerLimit);
    if (!reply) co_return std::unexpected(aws_failure(what + ": " + reply.error().message));
    co_return std::move(*reply);
  }

  std::string sts_root(const Section* profile) const {
    // The profile's own region outranks the chain's. For the address, the configured endpoint
    // comes first, then AWS_ENDPOINT_URL_STS, then the public regional host.
    std::string region = chain.region_;
    if (profile != nullptr)
      if (const std::string* r = aws_key(*profile, "region")) region = *r;
    std::string root = chain.endpoints_.sts;
    if (root.empty())
      root = aws_variable("AWS_ENDPOINT_URL_STS").value_or("https://sts.{region}.amazonaws.com");
    return with_region(std::move(root), region);
  }

  // Must choose the region the same way as sts_root(): the SigV4 signature is scoped to a region,
  // and one made for a region other than the addressed endpoint's would be refused.
  std::string sts_region(const Section* profile) const {
    if (profile != nullptr)
      if (const std::string* r = aws_key(*profile, "region")) return *r;
    return chain.region_;
  }

  // The credentials of an STS answer, or its error.
  static Found sts_answer(const http::ClientReply& reply, std::string_view action) {
    const std::string_view body = reply.body;
    if (reply.status != 200) {
      // Error answers carry Code and Message elements. When there is no Message, for example
      // because a proxy replied with plain text, the body itself is quoted so that the reason is
      // not lost.
      const auto code = xml_leaf(body, "Code").value_or("");
      const auto message = xml_leaf(body, "Message").value_or(std::string(body));
      return std::unexpected(aws_failure(fmt::format("STS {} refused ({} {}): {}", action, reply.status, code,
                                                     detail::quoted_prefix(message, 300))));
    }
    auto id = xml_leaf(body, "AccessKeyId");
    auto secret = xml_leaf(body, "SecretAccessKey");
    if (!id || !secret)
      return std::unexpected(aws_failure(fmt::format("STS {} answered without credentials", action)));
    return ResolvedCredentials{std::move(*id), std::move(*secret), xml_leaf(body, "SessionToken"),
                               aws_expiry(xml_leaf(body, "Expiration")), "mirbex-sdk"};
  }

  // The fallback name contains the current second, for example "mirbex-1700000000", and so differs
  // between calls. It must stay out of cache keys.
  std::string session_name(const Section* profile) const {
    if (profile != nullptr)
      if (const std::string* n = aws_key(*profile, "role_session_name")) return *n;
    return fmt::format("mirbex-{}", aws_now());
  }

  asio::awaitable<Found> assume_role(const std::string& role_arn, const ResolvedCredentials& source,
                                     const Section& profile) {
    const std::string url = sts_root(&profile) + "/";
    const std::string* external_id = aws_key(profile, "external_id");
    const std::string* duration = aws_key(profile, "duration_seconds");
    // The key holds what determines the resulting session: endpoint, role, source key, external id
    // and duration. The session name goes in only when the profile sets it; the time-based
    // fallback would change the key every second and the cache would not be hit.
    const std::string key = fmt::format("assume|{}|{}|{}|{}|{}|{}", url, role_arn, source.access_key_id,
                                        aws_key(profile, "role_session_name") ? session_name(&profile) : "",
                                        external_id ? *external_id : "", duration ? *duration : "");
    if (auto creds = kept(key)) co_return *creds;
    std::string body = detail::form_encode({{"Action", "AssumeRole"},
                                            {"Version", "2011-06-15"},
                                            {"RoleArn", role_arn},
                                            {"RoleSessionName", session_name(&profile)}});
    // Optional parameters are sent only when configured. They must be appended before signing,
    // because the signature covers the exact bytes of the body.
    if (external_id) body += "&" + detail::form_encode({{"ExternalId", *external_id}});
    if (duration) body += "&" + detail::form_encode({{"DurationSeconds", *duration}});
    const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
    SigV4Request to_sign{"POST", url, {{"content-type", content_type}}, body};
    // The role is assumed with the source credentials, so they sign this request. `body` is moved
    // into the request only after signing, and the content type sent is the one that was signed.
    auto signed_headers = sigv4_sign(to_sign, source, sts_region(&profile), "sts", std::time(nullptr));
    if (!signed_headers)
      co_return std::unexpected(aws_failure("signing the STS request: " + signed_headers.error()));
    auto req = request("POST", url);
    req.headers.add("content-type", content_type);
    for (auto& [name, value] : *signed_headers) req.headers.set(name, value);
    req.body = std::move(body);
    auto reply = co_await fetch(std::move(req), "STS AssumeRole");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto found = sts_answer(*reply, "AssumeRole");
    // Only successful answers are kept; a refusal goes back to the caller and STS is asked again
    // on the next lookup.
    if (found && *found) keep(key, **found);
    co_return found;
  }

  asio::awaitable<Found> web_identity(const std::string& role_arn, const std::string& token_file,
                                      const Section* profile, std::optional<std::string> session) {
    // The token file is read on each call, before the cache is consulted, because its content is
    // part of the cache key. A file that cannot be read is therefore an error even while
    // credentials from an earlier call are still valid.
    auto read = [token_file]() { return aws_read_small_file(token_file); };
    auto token = co_await common::async::run_blocking(read);
    if (!token)
      co_return std::unexpected(aws_failure(
          fmt::format("cannot read the web identity token file {}: {}", token_file, token.error())));
    const std::string url = sts_root(profile) + "/";
    // Hashing the token means a rotated token file leads to a fresh exchange, and the token itself
    // does not appear in the key.
    const std::string key = fmt::format("web|{}|{}|{}", url, role_arn, detail::sha1_hex(*token));
    if (auto creds = kept(key)) co_return *creds;
    // This request is not signed: the identity token in the form is the proof, so no AWS
    // credentials are needed beforehand. The token is trimmed because files often end in a
    // newline.
    auto req = request("POST", url);
    req.headers.add("content-type", "application/x-www-form-urlencoded; charset=utf-8");
    req.body = detail::form_encode({{"Action", "AssumeRoleWithWebIdentity"},
                                    {"Version", "2011-06-15"},
                                    {"RoleArn", role_arn},
                                    {"RoleSessionName", session ? *session : session_name(profile)},
                                    {"WebIdentityToken", aws_trim(*token)}});
    auto reply = co_await fetch(std::move(req), "STS AssumeRoleWithWebIdentity");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto found = sts_answer(*reply, "AssumeRoleWithWebIdentity");
    if (found && *found) keep(key, **found);
    co_return found;
  }

  asio::awaitable<Found> sso(const std::string& name, const Section& profile) {
    const std::string* account = aws_key(profile, "sso_account_id");
    const std::string* role = aws_key(profile, "sso_role_name");
    const std::string* start_url = aws_key(profile, "sso_start_url");
    const std::string* region = aws_key(profile, "sso_region");
    std::string cache_name;
    // Values in the shared "sso-session" section override those in the profile. The section also
    // decides the name of the token cache: the session's name when one is used, otherwise the
    // start URL.
    if (const std::string* session = aws_key(profile, "sso_session")) {
      auto it = files.config.find("sso-session " + *session);
      if (it == files.config.end())
        co_return std::unexpected(aws_failure(
            fmt::format("the sso-session \"{}\" of the profile \"{}\" was not found", *session, name)));
      if (const std::string* r = aws_key(it->second, "sso_region")) region = r;
      if (const std::string* u = aws_key(it->second, "sso_start_url")) start_url = u;
      cache_name = *session;
    } else if (start_url != nullptr) {
      cache_name = *start_url;
    }
    // The start URL is not needed on its own here: with sso_session set, the session name already
    // fills cache_name.
    if (account == nullptr || role == nullptr || region == nullptr || cache_name.empty())
      co_return std::unexpected(aws_failure(
          fmt::format("the single sign-on settings of the profile \"{}\" are incomplete (sso_account_id, "
                      "sso_role_name, sso_region and sso_start_url or sso_session are needed)",
                      name)));
    // Without a home folder there is no cache to read: "" cannot be opened.
    const auto home = common::user_dirs::home();
    // The AWS command line stores its login token under the SHA-1 of the session name or start
    // URL. The name has to be derived in the same way to find that file.
    const std::string path =
        home ? home->string() + "/.aws/sso/cache/" + detail::sha1_hex(cache_name) + ".json" : std::string();
    auto read = [path]() { return aws_read_small_file(path); };
    auto text = co_await common::async::run_blocking(read);
    const std::string login_hint = fmt::format("run `aws sso login --profile {}`", name);
    if (!text)
      co_return std::unexpected(
          aws_failure(fmt::format("no single sign-on session for the profile \"{}\"; {}", name, login_hint)));
    auto token = common::record::read_text<detail::AwsSsoToken>(*text);
    if (!token)
      co_return std::unexpected(aws_failure(
          fmt::format("the single sign-on token cache {} cannot be read: {}", path, token.error().message)));
    const auto expires = aws_expiry(token->expires_at);
    // No refresh margin applies here, unlike in kept(): the login token is only used for the
    // request below. It cannot be renewed from here, so the error tells the user which login
    // command to run.
    if (!expires || *expires <= aws_now())
      co_return std::unexpected(aws_failure(
          fmt::format("the single sign-on session of the profile \"{}\" has expired; {}", name, login_hint)));
    std::string root = chain.endpoints_.sso;
    if (root.empty())
      root = aws_variable("AWS_ENDPOINT_URL_SSO").value_or("https://portal.sso.{region}.amazonaws.com");
    // The portal is addressed in the sign-on region, which may differ from the region the profile
    // uses for other services.
    root = with_region(std::move(root), *region);
    std::string url = root + "/federation/credentials?" +
                      detail::form_encode({{"account_id", *account}, {"role_name", *role}});
    // The URL already contains the account and role; the token hash is added so that a new login
    // does not reuse credentials obtained with the previous one. The key is built before `url` is
    // moved into the request.
    const std::string key = fmt::format("sso|{}|{}", url, detail::sha1_hex(token->access_token));
    if (auto creds = kept(key)) co_return *creds;
    auto req = request("GET", std::move(url));
    req.headers.add("x-amz-sso_bearer_token", token->access_token);
    auto reply = co_await fetch(std::move(req), "SSO GetRoleCredentials");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != 200)
      co_return std::unexpected(
          aws_failure(fmt::format("SSO GetRoleCredentials refused ({}): {}", reply->status,
                                  detail::quoted_prefix(reply->body, 300))));
    auto answer = common::record::read_text<detail::AwsSsoAnswer>(reply->body);
    if (!answer)
      co_return std::unexpected(aws_failure("SSO GetRoleCredentials answered: " + answer.error().message));
    auto& rc = answer->role_credentials;
    ResolvedCredentials creds{std::move(rc.access_key_id), std::move(rc.secret_access_key),
                              std::move(rc.session_token), std::nullopt, "mirbex-sdk"};
    // Milliseconds to whole seconds: 1700000000123 becomes 1700000000. If the field is absent,
    // expiry stays empty and keep() below does nothing.
    if (rc.expiration) creds.expiry = *rc.expiration / 1000;
    keep(key, creds);
    co_return creds;
  }

  // Shared by container() and instance_metadata(), whose answers have the same shape. A 200 status
  // alone is not enough, since the service can report a failure in the body's Code field.
  static Found metadata_answer(const http::ClientReply& reply, std::string_view source) {
    if (reply.status != 200)
      return std::unexpected(aws_failure(
          fmt::format("{} refused ({}): {}", source, reply.status, detail::quoted_prefix(reply.body, 300))));
    auto answer = common::record::read_text<detail::AwsMetadataCredentials>(reply.body);
    if (!answer)
      return std::unexpected(aws_failure(fmt::format("{} answered: {}", source, answer.error().message)));
    if (answer->code && *answer->code != "Success")
      return std::unexpected(aws_failure(fmt::format("{} answered {}", source, *answer->code)));
    return ResolvedCredentials{std::move(answer->access_key_id), std::move(answer->secret_access_key),
                               std::move(answer->token), aws_expiry(answer->expiration), "mirbex-sdk"};
  }

  // Nothing when no container URI is set.
  asio::awaitable<Found> container() {
    std::string url;
    // The full URI wins over the relative one. The request may carry an authorization token, so
    // plain HTTP is accepted only for the hosts container_host_allowed() lists. The relative form
    // is appended to the configured container host and is not checked.
    if (auto full = aws_variable("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      if (!container_host_allowed(*full))
        co_return std::unexpected(
            aws_failure("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, or plain http to a loopback or "
                        "container host"));
      url = *full;
    } else if (auto relative = aws_variable("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      url = chain.endpoints_.container_host + *relative;
    } else {
      co_return std::nullopt;
    }
    std::optional<std::string> authorization;
    // The token file outranks the token variable, and a file that is named but unreadable is an
    // error rather than a fallback to the variable. Reading it on each call picks up a rotated
    // token.
    if (auto file = aws_variable("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      auto read = [path = *file]() { return aws_read_small_file(path); };
      auto token = co_await common::async::run_blocking(read);
      if (!token)
        co_return std::unexpected(aws_failure(
            fmt::format("cannot read the container authorization token file {}: {}", *file, token.error())));
      authorization = std::string(aws_trim(*token));
    } else {
      authorization = aws_variable("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // Trimming removes only the outer whitespace. A character inside the token that cannot stand
    // in a header is reported here, before a request is built.
    if (authorization && !anthropic_shared::valid_header_value(*authorization))
      co_return std::unexpected(aws_failure("the container authorization token is not a valid header value"));
    const std::string key =
        fmt::format("container|{}|{}", url, authorization ? detail::sha1_hex(*authorization) : "");
    if (auto creds = kept(key)) co_return *creds;
    auto req = request("GET", url);
    req.connect_timeout = std::chrono::seconds(2);
    req.total_timeout = std::chrono::seconds(5);
    if (authorization) req.headers.add("authorization", *authorization);
    auto reply = co_await fetch(std::move(req), "container credentials");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto found = metadata_answer(*reply, "container credentials");
    if (found && *found) keep(key, **found);
    co_return found;
  }

  // Nothing when the service is disabled, cannot be reached or names no role.
  asio::awaitable<Found> instance_metadata() {
    // Compared without regard to case, so "True" and "TRUE" also switch the service off. Other
    // values, "1" included, leave it on.
    if (common::text::ascii_lower(aws_variable("AWS_EC2_METADATA_DISABLED").value_or("")) == "true")
      co_return std::nullopt;
    std::string root = chain.endpoints_.imds;
    if (root.empty())
      root = aws_variable("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (!root.empty() && root.back() == '/') root.pop_back();
    const std::string key = "imds|" + root;
    if (auto creds = kept(key)) co_return *creds;
    // Outside an instance nothing may answer at this address, so each request gets one second to
    // connect and three in total. A full lookup makes three requests: session token, role name,
    // credentials.
    auto quick = [this](std::string method, std::string url) {
      auto req = request(std::move(method), std::move(url));
      req.connect_timeout = std::chrono::seconds(1);
      req.total_timeout = std::chrono::seconds(3);
      return req;
    };
    auto token_req = quick("PUT", root + "/latest/api/token");
    // A lifetime of 21600 seconds is six hours. The session token is nevertheless not kept: it
    // serves the two requests below, and a later lookup that misses the cache asks for a new one.
    token_req.headers.add("x-aws-ec2-metadata-token-ttl-seconds", "21600");
    // Calls the client directly, because fetch() would turn an unreachable service into an error
    // and here that simply means there are no credentials. Once a session token has been obtained,
    // failures are real errors, apart from the 404 for a missing role.
    auto token = co_await chain.client_->fetch(std::move(token_req), 4096);
    // No answer (or no IMDSv2 answer): this is no instance.
    if (!token || token->status != 200) co_return std::nullopt;
    const std::string session(aws_trim(token->body));
    if (!anthropic_shared::valid_header_value(session))
      co_return std::unexpected(
          aws_failure("the instance metadata session token is not a valid header value"));
    auto role_req = quick("GET", root + "/latest/meta-data/iam/security-credentials/");
    role_req.headers.add("x-aws-ec2-metadata-token", session);
    auto role = co_await fetch(std::move(role_req), "instance metadata");
    if (!role) co_return std::unexpected(std::move(role.error()));
    if (role->status == 404) co_return std::nullopt;  // no role attached to the instance
    const std::string_view role_list = aws_trim(role->body);
    // The answer lists role names one per line and the first is used: "role-a\nrole-b" gives
    // "role-a".
    const std::string role_name(aws_trim(role_list.substr(0, role_list.find('\n'))));
    // The name becomes the last segment of the next URL, so an empty one or one with a slash would
    // address something else.
    if (role->status != 200 || role_name.empty() || role_name.find('/') != std::string::npos)
      co_return std::unexpected(
          aws_failure(fmt::format("instance metadata names no usable role ({}): {}", role->status,
                                  detail::quoted_prefix(role->body, 100))));
    auto creds_req = quick("GET", root + "/latest/meta-data/iam/security-credentials/" + role_name);
    creds_req.headers.add("x-aws-ec2-metadata-token", session);
    auto reply = co_await fetch(std::move(creds_req), "instance metadata");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto found = metadata_answer(*reply, "instance metadata");
    if (found && *found) keep(key, **found);
    co_return found;
  }

  // The credentials of the profile `name`: an error when it does not exist;
  // nothing when it names no source of credentials.
  asio::awaitable<Found> profile(std::string name) {
    // Follows source_profile links: with a sourcing b and b sourcing a, the set holds a and b when
    // a comes round again, and the insert fails. Without this the recursion would not end.
    if (!visited.insert(name).second)
      co_return std::unexpected(
          aws_failure(fmt::format("the profile \"{}\" is its own source (a cycle)", name)));
    auto found = aws_profile_section(files, name);
    if (!found) co_return std::unexpected(aws_failure(fmt::format("the profile \"{}\" was not found", name)));
    // Kept in this coroutine's frame because the aws_key() pointers below, and the references
    // handed to assume_role(), web_identity() and sso(), must stay valid while those are
    // suspended.
    const Section section = std::move(*found);
    // role_arn is looked at first, so static keys in the same profile are not returned directly;
    // they count only as the source for the role.
    if (const std::string* role_arn = aws_key(section, "role_arn")) {
      const std::string* source_profile = aws_key(section, "source_profile");
      const std::string* credential_source = aws_key(section, "credential_source");
      if (source_profile == nullptr && credential_source == nullptr) {
        if (const std::string* token_file = aws_key(section, "web_identity_token_file"))
          co_return co_await web_identity(*role_arn, *token_file, &section, std::nullopt);
        co_return std::unexpected(
            aws_failure(fmt::format("the profile \"{}\" has a role_arn but no source_profile, "
                                    "credential_source or web_identity_token_file",
                                    name)));
      }
      // Starts as "no credentials, no error", the middle state of Found. The branches below
      // replace it, and the two checks after them tell an error from an empty source.
      Found source = std::nullopt;
      std::string from;
      if (source_profile != nullptr) {
        from = "source profile \"" + *source_profile + "\"";
        // A profile may name itself to say that its own static keys assume the role. Recursing
        // would hit the cycle check above, so the keys are read straight from the section.
        if (*source_profile == name) {
          source = aws_static_keys(section);
        } else {
          // The source may itself assume a role, which gives role chaining: for a sourcing b
          // sourcing c, the keys of c assume the role of b, and that result assumes the role of a.
          source = co_await profile(*source_profile);
        }
      } else if (*credential_source == "Environment") {
        from = "environment";
        source = aws_environment_keys();
      } else if (*credential_source == "EcsContainer") {
        from = "container";
        source = co_await container();
      } else if (*credential_source == "Ec2InstanceMetadata") {
        from = "instance metadata";
        source = co_await instance_metadata();
      } else {
        co_return std::unexpected(aws_failure(fmt::format(
            "the credential_source \"{}\" of the profile \"{}\" is not one of Environment, EcsContainer, "
            "Ec2InstanceMetadata",
            *credential_source, name)));
      }
      if (!source) co_return std::unexpected(std::move(source.error()));
      if (!*source)
        co_return std::unexpected(
            aws_failure(fmt::format("the {} of the profile \"{}\" holds no credentials", from, name)));
      co_return co_await assume_role(*role_arn, **source, section);
    }
    // Any one of these keys marks the profile as single sign-on, even when others are missing.
    // sso() then names the required settings, instead of the profile silently counting as empty.
    if (aws_key(section, "sso_session") || aws_key(section, "sso_start_url") ||
        aws_key(section, "sso_account_id"))
      co_return co_await sso(name, section);
    if (auto keys = aws_static_keys(section)) co_return *keys;
    // Reported only when no other source in the profile applied; a profile that also has static
    // keys has already returned them.
    if (aws_key(section, "credential_process"))
      co_return std::unexpected(
          aws_failure(fmt::format("the credential_process of the profile \"{}\" is not supported", name)));
    // A profile that holds, say, only a region is no error. resolve() carries on with web
    // identity, the container and the instance.
    co_return std::nullopt;
  }
};

AwsCredentialChain::AwsCredentialChain(std::shared_ptr<http::HttpClient> client, std::string region,
                                       AwsEndpoints endpoints, ProviderSettings settings)
    : client_(std::move(client)),
      region_(std::move(region)),
      endpoints_(std::move(endpoints)),
      settings_(settings) {}

// Tries the sources in a fixed order and returns the first credentials found: environment keys,
// profile, web identity, container, instance metadata. A source that has nothing lets the next one
// try, but one that fails ends the search, so a broken setup is not hidden by credentials from
// elsewhere.
asio::awaitable<std::expected<ResolvedCredentials, ProviderError>> AwsCredentialChain::resolve(
    std::optional<std::string> profile) {
  // Environment keys are skipped when the caller names a profile, since an explicit choice must
  // not be overridden by variables that happen to be set.
  if (!profile)
    if (auto keys = aws_environment_keys()) co_return *keys;
  // Both files are read anew on each call, so edits take effect without a restart. A file that
  // cannot be opened gives an empty map, not an error.
  auto read = []() {
    return AwsFiles{read_aws_file(aws_home_path("AWS_SHARED_CREDENTIALS_FILE", "credentials")),
                    read_aws_file(aws_home_path("AWS_CONFIG_FILE", "config"))};
  };
  AwsFiles files = co_await common::async::run_blocking(read);
  Lookup lookup{*this, std::move(files), {}};

  const auto env_profile = aws_variable("AWS_PROFILE");
  const std::string name = profile ? *profile : env_profile.value_or("default");
  const bool named = profile.has_value() || env_profile.has_value();
  // Lookup::profile() reports an unknown profile as an error. That is right for a name someone
  // chose, but a missing "default" section that nobody asked for must not stop the chain, so its
  // existence is checked first.
  if (named || aws_profile_section(lookup.files, name)) {
    auto found = co_await lookup.profile(name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) co_return std::move(**found);
  }
  auto role_arn = aws_variable("AWS_ROLE_ARN");
  auto token_file = aws_variable("AWS_WEB_IDENTITY_TOKEN_FILE");
  // Both variables are needed. No profile is passed, so the region comes from the chain and the
  // session name from AWS_ROLE_SESSION_NAME or the generated fallback.
  if (role_arn && token_file) {
    auto found =
        co_await lookup.web_identity(*role_arn, *token_file, nullptr, aws_variable("AWS_ROLE_SESSION_NAME"));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) co_return std::move(**found);
  }
  auto container = co_await lookup.container();
  if (!container) co_return std::unexpected(std::move(container.error()));
  if (*container) co_return std::move(**container);
  auto instance = co_await lookup.instance_metadata();
  if (!instance) co_return std::unexpected(std::move(instance.error()));
  if (*instance) co_return std::move(**instance);
  co_return std::unexpected(ProviderError::connection(kNoCredentials));
}

asio::awaitable<std::expected<ResolvedCredentials, ProviderError>> AwsCredentialChain::resolve_source(
    AwsCredentials source, std::string static_provider_name) {
  // Static keys are returned without touching files, network or cache. Only they carry the
  // caller's provider name; resolved credentials keep the one set by their source.
  if (auto* keys = std::get_if<aws_credentials::StaticKeys>(&source))
    co_return ResolvedCredentials{std::move(keys->access_key_id), std::move(keys->secret_access_key),
                                  std::move(keys->session_token), std::nullopt,
                                  std::move(static_provider_name)};
  std::optional<std::string> profile;
  // For the default chain `profile` stays empty, which is what lets resolve() consider the
  // environment keys and AWS_PROFILE.
  if (auto* named = std::get_if<aws_credentials::Profile>(&source)) profile = std::move(named->name);
  co_return co_await resolve(std::move(profile));
}

}  // namespace mirbex::engine_providers
