#pragma once
// The field tables of records and tagged unions. Include this only in the .cpp
// that defines a record's table (and in .cpp files that read lists or other
// compound types of records directly).
//
//   // header, in the record's namespace:
//   struct ProviderWithModel {
//     std::string provider_id;
//     std::string model;
//     std::optional<std::string> use_model;
//   };
//   MIRBEX_RECORD_DECL(ProviderWithModel);
//
//   // .cpp, in the same namespace:
//   MIRBEX_RECORD(ProviderWithModel, MIRBEX_FIELD(provider_id), MIRBEX_FIELD(model),
//   MIRBEX_FIELD(use_model));
//
// A field is `field("key", &Record::member)` (or MIRBEX_FIELD(member) when
// the key is the member's name) with optional modifiers:
//   .alias("other")                          another key accepted on reading
//   .required() .optional() .default_value() .default_value(v) .default_none()
//   .always() .null_when_none() .omit_when_none() .omit_when_empty() .only_when_true()
//   .flatten()                               the member (a record) has no key of its own:
//                                            its fields stand among this record's fields,
//                                            are read from the same object and written in
//                                            its place (in the array form it takes one
//                                            element, like any other field)
// Without modifiers std::optional fields are optional and written as null when
// none, TriState fields are default none and left out when missing, and every
// other field is required and always written.
//
// Tagged unions are std::variant aliases of records:
//   using Transport = std::variant<Stdio, Http>;
//   MIRBEX_RECORD_DECL(Transport);                                   // header
//   MIRBEX_TAGGED_UNION(Transport, "type", {"stdio", "Stdio"}, {"http", "Http"});   // .cpp

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "mirbex/common/record.hpp"

namespace mirbex::common::record {

enum class ReadPresence : std::uint8_t { Auto, Required, Optional, Default, DefaultNone };
enum class WritePresence : std::uint8_t { Auto, Always, OmitWhenNone, OmitWhenEmpty, OnlyWhenTrue };

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsTriState = false;
template <class T>
inline constexpr bool kIsTriState<TriState<T>> = true;

template <class R, class M>
struct Field {
  using Record = R;
  using Type = M;

  M R::*member;
  std::string_view key;
  std::array<std::string_view, 4> aliases{};
  std::size_t alias_count = 0;
  ReadPresence read = ReadPresence::Auto;
  WritePresence write = WritePresence::Auto;
  bool flattened = false;
  std::optional<M> default_v;

  Field alias(std::string_view name) const {
    Field f = *this;
    if (f.alias_count < f.aliases.size()) f.aliases[f.alias_count++] = name;
    return f;
  }
  Field required() const { return with_read(ReadPresence::Required); }
  Field optional() const { return with_read(ReadPresence::Optional); }
  Field default_value() const { return with_read(ReadPresence::Default); }
  Field default_value(M value) const {
    Field f = with_read(ReadPresence::Default);
    f.default_v = std::move(value);
    return f;
  }
  Field default_none() const { return with_read(ReadPresence::DefaultNone); }
  Field always() const { return with_write(WritePresence::Always); }
  Field null_when_none() const { return with_write(WritePresence::Always); }
  Field omit_when_none() const { return with_write(WritePresence::OmitWhenNone); }
  Field omit_when_empty() const { return with_write(WritePresence::OmitWhenEmpty); }
  Field only_when_true() const { return with_write(WritePresence::OnlyWhenTrue); }
  Field flatten() const {
    Field f = *this;
    f.flattened = true;
    return f;
  }

  // The presence rules with Auto resolved from the member type.
  ReadPresence read_rule() const {
    if (read != ReadPresence::Auto) return read;
    if constexpr (kIsTriState<M>) return ReadPresence::DefaultNone;
    if constexpr (kIsOptional<M>) return ReadPresence::Optional;
    return ReadPresence::Required;
  }
  WritePresence write_rule() const {
    if (write != WritePresence::Auto) return write;
    if constexpr (kIsTriState<M>) return WritePresence::OmitWhenNone;
    return WritePresence::Always;
  }
  bool has_default() const {
    const auto rule = read_rule();
    return rule == ReadPresence::Default || rule == ReadPresence::DefaultNone;
  }

 private:
  Field with_read(ReadPresence p) const {
    Field f = *this;
    f.read = p;
    return f;
  }
  Field with_write(WritePresence p) const {
    Field f = *this;
    f.write = p;
    return f;
  }
};

namespace dsl {
template <class R, class M>
Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{member, key};
}
}  // namespace dsl

