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
//   .spelling(&Record::member)               where a field read under more than one key
//                                            keeps the key the value stood under (a
//                                            Spelling member, record_spelling.hpp)
//   .required() .optional() .default_value() .default_value(v) .default_none()
//   .always() .null_when_none() .omit_when_none() .omit_when_empty() .only_when_true()
//   .max_bytes(n) .max_items(n) .allow_nul() the bounds a read of outside input holds the
//                                            field's value to, in place of the defaults
//                                            (record.hpp): its strings, and its lists and
//                                            objects (the fields of a record inside it
//                                            have their own)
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
#include <bit>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mirbex/common/record.hpp"
#include "mirbex/common/record_spelling.hpp"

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

// What a field says beside its member, as a table gives it (Field) and with
// its rules resolved as a table uses it (FieldEntry).
struct FieldRules {
  std::string_view key;
  std::array<std::string_view, 4> aliases{};
  std::size_t alias_count = 0;
  ReadPresence read = ReadPresence::Auto;
  WritePresence write = WritePresence::Auto;
  bool flattened = false;
  Bounds bounds = kDefaultBounds;  // when read as outside input
  // spelling(m): the offset of the Spelling member that takes the key read;
  // -1 for none.
  std::ptrdiff_t spelling_at = -1;
  // default_value(v): a copy of v, owned by the table made from the field,
  // with the functions that assign it to a member and free it.
  const void* default_v = nullptr;
  void (*assign_default)(void* member, const void* value) = nullptr;
  void (*free_default)(const void* value) = nullptr;
};

template <class R, class M>
struct Field : FieldRules {
  using Record = R;
  using Type = M;

