/*
 * Feeds argument lists to a FlagSet and compares the status, the stored values, the arguments left
 * over and the printed diagnostics. The table test builds new options for each row, so no row sees
 * values stored by another. The remaining tests cover exit codes, telling a given option from an
 * untouched one, options named like the help requests, and the usage layout. Diagnostics go to a
 * string stream, so messages are compared as exact text.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quendo::cli {
namespace {

using Args = std::vector<std::string>;
using Status = ParseOutcome::Status;

// Names are defined without dashes. Until an argument sets them, b reads false and name reads
// empty, and the defaults in the table below rely on that.
FlagSet TestFlags() {
  FlagSet flags("prog");
  flags.DefineBool("b", "a flag");
  flags.DefineText("name", "a text");
  return flags;
}

TEST(FlagSetTest, ParsesTheUsualForms) {
  struct Case {
    Args args;
    Status status;
    // The values are checked on error and help rows too: options before the failing argument keep
    // their effect. {"-b", "-name"} ends in a usage error but still leaves b true.
    bool b = false;
    std::string name = "";
    Args remaining = {};
    std::string_view first_diagnostic = "";
  };
  // Parsing stops at the first argument that is no option, so {"x", "-b"} leaves both words and b
  // stays false. An empty string or a lone "-" stops it too and stays in the rest. A "--" stops it
  // and is dropped, so {"-b", "--", "--"} leaves one "--". A value starts after the first equals
  // sign: "--name=a=b" stores "a=b".
  const Case cases[] = {
      {{}, Status::kProceed},
      {{"-b"}, Status::kProceed, true},
      {{"--b"}, Status::kProceed, true},
      {{"-b=true"}, Status::kProceed, true},
      {{"-b=1"}, Status::kProceed, true},
      {{"-b=t"}, Status::kProceed, true},
      {{"-b=T"}, Status::kProceed, true},
      {{"-b=TRUE"}, Status::kProceed, true},
      {{"--b=True"}, Status::kProceed, true},
      {{"-b", "-b=false"}, Status::kProceed, false},
      {{"-b", "-b=0"}, Status::kProceed, false},
      {{"-b", "-b=f"}, Status::kProceed, false},
      {{"-b", "-b=F"}, Status::kProceed, false},
      {{"-b", "-b=FALSE"}, Status::kProceed, false},
      {{"-b", "-b=False"}, Status::kProceed, false},
      {{"-b", "false"}, Status::kProceed, true, "", {"false"}},  // a flag takes no separate value
      {{"-b=yes"},
       Status::kUsageError,
       false,
       "",
       {},
       R"(invalid boolean value "yes" for -b: parse error)"},
      {{"-b="},
       Status::kUsageError,
       false,
       "",
       {},
       R"(invalid boolean value "" for -b: parse error)"},
      {{"-name", "v"}, Status::kProceed, false, "v"},
      {{"--name", "v"}, Status::kProceed, false, "v"},
      {{"-name=v"}, Status::kProceed, false, "v"},
      {{"--name=a=b"}, Status::kProceed, false, "a=b"},
      {{"-name=x", "-name="}, Status::kProceed, false, ""},
      {{"-name", "-b"}, Status::kProceed, false, "-b"},  // the next argument, whatever it is
      {{"-name", "1", "-name", "2"}, Status::kProceed, false, "2"},
      {{"-b", "-name"}, Status::kUsageError, true, "", {}, "flag needs an argument: -name"},
      {{"x", "-b"}, Status::kProceed, false, "", {"x", "-b"}},
      {{"-b", "", "-name", "v"}, Status::kProceed, true, "", {"", "-name", "v"}},
      {{"-", "-b"}, Status::kProceed, false, "", {"-", "-b"}},
      {{"--", "-b"}, Status::kProceed, false, "", {"-b"}},
      {{"-b", "--", "--"}, Status::kProceed, true, "", {"--"}},
      {{"-x"}, Status::kUsageError, false, "", {}, "flag provided but not defined: -x"},
      {{"--x=1"}, Status::kUsageError, false, "", {}, "flag provided but not defined: -x"},
      {{"-B"}, Status::kUsageError, false, "", {}, "flag provided but not defined: -B"},
      {{"---b"}, Status::kUsageError, false, "", {}, "bad flag syntax: ---b"},
      {{"-=b"}, Status::kUsageError, false, "", {}, "bad flag syntax: -=b"},
      {{"-h"}, Status::kHelpShown, false, "", {}, "Usage of prog:"},
      {{"-help"}, Status::kHelpShown, false, "", {}, "Usage of prog:"},
      {{"--help"}, Status::kHelpShown, false, "", {}, "Usage of prog:"},
      {{"-b", "-h", "-x"}, Status::kHelpShown, true, "", {}, "Usage of prog:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet flags = TestFlags();
    std::ostringstream diagnostics;
    const ParseOutcome outcome = flags.Parse(c.args, diagnostics);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(flags.GetBool("b"), c.b);
    EXPECT_EQ(flags.GetText("name"), c.name);
    // The leftover arguments matter only to a program that carries on, so rows that stop early
    // leave them unchecked.
    if (c.status == Status::kProceed) {
      EXPECT_EQ(flags.Remaining(), c.remaining);
    }
    const std::string output = diagnostics.str();
    // Without a newline, find returns npos and substr yields the whole string, so empty output
    // matches the rows that expect no message.
    EXPECT_EQ(output.substr(0, output.find('\n')), c.first_diagnostic);
    // Every error and every help request ends with the full usage.
    if (c.status != Status::kProceed) {
      EXPECT_NE(output.find("  -name string\n    \ta text\n"), std::string::npos) << output;
    }
  }
}

// Help ends the program as a success with 0 and a usage error ends it with 2; neither lets it
// carry on.
TEST(FlagSetTest, ExitStatusFollowsTheOutcome) {
  EXPECT_TRUE(ParseOutcome{Status::kProceed}.proceed());
  EXPECT_FALSE(ParseOutcome{Status::kHelpShown}.proceed());
  EXPECT_EQ(ParseOutcome{Status::kHelpShown}.exit_code(), 0);
  EXPECT_FALSE(ParseOutcome{Status::kUsageError}.proceed());
  EXPECT_EQ(ParseOutcome{Status::kUsageError}.exit_code(), 2);
}

// Both options are given the very values they have by default, so only WasSet can show that they
// were on the command line. An undefined name reads as not set, false or empty and does not fail.
TEST(FlagSetTest, WasSetTellsGivenFromDefault) {
  FlagSet flags = TestFlags();
  std::ostringstream diagnostics;
  ASSERT_TRUE(flags.Parse(Args{"-b=false", "-name="}, diagnostics).proceed());
  EXPECT_TRUE(flags.WasSet("b"));
  EXPECT_TRUE(flags.WasSet("name"));
  EXPECT_FALSE(flags.WasSet("nope"));
  EXPECT_FALSE(flags.GetBool("nope"));
  EXPECT_EQ(flags.GetText("nope"), "");
}

// Help is shown for "-h" and "-help" only while those names are undefined. Here "-h" sets a bool
// and "-help" takes "topic" as its value, and the empty diagnostics show that no usage was
// printed.
TEST(FlagSetTest, DefinedHelpNamesAreOrdinaryOptions) {
  FlagSet flags("prog");
  flags.DefineBool("h", "own meaning");
  flags.DefineText("help", "own text");
  std::ostringstream diagnostics;
  ASSERT_TRUE(flags.Parse(Args{"-h", "-help", "topic"}, diagnostics).proceed());
  EXPECT_TRUE(flags.GetBool("h"));
  EXPECT_EQ(flags.GetText("help"), "topic");
  EXPECT_EQ(diagnostics.str(), "");
}

// Options are listed by name, not in the order of definition: zeta is defined first but printed
// last. Each line of a help text gets the same indent, and the word string follows the name of a
// text option only.
TEST(FlagSetTest, UsageFormat) {
  FlagSet flags("prog");
  flags.DefineText("zeta", "two\nlines");
  flags.DefineBool("alpha", "first");
  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -alpha\n    \tfirst\n"
            "  -zeta string\n    \ttwo\n    \tlines\n");
}

}  // namespace
}  // namespace quendo::cli
