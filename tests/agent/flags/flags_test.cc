// SPDX-License-Identifier: Apache-2.0
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::base {
namespace {

// A flag set shaped like the agent's own command line.
class FlagsTest : public testing::Test {
 protected:
  // Registration writes each default into its target. It happens in the constructor body, after
  // all members are initialised; otherwise the member initialisers further down would overwrite
  // those defaults.
  FlagsTest() : flags_("tavrik-attest-agent") {
    flags_.String(&mode_, "mode", "init", "init (one-shot release) | sidecar (token renewal loop)");
    flags_.String(&state_dir_, "state-dir", "/var/run/tavrik-attest", "private state (renewal id, kept key)");
    flags_.Bool(&keep_key_, "keep-key-for-renewal", false,
                "init: persist the ephemeral private key to <state-dir>/key (0400) for the renewal sidecar");
    flags_.Float(&renew_at_, "renew-at", 0.8,
                 "sidecar: renew when this fraction of the token lifetime has elapsed (0 < f < 1)");
    flags_.String(&attest_url_, "attest-url", "", "tavrik-attest base URL (env TAVRIK_ATTEST_URL)");
    flags_.Bool(&sample_debug_, "sample-debug", false, "claim debug=true in a sample report (DEV ONLY)");
    flags_.DurationFlag(&max_wait_, "max-wait", 60 * kSecond, "maximum total time spent retrying");
  }

  // Tests may call this several times on one fixture. output_ then holds the text of the latest
  // call alone, while the targets keep what earlier calls stored unless a new argument changes
  // them.
  FlagSet::Outcome Parse(std::vector<std::string> args) { return flags_.Parse(args, &output_); }

  FlagSet flags_;
  std::string mode_, state_dir_, attest_url_;
  // The starting values here and below differ from the registered defaults (false, 0.8 and 60
  // seconds), so RegistrationAppliesDefaults can tell that registration really wrote them.
  bool keep_key_ = true, sample_debug_ = true;
  double renew_at_ = 0;
  Duration max_wait_{0};
  std::string output_;
};

// The listing is sorted by flag name, not by order of registration. Empty text and false get no
// default note, string defaults are quoted, and the 60 seconds of max-wait are printed as 1m0s.
constexpr char kUsage[] =
    "Usage of tavrik-attest-agent:\n"
    "  -attest-url string\n"
    "    \ttavrik-attest base URL (env TAVRIK_ATTEST_URL)\n"
    "  -keep-key-for-renewal\n"
    "    \tinit: persist the ephemeral private key to <state-dir>/key (0400) for the renewal sidecar\n"
    "  -max-wait duration\n"
    "    \tmaximum total time spent retrying (default 1m0s)\n"
    "  -mode string\n"
    "    \tinit (one-shot release) | sidecar (token renewal loop) (default \"init\")\n"
    "  -renew-at float\n"
    "    \tsidecar: renew when this fraction of the token lifetime has elapsed (0 < f < 1) (default 0.8)\n"
    "  -sample-debug\n"
    "    \tclaim debug=true in a sample report (DEV ONLY)\n"
    "  -state-dir string\n"
    "    \tprivate state (renewal id, kept key) (default \"/var/run/tavrik-attest\")\n";

TEST_F(FlagsTest, RegistrationAppliesDefaults) {
  EXPECT_EQ(mode_, "init");
  EXPECT_EQ(state_dir_, "/var/run/tavrik-attest");
  EXPECT_FALSE(keep_key_);
  EXPECT_FALSE(sample_debug_);
  EXPECT_EQ(renew_at_, 0.8);
  EXPECT_EQ(attest_url_, "");
  EXPECT_EQ(max_wait_, kMinute);
  EXPECT_EQ(flags_.Usage(), kUsage);
}

TEST_F(FlagsTest, ParsesEveryKindInEveryForm) {
  // One and two dashes mean the same, and a value may follow "=" or be the next argument. The text
  // is split at the first "=", so the attest-url value keeps its own and ends in "a=b".
  EXPECT_EQ(Parse({"--mode=sidecar", "-state-dir", "/tmp/s", "--renew-at", "0.5", "-max-wait=1m30s",
                   "--keep-key-for-renewal", "-attest-url=http://127.0.0.1:1/a=b"}),
            FlagSet::Outcome::kParsed);
  EXPECT_EQ(output_, "");
  EXPECT_EQ(mode_, "sidecar");
  EXPECT_EQ(state_dir_, "/tmp/s");
  EXPECT_EQ(renew_at_, 0.5);
  EXPECT_EQ(max_wait_, 90 * kSecond);
  EXPECT_TRUE(keep_key_);
  EXPECT_EQ(attest_url_, "http://127.0.0.1:1/a=b");
}

TEST_F(FlagsTest, EmptyValuesAndLastValueWins) {
  // "-mode=" supplies an empty value, which differs from supplying none: it replaces the earlier
  // "b" and is no error.
  EXPECT_EQ(Parse({"-mode=a", "--mode", "b", "-mode="}), FlagSet::Outcome::kParsed);
  EXPECT_EQ(mode_, "");
  EXPECT_EQ(Parse({"-mode=a", "--mode", "b"}), FlagSet::Outcome::kParsed);
  EXPECT_EQ(mode_, "b");
}

TEST_F(FlagsTest, ValueIsTheNextArgumentWhateverItLooksLike) {
  // A flag that needs a value takes the next argument unseen. "--" would end parsing if it stood
  // where a flag is expected, but here it is the text stored in mode_, and "-x" is not looked up
  // as a flag.
  EXPECT_EQ(Parse({"-mode", "--", "-state-dir", "-x"}), FlagSet::Outcome::kParsed);
  EXPECT_EQ(mode_, "--");
  EXPECT_EQ(state_dir_, "-x");
}

TEST_F(FlagsTest, FloatTakesTheWords) {
  EXPECT_EQ(Parse({"-renew-at=NaN"}), FlagSet::Outcome::kParsed);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(renew_at_));
  // The leading dash does not make this a flag, because -renew-at is still waiting for its value.
  EXPECT_EQ(Parse({"-renew-at", "-Inf"}), FlagSet::Outcome::kParsed);
  EXPECT_EQ(renew_at_, -INFINITY);
  EXPECT_EQ(Parse({"-renew-at", "1e-3"}), FlagSet::Outcome::kParsed);
  EXPECT_EQ(renew_at_, 0.001);
}

// One command line and the value that -sample-debug must have after it.
struct BoolCase {
  std::vector<std::string> args;
  bool value;
};

TEST_F(FlagsTest, BooleanForms) {
  for (const BoolCase& c :
       {BoolCase{{"-sample-debug"}, true}, BoolCase{{"--sample-debug"}, true}, BoolCase{{"-sample-debug=1"}, true},
        BoolCase{{"-sample-debug=t"}, true}, BoolCase{{"-sample-debug=T"}, true},
        BoolCase{{"-sample-debug=TRUE"}, true}, BoolCase{{"-sample-debug=true"}, true},
        BoolCase{{"-sample-debug=True"}, true}, BoolCase{{"-sample-debug=0"}, false},
        BoolCase{{"-sample-debug=f"}, false}, BoolCase{{"-sample-debug=F"}, false},
        BoolCase{{"--sample-debug=FALSE"}, false}, BoolCase{{"-sample-debug=false"}, false},
        BoolCase{{"-sample-debug=False"}, false}, BoolCase{{"-sample-debug", "-sample-debug=false"}, false}}) {
    // The target is first set to the opposite of the expected value, so a parse that succeeds
    // without storing anything fails the test.
    sample_debug_ = !c.value;
    ASSERT_EQ(Parse(c.args), FlagSet::Outcome::kParsed) << c.args[0];
    EXPECT_EQ(sample_debug_, c.value) << c.args[0];
  }
}

TEST_F(FlagsTest, BareBooleanTakesNoValueAndStopsAtTheNextWord) {
  // A boolean takes a value only through "=". The word "false" is therefore a plain argument: it
  // ends parsing, keep_key_ stays true, and --mode=sidecar after it is not read, which leaves
  // mode_ at "init".
  EXPECT_EQ(Parse({"--keep-key-for-renewal", "false", "--mode=sidecar"}), FlagSet::Outcome::kParsed);
  EXPECT_TRUE(keep_key_);
  EXPECT_EQ(mode_, "init");
}

TEST_F(FlagsTest, StopRules) {
  // A lone dash, "--", a plain word and an empty argument each end parsing without an error. In
  // the last case the undefined -nope is not reported because it comes after the stop.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-", "-mode=x"}, {"--", "-mode=x"}, {"run", "-mode=x"}, {"", "-mode=x"}, {"--", "-nope"}}) {
    EXPECT_EQ(Parse(args), FlagSet::Outcome::kParsed) << args[0];
    EXPECT_EQ(mode_, "init") << args[0];
    EXPECT_EQ(output_, "");
  }
  // Flags before the stop still count.
  EXPECT_EQ(Parse({"-mode=a", "stop", "-mode=b"}), FlagSet::Outcome::kParsed);
  EXPECT_EQ(mode_, "a");
}

