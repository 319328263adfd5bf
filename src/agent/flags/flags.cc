// SPDX-License-Identifier: Apache-2.0
#include "flags/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.h"

namespace tavrik::base {

// Turns an argument list into typed variables through one table of flags, each carrying a setter
// closure that hides its target's type. The registering methods build a Flag, write the default
// into the target and hand the Flag to Register, which checks the name and takes ownership. Parse
// then splits each argument into a name and an optional value, looks the name up and calls the
// setter, so it needs to know only whether a flag is boolean. Usage reads the same table. Flags
// must therefore be registered before Parse runs.
struct FlagSet::Flag {
  std::string name;
  std::string help;
  // The word shown after the name in the usage listing; empty for booleans.
  std::string kind;
  // Tells Parse not to take the next argument as this flag's value.
  bool is_bool = false;
  // Only affects the listing, where the default is then put in quotes.
  bool is_string = false;
  // The text forms of the default and of the kind's zero value.
  std::string default_text;
  // Stays empty for text flags, so an empty text default counts as zero and is not listed.
  std::string zero_text;
  // Stores a value given on the command line, or returns the reason why it
  // is not one, in the value parser's words.
  std::function<std::optional<std::string>(const std::string&)> set;
};

namespace {

// The boolean words a flag accepts.
std::optional<bool> ParseBool(std::string_view text) {
  // The match is exact: "tRUE", "yes" and the empty string all give nullopt.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

// The help text with a back-quoted word, if any, unquoted, and the word to
// show after the flag's name: the back-quoted word, else the kind.
std::pair<std::string, std::string> UnquoteUsage(const std::string& help, const std::string& kind) {
  // Only the first pair of back quotes counts. "read `path` first" with kind "string" gives the
  // word "path" and the help "read path first"; a single unpaired back quote stays in the text and
  // the kind is used.
  const size_t open = help.find('`');
  if (open != std::string::npos) {
    const size_t close = help.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = help.substr(open + 1, close - open - 1);
      return {word, help.substr(0, open) + word + help.substr(close + 1)};
    }
  }
  return {kind, help};
}

// Indents continuation lines of a help text like its first line when that stands below the flag's
// name.
std::string ReplaceNewlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

// Defined here because destroying the unique_ptr elements needs the complete Flag, which the
// header only declares.
FlagSet::~FlagSet() = default;

void FlagSet::Register(std::unique_ptr<Flag> flag) {
  // Parse could never match such names: it cuts a name at "=", and rejects one that is empty or
  // still starts with a dash after the leading dashes are removed.
  const bool bad_name = flag->name.empty() || flag->name[0] == '-' || flag->name.find('=') != std::string::npos;
  // Parse stops at the first entry with a matching name, so a second one would never be reached.
  const bool taken = std::any_of(flags_.begin(), flags_.end(), [&](const auto& f) { return f->name == flag->name; });
  if (bad_name || taken) {
    std::fprintf(stderr, "%s: flag %s: %s\n", program_name_.c_str(), bad_name ? "has a bad name" : "redefined",
                 flag->name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

void FlagSet::String(std::string* target, std::string name, std::string default_value, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->help = std::move(help);
  flag->kind = "string";
  flag->is_string = true;
  // Copied, since the default itself is moved into the target further down.
  flag->default_text = default_value;
  // The closure keeps the bare pointer, so the target must stay alive for as long as Parse may be
  // called.
  flag->set = [target](const std::string& value) -> std::optional<std::string> {
    *target = value;
    return std::nullopt;
  };
  *target = std::move(default_value);
  Register(std::move(flag));
}

void FlagSet::RegisterText(std::string name, std::string default_text, std::string help,
                           std::function<std::optional<std::string>(const std::string&)> set) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->help = std::move(help);
  flag->kind = "string";
  flag->is_string = true;
  flag->default_text = default_text;
  flag->set = std::move(set);
  // This call both checks the default and stores it in the target; a returned reason means it was
  // refused.
  if (flag->set(default_text)) {
    std::fprintf(stderr, "%s: flag %s: default %s does not parse\n", program_name_.c_str(), flag->name.c_str(),
                 default_text.c_str());
    std::abort();
  }
  Register(std::move(flag));
}

// The kind is left empty, so the listing shows a word after the name only if the help text
// back-quotes one.
void FlagSet::Bool(bool* target, std::string name, bool default_value, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->help = std::move(help);
  flag->is_bool = true;
  flag->default_text = default_value ? "true" : "false";
  flag->zero_text = "false";
  flag->set = [target](const std::string& value) -> std::optional<std::string> {
    std::optional<bool> parsed = ParseBool(value);
    if (!parsed) return std::string("want true or false");
    *target = *parsed;
    return std::nullopt;
  };
  *target = default_value;
  Register(std::move(flag));
}

void FlagSet::Float(double* target, std::string name, double default_value, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->help = std::move(help);
  flag->kind = "float";
  // Default and zero go through the same formatter because Usage compares them as text.
  flag->default_text = FormatFloat(default_value);
  flag->zero_text = FormatFloat(0);
  flag->set = [target](const std::string& value) -> std::optional<std::string> {
    Result<double> parsed = ParseFloat(value);
    if (!parsed.ok()) return parsed.error().message();
    *target = *parsed;
    return std::nullopt;
  };
  *target = default_value;
  Register(std::move(flag));
}

void FlagSet::DurationFlag(Duration* target, std::string name, Duration default_value, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->help = std::move(help);
  flag->kind = "duration";
  flag->default_text = FormatDuration(default_value);
  flag->zero_text = FormatDuration(Duration(0));
  flag->set = [target](const std::string& value) -> std::optional<std::string> {
    Result<Duration> parsed = ParseDuration(value);
    // Returning before the assignment keeps the target's previous value when the text is refused.
    if (!parsed.ok()) return parsed.error().message();
    *target = *parsed;
    return std::nullopt;
  };
  *target = default_value;
  Register(std::move(flag));
}

// Setters run as the arguments are read, so after kError or kHelp the flags that came earlier have
// already changed their targets. A null `error_output` is allowed and discards the text.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* error_output) {
  std::string ignored;
  std::string& output = error_output != nullptr ? *error_output : ignored;
  output.clear();
  auto fail = [&](std::string line) {
    output = std::move(line) + "\n" + Usage();
    return Outcome::kError;
  };

  for (size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    // A lone "-" and anything without a leading dash end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags and is consumed
    }
    std::string name = arg.substr(dashes);
    // Catches "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // From here `next` is the argument after the flag, which a non-boolean flag may still take as
    // its value.
    ++next;

    std::optional<std::string> value;
    // Cuts at the first "=", so "--name=a=b" gives the value "a=b". "--name=" gives an empty
    // value, which still counts as given, unlike nullopt.
    if (size_t equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    auto found = std::find_if(flags_.begin(), flags_.end(), [&](const auto& f) { return f->name == name; });
    if (found == flags_.end()) {
      // Tested only after the lookup failed, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        output = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Flag& flag = **found;

    // In "-v false" the flag becomes true, and "false", having no dash, then ends the parsing.
    if (flag.is_bool) {
      if (value) {
        if (auto reason = flag.set(*value)) {
          return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": " + *reason);
        }
      } else if (auto reason = flag.set("true")) {
        return fail("invalid boolean flag " + name + ": " + *reason);
      }
      continue;
    }
    // Any other kind takes "=value" or the next argument, whatever it is.
    if (!value && next < args.size()) value = args[next++];
    // Reached only when the flag is the last argument: in "-a -b" a non-boolean "a" takes "-b" as
    // its value.
    if (!value) return fail("flag needs an argument: -" + name);
    if (auto reason = flag.set(*value)) {
      return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " + *reason);
    }
  }
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(flag.get());
  // Sorts borrowed pointers and leaves the registration order alone. The order is bytewise, so "Z"
  // comes before "a".
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_name_ + ":\n";
  for (const Flag* flag : sorted) {
    std::string line = "  -" + flag->name;
    auto [word, help] = UnquoteUsage(flag->help, flag->kind);
    // Added before the length test below: "  -v" has 4 characters and keeps its help beside it,
    // while "  -ab" or a one-letter flag with a word is longer and gets a new line.
    if (!word.empty()) line += " " + word;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceNewlines(help);
    // A duration whose default is zero matches its zero text and gets no suffix; a text default of
    // abc is shown as (default "abc").
    if (flag->default_text != flag->zero_text) {
      line += " (default " + (flag->is_string ? Quote(flag->default_text) : flag->default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tavrik::base