namespace detail {

// Out-of-line message builders.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string struct_with_elements(std::string_view struct_name, std::size_t count);
// Where `out` ends with a record's text `{...}` starting at `at`, puts the
// union's tag member first.
void insert_tag(std::string& out, std::size_t at, std::string_view tag_key, std::string_view tag);
// Moves the members of `from` into `into` when `from` is an object (a
// flattened field); anything else adds nothing. Out of line on purpose: GCC
// inlining it for non-object field types warns about a path never taken.
void merge_members(Json& into, Json&& from);

template <class R, class... F>
class Table {
 public:
  static constexpr std::size_t N = sizeof...(F);

  Table(std::string_view name, F... fields) : name_(name), fields_(std::move(fields)...) {
    expected_ = "struct " + std::string(name_);
    expected_len_ = struct_with_elements(expected_, N);
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                std::string k;
                json::write_string(k, f.key);
                k.push_back(':');
                keys_[i] = std::move(k);
                if (!f.flattened) {
                  names_.emplace_back(f.key, i);
                  for (std::size_t a = 0; a < f.alias_count; ++a) names_.emplace_back(f.aliases[a], i);
                }
                ++i;
              }(),
              ...);
        },
        fields_);
  }

  bool read(const Value& v, R& out, Reader& r) const {
    const std::string_view skip = std::exchange(r.skip_key, {});
    std::string variant = std::exchange(r.variant_name, {});
    switch (v.kind()) {
      case Kind::Object:
        return read_object(v, out, r, skip);
      case Kind::Array:
        return read_array(v, out, r, variant);
      case Kind::TooDeep:
        return r.recursion_limit(v);
      default:
        return r.invalid_type(v, variant.empty() ? expected_ : "struct variant " + variant);
    }
  }

  void write_text(std::string& out, const R& value) const {
    out.push_back('{');
    bool first = true;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { (write_field_text(out, f, value, keys_[i++], first), ...); }, fields_);
    out.push_back('}');
  }

  Json write_json(const R& value) const {
    Json obj = Json::object();
    std::apply([&](const auto&... f) { (write_field_json(obj, f, value), ...); }, fields_);
    return obj;
  }

 private:
  int find(std::string_view key) const {
    for (const auto& [name, index] : names_) {
      if (name == key) return static_cast<int>(index);
    }
    return -1;
  }

  std::string_view key_of(std::size_t index) const {
    std::string_view key;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? (key = f.key, 0) : 0), ...); }, fields_);
    return key;
  }

  bool read_index(std::size_t index, const Value& v, R& out, Reader& r) const {
    bool ok = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((i++ == index
                ? (ok = FieldCodec<typename std::decay_t<decltype(f)>::Type>::read(v, out.*(f.member), r), 0)
                : 0),
           ...);
        },
        fields_);
    return ok;
  }

  // Settles a field that the object or array did not give. False (with the
  // error set) when it had to be given.
  template <class Fd>
  static bool settle(const Fd& f, R& out) {
    using M = typename Fd::Type;
    switch (f.read_rule()) {
      case ReadPresence::Optional:
      case ReadPresence::DefaultNone:
        out.*(f.member) = M{};
        return true;
      case ReadPresence::Default:
        out.*(f.member) = f.default_v.has_value() ? *f.default_v : M{};
        return true;
      default:
        return false;
    }
  }

  bool read_object(const Value& v, R& out, Reader& r, std::string_view skip) const {
    std::array<bool, N> seen{};
    const bool ok = v.each_member([&](std::string_view key, const Value& item, std::size_t key_pos) {
      if (!skip.empty() && key == skip) return true;
      const int index = find(key);
      if (index < 0) return true;
      if (seen[index]) return r.fail(duplicate_field(key_of(index)), key_pos);
      seen[index] = true;
      return read_index(static_cast<std::size_t>(index), item, out, r);
    });
    if (!ok) return false;
    bool settled = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t index = i++;
                if (!settled || seen[index]) return;
                if (f.flattened) {
                  r.skip_key = skip;
                  settled = FieldCodec<typename std::decay_t<decltype(f)>::Type>::read(v, out.*(f.member), r);
                  return;
                }
                if (!settle(f, out)) settled = r.fail(missing_field(f.key), v.end_pos());
              }(),
              ...);
        },
        fields_);
    return settled;
  }

  bool read_array(const Value& v, R& out, Reader& r, const std::string& variant) const {
    const std::size_t n = v.size();
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t index = i++;
                if (!ok) return;
                if (index < n) {
                  ok = FieldCodec<typename std::decay_t<decltype(f)>::Type>::read(v.at(index),
                                                                                  out.*(f.member), r);
                } else if (!f.has_default() || !settle(f, out)) {
                  const std::string expected =
                      variant.empty() ? expected_len_ : struct_with_elements("struct variant " + variant, N);
                  ok = r.fail(invalid_length(n, expected), v.end_pos());
                }
              }(),
              ...);
        },
        fields_);
    if (ok && n > N) ok = r.fail(invalid_length(n, "fewer elements in array"), v.end_pos());
    return ok;
  }

  template <class Fd>
  static bool skipped(const Fd& f, const R& value) {
    using Codec = FieldCodec<typename Fd::Type>;
    const auto& m = value.*(f.member);
    switch (f.write_rule()) {
      case WritePresence::OmitWhenNone:
        return Codec::is_none(m);
      case WritePresence::OmitWhenEmpty:
        return Codec::is_empty(m);
      case WritePresence::OnlyWhenTrue:
        if constexpr (std::is_same_v<typename Fd::Type, bool>) {
          return !m;
        } else {
          return Codec::is_empty(m);
        }
      default:
        return false;
    }
  }

  template <class Fd>
  static void write_field_text(std::string& out, const Fd& f, const R& value, const std::string& key,
                               bool& first) {
    if (f.flattened) {
      // The member's own object, without its braces.
      std::string inner;
      FieldCodec<typename Fd::Type>::write_text(inner, value.*(f.member));
      if (inner.size() <= 2 || inner.front() != '{' || inner.back() != '}') return;
      if (!first) out.push_back(',');
      first = false;
      out.append(inner, 1, inner.size() - 2);
      return;
    }
    if (skipped(f, value)) return;
    if (!first) out.push_back(',');
    first = false;
    out.append(key);
    FieldCodec<typename Fd::Type>::write_text(out, value.*(f.member));
  }

  template <class Fd>
  static void write_field_json(Json& obj, const Fd& f, const R& value) {
    if (f.flattened) {
      merge_members(obj, FieldCodec<typename Fd::Type>::write_json(value.*(f.member)));
      return;
    }
    if (skipped(f, value)) return;
    obj[std::string(f.key)] = FieldCodec<typename Fd::Type>::write_json(value.*(f.member));
  }

  std::string_view name_;
  std::tuple<F...> fields_;
  std::string expected_;
  std::string expected_len_;
  std::array<std::string, N> keys_;
  std::vector<std::pair<std::string_view, std::size_t>> names_;
};

