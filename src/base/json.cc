/*
 * Parses JSON text into a Json tree, writes JSON back out, and reads typed fields from a parsed
 * object. Parser moves one cursor over the text and keeps open containers on its own stack; the
 * two general parse functions then insist that nothing but white space follows the value.
 * JsonReader points into the finished tree, which must outlive it, and its getters share one
 * matching loop, so names differing in letter case are visited in document order and later values
 * win. ReadNumberTexts runs the same parser in a mode that keeps number literals exactly as
 * written.
 */
#include "base/json.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/base64.h"
#include "base/text.h"

namespace tavrik::base {
namespace {

// Deeper documents are refused rather than walked.
constexpr size_t kMaxDepth = 10000;
// Stands in for undecodable bytes and for unpaired surrogate escapes; AppendRune writes it as the
// three bytes EF BF BD.
constexpr char32_t kReplacementChar = 0xFFFD;

// The size is at least 1 even for invalid input, so a loop that advances by it makes progress.
struct DecodedRune {
  char32_t rune;
  size_t size;  // 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence that starts at text[i] (i < text.size()).
// Overlong forms, surrogates and values above U+10FFFF are invalid; an
// invalid sequence consumes one byte.
DecodedRune DecodeRune(std::string_view text, size_t i) {
  // Goes through unsigned char because plain char may be signed, and a byte such as 0xE2 would
  // then compare as negative.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  if (first < 0x80) return {first, 1, true};
  size_t size;
  char32_t rune;
  // Only the second byte ever has a narrower range. ED A0 80, for instance, would decode to the
  // surrogate U+D800, and the lowered upper bound 0x9F refuses it.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    size = 2;
    rune = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    size = 3;
    rune = first & 0x0F;
    if (first == 0xE0) low = 0xA0;   // overlong
    if (first == 0xED) high = 0x9F;  // surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    size = 4;
    rune = first & 0x07;
    if (first == 0xF0) low = 0x90;   // overlong
    if (first == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Reached by continuation bytes 0x80 to 0xBF, which cannot start a sequence, by 0xC0 and 0xC1,
    // which could only start overlong forms, and by 0xF5 and above, which lie beyond U+10FFFF.
    return {kReplacementChar, 1, false};
  }
  // A sequence cut off by the end of the text is invalid. The subtraction cannot wrap, since i is
  // below text.size().
  if (text.size() - i < size) return {kReplacementChar, 1, false};
  for (size_t k = 1; k < size; ++k) {
    const unsigned char next = byte(i + k);
    const unsigned char min = k == 1 ? low : 0x80;
    const unsigned char max = k == 1 ? high : 0xBF;
    if (next < min || next > max) return {kReplacementChar, 1, false};
    // Each continuation byte adds six bits: E2 84 AA goes from 0x2 to 0x84 to 0x212A.
    rune = (rune << 6) | (next & 0x3F);
  }
  return {rune, size, true};
}

// Encodes without checking, so the caller must pass a value up to 0x10FFFF that is not a
// surrogate. For example, 0x17F takes the two-byte branch and becomes C5 BF.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// A byte as the parser's messages show it: 'x', '\n', '\x01'.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  std::string out = "'";
  // Bytes from 0x7F up are shown in hexadecimal, which keeps messages ASCII; the first byte of a
  // multi-byte character appears alone, as '\xe2'.
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  out += '\'';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for a byte that is no hexadecimal digit; the caller must test for that before shifting
// the result into a value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Error& ErrUnexpectedEnd() {
  // Built on the first call and shared afterwards; a function returning it by value gets its own
  // copy.
  static const Error error = Error::New("unexpected end of JSON input");
  return error;
}

// A recursive-descent parser run on an explicit stack, so that deep nesting
// costs heap, not call stack.
class Parser {
 public:
  struct Options {
    bool numbers_as_text = false;       // numbers become binary values of their literal
    bool replace_invalid_utf8 = false;  // otherwise invalid UTF-8 is an error
  };

