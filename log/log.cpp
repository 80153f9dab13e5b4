// Timestamped log lines, each written whole.
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "base/write_all.h"

namespace tend {

// Builds each log line as one string, header first, and hands it to writeAll in one call; logFatal
// goes through logLine before it ends the process.
std::string logHeader(const std::tm& t) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // A negative count from snprintf gives an empty header.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void logMessage(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = logHeader(local);
  line.append(message);
  // Only the last character is tested: a message ending in two newlines keeps both.
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void logLine(std::initializer_list<Operand> operands) { logMessage(makeLine(operands)); }

void logFatal(std::initializer_list<Operand> operands) {
  logLine(operands);
  _exit(1);
}

}  // namespace tend