template <class R, class... F>
Table<R, F...> make_table(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Record, R> && ...), "every field must belong to the record");
  return Table<R, F...>(name, std::move(fields)...);
}

struct VariantName {
  std::string_view tag;   // the tag value
  std::string_view name;  // the variant's name in messages ("Stdio")
};

template <class U>
class UnionTable;

template <class... A>
class UnionTable<std::variant<A...>> {
 public:
  using U = std::variant<A...>;
  static constexpr std::size_t N = sizeof...(A);

  UnionTable(std::string_view name, std::string_view tag_key, std::array<VariantName, N> variants)
      : name_(name), tag_key_(tag_key), variants_(variants) {
    expected_ = "internally tagged enum " + std::string(name);
    for (std::size_t i = 0; i < N; ++i) tags_[i] = variants_[i].tag;
  }

  bool read(const Value& v, U& out, Reader& r) const {
    r.skip_key = {};
    r.variant_name.clear();
    switch (v.kind()) {
      case Kind::Object: {
        std::optional<Value> tag;
        bool ok = v.each_member([&](std::string_view key, const Value& item, std::size_t key_pos) {
          if (key != tag_key_) return true;
          if (tag.has_value()) return r.fail(duplicate_field(tag_key_), key_pos);
          tag.emplace(item);
          return true;
        });
        if (!ok) return false;
        if (!tag.has_value()) return r.fail(missing_field(tag_key_), v.end_pos());
        return read_variant(*tag, v, true, out, r);
      }
      case Kind::Array:
        if (v.size() == 0) return r.fail(missing_field(tag_key_), v.end_pos());
        return read_variant(v.at(0), v.tail(), false, out, r);
      case Kind::TooDeep:
        return r.recursion_limit(v);
      default:
        return r.invalid_type(v, expected_);
    }
  }

  void write_text(std::string& out, const U& value) const {
    const std::size_t at = out.size();
    std::visit([&](const auto& alt) { FieldCodec<std::decay_t<decltype(alt)>>::write_text(out, alt); },
               value);
    insert_tag(out, at, tag_key_, variants_[value.index()].tag);
  }

