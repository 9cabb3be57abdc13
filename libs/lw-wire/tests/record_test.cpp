/*
 * Checks how a chained list of field declarations turns a JSON object or array into a struct, and
 * how such a list writes one out again. The reader functions fill a local struct through
 * RecordReader and hand back either the struct or an error, which table-driven tests compare with
 * an expected message or summary. The message-like half feeds leftover members to a
 * ControlEnvelope, while the stored half covers nested records, defaults and the array form. The
 * last test sends one field list through RecordWriter and then RecordReader and expects an equal
 * value. JSON text enters through parsed(), so a text that does not parse is reported there first.
 */
#include "lw/wire/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <span>
#include <vector>
#include <optional>
#include <string>

#include "lw/wire/parse.hpp"
#include "test_limits.hpp"

namespace lw::wire {
namespace {

// A parse failure is recorded with a non-fatal check, because the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then carries on with a null Value, so one
// bad literal in a table can show up as two failures: this one and the mismatch that follows.
Value parsed(std::string_view text) {
  auto v = parse(text, kTestLimits);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// A message-like record: own members, then the envelope from the rest.
struct UploadRequest {
  std::string media_id;
  // Empty both when the member is absent and when it is null, so a caller cannot tell these two
  // inputs apart.
  std::optional<std::string> source_content_hash;
  std::string upload_url;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::uint64_t> part_size_bytes;
  ControlEnvelope envelope;
};

// The struct is filled in place by reference and returned only if the whole chain succeeds.
// object_only() makes an array an error even when its elements would fit the declared fields, as
// in the ArrayFormRefused case.
ReadResult<UploadRequest> read_upload_request(const Value& v) {
  UploadRequest r;
  // The order of the declarations is visible in the errors: {"expires_at_ms":5} lacks both
  // media_id and upload_url, and media_id is reported because it is declared first. Reordering the
  // chain would change which message a caller gets. The envelope takes members not claimed here,
  // and its faults come after those of the record's own members.
  auto done = RecordReader("UploadRequest")
                  .required("media_id", r.media_id)
                  .optional("source_content_hash", r.source_content_hash)
                  .required("upload_url", r.upload_url)
                  .required("expires_at_ms", r.expires_at_ms)
                  .optional("part_size_bytes", r.part_size_bytes)
                  .object_only()
                  .envelope(r.envelope)
                  .read(v);
  // Some fields of r may already be set at this point; returning the error drops them, so callers
  // do not see a half-filled record.
  if (!done) return std::unexpected(done.error());
  return r;
}

struct MessageCase {
  const char* name;
  const char* json;
  const char* want_error;  // nullptr: accepted
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name when it
// shows the parameter, instead of a dump of the struct's pointers.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it ties the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P must share.
class MessageRecordTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageRecordTest, ReadsByTheMemberRules) {
  const MessageCase& c = GetParam();
  auto r = read_upload_request(parsed(c.json));
  if (c.want_error == nullptr) {
    // The streamed operand is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().text();
  } else {
    // Must be the fatal form: the next line calls error(), which is not valid on a result that
    // holds a value.
    ASSERT_FALSE(r.has_value());
    // Compares the bare message. text() would add the position, which would tie the table to the
    // column of every literal.
    EXPECT_EQ(r.error().message, c.want_error);
  }
}

// A macro rather than a constant, because the cases rely on the compiler joining adjacent string
// literals. It carries neither braces nor an outer comma: a case writes
// {"schema":1,"display_id":"d", before it and } after it to get a whole object.
#define OWN R"("media_id":"m","upload_url":"u","expires_at_ms":5)"
// Pins which fault wins when a text has several. Among the record's own members the earlier one in
// the text is reported: media_id as 1 and then as "m" gives the type error, while "m" and then "n"
// gives the duplicate. Missing own fields follow, and the envelope comes last, so schema "x" loses
// to expires_at_ms -5 although it is written first. Integers go by written form, so 1.0 and 1e0
// are refused for a u32. The names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Record, MessageRecordTest,
    ::testing::Values(
        MessageCase{"Complete", R"({"schema":1,"display_id":"d",)" OWN "}", nullptr},
        MessageCase{"MembersInAnyOrder",
                    R"({"expires_at_ms":5,"display_id":"d","upload_url":"u","schema":1,"media_id":"m"})",
                    nullptr},
        MessageCase{"SchemaMaxAccepted", R"({"schema":4294967295,"display_id":"d",)" OWN "}", nullptr},
        MessageCase{"SchemaZeroAndEmptyDisplayId", R"({"schema":0,"display_id":"",)" OWN "}", nullptr},
        MessageCase{"SchemaTooLarge", R"({"schema":4294967296,"display_id":"d",)" OWN "}",
                    "invalid value: integer `4294967296`, expected u32"},
        MessageCase{"SchemaNegative", R"({"schema":-1,"display_id":"d",)" OWN "}",
                    "invalid value: integer `-1`, expected u32"},
        MessageCase{"SchemaFraction", R"({"schema":1.0,"display_id":"d",)" OWN "}",
                    "invalid type: floating point `1.0`, expected u32"},
        MessageCase{"SchemaExponent", R"({"schema":1e0,"display_id":"d",)" OWN "}",
                    "invalid type: floating point `1.0`, expected u32"},
        MessageCase{"SchemaString", R"({"schema":"1","display_id":"d",)" OWN "}",
                    "invalid type: string \"1\", expected u32"},
        MessageCase{"SchemaMissing", R"({"display_id":"d",)" OWN "}", "missing field `schema`"},
        MessageCase{"DisplayIdMissing", R"({"schema":1,)" OWN "}", "missing field `display_id`"},
        MessageCase{"BothEnvelopeMembersMissingNamesSchema", "{" OWN "}", "missing field `schema`"},
        MessageCase{"SchemaTwice", R"({"schema":1,"schema":1,"display_id":"d",)" OWN "}",
                    "duplicate field `schema`"},
        MessageCase{"DisplayIdTwice", R"({"schema":1,"display_id":"d","display_id":"e",)" OWN "}",
                    "duplicate field `display_id`"},
        MessageCase{"KnownMemberTwice", R"({"schema":1,"display_id":"d",)" OWN R"(,"media_id":"m"})",
                    "duplicate field `media_id`"},
        MessageCase{"UnknownMemberTwiceIgnored",
                    R"({"schema":1,"x":[1,{"y":2}],"display_id":"d","x":null,)" OWN "}", nullptr},
        MessageCase{"OwnMissingFieldBeforeEnvelope", R"({"media_id":"m","expires_at_ms":5})",
                    "missing field `upload_url`"},
        MessageCase{"FirstMissingInDeclarationOrder", R"({"expires_at_ms":5})",
                    "missing field `media_id`"},
        MessageCase{"BadValueBeforeLaterDuplicate",
                    R"({"media_id":1,"media_id":"m","upload_url":"u","expires_at_ms":5})",
                    "invalid type: integer `1`, expected a string"},
        MessageCase{"DuplicateBeforeLaterBadValue",
                    R"({"media_id":"m","media_id":"n","expires_at_ms":"x","upload_url":"u"})",
                    "duplicate field `media_id`"},
        MessageCase{"OwnBadValueBeforeEnvelopeBadValue",
                    R"({"schema":"x","display_id":"d","media_id":"m","upload_url":"u","expires_at_ms":-5})",
                    "invalid value: integer `-5`, expected u64"},
        MessageCase{"RequiredNull", R"({"schema":1,"display_id":"d","media_id":null,"upload_url":"u","expires_at_ms":5})",
                    "invalid type: null, expected a string"},
        MessageCase{"RequiredU64Null", R"({"schema":1,"display_id":"d","media_id":"m","upload_url":"u","expires_at_ms":null})",
                    "invalid type: null, expected u64"},
        MessageCase{"OptionalNullIsNone",
                    R"({"schema":1,"display_id":"d","part_size_bytes":null,"source_content_hash":null,)" OWN "}",
                    nullptr},
        MessageCase{"OptionalDigitString",
                    R"({"schema":1,"display_id":"d","part_size_bytes":"5",)" OWN "}",
                    "invalid type: string \"5\", expected u64"},
        MessageCase{"MinusZeroMillis", R"({"schema":1,"display_id":"d","media_id":"m","upload_url":"u","expires_at_ms":-0})",
                    "invalid type: floating point `-0.0`, expected u64"},
        MessageCase{"ArrayFormRefused", R"(["m","h","u",5,null])",
                    "invalid type: sequence, expected struct UploadRequest"},
        MessageCase{"StringRefused", R"("m")", "invalid type: string \"m\", expected struct UploadRequest"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef OWN

// Puts the members in a different order from the declarations and gives both optionals a value.
// The expiry is the largest u64, 2^64 - 1, which a double cannot hold, so a detour through
// floating point would change it and fail the check.
TEST(Record, FillsEveryMemberAndTheEnvelope) {
  auto r = read_upload_request(parsed(
      R"({"display_id":"disp","schema":7,"media_id":"m1","source_content_hash":"h","upload_url":"https://x/u","expires_at_ms":18446744073709551615,"part_size_bytes":8388608})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->media_id, "m1");
  // Comparing an optional with a plain value is also a presence check, since an empty optional is
  // unequal to any value.
  EXPECT_EQ(r->source_content_hash, "h");
  EXPECT_EQ(r->upload_url, "https://x/u");
  EXPECT_EQ(r->expires_at_ms, 18446744073709551615u);
  EXPECT_EQ(r->part_size_bytes, 8388608u);
  EXPECT_EQ(r->envelope, (ControlEnvelope{7, "disp"}));
}

// Covers optional members left out of the text; the null spelling is covered by OptionalNullIsNone
// in the table above. The zero expiry shows that 0 counts as a given value and not as a missing
// one.
TEST(Record, AbsentOptionalsAreNone) {
  auto r = read_upload_request(parsed(R"({"schema":1,"display_id":"d","media_id":"m","upload_url":"u","expires_at_ms":0})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->source_content_hash.has_value());
  EXPECT_FALSE(r->part_size_bytes.has_value());
}

TEST(Record, HeldMembersAndSetAsideForTheEnvelope) {
  // A message reader removes the "type" tag and passes the other members on.
  Value v = parsed(R"({"schema":3,"type":"x","media_id":"m","display_id":"d","extra":1})");
  // Holds copies of the members, so v is left as it was and the tag is missing from this list
  // alone.
  std::vector<Member> held;
  for (const Member& m : v.as_object()) {
    if (m.name != "type") held.push_back(m);
  }
  std::string media_id;
  // Stores pointers instead of copies. held is therefore left unchanged and in scope until the
  // envelope has been read through them.
  std::vector<const Member*> aside;
  auto done = RecordReader("MediaReady").required("media_id", media_id).set_aside(aside).read_members(held);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(media_id, "m");
  // Fatal, because the lines below index into aside. Of the five parsed members "type" was
  // filtered out and media_id was claimed by the reader, which leaves three, in the order of the
  // text.
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_EQ(aside[0]->name, "schema");
  EXPECT_EQ(aside[1]->name, "display_id");
  EXPECT_EQ(aside[2]->name, "extra");
  // "extra" is still in the list here; the envelope reader skips names it does not know, so the
  // caller need not filter them out.
  auto envelope = read_control_envelope(aside);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, (ControlEnvelope{3, "d"}));
}

struct EnvelopeCase {
  const char* name;
  const char* members;  // a JSON object whose members are the set-aside ones
  const char* want;     // "schema/display_id" or the error message
};
// Serves the same purpose as the MessageCase overload: a failing case is shown by its name.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, ReadsSchemaAndDisplayId) {
  const EnvelopeCase& c = GetParam();
  Value v = parsed(c.members);
  // The span views the members without owning them, so the parsed document is kept in the local v
  // while they are read. This passes members directly, where the test above passes a list of
  // pointers.
  auto r = read_control_envelope(std::span<const Member>(v.as_object()));
  // Folds success and failure into one string so that a single comparison covers both. Schema 2
  // with display id "d" becomes "2/d", and schema 0 with an empty id becomes "0/", which shows
  // that an empty id is accepted.
  const std::string got = r ? std::to_string(r->schema) + "/" + r->display_id : r.error().message;
  EXPECT_EQ(got, c.want);
}

// Repeats are refused for the two envelope members but tolerated for others: "x" given twice still
// yields "0/". With both members absent, schema is the one reported. Null does not count as
// absent, so it gives a type error and not a missing field.
INSTANTIATE_TEST_SUITE_P(
    Record, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"Both", R"({"display_id":"d","schema":2})", "2/d"},
        EnvelopeCase{"OthersDroppedEvenTwice", R"({"x":1,"schema":0,"x":2,"display_id":""})", "0/"},
        EnvelopeCase{"NoneNamesSchema", R"({"x":1})", "missing field `schema`"},
        EnvelopeCase{"NoDisplayId", R"({"schema":1})", "missing field `display_id`"},
        EnvelopeCase{"NoSchema", R"({"display_id":"d"})", "missing field `schema`"},
        EnvelopeCase{"SchemaTwice", R"({"schema":1,"display_id":"d","schema":2})", "duplicate field `schema`"},
        EnvelopeCase{"DisplayIdNull", R"({"schema":1,"display_id":null})",
                     "invalid type: null, expected a string"},
        EnvelopeCase{"SchemaNull", R"({"schema":null,"display_id":"d"})", "invalid type: null, expected u32"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Record, MissingFieldCarriesTheRecordsPosition) {
  std::string a;
  auto done = RecordReader("R").required("a", a).read(parsed("\n  {}"));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "missing field `a` at line 2 column 3");
}

// A store-like record with nested records and both forms.
enum class Kind2 { playlist_end };
// Words stand in the order of the enumerators, with one entry for each; a new enumerator needs its
// word at the same place.
constexpr std::array<std::string_view, 1> kKindWords = {"playlist_end"};

struct Hold {
  // The empty braces give the value zero, which is playlist_end, so a fresh Hold has a defined
  // kind.
  Kind2 kind{};
  std::string playlist_name;
  std::uint64_t ttl_ms = 0;
};

// Has the shape that optional() expects of a custom reader, a Value in and a ReadResult out, which
// is how read_stored nests it.
ReadResult<Hold> read_hold(const Value& v) {
  Hold h;
  // With neither object_only() nor array_form(), the record is read from an object or from an
  // array of exactly three elements, taken in declaration order: ["playlist_end","p",3] gives name
  // "p" and ttl 3. Two or four elements are refused, so moving a line here changes the meaning of
  // the array form.
  auto done = RecordReader("HoldBoundary")
                  .required("kind", h.kind, enum_reader<Kind2>(kKindWords))
                  .required("playlist_name", h.playlist_name)
                  .required("ttl_ms", h.ttl_ms)
                  .read(v);
  if (!done) return std::unexpected(done.error());
  return h;
}

struct StoredRecord {
  std::string id;
  std::optional<Hold> hold;
  // An absent member reads as false, and an explicit null is an error; that is how a defaulted
  // member differs from an optional one.
  bool cancel_refused = false;
  std::int64_t accepted_at_lw_ms = 0;
  std::optional<std::string> detail;
};

ReadResult<StoredRecord> read_stored(const Value& v) {
  StoredRecord r;
  // array_form(2) lowers the shortest accepted array to two elements while the longest stays at
  // the five declared fields. ["a",null] leaves the last three at their defaults, ["a"] is too
  // short and six elements are too many. The two leading fields must therefore stay first, and the
  // position of every field counts.
  auto done = RecordReader("StoredRecord")
                  .required("id", r.id)
                  .optional("hold", r.hold, read_hold)
                  .defaulted("cancel_refused", r.cancel_refused)
                  .defaulted("accepted_at_lw_ms", r.accepted_at_lw_ms)
                  .optional("detail", r.detail)
                  .array_form(2)
                  .read(v);
  if (!done) return std::unexpected(done.error());
  return r;
}

struct StoreCase {
  const char* name;
  const char* json;
  const char* want;  // summary or error message
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// Flattens a result into one line so a table entry can state the whole outcome. A missing hold or
// detail prints as "-", and errors get the prefix "error: ". The hold's kind is not printed, so
// the cases check it through its errors.
std::string summary(const ReadResult<StoredRecord>& r) {
  if (!r) return "error: " + r.error().message;
  std::string s = r->id + " hold=" + (r->hold ? r->hold->playlist_name + "/" + std::to_string(r->hold->ttl_ms) : "-");
  s += " refused=" + std::string(r->cancel_refused ? "true" : "false");
  s += " at=" + std::to_string(r->accepted_at_lw_ms);
  s += " detail=" + r->detail.value_or("-");
  return s;
}

class StoreRecordTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreRecordTest, ReadsBothForms) {
  const StoreCase& c = GetParam();
  EXPECT_EQ(summary(read_stored(parsed(c.json))), c.want);
}

// Nested faults come out with the inner record's own message, for example naming HoldBoundary and
// its 3 elements. A length error on the outer record speaks of 5 elements even though 2 would do.
// Null follows the field and not the form: in an array it is accepted for hold but refused for id
// and cancel_refused. An enum word may also be written as an object with that word as its key and
// null as its value.
INSTANTIATE_TEST_SUITE_P(
    Record, StoreRecordTest,
    ::testing::Values(
        StoreCase{"DefaultsWhenAbsent", R"({"id":"a","hold":null})", "a hold=- refused=false at=0 detail=-"},
        StoreCase{"AllGiven",
                  R"({"detail":"x","accepted_at_lw_ms":-1,"cancel_refused":true,"hold":{"kind":"playlist_end","playlist_name":"p","ttl_ms":9},"id":"a"})",
                  "a hold=p/9 refused=true at=-1 detail=x"},
        StoreCase{"DefaultedNullRefused", R"({"id":"a","cancel_refused":null})",
                  "error: invalid type: null, expected a boolean"},
        StoreCase{"UnknownKeysAtAnyDepthIgnored",
                  R"({"id":"a","zz":1,"hold":{"kind":{"playlist_end":null},"q":[],"playlist_name":"p","ttl_ms":1}})",
                  "a hold=p/1 refused=false at=0 detail=-"},
        StoreCase{"NestedEnumWrongCase",
                  R"({"id":"a","hold":{"kind":"PLAYLIST_END","playlist_name":"p","ttl_ms":1}})",
                  "error: unknown variant `PLAYLIST_END`, expected `playlist_end`"},
        StoreCase{"NestedMissingKind", R"({"id":"a","hold":{"playlist_name":"p","ttl_ms":1}})",
                  "error: missing field `kind`"},
        StoreCase{"NestedArrayForm", R"({"id":"a","hold":["playlist_end","p",3]})",
                  "a hold=p/3 refused=false at=0 detail=-"},
        StoreCase{"NestedArrayTooShort", R"({"id":"a","hold":["playlist_end","p"]})",
                  "error: invalid length 2, expected struct HoldBoundary with 3 elements"},
        StoreCase{"NestedArrayTooLong", R"({"id":"a","hold":["playlist_end","p",3,4]})",
                  "error: invalid length 4, expected struct HoldBoundary with 3 elements"},
        StoreCase{"NestedWrongKind", R"({"id":"a","hold":"p"})",
                  "error: invalid type: string \"p\", expected struct HoldBoundary"},
        StoreCase{"ArrayFormMinimum", R"(["a",null])", "a hold=- refused=false at=0 detail=-"},
        StoreCase{"ArrayFormAll", R"(["a",null,true,5,"d"])", "a hold=- refused=true at=5 detail=d"},
        StoreCase{"ArrayFormBelowMinimum", R"(["a"])",
                  "error: invalid length 1, expected struct StoredRecord with 5 elements"},
        StoreCase{"ArrayFormTooLong", R"(["a",null,true,5,"d",6])",
                  "error: invalid length 6, expected struct StoredRecord with 5 elements"},
        StoreCase{"ArrayFormNullForRequired", R"([null,null])", "error: invalid type: null, expected a string"},
        StoreCase{"ArrayFormNullForDefaulted", R"(["a",null,null])",
                  "error: invalid type: null, expected a boolean"},
        StoreCase{"IntegerAsStringRefused", R"({"id":"a","accepted_at_lw_ms":"5"})",
                  "error: invalid type: string \"5\", expected i64"},
        StoreCase{"IntegerWithExponentRefused", R"({"id":"a","accepted_at_lw_ms":1e3})",
                  "error: invalid type: floating point `1000.0`, expected i64"}),
    [](const auto& info) { return std::string(info.param.name); });


// One field list serves reading and writing: a record written by
// RecordWriter reads back equal through RecordReader, members in the list's
// order, empty optionals left out, words, nested records and maps in their
// JSON forms.
enum class Shade : std::uint8_t { dark, light };
constexpr std::array<std::string_view, 2> kShadeWords{"dark", "light"};
// The argument serves to select the overload by type; its value is ignored. The returned span
// stays valid because the array it views has static storage.
std::span<const std::string_view> words(Shade) noexcept { return kShadeWords; }

struct Swatch {
  std::string name;
  std::uint32_t count = 0;
  friend bool operator==(const Swatch&, const Swatch&) = default;
};

// Being a template over both parameters lets one list serve both directions: Fields is
// RecordReader or RecordWriter, and Ref is deduced as const when a const record is written.
// Returning the Fields reference lets the reading side append .read(v).
struct SwatchFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v) const {
    return f.required("name", v.name).defaulted("count", v.count);
  }
};

ReadResult<Swatch> read_swatch(const Value& v) {
  Swatch out;
  // A named local is needed because the field list takes its first argument by non-const
  // reference, which a temporary cannot bind to.
  RecordReader reader("Swatch");
  auto done = SwatchFields{}(reader, out).read(v);
  if (!done) return std::unexpected(done.error());
  return out;
}
// Writes a Swatch through the same list that read_swatch uses, so a field added there takes effect
// in both directions.
void write_json(Writer& w, const Swatch& v) {
  RecordWriter f(w);
  SwatchFields{}(f, v);
}

struct Palette {
  Shade shade = Shade::dark;
  Swatch main;
  std::optional<Swatch> spare;
  std::optional<std::int64_t> since;
  // std::map keeps its keys sorted, so the written order does not depend on insertion: adding "y"
  // and then "x" still writes "x" first.
  std::map<std::string, Swatch> named;
  std::vector<std::string> tags;
  friend bool operator==(const Palette&, const Palette&) = default;
};

struct PaletteFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v) const {
    // The reader arguments are part of the shared list, so they are passed when writing too. The
    // two required fields lead the list, which is what array_form(2) at its end relies on for the
    // shortest array.
    return f.required("shade", v.shade, enum_reader<Shade>(kShadeWords))
        .required("main", v.main, read_swatch)
        .optional("spare", v.spare, read_swatch)
        .optional("since", v.since)
        .defaulted("named", v.named,
                   [](const Value& m) -> ReadResult<std::map<std::string, Swatch>> {
                     std::map<std::string, Swatch> out;
                     // The callback turns one member into a Swatch, and its error becomes the
                     // error of the whole map. insert_or_assign lets a later entry replace an
                     // earlier one with the same key, where insert would keep the first.
                     auto done = read_map(m, [&](std::string_view key, const Value& value) -> ReadResult<void> {
                       auto swatch = read_swatch(value);
                       if (!swatch) return std::unexpected(std::move(swatch.error()));
                       out.insert_or_assign(std::string(key), std::move(*swatch));
                       return {};
                     });
                     if (!done) return std::unexpected(std::move(done.error()));
                     return out;
                   })
        .defaulted("tags", v.tags)
        .array_form(2);
  }
};

TEST(RecordWriter, WritesWhatTheSameFieldListReadsBack) {
  struct WriterCase {
    const char* name;
    Palette palette;
    const char* text;
  };
  // The first case shows the difference between the field kinds when writing: empty optionals
  // vanish, while defaulted members are written even at their defaults, as "count":0, "named":{}
  // and "tags":[]. The second lists "y" before "x" and expects them sorted.
  const WriterCase cases[] = {
      {"least", {Shade::dark, {"a", 0}, std::nullopt, std::nullopt, {}, {}},
       R"({"shade":"dark","main":{"name":"a","count":0},"named":{},"tags":[]})"},
      {"every member",
       {Shade::light, {"a", 1}, Swatch{"b", 2}, -5, {{"y", {"c", 3}}, {"x", {"d", 4}}}, {"t1", "t2"}},
       R"({"shade":"light","main":{"name":"a","count":1},"spare":{"name":"b","count":2},"since":-5,)"
       R"("named":{"x":{"name":"d","count":4},"y":{"name":"c","count":3}},"tags":["t1","t2"]})"},
  };
  for (const WriterCase& c : cases) {
    // Adds the case name to failures inside the loop, which would otherwise all point at the same
    // lines.
    SCOPED_TRACE(c.name);
    Writer w;
    {
      // No finishing call is made on f; the block ends its lifetime before w.text() is read.
      RecordWriter f(w);
      PaletteFields{}(f, c.palette);
    }
    EXPECT_EQ(w.text(), c.text);
    Palette back;
    RecordReader reader("Palette");
    // Reads the text just produced instead of c.text, so the round trip is checked separately from
    // the exact spelling compared above.
    auto done = PaletteFields{}(reader, back).read(parsed(w.text()));
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(back, c.palette);
  }
}

}  // namespace
}  // namespace lw::wire
