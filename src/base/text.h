// Text forms used in messages: %q quoting and %v numbers.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrik::base {

// Double-quoted, with ", \ and non-printable characters escaped by
// backslash sequences (\a \b \f \n \r \t \v, \xHH below 0x80 otherwise,
// \uHHHH / \UHHHHHHHH for non-printable code points), and every byte that
// is not part of valid UTF-8 written as \xHH. Printable Unicode is kept.
std::string Quote(std::string_view text);

// The shortest decimal text that reads back to the same double, as %v
// prints it: 0.8, 1.5, -0.5, 100, 1e+21, 1e-07, NaN, +Inf, -Inf.
// Plain decimal unless the decimal exponent is below -4 or at least 21.
std::string FormatFloat(double value);

// Parses a decimal floating-point number: optional sign, digits with an
// optional point and exponent, or the words NaN / Inf / Infinity (any
// letter case, Inf with an optional sign). Underscores, hexadecimal floats
// and surrounding blanks are refused. Out-of-range values are an error
// (`strconv.ParseFloat: parsing "<text>": value out of range`); malformed
// text gives `strconv.ParseFloat: parsing "<text>": invalid syntax`.
Result<double> ParseFloat(std::string_view text);

// Whether `text` is valid UTF-8.
bool IsValidUTF8(std::string_view text);

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

// ASCII lower case.
std::string ToLower(std::string_view text);

}  // namespace tavrik::base