  // Keeps a view of the text, so the text must stay alive while parsing; the resulting tree holds
  // its own strings.
  Parser(std::string_view text, Options options) : text_(text), options_(options) {}

  // Parses the value that starts after any white space at the current
  // position and stops right after it.
  Result<Json> ParseValue();

  // Only white space remains.
  Error ExpectEnd() {
    // Meant to run after ParseValue has succeeded, which leaves the cursor right behind the value.
    SkipSpace();
    if (pos_ < text_.size()) return InvalidCharacter("after top-level value");
    return {};
  }

 private:
  // An open array or object. Object members are collected here first, so
  // that a repeated name costs a hash look-up instead of a scan.
  struct Frame {
    // Points at the root or at an element held by the enclosing frame. The enclosing container
    // receives no further element until this one closes, so no reallocation moves the target.
    Json* container;
    bool is_object;
    std::string key;  // the pending member name
    std::vector<std::pair<std::string, Json>> members;
    // Runs parallel to members: both grow together in Place, and Close reads them by the same
    // position.
    std::vector<bool> superseded;  // by a later member of the same name
    // Maps a name to the position of its latest member.
    std::unordered_map<std::string, size_t> index;
  };

  bool AtEnd() const { return pos_ >= text_.size(); }
  // Requires that AtEnd() is false; InvalidCharacter reads through it and has the same
  // precondition.
  char Peek() const { return text_[pos_]; }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  Error InvalidCharacter(std::string_view context) const {
    std::string message = "invalid character ";
    message += QuoteByte(static_cast<unsigned char>(Peek()));
    message += ' ';
    message += context;
    return Error::New(std::move(message));
  }

  static Json* Place(std::vector<Frame>& stack, Json& root, Json value);
  static void Close(Frame& frame);
  Error ParseMemberName(Frame& frame);
  Error ParseScalar(Json& out);
  Error ParseString(std::string& out);
  Error ParseEscape(std::string& out);
  Error ParseNumber(Json& out);
  Error ParseLiteral(std::string_view word, Json value, Json& out);

