// The system error text: the C library's description with its first letter lowered, or "errno N".
#include "base/sys_error.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cctype>
#include <climits>
#include <string>

namespace tend {
namespace {

// Whatever the C library's descriptions say, each comes through with only its
// first letter lowered: capitals further in ("I/O", "XENIX") stay.
TEST(SysErrorText, LowersOnlyTheFirstLetterOfTheDescription) {
  int described = 0;
  int withInnerCapital = 0;
  for (int errnum = 1; errnum < 4096; ++errnum) {
    const char* desc = strerrordesc_np(errnum);
    if (desc == nullptr || *desc == '\0') continue;
    ++described;
    const std::string want(desc);
    const std::string text = sysErrorText(errnum);
    SCOPED_TRACE(desc);
    ASSERT_EQ(text.size(), want.size());
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(text[0])));
    EXPECT_EQ(std::tolower(static_cast<unsigned char>(text[0])), std::tolower(static_cast<unsigned char>(want[0])));
    EXPECT_EQ(text.substr(1), want.substr(1));
    for (char c : want.substr(1)) {
      if (std::isupper(static_cast<unsigned char>(c))) {
        ++withInnerCapital;
        break;
      }
    }
  }
  // The loop saw the C library's table, and one description that proves "only".
  EXPECT_GT(described, 100);
  EXPECT_GT(withInnerCapital, 0);
}

TEST(SysErrorText, NumbersWithoutDescriptionAreSpelledOut) {
  for (int errnum : {0, -3, INT_MIN, 4095, INT_MAX}) {
    EXPECT_EQ(sysErrorText(errnum), "errno " + std::to_string(errnum));
  }
}

}  // namespace
}  // namespace tend
