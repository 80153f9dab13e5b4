// The system error text: the C library's description of an errno, first letter lowered.
#pragma once

#include <string>

#include "base/error.h"

namespace tend {

// "no such file or directory" for ENOENT; "errno N" for a number the C library
// has no description for. No path, no prefix.
std::string sysErrorText(int errnum);

inline Error sysError(int errnum) { return Error{sysErrorText(errnum)}; }

}  // namespace tend
