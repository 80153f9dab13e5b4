// Quoting of outside text for messages: names, option values, paths.
#pragma once

#include <string>
#include <string_view>

namespace tend {

// The text in double quotes, with '"' and '\' escaped, \a \b \t \n \v \f \r for
// bytes 7 to 13, \xHH for other control bytes, 0x7f and bytes that are not
// valid UTF-8, \uHHHH or \UHHHHHHHH for other non-printable characters.
// Printable characters (Unicode L, M, N, P, S and the ASCII blank) stand as they are.
std::string quote(std::string_view bytes);

// Escapes only the control bytes 0x00-0x1f and 0x7f, as quote() writes them,
// without surrounding quotes; every other byte stands as it is. For outside
// text such as file names that goes into a log line.
std::string escapeControls(std::string_view bytes);

// Whether a code point is printable: Unicode categories L, M, N, P, S, or U+0020.
bool isPrintable(char32_t cp);

}  // namespace tend
