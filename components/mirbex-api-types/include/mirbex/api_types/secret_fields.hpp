#pragma once
// Secrets inside records.
//
// A reply shows a secret through `Shown<T>`: the field cannot take a clear
// value by assignment; it is built by `Shown<T>::masked(value, mask)`, or by
// `Shown<T>::in_full(value)` for the replies that give callers allowed to see
// secrets the value itself. `show_secret` picks one of the two for a text.
//
// A request or setting holds a secret it received as `SecretText`: the value
// is taken with `reveal()`, and writing the record (an echo, a log line) shows
// only its mask.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/record.hpp"
#include "mirbex/common/secret_mask.hpp"

namespace mirbex::api_types {

// Whether the caller of a reply may see secrets in full; the caller kind of
// the authentication layer decides.
enum class SecretAudience : std::uint8_t { Masked, InFull };

template <class T>
class Shown {
 public:
  Shown() = default;

  // `mask(clear)`: the value with its secrets replaced by masks.
  template <class Mask>
  static Shown masked(const T& clear, Mask&& mask) {
    return Shown(std::forward<Mask>(mask)(clear));
  }
  // The value itself, for callers that may see secrets.
  static Shown in_full(T clear) { return Shown(std::move(clear)); }

  const T& value() const { return value_; }

  bool operator==(const Shown&) const = default;

 private:
  explicit Shown(T value) : value_(std::move(value)) {}

  T value_{};

  friend struct common::record::FieldCodec<Shown>;
};

using ShownText = Shown<std::string>;

// The text as `audience` may see it: its mask (common::mask_secret) or the
// text itself.
ShownText show_secret(std::string_view clear, SecretAudience audience);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string clear) : clear_(std::move(clear)) {}

  const std::string& reveal() const { return clear_; }
  bool empty() const { return clear_.empty(); }

  bool operator==(const SecretText&) const = default;

 private:
  std::string clear_;

  friend struct common::record::FieldCodec<SecretText>;
};

}  // namespace mirbex::api_types

// What a reply showed reads back as shown; written as it is.
template <class T>
struct mirbex::common::record::FieldCodec<mirbex::api_types::Shown<T>> {
  using S = mirbex::api_types::Shown<T>;
  static bool read(const detail::Value& v, S& out, detail::Reader& r) {
    return FieldCodec<T>::read(v, out.value_, r);
  }
  static void write_text(std::string& out, const S& value) { FieldCodec<T>::write_text(out, value.value_); }
  static Json write_json(const S& value) { return FieldCodec<T>::write_json(value.value_); }
  static bool is_none(const S& value) { return FieldCodec<T>::is_none(value.value_); }
  static bool is_empty(const S& value) { return FieldCodec<T>::is_empty(value.value_); }
  static Json sample(detail::Sampler& s) { return detail::sample_of<T>(s); }
};

// Read as a string; written as its mask.
template <>
struct mirbex::common::record::FieldCodec<mirbex::api_types::SecretText> {
  using S = mirbex::api_types::SecretText;
  static bool read(const detail::Value& v, S& out, detail::Reader& r) {
    return detail::read_string(v, out.clear_, r);
  }
  static void write_text(std::string& out, const S& value) {
    json::write_string(out, mask_secret(value.clear_));
  }
  static Json write_json(const S& value) { return Json(mask_secret(value.clear_)); }
  static bool is_none(const S&) { return false; }
  static bool is_empty(const S& value) { return value.clear_.empty(); }
  static Json sample(detail::Sampler& s) { return detail::sample_of<std::string>(s); }
};
