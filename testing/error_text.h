// For tests: an error value as text, so that a comparison shows it in full.
#pragma once

#include <string>

#include "base/error.h"

namespace tend {

// "<nil>" for success, which no error's text reads.
inline std::string text(const Err& err) { return err ? err->text : "<nil>"; }

}  // namespace tend