// The arguments of a failing command line and the first line of its output, without the newline.
struct ErrorCase {
  std::vector<std::string> args;
  std::string line;
};

TEST_F(FlagsTest, EveryErrorFormPrecedesTheUsageListing) {
  // The messages name the flag with one dash even when two were typed, and names are
  // case-sensitive, so -Mode is unknown. Hex and underscore forms are refused as not decimal,
  // whereas 1e400 is well formed but too large for a double and gets its own message. Bytes that
  // cannot be printed are shown as escapes such as \x01.
  for (const ErrorCase& c : {
           ErrorCase{{"-nope"}, "flag provided but not defined: -nope"},
           ErrorCase{{"--nope=1"}, "flag provided but not defined: -nope"},
           ErrorCase{{"-mode=a", "--version", "x"}, "flag provided but not defined: -version"},
           ErrorCase{{"-Mode=a"}, "flag provided but not defined: -Mode"},
           ErrorCase{{"---x"}, "bad flag syntax: ---x"},
           ErrorCase{{"-=x"}, "bad flag syntax: -=x"},
           ErrorCase{{"--=x"}, "bad flag syntax: --=x"},
           ErrorCase{{"-mode"}, "flag needs an argument: -mode"},
           ErrorCase{{"-max-wait"}, "flag needs an argument: -max-wait"},
           ErrorCase{{"-renew-at", "abc"}, "invalid value \"abc\" for flag -renew-at: not a decimal number: \"abc\""},
           ErrorCase{{"-renew-at=1_0"}, "invalid value \"1_0\" for flag -renew-at: not a decimal number: \"1_0\""},
           ErrorCase{{"-renew-at=0x1p3"}, "invalid value \"0x1p3\" for flag -renew-at: not a decimal number: \"0x1p3\""},
           ErrorCase{{"-renew-at="}, "invalid value \"\" for flag -renew-at: not a decimal number: \"\""},
           ErrorCase{{"-renew-at=1e400"}, "invalid value \"1e400\" for flag -renew-at: number out of range: \"1e400\""},
           ErrorCase{{"--max-wait", "5"}, "invalid value \"5\" for flag -max-wait: missing unit in duration \"5\""},
           ErrorCase{{"--max-wait=1d"}, "invalid value \"1d\" for flag -max-wait: unknown unit \"d\" in duration \"1d\""},
           ErrorCase{{"--max-wait=\x01\xff"}, "invalid value \"\\x01\\xff\" for flag -max-wait: invalid duration \"\\x01\\xff\""},
           ErrorCase{{"-sample-debug=yes"}, "invalid boolean value \"yes\" for -sample-debug: want true or false"},
           ErrorCase{{"-sample-debug="}, "invalid boolean value \"\" for -sample-debug: want true or false"},
       }) {
    EXPECT_EQ(Parse(c.args), FlagSet::Outcome::kError) << c.line;
    // Comparing the whole output shows that text from the previous case is gone. The third case
    // sets mode_ to "a" before it fails, yet the listing still says "init": it prints registered
    // defaults, not current values.
    EXPECT_EQ(output_, c.line + "\n" + kUsage);
  }
}

