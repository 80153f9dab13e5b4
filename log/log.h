// The line logger: one timestamped line per call on standard error.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/line.h"

namespace tend {

// "YYYY/MM/DD hh:mm:ss " for a broken-down local time.
std::string logHeader(const std::tm& local);

// The header (local time at the call), then the message, then a newline
// unless the message already ends with one, in a single write.
void logMessage(std::string_view message);

// The operands joined by the line rule, logged as above.
void logLine(std::initializer_list<Operand> operands);

// Logs the line, then ends the process at once with status 1: no destructors,
// no exit handlers.
[[noreturn]] void logFatal(std::initializer_list<Operand> operands);

}  // namespace tend
