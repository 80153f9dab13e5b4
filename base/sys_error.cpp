// Turns errno values into the short lower-case texts users see.
#include "base/sys_error.h"

#include <string.h>

#include <cctype>

namespace tend {

std::string sysErrorText(int errnum) {
  // strerrordesc_np gives the plain description and NULL for unknown numbers,
  // without the locale's translation or an "Unknown error" filler.
  const char* desc = errnum > 0 ? strerrordesc_np(errnum) : nullptr;
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(errnum);
  std::string text(desc);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tend
