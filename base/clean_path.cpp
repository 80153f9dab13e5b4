// Lexical path cleaning shared by the watcher and the PATH search.
#include "base/clean_path.h"

#include <vector>

namespace tend {

// Splits the path at each slash into views of the caller's text, treats the list as a stack that
// ".." pops, then joins what is left.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t leadingDotDots = 0;  // ".." elements that cannot be cancelled
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Kept ".." elements lie at the bottom of the stack, so only a name above them may go:
      // "../../a/../b" pops "a" and gives "../../b".
      if (elems.size() > leadingDotDots) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++leadingDotDots;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tend
