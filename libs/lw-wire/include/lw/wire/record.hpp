#pragma once
// RecordReader: reads one record (a JSON object, or an array of its fields in
// order) by the strict rules, with the exact error texts.
//
// Declare the fields in the record's declaration order, each bound to where
// its value goes, then read:
//
//   ReadResult<SequenceRef> read_sequence_ref(const Value& v) {
//     SequenceRef ref;
//     auto done = RecordReader("SequenceRef")
//                     .required("playlist_name", ref.playlist_name)
//                     .required("playlist_revision", ref.playlist_revision)
//                     .required("index", ref.index)
//                     .read(v);
//     if (!done) return std::unexpected(done.error());
//     return ref;
//   }
//
// Field kinds:
//   required(name, T&)               absent: missing field; null: refused by T's rule
//   optional(name, std::optional<T>&) absent or null: none
//   defaulted(name, T&)              absent: T keeps the value it had; null: refused
// Each takes an optional reader (callable `(const Value&) -> ReadResult<T>`);
// without one DefaultReader<T> is used (text, u32, u64, i64, f64, bool, list of
// texts, Value). Enumerations and nested records pass their reader:
//   .required("enact", d.enact, enum_reader<EnactMode>(kEnactModeWords))
//   .optional("boundary", d.boundary, read_hold_boundary)
//
// Object form, in the order the checks happen:
//   1. members are taken in written order; a name equal (bytes) to a field:
//      - seen before: "duplicate field `name`";
//      - else its value is converted at once; a failure ends the read;
//   2. other names are ignored, however often they occur (or set aside, see
//      set_aside / envelope);
//   3. then the first required field that did not occur, in declaration
//      order: "missing field `name`";
//   4. with envelope(): read_control_envelope on the set-aside members.
// Array form (when allowed, see array_form): element i is field i (null gives
// none for an optional field). Fewer elements than the minimum, or more than
// the fields: "invalid length {n}, expected struct {Name} with {N} elements".
// Any other JSON kind: "invalid type: {found}, expected struct {Name}".
//
// Fields are written while reading; on failure the bound variables hold a
// partial record, which the caller discards. A RecordReader reads once.
//
// RecordWriter takes the same field calls and writes the record as a JSON
// object, so that one list of a record's fields serves both directions:
//
//   template <class Fields, class Ref>  // Ref: SequenceRef or const SequenceRef
//   Fields& sequence_ref_fields(Fields& f, Ref& ref) {
//     return f.required("playlist_name", ref.playlist_name)
//         .required("playlist_revision", ref.playlist_revision)
//         .required("index", ref.index);
//   }
//
// Readers passed to a field are ignored when writing. Values are written by
// their type: an enumeration by its word (wire_word), a nested record by its
// `write_json(Writer&, const T&)` (found through T's namespace), a map of
// texts to values as an object in key order, everything else as
// Writer::member writes it; an empty optional field is left out.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lw/wire/error.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/value.hpp"
#include "lw/wire/words.hpp"
#include "lw/wire/write.hpp"

namespace lw::wire {

// The two envelope members that every inbound control message carries beside
// its own members, in the same JSON object. Their values are not checked
// beyond their types.
struct ControlEnvelope {
  std::uint32_t schema = 0;   // required, u32
  std::string display_id;     // required, text
  friend bool operator==(const ControlEnvelope&, const ControlEnvelope&) = default;
};

// Reads `schema` and `display_id` from the members a record reader set aside
// (names with values, in written order): each converted by its rule, a second
// occurrence of either is "duplicate field", a missing `schema` is reported
// before a missing `display_id`; every other member is dropped silently, even
// when repeated.
ReadResult<ControlEnvelope> read_control_envelope(std::span<const Member* const> set_aside);
ReadResult<ControlEnvelope> read_control_envelope(std::span<const Member> set_aside);

class RecordReader {
 public:
  // `name` is the record's name as errors show it ("struct {name}").
  explicit RecordReader(std::string_view name);

  template <class T, class Reader = DefaultReader<T>>
  RecordReader& required(std::string_view name, T& target, Reader reader = {}) {
    return add(name, Presence::required, [&target, reader](const Value& v) -> ReadResult<void> {
      auto r = reader(v);
      if (!r) return std::unexpected(std::move(r.error()));
      target = std::move(*r);
      return {};
    });
  }

