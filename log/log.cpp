// Timestamped log lines, written whole under one lock.
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <span>

#include "base/write_all.h"

namespace tend {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void putTwoDigits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// The header of a line logged now. The change loop logs the Update line right
// before it starts the command, so the header is kept per thread for the second
// it belongs to: localtime_r and the formatting are most of a log call, and the
// local time of one second never changes while the process runs (the C library
// reads the zone once).
std::string_view headerNow() {
  thread_local std::time_t second = -1;
  thread_local std::string header;
  const std::time_t now = std::time(nullptr);
  if (now != second || header.empty()) {
    std::tm local{};
    localtime_r(&now, &local);
    header = logHeader(local);
    second = now;
  }
  return header;
}

// Lines this long are put together on the stack; longer ones on the heap.
constexpr std::size_t kStackLine = 1024;

// The header, the parts and a newline, handed to standard error in one write.
void writeLine(std::string_view header, std::span<const std::string_view> parts) {
  std::size_t size = header.size() + 1;
  for (std::string_view part : parts) size += part.size();
  char stack[kStackLine];
  std::string heap;
  char* line = stack;
  if (size > sizeof stack) {
    heap.resize(size);
    line = heap.data();
  }
  char* at = std::copy(header.begin(), header.end(), line);
  for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
  *at++ = '\n';
  std::lock_guard<std::mutex> lock(logMutex());
  writeAll(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(at - line)));
}

}  // namespace

std::string logHeader(const std::tm& t) {
  const int year = t.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", year, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // The fixed form by hand: printf's machinery is the slowest part of a log
  // call that finds its code out of the caches.
  std::string header = "0000/00/00 00:00:00 ";
  putTwoDigits(&header[0], year / 100);
  putTwoDigits(&header[2], year % 100);
  putTwoDigits(&header[5], t.tm_mon + 1);
  putTwoDigits(&header[8], t.tm_mday);
  putTwoDigits(&header[11], t.tm_hour);
  putTwoDigits(&header[14], t.tm_min);
  putTwoDigits(&header[17], t.tm_sec);
  return header;
}

void logMessage(std::string_view message) {
  const std::string_view header = headerNow();
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  writeLine(header, {&message, 1});
}

void logLine(std::initializer_list<Operand> operands) {
  const std::string_view header = headerNow();
  // The line rule without a string of its own: the operands and a blank between each two.
  constexpr std::size_t kInline = 4;
  if (operands.size() > kInline) {
    const std::string line = makeLine(operands);
    const std::string_view body(line.data(), line.size() - 1);
    writeLine(header, {&body, 1});
    return;
  }
  std::string_view parts[2 * kInline];
  std::size_t n = 0;
  for (const Operand& op : operands) {
    if (n > 0) parts[n++] = " ";
    parts[n++] = op.text;
  }
  writeLine(header, {parts, n});
}

void logFatal(std::initializer_list<Operand> operands) {
  logLine(operands);
  _exit(1);
}

}  // namespace tend
