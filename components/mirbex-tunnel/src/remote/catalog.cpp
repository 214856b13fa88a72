#include "mirbex/tunnel/remote/catalog.hpp"

#include <arpa/inet.h>

#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/tunnel/remote/limits.hpp"

namespace mirbex::tunnel::remote::catalog {

MIRBEX_RECORD_DECL(Model);
MIRBEX_RECORD(Model, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(provider_name).omit_when_none());
MIRBEX_RECORD_DECL(Assistant);
MIRBEX_RECORD(Assistant, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(summary).omit_when_none());
MIRBEX_RECORD_DECL(Workspace);
MIRBEX_RECORD(Workspace, MIRBEX_FIELD(id), MIRBEX_FIELD(name), MIRBEX_FIELD(path_display));

namespace catalog_records {
namespace {

struct FileEntryWire {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_at;
  std::string name;
  std::string kind;
};
MIRBEX_RECORD_DECL(FileEntryWire);
MIRBEX_RECORD(FileEntryWire, MIRBEX_FIELD(size).omit_when_none(), MIRBEX_FIELD(modified_at).omit_when_none(),
              MIRBEX_FIELD(name), MIRBEX_FIELD(kind));

std::string_view kind_word(FileKind kind) {
  switch (kind) {
    case FileKind::File:
      return "file";
    case FileKind::Dir:
      return "dir";
    case FileKind::Other:
      break;
  }
  return "other";
}

std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

bool all_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool host_char(char32_t c) {
  if (c == U'-' || c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  if (common::unicode::has_binary_property(c, UCHAR_ALPHABETIC)) return true;
  return (common::unicode::category_mask(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

}  // namespace
}  // namespace catalog_records

Model Model::make(std::string_view id, std::string_view name, std::optional<std::string_view> provider) {
  Model m;
  m.id = limits::clean(id);
  m.name = limits::truncate_chars(limits::one_line(name), kNameChars);
  if (provider) {
    const std::string flattened = limits::one_line(common::trim_white_space(*provider));
    if (!looks_like_address(flattened)) {
      std::string kept = limits::truncate_chars(flattened, kNameChars);
      if (!kept.empty()) m.provider_name = std::move(kept);
    }
  }
  return m;
}

Json Model::to_json() const { return common::record::write_json(*this); }

Assistant Assistant::make(std::string_view id, std::string_view name,
                          std::optional<std::string_view> summary) {
  Assistant a;
  a.id = limits::clean(id);
  a.name = limits::truncate_chars(limits::one_line(name), kNameChars);
  if (summary) {
    const std::string_view first = summary->substr(0, summary->find_first_of("\r\n"));
    std::string kept = limits::truncate_chars(common::trim_white_space(first), kSummaryChars);
    if (!kept.empty()) a.summary = std::move(kept);
  }
  return a;
}

Json Assistant::to_json() const { return common::record::write_json(*this); }

Workspace Workspace::make(std::string_view id, std::string_view name, std::string_view path_display) {
  return Workspace{limits::clean(id), limits::truncate_chars(name, kNameChars),
                   limits::truncate_chars_start(path_display, kPathDisplayChars)};
}

Json Workspace::to_json() const { return common::record::write_json(*this); }

Json FileEntry::to_json() const {
  return common::record::write_json(
      catalog_records::FileEntryWire{size, modified_at, name, std::string(catalog_records::kind_word(kind))});
}

bool is_ip(std::string_view text) {
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  text = text.substr(0, text.find('%'));
  const std::string bare(text);
  if (bare.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 || ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

bool is_host(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return false;
    if (!common::text::is_valid_utf8(label)) return false;
    for (const char32_t c : common::text::utf8_code_points(label)) {
      if (!catalog_records::host_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool looks_like_address(std::string_view label) {
  const std::string test = catalog_records::trimmed(limits::clean(label));
  if (test.find_first_of("/@") != std::string::npos) return true;
  if (is_ip(test)) return true;
  if (const auto colon = test.rfind(':'); colon != std::string::npos) {
    if (catalog_records::all_ascii_digits(std::string_view(test).substr(colon + 1))) {
      const std::string_view before = std::string_view(test).substr(0, colon);
      return is_ip(before) || is_host(before);
    }
  }
  return is_host(test) && test.find('.') != std::string::npos;
}

}  // namespace mirbex::tunnel::remote::catalog
