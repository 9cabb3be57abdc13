/*
 * Reads a JSON object by member name, or an array by position, into fields declared beforehand.
 * The declaring calls return the reader so they can be chained, and they must come before the
 * read, which walks the field list they built. Each matched value goes to its field's convert
 * function, and the first failure ends the read without undoing conversions already run.
 */
#include "lw/wire/record.hpp"

#include <cassert>

namespace lw::wire {

RecordReader::RecordReader(std::string_view name) : name_(name) {}

// The order of these calls matters: it is the element order of the array form and the order in
// which missing fields are looked for.
RecordReader& RecordReader::add(std::string_view name, Presence presence,
                                std::function<ReadResult<void>(const Value&)> convert) {
  fields_.push_back(Field{name, presence, std::move(convert)});
  return *this;
}

RecordReader& RecordReader::array_form(std::size_t min_elements) {
  array_allowed_ = true;
  array_min_ = min_elements;
  return *this;
}

RecordReader& RecordReader::object_only() {
  array_allowed_ = false;
  return *this;
}

// Only the address is kept, so `out` must outlive the read. Members are appended to it without
// clearing it first.
RecordReader& RecordReader::set_aside(std::vector<const Member*>& out) {
  set_aside_ = &out;
  return *this;
}

RecordReader& RecordReader::envelope(ControlEnvelope& envelope) {
  envelope_ = &envelope;
  return *this;
}

ReadResult<void> RecordReader::read(const Value& v) {
  if (v.is_object()) {
    std::vector<const Member*> members;
    members.reserve(v.as_object().size());
    // The pointers refer to members inside `v`, so those set aside stay usable after this local
    // vector is gone, as long as `v` is neither changed nor destroyed.
    for (const Member& m : v.as_object()) members.push_back(&m);
    return read_members(std::span<const Member* const>(members), v.position());
  }
  if (v.is_array() && array_allowed_) return read_array(v);
  return std::unexpected(invalid_type(v, "struct " + name_));
}

ReadResult<void> RecordReader::read_members(std::span<const Member> members, Position where) {
  std::vector<const Member*> pointers;
  pointers.reserve(members.size());
  for (const Member& m : members) pointers.push_back(&m);
  return read_members(std::span<const Member* const>(pointers), where);
}

ReadResult<void> RecordReader::read_members(std::span<const Member* const> members,
                                            Position where) {
  std::vector<bool> seen(fields_.size(), false);
  std::vector<const Member*> local_aside;
  std::vector<const Member*>& aside = set_aside_ ? *set_aside_ : local_aside;
  for (const Member* m : members) {
    // The field count serves as the "not found" index.
    std::size_t index = fields_.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == m->name) {
        index = i;
        break;
      }
    }
    if (index == fields_.size()) {
      // An undeclared member is ignored unless someone wants it: the caller's list or the
      // envelope.
      if (set_aside_ || envelope_) aside.push_back(m);
      continue;
    }
    // A repeated field fails before its second value is converted. Repeats of undeclared names are
    // not checked here.
    if (seen[index]) return std::unexpected(located(duplicate_field(m->name), m->value.position()));
    seen[index] = true;
    auto converted = fields_[index].convert(m->value);
    if (!converted) return converted;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::required) {
      return std::unexpected(located(missing_field(fields_[i].name), where));
    }
  }
  // The envelope is read from the members that matched no field, so this has to wait until the
  // loop has gathered them. They also remain in the caller's list if there is one.
  if (envelope_) {
    auto env = read_control_envelope(aside);
    if (!env) return std::unexpected(std::move(env.error()));
    *envelope_ = std::move(*env);
  }
  return {};
}

ReadResult<void> RecordReader::read_array(const Value& v) {
  const Array& elements = v.as_array();
  // Without a set minimum the length must match exactly. With three fields and a minimum of 2,
  // arrays of two or three elements pass.
  const std::size_t min = array_min_.value_or(fields_.size());
  const std::string expected =
      "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements";
  if (elements.size() < min || elements.size() > fields_.size()) {
    return std::unexpected(invalid_length(elements.size(), expected, v.position()));
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto converted = fields_[i].convert(elements[i]);
    if (!converted) return converted;
  }
  // Left-out trailing fields get no convert call.
  for (std::size_t i = elements.size(); i < fields_.size(); ++i) {
    // A field the array may leave out must not be required.
    if (fields_[i].presence == Presence::required) {
      return std::unexpected(located(missing_field(fields_[i].name), v.position()));
    }
  }
  return {};
}

ReadResult<ControlEnvelope> read_control_envelope(std::span<const Member* const> set_aside) {
  ControlEnvelope envelope;
  // This inner reader has no envelope of its own, so the call from read_members goes one level
  // deep. Members other than these two are ignored.
  auto done = RecordReader("ControlEnvelope")
                  .required("schema", envelope.schema)
                  .required("display_id", envelope.display_id)
                  .read_members(set_aside);
  if (!done) return std::unexpected(std::move(done.error()));
  return envelope;
}

ReadResult<ControlEnvelope> read_control_envelope(std::span<const Member> set_aside) {
  std::vector<const Member*> pointers;
  pointers.reserve(set_aside.size());
  for (const Member& m : set_aside) pointers.push_back(&m);
  return read_control_envelope(std::span<const Member* const>(pointers));
}

}  // namespace lw::wire