  std::string_view text_;
  Options options_;
  size_t pos_ = 0;
};

// Stores a finished value where the innermost open container expects it and
// returns its address, which stays valid while the value is open.
Json* Parser::Place(std::vector<Frame>& stack, Json& root, Json value) {
  if (stack.empty()) {
    root = std::move(value);
    return &root;
  }
  Frame& frame = stack.back();
  if (!frame.is_object) {
    auto& array = frame.container->get_ref<Json::array_t&>();
    array.push_back(std::move(value));
    return &array.back();
  }
  // The look-up copies the key and must precede the move of the key further down. For
  // {"a":1,"a":2}, the second "a" finds position 0, marks it superseded and points the index at 1,
  // so Close keeps only the 2.
  auto [known, inserted] = frame.index.try_emplace(frame.key, frame.members.size());
  if (!inserted) {
    frame.superseded[known->second] = true;  // a repeated name: the later value counts
    known->second = frame.members.size();
  }
  frame.members.emplace_back(std::move(frame.key), std::move(value));
  frame.superseded.push_back(false);
  return &frame.members.back().second;
}

// Moves an object's surviving members into it, in document order.
void Parser::Close(Frame& frame) {
  // Array elements were put straight into their container by Place, so there is nothing left to
  // move.
  if (!frame.is_object) return;
  Json::object_t object;
  object.reserve(frame.index.size());
  for (size_t i = 0; i < frame.members.size(); ++i) {
    // A survivor stands where its last occurrence stood: {"a":1,"b":2,"a":3} comes out as b, then
    // a.
    if (frame.superseded[i]) continue;
    // The names are unique by now: append without the map's own look-up.
    object.Container::emplace_back(std::move(frame.members[i].first), std::move(frame.members[i].second));
  }
  frame.container->get_ref<Json::object_t&>() = std::move(object);
}

Error Parser::ParseMemberName(Frame& frame) {
  SkipSpace();
  if (AtEnd()) return ErrUnexpectedEnd();
  // Also catches a trailing comma: in {"a":1,} the closing brace arrives here where a name has to
  // start.
  if (Peek() != '"') return InvalidCharacter("looking for beginning of object key string");
  // Place has moved the previous name out, which leaves the string's content unspecified, and
  // ParseString appends.
  frame.key.clear();
  TAVRIK_RETURN_IF_ERROR(ParseString(frame.key));
  SkipSpace();
  if (AtEnd()) return ErrUnexpectedEnd();
  if (Peek() != ':') return InvalidCharacter("after object key");
  ++pos_;
  return {};
}

// Alternates between starting a value and closing finished containers. In [1,{"a":2}] the array is
// placed and pushed, 1 is placed in it, the comma leads back to the top, the object is placed and
// pushed with its name "a" read ahead, 2 becomes its member, and the two closing brackets pop both
// frames until the empty stack returns the root.
Result<Json> Parser::ParseValue() {
  Json root;
  std::vector<Frame> stack;
  while (true) {
    // A value starts here.
    SkipSpace();
    if (AtEnd()) return ErrUnexpectedEnd();
    const char c = Peek();
    if (c == '{' || c == '[') {
      // Checked before the push, so 10000 containers may be open at once; one more is refused even
      // if it is empty.
      if (stack.size() >= kMaxDepth) return Error::New("exceeded max depth");
      const bool is_object = c == '{';
      // The container is placed while still empty, because its frame needs a settled address
      // before the contents are parsed.
      Json* container = Place(stack, root, is_object ? Json::object() : Json::array());
      ++pos_;
      SkipSpace();
      if (AtEnd()) return ErrUnexpectedEnd();
      if (Peek() != (is_object ? '}' : ']')) {
        stack.push_back(Frame{container, is_object, {}, {}, {}, {}});
        if (is_object) TAVRIK_RETURN_IF_ERROR(ParseMemberName(stack.back()));
        continue;
      }
      ++pos_;  // an empty container is complete at once
    } else {
      Json value;
      TAVRIK_RETURN_IF_ERROR(ParseScalar(value));
      Place(stack, root, std::move(value));
    }

    // A value ended: close containers until one expects another element.
    while (true) {
      // Returns without looking at what follows; ExpectEnd is the check for trailing text.
      if (stack.empty()) return root;
      SkipSpace();
      if (AtEnd()) return ErrUnexpectedEnd();
      Frame& frame = stack.back();
      const char next = Peek();
      if (next == (frame.is_object ? '}' : ']')) {
        ++pos_;
        Close(frame);
        stack.pop_back();
        // The container just closed is itself a finished value of its parent, so the same question
        // is asked again; "]]" closes two levels here.
        continue;
      }
      if (next != ',') {
        return InvalidCharacter(frame.is_object ? "after object key:value pair" : "after array element");
      }
      ++pos_;
      if (frame.is_object) TAVRIK_RETURN_IF_ERROR(ParseMemberName(frame));
      break;
    }
  }
}

// The caller has skipped white space and made sure that a byte is left to look at.
Error Parser::ParseScalar(Json& out) {
  switch (Peek()) {
    case '"': {
      std::string text;
      TAVRIK_RETURN_IF_ERROR(ParseString(text));
      out = std::move(text);
      return {};
    }
    case 't': return ParseLiteral("true", true, out);
    case 'f': return ParseLiteral("false", false, out);
    case 'n': return ParseLiteral("null", nullptr, out);
    default:
      if (Peek() == '-' || IsDigit(Peek())) return ParseNumber(out);
      return InvalidCharacter("looking for beginning of value");
  }
}

// Stops right after the word without checking what follows: "truex" passes here, and the caller
// then refuses the x. A mismatch inside the word, as in "trux", names both the x found and the e
// expected.
Error Parser::ParseLiteral(std::string_view word, Json value, Json& out) {
  for (size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (AtEnd()) return ErrUnexpectedEnd();
    if (Peek() != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting ";
      context += QuoteByte(static_cast<unsigned char>(word[i]));
      context += ')';
      return InvalidCharacter(context);
    }
  }
  out = std::move(value);
  return {};
}

// Appends to out without clearing it and leaves the cursor behind the closing quote. On an error,
// out may hold the part read so far.
Error Parser::ParseString(std::string& out) {
  ++pos_;  // the opening quote
  while (true) {
    // Copy the run of plain ASCII at once.
    size_t run = pos_;
    while (run < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (AtEnd()) return ErrUnexpectedEnd();
    const unsigned char c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      TAVRIK_RETURN_IF_ERROR(ParseEscape(out));
      continue;
    }
    // Raw control characters are not allowed in a JSON string; they have to be written as escapes.
    if (c < 0x20) return InvalidCharacter("in string literal");
    DecodedRune decoded = DecodeRune(text_, pos_);
    if (decoded.valid) {
      out.append(text_.substr(pos_, decoded.size));
    } else if (options_.replace_invalid_utf8) {
      // An invalid sequence advances by one byte, so the two bytes E2 84 before a closing quote
      // give two replacement characters.
      AppendRune(out, kReplacementChar);
    } else {
      return Error::New("invalid UTF-8 in string literal");
    }
    pos_ += decoded.size;
  }
}

Error Parser::ParseEscape(std::string& out) {
  ++pos_;  // the backslash
  if (AtEnd()) return ErrUnexpectedEnd();
  const char c = Peek();
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return InvalidCharacter("in string escape code");
  }
  if (simple != 0) {
    out += simple;
    ++pos_;
    return {};
  }
  // \uXXXX, possibly the first half of a surrogate pair.
  auto read_hex4 = [&](char32_t& value) -> Error {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      ++pos_;
      if (AtEnd()) return ErrUnexpectedEnd();
      const int digit = HexValue(Peek());
      if (digit < 0) return InvalidCharacter("in \\u hexadecimal character escape");
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    ++pos_;
    return {};
  };
  char32_t rune;
  TAVRIK_RETURN_IF_ERROR(read_hex4(rune));
  if (rune >= 0xD800 && rune <= 0xDFFF) {
    char32_t low = 0;
    // Only a high half, up to 0xDBFF, can begin a pair. The length test comes before the two
    // indexed reads, which could otherwise run past the text.
    const bool pair_follows = rune <= 0xDBFF && text_.size() - pos_ >= 2 && text_[pos_] == '\\' &&
                              text_[pos_ + 1] == 'u';
    if (pair_follows) {
      const size_t before = pos_;
      ++pos_;  // onto the 'u'
      TAVRIK_RETURN_IF_ERROR(read_hex4(low));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendRune(out, 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00));
        return {};
      }
      pos_ = before;  // not a pair: the second escape stands on its own
    }
    // Applies whatever the options say: an unpaired surrogate written as an escape is replaced,
    // not treated as invalid UTF-8.
    rune = kReplacementChar;
  }
  AppendRune(out, rune);
  return {};
}

