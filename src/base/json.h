// JSON reading and writing by the agent's rules.
//
// Reading: keys match fields without regard to letter case (a later
// occurrence wins), unknown keys are ignored, an absent key or null leaves
// the field empty, byte strings are strict standard base64 with padding,
// instants strict RFC 3339. A value of the wrong JSON type is an error.
// Writing: compact, keys in the order they are added, base64 with padding.
//
// Parsing never throws out of these functions; errors are values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace tavrik::base {

using Json = nlohmann::ordered_json;

// Parses one JSON document; trailing bytes other than white space are an
// error. Invalid UTF-8 inside strings is an error. Errors are short texts
// such as "unexpected end of JSON input" or "invalid character 'x' ...".
Result<Json> ParseJson(std::string_view text);

// Serialises compactly. Invalid UTF-8 in strings is replaced by U+FFFD, so
// this never throws.
std::string DumpJson(const Json& value);

// A JSON object read with the agent's rules. Construct from a parsed value;
// a null value reads as an empty object, any other non-object is an error
// (see Read).
class JsonReader {
 public:
  // Fails with `json: cannot unmarshal <type> into Go value of type <what>`
  // style text when `value` is neither an object nor null.
  static Result<JsonReader> Read(const Json& value, std::string_view what);

  // Each getter finds the key without regard to letter case (last match
  // wins). Absent or null: the empty value, no error. Wrong type: error
  // naming the key.
  Result<std::string> String(std::string_view key) const;
  Result<std::string> Bytes(std::string_view key) const;  // strict base64
  Result<Time> Instant(std::string_view key) const;      // strict RFC 3339
  Result<bool> Bool(std::string_view key) const;
  Result<int64_t> Int(std::string_view key) const;
  Result<uint64_t> Uint(std::string_view key) const;
  // The raw member (nullptr when absent or null).
  const Json* Find(std::string_view key) const;
  // A nested object read by the same rules.
  Result<JsonReader> Object(std::string_view key, std::string_view what) const;
  // A map of text to text (absent or null: empty).
  Result<std::map<std::string, std::string>> StringMap(std::string_view key) const;

 private:
  explicit JsonReader(const Json* object) : object_(object) {}
  const Json* object_;  // nullptr reads as an empty object
};

}  // namespace tavrik::base
