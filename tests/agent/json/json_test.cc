// SPDX-License-Identifier: Apache-2.0
#include "json/json.h"
#include "support/error_matchers.h"
#include "support/shared_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrik::base {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// ParseJson: syntax errors and the values it builds.

struct SyntaxCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  testsupport::SharedText text;
  const char* error;  // exact message; nullptr when the text parses
};

// Carries no state of its own; each row of the table below runs as a separate test and reaches the
// body through GetParam().
class ParseJsonSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// A row without an error checks acceptance alone, not the value built. A row with one compares the
// whole message, so any rewording in the parser shows up here.
TEST_P(ParseJsonSyntax, AcceptsOrNamesTheFault) {
  const SyntaxCase& c = GetParam();
  Result<Json> parsed = ParseJson(c.text.str());
  if (c.error == nullptr) {
    EXPECT_THAT(parsed, testsupport::Succeeds());
  } else {
    // Ends the test when the text was wrongly accepted, so that error() is read only from a failed
    // result.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// Text that merely stops gives the end-of-input error, while a byte that cannot follow is named
// together with its context. In [01] the 0 is already a whole number, so the 1 is reported as
// following an array element. The bytes ED A0 80 would decode to the surrogate U+D800, and C0 AF
// is an overlong slash; both are refused. Nesting may reach 10000 levels. The 1048576 openings
// never close either, yet the depth error comes first.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseJsonSyntax,
    ::testing::Values(
        SyntaxCase{"Object", R"({"a":1})", nullptr},
        SyntaxCase{"WhiteSpaceAround", " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] }\n ", nullptr},
        SyntaxCase{"TopLevelScalar", "-0.5e+3", nullptr},
        SyntaxCase{"Empty", "", "unexpected end of JSON input"},
        SyntaxCase{"OnlySpace", "  \n", "unexpected end of JSON input"},
        SyntaxCase{"CutShortObject", R"({"a":1)", "unexpected end of JSON input"},
        SyntaxCase{"CutShortString", R"({"a":"b)", "unexpected end of JSON input"},
        SyntaxCase{"CutShortLiteral", "[nul", "unexpected end of JSON input"},
        SyntaxCase{"CutShortNumber", "-", "unexpected end of JSON input"},
        SyntaxCase{"TrailingGarbage", R"({"a":1} x)", "invalid character 'x' after top-level value"},
        SyntaxCase{"SecondDocument", "{}{}", "invalid character '{' after top-level value"},
        SyntaxCase{"LeadingZero", "[01]", "invalid character '1' after array element"},
        SyntaxCase{"MissingColon", R"({"a" 1})", "invalid character '1' after object key"},
        SyntaxCase{"MissingComma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        SyntaxCase{"UnquotedKey", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
        SyntaxCase{"TrailingCommaObject", R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        SyntaxCase{"TrailingCommaArray", "[1,]", "invalid character ']' looking for beginning of value"},
        SyntaxCase{"BadLiteral", "[tru]", "invalid character ']' in literal true (expecting 'e')"},
        SyntaxCase{"BareWord", "nope", "invalid character 'o' in literal null (expecting 'u')"},
        SyntaxCase{"SignWithoutDigits", "[-x]", "invalid character 'x' in numeric literal"},
        SyntaxCase{"PointWithoutDigits", "[1.]", "invalid character ']' after decimal point in numeric literal"},
        SyntaxCase{"ExponentWithoutDigits", "[1e+]", "invalid character ']' in exponent of numeric literal"},
        SyntaxCase{"ControlInString", std::string("\"a\x01\""), "invalid character '\\x01' in string literal"},
        SyntaxCase{"NewlineInString", "\"a\nb\"", "invalid character '\\n' in string literal"},
        SyntaxCase{"BadEscape", R"("\x")", "invalid character 'x' in string escape code"},
        SyntaxCase{"BadUnicodeEscape", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        SyntaxCase{"InvalidByte", "\"a\xff\"", "invalid UTF-8 in string literal"},
        SyntaxCase{"InvalidByteInKey", "{\"\xc3\":1}", "invalid UTF-8 in string literal"},
        SyntaxCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 in string literal"},
        SyntaxCase{"OverlongSlash", "\"\xc0\xaf\"", "invalid UTF-8 in string literal"},
        SyntaxCase{"DeepestAllowed", std::string(10000, '[') + std::string(10000, ']'), nullptr},
        SyntaxCase{"TooDeep", std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
        SyntaxCase{"MegabyteOfOpenings", std::string(1 << 20, '['), "exceeded max depth"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ParseJson, BuildsTypedValues) {
  // In a raw string the backslash escapes reach the parser as written, so it is the parser and not
  // the compiler that decodes them.
  Result<Json> parsed = ParseJson(R"({
    "text": "a\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t",
    "loneSurrogate": "\ud800x\udc00",
    "raw": "é😀",
    "negative": -5,
    "unsignedMax": 18446744073709551615,
    "beyondUnsigned": 18446744073709551616,
    "fraction": 1.5,
    "huge": 1e400,
    "tiny": -1e-400,
    "flags": [true, false, null]
  })");
  // The lines below dereference the result, so a failed parse has to end the test here.
  ASSERT_THAT(parsed, testsupport::Succeeds());
  const Json& v = *parsed;
  // The surrogate pair D83D DE00 joins into one code point: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  EXPECT_EQ(v["text"], "a\u00e9\U0001F600\"\\/\b\f\n\r\t");
  // D800 is followed by x instead of a low half, and DC00 has no high half before it. Each becomes
  // U+FFFD, and the x between them survives.
  EXPECT_EQ(v["loneSurrogate"], "\uFFFDx\uFFFD");
  EXPECT_EQ(v["raw"], "é😀");
  EXPECT_TRUE(v["negative"].is_number_integer());
  EXPECT_EQ(v["negative"].get<int64_t>(), -5);
  // 2^64 - 1 is the largest integer kept exactly; the next one up, in beyondUnsigned, is stored as
  // a floating-point number.
  EXPECT_TRUE(v["unsignedMax"].is_number_unsigned());
  EXPECT_EQ(v["unsignedMax"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(v["beyondUnsigned"].is_number_float());
  EXPECT_EQ(v["fraction"].get<double>(), 1.5);
  // A magnitude beyond the range of double turns into infinity instead of a parse error.
  EXPECT_TRUE(std::isinf(v["huge"].get<double>()));
  // Too small for a double, so it becomes zero. The comparison holds for negative zero as well.
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_EQ(v["flags"], Json::parse("[true,false,null]"));
}

// Names are compared exactly here, so "A" stays beside "a"; ignoring letter case is left to
// JsonReader.
TEST(ParseJson, RepeatedNameKeepsTheLaterValueInItsPlace) {
  Result<Json> parsed = ParseJson(R"({"a":1,"b":2,"a":{"c":3,"c":4},"A":5})");
  ASSERT_THAT(parsed, testsupport::Succeeds());
  // The first "a" is gone and the later one stands at its own position, after "b". The nested
  // object follows the same rule. The order matters to JsonReader, where the later of several
  // spellings wins.
  EXPECT_EQ(DumpJson(*parsed), R"({"b":2,"a":{"c":4},"A":5})");
}

TEST(ParseJson, ManyMembersStayFast) {
  // Finding repeated names by scanning the members would take minutes here.
  std::string text = "{";
  // All names in this loop are new. Comparing each with those before it would take 50000 * 49999 /
  // 2, about 1.25 billion comparisons, before the repeats even start.
  for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats each name, so that every member of the first loop has to be replaced.
  for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  // Both loops leave a comma behind, which has to be followed by one more member.
  text += "\"end\":true}";
  Result<Json> parsed = ParseJson(text);
  ASSERT_THAT(parsed, testsupport::Succeeds());
  // 50000 distinct names and "end"; the repeats add none.
  EXPECT_EQ(parsed->size(), 50001u);
  // The first loop gave k7 the value 7, so 0 shows that the repeat replaced it.
  EXPECT_EQ((*parsed)["k7"], 0);
}

// ---------------------------------------------------------------------------
// Writing.

TEST(DumpJson, CompactInInsertionOrderAndReplacesInvalidUTF8) {
  // The library reads a list of pairs that each begin with a string as an object. The byte FF can
  // occur nowhere in UTF-8.
  Json value = {{"z", 1}, {"a", Json::array({true, nullptr, 0.8})}, {"s", std::string("x\xff")}};
  // EF BF BD is U+FFFD in UTF-8: the bad byte is replaced where it stands and the dump does not
  // fail.
  EXPECT_EQ(DumpJson(value), "{\"z\":1,\"a\":[true,null,0.8],\"s\":\"x\xEF\xBF\xBD\"}");
}

// Quotes, backslashes and control characters below 0x20 are escaped, as are U+2028 and U+2029,
// which some readers take for line ends. DEL, the characters <&> and the emoji pass unchanged. An
// invalid byte becomes the six characters of a ufffd escape, unlike in DumpJson, which writes the
// replacement character itself. The cut-off sequence E2 82 gives one replacement per byte.
TEST(AppendJsonString, EscapesWhatJSONAndLineReadersNeed) {
  // The literal "a\xff" "b\xc3" is written in two pieces because a hex escape would otherwise take
  // the b as another digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain <&> text", R"("plain <&> text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"é😀", "\"é😀\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // AppendJsonString adds to what the string already holds, so each case starts with an empty
    // one.
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Checks validity alone: a row with replaced bytes could not parse back to its input.
    Result<Json> back = ParseJson(out);
    ASSERT_TRUE(back.ok()) << out;
  }
}

// ---------------------------------------------------------------------------
// JsonReader: the agent's reading rules, one table for every getter.

enum class Getter { kString, kBytes, kInstant, kBool, kInt, kUint };

struct ReadCase {
  const char* name;
  // Has to be valid JSON holding an object or null, since the test stops if parsing or
  // JsonReader::Read fails. The expected errors come from the getters.
  std::string json;
  Getter getter;
  const char* key;
  // Left nullptr in rows that expect an error, where it is not read.
  const char* want;   // the value as text, when no error is expected
  const char* error;  // a part of the expected error message
};

// Brings the getters' different result types down to one string so that a single table can cover
// them. On failure it fills error and returns an empty string, which is also what an absent string
// key gives, so the caller has to look at error first. On success error is left untouched.
std::string Read(const JsonReader& reader, Getter getter, std::string_view key, Error& error) {
  // Generic because the getters return different Result types; show is called only when there is a
  // value to turn into text.
  auto take = [&](auto result, auto show) -> std::string {
    if (!result.ok()) {
      error = result.error();
      return {};
    }
    return show(*result);
  };
  auto same = [](const auto& v) { return std::string(v); };
  // The parameter keeps the getter's own type, so 18446744073709551615 reaches an unsigned
  // overload and does not turn negative.
  auto number = [](auto v) { return std::to_string(v); };
  switch (getter) {
    case Getter::kString: return take(reader.String(key), same);
    // A later null empties the bytes, whereas for String it leaves the earlier value standing.
    case Getter::kBytes: return take(reader.Bytes(key), same);
    // Printing in UTC brings offsets to one form: 03:04:05+01:30 comes out as 01:34:05Z. An absent
    // or null key gives the zero time, in year 1.
    case Getter::kInstant: return take(reader.Instant(key), [](Time t) { return FormatRfc3339Utc(t); });
    case Getter::kBool: return take(reader.Bool(key), [](bool b) { return std::string(b ? "true" : "false"); });
    // The way a number is written counts, not just its value: 1.0 and 1e3 are refused although
    // they are whole. 9223372036854775808 is refused for being one above the signed maximum.
    case Getter::kInt: return take(reader.Int(key), number);
    // Reaches up to 2^64 - 1, past the limit of Int, but takes no negative number.
    case Getter::kUint: return take(reader.Uint(key), number);
  }
  // The enumerators all return above; this line gives the function a result for a value outside
  // them.
  return {};
}

class JsonReaderRules : public ::testing::TestWithParam<ReadCase> {};

// Goes through ParseJson rather than the library's own parser, so the handling of repeated names
// is part of what the rows check.
TEST_P(JsonReaderRules, ReadsOrNamesTheKey) {
  const ReadCase& c = GetParam();
  Result<Json> parsed = ParseJson(c.json);
  ASSERT_THAT(parsed, testsupport::Succeeds());
  Result<JsonReader> reader = JsonReader::Read(*parsed, "Record");
  ASSERT_THAT(reader, testsupport::Succeeds());
  // A default Error counts as success and Read writes to it only on failure, which both branches
  // below rely on.
  Error error;
  std::string got = Read(*reader, c.getter, c.key, error);
  if (c.error == nullptr) {
    EXPECT_THAT(error, testsupport::Succeeds());
    EXPECT_EQ(got, c.want);
  } else {
    ASSERT_FALSE(error.ok()) << "read " << got;
    // Compared by part, so a row may give just the path, such as Record.n, and leave the rest of
    // the wording open.
    EXPECT_THAT(error.message(), HasSubstr(c.error));
  }
}

// Marks a row that expects success; the tests compare the error column with nullptr.
constexpr const char* kOk = nullptr;

// Keys match in any letter case, with the Kelvin sign counting as k and the long s as s. For
// strings the last match that is not null wins. In the exp row ParseJson drops the first "exp",
// leaving "EXP":"2" before "exp":"3", so 3 is read; had the name kept its first place, the answer
// would be 2. An earlier member of the wrong type fails the read even when a later one would fit.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReaderRules,
    ::testing::Values(
        // Key matching and null/absent.
        ReadCase{"OtherLetterCase", R"({"NoNcE":"a"})", Getter::kString, "nonce", "a", kOk},
        ReadCase{"LaterCaseVariantWins", R"({"nonce":"a","NONCE":"b"})", Getter::kString, "nonce", "b", kOk},
        ReadCase{"RepeatedExactNameCountsWhereItStands", R"({"exp":"1","EXP":"2","exp":"3"})", Getter::kString,
                 "exp", "3", kOk},
        ReadCase{"KelvinSignFoldsToK", "{\"\xE2\x84\xAA" "ey\":\"v\"}", Getter::kString, "key", "v", kOk},
        ReadCase{"LongSFoldsToS", "{\"\xC5\xBFig\":\"v\"}", Getter::kString, "sig", "v", kOk},
        ReadCase{"PrefixIsNoMatch", R"({"nonc":"a","noncee":"b"})", Getter::kString, "nonce", "", kOk},
        ReadCase{"Absent", R"({"other":1})", Getter::kString, "nonce", "", kOk},
        ReadCase{"Null", R"({"nonce":null})", Getter::kString, "nonce", "", kOk},
        ReadCase{"LaterNullChangesNothing", R"({"nonce":"a","Nonce":null})", Getter::kString, "nonce", "a", kOk},
        ReadCase{"StringGetsNumber", R"({"nonce":5})", Getter::kString, "nonce", nullptr,
                 "json: field Record.nonce: want a string, got a number"},
        ReadCase{"EarlierWrongTypeStillFails", R"({"nonce":true,"NONCE":"b"})", Getter::kString, "nonce", nullptr,
                 "field Record.nonce: want a string, got a boolean"},
        // Byte strings: strict standard base64 with padding.
        ReadCase{"Base64", R"({"b":"aGk="})", Getter::kBytes, "b", "hi", kOk},
        ReadCase{"Base64Empty", R"({"b":""})", Getter::kBytes, "b", "", kOk},
        ReadCase{"Base64MissingPadding", R"({"b":"aGk"})", Getter::kBytes, "b", nullptr, "Record.b: illegal base64"},
        ReadCase{"Base64URLAlphabet", R"({"b":"-_8="})", Getter::kBytes, "b", nullptr, "Record.b: illegal base64"},
        ReadCase{"Base64WithNewline", R"({"b":"aG\nk="})", Getter::kBytes, "b", nullptr, "illegal base64"},
        ReadCase{"BytesLaterNullEmpties", R"({"b":"aGk=","B":null})", Getter::kBytes, "b", "", kOk},
        ReadCase{"BytesGetsArray", R"({"b":[104,105]})", Getter::kBytes, "b", nullptr,
                 "field Record.b: want base64 text, got an array"},
        // Instants: strict RFC 3339.
        ReadCase{"InstantUTC", R"({"at":"2024-01-02T03:04:05.5Z"})", Getter::kInstant, "at",
                 "2024-01-02T03:04:05.5Z", kOk},
        ReadCase{"InstantOffset", R"({"at":"2024-01-02T03:04:05+01:30"})", Getter::kInstant, "at",
                 "2024-01-02T01:34:05Z", kOk},
        ReadCase{"InstantAbsentIsZero", "{}", Getter::kInstant, "at", "0001-01-01T00:00:00Z", kOk},
        ReadCase{"InstantNullIsZero", R"({"at":null})", Getter::kInstant, "at", "0001-01-01T00:00:00Z", kOk},
        ReadCase{"InstantWithBlank", R"({"at":"2024-01-02 03:04:05Z"})", Getter::kInstant, "at", nullptr,
                 "Record.at: parsing time"},
        ReadCase{"InstantWithoutZone", R"({"at":"2024-01-02T03:04:05"})", Getter::kInstant, "at", nullptr,
                 "Record.at: parsing time"},
        ReadCase{"InstantGetsNumber", R"({"at":1700000000})", Getter::kInstant, "at", nullptr,
                 "field Record.at: want an RFC 3339 time, got a number"},
        // Booleans.
        ReadCase{"Bool", R"({"debug":true})", Getter::kBool, "debug", "true", kOk},
        ReadCase{"BoolNull", R"({"debug":null})", Getter::kBool, "debug", "false", kOk},
        ReadCase{"BoolGetsString", R"({"debug":"true"})", Getter::kBool, "debug", nullptr,
                 "field Record.debug: want true or false, got a string"},
        // Integers: no fractions, no exponents, nothing out of range.
        ReadCase{"Int", R"({"n":-42})", Getter::kInt, "n", "-42", kOk},
        ReadCase{"IntMax", R"({"n":9223372036854775807})", Getter::kInt, "n", "9223372036854775807", kOk},
        ReadCase{"IntMin", R"({"n":-9223372036854775808})", Getter::kInt, "n", "-9223372036854775808", kOk},
        ReadCase{"IntAboveMax", R"({"n":9223372036854775808})", Getter::kInt, "n", nullptr,
                 "field Record.n: want a 64-bit integer, got 9223372036854775808"},
        ReadCase{"IntBelowMin", R"({"n":-9223372036854775809})", Getter::kInt, "n", nullptr, "Record.n"},
        ReadCase{"IntPointZero", R"({"n":1.0})", Getter::kInt, "n", nullptr, "want a 64-bit integer, got 1.0"},
        ReadCase{"IntFraction", R"({"n":1.5})", Getter::kInt, "n", nullptr, "want a 64-bit integer, got 1.5"},
        ReadCase{"IntExponent", R"({"n":1e3})", Getter::kInt, "n", nullptr, "field Record.n: want a 64-bit integer"},
        ReadCase{"IntGetsString", R"({"n":"5"})", Getter::kInt, "n", nullptr, "want an integer, got a string"},
        ReadCase{"Uint", R"({"n":18446744073709551615})", Getter::kUint, "n", "18446744073709551615", kOk},
        ReadCase{"UintNegative", R"({"n":-1})", Getter::kUint, "n", nullptr,
                 "field Record.n: want a non-negative 64-bit integer, got -1"},
        ReadCase{"UintAboveMax", R"({"n":18446744073709551616})", Getter::kUint, "n", nullptr, "Record.n"},
        ReadCase{"UintFraction", R"({"n":2.5})", Getter::kUint, "n", nullptr, "Record.n"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(JsonReader, ReadAcceptsOnlyObjectsAndNull) {
  // A default Json is null, which counts as an object without members: reads find nothing and do
  // not fail.
  Json null_value;
  Result<JsonReader> empty = JsonReader::Read(null_value, "Record");
  ASSERT_TRUE(empty.ok());
  Result<std::string> text = empty->String("anything");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
  EXPECT_EQ(empty->Find("anything"), nullptr);

  // The other kinds of value are refused, and the label given to Read appears in the message
  // unchanged, dot included.
  for (const char* json : {"[]", "\"x\"", "1", "true"}) {
    Json value = Json::parse(json);
    Result<JsonReader> reader = JsonReader::Read(value, "api.Record");
    ASSERT_FALSE(reader.ok()) << json;
    EXPECT_THAT(reader.error().message(), HasSubstr("api.Record: want an object"));
  }
  Json array = Json::array();
  EXPECT_EQ(JsonReader::Read(array, "api.Record").error().message(),
            "json: api.Record: want an object, got an array");
}

TEST(JsonReader, FindReturnsLastNonNullMember) {
  Json value = Json::parse(R"({"Status":400,"status":null,"other":1})");
  Result<JsonReader> reader = JsonReader::Read(value, "Record");
  ASSERT_TRUE(reader.ok());
  // Passes over the null under "status" and settles on "Status":400, so a null cannot hide an
  // earlier value. The key asked for is matched in any letter case too.
  const Json* found = reader->Find("STATUS");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 400);
  EXPECT_EQ(reader->Find("missing"), nullptr);
}

TEST(JsonReader, NestedObjectsFollowTheSameRules) {
  Json value = Json::parse(R"({"Inner":{"X":"1"},"bad":[1],"typed":{"x":2}})");
  Result<JsonReader> outer = JsonReader::Read(value, "Outer");
  ASSERT_TRUE(outer.ok());

  // The second argument labels the errors of the nested reader; it plays no part in the lookup.
  Result<JsonReader> inner = outer->Object("inner", "Inner");
  ASSERT_THAT(inner, testsupport::Succeeds());
  EXPECT_EQ(*inner->String("x"), "1");

  // A missing object gives a reader without members rather than an error, so its fields read as if
  // they were absent.
  Result<JsonReader> absent = outer->Object("missing", "Inner");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent->String("x"), "");

  Result<JsonReader> bad = outer->Object("bad", "Inner");
  ASSERT_FALSE(bad.ok());
  // The member itself has the wrong type, so the path is made of the outer label and the key, and
  // the label Inner does not appear.
  EXPECT_EQ(bad.error().message(), "json: field Outer.bad: want an object, got an array");

  Result<JsonReader> typed = outer->Object("typed", "Typed");
  // Object succeeds because the member is an object; the wrong type inside it surfaces only when
  // the field is read.
  ASSERT_TRUE(typed.ok());
  Result<std::string> x = typed->String("x");
  ASSERT_FALSE(x.ok());
  EXPECT_THAT(x.error().message(), HasSubstr("field Typed.x: want a string"));
}

TEST(JsonReader, StringMap) {
  using Map = std::map<std::string, std::string>;
  // The outer key ignores letter case, but the names inside the map keep theirs. Maps under
  // several spellings are merged: {"A":"1"} and then {"B":"2"} give both entries. A later null
  // clears what was gathered, and a null inside a map becomes an empty string. In an error the
  // inner name extends the path, as in Record.env.A.
  struct Case {
    const char* json;
    Map want;
    const char* error;
  } cases[] = {
      {R"({"env":{"A":"1","b":null,"A":"2"}})", Map{{"A", "2"}, {"b", ""}}, nullptr},
      {R"({"ENV":{"Mixed_Case":"kept"}})", Map{{"Mixed_Case", "kept"}}, nullptr},
      {R"({"env":{"A":"1"},"Env":{"B":"2"}})", Map{{"A", "1"}, {"B", "2"}}, nullptr},
      {R"({"env":{"A":"1"},"Env":null})", Map{}, nullptr},
      {R"({"env":null})", Map{}, nullptr},
      {R"({})", Map{}, nullptr},
      {R"({"env":{"A":1}})", {}, "field Record.env.A: want a string, got a number"},
      {R"({"env":"A=1"})", {}, "field Record.env: want an object of strings, got a string"},
  };
  for (const Case& c : cases) {
    Json value = Json::parse(c.json);
    Result<JsonReader> reader = JsonReader::Read(value, "Record");
    ASSERT_TRUE(reader.ok());
    Result<Map> got = reader->StringMap("env");
    if (c.error == nullptr) {
      ASSERT_THAT(got, testsupport::Succeeds()) << c.json;
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

// ---------------------------------------------------------------------------
// ReadNumberTexts: numbers kept as their literal text.

struct NumberCase {
  const char* name;
  std::string json;
  // An entry with an empty value shows as "exp=;" while a key that was not found shows nothing, so
  // the two cases stay distinct.
  const char* want;   // "key=value;..." in key order, when no error is expected
  const char* error;  // a part of the expected error message
};

class ReadNumberTextsTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumberTextsTable, KeepsLiteralsOrFails) {
  const NumberCase& c = GetParam();
  // Takes the text itself, since a parsed Json would hold 1e400 as infinity and could not give
  // 200.50 back as written. The two listed names are collected in any letter case; a claim such as
  // nbf leaves no entry.
  Result<std::map<std::string, std::string>> got = ReadNumberTexts(c.json, {"iat", "exp"}, "claims");
  if (c.error == nullptr) {
    ASSERT_THAT(got, testsupport::Succeeds());
    std::string shown;
    // std::map iterates in key order, so exp comes before iat wherever they stand in the text.
    for (const auto& [key, value] : *got) shown += key + "=" + value + ";";
    EXPECT_EQ(shown, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

// Reading ends with the first value; what follows is ignored, even when it is not JSON. Members
// that were not asked for are skipped, yet their grammar still counts: [tru] fails, while an
// invalid UTF-8 byte in a string passes, unlike in ParseJson. A string is accepted when its whole
// content is a JSON number: "200" gives 200, but " 1" and "+1" fail. A sole null gives an empty
// text, and a null after a number changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadNumberTextsTable,
    ::testing::Values(
        NumberCase{"Integers", R"({"iat":1700000000,"exp":1700003600,"sub":"x"})",
                   "exp=1700003600;iat=1700000000;", kOk},
        NumberCase{"BeyondDoubleKeptAsWritten", R"({"exp":1e400})", "exp=1e400;", kOk},
        NumberCase{"FractionKeptAsWritten", R"({"exp":200.50,"iat":-0.5E-3})", "exp=200.50;iat=-0.5E-3;", kOk},
        NumberCase{"HugeIntegerKeptAsWritten", R"({"exp":123456789012345678901234567890})",
                   "exp=123456789012345678901234567890;", kOk},
        NumberCase{"NumberInString", R"({"exp":"200"})", "exp=200;", kOk},
        NumberCase{"OtherLetterCase", R"({"EXP":1,"Iat":2})", "exp=1;iat=2;", kOk},
        NumberCase{"LaterOccurrenceWins", R"({"exp":1,"EXP":2,"eXp":"3"})", "exp=3;", kOk},
        NumberCase{"LaterNullChangesNothing", R"({"exp":1,"EXP":null})", "exp=1;", kOk},
        NumberCase{"NullClaimIsEmpty", R"({"exp":null})", "exp=;", kOk},
        NumberCase{"AbsentClaimsAreAbsent", R"({"nbf":5})", "", kOk},
        NumberCase{"NullPayload", "null", "", kOk},
        NumberCase{"NullPayloadThenGarbage", " null trailing", "", kOk},
        NumberCase{"BytesAfterFirstValueIgnored", R"({"exp":1} {"exp":2} not json)", "exp=1;", kOk},
        NumberCase{"InvalidUTF8ElsewhereTolerated", "{\"name\":\"\xff\",\"exp\":1}", "exp=1;", kOk},
        NumberCase{"UnknownNestedValuesSkipped", R"({"aud":["a",{"b":[1.5,null]}],"exp":2})", "exp=2;", kOk},
        NumberCase{"StringNotANumber", R"({"exp":"x"})", nullptr,
                   R"(json: field claims.exp: want a number, got the string "x")"},
        NumberCase{"EmptyString", R"({"exp":""})", nullptr, "want a number, got the string"},
        NumberCase{"StringWithBlank", R"({"exp":" 1"})", nullptr, "want a number, got the string"},
        NumberCase{"StringWithPlus", R"({"exp":"+1"})", nullptr, "want a number, got the string"},
        NumberCase{"EarlierBadOccurrenceStillFails", R"({"exp":"x","EXP":1})", nullptr, "want a number, got the string"},
        NumberCase{"Boolean", R"({"exp":true})", nullptr, "field claims.exp: want a number, got a boolean"},
        NumberCase{"Array", R"({"iat":[1]})", nullptr, "field claims.iat: want a number, got an array"},
        NumberCase{"Object", R"({"exp":{"v":1}})", nullptr, "want a number, got an object"},
        NumberCase{"PayloadArray", "[1]", nullptr, "json: claims: want an object, got an array"},
        NumberCase{"PayloadNumber", "5", nullptr, "claims: want an object, got a number"},
        NumberCase{"PayloadString", R"("exp")", nullptr, "want an object, got a string"},
        NumberCase{"Empty", "", nullptr, "unexpected end of JSON input"},
        NumberCase{"CutShort", R"({"exp":1)", nullptr, "unexpected end of JSON input"},
        NumberCase{"LeadingZero", R"({"exp":01})", nullptr, "invalid character '1' after object key:value pair"},
        NumberCase{"BrokenUnknownValue", R"({"exp":1,"x":{"y":[tru]}})", nullptr, "in literal true"}),
    [](const auto& test) { return std::string(test.param.name); });

// The whole text has to be one number, so a blank on either side is enough to fail.
TEST(IsJsonNumber, FollowsTheGrammar) {
  for (const char* good : {"0", "-0", "12", "1.5", "-0.25", "1e5", "1E+5", "2.5e-10"}) {
    EXPECT_TRUE(IsJsonNumber(good)) << good;
  }
  // The grammar wants digits on both sides of a point and after an exponent mark, no further digit
  // after a leading zero, and a plus sign nowhere but in the exponent.
  for (const char* bad : {"", "-", "+1", "01", "1.", ".5", "1e", "1e+", "0x10", "1_000", "NaN", "Inf", " 1", "1 "}) {
    EXPECT_FALSE(IsJsonNumber(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrik::base
