// Lexical cleaning of a path text, without looking at the file system.
#pragma once

#include <string>
#include <string_view>

namespace tend {

// Folds runs of "/", drops "." elements and "x/.." pairs, drops ".." right after
// a leading "/", keeps leading ".." of a relative path, drops a trailing "/"
// (but keeps "/" itself); an empty result becomes ".".
std::string cleanPath(std::string_view path);

}  // namespace tend
