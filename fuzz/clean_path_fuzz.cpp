// Fuzz target for cleanPath(): the result is clean, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clean_path.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tend::fuzzCheck;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string c = tend::cleanPath(in);

  fuzzCheck(tend::cleanPath(c) == c, "cleaning twice equals cleaning once");
  fuzzCheck(!c.empty(), "the result is never empty");
  const bool rooted = !in.empty() && in.front() == '/';
  fuzzCheck(rooted == (c.front() == '/'), "an absolute path stays absolute, a relative one relative");
  if (c == "/" || c == ".") return 0;

  std::string_view rest(c);
  if (rooted) rest.remove_prefix(1);
  bool leading = !rooted;  // still in the run of ".." that a relative path may start with
  for (std::size_t i = 0; i <= rest.size();) {
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view e = rest.substr(i, j - i);
    fuzzCheck(!e.empty(), "no empty element (no doubled or trailing slash)");
    fuzzCheck(e != ".", "no \".\" element");
    if (e == "..") {
      fuzzCheck(leading, "\"..\" only at the start of a relative path");
    } else {
      leading = false;
    }
    i = j + 1;
  }
  return 0;
}
