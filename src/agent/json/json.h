// SPDX-License-Identifier: Apache-2.0
// JSON reading and writing by the agent's rules.
//
// Reading: keys match fields without regard to letter case, unknown keys are
// ignored, an absent key or null leaves the field empty, byte strings are
// strict standard base64 with padding, instants strict RFC 3339. A value of
// the wrong JSON type is an error that names the key.
// Writing: compact, keys in the order they are added, base64 with padding.
//
// Nothing here throws; errors are values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/result.h"
#include "time/time.h"

namespace tavrik::base {

using Json = nlohmann::ordered_json;

// Parses one JSON document; trailing bytes other than white space are an
// error, as is invalid UTF-8 in a string and nesting deeper than 10000.
// Errors are short texts: "unexpected end of JSON input", "invalid
// character 'x' looking for beginning of value", "invalid character 'x'
// after top-level value", ...
// Numbers without fraction or exponent that fit 64 bits are integers; every
// other number is a double (out of range: infinity). A member name given
// twice keeps only its later value, placed where the later one stood.
// Escaped lone surrogates (\ud800) read as U+FFFD.
[[nodiscard]] Result<Json> ParseJson(std::string_view text);
// The same, except that each byte of invalid UTF-8 in a string reads as
// U+FFFD: for texts that are only shown, such as a service's error body.
[[nodiscard]] Result<Json> ParseJsonReplacingInvalidUtf8(std::string_view text);

// Serialises compactly. Invalid UTF-8 in strings is replaced by U+FFFD, so
// this never throws.
std::string DumpJson(const Json& value);

// Overwrites every string value inside `value` with zeros, in place, for
// a parsed answer that carried credentials; member names are left alone.
// Iterative, so a deeply nested value needs no deep stack.
void WipeJsonStrings(Json& value);

// Appends `text` as a quoted JSON string: ", \ and control characters
// escaped (\n \r \t, otherwise \u00xx), U+2028 and U+2029 escaped, and each
// byte that is not part of valid UTF-8 written as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// A JSON object read with the agent's rules. A reader refers to the parsed
// value; that value must outlive the reader and the readers made from it.
//
// Getters look at every member whose name equals the key without regard to
// letter case, in document order, and decode each of them: any member of the
// wrong type is an error naming the key; the result is the last non-null
// one. A null member leaves the field as it was (empty when nothing came
// before), except for Bytes and StringMap, where null empties the field.
// Error texts name the field, what was expected and what came:
//   json: field <what>.<key>: want a string, got a number
//   json: field <what>.<key>: want a 64-bit integer, got 1.5
//   json: field <what>.<key>: illegal base64 data at input byte 4
class JsonReader {
 public:
  // A reader over `value`: an object, or null (reads as an empty object).
  // Anything else fails with "json: <what>: want an object, got <kind>".
  // `what` names the record in error texts.
  [[nodiscard]] static Result<JsonReader> Read(const Json& value, std::string_view what);
  static Result<JsonReader> Read(Json&& value, std::string_view what) = delete;

  [[nodiscard]] Result<std::string> String(std::string_view key) const;
  // Strict standard base64 with padding.
  [[nodiscard]] Result<std::string> Bytes(std::string_view key) const;
  // Strict RFC 3339; absent or null gives the zero instant.
  [[nodiscard]] Result<Time> Instant(std::string_view key) const;
  [[nodiscard]] Result<bool> Bool(std::string_view key) const;
  // Integers only: a fraction, an exponent or a value out of range is an
  // error (1.0, 1e3, 9223372036854775808 for Int, -1 for Uint).
  [[nodiscard]] Result<int64_t> Int(std::string_view key) const;
  [[nodiscard]] Result<uint64_t> Uint(std::string_view key) const;
  // The last non-null matching member, or nullptr.
  const Json* Find(std::string_view key) const;
  // A nested object read by the same rules; absent or null reads as empty.
  // `what` names the nested record in error texts.
  [[nodiscard]] Result<JsonReader> Object(std::string_view key, std::string_view what) const;
  // An object of texts; a null member value reads as "". Member names of
  // the inner object are kept exactly as written; when the key occurs more
  // than once the objects are merged in document order.
  [[nodiscard]] Result<std::map<std::string, std::string>> StringMap(std::string_view key) const;

 private:
  JsonReader(const Json* object, std::string_view what) : object_(object), what_(what) {}
  const Json* object_;  // nullptr reads as an empty object
  std::string what_;
};

// Reads the first JSON value of `text`, keeping numbers as their literal
// text; bytes after that value are not examined. The value must be an object
// or null (null: an empty map). For each top-level member whose name matches
// one of `lower_case_keys` without regard to letter case, the map holds under
// that key:
//   - a number: its literal text exactly as written ("1e400", "200.50");
//   - a string: its content, which must itself be a JSON number literal;
//   - null: "" unless an earlier member gave a value (null changes nothing).
// The last non-null matching member wins. A matching member of another type
// (true, array, object) or a string that is not a number is an error
// ("json: field <what>.<key>: want a number, got the string "x""). Other
// members are skipped but must be valid JSON; invalid UTF-8 in them is
// tolerated. Keys that match no member are absent from the map.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadNumberTexts(
    std::string_view text, const std::vector<std::string_view>& lower_case_keys,
    std::string_view what = "object");

// Whether `text` is exactly one JSON number literal: -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
bool IsJsonNumber(std::string_view text);

}  // namespace tavrik::base
