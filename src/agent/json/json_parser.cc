// SPDX-License-Identifier: Apache-2.0
#include "json/json_parser.h"

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/hex.h"
#include "text/text.h"
#include "text/utf8.h"

namespace tavrik::base {
namespace {

// Deeper documents are refused rather than walked.
constexpr size_t kMaxDepth = 10000;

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
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    AppendHex(out, c, 2);
  }
  out += '\'';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const Error& ErrUnexpectedEnd() {
  static const Error error = Error::New("unexpected end of JSON input");
  return error;
}

// A recursive-descent parser run on an explicit stack, so that deep nesting
// costs heap, not call stack.
class Parser {
 public:
  using Options = JsonParseOptions;

  Parser(std::string_view text, Options options) : text_(text), options_(options) {}

  // Parses the value that starts after any white space at the current
  // position and stops right after it.
  Result<Json> ParseValue();

  // Only white space remains.
  Error ExpectEnd() {
    SkipSpace();
    if (pos_ < text_.size()) return InvalidCharacter("after top-level value");
    return {};
  }

 private:
  // An open array or object. Object members are collected here first, so
  // that a repeated name costs a hash look-up instead of a scan.
  struct Frame {
    Json* container;
    bool is_object;
    std::string key;  // the pending member name
    std::vector<std::pair<std::string, Json>> members;
    std::vector<bool> superseded;  // by a later member of the same name
    std::unordered_map<std::string, size_t> index;
  };

  bool AtEnd() const { return pos_ >= text_.size(); }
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
  if (!frame.is_object) return;
  Json::object_t object;
  object.reserve(frame.index.size());
  for (size_t i = 0; i < frame.members.size(); ++i) {
    if (frame.superseded[i]) continue;
    // The names are unique by now: append without the map's own look-up.
    object.Container::emplace_back(std::move(frame.members[i].first), std::move(frame.members[i].second));
  }
  frame.container->get_ref<Json::object_t&>() = std::move(object);
}

Error Parser::ParseMemberName(Frame& frame) {
  SkipSpace();
  if (AtEnd()) return ErrUnexpectedEnd();
  if (Peek() != '"') return InvalidCharacter("looking for beginning of object key string");
  frame.key.clear();
  TAVRIK_RETURN_IF_ERROR(ParseString(frame.key));
  SkipSpace();
  if (AtEnd()) return ErrUnexpectedEnd();
  if (Peek() != ':') return InvalidCharacter("after object key");
  ++pos_;
  return {};
}

Result<Json> Parser::ParseValue() {
  Json root;
  std::vector<Frame> stack;
  while (true) {
    // A value starts here.
    SkipSpace();
    if (AtEnd()) return ErrUnexpectedEnd();
    const char c = Peek();
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return Error::New("exceeded max depth");
      const bool is_object = c == '{';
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
      if (stack.empty()) return root;
      SkipSpace();
      if (AtEnd()) return ErrUnexpectedEnd();
      Frame& frame = stack.back();
      const char next = Peek();
      if (next == (frame.is_object ? '}' : ']')) {
        ++pos_;
        Close(frame);
        stack.pop_back();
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
    if (c < 0x20) return InvalidCharacter("in string literal");
    const DecodedRune decoded = DecodeRune(text_, pos_);
    if (decoded.valid) {
      out.append(text_.substr(pos_, decoded.size));
    } else if (options_.replace_invalid_utf8) {
      AppendRune(out, kReplacementRune);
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
      const int digit = HexDigitValue(Peek());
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
    rune = kReplacementRune;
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
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && Peek() == '.') {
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
  // Beyond the range of a double: infinity or a (signed) zero.
  const std::optional<DecimalDouble> read = ReadDecimalDouble(literal);
  if (!read) return Error::New("invalid number literal");  // unreachable: the grammar was checked
  out = read->value;
  return {};
}

}  // namespace

Result<Json> ParseJsonValue(std::string_view text, JsonParseOptions options) {
  Parser parser(text, options);
  TAVRIK_ASSIGN_OR_RETURN(Json value, parser.ParseValue());
  if (options.whole_text) TAVRIK_RETURN_IF_ERROR(parser.ExpectEnd());
  return value;
}

Result<Json> ParseJson(std::string_view text) { return ParseJsonValue(text, {.whole_text = true}); }

Result<Json> ParseJsonReplacingInvalidUtf8(std::string_view text) {
  return ParseJsonValue(text, {.replace_invalid_utf8 = true, .whole_text = true});
}

}  // namespace tavrik::base