TEST_F(FlagsTest, FailedValueLeavesTheTargetAlone) {
  // Arguments take effect one by one from the left, and an error does not undo earlier ones. The
  // 0.5 is stored before "abc" is refused, so it remains.
  EXPECT_EQ(Parse({"-renew-at=0.5", "-renew-at=abc"}), FlagSet::Outcome::kError);
  EXPECT_EQ(renew_at_, 0.5);
}

TEST_F(FlagsTest, HelpRequestsPrintTheUsageOnly) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-mode=a", "--help", "-nope"}}) {
    // Help works with one or two dashes and even with a value attached. It ends parsing at once,
    // so in the last case -nope is never reached and the outcome is kHelp, not kError.
    EXPECT_EQ(Parse(args), FlagSet::Outcome::kHelp) << args[0];
    EXPECT_EQ(output_, kUsage);
  }
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet flags("prog");
  bool help = false;
  // Defining "h" takes over that name alone. "-h" now sets the variable, while the undefined
  // "-help" still asks for the listing.
  flags.Bool(&help, "h", false, "show help");
  std::string output;
  EXPECT_EQ(flags.Parse({"-h"}, &output), FlagSet::Outcome::kParsed);
  EXPECT_TRUE(help);
  EXPECT_EQ(flags.Parse({"-help"}, &output), FlagSet::Outcome::kHelp);
  // The help of a one-letter boolean follows on the same line after a tab, where longer names and
  // flags with a value put it on the next line.
  EXPECT_EQ(output, "Usage of prog:\n  -h\tshow help\n");
}

