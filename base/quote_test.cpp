// Quoting of outside text: escapes, invalid UTF-8, printable non-ASCII.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tend {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"make", R"("make")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"\x01\x1b\x1f"s, R"("\x01\x1b\x1f")"},
      {"\0"s, R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // é stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},     // € (Sc) stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (So) stays
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space (Zs)
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (Cf)
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator (Zl)
      {"\xef\xbf\xbf", R"("\uffff")"},          // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\"\xf0\x90\x80\x80\\U0010ffff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
}

TEST(EscapeControls, EscapesControlBytesOnly) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"with blank", "with blank"},
      {"new\nline", R"(new\nline)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {"tab\there\x7f", R"(tab\there\x7f)"},
      {"\0"s, R"(\x00)"},
      {"back\\slash \"q\"", "back\\slash \"q\""},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << "input bytes: " << c.in;
}

}  // namespace
}  // namespace tend