  Json write_json(const U& value) const {
    Json obj = std::visit(
        [](const auto& alt) { return FieldCodec<std::decay_t<decltype(alt)>>::write_json(alt); }, value);
    obj[std::string(tag_key_)] = std::string(variants_[value.index()].tag);
    return obj;
  }

 private:
  bool read_variant(const Value& tag, const Value& rest, bool object, U& out, Reader& r) const {
    if (tag.kind() != Kind::String) return r.invalid_type(tag, "variant identifier");
    const std::string_view text = tag.string();
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (tags_[i] == text) index = i;
    }
    if (index == N) return r.fail(unknown_variant(text, tags_.data(), N), tag.end_pos());
    return emplace_and_read(index, rest, object, out, r, std::index_sequence_for<A...>{});
  }

  template <std::size_t... I>
  bool emplace_and_read(std::size_t index, const Value& rest, bool object, U& out, Reader& r,
                        std::index_sequence<I...>) const {
    bool ok = false;
    ((index == I ? (ok = read_alternative<I>(rest, object, out, r), 0) : 0), ...);
    return ok;
  }

  template <std::size_t I>
  bool read_alternative(const Value& rest, bool object, U& out, Reader& r) const {
    using Alt = std::variant_alternative_t<I, U>;
    auto& alt = out.template emplace<I>();
    if (object) r.skip_key = tag_key_;
    r.variant_name = std::string(name_) + "::" + std::string(variants_[I].name);
    const bool ok = FieldCodec<Alt>::read(rest, alt, r);
    r.skip_key = {};
    r.variant_name.clear();
    return ok;
  }

  std::string_view name_;
  std::string_view tag_key_;
  std::array<VariantName, N> variants_;
  std::array<std::string_view, N> tags_{};
  std::string expected_;
};

}  // namespace detail
}  // namespace mirbex::common::record

// Defines the entry points of record `T` from its field table (in T's
// namespace, in one .cpp). Within the field list `Self` names T. A record
// without fields gives no list.
#define MIRBEX_RECORD(T, ...)                                                           \
  namespace {                                                                           \
  const auto& mirbex_record_table(std::type_identity<T>) {                              \
    using namespace ::mirbex::common::record::dsl;                                      \
    using Self [[maybe_unused]] = T;                                                    \
    static const auto table =                                                           \
        ::mirbex::common::record::detail::make_table<T>(#T __VA_OPT__(, ) __VA_ARGS__); \
    return table;                                                                       \
  }                                                                                     \
  }                                                                                     \
  bool mirbex_record_read(const ::mirbex::common::record::detail::Value& v, T& out,     \
                          ::mirbex::common::record::detail::Reader& r) {                \
    return mirbex_record_table(std::type_identity<T>{}).read(v, out, r);                \
  }                                                                                     \
  void mirbex_record_write_text(std::string& out, const T& value) {                     \
    mirbex_record_table(std::type_identity<T>{}).write_text(out, value);                \
  }                                                                                     \
  ::mirbex::Json mirbex_record_write_json(const T& value) {                             \
    return mirbex_record_table(std::type_identity<T>{}).write_json(value);              \
  }                                                                                     \
  static_assert(true)

// A field whose key is the member's name.
#define MIRBEX_FIELD(member) field(#member, &Self::member)

// Defines the entry points of the tagged union `U` (a std::variant of
// records): its tag key and, per alternative in order, {tag value, variant
// name used in messages}.
#define MIRBEX_TAGGED_UNION(U, TAG_KEY, ...)                                                               \
  namespace {                                                                                              \
  const auto& mirbex_record_table(std::type_identity<U>) {                                                 \
    static const ::mirbex::common::record::detail::UnionTable<U> table(                                    \
        #U, TAG_KEY,                                                                                       \
        std::array<::mirbex::common::record::detail::VariantName, std::variant_size_v<U>>{{__VA_ARGS__}}); \
    return table;                                                                                          \
  }                                                                                                        \
  }                                                                                                        \
  bool mirbex_record_read(const ::mirbex::common::record::detail::Value& v, U& out,                        \
                          ::mirbex::common::record::detail::Reader& r) {                                   \
    return mirbex_record_table(std::type_identity<U>{}).read(v, out, r);                                   \
  }                                                                                                        \
  void mirbex_record_write_text(std::string& out, const U& value) {                                        \
    mirbex_record_table(std::type_identity<U>{}).write_text(out, value);                                   \
  }                                                                                                        \
  ::mirbex::Json mirbex_record_write_json(const U& value) {                                                \
    return mirbex_record_table(std::type_identity<U>{}).write_json(value);                                 \
  }                                                                                                        \
  static_assert(true)