TEST(FlagSet, UsageListingLayout) {
  FlagSet flags("/usr/bin/prog");
  bool verbose = false, quiet = false;
  double ratio = 0, big = 0;
  Duration timeout{0}, interval{0};
  std::string name, path;
  // The flags are registered out of alphabetical order on purpose of the check below, which
  // expects them sorted. A true boolean default is shown, while false, zero numbers, zero
  // durations and empty text are left out.
  flags.Bool(&verbose, "v", true, "one-letter boolean: help on the same line");
  // The line break inside the help must come out indented like any other help line.
  flags.Bool(&quiet, "q", false, "two lines\nof help");
  flags.Float(&ratio, "r", 0, "zero float");
  flags.Float(&big, "big", 1e6, "a large float");
  flags.DurationFlag(&timeout, "timeout", Duration(0), "zero duration");
  // A word in backquotes replaces the type name after the flag, and the listing drops the quotes:
  // "-interval period", not "-interval duration". The 1500 milliseconds are printed as 1.5s.
  flags.DurationFlag(&interval, "interval", 1500 * kMillisecond, "poll every `period`");
  // The quotes and the tab in this default must appear escaped, so that the default stays on one
  // line.
  flags.String(&name, "name", "a \"quoted\"\tvalue", "text default is quoted");
  flags.String(&path, "path", "", "a `file` to read");
  EXPECT_EQ(flags.Usage(),
            "Usage of /usr/bin/prog:\n"
            "  -big float\n"
            "    \ta large float (default 1000000)\n"
            "  -interval period\n"
            "    \tpoll every period (default 1.5s)\n"
            "  -name string\n"
            "    \ttext default is quoted (default \"a \\\"quoted\\\"\\tvalue\")\n"
            "  -path file\n"
            "    \ta file to read\n"
            "  -q\ttwo lines\n"
            "    \tof help\n"
            "  -r float\n"
            "    \tzero float\n"
            "  -timeout duration\n"
            "    \tzero duration\n"
            "  -v\tone-letter boolean: help on the same line (default true)\n");
}

// A parsed flag takes its typed value inside the parser: a refused value
// fails as any invalid value does, and the flag is listed as a string.
TEST(ParsedFlag, ParsesInsideTheParser) {
  // It accepts just two texts, so "3" is refused even though it is a number. The error text it
  // returns ends up after the flag's name in the parser's message.
  auto parse_even = [](std::string_view text) -> Result<int> {
    if (text == "2" || text == "4") return text == "2" ? 2 : 4;
    return Error::New("want 2 or 4");
  };
  FlagSet flags("prog");
  int even = 0;
  // The default is given as text and goes through parse_even as well, which is why even is 2 right
  // after registration.
  flags.Parsed(&even, "even", "2", "an even number", parse_even);
  EXPECT_EQ(even, 2);
  std::string output;
  EXPECT_EQ(flags.Parse({"--even=4"}, &output), FlagSet::Outcome::kParsed);
  EXPECT_EQ(even, 4);
  EXPECT_EQ(flags.Parse({"--even", "3"}, &output), FlagSet::Outcome::kError);
  EXPECT_EQ(output, "invalid value \"3\" for flag -even: want 2 or 4\nUsage of prog:\n  -even string\n"
                    "    \tan even number (default \"2\")\n");
  // The refused "3" leaves the 4 from the earlier call in place; the target does not fall back to
  // its default of 2.
  EXPECT_EQ(even, 4);
}

}  // namespace
}  // namespace tavrik::base
