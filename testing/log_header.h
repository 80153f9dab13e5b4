// For tests: recognising the log's line header, whose time is not a test's to compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tend {

// The header is "YYYY/MM/DD hh:mm:ss " with a year of at least four digits.
// Gives what follows the header at the start of `text`, or nothing when
// `text` does not start with one.
inline std::optional<std::string_view> afterLogHeader(std::string_view text) {
  const auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > text.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  std::size_t year = 0;
  while (digits(year, 1)) ++year;
  if (year < 4) return std::nullopt;
  const std::string_view rest = "/dd/dd dd:dd:dd ";
  if (text.size() < year + rest.size()) return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char want = rest[i];
    if (want == 'd' ? !digits(year + i, 1) : text[year + i] != want) return std::nullopt;
  }
  return text.substr(year + rest.size());
}

// `text` with the header at the start of each of its lines replaced by `mark`.
inline std::string maskLogHeaders(std::string_view text, std::string_view mark = "<time> ") {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, len);
    if (const auto after = afterLogHeader(line)) {
      out += mark;
      line = *after;
    }
    out += line;
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace tend
