#pragma once
// The catalog entries a phone may choose from when it starts a session, and
// the entries of a workspace listing. Every display text is made safe for a
// small screen when the entry is made: NUL characters removed, line breaks
// flattened where a name must fit on one line, lengths capped in characters.
//
//   auto model = catalog::Model::make("gpt-x", "GPT X", "OpenAI");
//   auto json = model.to_json();   // {"id":"gpt-x","name":"GPT X","provider_name":"OpenAI"}
//
// A model's provider label is withheld when it looks like a network address
// (a dotted host name, an IP address, a host with a port, a URL or a
// user-and-host form): a phone must not learn where the desktop's models run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/common/json.hpp"

namespace mirbex::tunnel::remote::catalog {

inline constexpr std::size_t kNameChars = 80;
inline constexpr std::size_t kSummaryChars = 120;
inline constexpr std::size_t kPathDisplayChars = 1024;

struct Model {
  std::string id;                            // cleaned, never shortened
  std::string name;                          // one line, at most 80 characters
  std::optional<std::string> provider_name;  // at most 80 characters; none when withheld or empty

  static Model make(std::string_view id, std::string_view name, std::optional<std::string_view> provider);
  // {"id", "name", "provider_name" when present}.
  Json to_json() const;
};

struct Assistant {
  std::string id;
  std::string name;                    // one line, at most 80 characters
  std::optional<std::string> summary;  // its first line, trimmed, at most 120 characters

  static Assistant make(std::string_view id, std::string_view name, std::optional<std::string_view> summary);
  // {"id", "name", "summary" when present}.
  Json to_json() const;
};

struct Workspace {
  std::string id;
  std::string name;          // at most 80 characters
  std::string path_display;  // at most 1024 characters, keeping the end of a long path

  static Workspace make(std::string_view id, std::string_view name, std::string_view path_display);
  // {"id", "name", "path_display"}.
  Json to_json() const;
};

enum class FileKind : std::uint8_t { File = 0, Dir = 1, Other = 2 };

// One entry of a workspace listing.
struct FileEntry {
  std::optional<std::uint64_t> size;        // files only
  std::optional<std::int64_t> modified_at;  // files and folders, when known
  std::string name;
  FileKind kind = FileKind::Other;

  // {"kind": "file", "dir" or "other", "modified_at" when present, "name", "size" when present}.
  Json to_json() const;
};

// Whether a provider label reads as a network address (and is withheld).
bool looks_like_address(std::string_view label);
// An IPv4 address in dotted-decimal form or an IPv6 address in its text
// forms, brackets and a zone suffix allowed.
bool is_ip(std::string_view text);
// Dot-separated labels of letters, digits, "-" and "_" (one trailing dot
// allowed).
bool is_host(std::string_view text);

}  // namespace mirbex::tunnel::remote::catalog
