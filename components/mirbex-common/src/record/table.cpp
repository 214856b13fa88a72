// The reader and writers of records over their field entries: the one copy of
// the code that every record table runs.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::common::record::detail {

namespace {

// Which fields an object gave; no allocation for records of up to 64 fields.
class SeenFields {
 public:
  // Up to 64 fields are tracked in bits_ and more_ stays empty; from 65 on, more_ holds one flag
  // per field. Whether more_ is empty is what picks the store in test and set, so it must not be
  // resized later.
  explicit SeenFields(std::size_t n) {
    if (n > 64) more_.assign(n, false);
  }
  // The index must be below the n given at construction: in the bits_ case that keeps the shift
  // under 64, where a wider one would be undefined.
  bool test(std::size_t i) const { return more_.empty() ? ((bits_ >> i) & 1U) != 0 : more_[i]; }
  void set(std::size_t i) {
    if (more_.empty()) {
      bits_ |= std::uint64_t{1} << i;
    } else {
      more_[i] = true;
    }
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

// f.offset counts bytes, so record must point at the start of the struct that the entry describes.
void* member_at(char* record, const FieldEntry& f) { return record + f.offset; }
const void* member_at(const char* record, const FieldEntry& f) { return record + f.offset; }

// Settles a field that the object or array did not give. False when it had
// to be given.
bool settle(const FieldEntry& f, char* out) {
  switch (f.read) {
    case ReadPresence::Optional:
    case ReadPresence::DefaultNone:
      f.ops->reset(member_at(out, f));
      return true;
    case ReadPresence::Default:
      // A null default_v means that no value is stored for the default, and the field is reset
      // through its own operations instead.
      if (f.default_v != nullptr) {
        f.assign_default(member_at(out, f), f.default_v);
      } else {
        f.ops->reset(member_at(out, f));
      }
      return true;
    default:
      return false;
  }
}

// Keeps the key that a field with a spelling member was read under.
void set_spelling(const FieldEntry& f, char* out, std::string_view key) {
  // A negative spelling_at marks a field without a spelling member, and nothing is written then.
  if (f.spelling_at >= 0) static_cast<Spelling*>(static_cast<void*>(out + f.spelling_at))->key = key;
}

// Reads field `f` of a record, under its own bounds when the read is of
// outside input.
bool read_field(const FieldEntry& f, const Value& item, char* out, Reader& r) {
  if (!r.bounded) return f.ops->read(item, member_at(out, f), r);
  // The field's bounds hold just for this read. The result is kept in ok so that the outer bounds
  // come back on failure as well as on success.
  const Bounds outer = std::exchange(r.bounds, f.bounds);
  const bool ok = f.ops->read(item, member_at(out, f), r);
  r.bounds = outer;
  return ok;
}

// Optional is left out on purpose of the rule: an absent Optional field settles in an object, but
// an array that stops before it is an error.
bool has_default(const FieldEntry& f) {
  return f.read == ReadPresence::Default || f.read == ReadPresence::DefaultNone;
}

// True when the write rules leave the field out.
bool skipped(const FieldEntry& f, const char* value) {
  const void* m = member_at(value, f);
  switch (f.write) {
    case WritePresence::OmitWhenNone:
      return f.ops->is_none(m);
    case WritePresence::OmitWhenEmpty:
      return f.ops->is_empty(m);
    case WritePresence::OnlyWhenTrue:
      return f.ops->is_false(m);
    default:
      return false;
  }
}

}  // namespace

// The entries are copied, and with them the default_v pointers, which the destructor frees; the
// table thus owns the defaults.
RecordTable::RecordTable(std::string_view name, const FieldEntry* fields, std::size_t count)
    : name_(name), fields_(fields, fields + count) {
  expected_ = "struct " + std::string(name_);
  expected_len_ = struct_with_elements(expected_, fields_.size());
  keys_.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // keys_ gets an entry for flattened fields too, so that it shares its index with fields_. A
    // field id is stored as "id": with quotes and colon, ready for write_text to append.
    const FieldEntry& f = fields_[i];
    std::string k;
    json::write_string(k, f.key);
    k.push_back(':');
    keys_.push_back(std::move(k));
    // A flattened field has no key of its own in the object, so find must not return it. Aliases
    // carry the index of their field, which makes a key and its alias count as the same field.
    if (!f.flattened) {
      names_.emplace_back(f.key, i);
      for (std::size_t a = 0; a < f.alias_count; ++a) names_.emplace_back(f.aliases[a], i);
    }
  }
}

RecordTable::~RecordTable() {
  for (const FieldEntry& f : fields_) {
    if (f.default_v != nullptr) f.free_default(f.default_v);
  }
}

const std::pair<std::string_view, std::size_t>* RecordTable::find(std::string_view key) const {
  // The first match wins. The result points into names_, so it lives as long as the table.
  for (const auto& name : names_) {
    if (name.first == key) return &name;
  }
  return nullptr;
}

bool RecordTable::read(const Value& v, void* out, Reader& r) const {
  // Both values are taken out of the reader and cleared at once, so that they apply to this record
  // and don't leak into the reads of its fields.
  const std::string_view skip = std::exchange(r.skip_key, {});
  std::string variant = std::exchange(r.variant_name, {});
  switch (v.kind()) {
    case Kind::Object:
      return read_object(v, static_cast<char*>(out), r, skip);
    case Kind::Array:
      return read_array(v, static_cast<char*>(out), r, variant);
    case Kind::TooDeep:
      return r.recursion_limit(v);
    default:
      return r.invalid_type(v, variant.empty() ? expected_ : "struct variant " + variant);
  }
}

bool RecordTable::read_object(const Value& v, char* out, Reader& r, std::string_view skip) const {
  SeenFields seen(fields_.size());
  const bool ok = v.each_member([&](std::string_view key, const Value& item, std::size_t key_pos) {
    if (!skip.empty() && key == skip) return true;
    const auto* found = find(key);
    // A key that no field claims is ignored, not an error.
    if (found == nullptr) return true;
    // Errors of the value name the field as the object spelled it (the
    // table's copy of that key); a field given twice, under either key, is
    // told by its own.
    const auto [spelled, index] = *found;
    const FieldEntry& f = fields_[index];
    // The field is marked before its value is read, so {"a":1,"a":2} fails at the second key's
    // position. failed_in on the right runs only when the left side gave false.
    if (seen.test(index)) return r.fail(duplicate_field(f.key), key_pos) || r.failed_in(f.key);
    seen.set(index);
    set_spelling(f, out, spelled);
    return read_field(f, item, out, r) || r.failed_in(spelled);
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen.test(i)) continue;
    const FieldEntry& f = fields_[i];
    // Flattened fields are never marked as seen, so each is read here from the whole object v. The
    // skip key is set again for each one, since a record's read clears it.
    if (f.flattened) {
      r.skip_key = skip;
      if (!f.ops->read(v, member_at(out, f), r)) return false;
      continue;
    }
    set_spelling(f, out, f.key);
    // A missing field is reported at the end of the object, the first place where its absence is
    // certain.
    if (!settle(f, out)) return r.fail(missing_field(f.key), v.end_pos()) || r.failed_in(f.key);
  }
  return true;
}

bool RecordTable::read_array(const Value& v, char* out, Reader& r, const std::string& variant) const {
  const std::size_t n = v.size();
  const std::size_t count = fields_.size();
  // Elements match fields by position, in table order, and a flattened field takes up one position
  // like the rest.
  for (std::size_t i = 0; i < count; ++i) {
    const FieldEntry& f = fields_[i];
    set_spelling(f, out, f.key);
    if (i < n) {
      if (!read_field(f, v.at(i), out, r)) return false;
    } else if (!has_default(f) || !settle(f, out)) {
      const std::string expected =
          variant.empty() ? expected_len_ : struct_with_elements("struct variant " + variant, count);
      return r.fail(invalid_length(n, expected), v.end_pos());
    }
  }
  // Surplus elements are checked last: with 3 fields and 4 elements, all three fields are read
  // first, and an error in one of them is the one reported.
  if (n > count) return r.fail(invalid_length(n, "fewer elements in array"), v.end_pos());
  return true;
}

void RecordTable::write_text(std::string& out, const void* value) const {
  const auto* record = static_cast<const char*>(value);
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldEntry& f = fields_[i];
    if (f.flattened) {
      // The member's own object, without its braces.
      std::string inner;
      f.ops->write_text(inner, member_at(record, f));
      // An empty object, or text that isn't an object, adds nothing, and skipping it before the
      // comma is written avoids a stray one. For {"a":1}, 7 characters long, the 5 from index 1
      // are appended.
      if (inner.size() <= 2 || inner.front() != '{' || inner.back() != '}') continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(inner, 1, inner.size() - 2);
      continue;
    }
    if (skipped(f, record)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(keys_[i]);
    f.ops->write_text(out, member_at(record, f));
  }
  out.push_back('}');
}

Json RecordTable::sample(Sampler& s) const {
  Json obj = Json::object();
  for (const FieldEntry& f : fields_) {
    if (f.flattened) {
      merge_members(obj, f.ops->sample(s));
      continue;
    }
    // Pointer, field and bounds are saved because the sampler is shared by all fields; each must
    // start from the parent's state, not from its sibling's.
    const std::string pointer = s.pointer;
    const std::string field = s.field;
    const Bounds bounds = std::exchange(s.bounds, f.bounds);
    for (const char c : f.key) {
      // JSON Pointer reserves ~ and /, so they are escaped inside a key.
      if (c == '~') {
        s.pointer += "~0";
      } else if (c == '/') {
        s.pointer += "~1";
      } else {
        s.pointer.push_back(c);
      }
    }
    // The separator goes in at the old length, after the escaping: with pointer /a and key b/c,
    // the loop gives /ab~1c and this turns it into /a/b~1c.
    s.pointer.insert(pointer.size(), "/");
    s.field = field.empty() ? std::string(f.key) : field + "." + std::string(f.key);
    obj[std::string(f.key)] = f.ops->sample(s);
    s.pointer = pointer;
    s.field = field;
    s.bounds = bounds;
  }
  return obj;
}

Json RecordTable::write_json(const void* value) const {
  const auto* record = static_cast<const char*>(value);
  Json obj = Json::object();
  for (const FieldEntry& f : fields_) {
    if (f.flattened) {
      merge_members(obj, f.ops->write_json(member_at(record, f)));
      continue;
    }
    // The same omission test as in write_text keeps both outputs to the same fields. Flattened
    // members are handled before it, so their write rule isn't consulted.
    if (skipped(f, record)) continue;
    obj[std::string(f.key)] = f.ops->write_json(member_at(record, f));
  }
  return obj;
}

}  // namespace mirbex::common::record::detail