Error Parser::ParseNumber(Json& out) {
  const size_t start = pos_;
  bool integral = true;
  auto require_digit = [&](std::string_view context) -> Error {
    if (AtEnd()) return ErrUnexpectedEnd();
    if (!IsDigit(Peek())) return InvalidCharacter(context);
    return {};
  };
  if (Peek() == '-') {
    ++pos_;
    TAVRIK_RETURN_IF_ERROR(require_digit("in numeric literal"));
  }
  // A leading zero ends the integer part. In "012" the number is 0, and the caller refuses the 1
  // that follows.
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && Peek() == '.') {
    // A fraction or an exponent makes the value a double even if it is whole, so 1e3 is later
    // refused by the integer getters.
    integral = false;
    ++pos_;
    TAVRIK_RETURN_IF_ERROR(require_digit("after decimal point in numeric literal"));
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    integral = false;
    ++pos_;
    if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
    TAVRIK_RETURN_IF_ERROR(require_digit("in exponent of numeric literal"));
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  if (options_.numbers_as_text) {
    // Held as a binary value, so that it stays distinct from a string.
    out = Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()));
    return {};
  }
  const char* first = literal.data();
  const char* last = first + literal.size();
  // Integers are tried exactly first, because a double cannot represent every integer beyond 2^53.
  // Negative literals become int64_t and others uint64_t; one that fits neither, such as
  // 18446744073709551616, falls through to the double below.
  if (integral) {
    if (literal[0] == '-') {
      int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out = value;
        return {};
      }
    } else {
      uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out = value;
        return {};
      }
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // from_chars leaves the value untouched when it is out of range, so it does not tell 1e999 from
  // 1e-999, whereas strtod does.
  if (ec == std::errc::result_out_of_range) {
    // strtod gives infinity or a (signed) zero; the text is plain ASCII.
    value = std::strtod(std::string(literal).c_str(), nullptr);
  } else if (ec != std::errc() || end != last) {
    return Error::New("invalid number literal");  // unreachable: the grammar was checked
  }
  out = value;
  return {};
}

