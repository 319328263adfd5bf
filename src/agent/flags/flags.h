// SPDX-License-Identifier: Apache-2.0
// Command-line flags.
//
// Syntax: one or two leading dashes; "--name value" or "--name=value"; a
// boolean is set by its bare name or takes a value only as "--name=value";
// a flag given twice takes its last value; parsing stops at the first
// argument that is not a flag (no leading dash, or a lone "-") and after a
// lone "--". -h, -help, --h and --help (when not defined) ask for the usage
// listing.
//
// Errors and the usage listing are handed back by Parse, in the forms:
//   flag provided but not defined: -NAME
//   bad flag syntax: ARG
//   flag needs an argument: -NAME
//   invalid value "VALUE" for flag -NAME: REASON
//   invalid boolean value "VALUE" for -NAME: REASON
//   invalid boolean flag NAME: REASON
// followed by the usage listing:
//   Usage of PROGRAM:
//     -name kind
//       <tab>Help text (default "x")
//   -v<tab>Help of a one-letter boolean on the name's line
// REASON says what is wrong in the value parser's words ("want true or
// false", `not a decimal number: "x"`, `missing unit in duration "10"`);
// VALUE is quoted as Quote does. Flags are listed sorted by
// name; a back-quoted word in the help text replaces the kind word. A
// default equal to the kind's zero value is not shown; text defaults are
// quoted, floats and durations written as FormatFloat and FormatDuration.
//
// Thread-safety: a FlagSet is used from one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "time/time.h"

namespace tavrik::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program_name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register a flag bound to `target`, which receives `default_value` now.
  // The usage listing shows the default unless it is the kind's zero value
  // ("", false, 0, 0s). A Float takes what ParseFloat reads, a
  // DurationFlag what ParseDuration reads.
  // REQUIRES: `name` is not empty, does not start with "-", has no "=" and
  // is not registered yet (violations abort: they are programming errors).
  void String(std::string* target, std::string name, std::string default_value, std::string help);
  void Bool(bool* target, std::string name, bool default_value, std::string help);
  void Float(double* target, std::string name, double default_value, std::string help);
  void DurationFlag(Duration* target, std::string name, Duration default_value, std::string help);
  // A flag written as text and parsed into its type here, by `parse` (a
  // callable taking std::string_view and returning Result<T>): a value that
  // `parse` refuses fails like any invalid value ("invalid value "VALUE"
  // for flag -NAME: REASON", REASON the refusal's message). Listed as a
  // string whose default is `default_text`.
  // REQUIRES: `parse` accepts `default_text` (a violation aborts).
  template <typename T, typename Parse>
  void Parsed(T* target, std::string name, std::string default_text, std::string help, Parse parse) {
    RegisterText(std::move(name), std::move(default_text), std::move(help),
                 [target, parse](const std::string& value) -> std::optional<std::string> {
                   auto parsed = parse(std::string_view(value));
                   if (!parsed.ok()) return parsed.error().message();
                   *target = std::move(parsed).value();
                   return std::nullopt;
                 });
  }

  enum class Outcome { kParsed, kHelp, kError };
  // Parses `args` (without the program name) into the registered targets.
  // `*error_output` receives what the caller writes to standard error: on
  // kHelp the usage listing, on kError the error line, a line feed and the
  // usage listing; it is left empty on kParsed. Arguments after the point
  // where parsing stopped are ignored.
  Outcome Parse(const std::vector<std::string>& args, std::string* error_output);

  // The usage listing, flags sorted by name.
  std::string Usage() const;

 private:
  struct Flag;
  void Register(std::unique_ptr<Flag> flag);
  // A flag of text kind whose `set` stores a value or says why it is none.
  void RegisterText(std::string name, std::string default_text, std::string help,
                    std::function<std::optional<std::string>(const std::string&)> set);

  std::string program_name_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace tavrik::base
