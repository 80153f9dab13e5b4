// Escaping of outside text for messages: names, option values, paths.
#pragma once

#include <string>
#include <string_view>

namespace tend {

// Both functions share one rule for what stands for itself. Printable
// characters (Unicode L, M, N, P, S and the ASCII blank) stand as they are,
// apart from '\', written "\\". Everything else is escaped: bytes 7 to 13 as
// \a \b \t \n \v \f \r; other bytes below 0x20, 0x7f and every byte that is
// not part of valid UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included) as \xHH; every other character (C1 controls, format characters
// such as U+202E, separators other than the blank, unassigned code points) as
// \uHHHH or \UHHHHHHHH. Hex digits are lower case. The output is valid UTF-8
// and holds no control character, so it can end no line and start no
// terminal sequence. Pure functions.

// The text in double quotes, a '"' inside written "\"".
std::string quote(std::string_view bytes);

// The text escaped the same way, without quotes around it: '"' stands as it
// is. For outside text such as a file name that goes into a log line.
std::string escapeText(std::string_view bytes);

// Whether a code point is printable: Unicode categories L, M, N, P, S, or U+0020.
bool isPrintable(char32_t cp);

}  // namespace tend
