// SPDX-License-Identifier: Apache-2.0
// Text forms used in messages: quoted texts and shortest-form numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::base {

// Double-quoted, with ", \ and non-printable characters escaped by
// backslash sequences (\a \b \f \n \r \t \v, \xHH for other controls
// below 0x20 and for 0x7F, \uHHHH / \UHHHHHHHH for non-printable code
// points from 0x80 up), and every byte that is not part of valid UTF-8
// written as \xHH. Printable Unicode is kept. "Non-printable" means: the
// C0 and C1 controls, DEL, separators other than the ASCII space (U+00A0,
// U+2000-U+200A, U+2028, U+2029, ...), format characters (U+00AD,
// U+200B-U+200F, U+202A-U+202E, U+2060-U+206F, U+FEFF, ...), private use
// areas and noncharacters; unassigned code points are not tracked.
std::string Quote(std::string_view text);

// The shortest decimal text that reads back to the same double, as messages
// show numbers: 0.8, 1.5, -0.5, 100, 1000000, 1e+21, 1e-07, 0.0001,
// -0, NaN, +Inf, -Inf. Plain decimal unless the decimal exponent is below -4
// or at least 21; the exponent has a sign and at least two digits.
std::string FormatFloat(double value);

// The double nearest to `digits`, a decimal number the caller has already
// checked to be [+-] digits [. digits] [(e|E) [+-] digits] with at least one
// mantissa digit; rounded to nearest, ties to even. A number beyond the
// largest double reads as a signed infinity and one below half the smallest
// subnormal as a signed zero, both flagged out of range; subnormals are in
// range. Nullopt if `digits` is not such a number after all.
struct DecimalDouble {
  double value;
  bool out_of_range;
};
std::optional<DecimalDouble> ReadDecimalDouble(std::string_view digits);

// Parses a decimal floating-point number: optional sign, digits with an
// optional point and exponent, or the words NaN / Inf / Infinity (any
// letter case, Inf with an optional sign). Underscores, hexadecimal floats
// and surrounding blanks are refused. out-of-range values are an error
// (`number out of range: "<text>"`); malformed text gives
// `not a decimal number: "<text>"`.
// Every error's chain holds ErrParseSyntax() or ErrParseRange().
Result<double> ParseFloat(std::string_view text);
const Error& ErrParseSyntax();
const Error& ErrParseRange();

// Whether `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// ASCII lower case.
std::string ToLower(std::string_view text);

}  // namespace tavrik::base
