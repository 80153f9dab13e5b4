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
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // é stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // € (Sc) stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji (So) stays
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space (Zs)
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen (Cf)
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator (Zl)
      {"\xef\xbf\xbf", R"("\uffff")"},                // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (Cf)
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\"\xf0\x90\x80\x80\\U0010ffff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in;
}

// The bare form for log lines: the same escapes, '"' as it is, and the backslash
// escaped so that a name holding a backslash and a letter cannot pass for an escape.
TEST(EscapeText, EscapesWhatQuoteEscapesButTheDoubleQuote) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      // Ordinary names in several scripts, with blanks and punctuation.
      {"", ""},
      {"src/main.c", "src/main.c"},
      {"notes (draft) #2, v1.0 [final]; ok!", "notes (draft) #2, v1.0 [final]; ok!"},
      {"caf\xc3\xa9 na\xc3\xafve", "caf\xc3\xa9 na\xc3\xafve"},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5",
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5"},  // Cyrillic, Greek
      {"\xe5\x90\x8d\xe5\x89\x8d\xe3\x80\x81\xd8\xa7\xd8\xb3\xd9\x85",
       "\xe5\x90\x8d\xe5\x89\x8d\xe3\x80\x81\xd8\xa7\xd8\xb3\xd9\x85"},  // CJK, Arabic
      {"\xe0\xa4\xa8\xe0\xa4\xbe\xe0\xa4\xae \xe2\x98\x83\xf0\x9f\x98\x80",
       "\xe0\xa4\xa8\xe0\xa4\xbe\xe0\xa4\xae \xe2\x98\x83\xf0\x9f\x98\x80"},  // Devanagari with marks, symbols
      // The double quote stands; the backslash does not.
      {"say \"hi\"", "say \"hi\""},
      {"a\\nb", R"(a\\nb)"},
      {"\\", R"(\\)"},
      // C0 controls and DEL.
      {"new\nline", R"(new\nline)"},
      {"\a\b\t\v\f\r", R"(\a\b\t\v\f\r)"},
      {"\0"s, R"(\x00)"},
      {"\x1b[31mred\x1f\x7f", R"(\x1b[31mred\x1f\x7f)"},
      // C1 controls as characters (NEL, CSI) and as lone bytes (8-bit CSI).
      {"\xc2\x85\xc2\x9b", R"(\u0085\u009b)"},
      {"\x9bK \x80\x9f", R"(\x9bK \x80\x9f)"},
      // Format and separator characters other than the ASCII blank.
      {"abc\xe2\x80\xaetxt.exe", R"(abc\u202etxt.exe)"},  // right-to-left override
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},    // line and paragraph separators
      {"zero\xe2\x80\x8bwidth", R"(zero\u200bwidth)"},
      {"\xef\xbb\xbf\xc2\xa0\xe3\x80\x80", R"(\ufeff\u00a0\u3000)"},  // BOM, no-break and ideographic spaces
      {"\xf3\xa0\x80\x81", R"(\U000e0001)"},                          // language tag
      // Invalid UTF-8: each byte that is not part of a valid sequence.
      {"\xff\xfe", R"(\xff\xfe)"},
      {"a\xc3", R"(a\xc3)"},
      {"\xc0\xaf", R"(\xc0\xaf)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"\xe2\x80z", R"(\xe2\x80z)"},  // a sequence cut short by an ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(escapeText(c.in), c.want) << "input: " << quote(c.in);
}

}  // namespace
}  // namespace tend