// Member-name matching without regard to letter case, as Unicode simple
// case folding sees it for ASCII keys: besides A-Z/a-z, the Kelvin sign
// U+212A matches k and the long s U+017F matches s.
bool KeyMatches(std::string_view name, std::string_view key) {
  // The position in name advances separately from the one in key, since one key letter can match
  // several bytes: the Kelvin sign takes three, the long s two.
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
    DecodedRune decoded = DecodeRune(name, i);
    if (decoded.valid && ((decoded.rune == 0x212A && k == 'k') || (decoded.rune == 0x17F && k == 's'))) {
      i += decoded.size;
      continue;
    }
    if (static_cast<unsigned char>(raw) != n) return false;  // non-ASCII key bytes match exactly
    ++i;
  }
  // Bytes left over in the name mean no match: "tokens" does not match the key "token".
  return i == name.size();
}

// Calls `visit` with each member of `object` (may be nullptr) whose name
// matches `key`, in document order, until one returns an error.
template <typename Visit>
Error ForEachMatch(const Json* object, std::string_view key, Visit visit) {
  // A null pointer stands for a JSON null or an absent object; nothing is visited, so the getters
  // return their defaults.
  if (object == nullptr) return {};
  for (const auto& [name, value] : object->get_ref<const Json::object_t&>()) {
    // The loop goes on after a match. The parser merges only names with identical bytes, so
    // {"ID":1,"id":2} still has both members here, and the visitor decides how they combine.
    if (KeyMatches(name, key)) TAVRIK_RETURN_IF_ERROR(visit(value));
  }
  return {};
}

// The kind of a JSON value as decoding errors name it.
std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    // Covers the integer and floating types, and also the binary values that hold numbers when the
    // parser keeps literals.
    default: return "number";
  }
}

std::string FieldPath(std::string_view what, std::string_view key) {
  std::string path(what);
  // An empty prefix adds no dot, so the key stands alone.
  if (!path.empty()) path += '.';
  path += key;
  return path;
}

// "json: cannot unmarshal <kind> into Go struct field <what>.<key> of type <type>";
// `kind` may carry the offending number ("number 1.5").
Error FieldKindError(std::string_view kind, std::string_view what, std::string_view key, std::string_view type) {
  std::string message = "json: cannot unmarshal ";
  message += kind;
  message += " into Go struct field ";
  message += FieldPath(what, key);
  message += " of type ";
  message += type;
  return Error::New(std::move(message));
}

Error FieldTypeError(const Json& value, std::string_view what, std::string_view key, std::string_view type) {
  return FieldKindError(KindName(value), what, key, type);
}

Error ValueTypeError(const Json& value, std::string_view what) {
  std::string message = "json: cannot unmarshal ";
  message += KindName(value);
  message += " into Go value of type ";
  message += what;
  return Error::New(std::move(message));
}

Error FieldError(std::string_view what, std::string_view key, const Error& cause) {
  return Error::Prefix("json: field " + FieldPath(what, key), cause);
}

}  // namespace

// The tolerance covers bytes inside strings; anywhere else such a byte is still a syntax error.
Result<Json> ParseJsonReplacingInvalidUTF8(std::string_view text) {
  Parser parser(text, {.numbers_as_text = false, .replace_invalid_utf8 = true});
  TAVRIK_ASSIGN_OR_RETURN(Json value, parser.ParseValue());
  TAVRIK_RETURN_IF_ERROR(parser.ExpectEnd());
  return value;
}