  template <class T, class Reader = DefaultReader<T>>
  RecordReader& optional(std::string_view name, std::optional<T>& target, Reader reader = {}) {
    target.reset();
    return add(name, Presence::optional, [&target, reader](const Value& v) -> ReadResult<void> {
      if (v.is_null()) {
        target.reset();
        return {};
      }
      auto r = reader(v);
      if (!r) return std::unexpected(std::move(r.error()));
      target = std::move(*r);
      return {};
    });
  }

  template <class T, class Reader = DefaultReader<T>>
  RecordReader& defaulted(std::string_view name, T& target, Reader reader = {}) {
    return add(name, Presence::defaulted, [&target, reader](const Value& v) -> ReadResult<void> {
      auto r = reader(v);
      if (!r) return std::unexpected(std::move(r.error()));
      target = std::move(*r);
      return {};
    });
  }

  // Allows the array form; arrays with fewer than `min_elements` elements are
  // refused (default: all fields). Missing trailing fields are then absent or
  // keep their default; a missing required one is still "missing field".
  // The array form is allowed by default with every field needed.
  RecordReader& array_form(std::size_t min_elements);
  // Refuses the array form like any other non-object ("invalid type:
  // sequence, expected struct {Name}"): the form of inbound messages.
  RecordReader& object_only();

  // Collects the members that name no field (object form), for a later
  // read_control_envelope. Pointers into the read value.
  RecordReader& set_aside(std::vector<const Member*>& out);
  // After the own fields, reads the envelope from the set-aside members into
  // `envelope` (steps 3 then 4 above).
  RecordReader& envelope(ControlEnvelope& envelope);

  // Reads a whole value: an object, or an array when allowed.
  ReadResult<void> read(const Value& v);
  // Reads members held aside by a caller (an inbound message without its
  // "type" tag), as the object form. `where` is used for errors that concern
  // the record as a whole (missing field); unknown by default.
  ReadResult<void> read_members(std::span<const Member> members, Position where = {});
  ReadResult<void> read_members(std::span<const Member* const> members, Position where = {});

 private:
  enum class Presence : std::uint8_t { required, optional, defaulted };
  struct Field {
    std::string_view name;
    Presence presence;
    std::function<ReadResult<void>(const Value&)> convert;
  };

  RecordReader& add(std::string_view name, Presence presence,
                    std::function<ReadResult<void>(const Value&)> convert);
  ReadResult<void> read_array(const Value& v);

  std::string name_;
  std::vector<Field> fields_;
  std::optional<std::size_t> array_min_;  // nullopt: all fields
  bool array_allowed_ = true;
  std::vector<const Member*>* set_aside_ = nullptr;
  ControlEnvelope* envelope_ = nullptr;
};


// Writes one record as a JSON object from the field list its reader uses.
class RecordWriter {
 public:
  // Begins the object; finish() (or the destructor) ends it.
  explicit RecordWriter(Writer& out) : out_(out) { out_.begin_object(); }
  ~RecordWriter() { finish(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  template <class T, class Reader = int>
  RecordWriter& required(std::string_view name, const T& value, Reader = {}) {
    out_.key(name);
    write_value(value);
    return *this;
  }
  template <class T, class Reader = int>
  RecordWriter& optional(std::string_view name, const std::optional<T>& value, Reader = {}) {
    if (value) required(name, *value);
    return *this;
  }
  template <class T, class Reader = int>
  RecordWriter& defaulted(std::string_view name, const T& value, Reader = {}) {
    return required(name, value);
  }
  // The reading side's form rules mean nothing when writing.
  RecordWriter& array_form(std::size_t) { return *this; }
  RecordWriter& object_only() { return *this; }

  void finish() {
    if (open_) out_.end_object();
    open_ = false;
  }

 private:
  template <class T> struct is_text_map : std::false_type {};
  template <class T, class C, class A> struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};

  template <class T> struct is_vector : std::false_type {};
  template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

  template <class T>
  void write_value(const T& value) {
    if constexpr (std::is_enum_v<T>) {
      out_.string(wire_word(value));
    } else if constexpr (std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view> ||
                         std::is_same_v<T, Value> || is_vector<T>::value) {
      out_.value_of(value);
    } else if constexpr (is_text_map<T>::value) {
      out_.begin_object();
      for (const auto& [key, element] : value) {
        out_.key(key);
        write_value(element);
      }
      out_.end_object();
    } else {
      write_json(out_, value);
    }
  }

  Writer& out_;
  bool open_ = true;
};

}  // namespace lw::wire
