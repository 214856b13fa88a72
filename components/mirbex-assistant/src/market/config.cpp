// The marketplace configuration of a launch: the file named by the
// environment, read once, checked whole, and kept or refused with one code.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "log.hpp"
#include "mirbex/assistant/market.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/json.hpp"

namespace mirbex::assistant {

namespace {

// The largest accepted size in bytes; a file of exactly 65536 bytes still passes.
constexpr std::size_t kConfigMaxBytes = 65536;
constexpr std::size_t kConfigMaxDepth = 32;
constexpr std::size_t kMaxDownloadHosts = 8;

// Compares plain ASCII ranges, so the result does not depend on the locale and bytes outside ASCII
// never match.
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_letter_or_digit(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// One path segment. The first character must be a letter or digit, which rules out "", "." and
// ".."; "%", "?" and "#" are not in the set, so neither escapes nor a query can appear.
bool is_segment(std::string_view segment) {
  if (segment.empty() || !is_letter_or_digit(segment.front())) return false;
  return std::all_of(segment.begin(), segment.end(), [](char c) {
    return is_letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

std::expected<MarketConfig, std::string> refuse(std::string code) { return std::unexpected(std::move(code)); }

// Closes the descriptor on every return path of the reader. A failed open leaves a negative
// number, and then there is nothing to close.
struct UniqueFd {
  int fd = -1;
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Accepts lower-case names only, up to 253 characters, the longest DNS name in text form.
// "cdn.example.com" passes, while "CDN.example.com" and "cdn.example.com:443" do not, so neither a
// port nor user information can slip into a host.
bool is_host(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (!is_lower_or_digit(text.front()) || !is_lower_or_digit(text.back())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_lower_or_digit(c) || c == '-' || c == '.'; });
}

std::optional<std::string> static_base_host(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  const auto slash = text.find('/');
  // With no slash, find gives npos and substr then takes the whole rest as the host.
  const std::string_view host = text.substr(0, slash);
  if (!is_host(host)) return std::nullopt;
  if (slash != std::string_view::npos) {
    std::string_view rest = text.substr(slash + 1);
    for (;;) {
      const auto next = rest.find('/');
      if (!is_segment(rest.substr(0, next))) return std::nullopt;
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return std::string(host);
}

// Made with `openssl genpkey -algorithm ed25519` for development catalogs;
// each is the RFC 7638 thumbprint of the key's JWK.
const std::vector<std::string_view>& development_key_ids() {
  // Built on the first call and shared afterwards. The views point at literals and stay valid.
  static const std::vector<std::string_view> ids = {
      "PV2oKTytOFTh3LSaKEZl8RtQtyrec8M1b31gr-DfErc", "g5eyhJLEJPfI_SzDppwkI-BBibUBRcx6-L40lwY71Oo",
      "SSA-Eo8hM1IfxVCjzMJnbBbFbNGTuboUaeOB7ATF6As", "gB06dXVez2qx-nZPfILcFvILk3_YxLPGZxZQUbZyPnk",
      "4tjAn8If3zy3oOsgITGm6VJJQglWeLX8_VFaDYpFm98", "gmNCnrCA2bqgTbvqTGF0AyXAE2JhrHHE8l4ED_HuCZk",
      "z5LU5EifaSxTkU81Gxk6Vz8TEfyrp5QKKQbekXpab-A", "XcSjW9o2YgQRi0U8Qq7ML6ZBhKfaRcXOhO06jB4jQb8",
      "7X_Sey9a_w75zbBKJEIyY-r4OXvQztem32B3bBlfcMw", "akQjFwTheUvtNplUOWHkDEhyYLEx28ufA5gVutDicO4",
      "F-9rNf1BFAfRSUchpBTWTIvU4zHYSNweX8xw1M5bOT8",
  };
  return ids;
}

std::uint64_t MarketConfig::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Tests the raw count, not the seconds: half a second before the epoch truncates to 0 seconds
  // and would look like a valid time. A clock before the epoch reads as the latest possible time.
  if (since.count() < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

// Checks the document from the outside in and returns the code of the first check that fails.
// Nothing is kept from a refused document.
std::expected<MarketConfig, std::string> MarketConfig::load(std::string_view bytes, std::string_view brand,
                                                            std::string client_version) {
  const auto document = package::parse_strict(bytes, kConfigMaxDepth);
  if (!document) return refuse("config_invalid");
  const auto* object = document->as_object();
  // Exactly four members, together with the four lookups below, means that no unknown member can
  // be present.
  if (object == nullptr || object->size() != 4) return refuse("config_invalid");
  const auto* schema = package::find_member(*object, "schema_version");
  const auto* base = package::find_member(*object, "static_base");
  const auto* hosts = package::find_member(*object, "download_hosts");
  const auto* root = package::find_member(*object, "trust_root");
  if (schema == nullptr || base == nullptr || hosts == nullptr || root == nullptr)
    return refuse("config_invalid");
  if (schema->as_integer() == nullptr || *schema->as_integer() != 1) return refuse("config_invalid");

  const auto* base_text = base->as_string();
  if (base_text == nullptr) return refuse("static_base_invalid");
  const auto base_host = static_base_host(*base_text);
  if (!base_host) return refuse("static_base_invalid");

  const auto* host_list = hosts->as_array();
  if (host_list == nullptr) return refuse("download_hosts_invalid");
  std::vector<std::string> download_hosts;
  for (const auto& element : *host_list) {
    const auto* host = element.as_string();
    if (host == nullptr || !is_host(*host)) return refuse("download_hosts_invalid");
    // A repeated host is refused, not merged.
    if (std::find(download_hosts.begin(), download_hosts.end(), *host) != download_hosts.end())
      return refuse("download_hosts_invalid");
    download_hosts.push_back(*host);
  }
  // The list must hold one to eight hosts and must include the host of static_base. A base on
  // "cdn.example.com" with only "dl.example.com" listed is refused.
  if (download_hosts.empty() || download_hosts.size() > kMaxDownloadHosts ||
      std::find(download_hosts.begin(), download_hosts.end(), *base_host) == download_hosts.end())
    return refuse("download_hosts_invalid");

  // The trust root is an object inside the document, so it is written back to canonical JSON text
  // first. The text that is parsed here is the same text that the configuration keeps.
  auto root_text = package::to_jcs(*root);
  const auto trust_root = package::parse_trust_root(root_text);
  if (!trust_root) return refuse("trust_root_invalid");
  if (trust_root->brand != brand) return refuse("brand_mismatch");
  const auto& development = development_key_ids();
  // A single development key is enough to refuse the whole trust root, even beside other keys.
  for (const auto& key : trust_root->keys) {
    if (std::find(development.begin(), development.end(), key.kid) != development.end())
      return refuse("test_keys");
  }
  // The root text sits behind a shared pointer to const, so copies of the configuration share one
  // unchanging string.
  return MarketConfig{trust_root->brand, *base_text, std::move(download_hosts), std::move(client_version),
                      std::make_shared<const std::string>(std::move(root_text))};
}

std::expected<MarketConfig, std::string> MarketConfig::load_configured(std::optional<std::string> path,
                                                                       std::optional<std::string> brand,
                                                                       std::string client_version) {
  const bool has_path = path && !path->empty();
  const bool has_brand = brand && !brand->empty();
  // Having neither setting is the ordinary "off" case and returns before the warning below. An
  // empty string counts as not set.
  if (!has_path && !has_brand) return refuse("not_configured");
  // The lambda gives every later refusal one exit, so each is logged once with its code.
  const auto outcome = [&]() -> std::expected<MarketConfig, std::string> {
    if (!has_path || !has_brand) return refuse("incomplete_environment");
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
    // below then refuses it.
    UniqueFd file{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return refuse("file_unreadable");
    struct stat info {};
    // Asks the open descriptor rather than the path, so the file tested is the file read, even if
    // the path is replaced meanwhile.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return refuse("file_unreadable");
    // One byte more than the limit tells a full file from one that is too large: 65536 bytes leave
    // used at 65536, while anything longer stops at 65537 and is refused.
    std::string bytes(kConfigMaxBytes + 1, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
      const auto n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
      if (n < 0) {
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (errno == EINTR) continue;
        return refuse("file_unreadable");
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (used > kConfigMaxBytes) return refuse("file_too_large");
    bytes.resize(used);
    return load(bytes, *brand, std::move(client_version));
  }();
  if (!outcome) {
    common::log_event(*market_logger(), spdlog::level::warn,
                      "the marketplace is off: its configuration was not accepted",
                      {{"reason", outcome.error()}});
  }
  return outcome;
}

}  // namespace mirbex::assistant