// Leaves both options off, so an invalid byte in a string fails the whole parse.
Result<Json> ParseJson(std::string_view text) {
  Parser parser(text, {});
  TAVRIK_ASSIGN_OR_RETURN(Json value, parser.ParseValue());
  TAVRIK_RETURN_IF_ERROR(parser.ExpectEnd());
  return value;
}

std::string DumpJson(const Json& value) {
  try {
    // Writes one line without indentation and leaves non-ASCII text unescaped. An infinity, which
    // an overflowing literal can produce, is printed as null.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return "null";  // not reached with the replacing error handler
  }
}

// Appends a quoted string to whatever out already holds, always as valid UTF-8 for the part it
// adds.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
      }
      ++i;
      continue;
    }
    DecodedRune decoded = DecodeRune(text, i);
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  out += '"';
}

// Keeps the address of the value, not a copy. Null is accepted and reads like an object without
// members; other non-objects are errors.
Result<JsonReader> JsonReader::Read(const Json& value, std::string_view what) {
  if (value.is_object()) return JsonReader(&value, what);
  if (value.is_null()) return JsonReader(nullptr, what);
  return ValueTypeError(value, what);
}

const Json* JsonReader::Find(std::string_view key) const {
  const Json* found = nullptr;
  ForEachMatch(object_, key, [&](const Json& value) -> Error {
    // Nulls are passed over, so {"a":1,"A":null} still finds the 1. The result points into the
    // tree and is nullptr when nothing matched.
    if (!value.is_null()) found = &value;
    return {};
  }).IgnoreError();
  return found;
}

Result<std::string> JsonReader::String(std::string_view key) const {
  std::string result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    // A null leaves the result as it was: empty, or the text of an earlier match. A wrong type in
    // one match fails the call even if another match is fine.
    if (value.is_null()) return {};
    if (!value.is_string()) return FieldTypeError(value, what_, key, "string");
    result = value.get_ref<const std::string&>();
    return {};
  }));
  return result;
}

Result<std::string> JsonReader::Bytes(std::string_view key) const {
  std::string result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) {
      // Unlike String, a null discards what an earlier match gave: {"d":"QQ==","D":null} yields no
      // bytes here.
      result.clear();
      return {};
    }
    if (!value.is_string()) return FieldTypeError(value, what_, key, "[]uint8");
    Result<std::string> decoded = Base64Decode(value.get_ref<const std::string&>());
    if (!decoded.ok()) return FieldError(what_, key, decoded.error());
    result = std::move(decoded).value();
    return {};
  }));
  return result;
}

Result<Time> JsonReader::Instant(std::string_view key) const {
  // Keeps its default value when the member is absent or null; a string that does not parse is an
  // error.
  Time result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_string()) return FieldTypeError(value, what_, key, "time.Time");
    Result<Time> parsed = ParseRFC3339(value.get_ref<const std::string&>());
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
    // Takes only true and false; numbers and strings such as "true" are not converted.
    if (!value.is_boolean()) return FieldTypeError(value, what_, key, "bool");
    result = value.get<bool>();
    return {};
  }));
  return result;
}

Result<int64_t> JsonReader::Int(std::string_view key) const {
  int64_t result = 0;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_number()) return FieldTypeError(value, what_, key, "int64");
    // Tested first because is_number_integer() also holds for unsigned values, and the parser
    // stores literals without a minus sign as unsigned.
    if (value.is_number_unsigned()) {
      const uint64_t number = value.get<uint64_t>();
      // 9223372036854775807 passes; one more leaves this block and reaches the error at the end,
      // as do doubles such as 2.0.
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        result = static_cast<int64_t>(number);
        return {};
      }
    } else if (value.is_number_integer()) {
      result = value.get<int64_t>();
      return {};
    }
    return FieldKindError("number " + DumpJson(value), what_, key, "int64");
  }));
  return result;
}

