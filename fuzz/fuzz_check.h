// Helpers shared by the fuzz targets: a check that crashes loudly, and the
// inverses of quote() and escapeText() to prove that escaping loses nothing.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/write_all.h"

namespace tend {

// A failed property is a crash, so libFuzzer keeps the input as an artifact.
inline void fuzzCheck(bool ok, std::string_view what) {
  if (ok) return;
  writeAll(STDERR_FILENO, std::string("property failed: ").append(what).append("\n"));
  std::abort();
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Reads exactly `digits` lowercase hex digits at q[i], as quote() writes them.
inline std::optional<std::uint32_t> readHex(std::string_view q, std::size_t i, std::size_t digits) {
  if (q.size() - i < digits) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const char c = q[i + k];
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The bytes an escaped text stands for, or nothing when it holds an unknown
// or cut-short escape. Inside quotes a bare '"' is refused; outside, a '"'
// stands for itself and an escaped one is refused, as escapeText() never
// writes that.
inline std::optional<std::string> decodeEscapes(std::string_view q, bool quoted) {
  std::string out;
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i++];
    if (c == '"' && quoted) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i == q.size()) return std::nullopt;
    const char e = q[i++];
    std::size_t digits = 0;
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        if (!quoted) return std::nullopt;
        out.push_back('"');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    const std::optional<std::uint32_t> v = readHex(q, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(*v));
    } else {
      if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) return std::nullopt;
      appendUtf8(out, *v);
    }
  }
  return out;
}

// The bytes a quoted text stands for, or nothing when it is not one whole
// quoted text (missing quotes, a bare '"' inside, an unknown escape).
inline std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  return decodeEscapes(q.substr(1, q.size() - 2), true);
}

// The bytes that escapeText() turned into e.
inline std::optional<std::string> unescape(std::string_view e) { return decodeEscapes(e, false); }

}  // namespace tend
