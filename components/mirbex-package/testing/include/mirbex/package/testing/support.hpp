#pragma once
// Helpers of the package tests: raw zip records with any field value (for
// hostile archives), Ed25519 keys and signatures made with OpenSSL, and
// running outside tools.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/package/catalog.hpp"
#include "mirbex/package/json.hpp"

namespace mirbex::package::testing {

// One entry of a hand-built archive; every field is written as given.
struct RawZipEntry {
  std::string name;
  std::string data;  // as stored (already compressed when method is 8)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;           // default: CRC-32 of `uncompressed`
  std::optional<std::uint32_t> compressed;    // default: data size
  std::optional<std::uint32_t> uncompressed;  // default: data size (or `plain` size)
  std::string plain;                          // uncompressed bytes for the default CRC when deflated
  std::uint32_t external_attributes = 0;
  std::optional<std::string> local_name;  // default: name
};

struct RawZipOptions {
  std::string comment;
  std::string junk_before_end;  // bytes between the central directory and the end record
  std::optional<std::uint16_t> total_entries;
};

std::string raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options = {});

// Raw DEFLATE of `bytes` at the given level.
std::string deflate_raw(std::string_view bytes, int level = 9);

// A stored entry of `content`.
RawZipEntry stored(std::string name, std::string content, std::uint32_t mode = 0100644u << 16);
// A deflated entry of `content`.
RawZipEntry deflated(std::string name, std::string content);

// An Ed25519 key pair from a 32-byte seed.
struct TestKey {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes

  static TestKey from_seed(std::string seed);
  static TestKey generate();
  std::string sign(std::string_view message) const;
  std::string x() const;  // base64url of the public key
  Json jwk() const;
  std::string kid() const;
};

// A compact JWS over `payload` in the accepted header form.
std::string make_jws(const TestKey& key, std::string_view type, std::string_view payload,
                     std::optional<std::string> kid = std::nullopt);

std::string b64url(std::string_view bytes);

// The bytes of a file, and writing a file.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// True when a command of that name is on PATH.
bool have_tool(std::string_view name);
// Runs a shell command line; its exit status.
int run_command(const std::string& command);
// Single-quotes a path for the shell.
std::string shell_quote(const std::string& text);

}  // namespace mirbex::package::testing