Result<uint64_t> JsonReader::Uint(std::string_view key) const {
  uint64_t result = 0;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_number()) return FieldTypeError(value, what_, key, "uint64");
    if (value.is_number_unsigned()) {
      result = value.get<uint64_t>();
      return {};
    }
    // In parsed text a signed value comes from a literal with a minus sign, so -0 is accepted as 0
    // and -1 is refused.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
      result = static_cast<uint64_t>(value.get<int64_t>());
      return {};
    }
    return FieldKindError("number " + DumpJson(value), what_, key, "uint64");
  }));
  return result;
}

// The returned reader points into the same tree. For an absent or null member it has no object, so
// nested getters give defaults without a check by the caller. The what argument names the nested
// type in that reader's own errors.
Result<JsonReader> JsonReader::Object(std::string_view key, std::string_view what) const {
  const Json* result = nullptr;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) return {};
    if (!value.is_object()) return FieldTypeError(value, what_, key, what);
    result = &value;
    return {};
  }));
  return JsonReader(result, what);
}

Result<std::map<std::string, std::string>> JsonReader::StringMap(std::string_view key) const {
  std::map<std::string, std::string> result;
  TAVRIK_RETURN_IF_ERROR(ForEachMatch(object_, key, [&](const Json& value) -> Error {
    if (value.is_null()) {
      // Drops the entries gathered from earlier matches. Matching objects are otherwise merged:
      // {"m":{"a":"1"},"M":{"b":"2"}} gives both a and b.
      result.clear();
      return {};
    }
    if (!value.is_object()) return FieldTypeError(value, what_, key, "map[string]string");
    for (const auto& [name, element] : value.get_ref<const Json::object_t&>()) {
      if (element.is_null()) {
        // A null element becomes an empty string and replaces an earlier entry of the same name.
        // Unlike the outer key, these names are compared exactly.
        result[name].clear();
      } else if (element.is_string()) {
        result[name] = element.get_ref<const std::string&>();
      } else {
        return FieldTypeError(element, what_, FieldPath(key, name), "string");
      }
    }
    return {};
  }));
  return result;
}

// Checks the same grammar as ParseNumber, but over the whole text: "-0.5e3" passes, while "", "-",
// "1." and ".5" fail.
bool IsJsonNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // Nothing but a fraction or an exponent may follow a leading zero; "01" stops at position 1 and
  // fails the final length test.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// Keeps digits that a conversion would lose: 1.50 stays "1.50". The result uses the caller's
// spelling of the keys, and keys without a match are left out.
Result<std::map<std::string, std::string>> ReadNumberTexts(std::string_view text,
                                                           const std::vector<std::string_view>& lower_case_keys,
                                                           std::string_view what) {
  Parser parser(text, {.numbers_as_text = true, .replace_invalid_utf8 = true});
  TAVRIK_ASSIGN_OR_RETURN(const Json value, parser.ParseValue());
  std::map<std::string, std::string> result;
  if (value.is_null()) return result;
  if (!value.is_object()) return ValueTypeError(value, what);
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    for (std::string_view key : lower_case_keys) {
      if (!KeyMatches(name, key)) continue;
      if (member.is_null()) {
        // Adds an empty text only if the key has none yet, so a null does not erase an earlier
        // number.
        result.try_emplace(std::string(key));
      } else if (member.is_binary()) {  // a number, as written
        const Json::binary_t& literal = member.get_binary();
        result[std::string(key)] = std::string(literal.begin(), literal.end());
      } else if (member.is_string()) {
        const std::string& content = member.get_ref<const std::string&>();
        // A string is accepted if its content is a number literal, so "12" in quotes gives the
        // same text as a bare 12; an empty string is refused.
        if (!IsJsonNumber(content)) {
          return Error::New("json: invalid number literal, trying to unmarshal " + Quote("\"" + content + "\"") +
                            " into Number");
        }
        result[std::string(key)] = content;
      } else {
        return FieldTypeError(member, what, key, "json.Number");
      }
    }
  }
  return result;
}

}  // namespace tavrik::base
