#pragma once
// HTTP header fields in arrival order; names compare case-insensitively
// (ASCII), values are kept as sent. A field may occur several times.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirbex::http {

// ASCII case-insensitive equality of two header names.
bool iequals(std::string_view a, std::string_view b) noexcept;
// Tab or visible ASCII (space to "~") only: a header value a guard may
// compare.
bool is_header_text(std::string_view value) noexcept;
// The authority of an absolute-form request target ("http://host:port/x");
// none for an origin-form target ("/x").
std::optional<std::string_view> target_authority(std::string_view target);

// A text that lives as long as the program, for header names and values
// that are the same on every reply: a field made of one copies nothing.
// Declared as a constant with static storage:
//
//   constexpr FixedText kNosniff{"nosniff"};
//   response.headers.set(kContentTypeOptions, kNosniff);
//
// It is made at compile time, and one that holds a line break (which would
// end or split a reply's head) does not compile: a reply writes its fixed
// fields without looking at them again.
struct FixedText {
  consteval FixedText(std::string_view value) : text(value) {
    for (const char c : value) {
      if (c == '\r' || c == '\n') throw "a header text may not hold a line break";
    }
  }
  std::string_view text;
};

// A header field's name or value: a text of its own, or a FixedText it
// refers to.
class HeaderText {
 public:
  HeaderText() = default;
  HeaderText(std::string text) noexcept : own_(std::move(text)) {}
  HeaderText(std::string_view text) : own_(text) {}
  HeaderText(const char* text) : own_(text) {}
  HeaderText(const FixedText& text) noexcept : fixed_(&text) {}
  // (A temporary would be gone before the field is written.)
  HeaderText(const FixedText&&) = delete;

  std::string_view view() const noexcept { return fixed_ ? fixed_->text : std::string_view(own_); }
  // A FixedText: checked when the program was built.
  bool fixed() const noexcept { return fixed_ != nullptr; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  auto begin() const noexcept { return view().begin(); }
  auto end() const noexcept { return view().end(); }

  friend bool operator==(const HeaderText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const HeaderText& a, const HeaderText& b) noexcept { return a.view() == b.view(); }
  friend std::string operator+(const HeaderText& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::string operator+(std::string a, const HeaderText& b) {
    a += b.view();
    return a;
  }

 private:
  std::string own_;
  const FixedText* fixed_ = nullptr;
};

class Headers {
 public:
  using Field = std::pair<HeaderText, HeaderText>;

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Appends a field (keeps existing ones of the same name).
  void add(HeaderText name, HeaderText value);
  // Replaces every field of `name` by one field.
  void set(HeaderText name, HeaderText value);
  // Removes every field of `name`; returns how many were removed.
  std::size_t remove(std::string_view name);

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace mirbex::http
