// SPDX-License-Identifier: Apache-2.0
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "json/json.h"
#include "json/json_parser.h"
#include "text/base64.h"
#include "text/text.h"
#include "text/utf8.h"

namespace tavrik::base {
namespace {

// Member-name matching without regard to letter case, as Unicode simple
// case folding sees it for ASCII keys: besides A-Z/a-z, the Kelvin sign
// U+212A matches k and the long s U+017F matches s.
bool KeyMatches(std::string_view name, std::string_view key) {
  // i counts bytes of name while the loop steps through bytes of key, so the two may differ in
  // length: with the three-byte Kelvin sign in front, a five-byte name matches "key".
  size_t i = 0;
  for (char raw : key) {
    if (i >= name.size()) return false;
    const char k = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
    const unsigned char n = static_cast<unsigned char>(name[i]);
    if (n < 0x80) {
      const char lower = n >= 'A' && n <= 'Z' ? static_cast<char>(n - 'A' + 'a') : static_cast<char>(n);
      if (lower != k) return false;
      ++i;
      continue;
    }
    const DecodedRune decoded = DecodeRune(name, i);
    if (decoded.valid && ((decoded.rune == 0x212A && k == 'k') || (decoded.rune == 0x17F && k == 's'))) {
      i += decoded.size;
      continue;
    }
    if (static_cast<unsigned char>(raw) != n) return false;  // non-ASCII key bytes match exactly
    ++i;
  }
  return i == name.size();
}

// Calls `visit` with each member of `object` (may be nullptr) whose name
// matches `key`, in document order, until one returns an error.
template <typename Visit>
Error ForEachMatch(const Json* object, std::string_view key, Visit visit) {
  if (object == nullptr) return {};
  // get_ref throws when the value is not an object. Read and Object prevent that by making readers
  // with either a null pointer or the address of an object.
  for (const auto& [name, value] : object->get_ref<const Json::object_t&>()) {
    if (KeyMatches(name, key)) TAVRIK_RETURN_IF_ERROR(visit(value));
  }
  return {};
}

// The kind of a JSON value as decoding errors name it.
std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    // Besides the numeric types this takes in binary values, the form numbers have after a parse
    // with numbers_as_text, so errors from ReadNumberTexts still say "a number".
    default: return "a number";
  }
}

// An empty `what` gives the bare key without a leading dot. StringMap also joins its key to an
// entry's name here, so that error reads <what>.<key>.<name>.
std::string FieldPath(std::string_view what, std::string_view key) {
  std::string path(what);
  if (!path.empty()) path += '.';
  path += key;
  return path;
}

// "json: field <what>.<key>: want <want>, got <got>".
Error FieldValueError(std::string_view what, std::string_view key, std::string_view want, std::string_view got) {
  std::string message = "json: field ";
  message += FieldPath(what, key);
  message += ": want ";
  message += want;
  message += ", got ";
  message += got;
  return Error::New(std::move(message));
}

Error FieldTypeError(const Json& value, std::string_view what, std::string_view key, std::string_view want) {
  return FieldValueError(what, key, want, KindName(value));
}

// "json: <what>: want an object, got <kind>".
Error ValueTypeError(const Json& value, std::string_view what) {
  std::string message = "json: ";
  message += what;
  message += ": want an object, got ";
  message += KindName(value);
  return Error::New(std::move(message));
}

Error FieldError(std::string_view what, std::string_view key, const Error& cause) {
  return Error::Prefix("json: field " + FieldPath(what, key), cause);
}

}  // namespace

// The reader keeps a pointer to `value`, which must therefore outlive it and the readers Object
// derives from it. Null counts as an object without members, so the getters return their defaults.
Result<JsonReader> JsonReader::Read(const Json& value, std::string_view what) {
  if (value.is_object()) return JsonReader(&value, what);
  if (value.is_null()) return JsonReader(nullptr, what);
  return ValueTypeError(value, what);
}

// The last non-null match wins, and a later null does not undo it. The result points into the
// document, and its type is left for the caller to check.
const Json* JsonReader::Find(std::string_view key) const {
  const Json* found = nullptr;
  ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (!value.is_null()) found = &value;
    return {};
  }).IgnoreError();
  return found;
}

// Absent and null both give the empty string. Of several matches the last string wins and a null
// is passed over: {"id":"a","ID":null} gives "a". A match of another type fails the read even when
// a good one follows.
Result<std::string> JsonReader::String(std::string_view key) const {
  std::string result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_string()) return FieldTypeError(value, what_, key, "a string");
    result = value.get_ref<const std::string&>();
    return {};
  }));
  return result;
}

Result<std::string> JsonReader::Bytes(std::string_view key) const {
  std::string result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) {
      // Unlike in String, a null undoes an earlier match: {"report":"QQ==","Report":null} gives
      // empty bytes, not "A".
      result.clear();
      return {};
    }
    if (!value.is_string()) return FieldTypeError(value, what_, key, "base64 text");
    Result<std::string> decoded = Base64Decode(value.get_ref<const std::string&>());
    if (!decoded.ok()) return FieldError(what_, key, decoded.error());
    result = std::move(decoded).value();
    return {};
  }));
  return result;
}

