// Tests of the option parser through tend's own option table, and of that table.
#include "options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tend {
namespace {

// The usage text as the user sees it, written out: tend's table is checked against it.
constexpr char kUsage[] =
    "Usage of ./bin/tend:\n"
    "  -err\n"
    "    \tWhether to display an error (default true)\n"
    "  -path string\n"
    "    \tWatch directory\n"
    "  -stdo\n"
    "    \tWhether to display an standard output (default true)\n";

// tend's own table, its values set apart from the defaults beforehand.
struct TendFlags {
  ToolOptions values{"unset", false, false};
  FlagSet flags{"./bin/tend"};
  TendFlags() { defineToolOptions(flags, values); }
};

using Args = std::vector<std::string>;

std::string shown(const Args& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

struct ParsedCase {
  Args args;
  std::string path;
  bool errOut;
  bool stdOut;
};

TEST(FlagSetTest, ParsesOptionsAtTheFront) {
  const ParsedCase cases[] = {
      // Stops: nothing, a word, a lone dash, "--". With no option given the
      // values are the table's defaults, which the usage text shows.
      {{}, "", true, true},
      {{"make"}, "", true, true},
      {{"-", "-path", "d", "--", "make"}, "", true, true},
      {{"--", "make", "-path", "d"}, "", true, true},
      {{"-path", "d", "extra", "--", "make"}, "d", true, true},
      {{"-path", "d", "--", "-err=0"}, "d", true, true},
      // One dash or two, "=" values, an empty explicit value.
      {{"--path=d", "--", "make"}, "d", true, true},
      {{"-path=a=b"}, "a=b", true, true},
      {{"-path=", "--", "make"}, "", true, true},
      // The text option takes the next argument whatever it looks like.
      {{"-path", "--", "make"}, "--", true, true},
      {{"-path", "-err=0"}, "-err=0", true, true},
      {{"--path", ""}, "", true, true},
      // The last one wins.
      {{"-path", "a", "-path", "b", "--", "make"}, "b", true, true},
      {{"-err=0", "-err", "-stdo=f", "-stdo=T", "-stdo=False"}, "", true, false},
      // A bare boolean is true and never takes the next word, which then stops parsing.
      {{"-err=0", "-err", "false", "-path", "d", "--", "make"}, "", true, true},
      {{"-stdo=0", "-err=F", "-path", "d", "--", "make"}, "d", false, false},
      {{"--err=TRUE", "--stdo=FALSE"}, "", true, false},
      {{"-err=1", "-stdo=t", "-err=false"}, "", false, true},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(shown(c.args));
    TendFlags t;
    const ParseOutcome o = t.flags.parse(c.args);
    ASSERT_EQ(o.status, ParseStatus::kParsed) << o.message;
    EXPECT_EQ(t.values.path, c.path);
    EXPECT_EQ(t.values.errOut, c.errOut);
    EXPECT_EQ(t.values.stdOut, c.stdOut);
    EXPECT_EQ(t.flags.outcomeText(o), "");
  }
}

TEST(FlagSetTest, HelpRequestGivesTheUsageText) {
  const Args cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-h=", "-Path"}, {"-path", "d", "-help", "-nope"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(shown(args));
    TendFlags t;
    const ParseOutcome o = t.flags.parse(args);
    ASSERT_EQ(o.status, ParseStatus::kHelp);
    EXPECT_EQ(t.flags.outcomeText(o), kUsage);
  }
}

struct ErrorCase {
  Args args;
  std::string message;
};

TEST(FlagSetTest, ErrorGivesTheMessageThenTheUsageText) {
  const ErrorCase cases[] = {
      {{"-path"}, "flag needs an argument: -path"},
      {{"-err", "--path"}, "flag needs an argument: -path"},
      {{"-Path", "d", "--", "make"}, "flag provided but not defined: -Path"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      // An undefined name is outside text: escaped as in a log line, so it cannot forge one.
      {{"-a\tb\\n\"\xe2\x80\xae\x9bK"}, R"(flag provided but not defined: -a\tb\\n"\u202e\x9bK)"},
      {{"---path=d", "--", "make"}, "bad flag syntax: ---path=d"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=", "make"}, "bad flag syntax: --="},
      {{"---"}, "bad flag syntax: ---"},
      {{"-err=no", "-path", "d", "--", "make"}, "invalid boolean value \"no\" for -err: parse error"},
      {{"-err=", "-path", "d"}, "invalid boolean value \"\" for -err: parse error"},
      {{"--stdo=yes"}, "invalid boolean value \"yes\" for -stdo: parse error"},
      {{"-stdo=tRUE"}, "invalid boolean value \"tRUE\" for -stdo: parse error"},
      // The value in double quotes, escaped: quote, backslash, control bytes, invalid UTF-8, a non-printable character.
      {{"-err=a\"b\\c"}, R"(invalid boolean value "a\"b\\c" for -err: parse error)"},
      {{std::string("-err=\t\n\x00\x1b\x7f", 10)}, R"(invalid boolean value "\t\n\x00\x1b\x7f" for -err: parse error)"},
      {{"-err=\xff\xc3(\xe2\x82"}, R"(invalid boolean value "\xff\xc3(\xe2\x82" for -err: parse error)"},
      {{"-err=h\xc3\xa9\xe2\x80\x8b"}, "invalid boolean value \"h\xc3\xa9\\u200b\" for -err: parse error"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(shown(c.args));
    TendFlags t;
    const ParseOutcome o = t.flags.parse(c.args);
    ASSERT_EQ(o.status, ParseStatus::kError);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(t.flags.outcomeText(o), c.message + "\n" + kUsage);
  }
}

TEST(FlagSetTest, UsageShowsOnlyDefaultsOtherThanTheZeroValue) {
  std::string a, b;
  bool c = true, d = false;
  FlagSet flags("x y\n");
  flags.addString("b", &b, "say \"hi\"\t", "B text");
  flags.addBool("Z", &c, false, "upper case sorts first");
  flags.addString("a", &a, "", "A text");
  flags.addBool("\xc3\xa9", &d, true, "bytes above 0x7f sort last");
  EXPECT_EQ(flags.usage(),
            "Usage of x y\n:\n"
            "  -Z\n"
            "    \tupper case sorts first\n"
            "  -a string\n"
            "    \tA text\n"
            "  -b string\n"
            "    \tB text (default \"say \\\"hi\\\"\\t\")\n"
            "  -\xc3\xa9\n"
            "    \tbytes above 0x7f sort last (default true)\n");
}

TEST(InvocationNameTest, IsTheFirstArgumentExactlyOrTend) {
  const char* argv[] = {"../build/tend", "-path", nullptr};
  EXPECT_EQ(invocationName(2, argv), "../build/tend");
  const char* empty[] = {nullptr};
  EXPECT_EQ(invocationName(0, empty), "tend");
}

}  // namespace
}  // namespace tend