  M R::*member = nullptr;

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
    f.default_v = new M(std::move(value));
    f.assign_default = [](void* member, const void* v) {
      *static_cast<M*>(member) = *static_cast<const M*>(v);
    };
    f.free_default = [](const void* v) { delete static_cast<const M*>(v); };
    return f;
  }
  Field default_none() const { return with_read(ReadPresence::DefaultNone); }
  Field spelling(Spelling R::*slot) const {
    static_assert(sizeof(slot) == sizeof(std::ptrdiff_t), "a data member pointer is an offset");
    Field f = *this;
    f.spelling_at = std::bit_cast<std::ptrdiff_t>(slot);
    return f;
  }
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
  Field max_bytes(std::size_t n) const {
    Field f = *this;
    f.bounds.text_bytes = n;
    return f;
  }
  Field max_items(std::size_t n) const {
    Field f = *this;
    f.bounds.items = n;
    return f;
  }
  Field allow_nul() const {
    Field f = *this;
    f.bounds.nul = true;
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
  Field<R, M> f;
  f.key = key;
  f.member = member;
  return f;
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
// flattened field); anything else adds nothing.
void merge_members(Json& into, Json&& from);

// What a record table needs of a member type, as plain functions over the
// member's address. There is one set per type, shared by every record with a
// member of that type, so a record's table compiles to a list of field
// entries instead of its own reading and writing code.
struct FieldOps {
  ReadFn read;
  void (*write_text)(std::string& out, const void* member);
  Json (*write_json)(const void* member);
  bool (*is_none)(const void* member);
  bool (*is_empty)(const void* member);
  bool (*is_false)(const void* member);  // what only_when_true() leaves out
  void (*reset)(void* member);           // the type's default value
  Json (*sample)(Sampler& s);            // record.hpp: sample_of
};

template <class M>
struct FieldOpsOf {
  using Codec = FieldCodec<M>;
  static void write_text(std::string& out, const void* m) {
    Codec::write_text(out, *static_cast<const M*>(m));
  }
  static Json write_json(const void* m) { return Codec::write_json(*static_cast<const M*>(m)); }
  static bool is_none(const void* m) { return Codec::is_none(*static_cast<const M*>(m)); }
  static bool is_empty(const void* m) { return Codec::is_empty(*static_cast<const M*>(m)); }
  static bool is_false(const void* m) {
    if constexpr (std::is_same_v<M, bool>) {
      return !*static_cast<const bool*>(m);
    } else {
      return Codec::is_empty(*static_cast<const M*>(m));
    }
  }
  static void reset(void* m) { *static_cast<M*>(m) = M{}; }

  static constexpr FieldOps ops{&read_erased<M>, &write_text, &write_json, &is_none,
                                &is_empty,       &is_false,   &reset,      &sample_of<M>};
};

// One field of a record table with its rules resolved (plain data: a table
// is built from an array of them without code of its own).
struct FieldEntry : FieldRules {
  std::ptrdiff_t offset = 0;  // of the member in the record
  const FieldOps* ops = nullptr;
};

// The byte offset of a data member. The C++ ABI of GCC and Clang (Itanium)
// represents a pointer to a data member as exactly that offset.
template <class R, class M>
std::ptrdiff_t member_offset(M R::*member) {
  static_assert(sizeof(member) == sizeof(std::ptrdiff_t), "a data member pointer is an offset");
  return std::bit_cast<std::ptrdiff_t>(member);
}

template <class R, class M>
FieldEntry entry_of(const Field<R, M>& f) {
  FieldEntry e;
  static_cast<FieldRules&>(e) = f;
  e.read = f.read_rule();
  e.write = f.write_rule();
  e.offset = member_offset(f.member);
  e.ops = &FieldOpsOf<M>::ops;
  return e;
}

// The reader and writers of one record over its field entries (record/table.cpp).
class RecordTable {
 public:
  // Takes the fields' default values.
  RecordTable(std::string_view name, const FieldEntry* fields, std::size_t count);
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;
  ~RecordTable();

  bool read(const Value& v, void* out, Reader& r) const;
  void write_text(std::string& out, const void* value) const;
  Json write_json(const void* value) const;
  Json sample(Sampler& s) const;

 private:
  // The key or alias `key` is, with its field; null when no field has it.
  const std::pair<std::string_view, std::size_t>* find(std::string_view key) const;
  bool read_object(const Value& v, char* out, Reader& r, std::string_view skip) const;
  bool read_array(const Value& v, char* out, Reader& r, const std::string& variant) const;

  std::string_view name_;
  std::vector<FieldEntry> fields_;
  std::vector<std::string> keys_;                                // each field's key as written: "\"key\":"
  std::vector<std::pair<std::string_view, std::size_t>> names_;  // keys and aliases read
  std::string expected_;
  std::string expected_len_;
};

template <class R, class... F>
RecordTable make_table(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Record, R> && ...), "every field must belong to the record");
  if constexpr (sizeof...(F) == 0) {
    return RecordTable(name, nullptr, 0);
  } else {
    const FieldEntry entries[] = {entry_of(fields)...};
    return RecordTable(name, entries, sizeof...(F));
  }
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

  // The first variant's sample, with its tag.
  Json sample(Sampler& s) const {
    Json obj = sample_of<std::variant_alternative_t<0, U>>(s);
    if (!obj.is_object()) obj = Json::object();
    obj[std::string(tag_key_)] = std::string(variants_[0].tag);
    return obj;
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
#define MIRBEX_RECORD(T, ...)                                                                          \
  namespace {                                                                                          \
  const auto& mirbex_record_table(std::type_identity<T>) {                                             \
    using namespace ::mirbex::common::record::dsl;                                                     \
    using Self [[maybe_unused]] = T;                                                                   \
    static const auto table =                                                                          \
        ::mirbex::common::record::detail::make_table<T>(#T __VA_OPT__(, ) __VA_ARGS__);                \
    return table;                                                                                      \
  }                                                                                                    \
  }                                                                                                    \
  bool mirbex_record_read(const ::mirbex::common::record::detail::Value& v, T& out,                    \
                          ::mirbex::common::record::detail::Reader& r) {                               \
    return mirbex_record_table(std::type_identity<T>{}).read(v, &out, r);                              \
  }                                                                                                    \
  void mirbex_record_write_text(std::string& out, const T& value) {                                    \
    mirbex_record_table(std::type_identity<T>{}).write_text(out, &value);                              \
  }                                                                                                    \
  ::mirbex::Json mirbex_record_write_json(const T& value) {                                            \
    return mirbex_record_table(std::type_identity<T>{}).write_json(&value);                            \
  }                                                                                                    \
  [[maybe_unused]] ::mirbex::Json mirbex_record_sample(std::type_identity<T>,                          \
                                                       ::mirbex::common::record::detail::Sampler& s) { \
    return mirbex_record_table(std::type_identity<T>{}).sample(s);                                     \
  }                                                                                                    \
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
  [[maybe_unused]] ::mirbex::Json mirbex_record_sample(std::type_identity<U>,                              \
                                                       ::mirbex::common::record::detail::Sampler& s) {     \
    return mirbex_record_table(std::type_identity<U>{}).sample(s);                                         \
  }                                                                                                        \
  static_assert(true)