// An absent or null member is no error: the default-constructed Time comes back. A null after a
// good match leaves that match in place.
Result<Time> JsonReader::Instant(std::string_view key) const {
  Time result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_string()) return FieldTypeError(value, what_, key, "an RFC 3339 time");
    Result<Time> parsed = ParseRfc3339(value.get_ref<const std::string&>());
    if (!parsed.ok()) return FieldError(what_, key, parsed.error());
    result = *parsed;
    return {};
  }));
  return result;
}

Result<bool> JsonReader::Bool(std::string_view key) const {
  bool result = false;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_boolean()) return FieldTypeError(value, what_, key, "true or false");
    result = value.get<bool>();
    return {};
  }));
  return result;
}

Result<int64_t> JsonReader::Int(std::string_view key) const {
  int64_t result = 0;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_number()) return FieldTypeError(value, what_, key, "an integer");
    // This test has to come before is_number_integer, which in nlohmann/json is true for unsigned
    // values too. Otherwise 9223372036854775808 would be converted to int64_t instead of reaching
    // the range error below.
    if (value.is_number_unsigned()) {
      const uint64_t number = value.get<uint64_t>();
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        result = static_cast<int64_t>(number);
        return {};
      }
    } else if (value.is_number_integer()) {
      result = value.get<int64_t>();
      return {};
    }
    // Reached by unsigned values above 9223372036854775807 and by floating-point values, even
    // whole ones. The message shows the number itself, not its kind.
    return FieldValueError(what_, key, "a 64-bit integer", DumpJson(value));
  }));
  return result;
}

Result<uint64_t> JsonReader::Uint(std::string_view key) const {
  uint64_t result = 0;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_number()) return FieldTypeError(value, what_, key, "a non-negative integer");
    if (value.is_number_unsigned()) {
      result = value.get<uint64_t>();
      return {};
    }
    // nlohmann/json stores numbers built in code from signed integers as signed, so a non-negative
    // one is accepted here, while -1 goes on to the error.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
      result = static_cast<uint64_t>(value.get<int64_t>());
      return {};
    }
    return FieldValueError(what_, key, "a non-negative 64-bit integer", DumpJson(value));
  }));
  return result;
}

// An absent or null member gives a reader without members, so nested fields read as their
// defaults. Of several matches the last object replaces the earlier ones and is not merged with
// them. The new reader gets `what` alone as its name, not this reader's path.
Result<JsonReader> JsonReader::Object(std::string_view key, std::string_view what) const {
  const Json* result = nullptr;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_object()) return FieldTypeError(value, what_, key, "an object");
    result = &value;
    return {};
  }));
  return JsonReader(result, what);
}

Result<std::map<std::string, std::string>> JsonReader::StringMap(std::string_view key) const {
  std::map<std::string, std::string> result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) {
      result.clear();
      return {};
    }
    if (!value.is_object()) return FieldTypeError(value, what_, key, "an object of strings");
    // The map is not cleared between matches, so several matching objects are merged and a later
    // entry overwrites an earlier one of the same name. A null in place of the object empties it.
    for (const auto& [name, element] : value.get_ref<const Json::object_t&>()) {
      if (element.is_null()) {
        result[name].clear();
      } else if (element.is_string()) {
        result[name] = element.get_ref<const std::string&>();
      } else {
        return FieldTypeError(element, what_, FieldPath(key, name), "a string");
      }
    }
    return {};
  }));
  return result;
}

Result<std::map<std::string, std::string>> ReadNumberTexts(std::string_view text,
                                                           const std::vector<std::string_view>& lower_case_keys,
                                                           std::string_view what) {
  // Numbers arrive as binary values holding their literal, so 1.50 comes back as "1.50" and no
  // digit is lost to a double. whole_text stays off, so bytes after the first value are not
  // examined.
  TAVRIK_ASSIGN_OR_RETURN(const Json value,
                          ParseJsonValue(text, {.numbers_as_text = true, .replace_invalid_utf8 = true}));
  std::map<std::string, std::string> result;
  if (value.is_null()) return result;
  if (!value.is_object()) return ValueTypeError(value, what);
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    // A match is stored under the key as the caller spelled it, not as the document did. Of
    // several numbers for one key the last wins.
    for (std::string_view key : lower_case_keys) {
      if (!KeyMatches(name, key)) continue;
      if (member.is_null()) {
        // try_emplace leaves an existing entry alone: {"a":1,"A":null} keeps "1", while a lone
        // null gives an empty text. An absent member gets no entry, so the two can be told apart.
        result.try_emplace(std::string(key));
      } else if (member.is_binary()) {  // a number, as written
        const Json::binary_t& literal = member.get_binary();
        result[std::string(key)] = std::string(literal.begin(), literal.end());
      } else if (member.is_string()) {
        const std::string& content = member.get_ref<const std::string&>();
        if (!IsJsonNumber(content)) {
          return FieldValueError(what, key, "a number", "the string " + Quote(content));
        }
        result[std::string(key)] = content;
      } else {
        return FieldTypeError(member, what, key, "a number");
      }
    }
  }
  return result;
}

}  // namespace tavrik::base
