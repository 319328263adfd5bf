// Command-line flags.
//
// Syntax: one or two leading dashes; "--name value" or "--name=value"; a
// boolean is set by its bare name or takes a value only as "--name=value";
// a flag given twice takes its last value; parsing stops at the first
// argument that is not a flag (no leading dash, or a lone "-") and after a
// lone "--". -h, -help, --h and --help (when not defined) ask for the usage
// listing.
//
// Errors and the usage listing are written to the error stream given to
// Parse, in the forms:
//   flag provided but not defined: -NAME
//   bad flag syntax: ARG
//   flag needs an argument: -NAME
//   invalid value "VALUE" for flag -NAME: REASON
//   invalid boolean value "VALUE" for -NAME: REASON
//   invalid boolean flag NAME: REASON
// followed by the usage listing:
//   Usage of PROGRAM:
//     -name kind
//     \tHelp text (default "x")
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace tavrik::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register a flag bound to `target`, which receives `default_value` now.
  // The usage listing shows the default unless it is the kind's zero value.
  void String(std::string* target, std::string name, std::string default_value, std::string help);
  void Bool(bool* target, std::string name, bool default_value, std::string help);
  void Float(double* target, std::string name, double default_value, std::string help);
  void DurationFlag(Duration* target, std::string name, Duration default_value, std::string help);

  enum class Outcome { kParsed, kHelp, kError };
  // Parses `args` (without the program name). On kHelp the usage listing,
  // on kError the error line and the usage listing, have been written to
  // `error_stream` (a callback receiving whole text blocks).
  Outcome Parse(const std::vector<std::string>& args, std::string* error_output);

  // The usage listing, flags sorted by name.
  std::string Usage() const;

 private:
  struct Flag;
  std::string program_name_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace tavrik::base
