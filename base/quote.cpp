// Backslash escapes for outside text, one rule shared by the quoted and the bare form.
#include "base/quote.h"

#include <utf8proc.h>

#include <cstdio>

namespace tend {
namespace {

void appendHex(std::string& out, char32_t v, int digits) {
  char hex[16];
  const int n = std::snprintf(hex, sizeof hex, "%0*x", digits, static_cast<unsigned>(v));
  out.append(hex, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Appends s escaped; a '"' is escaped only when the text goes between quotes.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII, nearly every byte of a file name, needs no look at the
    // character tables, which a cold cache makes slow and an idle tool should
    // not keep resident.
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7f && c != '\\' && !(quoted && c == '"')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t decoded;
    // Refuses overlong forms, surrogates, values past U+10FFFF and sequences
    // cut short by the end of the text.
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(s.size() - i), &decoded);
    if (len <= 0) {
      out += "\\x";
      appendHex(out, bytes[i], 2);
      ++i;
      continue;
    }
    const auto cp = static_cast<char32_t>(decoded);
    if (cp == U'\\' || (quoted && cp == U'"')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp >= 7 && cp <= 13) {
      out.push_back('\\');
      out.push_back("abtnvfr"[cp - 7]);
    } else if (cp < 0x20 || cp == 0x7f) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += static_cast<std::size_t>(len);
  }
}

}  // namespace

bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  if (cp > 0x10ffff) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

}  // namespace tend
